// The projected outcome states and the ladder, and their application to the window after a
// verified result, on the plans' own defaults.
#include "trading/cycle/outcome_precomputation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/values.hpp"
#include "trading/session/money_window_fixture.hpp"
#include "trading/session/outcome_application.hpp"
#include "trading/session/submitted_trade_identity.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

// Kelda's money with the capacity refreshed by this unit, as the window binds it.
struct MoneyDoubles : KeldaMoney {
    MoneyDoubles() {
        // The hook captures this object, so the object must stay where it was built for as long as
        // its window may call the hook.
        window.outcome.refresh_martingale_progression_capacity = [this] {
            return refresh_martingale_progression_capacity(window);
        };
    }
    bool warned(const std::string& text) const { return logged(text); }
};

// A cycle whose order of `stake` was just submitted and has now been verified as `outcome`.
SettlementCycle settled_cycle(MoneyWindow& window, const std::string& outcome, double stake,
                              Json broker_profit = nullptr) {
    SettlementCycle cycle(Json{{"trade_id", "S:1"},
                               {"direction", "call"},
                               {"placed_amount", stake},
                               {"payout_percentage", 0.92}});
    // Projected before the result is added, as in a real cycle: the states must come from the
    // window as it stood before accounting.
    cycle.set("precomputed_outcomes", precompute_trade_outcomes(window, cycle));
    // The verdict is written twice, inside trade_result and as flat fields, so a test that changes
    // it has to change both. A null broker profit stands for a broker that reported none.
    cycle.update(Json{{"trade_result", Json{{"outcome", outcome}, {"verified", true}}},
                      {"outcome", outcome},
                      {"result_verified", true},
                      {"profit", broker_profit}});
    return cycle;
}

TEST(OutcomeApplication, KeldaLadderThroughLossesAndAWin) {
    MoneyDoubles d;
    MoneyWindow& w = d.window;
    for (const KeldaLadderStep& s : kelda_ladder()) {
        // The stake is whatever the previous step's accounting left on the window, so a wrong rung
        // in one step carries into the steps after it.
        SettlementCycle cycle = settled_cycle(w, s.outcome, *w.trade_amount);
        update_internal_state_phase(w, cycle);
        EXPECT_EQ(cycle.get("accounting_applied"), true) << s.outcome;
        expect_kelda_step(w, s);
        EXPECT_EQ(cycle.get("precomputed_verification"), "broker_result_confirmed") << s.outcome;
        EXPECT_TRUE(cycle.get("martingale_progression_capacity").is_object());
    }
    EXPECT_NEAR(w.profit, 0.0, 1e-9);  // the draw
}

// The loss-streak guard is asked about the cycle being accounted, whichever road accounts it (the
// cycle's own phase or a paused order's Resume): it sees that cycle's selected state.
TEST(OutcomeApplication, TheLossStreakGuardIsAskedAboutTheCycleBeingAccounted) {
    MoneyDoubles d;
    // Starts as null, so finding an object in it later proves that the guard was called.
    Json seen;
    d.window.outcome.adaptive_loss_streak_guard_suppresses_direction_overrides = [&seen](const SettlementCycle& c) {
        seen = c.get("selected_outcome_state");
        // Answering true makes the guard suppress the overrides, which shows up as the suffix of
        // the signal checked below.
        return true;
    };
    SettlementCycle cycle = settled_cycle(d.window, "loss", 1.0);
    update_internal_state_phase(d.window, cycle);
    ASSERT_TRUE(seen.is_object());
    // The state the guard saw during accounting equals the one left on the cycle afterwards, so it
    // was selected before the guard was asked.
    EXPECT_EQ(seen, cycle.get("selected_outcome_state"));
    const Json signal = cycle.get("direction_override_signal");
    // Has to be an assertion, because reading a non-string as a string on the next line would
    // throw.
    ASSERT_TRUE(signal.is_string());
    EXPECT_TRUE(signal.get<std::string>().ends_with("_adaptive_loss_streak_guard")) << signal;
}

TEST(OutcomeApplication, AppliedOnceAndOnlyWhenVerified) {
    MoneyDoubles d;
    SettlementCycle cycle = settled_cycle(d.window, "loss", 1.0);
    update_internal_state_phase(d.window, cycle);
    // The second call on the same cycle must change nothing: the balance stays at 50.00 - 1.00 =
    // 49.00 and the count at one loss.
    update_internal_state_phase(d.window, cycle);
    EXPECT_DOUBLE_EQ(*d.window.current_balance, 49.0);
    EXPECT_EQ(d.window.num_losses, 1);

    MoneyDoubles u;
    SettlementCycle unverified = settled_cycle(u.window, "win", 1.0);
    // The helper marks its cycle as verified, so both copies of the flag are withdrawn. The window
    // must then pause with a reason and keep its balance and stake.
    unverified.update(Json{{"result_verified", false}, {"trade_result", Json{{"outcome", "win"}, {"verified", false}}}});
    update_internal_state_phase(u.window, unverified);
    EXPECT_EQ(u.pauses, std::vector<std::string>{"unresolved_outcome_before_state_update"});
    EXPECT_DOUBLE_EQ(*u.window.current_balance, 50.0);
    EXPECT_DOUBLE_EQ(*u.window.trade_amount, 1.0);
    EXPECT_FALSE(truthy(unverified.get("accounting_applied")));
}

TEST(OutcomeApplication, BrokerProfitReplacesTheProjectedOne) {
    struct Case {
        const char* name;
        Json profit;
        Json payout;
        // The profit expected on the window, and the amount by which its balance grows from
        // 100.00.
        double applied;
    };
    // The projection for a stake of 10.00 at 0.92 is 9.20. A reported profit of 9.19 takes its
    // place; a payout of 19.20 includes the stake, so 19.20 - 10.00 gives 9.20; with neither, the
    // projected 9.20 stands.
    const std::vector<Case> cases = {{"broker profit 9.19", 9.19, nullptr, 9.19},
                                     {"payout 19.2 without profit", nullptr, 19.2, 9.2},
                                     {"nothing from the broker", nullptr, nullptr, 9.2}};
    for (const Case& c : cases) {
        MoneyDoubles d;
        // The money is set before the cycle is built, because the projection reads the balance and
        // the stakes from the window at that moment.
        d.window.current_balance = 100.0;
        d.window.trade_amount = 10.0;
        d.window.base_amount = 10.0;
        SettlementCycle cycle = settled_cycle(d.window, "win", 10.0, c.profit);
        cycle.set("payout", c.payout);
        update_internal_state_phase(d.window, cycle);
        EXPECT_NEAR(d.window.profit, c.applied, 1e-9) << c.name;
        EXPECT_NEAR(*d.window.current_balance, 100.0 + c.applied, 1e-9) << c.name;
        EXPECT_NEAR(d.window.total_profit, c.applied, 1e-9) << c.name;
        EXPECT_EQ(cycle.get("precomputed_verification"), "broker_result_confirmed") << c.name;
    }
}

TEST(OutcomeApplication, MartingaleLimitActionsAfterThreeLosses) {
    struct Case {
        const char* action;
        bool paused;
        bool stopped;
        // The stake after the third loss. Pause carries on to the next recovery amount, 4.36 /
        // 0.92 = 4.739, so 4.74; Reset returns to the base of 1.00; Stop keeps the last stake of
        // 2.27.
        double next;
        int num_losses;
        int steps;
        // Both the number of times the status is shown and, when 1, the sign that it is due. Stop
        // leaves it due as well as Pause.
        int pause_shown;
    };
    // Zimra with a limit of 3 after losses of 1.00, 1.09 and 2.27 (cumulative 4.36).
    const std::vector<Case> cases = {{"Pause", true, false, 4.74, 3, 0, 1},
                                     {"Reset", false, false, 1.00, 0, 0, 0},
                                     {"Stop", false, true, 2.27, 3, 3, 1}};  // the stake stays
    for (const Case& c : cases) {
        MoneyDoubles d;
        MoneyWindow& w = d.window;
        w.martingale_limit = 3;
        w.martingale_action = c.action;
        // Each pass stakes what the one before left, 1.00, then 1.09, then 2.27, so the third loss
        // is the one that reaches the limit.
        for (int i = 0; i < 3; ++i) {
            SettlementCycle cycle = settled_cycle(w, "loss", *w.trade_amount);
            update_internal_state_phase(w, cycle);
        }
        EXPECT_NEAR(w.total_loss, 4.36, 1e-9) << c.action;
        EXPECT_EQ(w.is_auto_paused.load(), c.paused) << c.action;
        EXPECT_EQ(w.is_auto_stopped.load(), c.stopped) << c.action;
        EXPECT_DOUBLE_EQ(*w.trade_amount, c.next) << c.action;
        // The two counters are checked apart because Pause clears only the steps and keeps the
        // three losses, while Reset clears both and Stop keeps both.
        EXPECT_EQ(w.num_losses, c.num_losses) << c.action;
        EXPECT_EQ(w.martingale_steps, c.steps) << c.action;
        // The pause waits for the user: it is left due, shown once the order is journalled.
        EXPECT_EQ(d.pause_status_shown, 0) << c.action;
        EXPECT_EQ(w.pause_status_due, c.pause_shown == 1) << c.action;
        // The first call shows a due status and reports true; the next must report false, so the
        // status is never shown twice.
        EXPECT_EQ(show_due_pause_status(w), c.pause_shown == 1) << c.action;
        EXPECT_FALSE(show_due_pause_status(w)) << c.action << ": once";
        EXPECT_EQ(d.pause_status_shown, c.pause_shown) << c.action;
    }
}

TEST(OutcomeProjection, DisabledMartingaleReturnsToTheBaseStake) {
    MoneyDoubles d;
    d.window.disable_martingale = true;
    // The null payout makes the projection use the window's own rate.
    SettlementCycle cycle(Json{{"placed_amount", 1.0}, {"direction", "put"}, {"payout_percentage", nullptr}});
    const Json outcomes = precompute_trade_outcomes(d.window, cycle);
    EXPECT_EQ(outcomes.items().begin().key(), "loss");
    // With the martingale on, a lost 1.00 would raise the next stake to 1.09; switched off, it
    // stays at the base.
    EXPECT_DOUBLE_EQ(outcomes["loss"]["trade_amount"].get<double>(), 1.0);
    EXPECT_DOUBLE_EQ(outcomes["win"]["profit"].get<double>(), 0.92);  // the window's rate stands in
    // A draw returns the stake, so the balance is unchanged.
    EXPECT_DOUBLE_EQ(outcomes["draw"]["current_balance"].get<double>(), 50.0);
    EXPECT_TRUE(outcomes["loss"].contains("should_stop"));
}

TEST(MartingaleLadder, ReconciliationBeforeTheTrade) {
    struct Case {
        const char* name;
        double stake;
        double total_loss;
        int num_losses;
        int steps;
        double expected_stake;
        int expected_losses;
        int expected_steps;
        // The exact log text expected, or null when reconciliation must stay silent.
        const char* warning;
    };
    // One row for each way through reconciliation. The first stake matches the cumulative loss and
    // nothing changes; 3.33 lies between the rungs 2.27 and 4.74, so stake and counters are reset;
    // the base stake clears leftover counters; and in the last row only num_losses moves to 1
    // while the steps stay at 0.
    const std::vector<Case> cases = {
        {"recovery stake after a loss", 1.09, 1.0, 1, 1, 1.09, 1, 1, nullptr},
        {"a stake on no rung", 3.33, 0.0, 2, 2, 1.0, 0, 0,
         "Trade amount 3.33 does not match the expected martingale ladder; resetting to base 1.00"},
        {"base stake with a stale counter", 1.0, 0.0, 2, 1, 1.0, 0, 0,
         "Resetting stale martingale counters before base trade: num_losses=2 martingale_steps=1"},
        {"a rung other than the counter", 1.09, 0.0, 0, 0, 1.09, 1, 0,
         "Correcting martingale counter before trade from 0 to 1 for amount 1.09"},
    };
    for (const Case& c : cases) {
        MoneyDoubles d;
        MoneyWindow& w = d.window;
        w.trade_amount = c.stake;
        w.total_loss = c.total_loss;
        w.num_losses = c.num_losses;
        // The consecutive count starts equal to the loss count, so each row describes one unbroken
        // run of losses.
        w.num_cons_losses = c.num_losses;
        w.martingale_steps = c.steps;
        reconcile_martingale_state_before_trade(w);
        EXPECT_DOUBLE_EQ(*w.trade_amount, c.expected_stake) << c.name;
        EXPECT_EQ(w.num_losses, c.expected_losses) << c.name;
        EXPECT_EQ(w.martingale_steps, c.expected_steps) << c.name;
        if (c.warning) {
            EXPECT_TRUE(d.warned(c.warning)) << c.name;
        } else {
            // No line of any level may be logged, not merely no warning.
            EXPECT_TRUE(d.lines.empty()) << c.name;
        }
    }
}

TEST(MartingaleLadder, StakeRepricedAfterAPayoutChangeStaysOnTheLadderCheck) {
    MoneyDoubles d;
    d.window.total_loss = 1.0;
    d.window.trade_amount = 1.09;
    // One call returns the capacity and also stores the session projection on the window, which
    // the last check looks for.
    const Json capacity = refresh_martingale_progression_capacity(d.window);
    // Comes from the window's own stack method, attached after the calculation.
    EXPECT_EQ(capacity["stack_method"], "Tolka");
    EXPECT_TRUE(d.window.session_outcome_projection.is_object());
}

}  // namespace
}  // namespace varnix
