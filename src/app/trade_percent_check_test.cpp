/*
 * Drives check_default_trade_percent with a resolver that parses a given text, while the
 * environment variable is set to that same text, because the check reads the variable itself for
 * its report. Refused values must produce a dialog, a logged event and the parser's exception;
 * accepted values must produce none of them. The dialog is answered by a callback that has to be
 * registered before the check is called.
 */
#include "app/trade_percent_check.hpp"

#include <QLabel>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "foundation/defaults.hpp"
#include "foundation/test_scaffold.hpp"
#include "foundation/ui/ui_test_support.hpp"

namespace varnix {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempFolder;

// Every text the dialog shows, joined.
std::string dialog_text(QWidget* popup) {
    std::string text;
    for (const QLabel* label : popup->findChildren<QLabel*>()) text += label->text().toStdString() + "\n";
    return text;
}

class DefaultTradePercentCheck : public ::testing::Test {
protected:
    // Declared before storage, whose initializer reads root.path(): members are built in
    // declaration order.
    TempFolder root;
    ScopedEnv storage{"VARNIX_APP_DATA_DIR", root.path().string()};
};

TEST_F(DefaultTradePercentCheck, ABadOverrideIsLoggedToldAndStopsTheRun) {
    for (const char* value : {"0", "-5", "abc", "150%", "0%"}) {
        SCOPED_TRACE(value);
        ScopedEnv bad{"VARNIX_DEFAULT_TRADE_PERCENT", value};
        std::string shown;
        // The popup's text is copied out here, because its labels cannot be counted on once the
        // dialog has been answered.
        ui_test::answer_next_message([&](QWidget* popup) { shown = dialog_text(popup); });
        EXPECT_THROW(check_default_trade_percent(nullptr, [&] { return parse_default_trade_percent(value); }),
                     std::invalid_argument);
        EXPECT_NE(shown.find("VARNIX_DEFAULT_TRADE_PERCENT"), std::string::npos) << shown;
        EXPECT_NE(shown.find("greater than 0 and at most 100%"), std::string::npos) << shown;
        const auto events = testing_support::events_of("default_trade_percent_invalid");
        ASSERT_FALSE(events.empty());
        // Earlier passes of the loop logged the same event name, so back() picks the one for the
        // current value.
        EXPECT_EQ(events.back()["level"], "ERROR");
        EXPECT_EQ(events.back()["data"]["variable"], "VARNIX_DEFAULT_TRADE_PERCENT");
        EXPECT_EQ(events.back()["data"]["value"], value);
        EXPECT_EQ(events.back()["data"]["rule"], DEFAULT_TRADE_PERCENT_RULE);
    }
    EXPECT_TRUE(ui_test::message_popups().empty());
}

TEST_F(DefaultTradePercentCheck, AUsableOverrideOrNoneShowsNothing) {
    for (const char* value : {"92%", "0.5", "100"}) {
        ScopedEnv good{"VARNIX_DEFAULT_TRADE_PERCENT", value};
        EXPECT_NO_THROW(check_default_trade_percent(nullptr, [&] { return parse_default_trade_percent(value); }));
    }
    // std::nullopt stands for an unset variable, which must resolve to the default instead of
    // failing.
    EXPECT_NO_THROW(check_default_trade_percent(nullptr, [] { return parse_default_trade_percent(std::nullopt); }));
    EXPECT_TRUE(testing_support::events_of("default_trade_percent_invalid").empty());
    EXPECT_TRUE(ui_test::message_popups().empty());
}

}  // namespace
}  // namespace varnix
