/*
 * Runs the time and amount actions in a real Chromium tab against small pages served locally. The
 * pages record wrapper clicks in a script array, which the tests read back to see what was clicked
 * and in which order. A notifier installed for each test collects the errors that would be shown
 * to the user, so a test can compare the dialog side with the exception the caller receives.
 */
#include "trading/tradeworks/panel_actions.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "browser/pageclient/varnix_page.hpp"
#include "foundation/app_errors.hpp"
#include "tests/support/chromium_environment.hpp"
#include "tests/support/local_http_server.hpp"
#include "trading/tradeworks/runtime_notice.hpp"

VARNIX_CHROMIUM_ENVIRONMENT();

namespace varnix {
namespace {

using json = nlohmann::ordered_json;
using test::ChromiumEnvironment;
using test::LocalHttpServer;

// A trade panel whose control blocks have the given titles; a wrapper marked hidden is not usable.
std::string panel(const std::vector<std::string>& titles, bool hidden_wrappers = false) {
    // Each page load starts a fresh click list, so no test sees the clicks of an earlier page.
    std::string html = "<!doctype html><html><body><script>window.clicks = [];</script>";
    for (std::size_t i = 0; i < titles.size(); ++i) {
        html += "<div class='block'><div class='block__title'>" + titles[i] + "</div>";
        // The fixed size gives the empty-looking wrapper an area to click. With display:none it
        // remains in the document but cannot be clicked, which is a different case from a missing
        // one. The pushed number is the block's index.
        html += "<div class='control-buttons__wrapper' style='width:80px;height:30px;" +
                std::string(hidden_wrappers ? "display:none" : "") + "' onclick='window.clicks.push(" +
                std::to_string(i) + ")'>w</div></div>";
    }
    html += "</body></html>";
    return html;
}

// What the notifier was told about one error.
struct Notice {
    std::string code;
    std::string phase;
    std::string console;
};

// The server and its pages are shared by the whole suite; the notices are cleared before each
// test.
class PanelActions : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new LocalHttpServer();
        server->set_page("/mode.html", panel({"Time", "Amount"}));
        server->set_page("/other.html", panel({"time", "amount"}));
        server->set_page("/one.html", panel({"Something"}));
        server->set_page("/none.html", panel({}));
        server->set_page("/hidden.html", panel({"Other", "Other"}, true));
        server->start();
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        notices.clear();
        // The notifier holds `this`, so TearDown has to remove it before the fixture object is
        // gone.
        configure_runtime_error_notifier([this](std::exception_ptr error, void*, const std::string& phase,
                                                const std::string& console) {
            try {
                std::rethrow_exception(error);
            } catch (const VarnixRuntimeError& e) {
                // An error without a user code is stored as an empty string, so the comparison
                // fails instead of reading an empty optional.
                notices.push_back({e.user_error_code.value_or(""), phase, console});
            }
        });
    }
    void TearDown() override { configure_runtime_error_notifier(nullptr); }

    // A failed ASSERT leaves only this helper; the calling test carries on and fails at its own
    // checks.
    static void load(const std::string& path) { ASSERT_TRUE(ChromiumEnvironment::tab().get(server->url(path))); }
    static json clicks() { return VarnixPage(ChromiumEnvironment::tab()).execute("return window.clicks;"); }

    static LocalHttpServer* server;
    std::vector<Notice> notices;
};

LocalHttpServer* PanelActions::server = nullptr;

TEST_F(PanelActions, ClicksAWrapperOnlyWhenItsTitleIsNotExactlyTheMode) {
    load("/mode.html");
    set_time_state(ChromiumEnvironment::browser());
    set_amount_state(ChromiumEnvironment::browser());
    // Both titles already match, so neither action may click.
    EXPECT_EQ(clicks(), json::array());

    load("/other.html");
    set_time_state(ChromiumEnvironment::browser());
    set_amount_state(ChromiumEnvironment::browser());  // case counts: "amount" is not "Amount"
    // The time action hits wrapper 0 and the amount action wrapper 1, in call order.
    EXPECT_EQ(clicks(), json::array({0, 1}));
    EXPECT_TRUE(notices.empty());
}

TEST_F(PanelActions, MissingControlsEndQuietly) {
    load("/one.html");
    set_amount_state(ChromiumEnvironment::browser());  // one title: nothing to index past
    EXPECT_EQ(clicks(), json::array());
    load("/none.html");
    // Without any title even position 0 is out of range, and the action returns before it tries to
    // click.
    EXPECT_NO_THROW(set_time_state(ChromiumEnvironment::browser()));
    EXPECT_TRUE(notices.empty());
}

TEST_F(PanelActions, AnUnusableWrapperIsShownOnceAndRaisedAsNotified) {
    // The titles read "Other", so both actions get as far as the click, and it is the hidden
    // wrapper that fails.
    load("/hidden.html");
    try {
        set_time_state(ChromiumEnvironment::browser());
        FAIL() << "expected VarnixRuntimeError";
    } catch (const VarnixRuntimeError& error) {
        EXPECT_STREQ(error.what(), "Time control was blocked or not reachable.");
        EXPECT_TRUE(error.user_notified);
        EXPECT_EQ(error.user_error_code, "user_interaction");
        // The page failure behind the message must survive for diagnosis.
        EXPECT_TRUE(error.cause);
    }
    // One failure must give exactly one dialog.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].code, "user_interaction");
    EXPECT_EQ(notices[0].phase, "trading_runtime");
    EXPECT_EQ(notices[0].console, "Time control was blocked or not reachable.");

    // With nothing to show the dialog, the error must not claim the user was told.
    configure_runtime_error_notifier(nullptr);
    try {
        set_amount_state(ChromiumEnvironment::browser());
        FAIL() << "expected VarnixRuntimeError";
    } catch (const VarnixRuntimeError& error) {
        EXPECT_FALSE(error.user_notified);
        EXPECT_STREQ(error.what(), "Amount control was blocked or not reachable.");
    }
}

}  // namespace
}  // namespace varnix
