// The window binds the observation bridge under its names, over its own fields, with its gates in
// the guard slots.
#include "window/gui_observation_bridge.hpp"

#include <gtest/gtest.h>

#include "foundation/test_scaffold.hpp"
#include "observation/price_source_comparison_stream.hpp"
#include "recovery/observation_bridge.hpp"
#include "trading/session/settlement_cycle.hpp"
#include "window/bound_operation.hpp"
#include "window/test_window_host.hpp"
#include "window/trading_gui.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

// Each test builds its own data folder, host and window. The members are built in the order
// written and destroyed in reverse, so the folder exists before the environment names it, and the
// window goes before the host it was given.
class GuiObservationBridge : public ::testing::Test {
protected:
    testing_support::TempFolder data;
    testing_support::ScopedEnv data_root{"VARNIX_APP_DATA_DIR", data.path().string()};
    test::TestWindowHost host;
    std::shared_ptr<TradingGUI> gui = std::make_shared<TradingGUI>(host, nullptr, "sova");

    // T must be exactly the type the operation puts in its std::any: the cast converts nothing, so
    // asking for a double where an int is held throws std::bad_any_cast and fails the test.
    template <class T>
    T call(std::string_view name, auto&&... args) {
        return std::any_cast<T>(gui_method(*gui, name, std::forward<decltype(args)>(args)...));
    }
};

TEST_F(GuiObservationBridge, EveryBridgeOperationIsBoundUnderItsName) {
    // Looks at presence alone, without calling anything; the argument and result types of a few
    // operations are exercised by the calls further down.
    for (const char* name :
         {"_confluence_number", "get_confluence_observation_window", "get_confluence_context_window",
          "get_whipsaw_trade_seconds", "whipsaw_protection_is_enabled", "assess_whipsaw_protection",
          "report_whipsaw_protection_transition", "apply_whipsaw_assessment_to_cycle", "update_confluence_context_trace",
          "_update_confluence_context_trace", "record_market_stability_sample", "record_price_source_comparison",
          "record_price_source_read_prevented", "record_active_trade_session_observation",
          "start_session_market_observation", "suspend_session_market_observation", "resume_session_market_observation",
          "observe_session_market_if_due", "get_special_session_observation_trace", "record_special_session_observation",
          "collect_special_market_trace", "session_market_observation_suspension_reason",
          "update_session_market_observation_state", "stop_session_market_observation",
          "get_session_market_observation_diagnostics", "set_session_market_observation_asset",
          "begin_session_market_observation_epoch", "get_oscillate_recent_price_history_trace",
          "get_percentage_pause_session_sample", "record_percentage_pause_market_sample",
          "_record_percentage_pause_market_sample", "get_market_stability_snapshot", "get_current_market_condition",
          "get_market_stability_history", "get_market_condition_at", "summarize_market_stability_window"}) {
        EXPECT_TRUE(has_gui_method(name)) << name;
    }
    // These names stay off the window's table, so binding one of them later has to change this
    // list too.
    for (const char* name : {"configure_observation_guards", "_is_admitted_chart_quote",
                             "_independent_price_history_samples", "_oscillate_window_analysis"}) {
        EXPECT_FALSE(has_gui_method(name)) << name;
    }
    EXPECT_EQ(call<double>("get_confluence_context_window", Json(6)), 24.0);
    // The text "70" comes back as the number 70.0, which equals none of the other three arguments,
    // so a result merely copied from one of them would fail.
    EXPECT_EQ(call<double>("_confluence_number", Json("70"), 60.0, 50.0, 95.0), 70.0);
    Json cycle = Json::object();
    // The cycle goes in by address because the operation writes its result into it; the next check
    // reads that change from the local object.
    gui_method(*gui, "apply_whipsaw_assessment_to_cycle", &cycle, call<Json>("assess_whipsaw_protection"));
    EXPECT_EQ(cycle["whipsaw_state"], "disabled");  // shipped switches
}

TEST_F(GuiObservationBridge, ObservationRunsOverTheWindowsOwnFields) {
    // The session id and the running flag are set before the start, and the comparison stream is
    // then expected to carry this same id.
    gui->trade_session_id = "session-7";
    gui->is_running = true;
    EXPECT_TRUE(call<bool>("start_session_market_observation"));
    // Stops the test on null, as the next line dereferences the pointer.
    ASSERT_NE(gui->price_source_comparisons, nullptr);
    EXPECT_EQ(gui->price_source_comparisons->session_id(), "session-7");
    EXPECT_TRUE(call<bool>("update_session_market_observation_state", false));

    // An active trade turns the same update from true to false, with the trade given as the
    // reason.
    gui->_active_balance_lifecycle = SettlementCycle(Json{{"trade_id", "cycle"}});
    EXPECT_FALSE(call<bool>("update_session_market_observation_state", false));
    EXPECT_EQ(call<std::optional<std::string>>("session_market_observation_suspension_reason"), "trade_lifecycle");
    EXPECT_EQ(gui->price_source_comparisons->size(), 1u);
    // Clears the trade so that it cannot be the reason reported for the page recovery below.
    gui->_active_balance_lifecycle.reset();

    // The asset is normalised on the way in: "EUR/USD OTC" loses its slash and its space becomes
    // an underscore, both in the returned epoch and in the window's field.
    const Json epoch = call<Json>("set_session_market_observation_asset", std::string("EUR/USD OTC"));
    EXPECT_EQ(epoch["asset"], "EURUSD_OTC");
    EXPECT_EQ(gui->session_market_observation_asset, "EURUSD_OTC");
    call<Json>("begin_session_market_observation_epoch", std::string("page_refresh:test"));
    EXPECT_TRUE(gui->session_market_observation_recovery_pending);
    EXPECT_EQ(call<std::optional<std::string>>("session_market_observation_suspension_reason"), "target_page_recovery");
    // Stopping succeeds even while the recovery is still pending.
    EXPECT_TRUE(call<bool>("stop_session_market_observation"));
}

TEST_F(GuiObservationBridge, TheConnectionGateSlotAsksTheWindowsOperation) {
    gui->trade_session_id = "session-8";
    gui->is_running = true;
    ASSERT_TRUE(call<bool>("start_session_market_observation"));
    // No reason is reported before the gate is replaced, so the one seen below comes from the
    // replacement.
    EXPECT_EQ(call<std::optional<std::string>>("session_market_observation_suspension_reason"), std::nullopt);
    {
        // The gate is replaced by name after observation has started, and the next query already
        // sees its answer. The braces limit the replacement to this one check.
        const test::BoundOperation blocks("connection_stability_blocks_new_trades",
                                          [](TradingGUI&, GuiArgs&) -> std::any { return true; });
        EXPECT_EQ(call<std::optional<std::string>>("session_market_observation_suspension_reason"),
                  "connection_recovery");
    }
    // Calls the guard slot directly with the window's view; a window with no trade to reconcile
    // answers false.
    EXPECT_FALSE(observation_guards().has_unresolved_trade_reconciliation(observation_window(*gui)));
}

}  // namespace
}  // namespace varnix
