// The entry gate runs on the bridge's operations: the whipsaw gate of the switch table, and the
// Confluence observation reused from a dense stream with its context window.
#include <gtest/gtest.h>

#include "recovery/observation_bridge.hpp"
#include "recovery/testing/observation_test_window.hpp"
#include "trading/cycle/entry_gate_phase.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;
using test::ObservationTestWindow;

// Fixture joining two windows: w holds the stream, detector and confluence context, gate is what
// entry_gate_phase runs on. The gate's operations and clock refer back to w, so the tests drive
// the gate and then check what changed in w. w is declared first, so it is destroyed after the
// gate that points to it.
class BridgedEntryGate : public ::testing::Test {
protected:
    void SetUp() override {
        configure_observation_guards({}, {}, {}, {}, {});
        w.clock = 500.0;
        w.fresh_stream();
        set_session_market_observation_asset(w, "EURUSD");
        bind_observation_bridge_direction_operations(gate.operations, w);
        gate.monotonic = [this] { return w.monotonic(); };
    }
    ObservationTestWindow w;
    DirectionWindow gate;
};

TEST_F(BridgedEntryGate, OscillateFollowsTheWhipsawSwitches) {
    w.style = "Oscillate";
    gate.trade_style = "Oscillate";
    Json record = entry_gate_phase(gate);
    EXPECT_EQ(record["whipsaw_state"], "disabled");
    EXPECT_EQ(w.detector, nullptr);

    // The same gate and window run again with only the switch table changed, so the detector that
    // now exists can only come from the second call.
    w.switch_table = test::whipsaw_switches_on();
    record = entry_gate_phase(gate);
    EXPECT_EQ(record["whipsaw_protection_enabled"], true) << record.dump();
    EXPECT_NE(w.detector, nullptr);
    EXPECT_EQ(record["action"], "continue");
}

TEST_F(BridgedEntryGate, ConfluenceReusesTheStreamAndKeepsItsContext) {
    w.style = "Confluence";
    gate.trade_style = "Confluence";
    for (int i = 29; i >= 0; --i) {
        // Thirty quotes 0.3 s apart run from 491.2 to 499.9, ending just before the clock value
        // 500.0, and cycle through three prices.
        const double t = 499.9 - i * 0.3;
        ASSERT_TRUE(w.stream->record(Json{{"price", 1.1 + (i % 3) * 0.0001},
                                          {"price_source", "chart_quote"},
                                          {"chart_symbol", "EURUSD"},
                                          {"local_time", t},
                                          {"market_meter", 60}})
                        .has_value());
    }
    const Json record = entry_gate_phase(gate);
    EXPECT_EQ(record["price_trace"]["session_observation_reused"], true) << record["price_trace"].dump();
    EXPECT_EQ(record["entry_gate_wait_seconds"], 5.0);
    EXPECT_EQ(record["confluence_context_window_seconds"], 20.0);
    // The quotes span 8.7 s, more than the 5 s wait but less than the 20 s context, so the context
    // is only partly filled.
    EXPECT_GT(record["confluence_context_observed_seconds"].get<double>(), 4.0);
    EXPECT_EQ(record["whipsaw_state"], "disabled");
    EXPECT_FALSE(w.context.empty());
}

}  // namespace
}  // namespace varnix
