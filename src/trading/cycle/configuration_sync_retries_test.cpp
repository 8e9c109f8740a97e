// The sync with retries over a scripted configuration sync: one recovery refresh at most, a manual
// asset change that costs no attempt, the payout comparison and the reprice of a recovery stake.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "trading/cycle/balance_window_fixture.hpp"
#include "trading/cycle/order_placement.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

Json qualified(double payout, const char* period = "S30") {
    return Json{{"status", "qualified"},
                {"trade_percent", payout},
                {"time_period", period},
                {"state", Json{{"pair", "EUR/USD"}, {"trade_percent", payout}}}};
}

struct SyncDoubles : LedgerDoubles<PlacementWindow> {
    // Each pass takes the next step: a result, or "page_error" / "runtime_error" to raise.
    std::deque<Json> steps;
    int passes = 0;
    int refreshes = 0;
    int pauses_shown = 0;
    int stops = 0;
    std::vector<std::string> blocks;
    std::vector<std::string> bound_assets;

    SyncDoubles() {
        window.trade_percent = 0.92;
        window.time_period = "S30";
        window.trade_amount = 1.0;
        window.trusted_balance_chain_endpoint = Json{{"balance", 100.0}, {"valid", true}};
        auto& ops = window.placement;
        ops.sync_trade_configuration = [this](std::string_view, SettlementCycle*) {
            ++passes;
            Json step = steps.front();
            steps.pop_front();
            if (step == "page_error") throw BrowserAutomationError("Timed out trying to read the payout");
            if (step == "runtime_error") throw VarnixRuntimeError("The trade configuration failed");
            return step;
        };
        ops.refresh_varnix_after_failed_check = [this](std::string_view, std::string_view, SettlementCycle*) {
            ++refreshes;
        };
        ops.wait_for_trade_configuration_ready = [](double) { return true; };
        ops.trade_status_pause = [this] {
            ++pauses_shown;
            window.is_paused = true;
            return true;
        };
        // The user changes the asset and presses Resume while the worker waits.
        ops.sleep_unless_closed = [this](double) {
            window.is_paused = false;
            return true;
        };
        ops.stop_trading = [this] { ++stops; };
        ops.payout_gate.block = [this](std::string_view reason, const Json&) { blocks.emplace_back(reason); };
        ops.bind_passive_observation_asset = [this](const Json& asset, std::string_view) {
            bound_assets.push_back(asset.get<std::string>());
        };
    }
};

TEST(ConfigurationSyncRetries, AttemptsRefreshesAndManualAssetChanges) {
    struct Case {
        const char* name;
        std::vector<Json> steps;
        bool synced;
        int passes;
        int refreshes;
        std::vector<std::string> blocks;
    };
    const std::vector<Case> cases = {
        {"first pass", {qualified(0.92)}, true, 1, 0, {}},
        {"two failing passes, one refresh", {"page_error", "page_error", qualified(0.92)}, true, 3, 1,
         {"configuration_read_failed", "configuration_read_failed"}},
        {"three failing passes", {"page_error", "page_error", "page_error"}, false, 3, 1,
         {"configuration_read_failed", "configuration_read_failed", "configuration_read_failed"}},
        {"unresolved payout then resolved", {Json{{"status", "technical_failure"}, {"trade_percent", nullptr}}, qualified(0.92)},
         true, 2, 1, {"configuration_unresolved"}},
        {"a manual asset change is no attempt",
         {Json{{"status", "manual_asset_change_requested"}}, "page_error", "page_error", qualified(0.92)}, true, 4, 1,
         {"configuration_read_failed", "configuration_read_failed"}},
        {"cancelled", {Json{{"status", "cancelled"}}}, false, 1, 0, {}},
        {"runtime failure", {"runtime_error"}, false, 1, 0, {"configuration_runtime_failure"}},
    };
    for (const Case& c : cases) {
        SyncDoubles d;
        d.steps.assign(c.steps.begin(), c.steps.end());
        EXPECT_EQ(sync_trade_configuration_with_retries(d.window, "trading_loop"), c.synced) << c.name;
        EXPECT_EQ(d.passes, c.passes) << c.name;
        EXPECT_EQ(d.refreshes, c.refreshes) << c.name;
        EXPECT_EQ(d.blocks, c.blocks) << c.name;
        if (c.synced) {
            EXPECT_EQ(d.bound_assets, std::vector<std::string>{"EUR/USD"}) << c.name;
            EXPECT_EQ(d.events_of("trade_configuration_synced").size(), 1u) << c.name;
        }
    }

    SyncDoubles manual;
    manual.steps = {Json{{"status", "manual_asset_change_requested"}}, qualified(0.92)};
    EXPECT_TRUE(sync_trade_configuration_with_retries(manual.window));
    EXPECT_EQ(manual.pauses_shown, 1);
    EXPECT_EQ(manual.window.trusted_balance_chain_endpoint["valid"], false);
    EXPECT_EQ(manual.window.trusted_balance_chain_endpoint["invalidation_reason"], "manual_asset_change");

    SyncDoubles stopped;
    stopped.steps = {Json{{"status", "stop_requested"}}};
    EXPECT_FALSE(sync_trade_configuration_with_retries(stopped.window));
    EXPECT_EQ(stopped.stops, 1);
    EXPECT_EQ(stopped.events_of("payout_stop_selected").at(0)["phase"], "payout_decision");
}

TEST(ConfigurationSyncRetries, PayoutChangeRepricesOnlyBeyondHalfAThousandth) {
    struct Case {
        double payout;
        bool changed;
    };
    for (const Case& c : std::vector<Case>{{0.9204, false}, {0.9206, true}, {0.80, true}}) {
        SyncDoubles d;
        d.window.total_loss = 1.0;  // a loss waits for its recovery stake
        d.window.trade_amount = 1.09;
        d.window.martingale_profit = 0.0;
        d.steps = {qualified(c.payout)};
        ASSERT_TRUE(sync_trade_configuration_with_retries(d.window));
        const Json change = d.window._last_configuration_sync_change;
        EXPECT_EQ(change["payout_changed"], c.changed) << c.payout;
        EXPECT_EQ(change["changed"], c.changed) << c.payout;
        EXPECT_EQ(change["time_period_changed"], false);
        EXPECT_EQ(d.window.trade_percent, c.payout);
        if (c.changed) {
            EXPECT_EQ(change["martingale_stake_reprice"]["applied"], true) << c.payout;
        } else {
            EXPECT_TRUE(change["martingale_stake_reprice"].is_null()) << c.payout;
            EXPECT_EQ(d.window.trade_amount, 1.09);
        }
    }
}

}  // namespace
}  // namespace varnix
