// The availability probe on the fake platform in the binary's headless Chromium: the target page
// in its resting view, a page that is not the target, a group of controls missing, the Opened tab
// shown instead of Closed, and the outcomes that need no page.
#include "page/availability.hpp"

#include <gtest/gtest.h>

#include "foundation/app_errors.hpp"
#include "foundation/time_text.hpp"
#include "page/page_test_components.hpp"
#include "page/view_ownership.hpp"
#include "tests/fake_platform/fake_platform_suite.hpp"

namespace varnix::test {
namespace {

using Json = nlohmann::ordered_json;

class AvailabilityTest : public FakePlatformSuite {
protected:
    void SetUp() override {
        FakePlatformSuite::SetUp();
        components_ = real_components();
        register_page_components(components_);
        reset({});
    }
    // Explicit resting view, so the cases do not depend on the page's own default.
    void reset(Json options) {
        if (!options.contains("tradesTab"))
            options["tradesTab"] = "closed";
        if (!options.contains("tradesOpen"))
            options["tradesOpen"] = true;
        options["feed"] = "paused";
        call_platform(*tab_, "reset", Json::array({options}));
    }
    // The fake platform's page stands in for the configured target page.
    Json probe(const AvailabilityProbeOptions& options = {}) {
        const auto page = server_->trade_url();
        return page_detail::probe_target_application_availability(
            browser(), options, [page](const std::string& url) { return url == page; });
    }
    BrowserSession& browser() { return ChromiumEnvironment::browser(); }
    PageComponents components_;
};

void expect_outcome(const Json& o, const char* status, const Json& reason, const char* evidence) {
    EXPECT_EQ(o["status"], status) << o.dump(1);
    EXPECT_EQ(o["reason"], reason) << o.dump(1);
    EXPECT_EQ(o["evidence_strength"], evidence);
}

TEST_F(AvailabilityTest, TargetPageInItsRestingViewIsAvailable) {
    const auto o = probe();
    expect_outcome(o, AVAILABLE, nullptr, "strong");
    EXPECT_TRUE(o["browser_reachable"]);
    EXPECT_TRUE(o["target_page"]);
    EXPECT_TRUE(o["document_ready"]);
    EXPECT_TRUE(o["configuration_ready"]);
    EXPECT_EQ(o["core_application_groups"],
              (Json{{"application_shell", true}, {"trade_controls", true}, {"live_market", true}}));
    EXPECT_EQ(o["core_application_group_count"], 3);
    EXPECT_EQ(o["usable_application_signals"], 2);
    EXPECT_EQ(o["active_tab_id"], "closed-trades-tab");
    EXPECT_EQ(o["normal_view_evidence"]["usable"], true);
    EXPECT_EQ(o["market_read_diagnostics"]["result"], "returned");
    EXPECT_EQ(o["current_url"], server_->trade_url());
    EXPECT_FALSE(o.contains("error_type"));
    EXPECT_TRUE(parse_iso_datetime(o["observed_at"].get<std::string>())) << o["observed_at"];
}

TEST_F(AvailabilityTest, PageThatIsNotTheTargetIsUnavailableWithStrongEvidence) {
    // The real target test: the local page is not the configured broker page.
    const auto o = probe_target_application_availability(browser());
    expect_outcome(o, TARGET_APPLICATION_UNAVAILABLE, "configured_target_page_not_restored", "strong");
    EXPECT_TRUE(o["browser_reachable"]);
    EXPECT_FALSE(o["target_page"]);
    EXPECT_FALSE(o["document_ready"]);  // nothing of the page inspected
    EXPECT_FALSE(o.contains("market_read_diagnostics"));
}

TEST_F(AvailabilityTest, MissingControlGroupLeavesTheStructureIncomplete) {
    reset({{"missing", {"chart_canvas"}}});
    const auto o = probe();
    expect_outcome(o, TEMPORARILY_LOADING, "target_application_structure_incomplete", "weak");
    EXPECT_EQ(o["core_application_groups"]["live_market"], false);
    EXPECT_EQ(o["core_application_group_count"], 2);
    // Without the canvas the chart price is unreadable; the broker clock still counts.
    EXPECT_EQ(o["usable_application_signals"], 1);
}

TEST_F(AvailabilityTest, TradeControlsAndChartMissingWithoutSignalsIsUnavailable) {
    reset({{"missing", {"trade_controls", "chart_canvas"}}});
    AvailabilityProbeOptions options;
    options.configuration_timeout = 0.1;
    // The broker clock stays a usable signal, so the page only counts as loading...
    auto o = probe(options);
    expect_outcome(o, TEMPORARILY_LOADING, "target_application_loading", "weak");
    EXPECT_FALSE(o["configuration_ready"]);
    EXPECT_EQ(o["core_application_group_count"], 1);
    // ...until the clock is blank too.
    // Held blank: the clock ticks every second and would otherwise write its text back.
    tab_->evaluate("document.querySelector('.current-time__time').textContent = '  '; "
                   "FakePlatform.freezeClock(true)");
    o = probe(options);
    expect_outcome(o, TARGET_APPLICATION_UNAVAILABLE, "core_target_application_structure_unavailable", "strong");
    EXPECT_EQ(o["usable_application_signals"], 0);
}

TEST_F(AvailabilityTest, OpenedTabInsteadOfTheRestingViewBlocksTheView) {
    reset({{"tradesTab", "opened"}});
    auto o = probe();
    expect_outcome(o, VIEW_BLOCKED, "normal_trading_view_not_ready", "weak");
    EXPECT_TRUE(o["view_transition_in_progress"]);
    EXPECT_EQ(o["active_tab_id"], "opened-trades-tab");
    EXPECT_EQ(o["core_application_group_count"], 3);
    AvailabilityProbeOptions options;
    options.require_normal_view = false;
    expect_outcome(probe(options), AVAILABLE, nullptr, "strong");
}

TEST_F(AvailabilityTest, ConfirmedStaleReportWinsOverAHealthyPage) {
    AvailabilityProbeOptions options;
    options.liveness_report = {{"status", "confirmed_stale"}};
    expect_outcome(probe(options), STALE, "confirmed_stale_page", "strong");
    options.liveness_report = {{"status", "active"}};
    expect_outcome(probe(options), AVAILABLE, nullptr, "strong");
}

TEST_F(AvailabilityTest, ClosedValidationBlocksAfterTheUrlOnly) {
    Json diagnostics = Json::object();
    closed_validation_view(browser(), diagnostics, [&] {
        const auto o = probe();
        expect_outcome(o, VIEW_BLOCKED, "closed_view_owned", "weak");
        EXPECT_TRUE(o["closed_view_owned"]);
        EXPECT_TRUE(o["target_page"]);
        EXPECT_FALSE(o["document_ready"]);
    });
}

TEST_F(AvailabilityTest, BrowserFailuresBecomeSessionUnavailable) {
    auto client = std::make_shared<PageClientComponent>(*components_.client);
    client->current_url = [](BrowserSession&) -> std::string {
        throw BrowserSessionError("Unable to read Varnix page URL; the browser session is unavailable.");
    };
    components_.client = client;
    register_page_components(components_);
    auto o = probe();
    expect_outcome(o, BROWSER_SESSION_UNAVAILABLE, "browser_session_unreachable", "weak");
    EXPECT_FALSE(o["browser_reachable"]);
    EXPECT_EQ(o["error_type"], "BrowserSessionError");

    client = std::make_shared<PageClientComponent>(*real_components().client);
    client->is_ready = [](BrowserSession&) -> bool { throw BrowserSessionError("Unable to reach the tab."); };
    components_.client = client;
    register_page_components(components_);
    o = probe();
    expect_outcome(o, BROWSER_SESSION_UNAVAILABLE, "browser_session_failed_during_probe", "weak");
    EXPECT_FALSE(o["browser_reachable"]);
    EXPECT_EQ(o["error_message"], "Unable to reach the tab.");
}

}  // namespace
}  // namespace varnix::test
