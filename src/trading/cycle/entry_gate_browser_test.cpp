// The Slide whipsaw observation of the entry gate on the fake platform, in the binary's one
// headless Chromium: each observation is a real sampling of the page's chart quote, and the
// direction chosen when the gate resumes follows the feed's movement.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "browser/pageclient/page_client_component.hpp"
#include "page/page_components.hpp"
#include "tests/fake_platform/fake_platform_suite.hpp"
#include "trading/cycle/direction_window_fixture.hpp"
#include "trading/cycle/entry_gate_phase.hpp"
#include "trading/cycle/entry_gate_whipsaw_doubles.hpp"
#include "trading/tradeworks/price_sampler.hpp"

VARNIX_CHROMIUM_ENVIRONMENT();

namespace varnix::test {
namespace {

using json = nlohmann::ordered_json;

class EntryGateOnPage : public FakePlatformSuite {
protected:
    void SetUp() override {
        FakePlatformSuite::SetUp();
        PageComponents components;
        components.client = make_page_client_component();
        register_page_components(components);
        reset(json{{"feed", "paused"}});
    }
    void TearDown() override { call("stopFeed"); }

    void start_feed(double drift) {
        call("startFeed", json::array({json{{"seed", 3}, {"intervalMs", 40}, {"drift", drift}, {"volatility", 0.0}}}));
    }
};

TEST_F(EntryGateOnPage, SlideObservesTheFeedFourTimesThenFollowsItsMovement) {
    struct Case { double drift; const char* preserved; const char* resolved; const char* signal; };
    const std::vector<Case> cases = {{0.0004, "put", "call", "upward_price_movement"},
                                     {-0.0004, "call", "put", "downward_price_movement"}};
    for (const auto& c : cases) {
        start_feed(c.drift);
        TestWindow t;
        t.switches.WHIPSAW_PROTECTION_ENABLED = true;
        WhipsawDoubles whipsaw(t);
        whipsaw.trade_seconds = 4.0;  // observations long and dense enough to be statistically usable
        whipsaw.bind();
        whipsaw.confirmed = true;
        std::vector<json> traces;
        BrowserSession& driver = ChromiumEnvironment::browser();
        t.window.operations.collect_special_market_trace = [&](double seconds, double interval, std::string_view,
                                                               std::string_view) {
            PriceSamplerOptions options;
            options.duration_seconds = seconds;
            // Denser than asked, as the bridge's session timeline is: a loaded machine that misses a
            // read still leaves a statistically usable trace.
            options.sample_interval = std::min(interval, 0.2);
            options.final_window_seconds = 0.0;
            options.expected_asset = "EURUSD";
            traces.push_back(sample_price_and_market_meter_during_trade(driver, options));
            return traces.back();
        };
        whipsaw.observe_intervals();
        DirectionWindow& w = t.window;
        w.trade_style = "Slide";
        w.trade_type = c.preserved;
        w.slide_whipsaw_reassessment_pending = true;
        w.slide_whipsaw_preserved_direction = c.preserved;

        std::vector<std::string> actions;
        json last;
        for (int cycle = 0; cycle < 4; ++cycle) {
            last = entry_gate_phase(w);
            actions.push_back(last["action"]);
        }
        EXPECT_EQ(actions, (std::vector<std::string>{"skip", "skip", "skip", "continue"})) << c.drift;
        EXPECT_EQ(last["slide_whipsaw_observation_cycles"], 4);
        EXPECT_EQ(last["slide_whipsaw_forced_resume"], true);
        EXPECT_EQ(last["slide_whipsaw_reassessment_signal"], c.signal) << last["price_trace"].dump();
        EXPECT_EQ(last["direction"], c.resolved);
        EXPECT_EQ(w.trade_type, c.resolved);
        ASSERT_EQ(traces.size(), 4u);
        for (const json& trace : traces) {
            EXPECT_GE(trace.value("sample_count", 0), 2) << trace.dump();
        }
        EXPECT_EQ(whipsaw.sample_intervals, std::vector<double>(4, 0.5));
        call("stopFeed");
    }
}

}  // namespace
}  // namespace varnix::test
