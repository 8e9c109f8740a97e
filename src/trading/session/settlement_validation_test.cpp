// The integrity rules that read the cycle record: post-expiry freshness, stake deduction,
// submission acceptance, the two marks, settlement validation, the integrity gate and the Closed
// card expectation.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "trading/session/closed_card_fixture.hpp"
#include "trading/session/closed_card_matching.hpp"
#include "trading/session/settlement_cycle.hpp"
#include "trading/session/submitted_order_fixture.hpp"
#include "trading/session/submitted_trade_identity.hpp"
#include "trading/session/trade_integrity.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;
using Texts = std::vector<std::string>;
using Change = std::function<void(SettlementCycle&)>;

using testing_support::match_card;

// Shared starting identity for the tests here: a one-minute EUR/USD call with a stake of 10. The
// later expectations rest on its balances: 100 before the trade, 109.2 after a win, 100 after a
// draw and 90 after a loss. Tests that need other numbers take a copy and change that.
SubmittedTradeIdentity::Fields order_fields() { return one_minute_call_fields(); }

// After expiry, the page proven live at 1065 s in epoch 2 and the balance read fresh at 1066 s.
SettlementCycle settled_cycle(const SubmittedTradeIdentity::Fields& fields = order_fields()) {
    // The baseline passes both freshness checks as it stands, so a case states just what it
    // changes. The values hang together: both epochs are 2, the owner is t1 throughout, and the
    // balance time 1066 comes after the live proof at 1065. Moving one of them alone turns cases
    // that expect a fresh read into stale ones.
    SettlementCycle cycle(Json{
        {"trade_id", "t1"},
        {"lifecycle_phase", "POST_EXPIRY_SETTLEMENT"},
        {"trade_evidence_snapshot", {{"schema_version", 1}, {"history_baseline_fingerprint", "h0"}}},
        {"settlement_freshness",
         {{"epoch", 2},
          {"latest_proven_live_monotonic", 1065.0},
          {"post_expiry_confirmed", true},
          {"current_epoch_stale", false},
          {"balance_epoch", 2},
          {"balance_observed_monotonic", 1066.0},
          {"balance_freshness_provenance", "post_refresh_balance_read"},
          {"balance_trade_id", "t1"},
          {"balance_evidence_invalidated", false}}},
        {"settlement_controller", Json::object()},
    });
    // The identity is set as an object of its own type after the JSON fields, so a test can pass
    // altered fields, such as a missing loss balance, while the rest of the record stays the same.
    cycle.set("submitted_trade_identity", SubmittedTradeIdentity(fields));
    return cycle;
}

// Changes one key inside a section and leaves its neighbours alone. The section has to exist
// already, because the result of section() is dereferenced directly; settled_cycle() creates both
// sections the tests use, settlement_freshness and settlement_controller.
void set_in(SettlementCycle& cycle, const char* section, const char* key, Json value) {
    cycle.section(section)->set(key, std::move(value));
}

// Puts the stake's departure on record for t1: 100 before the trade less the stake of 10 gives 90,
// seen at 1001, after the click and before expiry. Flag and evidence are written together because
// evidence without the flag confirms nothing.
void deduct(SettlementCycle& cycle) {
    cycle.set("placement_deduction_observed", true);
    cycle.set("placement_deduction_evidence", Json{{"trade_id", "t1"}, {"balance", 90.0}, {"monotonic_timestamp", 1001.0}});
}

// Records a matched closed card. The owner is stored beside the attribution and not inside it, so
// passing "t0" gives a card that still says matched but belongs to another order. That is how the
// identity conflict cases are built.
void attribute(SettlementCycle& cycle, const char* outcome, const char* trade_id = "t1") {
    set_in(cycle, "settlement_controller", "closed_card_attribution",
           Json{{"matched", true}, {"reason", "closed_card_strongly_attributed"}, {"outcome", outcome}});
    set_in(cycle, "settlement_controller", "closed_card_trade_id", trade_id);
}

// The order's own card, by its page order id, shows the broker took it at `rate`.
void attribute_at_card_payout(SettlementCycle& cycle, const char* outcome, double rate, const char* trade_id = "t1") {
    // This has to come first: it writes the whole attribution object, so a payout added earlier
    // would be lost.
    attribute(cycle, outcome, trade_id);
    auto controller = cycle.setdefault_section("settlement_controller");
    // This is a copy of the stored value. Changes to it reach the cycle only through the set()
    // call at the end.
    Json attribution = controller->get("closed_card_attribution");
    attribution["settlement_payout"] =
        Json{{"read_before_press", 0.92}, {"card", rate}, {"reason", CARD_PAYOUT_REASON}};
    controller->set("closed_card_attribution", attribution);
}

// The user's reload put the page back to its own one-minute default during a 15-second order.
void expiry_reset_after_the_click(SettlementCycle& cycle) {
    // Asset is the same on both sides and expiry alone differs, so a case using this helper tests
    // the expiry change and nothing else.
    cycle.set("active_configuration_before", Json{{"asset", "EUR/USD"}, {"expiry", "00:00:15"}});
    cycle.set("active_configuration_after", Json{{"asset", "EUR/USD"}, {"expiry", "00:01:00"}});
}

// The order's own card, attributed with these corroborating fields.
void card_as_placed(SettlementCycle& cycle, const char* outcome, const std::vector<std::string>& corroborators) {
    // Writes the plain attribution first, because the match lists below are added to that object
    // and a later call would wipe them.
    attribute(cycle, outcome);
    auto controller = cycle.setdefault_section("settlement_controller");
    Json attribution = controller->get("closed_card_attribution");
    // The three core fields are fixed as agreeing, so the corroborators passed in decide the case.
    // With the expiry reset, a list holding "timeframe" lets the card settle the order, while
    // "payout_percent" alone does not.
    attribution["core_matches"] = Json::array({"asset", "direction", "stake"});
    attribution["corroborators"] = corroborators;
    // Writes the edited copy back; without this the cycle would keep the attribution without its
    // match lists.
    controller->set("closed_card_attribution", attribution);
}

// Each row changes one aspect of the fresh baseline and states two verdicts, one for the page and
// one for the balance. A page that fails takes the balance with it, except where the balance was
// read after the attributed card. A balance can fail while the page stays fresh.
TEST(PostExpiryFreshness, PageAndBalanceReads) {
    struct Case {
        const char* name;
        // Edits a newly built cycle in place; an empty lambda leaves the baseline as it is.
        Change change;
        bool page_fresh;
        bool balance_fresh;
    };
    const std::vector<Case> cases = {
        {"fresh", [](SettlementCycle&) {}, true, true},
        {"epoch stale", [](SettlementCycle& c) { set_in(c, "settlement_freshness", "current_epoch_stale", true); },
         false, false},
        {"live only before expiry",
         [](SettlementCycle& c) { set_in(c, "settlement_freshness", "latest_proven_live_monotonic", 1055.0); }, false,
         false},
        {"expiry not confirmed",
         [](SettlementCycle& c) { set_in(c, "settlement_freshness", "post_expiry_confirmed", false); }, false, false},
        {"balance invalidated",
         [](SettlementCycle& c) { set_in(c, "settlement_freshness", "balance_evidence_invalidated", true); }, true,
         false},
        {"another order's read",
         [](SettlementCycle& c) { set_in(c, "settlement_freshness", "balance_trade_id", "t0"); }, true, false},
        {"read without an owner counts as this order's",
         [](SettlementCycle& c) { c.section("settlement_freshness")->erase("balance_trade_id"); }, true, true},
        {"read of an earlier epoch", [](SettlementCycle& c) { set_in(c, "settlement_freshness", "balance_epoch", 1); },
         true, false},
        {"read before expiry",
         [](SettlementCycle& c) { set_in(c, "settlement_freshness", "balance_observed_monotonic", 1059.0); }, true,
         false},
        {"unknown provenance",
         [](SettlementCycle& c) { set_in(c, "settlement_freshness", "balance_freshness_provenance", "page_text"); },
         true, false},
        {"balance signal",
         [](SettlementCycle& c) {
             // This provenance passes with no balance_read_context, unlike the live read in the
             // next case, which carries one.
             set_in(c, "settlement_freshness", "balance_freshness_provenance", "post_expiry_balance_signal");
         },
         true, true},
        {"reacquired live read",
         [](SettlementCycle& c) {
             // For this provenance the time the read began counts as well as the time it was
             // observed. The context therefore names the order, the epoch, the source and the
             // start.
             set_in(c, "settlement_freshness", "balance_freshness_provenance", "post_expiry_live_balance_read");
             // The start at 1065.5 lies between the live proof at 1065 and the observation at
             // 1066, so the whole read happened on a page already proven live.
             set_in(c, "settlement_freshness", "balance_read_context",
                    Json{{"trade_id", "t1"}, {"epoch", 2}, {"source", "reacquired_account_balance"},
                         {"started_monotonic", 1065.5}});
         },
         true, true},
        {"live read started before the page was proven live",
         [](SettlementCycle& c) {
             set_in(c, "settlement_freshness", "balance_freshness_provenance", "post_expiry_live_balance_read");
             // Same context but for the start: 1064.0 is a second before the live proof at 1065.
             // The observation at 1066 is late enough, yet the balance is refused, while the
             // page's own verdict is untouched.
             set_in(c, "settlement_freshness", "balance_read_context",
                    Json{{"trade_id", "t1"}, {"epoch", 2}, {"source", "reacquired_account_balance"},
                         {"started_monotonic", 1064.0}});
         },
         true, false},
        // A read after the card was attributed needs no page freshness of its own.
        {"read after the attributed card",
         [](SettlementCycle& c) {
             // Removes the page's freshness on purpose, so the balance can pass here on the
             // strength of the card alone.
             set_in(c, "settlement_freshness", "post_expiry_confirmed", false);
             set_in(c, "settlement_freshness", "balance_freshness_provenance", "post_closed_card_balance_read");
             set_in(c, "settlement_freshness", "closed_card_attributed", true);
             // Equal to the balance time of 1066.0, which shows that a read at the very moment of
             // the card's validation still counts as after it.
             set_in(c, "settlement_freshness", "closed_card_validated_monotonic", 1066.0);
             // The attribution is recorded in the controller as well as flagged in the freshness
             // section, so the two sections agree about the card.
             attribute(c, "loss");
         },
         false, true},
        {"read before the attributed card",
         [](SettlementCycle& c) {
             set_in(c, "settlement_freshness", "balance_freshness_provenance", "post_closed_card_balance_read");
             set_in(c, "settlement_freshness", "closed_card_attributed", true);
             // Half a second later than the balance at 1066.0, so the read came before the card
             // and cannot lean on it. The page stays fresh because post_expiry_confirmed is left
             // true here.
             set_in(c, "settlement_freshness", "closed_card_validated_monotonic", 1066.5);
             attribute(c, "loss");
         },
         true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new cycle for each case, as the changes are made in place and would otherwise pile up
        // from row to row.
        SettlementCycle cycle = settled_cycle();
        c.change(cycle);
        EXPECT_EQ(post_expiry_freshness_confirmed(&cycle), c.page_fresh);
        EXPECT_EQ(post_expiry_balance_freshness_confirmed(&cycle), c.balance_fresh);
    }
    // A null cycle is an accepted input and gives false, as does a cycle with no freshness section
    // below.
    EXPECT_FALSE(post_expiry_freshness_confirmed(nullptr));
    EXPECT_FALSE(post_expiry_balance_freshness_confirmed(nullptr));
    SettlementCycle bare;
    EXPECT_FALSE(post_expiry_freshness_confirmed(&bare));
    EXPECT_FALSE(post_expiry_balance_freshness_confirmed(&bare));
}

// The observed flag is enough when no evidence is recorded. Once evidence with content exists it
// must hold up: the same order, a balance within the tolerance of 90, and a time after the click
// and before expiry. A mismatch then overrides the flag.
TEST(StakeDeduction, OnlyThisOrdersDeductionWhileItWasActive) {
    struct Case {
        const char* name;
        // Null means that no evidence is recorded at all, which differs from an empty object that
        // is recorded but says nothing. Both leave the flag to decide.
        Json evidence;
        // The allowed distance from the expected 90. At 0.02 a balance of 90.05 is refused, being
        // 0.05 away; at 0 an exact 90.0 passes and 90.01 does not.
        double tolerance;
        bool confirmed;
    };
    const std::vector<Case> cases = {
        {"flag alone", nullptr, 0.02, true},
        {"empty evidence", Json::object(), 0.02, true},
        {"this order's", {{"trade_id", "t1"}, {"balance", 90.0}, {"monotonic_timestamp", 1001.0}}, 0.02, true},
        {"exact at tolerance 0", {{"trade_id", "t1"}, {"balance", 90.0}, {"monotonic_timestamp", 1001.0}}, 0.0, true},
        {"a cent off at tolerance 0", {{"trade_id", "t1"}, {"balance", 90.01}, {"monotonic_timestamp", 1001.0}}, 0.0,
         false},
        {"another order's", {{"trade_id", "t0"}, {"balance", 90.0}, {"monotonic_timestamp", 1001.0}}, 0.02, false},
        {"another balance", {{"trade_id", "t1"}, {"balance", 90.05}, {"monotonic_timestamp", 1001.0}}, 0.02, false},
        {"seen at expiry", {{"trade_id", "t1"}, {"balance", 90.0}, {"monotonic_timestamp", 1060.0}}, 0.02, false},
        {"seen before the click", {{"trade_id", "t1"}, {"balance", 90.0}, {"monotonic_timestamp", 999.0}}, 0.02, false},
        {"no time", {{"trade_id", "t1"}, {"balance", 90.0}}, 0.02, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SettlementCycle cycle = settled_cycle();
        // Set for every row, so a refusal in the table comes from the evidence and not from a
        // missing flag.
        cycle.set("placement_deduction_observed", true);
        // Skips the key for a null row instead of storing a null under it.
        if (!c.evidence.is_null()) {
            cycle.set("placement_deduction_evidence", c.evidence);
        }
        EXPECT_EQ(placement_deduction_confirmed(cycle, c.tolerance), c.confirmed);
    }
    // The reverse of the first row: good evidence for t1, but no flag. Nothing is confirmed, so
    // the flag is a precondition and the evidence can only take away from it.
    SettlementCycle cycle = settled_cycle();
    cycle.set("placement_deduction_evidence", Json{{"trade_id", "t1"}, {"balance", 90.0}, {"monotonic_timestamp", 1001.0}});
    EXPECT_FALSE(placement_deduction_confirmed(cycle));  // evidence without the observed flag
}

// Any one of several proofs accepts the submission, and each names its own source and reason. Lack
// of proof is not proof of absence: without a completed recovery the status stays unconfirmed, and
// recovery evidence that contradicts itself leaves the exposure open.
TEST(SubmissionAcceptance, Cases) {
    struct Case {
        const char* name;
        Change change;
        bool accepted;
        const char* status;
        // Json and not a string, because an unaccepted submission reports a null source.
        Json source;
        const char* reason;
        // Separate from accepted: contradictory recovery evidence gives accepted false with
        // possible exposure true, so a caller cannot read a refusal as "no money at risk".
        bool possible_exposure;
    };
    const std::vector<Case> cases = {
        {"stake deduction alone", deduct, true, "acceptance_confirmed", "post_placement_balance", "stake_deducted",
         true},
        {"attributed card", [](SettlementCycle& c) { attribute(c, "win"); }, true, "acceptance_confirmed",
         "attributed_closed_card", "attributed_closed_card", true},
        {"another order's card", [](SettlementCycle& c) { attribute(c, "win", "t0"); }, false,
         "acceptance_unconfirmed", nullptr, "placement_deduction_not_yet_observed", false},
        {"acknowledged",
         [](SettlementCycle& c) { c.set("order_acknowledgement", Json{{"reliable", true}, {"trade_id", "t1"}}); },
         true, "acceptance_confirmed", "order_acknowledgement", "order_acknowledged", true},
        {"verified outcome",
         [](SettlementCycle& c) {
             // A verified flag and an outcome are given together; the outcome is a draw, so
             // acceptance here does not depend on a win.
             c.set("result_verified", true);
             c.set("outcome", "draw");
         },
         true, "acceptance_confirmed", "verified_settlement", "outcome_verified", true},
        {"earlier acceptance",
         [](SettlementCycle& c) {
             // An acceptance recorded earlier stands on its own. The source is carried over from
             // that record, while the reason becomes previously_confirmed_acceptance. The next
             // case puts the number 1 where true belongs and is refused.
             c.set("trade_submission_confirmation", Json{{"accepted", true}, {"source", "order_acknowledgement"}});
         },
         true, "acceptance_confirmed", "order_acknowledgement", "previously_confirmed_acceptance", true},
        {"earlier acceptance not exactly true",
         [](SettlementCycle& c) { c.set("trade_submission_confirmation", Json{{"accepted", 1}}); }, false,
         "acceptance_unconfirmed", nullptr, "placement_deduction_not_yet_observed", false},
        {"absence confirmed by recovery",
         [](SettlementCycle& c) {
             // Both flags are set: the recovery ran to its end and it found no order. This is the
             // one row that reaches no_exposure_established.
             c.set("submission_recovery", Json{{"completed", true}, {"absence_confirmed", true}});
         },
         false, "no_exposure_established", nullptr, "no_acceptance_evidence_after_recovery", false},
        {"contradictory exposure",
         [](SettlementCycle& c) {
             // Identical to the previous case plus contradictory_exposure, which outweighs the
             // confirmed absence and turns the status into possible_exposure_unresolved.
             c.set("submission_recovery",
                   Json{{"completed", true}, {"absence_confirmed", true}, {"contradictory_exposure", true}});
         },
         false, "possible_exposure_unresolved", nullptr, "conflicting_submission_evidence", true},
        {"nothing yet", [](SettlementCycle&) {}, false, "acceptance_unconfirmed", nullptr,
         "placement_deduction_not_yet_observed", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SettlementCycle cycle = settled_cycle();
        c.change(cycle);
        // The result is const, and operator[] on a const JSON object must not be given a missing
        // key. Each field read below therefore has to be present in the answer, even where its
        // value is null.
        const Json r = assess_trade_submission_acceptance(&cycle);
        EXPECT_EQ(r["accepted"], c.accepted);
        EXPECT_EQ(r["status"], c.status);
        EXPECT_EQ(r["source"], c.source);
        EXPECT_EQ(r["reason"], c.reason);
        EXPECT_EQ(r["possible_exposure"], c.possible_exposure);
    }
    SettlementCycle cycle = settled_cycle();
    deduct(cycle);
    // All four checks are reported, the failed ones as false. Objects of ordered_json compare as
    // ordered lists, so the order of the keys is part of what is expected here.
    EXPECT_EQ(assess_trade_submission_acceptance(&cycle)["checks"],
              Json::parse(R"({"stake_deducted":true,"attributed_closed_card":false,"order_acknowledged":false,
                  "outcome_verified":false})"));
    // The text is compared as a whole: a missing cycle gives a shorter answer with empty checks
    // and no status, source or possible_exposure. A caller that takes null must not expect those
    // keys.
    EXPECT_EQ(assess_trade_submission_acceptance(nullptr).dump(),
              R"({"accepted":false,"reason":"placement_cycle_missing","checks":{}})");
}

// Both marks write a state, a reason and diagnostics, but they differ in force. A pause withdraws
// the outcome already reached and stops the cycle; recovering leaves the action as it was.
TEST(IntegrityMarks, PauseAndRecoveringWriteTheirVerdict) {
    SettlementCycle cycle = settled_cycle();
    // Action, outcome and verification start with values opposite to what a pause leaves behind,
    // so the checks below prove that they were overwritten.
    cycle.set("action", "continue");
    cycle.set("outcome", "win");
    cycle.set("result_verified", true);
    SettlementCycle& same = pause_cycle_for_reconciliation(cycle, "closed_card_unavailable", Json{{"attempts", 3}});
    // The call returns the cycle it was given and not a copy, so changes through either name reach
    // one record.
    EXPECT_TRUE(same.is(cycle));
    const Json integrity = cycle.at("trade_integrity");
    EXPECT_EQ(integrity["state"], "paused_for_trade_reconciliation");
    EXPECT_EQ(integrity["reason"], "closed_card_unavailable");
    EXPECT_EQ(integrity["diagnostics"], Json({{"attempts", 3}}));
    // The time of entry depends on when the test runs, so its type is checked and not its value.
    EXPECT_TRUE(integrity["entered_at"].is_string());
    // State and reason are also kept as flat fields on the cycle and must agree with the nested
    // trade_integrity object.
    EXPECT_EQ(cycle.at("trade_integrity_state"), "paused_for_trade_reconciliation");
    EXPECT_EQ(cycle.at("trade_integrity_reason"), "closed_card_unavailable");
    // A paused cycle must not go on presenting the win it held: the outcome becomes null and the
    // verification false, not merely flagged as doubtful.
    EXPECT_TRUE(cycle.at("outcome").is_null());
    EXPECT_EQ(cycle.at("result_verified"), false);
    EXPECT_TRUE(cycle.at("selected_outcome_state").is_null());
    EXPECT_EQ(cycle.at("action"), "pause");

    SettlementCycle other = settled_cycle();
    other.set("action", "continue");
    mark_cycle_recovering(other, "page_liveness_unrecovered");
    EXPECT_EQ(other.at("trade_integrity")["state"], "recovering_evidence");
    // Without a diagnostics argument the field is an empty object and not null, so a reader can
    // treat it as an object in both cases.
    EXPECT_EQ(other.at("trade_integrity")["diagnostics"], Json::object());
    EXPECT_EQ(other.at("trade_integrity_state"), "recovering_evidence");
    // Still "continue", as set above: recovery of evidence goes on inside a running cycle.
    EXPECT_EQ(other.at("action"), "continue");
}

// One row of the validation table: the balance read, the change to the cycle and the expected
// decision.
struct SettlementCase {
    const char* name;
    // Json so that a row can hold a reading that is not a number, such as "n/a", which is answered
    // with balance_read_pending.
    Json balance;
    Change change;
    bool validated;
    // Holds the validation path when validated is true and the reason for refusal when it is
    // false; the loop picks the matching field of the decision.
    Json path_or_reason;
};

// With a stake of 10 at 92 %, the expected balances are 109.2 for a win, 100 for a draw and 90 for
// a loss. A win can stand on its balance alone, a draw also needs the deduction or its card, and a
// loss needs its card. A conflicting card defeats a balance that fits.
TEST(SettlementValidation, Cases) {
    // Builds a Change that attributes a card with the given outcome. The inner lambda copies the
    // pointer, since it runs long after this call has returned; the string literals passed in live
    // for the whole program.
    auto current_card = [](const char* outcome) { return [outcome](SettlementCycle& c) { attribute(c, outcome); }; };
    auto shown_profit = [](const char* profit) {
        return [profit](SettlementCycle& c) {
            attribute(c, "win");
            // The profit is stored as the card's displayed text. Against the expected 9.20,
            // "+$9.19" is 0.01 off and within the 0.02 tolerance, "$4.60" is a conflict, and "n/a"
            // cannot be read and so raises no objection.
            set_in(c, "settlement_controller", "closed_card_evidence", Json{{"displayed_profit", profit}});
        };
    };
    const std::vector<SettlementCase> cases = {
        {"win balance", 109.2, [](SettlementCycle&) {}, true, "win_from_qualified_post_expiry_balance"},
        {"draw with deduction", 100.0, deduct, true, "draw_from_balance_and_stake_deduction"},
        {"draw without deduction", 100.0, [](SettlementCycle&) {}, false, "draw_closed_card_confirmation_pending"},
        {"draw confirmed by its card", 100.0, current_card("draw"), true, "draw_from_closed_card_fallback"},
        {"loss without card", 90.0, [](SettlementCycle&) {}, false, "loss_closed_card_confirmation_pending"},
        {"loss confirmed by its card", 90.0, current_card("loss"), true, "loss_from_balance_and_closed_card"},
        {"loss balance, card shows a win", 90.0, current_card("win"), false, "contradictory_settlement_evidence"},
        // A win balance that money from outside made: the order's own card vetoes it.
        {"win balance, card shows a loss", 109.2, current_card("loss"), false, "contradictory_settlement_evidence"},
        {"win balance, card shows the win's profit", 109.2, shown_profit("$9.20"), true,
         "win_from_qualified_post_expiry_balance"},
        {"win balance, card's profit within the tolerance", 109.2, shown_profit("+$9.19"), true,
         "win_from_qualified_post_expiry_balance"},
        {"win balance, card shows another profit", 109.2, shown_profit("$4.60"), false,
         "contradictory_settlement_evidence"},
        {"win balance, card's profit unreadable", 109.2, shown_profit("n/a"), true,
         "win_from_qualified_post_expiry_balance"},
        {"another order's card", 109.2, [](SettlementCycle& c) { attribute(c, "win", "t0"); }, false,
         "contradictory_settlement_evidence"},
        {"no expected outcome", 95.0, [](SettlementCycle&) {}, false, "unexpected_outcome_balance"},
        {"still in the trade", 109.2, [](SettlementCycle& c) { c.set("lifecycle_phase", "ACTIVE_TRADE"); }, false,
         "settlement_freshness_pending"},
        {"stale read", 109.2,
         [](SettlementCycle& c) { set_in(c, "settlement_freshness", "balance_epoch", 1); }, false,
         "settlement_freshness_pending"},
        {"unexpected post-placement balance", 109.2,
         [](SettlementCycle& c) { c.set("post_placement_balance_status", "unexpected"); }, false,
         "contradictory_settlement_evidence"},
        {"paused", 109.2, [](SettlementCycle& c) { pause_cycle_for_reconciliation(c, "user_review"); }, false,
         "trade_reconciliation_paused"},
        {"history of another order", 109.2,
         [](SettlementCycle& c) {
             // The outcome agrees with the balance, but the history entry belongs to t0. Agreement
             // does not make up for the wrong order, so the result is still a contradiction.
             c.set("history_confirmed_outcome", "win");
             c.set("history_confirmed_trade_id", "t0");
         },
         false, "contradictory_settlement_evidence"},
        {"history agrees", 109.2, [](SettlementCycle& c) { c.set("history_confirmed_outcome", "win"); }, true,
         "win_from_qualified_post_expiry_balance"},
        {"payout refreshed after the click", 109.2,
         [](SettlementCycle& c) {
             // Asset and expiry match and just the payout moves from 92 to 85. A payout that
             // changes after the click is not treated as a change of the order, so the win stands
             // without a card.
             c.set("active_configuration_before", Json{{"asset", "EUR/USD"}, {"expiry", "00:01:00"}, {"payout", 92}});
             c.set("active_configuration_after", Json{{"asset", "EUR/USD"}, {"expiry", "00:01:00"}, {"payout", 85}});
         },
         true, "win_from_qualified_post_expiry_balance"},
        {"asset changed after the click", 109.2,
         [](SettlementCycle& c) {
             // The asset differs and no card has been read, so the balance of 109.2 is held back
             // until the card can say which pair was traded. The expiry afterwards is empty, a
             // value not read.
             c.set("active_configuration_before", Json{{"asset", "EUR/USD"}, {"expiry", "00:01:00"}});
             c.set("active_configuration_after", Json{{"asset", "GBP/USD"}, {"expiry", ""}});
         },
         false, "win_closed_card_confirmation_pending"},
        {"asset changed after the click, a card of another pair", 109.2,
         [](SettlementCycle& c) {
             c.set("active_configuration_before", Json{{"asset", "EUR/USD"}, {"expiry", "00:01:00"}});
             c.set("active_configuration_after", Json{{"asset", "GBP/USD"}, {"expiry", "00:01:00"}});
             // The timeframe is corroborated, so the asset is the one thing left in doubt once the
             // list below is replaced.
             card_as_placed(c, "win", {"timeframe"});
             auto controller = c.setdefault_section("settlement_controller");
             Json attribution = controller->get("closed_card_attribution");
             // Drops the asset from the matches that card_as_placed() wrote, so this has to follow
             // that call. A card that cannot vouch for the changed asset turns a pending
             // confirmation into a contradiction.
             attribution["core_matches"] = Json::array({"direction", "stake"});
             controller->set("closed_card_attribution", attribution);
         },
         false, "contradictory_settlement_evidence"},
        {"expiry reset after the click, the order's own card shows its timeframe", 109.2,
         [](SettlementCycle& c) {
             expiry_reset_after_the_click(c);
             // The corroborated timeframe answers the changed expiry: the card shows how the order
             // was placed, whatever the panel says later.
             card_as_placed(c, "win", {"payout_percent", "timeframe"});
         },
         true, "win_from_qualified_post_expiry_balance"},
        {"expiry reset after the click, no card read yet", 109.2, expiry_reset_after_the_click, false,
         "win_closed_card_confirmation_pending"},
        {"expiry reset after the click, the card's timeframe unread", 109.2,
         [](SettlementCycle& c) {
             expiry_reset_after_the_click(c);
             // A matching payout says nothing about the duration. With the timeframe unread the
             // expiry change stays unexplained, and since the card has been read the answer is a
             // contradiction and not a wait.
             card_as_placed(c, "win", {"payout_percent"});
         },
         false, "contradictory_settlement_evidence"},
        {"expiry reset after a loss's click, its card shows its timeframe", 90.0,
         [](SettlementCycle& c) {
             expiry_reset_after_the_click(c);
             // The same rule on the losing side: one card both explains the expiry change and
             // gives the confirmation a balance of 90 needs.
             card_as_placed(c, "loss", {"timeframe"});
         },
         true, "loss_from_balance_and_closed_card"},
        {"no balance", "n/a", [](SettlementCycle&) {}, false, "balance_read_pending"},
        // The broker took the order at 89 %, where 92 % was read: 100 + 10 x 0.89.
        {"win at the card's payout, its own card", 108.9,
         [](SettlementCycle& c) { attribute_at_card_payout(c, "win", 0.89); }, true,
         "win_from_qualified_post_expiry_balance"},
        {"win at the card's payout, no card yet", 108.9, [](SettlementCycle&) {}, false, "unexpected_outcome_balance"},
        {"win at the payout read, its card shows another", 109.2,
         [](SettlementCycle& c) { attribute_at_card_payout(c, "win", 0.89); }, false, "unexpected_outcome_balance"},
        {"loss, its own card shows another payout", 90.0,
         [](SettlementCycle& c) { attribute_at_card_payout(c, "loss", 0.89); }, true,
         "loss_from_balance_and_closed_card"},
        {"win at another order's card payout", 108.9,
         [](SettlementCycle& c) { attribute_at_card_payout(c, "win", 0.89, "t0"); }, false,
         "unexpected_outcome_balance"},
    };
    for (const SettlementCase& c : cases) {
        SCOPED_TRACE(c.name);
        SettlementCycle cycle = settled_cycle();
        c.change(cycle);
        // Every row uses the status "matched", so the differences come from the balance and the
        // cycle. Other statuses are tried in DecisionRecords.
        const Json d = assess_settlement_validation(cycle, c.balance, "matched");
        EXPECT_EQ(d["validated"], c.validated);
        // The text must equal the row's name above. Rename the two together, or this extra check
        // no longer runs for the row.
        if (std::string(c.name) == "win balance, card shows another profit") {
            EXPECT_EQ(d["contradictions"], Json({"closed_card_balance_profit_conflict"}));
        }
        // Tied to its row by name in the same way. It tells a conflict of outcome from the
        // conflict of profit above, which share one reason.
        if (std::string(c.name) == "win balance, card shows a loss") {
            EXPECT_EQ(d["contradictions"], Json({"closed_card_balance_outcome_conflict"}));
        }
        EXPECT_EQ(c.validated ? d["validation_path"] : d["reason"], c.path_or_reason);
        if (c.validated) {
            // A validated decision carries a path and no reason, so a reason that is not null
            // marks a refusal.
            EXPECT_TRUE(d["reason"].is_null());
        }
    }
}

// Looks past the verdict at the fields that steer the next step: which evidence is required, which
// merely supports, and whether a closed card should still be looked for.
TEST(SettlementValidation, DecisionRecords) {
    SettlementCycle cycle = settled_cycle();
    // The status "stable_mismatch" lets a balance be judged just as "matched" does; "pending",
    // tried further down, does not.
    const Json loss = assess_settlement_validation(cycle, 90.0, "stable_mismatch");
    // The balance points to a loss and only the card is lacking, so the search for it is open and
    // its purpose is named.
    EXPECT_EQ(loss["closed_card_acquisition_allowed"], true);
    EXPECT_EQ(loss["closed_validation_purpose"], "loss_confirmation");
    EXPECT_EQ(loss["candidate_outcome"], "loss");
    // A balance can be qualified while the settlement is not yet validated: the reading is sound,
    // but a loss needs more than that.
    EXPECT_EQ(loss["balance_qualified"], true);
    EXPECT_EQ(loss["qualified_post_expiry_balance"], 90.0);
    // Two plain strings in braces make a JSON array here. Arrays compare by position, so the order
    // of the evidence counts.
    EXPECT_EQ(loss["required_evidence"], Json({"qualified_post_expiry_balance", "attributed_closed_card_confirmation"}));
    EXPECT_EQ(loss["expected_balances"], Json({{"win", 109.2}, {"draw", 100.0}, {"loss", 90.0}}));

    attribute(cycle, "loss");
    const Json confirmed = assess_settlement_validation(cycle, 90.0, "matched");
    EXPECT_EQ(confirmed["closed_card_confirmation_used"], true);
    // The card is now in hand, so there is nothing left to look for.
    EXPECT_EQ(confirmed["closed_card_acquisition_allowed"], false);

    SettlementCycle draw = settled_cycle();
    const Json pending = assess_settlement_validation(draw, 100.0, "matched");
    // No deduction has been recorded yet, so the draw at 100 asks for a card. The same cycle is
    // then given the deduction to show that it replaces the card.
    EXPECT_EQ(pending["closed_validation_purpose"], "draw_confirmation");
    deduct(draw);
    const Json deducted = assess_settlement_validation(draw, 100.0, "matched");
    EXPECT_EQ(deducted["required_evidence"], Json({"qualified_post_expiry_balance", "stake_deduction"}));
    // The deduction is listed as required for this draw and is not repeated as support.
    EXPECT_EQ(deducted["supporting_evidence"], Json::array());
    EXPECT_EQ(deducted["deduction_observed"], true);
    EXPECT_EQ(deducted["deduction_valid"], true);

    // A current card that agrees with a win corroborates it without being required.
    SettlementCycle win = settled_cycle();
    deduct(win);
    attribute(win, "win");
    const Json supported = assess_settlement_validation(win, 109.2, "matched");
    // For a win the same deduction moves to the supporting list, ahead of the card. Neither is
    // needed, which is why the next check finds that the card was not used as confirmation.
    EXPECT_EQ(supported["supporting_evidence"], Json({"stake_deduction", "attributed_closed_card"}));
    EXPECT_EQ(supported["closed_card_confirmation_used"], false);

    // The lambda is called at once, so its changed cycle stays local and the decision can be
    // const.
    const Json active = [&] {
        SettlementCycle c = settled_cycle();
        c.set("lifecycle_phase", "ACTIVE_TRADE");
        return assess_settlement_validation(c, 109.2, "matched");
    }();
    EXPECT_EQ(active["balance_qualified"], false);
    // An unqualified balance is not passed on under the qualified name, even though 109.2 fits a
    // win exactly.
    EXPECT_TRUE(active["qualified_post_expiry_balance"].is_null());

    // The number fits a win, but a reading still pending is not judged at all.
    EXPECT_EQ(assess_settlement_validation(settled_cycle(), 109.2, "pending")["reason"], "balance_read_pending");

    SettlementCycle conflict = settled_cycle();
    attribute(conflict, "win", "t0");
    EXPECT_EQ(assess_settlement_validation(conflict, 109.2, "matched")["contradictions"],
              Json({"closed_card_trade_identity_conflict"}));
    // A panel changed after the press is no contradiction before the order's card is read: the
    // card is required and looked for, as it says how the order was placed.
    SettlementCycle reset = settled_cycle();
    expiry_reset_after_the_click(reset);
    const Json uncarded = assess_settlement_validation(reset, 109.2, "matched");
    EXPECT_EQ(uncarded["contradictions"], Json::array());
    EXPECT_EQ(uncarded["reason"], "win_closed_card_confirmation_pending");
    EXPECT_EQ(uncarded["closed_card_confirmation_required"], true);
    EXPECT_EQ(uncarded["closed_card_acquisition_allowed"], true);
    // Now a real contradiction joins the reset. The card is still missing, yet the search for it
    // closes, since a card would not resolve an unexpected balance after placement.
    reset.set("post_placement_balance_status", "unexpected");
    EXPECT_EQ(assess_settlement_validation(reset, 109.2, "matched")["closed_card_acquisition_allowed"], false);
    SettlementCycle history = settled_cycle();
    // No history trade id is set, so this conflict is about the outcome alone: history says loss
    // and the balance says win.
    history.set("history_confirmed_outcome", "loss");
    EXPECT_EQ(assess_settlement_validation(history, 109.2, "matched")["contradictions"],
              Json({"history_balance_outcome_conflict"}));
}

// Settled at the card's payout, the decision expects the win at it and keeps both payouts; the
// integrity gate judges the result by the same rule.
TEST(SettlementValidation, TheCardsPayoutSettlesTheWinAndIsRecordedBesideTheOneRead) {
    SettlementCycle cycle = settled_cycle();
    attribute_at_card_payout(cycle, "win", 0.89);
    // 108.9 is 0.3 below the 109.2 expected from the payout read before the press, far outside the
    // tolerance. It validates because the card's rate gives 100 + 10 x 0.89 = 108.9.
    const Json d = assess_settlement_validation(cycle, 108.9, "stable_mismatch");
    EXPECT_EQ(d["validated"], true);
    // The win is replaced by the one at the card's payout; draw and loss do not depend on a payout
    // and stay as they were.
    EXPECT_EQ(d["expected_balances"], Json({{"win", 108.9}, {"draw", 100.0}, {"loss", 90.0}}));
    // The former expectation is kept beside the new one: 100 + 10 x 0.92 = 109.2 was expected, and
    // the profit is now 10 x 0.89 = 8.9. The reason is spelled out so that a change to the text of
    // CARD_PAYOUT_REASON shows up here.
    EXPECT_EQ(d["settlement_payout"], Json::parse(R"({"read_before_press":0.92,"card":0.89,
        "reason":"broker_payout_on_the_orders_own_card","expected_win_balance_at_read_payout":109.2,
        "expected_win_profit":8.9})"));
    // The gate takes no balance as an argument. It judges the observation stored in the cycle, so
    // this must be set before the call.
    cycle.set("settlement_balance_observation", Json{{"trade_id", "t1"}, {"balance", 108.9}, {"status", "stable_mismatch"}});
    const Json result = {{"verified", true}, {"source", "broker_balance"}, {"outcome", "win"}};
    EXPECT_EQ(settlement_integrity_issues(&cycle, result), Texts{});
    // Without the card the same balance proves nothing, and the decision names no card payout.
    SettlementCycle uncarded = settled_cycle();
    // Takes over the very same observation, so the missing card is the sole difference between the
    // two cycles.
    uncarded.set("settlement_balance_observation", cycle.get("settlement_balance_observation"));
    EXPECT_EQ(settlement_integrity_issues(&uncarded, result), Texts{"unexpected_outcome_balance"});
    // The key is absent, not null, when no card payout was applied; readers have to test for it.
    EXPECT_FALSE(assess_settlement_validation(uncarded, 108.9, "matched").contains("settlement_payout"));
}

// Covers the cases where the expected balances themselves prevent a decision: outcomes too close
// together, a win that is no gain, one that is missing, and a tolerance below zero.
TEST(SettlementValidation, ExpectedBalances) {
    // A stake of 0.01 at 92 %: win 100.01 and draw 100.00 both lie within 0.02 of 100.01.
    SubmittedTradeIdentity::Fields tiny = order_fields();
    tiny.stake = 0.01;
    tiny.expected_win_balance = 100.01;
    // Loss lies at 99.99, a full 0.02 from the observed 100.01. The edge of the tolerance still
    // counts, so all three outcomes match below.
    tiny.expected_loss_balance = 99.99;
    const Json ambiguous = assess_settlement_validation(settled_cycle(tiny), 100.01, "matched");
    EXPECT_EQ(ambiguous["reason"], "ambiguous_outcome_balance");
    // The candidates are listed in the order win, draw, loss, and none is chosen, although the
    // balance equals the expected win to the cent.
    EXPECT_EQ(ambiguous["matching_outcomes"], Json({"win", "draw", "loss"}));
    EXPECT_EQ(ambiguous["unique_match"], false);

    SubmittedTradeIdentity::Fields below = order_fields();
    below.expected_win_balance = 99.0;  // a "win" that leaves less than the pre-trade balance
    // 99.0 matches the win alone, as the draw is at 100 and the loss at 90. The match is unique,
    // so the refusal comes from the rule that a win must end above the 100 held before the trade.
    EXPECT_EQ(assess_settlement_validation(settled_cycle(below), 99.0, "matched")["reason"],
              "winning_balance_not_above_pre_trade");

    SubmittedTradeIdentity::Fields missing = order_fields();
    // The balance would fit the win, but one absent expectation is enough to refuse, since without
    // it the match cannot be shown to be unique.
    missing.expected_loss_balance = nullptr;
    EXPECT_EQ(assess_settlement_validation(settled_cycle(missing), 109.2, "matched")["reason"],
              "expected_outcome_balance_unavailable");
    // All three expectations exist here; the negative tolerance alone leads to the same reason.
    EXPECT_EQ(assess_settlement_validation(settled_cycle(), 109.2, "matched", -0.02)["reason"],
              "expected_outcome_balance_unavailable");
    // The balance within the tolerance plus rounding slack of the expected win.
    EXPECT_EQ(assess_settlement_validation(settled_cycle(), 109.22, "matched")["validated"], true);
}

// The gate checks a finished result against the cycle and returns a list of issues, empty when the
// result may stand. It repeats the settlement assessment on the stored observation, so a claimed
// win passes only if that evidence proves a win.
TEST(SettlementIntegrityGate, Cases) {
    const Json verified_win = {{"verified", true}, {"source", "broker_balance"}, {"outcome", "win"}};
    // Returns a Change that stores the observation. It is captured by value because the parameter
    // is gone by the time the case runs.
    auto observed = [](Json observation) {
        return [observation](SettlementCycle& c) { c.set("settlement_balance_observation", observation); };
    };
    struct Case {
        const char* name;
        Change change;
        // Null stands for no result at all and gives the same issue as a result that is present
        // but not verified.
        Json result;
        // The whole list is compared, so a row fails on an extra issue as well as on a missing
        // one.
        Texts issues;
    };
    const std::vector<Case> cases = {
        {"proven win", observed({{"trade_id", "t1"}, {"balance", 109.2}, {"status", "matched"}}), verified_win, {}},
        {"observation without owner or tolerance", observed({{"balance", 109.2}, {"status", "matched"}}),
         verified_win, {}},
        {"balance of another order", observed({{"trade_id", "t0"}, {"balance", 109.2}, {"status", "matched"}}),
         verified_win, {"settlement_balance_trade_identity_conflict"}},
        {"balance says loss", observed({{"trade_id", "t1"}, {"balance", 90.0}, {"status", "matched"}}), verified_win,
         {"loss_closed_card_confirmation_pending"}},
        {"proven loss offered as win",
         [observed](SettlementCycle& c) {
             // observed() returns a function, which is applied to this cycle right away so that
             // further changes can follow.
             observed({{"trade_id", "t1"}, {"balance", 90.0}, {"status", "matched"}})(c);
             // With its card the balance of 90 proves a loss. The issue is therefore not missing
             // evidence but a claimed win that disagrees with a validated outcome.
             attribute(c, "loss");
             c.set("post_placement_balance_status", "stake_deducted");
         },
         Json{{"verified", true}, {"source", "broker_balance"}, {"outcome", "win"}},
         {"contradictory_settlement_evidence"}},
        {"no observation", [](SettlementCycle&) {}, verified_win, {"balance_read_pending"}},
        {"popup", [](SettlementCycle&) {}, {{"verified", true}, {"source", "popup"}, {"outcome", "win"}},
         {"popup_not_authoritative"}},
        {"history without baseline", [](SettlementCycle&) {},
         {{"verified", true}, {"source", "history"}, {"outcome", "win"}}, {"history_result_without_baseline"}},
        {"history with baseline", [](SettlementCycle& c) { c.set("history_baseline", Json{{"available", true}}); },
         {{"verified", true}, {"source", "history"}, {"outcome", "win"}}, {"settlement_requires_qualified_balance"}},
        {"price trace", [](SettlementCycle&) {}, {{"verified", true}, {"source", "price_trace"}, {"outcome", "win"}},
         {"settlement_requires_qualified_balance"}},
        {"unverified", [](SettlementCycle&) {}, {{"verified", false}, {"source", "broker_balance"}},
         {"settlement_not_verified"}},
        {"no result", [](SettlementCycle&) {}, nullptr, {"settlement_not_verified"}},
        {"paused", [](SettlementCycle& c) { pause_cycle_for_reconciliation(c, "user_review"); }, verified_win,
         {"trade_reconciliation_paused"}},
        {"unexpected post-placement balance",
         [](SettlementCycle& c) { c.set("post_placement_balance_status", "unexpected"); }, verified_win,
         {"post_placement_balance_unexpected"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SettlementCycle cycle = settled_cycle();
        c.change(cycle);
        // The popup, history and price trace rows hold no balance observation, yet they report
        // their source and not balance_read_pending: where a result came from is judged before the
        // balance.
        EXPECT_EQ(settlement_integrity_issues(&cycle, c.result), c.issues);
    }
    // A missing cycle is an issue in itself, even for a result marked as verified.
    EXPECT_EQ(settlement_integrity_issues(nullptr, verified_win), Texts{"cycle_missing"});
}

// With a submitted identity present, the order's fields come from it, and the duration is parsed
// from its raw text. The expectation is then matched against a full card to show that the two fit
// together.
TEST(ClosedCardExpectation, FromTheSubmittedIdentity) {
    SettlementCycle cycle = settled_cycle();
    cycle.set("placement_duration_seconds", 5.0);  // a default the wait may have used: never read
    const Json e = build_closed_card_expectation(cycle);
    EXPECT_EQ(e["asset"], "EUR/USD");
    EXPECT_EQ(e["direction"], "call");
    EXPECT_EQ(e["stake"], 10.0);
    EXPECT_EQ(e["expiry"], "00:01:00");
    // This one comes from the trade_evidence_snapshot that settled_cycle() sets up, not from the
    // identity.
    EXPECT_EQ(e["history_baseline_fingerprint"], "h0");
    EXPECT_EQ(e["submission_recorded_at"], "2026-03-02T12:00:13+00:00");
    // Sixty seconds after the submission at 12:00:13, in step with the timeframe below.
    EXPECT_EQ(e["expected_expiry_recorded_at"], "2026-03-02T12:01:13+00:00");
    // "00:01:00" read as hours, minutes and seconds gives 60. The 5.0 set above would show up here
    // if the placement duration were used.
    EXPECT_EQ(e["timeframe"], 60.0);
    EXPECT_EQ(e["timeframe_seconds"], 60.0);
    EXPECT_EQ(e["timeframe_raw"], "00:01:00");
    EXPECT_EQ(e["timeframe_source"], "submitted_trade_identity.duration_raw");
    // With no order id known the key is left out, so the card's own "1001" below has nothing to
    // conflict with.
    EXPECT_FALSE(e.contains("order_id"));

    // The order's own card, read with a relationship of page 12:00:00 to local 12:00:30.
    const Json card = {{"tab", "closed"},
                       {"expanded", true},
                       {"asset", "EUR/USD"},
                       {"payout_percent", "+92%"},
                       {"stake", "$10"},
                       {"displayed_payout", "$0"},
                       {"displayed_profit", "-$10"},
                       {"direction", "Call"},
                       {"open_time", "11:59:45"},
                       {"closing_time", "12:00:45"},
                       {"timeframe", "00:01:00"},
                       {"order_id", "1001"},
                       {"broker_local_clock_relationship",
                        establish_broker_local_clock_relationship("12:00:00", "2026-03-02T12:00:30+00:00")}};
    const Json r = match_card(e, card);
    // The clock relationship puts local time 30 s ahead of the page. The card's opening at
    // 11:59:45 becomes 12:00:15, 2 s after the submission, and its closing at 12:00:45 becomes
    // 12:01:15, 2 s after the expected expiry. Compared without the shift, the times would be 28 s
    // off.
    EXPECT_EQ(r["matched"], true);
    // The outcome is read from the card, which shows a payout of $0 and a profit of -$10.
    EXPECT_EQ(r["outcome"], "loss");
}

// Without an identity the expectation falls back on what the cycle recorded. For the duration the
// snapshot's expiry comes first, then its timeframe; the source field names the place that was
// used, or the last one tried when nothing was found.
TEST(ClosedCardExpectation, FromTheCycleWithoutIdentity) {
    struct Case {
        const char* name;
        Json cycle;
        Json timeframe;
        Json raw;
        const char* source;
    };
    // Common to all rows. It holds no duration text, so each row supplies its own; the asset is
    // found solely in active_configuration_before.
    const Json placement = {{"direction", "put"},
                            {"placed_amount", 2.0},
                            {"payout_percentage", 0.85},
                            {"trade_placed_recorded_at", "2026-03-02T12:00:13+00:00"},
                            {"expected_expiry_recorded_at", "2026-03-02T12:00:18+00:00"},
                            {"active_configuration_before", {{"asset", "GBP/USD"}}}};
    auto with = [&](Json extra) {
        // Works on a copy, as update() changes its target and the additions of one row would
        // otherwise leak into the next.
        Json c = placement;
        c.update(extra);
        return c;
    };
    // "00:05" is five seconds and wins over "M1"; an empty expiry is passed over for "s15", which
    // is 15 s. "__custom__" is kept as raw text but yields no number, and a snapshot that is not
    // an object is treated as absent.
    const std::vector<Case> cases = {
        {"snapshot expiry", with({{"trade_evidence_snapshot", {{"expiry", "00:05"}}}, {"placement_time_period", "M1"}}),
         5.0, "00:05", "trade_evidence_snapshot.expiry"},
        {"snapshot time frame", with({{"trade_evidence_snapshot", {{"expiry", ""}, {"timeframe", "s15"}}}}), 15.0,
         "s15", "trade_evidence_snapshot.timeframe"},
        {"custom expiry key", with({{"placement_time_period", "__custom__"}}), nullptr, "__custom__",
         "trade_evidence_snapshot.expiry"},
        {"nothing recorded", with({{"trade_evidence_snapshot", "broken"}}), nullptr, nullptr, "placement_time_period"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json e = build_closed_card_expectation(SettlementCycle(c.cycle));
        // The recorded submission and expiry are 5 s apart in every row, yet the last two rows
        // expect null. The duration is never worked out from those times.
        EXPECT_EQ(e["timeframe"], c.timeframe);
        EXPECT_EQ(e["timeframe_seconds"], c.timeframe);
        EXPECT_EQ(e["timeframe_raw"], c.raw);
        EXPECT_EQ(e["timeframe_source"], c.source);
        // No row gives the snapshot an asset, so the one from active_configuration_before is used,
        // even when the snapshot is broken.
        EXPECT_EQ(e["asset"], "GBP/USD");
        EXPECT_EQ(e["direction"], "put");
        EXPECT_EQ(e["stake"], 2.0);
        EXPECT_EQ(e["submission_recorded_at"], "2026-03-02T12:00:13+00:00");
    }
    // A key the snapshot holds, even as null, is kept.
    const Json kept = build_closed_card_expectation(SettlementCycle(with({{"trade_evidence_snapshot", {{"asset", nullptr}}}})));
    // GBP/USD is available in active_configuration_before, but it fills in for an absent key and
    // not for one that is present and null.
    EXPECT_TRUE(kept["asset"].is_null());
}

}  // namespace
}  // namespace varnix
