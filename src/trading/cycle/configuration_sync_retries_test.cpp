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

// The state names only a pair and no asset, so the tests that bind EUR/USD also cover the fallback
// from asset to pair.
Json qualified(double payout, const char* period = "S30") {
    return Json{{"status", "qualified"},
                {"trade_percent", payout},
                {"time_period", period},
                {"state", Json{{"pair", "EUR/USD"}, {"trade_percent", payout}}}};
}

// The callbacks capture this, so an instance must not be copied or moved: the copy's callbacks
// would still act on the original.
struct SyncDoubles : LedgerDoubles<PlacementWindow> {
    // Each pass takes the next step: a result, or "page_error" / "runtime_error" to raise.
    std::deque<Json> steps;
    int passes = 0;
    int refreshes = 0;
    int pauses_shown = 0;
    int stops = 0;
    std::vector<std::string> blocks;
    std::vector<std::string> bound_assets;
    std::vector<std::string> told;  // the titles of what the user was told
    int resumes_without_change = 0;

    SyncDoubles() {
        window.trade_percent = 0.92;
        window.time_period = "S30";
        window.trade_amount = 1.0;
        // Starts out valid, so a test can see that a pause invalidated it.
        window.trusted_balance_chain_endpoint = Json{{"balance", 100.0}, {"valid", true}};
        auto& ops = window.placement;
        ops.sync_trade_configuration = [this](std::string_view, SettlementCycle*) {
            ++passes;
            // Each pass consumes one step, so a script needs at least as many steps as the passes
            // it causes; front on an empty deque is undefined.
            Json step = steps.front();
            steps.pop_front();
            // The two errors take different paths: the first is retried, the second ends the sync
            // on its first pass.
            if (step == "page_error") throw BrowserAutomationError("Timed out trying to read the payout");
            if (step == "runtime_error") throw VarnixRuntimeError("The trade configuration failed");
            return step;
        };
        ops.refresh_varnix_after_failed_check = [this](std::string_view, std::string_view, SettlementCycle*) {
            ++refreshes;
        };
        ops.wait_for_trade_configuration_ready = [](double) { return true; };
        // Sets the flag that the wait polls when no waiting_for_resume callback is given. Without
        // it the wait would end before the sleep double could play the user.
        ops.trade_status_pause = [this] {
            ++pauses_shown;
            window.is_paused = true;
            return true;
        };
        // The user changes the asset (unless this Resume comes without) and presses Resume while
        // the worker waits.
        ops.sleep_unless_closed = [this](double) {
            // Uses up one Resume without a change per pause, so a value of 2 makes the first two
            // pauses end on the old pair and the third on GBP/USD.
            if (resumes_without_change > 0) {
                --resumes_without_change;
            } else {
                configuration["asset"] = "GBP/USD";
            }
            // Lifts the pause after a single sleep, so the number of sleeps equals the number of
            // pauses.
            window.is_paused = false;
            return true;
        };
        ops.tell_user = [this](const std::string& title, const std::string&, bool) { told.push_back(title); };
        ops.stop_trading = [this] { ++stops; };
        ops.payout_gate.block = [this](std::string_view reason, const Json&) { blocks.emplace_back(reason); };
        // Reading the asset as a string throws on null, so a synced step must name a pair or an
        // asset.
        ops.bind_passive_observation_asset = [this](const Json& asset, std::string_view) {
            bound_assets.push_back(asset.get<std::string>());
        };
    }
};

// Passes are checked apart from counted attempts. Three page errors end the sync, so the default
// limit is three; the pair-change case takes 4 passes (1 uncounted and 3 counted), and the
// overtaken payout takes 5 (2 and 3).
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
        {"another stale decision", {Json{{"status", "stale_context"}, {"reason", "decision_asset_changed"}}}, false, 1, 0,
         {}},
        {"a Continue the payout overtook is asked again, no attempt",
         {Json{{"status", "stale_context"}, {"reason", "payout_fell_during_decision"}},
          Json{{"status", "stale_context"}, {"reason", "payout_fell_during_decision"}}, "page_error", "page_error",
          qualified(0.90)},
         true, 5, 1, {"configuration_read_failed", "configuration_read_failed"}},
        {"runtime failure", {"runtime_error"}, false, 1, 0, {"configuration_runtime_failure"}},
    };
    for (const Case& c : cases) {
        // Fresh doubles for each case, so that neither counters nor a used recovery refresh carry
        // over.
        SyncDoubles d;
        d.steps.assign(c.steps.begin(), c.steps.end());
        EXPECT_EQ(sync_trade_configuration_with_retries(d.window, "trading_loop"), c.synced) << c.name;
        EXPECT_EQ(d.passes, c.passes) << c.name;
        EXPECT_EQ(d.refreshes, c.refreshes) << c.name;
        // Compares order as well as number: one block for each failed pass, also when a later pass
        // succeeds.
        EXPECT_EQ(d.blocks, c.blocks) << c.name;
        // Failed passes must not bind anything, so even a sync that needed several passes binds
        // the asset and logs the event once.
        if (c.synced) {
            EXPECT_EQ(d.bound_assets, std::vector<std::string>{"EUR/USD"}) << c.name;
            EXPECT_EQ(d.events_of("trade_configuration_synced").size(), 1u) << c.name;
        }
    }

    SyncDoubles manual;
    // The double changes the pair on its first sleep, so one pause is enough and the second step
    // is the sync that succeeds.
    manual.steps = {Json{{"status", "manual_asset_change_requested"}}, qualified(0.92)};
    EXPECT_TRUE(sync_trade_configuration_with_retries(manual.window));
    EXPECT_EQ(manual.pauses_shown, 1);
    EXPECT_EQ(manual.window.trusted_balance_chain_endpoint["valid"], false);
    EXPECT_EQ(manual.window.trusted_balance_chain_endpoint["invalidation_reason"], "manual_asset_change");
    EXPECT_EQ(manual.told, std::vector<std::string>{MANUAL_ASSET_CHANGE_TITLE});

    // Resume twice on the same pair: each time the user is told so and the session waits again.
    SyncDoubles unchanged;
    unchanged.resumes_without_change = 2;
    unchanged.steps = {Json{{"status", "manual_asset_change_requested"}}, qualified(0.92)};
    EXPECT_TRUE(sync_trade_configuration_with_retries(unchanged.window));
    // One pause for the request and one more for each of the two Resumes on the same pair: 1 + 2 =
    // 3.
    EXPECT_EQ(unchanged.pauses_shown, 3);
    // The repeated waiting stays inside the first pass; the sync is not called again until the
    // pair has changed.
    EXPECT_EQ(unchanged.passes, 2);
    EXPECT_EQ(unchanged.told, (std::vector<std::string>{MANUAL_ASSET_CHANGE_TITLE, MANUAL_ASSET_UNCHANGED_TITLE,
                                                        MANUAL_ASSET_UNCHANGED_TITLE}));

    SyncDoubles stopped;
    stopped.steps = {Json{{"status", "stop_requested"}}};
    EXPECT_FALSE(sync_trade_configuration_with_retries(stopped.window));
    EXPECT_EQ(stopped.stops, 1);
    // The event carries the fixed phase payout_decision, not the phase the caller passed to the
    // sync.
    EXPECT_EQ(stopped.events_of("payout_stop_selected").at(0)["phase"], "payout_decision");
}

// The user's Stop reaches the window's flags from the UI thread while the worker waits for
// another pair: the sync ends there instead of asking the question again.
TEST(ConfigurationSyncRetries, StopDuringThePauseForAnotherPairEndsTheSync) {
    // The second request is there to be left over: if the sync went on after Stop it would be
    // consumed and passes would rise to 2.
    SyncDoubles d;
    bool live_stopped = false;
    d.steps = {Json{{"status", "manual_asset_change_requested"}}, Json{{"status", "manual_asset_change_requested"}},
               qualified(0.92)};
    // Replaces the check of the window's flags, so the wait ends through the live state alone.
    d.window.placement.waiting_for_resume = [&] { return !live_stopped; };
    d.window.placement.sleep_unless_closed = [&](double) {
        live_stopped = true;  // Stop pressed while paused
        return true;
    };
    // The window's flags follow the live state only when this is called, so the test fails if the
    // sync reads them without a refresh.
    d.window.placement.refresh_live_flags = [&] {
        d.window.is_stopped = live_stopped;
        d.window.is_running = !live_stopped;
    };
    EXPECT_FALSE(sync_trade_configuration_with_retries(d.window, "trading_setup"));
    EXPECT_EQ(d.passes, 1) << "the question came back after Stop";
    EXPECT_EQ(d.pauses_shown, 1);
}

// From 0.92, a payout of 0.9204 differs by 0.0004 and stays below the limit of 0.0005, while
// 0.9206 differs by 0.0006 and passes it.
TEST(ConfigurationSyncRetries, PayoutChangeRepricesOnlyBeyondHalfAThousandth) {
    struct Case {
        double payout;
        bool changed;
    };
    for (const Case& c : std::vector<Case>{{0.9204, false}, {0.9206, true}, {0.80, true}}) {
        SyncDoubles d;
        d.window.total_loss = 1.0;  // a loss waits for its recovery stake
        // At 0.92 a stake of 1.09 returns a profit of 1.0028, which covers the loss of 1.0; at
        // 0.80 it would bring only 0.872.
        d.window.trade_amount = 1.09;
        d.window.martingale_profit = 0.0;
        d.steps = {qualified(c.payout)};
        ASSERT_TRUE(sync_trade_configuration_with_retries(d.window));
        const Json change = d.window._last_configuration_sync_change;
        EXPECT_EQ(change["payout_changed"], c.changed) << c.payout;
        EXPECT_EQ(change["changed"], c.changed) << c.payout;
        EXPECT_EQ(change["time_period_changed"], false);
        // The window takes the exact new payout even when the difference is too small to count as
        // a change.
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
