// Settlement verification on doubles: the stabilised settlement read, the validation that alone
// decides an outcome, the reconciliation after accounting, the Closed validation episode and its
// budget, the cached card of another order, result recovery to a pause or an empty submission, the
// pause alert and its context, and the two Resume paths. The clock moves only when the window sleeps.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/values.hpp"
#include "trading/cycle/balance_evidence.hpp"
#include "trading/cycle/broker_balance_reconciliation.hpp"
#include "trading/cycle/closed_card_attribution.hpp"
#include "trading/cycle/order_placement.hpp"
#include "trading/cycle/outcome_precomputation.hpp"
#include "trading/cycle/reconciliation_pause.hpp"
#include "trading/cycle/settlement_verification.hpp"
#include "trading/cycle/settlement_window_fixture.hpp"
#include "trading/session/integrity_values.hpp"
#include "trading/session/trade_integrity.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

// Returns the section by value, so a caller holds a snapshot: tests call it again after each step
// whose effect they check.
Json controller(const SettlementCycle& cycle) { return cycle.get("settlement_controller"); }

// Stability and agreement are judged apart. A steady display ends the wait after three reads
// whether it shows the expected 90.0 or another amount, and only a display that keeps moving or
// shows nothing uses up the whole wait.
TEST(SettlementBalanceRead, StabilisedAgainstTheExpectedBalance) {
    struct Case {
        const char* name;
        std::function<std::optional<double>(double)> display;
        const char* status;
        // Nine is the most reads the wait allows: one every 0.5 s over 4.0 s, both ends included,
        // so at 1070.0, 1070.5 and so on to 1074.0.
        int reads;
    };
    const std::vector<Case> cases = {
        {"the expected balance", [](double) { return 90.0; }, "matched", 3},
        {"another stable balance", [](double) { return 109.2; }, "stable_mismatch", 3},
        {"a balance that keeps moving", [](double t) { return 100.0 + t; }, "unresolved", 9},
        {"nothing shown", [](double) { return std::nullopt; }, "unresolved", 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SettlementDoubles d;
        d.display = c.display;
        // Expected balance 90.0, a wait of 4.0 s paced at 0.5 s, and three agreeing reads for a
        // stable balance. The expected counts in the table depend on these arguments, so change
        // them together.
        const SettlementBalanceRead read = wait_for_broker_balance_reconciliation(
            d.window, 90.0, 0.02, 4.0, 0.5, 3, 0.75, true);
        EXPECT_EQ(read.status, c.status);
        EXPECT_EQ(d.reads, c.reads);
        // A stable mismatch is stable too: the evidence flag says that the display settled, not
        // that it settled on the expected balance.
        EXPECT_EQ(read.evidence["stable"], std::string(c.status) != "unresolved");
        EXPECT_EQ(read.evidence["balance_read_source"], "reacquired_account_balance");
        EXPECT_EQ(read.evidence["read_started_monotonic"], 1070.0);
        // The wait starts at 1070.0 and may not sleep past its 4.0 s. The small margin only
        // absorbs floating-point error from adding up the sleeps.
        EXPECT_LE(d.now, 1074.0 + 1e-9);
    }
    // With the trailing arguments left at their defaults the read returns null evidence, so a
    // caller that wants the record has to ask for it.
    SettlementDoubles d;
    EXPECT_TRUE(wait_for_broker_balance_reconciliation(d.window, 90.0).evidence.is_null());
}

// The figures rest on a balance of 100.0 before the trade and a stake of 10.0. After the deduction
// 90.0 is left, a win brings 109.2, and a draw returns to 100.0. A win or a deducted draw is
// decided by the balance; the other two cases produce no result and wait for the order's card.
TEST(SettlementValidation, BalanceFirstDecidesWinAndDrawAndHoldsALossForItsCard) {
    struct Case {
        const char* name;
        double balance;
        bool deducted;
        Json verification;
        Json payout;
        // The read is compared with 90.0, the balance of a lost trade, so only the loss is
        // "matched". A win or a draw is a stable mismatch, which is still good evidence for the
        // decision.
        const char* read_status;
        const char* state;
    };
    // The win's payout is the rise from the deducted balance, 109.2 - 90.0 = 19.2, stake included.
    // The draw is recorded with a payout of 0.0. Without the deduction, 100.0 may equally mean
    // that the stake was never taken, so the same balance that proves a draw in one row proves
    // nothing in the other.
    const std::vector<Case> cases = {
        {"win", 109.2, true, "win_from_qualified_post_expiry_balance", 19.2, "stable_mismatch", "outcome_confirmed"},
        {"draw with the deduction seen", 100.0, true, "draw_from_balance_and_stake_deduction", 0.0, "stable_mismatch",
         "outcome_confirmed"},
        {"loss", 90.0, true, nullptr, nullptr, "matched", "loss_closed_card_confirmation_pending"},
        {"draw without the deduction", 100.0, false, nullptr, nullptr, "stable_mismatch",
         "draw_closed_card_confirmation_pending"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SettlementDoubles d;
        d.display = [&c](double) { return c.balance; };
        // The second argument says whether the cycle carries a seen stake deduction; it is the
        // sole difference between the two draw rows.
        SettlementCycle cycle = d.expired_order("t1", c.deducted);
        const Json result = resolve_result_from_broker_balance(d.window, &cycle);
        EXPECT_EQ(cycle.get("settlement_balance_observation")["status"], c.read_status);
        EXPECT_EQ(cycle.get("broker_balance_reconciliation"), c.state);
        // This step works from the balance alone. It may mark the card as needed, but it does not
        // open the Closed list itself, in the held cases either.
        EXPECT_EQ(d.card_reads, 0);
        EXPECT_EQ(record_value(cycle.get("settlement_freshness"), "balance_freshness_provenance"),
                  "post_expiry_live_balance_read");
        // A null verification marks the cases that are held. They must leave the window's gate
        // closed and the cycle pending, otherwise a new trade could start before this one is
        // settled.
        if (c.verification.is_null()) {
            EXPECT_TRUE(result.is_null());
            EXPECT_EQ(cycle.get("closed_history_recovery_required"), true);
            EXPECT_TRUE(d.window.is_balance_reconciliation_pending);
            ASSERT_TRUE(d.window.pending_broker_settlement_cycle);
            // Identity, not equality: the window must hold this very cycle, so that evidence
            // written to it later reaches the order that is waiting.
            EXPECT_TRUE(d.window.pending_broker_settlement_cycle->is(cycle));
            continue;
        }
        EXPECT_EQ(result["verification"], c.verification);
        EXPECT_EQ(result["payout"], c.payout);
        EXPECT_EQ(result["source"], "broker_balance");
        EXPECT_EQ(result["verified"], true);
        // The balance decided the outcome, so the result must not claim a card as its proof.
        EXPECT_TRUE(result["closed_card_fingerprint"].is_null());
        EXPECT_FALSE(d.window.is_balance_reconciliation_pending);
        EXPECT_EQ(cycle.get("final_balance_trusted"), true);
    }
}

// The payout can move between the panel's read and the press: the page settles at the one it took,
// and the balance within its tolerance is the win's proof and its amount, not the projection.
TEST(SettlementValidation, AWinIsAccountedAtTheProfitTheBalanceProves) {
    struct Case {
        const char* name;
        double balance;
        double profit;
        // One difference is logged when the proven profit departs from the expected one: 9.19
        // against 9.2 gives one event, while 9.2 against 9.2 gives none.
        std::size_t differences_logged;
        std::optional<double> card_payout = std::nullopt;  // the order's own card settled it at this
    };
    // Profit is the balance less the 100.0 before the trade: 109.19 gives 9.19 and a payout of
    // 19.19. In the last row the card's payout of 0.89 on a stake of 10.0 makes 8.9 the expected
    // profit, so 108.9 agrees with it and no difference is logged, although the projection was
    // 9.2.
    const std::vector<Case> cases = {
        {"the projected payout", 109.2, 9.2, 0},
        {"a point less at the press", 109.19, 9.19, 1},
        {"a point more at the press", 109.21, 9.21, 1},
        // Three points less, which the balance alone cannot prove: the card's payout is expected.
        {"three points less, its own card at 0.89", 108.9, 8.9, 0, 0.89},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SettlementDoubles d;
        d.display = [&c](double) { return c.balance; };
        SettlementCycle cycle = d.expired_order();
        // The card is planted before the balance is resolved, because its payout has to be known
        // when the expected win balance is worked out.
        if (c.card_payout) {
            auto controller = cycle.setdefault_section("settlement_controller");
            controller->set("closed_card_attribution",
                            Json{{"matched", true},
                                 {"outcome", "win"},
                                 {"settlement_payout", {{"read_before_press", 0.92}, {"card", *c.card_payout}}}});
            // The card must carry the id of the order that owns it. A cached card without an owner
            // is dropped as an identity conflict, and this row would then have no win to account.
            controller->set("closed_card_trade_id", submitted_value(cycle, "trade_id"));
        }
        const Json result = resolve_result_from_broker_balance(d.window, &cycle);
        ASSERT_TRUE(result.is_object()) << cycle.snapshot().dump(1);
        EXPECT_EQ(result["outcome"], "win");
        // The profit comes from subtracting doubles, so it is compared within a few units of
        // rounding instead of exactly.
        EXPECT_DOUBLE_EQ(result["profit"].get<double>(), c.profit);
        EXPECT_DOUBLE_EQ(result["payout"].get<double>(), 10.0 + c.profit);
        EXPECT_EQ(d.events_of("settlement_profit_from_balance").size(), c.differences_logged);
    }
}

// The display shows the winning balance here, so the value is not what blocks the result. A read
// counts as fresh only if the page was proven live by the time the read began; without that the
// win stays undecided.
TEST(SettlementValidation, AReadNotProvenCurrentEarnsNoFreshness) {
    SettlementDoubles d;
    // The page is proven live only after the read began.
    d.window.settlement.establish_post_expiry_freshness = [&d](SettlementCycle& cycle) {
        // The proof is dated 30 s ahead of the clock, later than the start of the read that
        // follows. The hook still returns true, so the refusal comes from comparing the times and
        // not from a failed proof.
        cycle.section("settlement_freshness")->set("latest_proven_live_monotonic", d.now + 30.0);
        return true;
    };
    SettlementCycle cycle = d.expired_order();
    EXPECT_TRUE(resolve_result_from_broker_balance(d.window, &cycle).is_null());
    EXPECT_NE(record_value(cycle.get("settlement_freshness"), "balance_freshness_provenance"),
              "post_expiry_live_balance_read");
    EXPECT_EQ(cycle.get("broker_balance_reconciliation"), "settlement_freshness_pending");
    EXPECT_EQ(cycle.get("final_balance_status"), "post_expiry_balance_not_current");
}

// The validation is called again on each retry, so it must recognise a decision or a wait it has
// already logged. Otherwise a long wait would fill the log with the same event.
TEST(SettlementValidation, RepeatedDecisionsAndWaitsAreLoggedOnce) {
    SettlementDoubles d;
    d.display = [](double) { return 90.0; };
    SettlementCycle cycle = d.expired_order();
    for (int i = 0; i < 3; ++i) resolve_result_from_broker_balance(d.window, &cycle);
    EXPECT_EQ(d.events_of("settlement_validation_decision").size(), 1u);
    EXPECT_EQ(d.events_of("broker_balance_reconciliation_wait_started").size(), 1u);
    // Clearing ends the wait, so the next unresolved call begins a new one and logs a second
    // start. The record of a wait belongs to that wait, not to the cycle's whole life.
    clear_balance_reconciliation_wait(d.window);
    resolve_result_from_broker_balance(d.window, &cycle);
    EXPECT_EQ(d.events_of("broker_balance_reconciliation_wait_started").size(), 2u);
}

TEST(SettlementValidation, ProfitThatIsNoNumberProducesNoResult) {
    SettlementDoubles d;
    SettlementCycle cycle = d.expired_order();
    // The win's profit is text where a number is needed. The balance would show a win, but its
    // amount cannot be checked, so the validation returns null instead of falling back to a
    // guessed or zero profit.
    cycle.set("precomputed_outcomes", Json{{"win", {{"profit", "n/a"}}}});
    EXPECT_TRUE(resolve_result_from_broker_balance(d.window, &cycle).is_null());
    EXPECT_EQ(cycle.get("broker_balance_reconciliation"), "settlement_financial_values_unavailable");
    // The state must also belong to the unresolved set, so that code asking this question keeps
    // treating the trade as unsettled.
    EXPECT_TRUE(is_unresolved_broker_balance_reconciliation_state(cycle.get("broker_balance_reconciliation")));
}

// The cycles here have no verified result. A steady balance only changes the reason for waiting,
// from "pending" to "pre_accounting_settlement_required"; it cannot stand in for the outcome.
TEST(PostAccountingReconciliation, NeverReleasesAnUnverifiedCycle) {
    struct Case {
        const char* name;
        std::function<std::optional<double>(double)> display;
        const char* state;
    };
    const std::vector<Case> cases = {
        {"unstable", [](double t) { return 100.0 + t; }, "pending"},
        {"stable", [](double) { return 100.0; }, "pre_accounting_settlement_required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SettlementDoubles d;
        d.display = c.display;
        SettlementCycle cycle = d.expired_order();
        // Repeating the pass shows that retries do not wear the gate down: the state, the pending
        // flag and the refused resume are the same on the third round as on the first.
        for (int retry = 0; retry < 3; ++retry) {
            reconcile_broker_balance_after_trade(d.window, cycle);
            EXPECT_EQ(cycle.get("broker_balance_reconciliation"), c.state);
            EXPECT_TRUE(d.window.is_balance_reconciliation_pending);
            EXPECT_FALSE(resume_after_broker_balance_reconciliation(d.window));
        }
        EXPECT_TRUE(d.window.pending_broker_settlement_cycle);
    }
}

// Release needs two things together: a verified result and a trusted final balance. The first
// cycle has both and takes the balance over into the window; the second has only the verified
// result and waits.
TEST(PostAccountingReconciliation, AcceptsAVerifiedCyclesTrustedBalance) {
    SettlementDoubles d;
    SettlementCycle cycle = d.expired_order();
    // This call marks the final balance as trusted. The test sets result_verified itself
    // afterwards, since resolving the balance is not the step that is relied on for it.
    ASSERT_TRUE(resolve_result_from_broker_balance(d.window, &cycle).is_object());
    cycle.set("result_verified", true);
    // The gate is closed by hand so that the later check proves the reconciliation opened it, and
    // not that it was open all along.
    d.window.is_balance_reconciliation_pending = true;
    reconcile_broker_balance_after_trade(d.window, cycle);
    EXPECT_EQ(cycle.get("broker_balance_reconciliation"), "matched_verified_settlement");
    EXPECT_EQ(cycle.get("final_balance_status"), "trusted_settlement_balance");
    EXPECT_EQ(d.window.broker_balance, 109.2);
    EXPECT_FALSE(d.window.is_balance_reconciliation_pending);

    // The new cycle never went through the balance resolution, so it carries no trusted balance,
    // even though the window has just accepted 109.2 for the order before it.
    SettlementCycle untrusted = d.expired_order("t2");
    untrusted.set("result_verified", true);
    reconcile_broker_balance_after_trade(d.window, untrusted);
    EXPECT_EQ(untrusted.get("broker_balance_reconciliation"), "verified_result_current_balance_pending");
    EXPECT_EQ(untrusted.get("reconciliation_wait_reason"), VERIFIED_BALANCE_PENDING_WAIT_REASON);
    ASSERT_TRUE(d.window.pending_broker_settlement_cycle);
    // A trusted balance arrives later: the retry releases the cycle.
    untrusted.set("final_balance_trusted", true);
    // The flag and the amount go together: the flag alone would leave no value to reconcile. Both
    // are written through the test's own handle, and the pending cycle sees them because it shares
    // the same state.
    untrusted.set("actual_final_balance", 109.2);
    EXPECT_TRUE(resume_after_broker_balance_reconciliation(d.window));
    EXPECT_FALSE(d.window.pending_broker_settlement_cycle);
    EXPECT_EQ(d.events_of("broker_balance_reconciliation_recovered").size(), 1u);
}

// The trusted balance is enough in the test above, but not once a re-establishment is required.
// The window then needs a new stable read, and keeps the verified cycle waiting until it has one.
TEST(PostAccountingReconciliation, ARefreshAfterVerificationHoldsTheGateUntilB0IsReestablished) {
    SettlementDoubles d;
    SettlementCycle cycle = d.expired_order();
    ASSERT_TRUE(resolve_result_from_broker_balance(d.window, &cycle).is_object());
    cycle.set("result_verified", true);
    cycle.set("chain_endpoint_reestablishment_required", true);
    // The display now moves with time, so no stable balance can be found and the chain endpoint
    // stays open. The resume must refuse for as long as this lasts.
    d.display = [](double t) { return 100.0 + t; };
    reconcile_broker_balance_after_trade(d.window, cycle);
    EXPECT_EQ(cycle.get("broker_balance_reconciliation"), "chain_endpoint_reestablishment_pending");
    EXPECT_TRUE(d.window.is_balance_reconciliation_pending);
    EXPECT_FALSE(resume_after_broker_balance_reconciliation(d.window));
    // A steady display lets the resume itself make the read, store 109.2 as the new endpoint and
    // open the gate, all in one call.
    d.display = [](double) { return 109.2; };
    EXPECT_TRUE(resume_after_broker_balance_reconciliation(d.window));
    EXPECT_EQ(cycle.get("broker_balance_reconciliation"), "current_chain_endpoint_reestablished");
    EXPECT_FALSE(d.window.is_balance_reconciliation_pending);
    EXPECT_EQ(d.window.trusted_balance_chain_endpoint["balance"], 109.2);
}

// Only active time counts against the budget: 3 s before the outage, nothing for the 300 s outage,
// then 2 s and 10 s, which makes 15 s. At 5 s the budget still holds and at 15 s it is spent.
TEST(ClosedValidationEpisode, OutagesDoNotUseTheBudget) {
    SettlementDoubles d;
    SettlementCycle cycle = d.expired_order();
    // With no episode begun there is nothing to suspend, and the call reports that by returning
    // false.
    EXPECT_FALSE(suspend_closed_validation_episode(d.window, cycle));
    // A qualified balance that points to a loss gives the episode its purpose: the card is sought
    // to confirm that loss.
    const Json loss{{"candidate_outcome", "loss"}, {"balance_qualified", true}, {"unique_match", true}};
    EXPECT_EQ(begin_closed_validation_episode(d.window, cycle, loss), "loss_confirmation");
    d.now += 3.0;
    EXPECT_TRUE(suspend_closed_validation_episode(d.window, cycle));
    // Suspending twice is harmless: the call returns true again, but the outage is counted once,
    // as the interruption count below shows. A second count or a second banking of the 3 s would
    // distort the budget.
    EXPECT_TRUE(suspend_closed_validation_episode(d.window, cycle));
    d.now += 300.0;
    EXPECT_DOUBLE_EQ(closed_recovery_active_elapsed(d.window, cycle), 3.0);
    EXPECT_FALSE(closed_card_recovery_exhausted(d.window, cycle));
    EXPECT_TRUE(resume_closed_validation_episode(d.window, cycle));
    // Resuming an active episode returns false and must not restart its clock, or the active time
    // gathered so far would be lost.
    EXPECT_FALSE(resume_closed_validation_episode(d.window, cycle));
    d.now += 2.0;
    EXPECT_DOUBLE_EQ(closed_recovery_active_elapsed(d.window, cycle), 5.0);
    EXPECT_EQ(controller(cycle)["closed_validation_page_unavailable_interruptions"], 1);
    // A second begin neither resets the budget nor changes the purpose.
    EXPECT_EQ(begin_closed_validation_episode(d.window, cycle), "loss_confirmation");
    d.now += 10.0;
    EXPECT_TRUE(closed_card_recovery_exhausted(d.window, cycle));
    EXPECT_EQ(controller(cycle)["closed_card_recovery_limit"]["cause"], "deadline");
    // Asking again gives the same answer without logging a second exhaustion, so callers may poll
    // this check.
    EXPECT_TRUE(closed_card_recovery_exhausted(d.window, cycle));
    EXPECT_EQ(d.events_of("closed_validation_exhausted").size(), 1u);
    // Completion stops the clock for good: the active time is banked, and the 50 s that follow add
    // nothing to it.
    EXPECT_TRUE(complete_closed_validation_episode(d.window, cycle));
    const double banked = closed_recovery_active_elapsed(d.window, cycle);
    d.now += 50.0;
    EXPECT_DOUBLE_EQ(closed_recovery_active_elapsed(d.window, cycle), banked);
}

// The display shows a winning balance and the cached card says "win", yet nothing is settled. A
// card that cannot be tied to this order raises an identity conflict, which outweighs evidence
// that agrees in every other way.
TEST(CachedClosedCard, AnotherOrdersCardIsDroppedAndVetoesSettlement) {
    struct Case {
        const char* name;
        Json owner;
        const char* reason;
    };
    const std::vector<Case> cases = {{"another order's", "t0", "trade_id_changed"},
                                     {"no owner recorded", nullptr, "closed_card_trade_id_missing"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SettlementDoubles d;  // the display shows the win balance
        SettlementCycle cycle = d.expired_order();
        // The section is a handle to the cycle's state, so the writes below reach the cycle
        // although the handle itself was copied.
        auto section = *cycle.section("settlement_controller");
        section.set("closed_card_attribution", Json{{"matched", true}, {"outcome", "win"}, {"fingerprint", "f0"}});
        // The null owner leaves the id out altogether, which gives the reason for a missing id and
        // not the one for a changed id.
        if (!c.owner.is_null()) section.set("closed_card_trade_id", c.owner);
        EXPECT_TRUE(collect_trade_settlement_evidence(d.window, cycle).is_null());
        const auto dropped = d.events_of("closed_card_attribution_invalidated");
        ASSERT_EQ(dropped.size(), 1u);
        EXPECT_EQ(dropped[0]["data"]["reason"], c.reason);
        EXPECT_EQ(cycle.get("settlement_identity_conflict"), c.reason);
        EXPECT_FALSE(cycle.contains("closed_card_attribution"));
        EXPECT_EQ(cycle.get("broker_balance_reconciliation"), "contradictory_settlement_evidence");
        EXPECT_EQ(controller(cycle)["state"], "awaiting_settlement");
        // Dropping the card does not lift the conflict. A second collection must not settle the
        // trade by the balance just because the wrong card is gone.
        EXPECT_TRUE(collect_trade_settlement_evidence(d.window, cycle).is_null());
    }
}

// A loss whose card never shows: three attempts 5 s of active time apart, a refresh before the second
// and the third, the episode exhausted, the order paused once with its alert.
TEST(ResultRecovery, ALossWithoutItsCardIsPausedWithOneAlert) {
    SettlementDoubles d;
    d.display = [](double) { return 90.0; };
    SettlementCycle cycle = d.expired_order();
    SettlementCycle out = recover_trade_result_before_state_update(d.window, cycle);
    // The recovery hands back the same cycle, so a caller may go on using either handle.
    EXPECT_TRUE(out.is(cycle));
    EXPECT_EQ(d.card_reads, 3);
    EXPECT_EQ(d.refreshes, 2);
    const Json history = controller(cycle)["closed_card_attempt_history"];
    ASSERT_EQ(history.size(), 3u);
    // With attempts at 0, 5 and 10 s of active time, the third attempt ends the episode by count,
    // before the time limit can.
    EXPECT_EQ(controller(cycle)["closed_card_recovery_limit"]["cause"], "attempt_limit");
    EXPECT_EQ(cycle.get("action"), "pause");
    EXPECT_EQ(cycle.get("trade_integrity_reason"), "outcome_unresolved");
    // The pause replaces the earlier holds: the recovery pause and the balance gate are both
    // released, so that the trade waits on one thing only, the user's Resume.
    EXPECT_TRUE(d.window.is_trade_reconciliation_paused);
    EXPECT_TRUE(d.window.is_paused);
    EXPECT_FALSE(d.window.is_result_recovery_paused);
    EXPECT_FALSE(d.window.is_balance_reconciliation_pending);
    const auto started = d.events_of("closed_card_recovery_started");
    ASSERT_EQ(started.size(), 3u);

    // The alert is only queued at this point. It is shown when the UI queue is drained, and the
    // notification state moves from "queued" to "shown" with it.
    ASSERT_EQ(d.queued.size(), 1u);
    EXPECT_EQ(cycle.get("reconciliation_pause_notification_state"), "queued");
    d.drain_ui();
    EXPECT_EQ(d.paused_on_ui, 1);
    ASSERT_EQ(d.warnings_shown.size(), 1u);
    EXPECT_NE(d.warnings_shown[0].find("Trade reconciliation paused: "), std::string::npos);
    EXPECT_NE(d.warnings_shown[0].find("(outcome_unresolved)"), std::string::npos);
    EXPECT_EQ(cycle.get("reconciliation_pause_notification_state"), "shown");
    EXPECT_EQ(cycle.get("reconciliation_pause_gui_state"), "paused_controls_active");

    // Paused again before a Resume: no second alert.
    pause_trade_reconciliation(d.window, cycle, "outcome_unresolved");
    EXPECT_TRUE(d.queued.empty());
}

// The balance stays at its 100.0 from before the trade, no deduction was seen and no card appears
// in three attempts. Together these establish that no order exists, so the cycle goes on to a new
// submission instead of a pause.
TEST(ResultRecovery, AnOrderNeverPlacedEndsAsAnEmptySubmission) {
    SettlementDoubles d;
    d.display = [](double) { return 100.0; };
    SettlementCycle cycle = d.expired_order("t1", false);
    recover_trade_result_before_state_update(d.window, cycle);
    const Json recovery = cycle.get("submission_recovery");
    EXPECT_EQ(recovery["completed"], true);
    EXPECT_EQ(recovery["contradictory_exposure"], false);
    EXPECT_EQ(recovery["attempts"], 3);
    EXPECT_EQ(recovery["absence_confirmed"], true);
    EXPECT_EQ(cycle.get("acceptance_status"), "no_exposure_established");
    EXPECT_EQ(cycle.get("action"), "retry_submission");
    EXPECT_EQ(cycle.get("broker_balance_reconciliation"), "no_exposure_established");
    EXPECT_FALSE(d.window.is_trade_reconciliation_paused);
    EXPECT_TRUE(d.queued.empty());
}

// The evidence that proves an attempt empty, one condition changed at a time on the record an
// exhausted recovery of a never-placed order leaves.
TEST(SubmissionRecoveryEvidence, AbsenceNeedsEveryProofAndAnyExposureSignVetoesIt) {
    using Edit = std::function<void(SettlementCycle&)>;
    // Merges the given fields over the acquisition record and leaves the others as the recovery
    // wrote them, so that a row varies one condition. The read gives a copy, which is why the
    // record has to be set back afterwards.
    const auto acquisition_edit = [](Json changes) -> Edit {
        return [changes](SettlementCycle& cycle) {
            auto ctl = *cycle.section("settlement_controller");
            Json acquisition = ctl.get("closed_card_acquisition");
            acquisition.update(changes);
            ctl.set("closed_card_acquisition", acquisition);
        };
    };
    // Replaces the whole attribution, unlike the edit above, so a row has to name each field it
    // relies on.
    const auto attribution_edit = [](Json attribution) -> Edit {
        return [attribution](SettlementCycle& cycle) {
            cycle.section("settlement_controller")->set("closed_card_attribution", attribution);
        };
    };
    // The epoch is read from the cycle when the edit runs, because the recovery has opened epochs
    // of its own by then and a fixed number would not follow them.
    const auto epoch_of = [](const SettlementCycle& cycle) {
        return record_value(cycle.get("settlement_freshness"), "epoch").get<int>();
    };
    // All six fields agree with the order. Used with "matched" false, it describes a card that was
    // rejected although nothing in it speaks against the order.
    const Json alike = {{"asset", "match"},     {"direction", "match"}, {"stake", "match"},
                        {"timeframe", "match"}, {"open_time", "match"}, {"closing_time", "match"}};
    const Json readable_card = {{"card_present", true}, {"details_readable", true}, {"status", "acquired"},
                                {"error_type", nullptr}};
    // The two flags give three outcomes: absence proven, an exposure sign found, or neither, which
    // stays "acceptance_unconfirmed". No row expects both flags at once, since a sign of exposure
    // rules out absence.
    struct Case {
        const char* name;
        Edit edit;
        bool absence;
        bool contradictory;
        const char* status;
    };
    const std::vector<Case> cases = {
        {"every proof holds", [](SettlementCycle&) {}, true, false, "no_exposure_established"},
        {"recovery not completed",
         [](SettlementCycle& c) { c.set("submission_recovery", Json{{"completed", false}}); }, false, false,
         "acceptance_unconfirmed"},
        {"episode not exhausted",
         [](SettlementCycle& c) { c.section("settlement_controller")->set("closed_card_recovery_exhausted", false); },
         false, false, "acceptance_unconfirmed"},
        {"the refresh did not bring the page back",
         [](SettlementCycle& c) { c.set("platform_recovery", Json{{"refresh_recovered_page", false}}); }, false,
         false, "acceptance_unconfirmed"},
        {"the Closed view was not confirmed", acquisition_edit({{"closed_view_confirmed", false}}), false, false,
         "acceptance_unconfirmed"},
        {"the card read failed otherwise", acquisition_edit({{"error_type", "BrowserAutomationError"}}), false, false,
         "acceptance_unconfirmed"},
        {"the reads belong to an older freshness epoch",
         [&](SettlementCycle& c) {
             // Both reads lie behind the current epoch: at epoch 5 they belong to 3 and 4. What
             // they saw says nothing about the page as it is now.
             const int now = epoch_of(c);
             acquisition_edit({{"settlement_epoch", now - 2}, {"post_card_settlement_epoch", now - 1}})(c);
         },
         false, false, "acceptance_unconfirmed"},
        // Every freshness proof opens an epoch, the post-card one too: the card read and its balance
        // read count in the epoch that proof opened.
        {"the post-card proof opened the current epoch",
         [&](SettlementCycle& c) {
             // At epoch 5 the card read belongs to 4 and the post-card read to 5. The later one is
             // current, and that is enough.
             const int now = epoch_of(c);
             acquisition_edit({{"settlement_epoch", now - 1}, {"post_card_settlement_epoch", now}})(c);
         },
         true, false, "no_exposure_established"},
        {"the card read's epoch current but the post-card read older",
         [&](SettlementCycle& c) {
             // The reverse of the row above: at epoch 5 the card read says 5 but the post-card
             // read says 4. When a post-card read exists its epoch decides; the next row has none,
             // and there the card read's own epoch counts.
             const int now = epoch_of(c);
             acquisition_edit({{"settlement_epoch", now}, {"post_card_settlement_epoch", now - 1}})(c);
         },
         false, false, "acceptance_unconfirmed"},
        {"no post-card read, the card read current",
         [&](SettlementCycle& c) { acquisition_edit({{"settlement_epoch", epoch_of(c)}, {"post_card_settlement_epoch", nullptr}})(c); },
         true, false, "no_exposure_established"},
        {"a card shown but not readable",
         acquisition_edit({{"card_present", true}, {"details_readable", false}, {"status", "expansion_timeout"}}),
         false, false, "acceptance_unconfirmed"},
        {"another order's card",
         [&](SettlementCycle& c) {
             // A mismatching stake shows that the card belongs to another order. The list was
             // readable and this order was not the card shown, so absence still holds.
             acquisition_edit(readable_card)(c);
             attribution_edit({{"matched", false}, {"field_matches", {{"stake", "mismatch"}}}})(c);
         },
         true, false, "no_exposure_established"},
        {"the previous order's card unchanged",
         [&](SettlementCycle& c) {
             // No field was compared here. The contradiction alone, an order id unchanged since
             // the previous trade, identifies the card as the old one.
             acquisition_edit(readable_card)(c);
             attribution_edit({{"matched", false},
                               {"field_matches", Json::object()},
                               {"contradictions", {"closed_card_order_id_unchanged_since_previous_trade"}}})(c);
         },
         true, false, "no_exposure_established"},
        {"a rejected card alike in every field",
         [&](SettlementCycle& c) {
             // A card that agrees in every field may be this very order, even though it was
             // rejected. Submitting again could then place the trade twice, so the row counts as
             // possible exposure and not merely as unproven absence.
             acquisition_edit(readable_card)(c);
             attribution_edit({{"matched", false}, {"field_matches", alike}})(c);
         },
         false, true, "possible_exposure_unresolved"},
        {"a balance seen away from B0",
         [](SettlementCycle& c) {
             // One observation of 95.0 against 100.0 before the trade is enough: the balance has
             // moved, so it can no longer be said that nothing was placed.
             c.set("pre_trade_balance", 100.0);
             c.set("balance_observations", Json::array({{{"balance", 100.0}}, {{"balance", 95.0}}}));
         },
         false, true, "possible_exposure_unresolved"},
        {"a settlement identity conflict", [](SettlementCycle& c) { c.set("settlement_identity_conflict", "trade_id_changed"); },
         false, true, "possible_exposure_unresolved"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SettlementDoubles d;
        d.display = [](double) { return 100.0; };
        SettlementCycle cycle = d.expired_order("t1", false);
        // Each row starts from a real recovery and not from a hand-written record, and the check
        // that follows makes sure that the starting point does prove absence before one condition
        // is changed.
        recover_trade_result_before_state_update(d.window, cycle);
        ASSERT_EQ(cycle.get("acceptance_status"), "no_exposure_established");
        Json recovery = cycle.get("submission_recovery");
        // The flag is cleared so that a true value afterwards must come from the new evaluation.
        // This has to precede the edit, since one row replaces the whole recovery record and would
        // otherwise be overwritten.
        recovery["absence_confirmed"] = false;
        cycle.set("submission_recovery", recovery);
        c.edit(cycle);
        const Json acceptance = update_submission_recovery_evidence(d.window, cycle);
        const Json updated = cycle.get("submission_recovery");
        EXPECT_EQ(updated["absence_confirmed"], c.absence);
        EXPECT_EQ(updated["contradictory_exposure"], c.contradictory);
        // The count holds even in the row whose edit removed it from the record, so it is worked
        // out anew from the attempts made and not carried over.
        EXPECT_EQ(updated["attempts"], 3);
        EXPECT_EQ(acceptance["status"], c.status);
        EXPECT_EQ(cycle.get("acceptance_status"), c.status);
    }
}

// Once seen, an exposure sign stays, whatever later evidence shows.
TEST(SubmissionRecoveryEvidence, ContradictoryExposureIsKept) {
    // The order has no other sign of exposure, so only the flag planted below can explain the
    // value after the update. No recovery ran, which is why the attempts come to 0.
    SettlementDoubles d;
    SettlementCycle cycle = d.expired_order("t1", false);
    cycle.set("submission_recovery", Json{{"contradictory_exposure", true}});
    update_submission_recovery_evidence(d.window, cycle);
    EXPECT_EQ(cycle.get("submission_recovery")["contradictory_exposure"], true);
    EXPECT_EQ(cycle.get("submission_recovery")["attempts"], 0);
}

TEST(ResultRecovery, StopEndsTheCycleWithoutAPause) {
    SettlementDoubles d;
    d.display = [](double) { return 90.0; };
    // The stop arrives in the middle of a card read, when the recovery is already under way. The
    // recovery must notice it afterwards and leave with "break", because a pause would ask for a
    // Resume in a session that is ending.
    d.card = [&d] {
        d.window.is_stopped = true;
        d.window._stop_trading_requested = true;
        return Json(nullptr);
    };
    SettlementCycle cycle = d.expired_order();
    recover_trade_result_before_state_update(d.window, cycle);
    EXPECT_EQ(cycle.get("action"), "break");
    EXPECT_EQ(cycle.get("recovery_exit_reason"), "stop_requested");
    EXPECT_FALSE(d.window.is_trade_reconciliation_paused);
    EXPECT_TRUE(d.queued.empty());
}

// The alert checks its context when it is shown, not when it is queued. Session, runtime, pending
// order and stop flags may all change in between, and a stale alert must neither pause the
// controls nor show a warning.
TEST(PauseAlert, AQueuedAlertOfAnEndedOrStoppingSessionOrAReplacedOrderChangesNothing) {
    struct Case {
        const char* name;
        std::function<void(SettlementDoubles&)> change;
    };
    const std::vector<Case> cases = {
        {"session ended", [](SettlementDoubles& d) { d.window.session_state = "ended"; }},
        {"another session", [](SettlementDoubles& d) { d.window.trade_session_id = "S2"; }},
        {"another runtime", [](SettlementDoubles& d) { d.window.runtime_id = "R2"; }},
        {"another order pending",
         [](SettlementDoubles& d) { d.window.pending_trade_reconciliation_cycle = d.expired_order("t2"); }},
        // The window offers Start, not the Resume the alert asks for.
        {"stop requested", [](SettlementDoubles& d) { d.window._stop_trading_requested = true; }},
        {"stopped", [](SettlementDoubles& d) { d.window.is_stopped = true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SettlementDoubles d;
        SettlementCycle cycle = d.expired_order();
        pause_trade_reconciliation(d.window, cycle, "outcome_unresolved");
        ASSERT_EQ(d.queued.size(), 1u);
        // The change falls between queueing and draining, the gap in which the alert waits for the
        // UI.
        c.change(d);
        d.drain_ui();
        EXPECT_EQ(d.paused_on_ui, 0);
        EXPECT_TRUE(d.warnings_shown.empty());
        // The state stays "queued", so the record does not claim that the user was told.
        EXPECT_EQ(cycle.get("reconciliation_pause_notification_state"), "queued");
    }
    // If the warning cannot be displayed, the failure is recorded on the cycle and written to the
    // process log instead of escaping from the UI callback.
    SettlementDoubles d;
    d.warning_fails = true;
    SettlementCycle cycle = d.expired_order();
    pause_trade_reconciliation(d.window, cycle, "outcome_unresolved");
    d.drain_ui();
    EXPECT_EQ(cycle.get("reconciliation_pause_notification_state"), "display_failed");
    ASSERT_EQ(d.process_warnings.size(), 1u);
    EXPECT_EQ(d.process_warnings[0], "Could not show trade reconciliation pause alert: no display");
}

// The message follows a fixed precedence, tested by piling up conditions on one cycle: spent
// submission retries come before the Closed-history text, and an unavailable page comes before an
// unresolved balance.
TEST(PauseAlert, MessagesNameWhatIsMissing) {
    SettlementDoubles d;
    SettlementCycle cycle = d.expired_order();
    // This marks the cycle only. It takes no window, so no alert is queued and the message can be
    // tested by itself.
    pause_cycle_for_reconciliation(cycle, "outcome_unresolved");
    cycle.set("last_balance_read_status", "unresolved");
    EXPECT_EQ(trade_reconciliation_pause_message(cycle),
              "Varnix has paused because it could not yet confirm the previous trade's result (outcome_unresolved). The "
              "broker balance has not stabilized to a value Varnix can reconcile with this trade. No new orders or "
              "accounting changes will occur. The trading controls now show Resume and Stop. Resume reads the balance again and looks for this trade's own card on the trading page's "
              "Closed list, counting any order placed by hand meanwhile from its card; once that proves the result, "
              "trading goes on, else it pauses again. Stop ends the session instead, and the window goes on looking "
              "for this trade's result on the Closed list.");
    // The page gone past the recovery's deadline: the page did not come back, whatever the balance reads said.
    SettlementCycle page_gone = d.expired_order();
    pause_cycle_for_reconciliation(page_gone, "page_unavailable_timeout");
    page_gone.set("last_balance_read_status", "unresolved");
    EXPECT_EQ(trade_reconciliation_pause_message(page_gone),
              "Varnix has paused because it could not yet confirm the previous trade's result (page_unavailable_timeout). "
              "The broker's trading page did not come back in time, so this trade's result could not be read. No new "
              "orders or accounting changes will occur. The trading controls now show Resume and Stop. Resume reads the balance again and looks for this trade's own card on the trading page's "
              "Closed list, counting any order placed by hand meanwhile from its card; once that proves the result, "
              "trading goes on, else it pauses again. Stop ends the session instead, and the window goes on looking "
              "for this trade's result on the Closed list.");
    // The balance text has to give way first: with the read "matched", the open question is the
    // card, and the message turns to the Closed history.
    cycle.set("last_balance_read_status", "matched");
    cycle.set("closed_history_recovery_required", true);
    EXPECT_NE(trade_reconciliation_pause_message(cycle).find("Closed-history recovery could not safely attribute"),
              std::string::npos);
    // The Closed-history flag is still set, yet the submission text leads: when no order exists,
    // there is no trade result to look for.
    cycle.set("acceptance_status", "no_exposure_established");
    cycle.set("submission_retry_status", "exhausted");
    // Searching backwards from position 0 tests for a prefix, so the sentence must open the
    // message and not merely occur in it.
    EXPECT_EQ(trade_reconciliation_pause_message(cycle).rfind("Varnix could not submit this trade after 3 attempts.", 0),
              0u);
}

// A manual Resume resets the card budget but not the refresh count; the order pauses again with a new alert.
TEST(ResumePath, ManualResumeResetsTheCardBudgetButNotTheRefreshes) {
    SettlementDoubles d;
    d.display = [](double) { return 90.0; };
    SettlementCycle cycle = d.expired_order();
    recover_trade_result_before_state_update(d.window, cycle);
    d.drain_ui();
    ASSERT_EQ(d.refreshes, 2);
    auto section = *cycle.section("settlement_controller");
    // The refresh count is raised to 3, which leaves no refresh for the resumed run. If Resume
    // reset it, the number of refreshes would climb above 2.
    section.set("closed_card_refresh_attempts", 3);
    int phases = 0;
    // Resume reaches the recovery through this hook. Forwarding to the real function lets the
    // second episode run in full, and the counter shows that it was entered once.
    d.window.settlement.resolve_trade_result_phase = [&](SettlementCycle& c) {
        ++phases;
        return recover_trade_result_before_state_update(d.window, c);
    };
    d.window.is_paused = false;
    EXPECT_FALSE(resume_paused_trade_reconciliation(d.window));
    EXPECT_EQ(phases, 1);
    // Three reads before the pause and three after it: the card budget started afresh.
    EXPECT_EQ(d.card_reads, 6);
    EXPECT_EQ(d.refreshes, 2);
    EXPECT_EQ(controller(cycle)["closed_card_refresh_attempts"], 3);
    EXPECT_EQ(cycle.get("trade_integrity_reason"), "outcome_unresolved");
    // The first alert was drained before the Resume, so the one in the queue now belongs to the
    // new pause.
    EXPECT_EQ(d.queued.size(), 1u);
}

// An outage is not the user's decision to try again, so this path continues the suspended episode:
// the one attempt already made still counts, and the purpose stays the same.
TEST(ResumePath, ThePageUnavailabilityResumeKeepsTheCardBudget) {
    SettlementDoubles d;
    d.display = [](double) { return 90.0; };
    SettlementCycle cycle = d.expired_order();
    ASSERT_TRUE(collect_trade_settlement_evidence(d.window, cycle).is_null());
    ASSERT_EQ(d.card_reads, 1);
    ASSERT_TRUE(suspend_closed_validation_episode(d.window, cycle));
    pause_trade_reconciliation(d.window, cycle, "page_unavailable_timeout");
    // The phase returns the cycle untouched, so the values checked below are those the resume left
    // and not the work of another recovery.
    d.window.settlement.resolve_trade_result_phase = [](SettlementCycle& c) { return c; };
    // The second argument selects the resume after a page outage; the manual Resume leaves it out
    // and resets the card budget.
    EXPECT_FALSE(resume_paused_trade_reconciliation(d.window, true));
    const Json section = controller(cycle);
    EXPECT_EQ(section["closed_card_resolution_attempts"], 1);
    EXPECT_EQ(section["closed_validation_status"], "active");
    EXPECT_EQ(section["closed_validation_purpose"], "loss_confirmation");
}

// A resume that proves the result runs in order: resolve, account, evaluate, journal, release. The
// call returns true only on this path, where the earlier resumes that stayed unresolved returned
// false.
TEST(ResumePath, AVerifiedResumeIsAccountedJournalledAndReleased) {
    SettlementDoubles d;
    SettlementCycle cycle = d.expired_order();
    d.window.outcome.project_next_trade_direction = [](Json&, const std::string&) {};
    // The projected outcomes must be in place before the resume, since the accounting of the win
    // draws on them.
    cycle.set("precomputed_outcomes", precompute_trade_outcomes(d.window, cycle));
    pause_trade_reconciliation(d.window, cycle, "outcome_unresolved");
    std::vector<std::string> ran;
    d.window.settlement.resolve_trade_result_phase = [&](SettlementCycle& c) {
        ran.push_back("resolve");
        // The balance now shows the win.
        collect_trade_settlement_evidence(d.window, c);
        return c;
    };
    // Registered only to prove that the resume does not call it: "sync" must be absent from the
    // recorded order.
    d.window.settlement.sync_broker_configuration_phase = [&](SettlementCycle& c) {
        ran.push_back("sync");
        return c;
    };
    d.window.settlement.evaluate_trade_cycle_completion = [&](SettlementCycle& c) {
        ran.push_back("evaluate");
        return c;
    };
    // These stand-alone hooks do nothing, which keeps the display and the capacity calculation out
    // of the test.
    d.window.outcome.refresh_martingale_progression_capacity = [] { return Json::object(); };
    d.window.outcome.update_net_gain_loss_display = [] {};
    d.window.outcome.log_text = [](std::string_view, const std::string&) {};
    EXPECT_TRUE(resume_paused_trade_reconciliation(d.window)) << cycle.snapshot().dump(1);
    // The resync, which may ask the user, is the loop's, after the journal record.
    EXPECT_EQ(ran, (std::vector<std::string>{"resolve", "evaluate"}));
    EXPECT_EQ(cycle.get("outcome"), "win");
    EXPECT_EQ(d.journal_writes, 1);
    EXPECT_FALSE(d.window.is_trade_reconciliation_paused);
    EXPECT_FALSE(d.window.pending_trade_reconciliation_cycle);
    EXPECT_EQ(d.events_of("trade_reconciliation_resumed").size(), 1u);
}

// The clock relationship belongs to one page context. Invalidating it raises the generation, so
// values from the earlier page can be told apart, and keeps the old relationship inside the new
// record for diagnosis.
TEST(BrokerClock, InvalidationRaisesThePageContext) {
    SettlementDoubles d;
    d.window._broker_local_clock_relationship = Json{{"status", "usable"}, {"usable", true}};
    SettlementCycle cycle = d.expired_order();
    invalidate_broker_local_clock_relationship(d.window, "page_refresh:stale", &cycle);
    EXPECT_EQ(d.window._broker_clock_page_context_generation, 1);
    EXPECT_EQ(d.window._broker_local_clock_relationship["status"], "invalidated");
    EXPECT_EQ(d.window._broker_local_clock_relationship["invalidated_relationship"]["status"], "usable");
    EXPECT_EQ(cycle.get("broker_local_clock_relationship_invalidation")["reason"], "page_refresh:stale");
    // The cycle is optional: without one, the window's relationship is still invalidated and only
    // the note on the cycle is left out.
    invalidate_broker_local_clock_relationship(d.window, "");
    EXPECT_EQ(d.window._broker_local_clock_relationship["reason"], "page_context_invalidated");
}

}  // namespace
}  // namespace varnix
