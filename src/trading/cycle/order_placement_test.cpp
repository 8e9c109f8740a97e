// The stake rules, the read-back, the payout comparison and reprice, and the bounded replacement of
// an empty attempt, against doubles of the page and of the window's later operations.
#include "trading/cycle/order_placement.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/values.hpp"
#include "trading/cycle/balance_window_fixture.hpp"
#include "trading/session/submitted_trade_identity.hpp"
#include "trading/session/trade_integrity.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

// Stands in for the page and the window's later operations. The lambdas set in the constructor
// capture this, so an instance must stay where it was built; the tests make a new one for each
// case and never copy it.
struct PlacementDoubles : LedgerDoubles<PlacementWindow> {
    std::optional<double> input;  // what the amount input shows
    // Maps a typed amount to what the input then displays. The default echoes it; a test swaps
    // this to make the page show a wrong value, and nullopt would stand for an unreadable input.
    std::function<std::optional<double>(double typed)> shows = [](double typed) { return typed; };
    int typings = 0;
    int stops = 0;
    std::vector<std::string> texts;
    std::vector<std::pair<std::string, std::string>> pauses;  // trade id, reason
    std::vector<Json> journal;
    // Has no default, so a test that reaches place_trade_phase without setting it gets
    // std::bad_function_call instead of a silent success.
    std::function<SettlementCycle(SettlementCycle&)> next_attempt;

    PlacementDoubles() {
        // Stake 10 and balance 100 pass the balance rule and also equal the stake and balance in
        // empty_attempt's intent, so an untouched window agrees with that intent.
        window.trade_amount = 10.0;
        window.current_balance = 100.0;
        auto& ops = window.placement;
        ops.enter_trade_amount = [this](double amount) {
            ++typings;
            input = shows(amount);
        };
        ops.get_current_trade_amount = [this] { return input; };
        // Answers at once and ignores the second argument, so no test really waits. Exact equality
        // is enough because the default echo hands back the very same double.
        ops.wait_for_trade_amount_value = [this](double amount, double) -> std::optional<double> {
            if (input && *input == amount) return input;
            return std::nullopt;
        };
        // Sets the flag as well as counting, so code that looks at the window after a stop sees it
        // stopped.
        ops.stop_trading = [this] {
            ++stops;
            window.is_stopped = true;
        };
        ops.log_text = [this](const std::string& text) { texts.push_back(text); };
        // Notes the call and then runs the real pause function, so the cycle and window change as
        // they would outside the test. The cycle needs a string trade_id, or the JSON conversion
        // throws.
        ops.pause_trade_reconciliation = [this](SettlementCycle& cycle, const std::string& reason) {
            pauses.emplace_back(cycle.get("trade_id").get<std::string>(), reason);
            pause_cycle_for_reconciliation(cycle, reason);
        };
        // Stores the cycle's state at the moment of writing. Later changes to the cycle do not
        // reach the record, which lets tests check what was known when the journal was written.
        ops.write_trade_journal = [this](SettlementCycle& cycle) { journal.push_back(cycle.snapshot()); };
        ops.place_trade_phase = [this](SettlementCycle& replaced) { return next_attempt(replaced); };
    }

    // Matches the whole text, not a part of it, so any change of wording in the code under test
    // breaks the expectation.
    bool has_text(const std::string& text) const {
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
};

TEST(StakeLimits, BalanceAndMartingaleCap) {
    struct Case {
        double stake;
        double balance;
        double cap;
        const char* reason;  // nullptr: passes
    };
    // Both limits are inclusive: 100 of 100 passes and 100.01 does not, and 10 passes a cap of 10.
    // The 12.5 stake is well under the balance, so only the cap can refuse it.
    const std::vector<Case> cases = {{100.0, 100.0, 0, nullptr},
                                     {100.01, 100.0, 0, "amount_exceeds_balance"},
                                     {50.0, 100.0, 0, nullptr},  // a cap of 0 is no cap
                                     {10.0, 100.0, 10.0, nullptr},
                                     {12.5, 100.0, 10.0, "amount_exceeds_martingale_cap"}};
    for (const Case& c : cases) {
        PlacementDoubles d;
        d.window.trade_amount = c.stake;
        d.window.current_balance = c.balance;
        d.window.max_martingale_amount = c.cap;
        EXPECT_EQ(trade_amount_within_limits(d.window), c.reason == nullptr) << c.stake;
        EXPECT_EQ(d.stops, c.reason ? 1 : 0) << c.stake;
        if (c.reason) {
            // The at(0) throws when no event was logged, so a refusal without its event fails the
            // test.
            EXPECT_EQ(d.events_of("trade_amount_limit_failed").at(0)["data"]["reason"], c.reason);
            EXPECT_EQ(d.events_of("trade_amount_limit_failed").at(0)["level"], "WARNING");
        }
    }
    PlacementDoubles d;
    // A stake that is absent, as opposed to too large, has its own reason, and the text prints the
    // missing value as None.
    d.window.trade_amount.reset();
    EXPECT_FALSE(trade_amount_within_limits(d.window));
    EXPECT_EQ(d.events_of("trade_amount_limit_failed").at(0)["data"]["reason"], "invalid_amount");
    EXPECT_TRUE(d.has_text("Trade amount is invalid before placement: None"));
}

TEST(StakeReadBack, RetypesAtMostSevenTimesInAll) {
    struct Case {
        const char* name;
        // Counts from the first typing, which the test makes itself. With 6, typings one to six
        // show ten times the amount and the seventh shows it correctly.
        int wrong_typings;  // typings that show a wrong value before the input follows
        bool verified;
        int typings;  // including the one before the read-back
    };
    const std::vector<Case> cases = {{"shown at once", 0, true, 1},
                                     {"shown on the second typing", 1, true, 2},
                                     {"shown only on the last typing", 6, true, 7},
                                     {"never shown", 100, false, 7}};
    for (const Case& c : cases) {
        PlacementDoubles d;
        int left = c.wrong_typings;
        // The post-decrement uses up one wrong typing per call. With left at 1 the first call
        // shows 100 for 10 and the second shows 10.
        d.shows = [&left](double typed) -> std::optional<double> { return left-- > 0 ? typed * 10 : typed; };
        // verify_trade_amount reads back what is already in the input, so the amount has to be
        // typed once before it. That leaves it at most six typings of its own out of the seven.
        d.window.placement.enter_trade_amount(10.0);
        EXPECT_EQ(verify_trade_amount(d.window), c.verified) << c.name;
        EXPECT_EQ(d.typings, c.typings) << c.name;
        EXPECT_EQ(d.stops, c.verified ? 0 : 1) << c.name;
        if (!c.verified) {
            EXPECT_TRUE(d.has_text("Trade amount still incorrect after 5 attempts. Stopping trading to prevent error."));
        }
        // Picks out the one case rescued by the very last typing; the case that never succeeds
        // also counts seven but must report the stop instead.
        if (c.typings == 7 && c.verified) {
            EXPECT_TRUE(d.has_text("Alternate format succeeded on last attempt."));
        }
    }
}

TEST(PayoutChange, MatchWithinHalfAThousandthAndRepriceTheRecoveryStake) {
    // 0.9204 is 0.0004 away and matches, while 0.9206 is 0.0006 away and does not. Numeric text is
    // compared as a number, other text must be equal, and null does not match a number.
    EXPECT_TRUE(configuration_values_match(0.92, 0.9204));
    EXPECT_FALSE(configuration_values_match(0.92, 0.9206));
    EXPECT_TRUE(configuration_values_match("0.92", 0.92));
    EXPECT_TRUE(configuration_values_match("S30", "S30"));
    EXPECT_FALSE(configuration_values_match(nullptr, 0.92));

    PlacementDoubles d;
    // With no extra profit asked for, the stake has to win back the loss: 2.09 / 0.92 is about
    // 2.27, and at a payout of 0.8 it would be about 2.61. The test only requires that the stake
    // grows.
    d.window.total_loss = 2.09;
    d.window.trade_amount = 2.27;
    d.window.martingale_profit = 0.0;
    const Json record = reprice_pending_martingale_for_payout_change(d.window, 0.92, 0.8);
    EXPECT_EQ(record["applied"], true);
    EXPECT_EQ(record["previous_stake"], 2.27);
    EXPECT_GT(*d.window.trade_amount, 2.27);  // a lower payout needs a larger recovery stake
    EXPECT_EQ(record["next_stake"], *d.window.trade_amount);

    struct Unchanged {
        const char* name;
        std::function<void(PlacementWindow&)> arrange;
    };
    // Each entry changes one thing, and that alone must be enough to leave the stake as it was.
    const std::vector<Unchanged> unchanged = {
        {"no cumulative loss", [](PlacementWindow& w) { w.total_loss = 0; }},
        {"martingale disabled", [](PlacementWindow& w) { w.disable_martingale = true; }},
        {"auto-paused", [](PlacementWindow& w) { w.is_auto_paused = true; }},
        {"auto-stopped", [](PlacementWindow& w) { w.is_auto_stopped = true; }},
    };
    for (const Unchanged& c : unchanged) {
        PlacementDoubles u;
        // Loss, stake and payouts repeat the case repriced above, so the refusal comes from what
        // arrange changes.
        u.window.total_loss = 2.09;
        u.window.trade_amount = 2.27;
        c.arrange(u.window);
        EXPECT_EQ(reprice_pending_martingale_for_payout_change(u.window, 0.92, 0.8)["applied"], false) << c.name;
        EXPECT_EQ(u.window.trade_amount, 2.27) << c.name;
    }
    // A payout of 0 can win back no loss at any stake, and dividing by it has no usable result, so
    // no new stake is applied.
    EXPECT_EQ(reprice_pending_martingale_for_payout_change(d.window, 0.92, 0.0)["applied"], false);
}

// An attempt clicked and, by result recovery, proven to have left no order.
SettlementCycle empty_attempt(int attempt, const char* trade_id) {
    // The retry compares the window with this intent and cycle index, so a test that expects a
    // replacement must set trade_cycle_index to 4 and keep the progression values at those given
    // here. The logical_trade_id stays S:4 whatever trade_id is passed.
    SettlementCycle cycle(Json{{"trade_id", trade_id},
                               {"logical_trade_id", "S:4"},
                               {"cycle_index", 4},
                               {"direction", "call"},
                               {"placed_amount", 10.0},
                               {"submission_attempt", attempt},
                               {"click_evidence", Json{{"requested", true}, {"status", "succeeded"}}},
                               {"submission_recovery", Json{{"contradictory_exposure", false},
                                                            {"attempts", 1},
                                                            {"absence_confirmed", true},
                                                            {"completed", true}}},
                               {"submission_intent",
                                Json{{"direction", "call"},
                                     {"stake", 10.0},
                                     {"asset", "EUR/USD"},
                                     {"expiry", "00:00:30"},
                                     {"progression", Json{{"martingale_steps", 0},
                                                          {"num_losses", 0},
                                                          {"num_cons_losses", 0},
                                                          {"total_loss", 0.0},
                                                          {"total_profit", 0.0},
                                                          {"current_balance", 100.0}}}}}});
    return cycle;
}

TEST(BoundedResubmission, EmptyAttemptIsFinalisedJournalledOnceAndReplaced) {
    PlacementDoubles d;
    d.window.trade_cycle_index = 4;
    d.window.trusted_balance_chain_endpoint = Json{{"balance", 100.0}, {"valid", true}};
    SettlementCycle first = empty_attempt(1, "S:4");
    // Turns the recovery proof into a decision: the attempt is marked for retry, the balance
    // endpoint loses its validity, and the cycle becomes the window's pending one.
    finalize_unaccepted_submission(d.window, first);
    EXPECT_EQ(first.get("action"), "retry_submission");
    EXPECT_EQ(first.get("submission_state"), "NO_EXPOSURE_ESTABLISHED");
    EXPECT_EQ(first.get("trade_integrity_reason"), "no_exposure_established");
    EXPECT_EQ(d.window.trusted_balance_chain_endpoint["valid"], false);
    ASSERT_TRUE(d.window.pending_trade_reconciliation_cycle);
    // The pending slot must hold this very cycle, because the retry throws when another cycle owns
    // it.
    EXPECT_TRUE(d.window.pending_trade_reconciliation_cycle->is(first));

    d.window.trade_amount = 1.0;  // moved meanwhile; the intent's stake is placed, not prepared again
    // Runs inside the retry, so its checks see the window and the old attempt just as placement
    // begins: the stake is back at the intent's 10 and the status is not yet final.
    d.next_attempt = [&](SettlementCycle& replaced) {
        EXPECT_EQ(d.window.trade_amount, 10.0);
        EXPECT_EQ(replaced.get("submission_retry_status"), "starting");
        SettlementCycle next(Json{{"trade_id", "S:4:attempt:2"},
                                  {"submission_attempt", 2},
                                  {"previous_submission_attempt_id", replaced.get("trade_id")},
                                  {"submission_intent", replaced.get("submission_intent")},
                                  {"click_evidence", Json{{"requested", true}}}});
        return next;
    };
    const SettlementCycle second = retry_unplaced_submission(d.window, first);
    EXPECT_EQ(second.get("trade_id"), "S:4:attempt:2");
    EXPECT_EQ(second.get("previous_submission_attempt_id"), "S:4");
    EXPECT_EQ(second.get("submission_intent"), first.get("submission_intent"));
    // The status moves from starting to retried only once the new attempt has come back with a
    // requested click.
    EXPECT_EQ(first.get("submission_retry_status"), "retried");
    // The record was written before placement, so it still says starting although the cycle itself
    // now says retried.
    ASSERT_EQ(d.journal.size(), 1u);
    EXPECT_EQ(d.journal[0]["journal_event"], "submission_attempt_finalized");
    EXPECT_EQ(d.journal[0]["action"], "retry_submission");
    EXPECT_EQ(d.journal[0]["submission_retry_status"], "starting");

    // Replacing the same attempt twice could put two orders in place of one, so the second call
    // must throw. Any exception of another type escapes the catch and fails the test.
    try {
        retry_unplaced_submission(d.window, first);
        ADD_FAILURE() << "a replaced attempt was replaced again";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), SUBMISSION_ALREADY_REPLACED_MESSAGE);
    }
    // The refusal comes before any journal write, so the count stays at one.
    EXPECT_EQ(d.journal.size(), 1u);
}

TEST(BoundedResubmission, RefusalsPauseTheAttempt) {
    struct Case {
        const char* name;
        int attempt;
        // Runs after the default next_attempt is set, so a case can replace that as well as change
        // the window or the cycle.
        std::function<void(PlacementDoubles&, SettlementCycle&)> arrange;
        const char* reason;
        // What the attempt's one "submission_attempt_finalized" record says: the action after a
        // refusal, the retry status when the replacement had begun; none when the attempt was not
        // proven empty (the caller journals that one).
        std::pair<const char*, const char*> journaled;
    };
    // Attempt 1 may be replaced, as the test above shows, but an empty attempt 3 may not, which
    // bounds how often one intent is clicked.
    const std::vector<Case> cases = {
        {"third empty attempt", 3, [](PlacementDoubles&, SettlementCycle&) {}, "submission_attempt_limit_exhausted",
         {"action", "pause"}},
        {"window state changed", 1, [](PlacementDoubles& d, SettlementCycle&) { d.window.num_losses = 1; },
         "submission_intent_state_changed", {"action", "pause"}},
        {"another cycle index", 1, [](PlacementDoubles& d, SettlementCycle&) { d.window.trade_cycle_index = 5; },
         "submission_intent_cycle_changed", {"action", "pause"}},
        {"session paused", 1, [](PlacementDoubles& d, SettlementCycle&) { d.window.is_paused = true; },
         "submission_retry_paused", {"action", "pause"}},
        {"not proven empty", 1,
         [](PlacementDoubles&, SettlementCycle& c) { c.set("submission_recovery", Json{{"completed", false}}); },
         "submission_retry_not_authorized", {nullptr, nullptr}},
        // Journalled before the new order's road began.
        {"the new attempt refused before its click", 1,
         [](PlacementDoubles& d, SettlementCycle&) {
             // The returned cycle carries no click evidence, which is how the retry tells that
             // nothing was clicked. The old attempt is then paused instead of being marked as
             // retried.
             d.next_attempt = [](SettlementCycle&) {
                 return SettlementCycle(Json{{"phase", "place_trade"}, {"skip_reason", "pre_trade_balance_unavailable"}});
             };
         },
         "submission_retry_preparation_failed", {"submission_retry_status", "starting"}},
    };
    for (const Case& c : cases) {
        PlacementDoubles d;
        d.window.trade_cycle_index = 4;
        int presses = 0;
        d.next_attempt = [&presses](SettlementCycle&) {
            ++presses;
            return SettlementCycle(Json{{"click_evidence", Json{{"requested", true}}}});
        };
        SettlementCycle cycle = empty_attempt(c.attempt, "S:4");
        c.arrange(d, cycle);
        const SettlementCycle result = retry_unplaced_submission(d.window, cycle);
        // A refusal hands back the attempt it was given, so the caller carries on with the paused
        // cycle and not with a new one.
        EXPECT_TRUE(result.is(cycle)) << c.name;
        ASSERT_EQ(d.pauses.size(), 1u) << c.name;
        EXPECT_EQ(d.pauses[0].second, c.reason) << c.name;
        EXPECT_EQ(presses, 0) << c.name;
        if (c.attempt == 3) {
            EXPECT_EQ(cycle.get("submission_retry_status"), "exhausted");
        }
        const auto [key, value] = c.journaled;
        // Must come before std::string(key) below, since building a string from a null pointer is
        // undefined behaviour.
        if (key == nullptr) {
            EXPECT_TRUE(d.journal.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(d.journal.size(), 1u) << c.name;
        EXPECT_EQ(d.journal[0]["journal_event"], "submission_attempt_finalized") << c.name;
        EXPECT_EQ(d.journal[0][key], value) << c.name;
        // Only records written after the refusal can name its reason; the one that says starting
        // was written before the new attempt failed.
        if (std::string(key) == "action") {
            EXPECT_EQ(d.journal[0]["trade_integrity_reason"], c.reason) << c.name;
        }
        // This mark on the cycle goes with the single record: a later retry of the same cycle adds
        // no second one, as the resumed case below shows.
        EXPECT_EQ(cycle.get("submission_attempt_journaled"), true) << c.name;
    }

    // Resumed once the user lets it go on, the refused attempt is replaced and not journalled again.
    {
        PlacementDoubles d;
        d.window.trade_cycle_index = 4;
        d.window.is_paused = true;
        d.next_attempt = [](SettlementCycle&) { return SettlementCycle(Json{{"click_evidence", Json{{"requested", true}}}}); };
        SettlementCycle cycle = empty_attempt(1, "S:4");
        // The first call is refused because the session is paused, and it writes the one record
        // with action pause. The second call, with the flag cleared, goes on to placement.
        retry_unplaced_submission(d.window, cycle);
        d.window.is_paused = false;
        const SettlementCycle next = retry_unplaced_submission(d.window, cycle);
        EXPECT_FALSE(next.is(cycle));
        EXPECT_EQ(cycle.get("submission_retry_status"), "retried");
        ASSERT_EQ(d.journal.size(), 1u);
        EXPECT_EQ(d.journal[0]["action"], "pause");
    }

    PlacementDoubles d;
    SettlementCycle owner = empty_attempt(1, "S:3");
    // Another cycle waits for reconciliation, so this one may not be replaced. That is treated as
    // a caller's error and throws, unlike the refusals above, which pause the attempt.
    d.window.pending_trade_reconciliation_cycle = owner;
    SettlementCycle cycle = empty_attempt(1, "S:4");
    EXPECT_THROW(retry_unplaced_submission(d.window, cycle), std::invalid_argument);

    PlacementDoubles stopped;
    // A window that no longer runs ends the loop with break instead of a pause, and the attempt is
    // still journalled. next_attempt is unset here, so reaching placement would throw.
    stopped.window.is_running = false;
    SettlementCycle last = empty_attempt(1, "S:4");
    EXPECT_EQ(retry_unplaced_submission(stopped.window, last).get("action"), "break");
    ASSERT_EQ(stopped.journal.size(), 1u);
    EXPECT_EQ(stopped.journal[0]["action"], "break");
}

}  // namespace
}  // namespace varnix
