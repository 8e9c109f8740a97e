// The older module's Qt-side names: the very objects of their homes, and the older payout prompt
// asking over its window with the chart-quote monitor feeding its samples.
#include "window/qt/module_functions_ui.hpp"

#include <QApplication>
#include <QPushButton>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "foundation/ui/ui_test_support.hpp"
#include "window/module_functions.hpp"

namespace varnix {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// The binary's one QApplication is made by the environment of trading_window_test.cpp.

TEST(ModuleFunctionsUi, TheOldNamesAreTheHomeObjects) {
    EXPECT_EQ(&module_functions::close_box, &close_box);
    EXPECT_EQ(&module_functions::save_preference, &save_preference);
    EXPECT_EQ(&module_functions::gui_instruction_message, &gui_instruction_message);
    EXPECT_EQ(&module_functions::signin_varnix_prompt, &signin_varnix_prompt);
    EXPECT_EQ(&module_functions::get_center_geometry, &get_center_geometry);
    EXPECT_EQ(module_functions::_DEFAULT_PRICE_SAMPLE_READER, &read_chart_quote_sample);
}

// "Percentage Changed" through the older entry: asked over its window; while it is open the
// chart-quote monitor hands the session's quote to the sample callback once.
TEST(ModuleFunctionsUi, TheOlderPromptAsksOverItsWindowWithTheMarketMonitor) {
    QWidget root;
    root.resize(400, 300);
    root.show();
    std::atomic<int> samples{0};
    module_functions::MarketSampling sampling;
    sampling.market_sample_callback = [&samples](const Json&) { ++samples; };
    sampling.session_sample_supplier = [] {
        return Json{{"price", 1.1}, {"price_source", "chart_quote"}, {"local_time", "10:00:00"}, {"asset", "EURUSD"}};
    };
    auto decision = std::async(std::launch::async, [&] {
        return module_functions::_prompt_percentage_change_choice(nullptr, &root, 0.92, sampling);
    });
    QWidget* dialog = nullptr;
    ASSERT_TRUE(ui_test::pump_until(
        [&] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (w->objectName() == "varnix_percentage_dialog" && w->isVisible()) dialog = w;
            }
            return dialog != nullptr && samples.load() > 0;
        },
        10000));
    EXPECT_EQ(dialog->parentWidget(), &root);
    ui_test::pump(300);
    EXPECT_EQ(samples.load(), 1);  // the same quote is consumed once
    dialog->findChild<QAbstractButton*>("percentage_option_3")->click();
    dialog->findChild<QAbstractButton*>("percentage_submit")->click();
    ASSERT_TRUE(ui_test::pump_until([&] { return decision.wait_for(0s) == std::future_status::ready; }, 10000));
    EXPECT_EQ(decision.get().decision, PayoutDecision::CONTINUE);
    forget_percentage_choices();
}

TEST(ModuleFunctionsUi, TheOlderPayoutEntriesNeedTheBrowserSession) {
    EXPECT_THROW(module_functions::set_percentage(nullptr, nullptr, 0.92, "M1", 0.92, {}), std::invalid_argument);
    EXPECT_THROW(module_functions::sync_trade_configuration(nullptr, nullptr, "kelda", 0.92, "M1", 0.92, "M1", {}),
                 std::invalid_argument);
}

}  // namespace
}  // namespace varnix
