// The trade-integrity rules that read the cycle record: freshness, stake deduction, acceptance,
// the two marks, settlement validation and the integrity gate. They read single values through
// the record's mapping interface and submitted_value and never copy the record.
#include <algorithm>
#include <cmath>

#include "foundation/values.hpp"
#include "foundation/record_fields.hpp"
#include "trading/session/closed_card_matching.hpp"
#include "trading/session/integrity_values.hpp"
#include "trading/session/settlement_cycle.hpp"
#include "trading/session/submitted_trade_identity.hpp"
#include "trading/session/trade_integrity.hpp"
#include "trading/tradeworks/stake_arithmetic.hpp"

namespace varnix {

namespace {

using Json = nlohmann::ordered_json;

// Only a JSON number counts. A numeric string, a boolean or null gives no value, so the callers
// refuse the evidence or treat it as absent instead of reading it as zero.
std::optional<double> number_of(const Json& value) {
    if (value.is_number())
        return value.get<double>();
    return std::nullopt;
}

// The binary rounding the balance comparisons absorb.
constexpr double BALANCE_MATCH_SLACK = 0.000000001;

// The controller holds a matched attribution for exactly this order.
struct CardAttribution {
    // True for a matched card whichever order it belongs to. Matched without current means the
    // card is another order's, which settlement_contradictions reports as an identity conflict.
    bool matched = false;
    bool current = false;
    // Stays null until a controller section is read. It is compared with the candidate outcome
    // only while the card is current.
    Json outcome;
    std::optional<double> profit;  // the card's shown profit, when it is readable
    // What the card itself shows of the order as placed: its asset and its timeframe matched.
    bool asset_matched = false;
    bool timeframe_corroborated = false;
    // The payout the order's own card shows the broker took it at, when not the one read.
    std::optional<double> payout_rate;
};

// Anything but an array lists nothing, and entries that are not strings are passed over, so
// malformed evidence reads as "not listed". The comparison is exact.
bool lists(const Json& list, std::string_view item) {
    if (!list.is_array()) return false;
    for (const Json& entry : list)
        if (entry.is_string() && entry.get_ref<const std::string&>() == item) return true;
    return false;
}

// Without a controller section the default card comes back, with every flag false. The other
// fields are filled even when the card is another order's, so a caller must test current before it
// relies on the outcome, the profit, the payout or the match flags.
CardAttribution controller_attribution(const SettlementCycle& cycle, const Json& trade_id) {
    CardAttribution card;
    const auto controller = cycle.section("settlement_controller");
    if (!controller)
        return card;
    // The lookup asks for these keys alone, so a key that a later rule reads from the attribution
    // has to be added here as well.
    constexpr std::string_view fields[] = {"matched", "outcome", "core_matches", "corroborators", "settlement_payout"};
    const Json attribution = controller->find_fields("closed_card_attribution", fields).value_or(Json(nullptr));
    card.matched = truthy(record_value(attribution, "matched"));
    card.payout_rate = card_settlement_payout(attribution);
    // The id has to be truthy first, because two null ids would compare equal and make a card
    // current for an order that has no id.
    card.current = card.matched && truthy(trade_id) && controller->get("closed_card_trade_id") == trade_id;
    card.outcome = record_value(attribution, "outcome");
    card.asset_matched = lists(record_value(attribution, "core_matches"), "asset");
    card.timeframe_corroborated = lists(record_value(attribution, "corroborators"), "timeframe");
    constexpr std::string_view evidence_fields[] = {"displayed_profit"};
    const Json evidence = controller->find_fields("closed_card_evidence", evidence_fields).value_or(Json(nullptr));
    // With no shown profit the optional stays empty, and the win check in
    // settlement_contradictions then skips the profit comparison instead of comparing with zero.
    if (const Json shown = record_value(evidence, "displayed_profit"); !shown.is_null()) card.profit = integrity_money(shown);
    return card;
}

// The mark is kept both as a nested record and as two flat keys, which must be written together.
// Clearing the outcome fields takes away any earlier verified result, so after a mark the
// outcome_verified check of the acceptance rule no longer holds.
void write_integrity_mark(SettlementCycle& cycle, const char* state, const std::string& reason,
                          const Json& diagnostics) {
    Json record = Json::object();
    record["state"] = state;
    record["reason"] = reason;
    record["entered_at"] = integrity_now();
    // Diagnostics of any other type become an empty object, so readers of the mark can count on an
    // object here.
    record["diagnostics"] = diagnostics.is_object() ? diagnostics : Json::object();
    cycle.set("trade_integrity", std::move(record));
    cycle.set("trade_integrity_state", state);
    cycle.set("trade_integrity_reason", reason);
    cycle.set("outcome", nullptr);
    cycle.set("result_verified", false);
    cycle.set("selected_outcome_state", nullptr);
}

// The order settled at its card's payout rate: the expected win balance and profit become the
// ones at that rate (`expected` changed in place); the record of both payouts and why.
Json payout_settled_by_card(const SettlementCycle& cycle, double rate, Json& expected) {
    const Json read = submitted_value(cycle, "payout_percentage");
    const auto stake = integrity_finite_number(submitted_value(cycle, "placed_amount"));
    // This has to be a copy taken before the win is replaced below, or the record would show the
    // new figure as the old one.
    const Json recorded_win = expected["win"];
    Json profit = nullptr;
    // Without a finite stake or a numeric draw balance the win stays as it was and the profit is
    // recorded as null, yet the record of both payouts is still returned.
    if (stake && expected["draw"].is_number()) {
        const double at_card = calculate_profit(*stake, rate);
        profit = at_card;
        // A draw gives the stake back, so the win balance is the draw balance plus the profit: a
        // draw at 100.00 and a profit of 8.50 give 108.50.
        expected["win"] = python_round(expected["draw"].get<double>() + at_card, 2);
    }
    Json record = object_with_room(6);
    record["read_before_press"] = read;
    record["card"] = rate;
    record["reason"] = CARD_PAYOUT_REASON;
    record["expected_win_balance_at_read_payout"] = recorded_win;
    record["expected_win_profit"] = std::move(profit);
    return record;
}

}  // namespace

// Confirms that the page was proven live at or after the expected expiry. A missing cycle, a
// missing section, a stale epoch or a time that is not a number all refuse.
bool post_expiry_freshness_confirmed(const SettlementCycle* cycle) {
    if (!cycle)
        return false;
    constexpr std::string_view fields[] = {"post_expiry_confirmed", "current_epoch_stale",
                                           "latest_proven_live_monotonic"};
    const Json freshness = cycle->find_fields("settlement_freshness", fields).value_or(Json(nullptr));
    if (!freshness.is_object())
        return false;
    if (!truthy(record_value(freshness, "post_expiry_confirmed")) || truthy(record_value(freshness, "current_epoch_stale")))
        return false;
    const auto expiry = number_of(submitted_value(*cycle, "expected_expiry_monotonic"));
    const auto live = number_of(record_value(freshness, "latest_proven_live_monotonic"));
    // Both times must be present, and equality is enough: with expiry at 500.0, a live proof at
    // 499.9 fails and one at 500.0 passes.
    return expiry && live && *live >= *expiry;
}

// Tests that hold for each kind of balance read come first, then the rule of the read's own
// provenance. The order matters, since the later branches rely on the id, epoch and expiry tests
// already passed.
bool post_expiry_balance_freshness_confirmed(const SettlementCycle* cycle) {
    if (!cycle)
        return false;
    // Only the keys the rule reads, the rest of the section never copied.
    constexpr std::string_view fields[] = {
        "balance_evidence_invalidated",    "current_epoch_stale",        "balance_trade_id",
        "balance_epoch",                   "epoch",                      "balance_observed_monotonic",
        "balance_freshness_provenance",    "closed_card_validated_monotonic", "closed_card_attributed",
        "balance_read_context",            "latest_proven_live_monotonic"};
    Json freshness = cycle->find_fields("settlement_freshness", fields).value_or(Json(nullptr));
    // An empty object keeps the lookups below valid. It cannot pass, because it has no balance
    // epoch.
    if (!freshness.is_object())
        freshness = Json::object();
    const Json trade_id = submitted_value(*cycle, "trade_id");
    // 1-3. Invalidated, another order's, or of another epoch.
    if (truthy(record_value(freshness, "balance_evidence_invalidated")) || truthy(record_value(freshness, "current_epoch_stale")))
        return false;
    // An absent id counts as this order's own. An id that is present but null is compared as it
    // stands and fails against a real trade id.
    const Json& balance_trade_id = freshness.contains("balance_trade_id") ? freshness["balance_trade_id"] : trade_id;
    if (balance_trade_id != trade_id)
        return false;
    const Json& balance_epoch = record_value(freshness, "balance_epoch");
    // Null is refused on its own, because a missing balance epoch would otherwise equal a missing
    // current epoch and pass.
    if (balance_epoch.is_null() || balance_epoch != record_value(freshness, "epoch"))
        return false;
    // 4. Read before the expected expiry.
    const auto expiry = number_of(submitted_value(*cycle, "expected_expiry_monotonic"));
    const auto observed = number_of(record_value(freshness, "balance_observed_monotonic"));
    if (!expiry || !observed || *observed < *expiry)
        return false;
    const Json& provenance = record_value(freshness, "balance_freshness_provenance");
    // 5. A read taken after this order's card was attributed.
    if (provenance == "post_closed_card_balance_read") {
        // The attributed card takes the place of the live-page proof here, so the read may not be
        // older than the card's validation. With expiry at 500 and validation at 503, a read at
        // 502 fails and one at 504 passes.
        const auto validated = number_of(record_value(freshness, "closed_card_validated_monotonic"));
        return truthy(record_value(freshness, "closed_card_attributed")) && controller_attribution(*cycle, trade_id).current &&
               validated && *observed >= *validated;
    }
    // 6. Every other provenance needs the page proven live after expiry.
    if (!post_expiry_freshness_confirmed(cycle))
        return false;
    if (provenance == "post_expiry_live_balance_read") {
        // The whole read has to lie after both expiry and the live proof, not just its end. With
        // expiry at 500 and the proof at 502, a read started at 501 fails even if observed at 504,
        // while one started at 503 passes.
        const Json& context = record_value(freshness, "balance_read_context");
        const auto started = number_of(record_value(context, "started_monotonic"));
        const auto live = number_of(record_value(freshness, "latest_proven_live_monotonic"));
        return truthy(trade_id) && context.is_object() && record_value(context, "trade_id") == trade_id &&
               record_value(context, "epoch") == record_value(freshness, "epoch") &&
               record_value(context, "source") == "reacquired_account_balance" && started && live &&
               std::max(*expiry, *live) <= *started && *started <= *observed;
    }
    if (provenance == "post_refresh_balance_read" || provenance == "post_expiry_balance_signal") {
        // The epochs were already found equal above. This branch also requires them to be numbers,
        // so two equal strings that passed the first test are refused here.
        const auto epoch = number_of(record_value(freshness, "epoch"));
        const auto read_epoch = number_of(balance_epoch);
        return epoch && read_epoch && *epoch == *read_epoch;
    }
    // A missing or unknown provenance is refused even when all the earlier tests passed, so a new
    // kind of balance read needs a branch of its own.
    return false;
}

// The tolerance is inclusive apart from binary rounding, and each piece of evidence present has to
// agree with the submitted order.
bool placement_deduction_confirmed(const SettlementCycle& cycle, double tolerance) {
    if (!truthy(cycle.get("placement_deduction_observed")))
        return false;
    const Json evidence = cycle.get("placement_deduction_evidence");
    // When the flag is set but no evidence was recorded with it, the flag alone is enough. Once
    // evidence exists, every test below applies to it.
    if (!evidence.is_object() || evidence.empty())
        return true;
    if (record_value(evidence, "trade_id") != submitted_value(cycle, "trade_id"))
        return false;
    const auto balance = number_of(record_value(evidence, "balance"));
    const auto expected = number_of(submitted_value(cycle, "expected_post_placement_balance"));
    // With 90.00 expected and a tolerance of 0.05, a balance of 90.03 passes and 90.10 fails. A
    // missing number on either side also fails.
    if (!balance || !expected || std::fabs(*balance - *expected) > tolerance)
        return false;
    const auto observed = number_of(record_value(evidence, "monotonic_timestamp"));
    const auto expiry = number_of(submitted_value(cycle, "expected_expiry_monotonic"));
    // The reading must come strictly before expiry, because from then on the balance may also
    // reflect the settlement and no longer shows the deduction alone.
    if (!observed || !expiry || !(*observed < *expiry))
        return false;
    const auto submitted = number_of(submitted_value(cycle, "submission_monotonic_timestamp"));
    // A missing submission time does not refuse the evidence, but a known one rules out a balance
    // read before the order was sent.
    return !submitted || *observed >= *submitted;
}

// All the checks are worked out before one is chosen, so the checks object shows each one that
// held while source and reason name a single winner. The cycle itself is not changed.
Json assess_trade_submission_acceptance(const SettlementCycle* cycle, double tolerance) {
    Json result = Json::object();
    result["accepted"] = false;
    // This early result has only accepted, reason and checks. Status, possible_exposure and source
    // are absent from it, not null.
    if (!cycle) {
        result["reason"] = "placement_cycle_missing";
        result["checks"] = Json::object();
        return result;
    }
    const Json trade_id = submitted_value(*cycle, "trade_id");
    const bool card = controller_attribution(*cycle, trade_id).current;
    const Json acknowledgement = cycle->get("order_acknowledgement");
    // A reliable acknowledgement counts only if it names this order, and an empty trade id can
    // never match.
    const bool acknowledged = truthy(record_value(acknowledgement, "reliable")) && truthy(trade_id) &&
                              record_value(acknowledgement, "trade_id") == trade_id;
    const bool deducted = placement_deduction_confirmed(*cycle, tolerance);
    const bool verified = truthy(cycle->get("result_verified")) && is_outcome(cycle->get("outcome"));
    const Json earlier = cycle->get("trade_submission_confirmation");
    // Only the JSON value true counts, not a number or a string. It makes acceptance lasting: once
    // confirmed, it holds even if the evidence behind it can no longer be read.
    const bool earlier_accepted = record_value(earlier, "accepted") == true;

    Json checks = Json::object();
    checks["stake_deducted"] = deducted;
    checks["attributed_closed_card"] = card;
    checks["order_acknowledged"] = acknowledged;
    checks["outcome_verified"] = verified;

    result["status"] = nullptr;
    result["possible_exposure"] = false;
    result["source"] = nullptr;
    result["reason"] = nullptr;
    result["checks"] = std::move(checks);
    if (card || acknowledged || verified || deducted || earlier_accepted) {
        result["accepted"] = true;
        result["status"] = "acceptance_confirmed";
        result["possible_exposure"] = true;
        auto from = [&](Json source, const char* reason) {
            result["source"] = std::move(source);
            result["reason"] = reason;
        };
        // The order of these branches is the order of precedence. An earlier acceptance comes last
        // and hands on its recorded source, so the origin of the confirmation survives repeated
        // assessments.
        if (card)
            from("attributed_closed_card", "attributed_closed_card");
        else if (acknowledged)
            from("order_acknowledgement", "order_acknowledged");
        else if (verified)
            from("verified_settlement", "outcome_verified");
        else if (deducted)
            from("post_placement_balance", "stake_deducted");
        else
            from(record_value(earlier, "source"), "previously_confirmed_acceptance");
        return result;
    }
    const Json recovery = cycle->get("submission_recovery");
    const bool exposure = deducted || truthy(record_value(recovery, "contradictory_exposure"));
    result["possible_exposure"] = exposure;
    // Exposure is tested before absence, so contradictory evidence outweighs a recovery that
    // completed and found no order. In all the endings below accepted stays false.
    if (exposure) {
        result["status"] = "possible_exposure_unresolved";
        result["reason"] = "conflicting_submission_evidence";
    } else if (truthy(record_value(recovery, "completed")) && truthy(record_value(recovery, "absence_confirmed"))) {
        result["status"] = "no_exposure_established";
        result["reason"] = "no_acceptance_evidence_after_recovery";
    } else {
        result["status"] = "acceptance_unconfirmed";
        result["reason"] = "placement_deduction_not_yet_observed";
    }
    return result;
}

// Besides the mark this sets the action to pause. The paused state then makes
// settlement_integrity_issues refuse at once and keeps assess_settlement_validation from
// validating.
SettlementCycle& pause_cycle_for_reconciliation(SettlementCycle& cycle, const std::string& reason,
                                                const Json& diagnostics) {
    write_integrity_mark(cycle, INTEGRITY_STATE_RECONCILIATION_PAUSED, reason, diagnostics);
    cycle.set("action", "pause");
    return cycle;
}

// Unlike a pause, this leaves the action as it is, and settlement validation does not test for
// this state, so a recovering cycle can still be validated.
SettlementCycle& mark_cycle_recovering(SettlementCycle& cycle, const std::string& reason, const Json& diagnostics) {
    write_integrity_mark(cycle, INTEGRITY_STATE_RECOVERING, reason, diagnostics);
    return cycle;
}

namespace {

// The panel read again after the press, changed from the reading before it.
std::vector<std::string> post_click_changes(const SettlementCycle& cycle) {
    // Without two snapshot objects there is nothing to compare and the list stays empty. Issues
    // that do not end in "_changed" are dropped, as they do not describe a difference between the
    // readings.
    std::vector<std::string> changes;
    const Json before = cycle.get("active_configuration_before");
    const Json after = cycle.get("active_configuration_after");
    if (before.is_object() && after.is_object())
        for (const std::string& issue : configuration_snapshot_issues(before, after))
            if (issue.ends_with("_changed"))
                changes.push_back(issue);
    return changes;
}

// A panel that changed after the press (a reload back to the page's defaults) says nothing of the
// order already placed once the order's own card shows it as placed.
bool settled_by_card(const std::string& change, const CardAttribution& card) {
    // The excuse holds only for the matching detail: an expiry change needs the card's timeframe
    // and an asset change needs its asset. Any other change stays a contradiction whatever the
    // card shows.
    if (!card.current) return false;
    if (change == "post_click_expiry_changed") return card.timeframe_corroborated;
    if (change == "post_click_asset_changed") return card.asset_matched;
    return false;
}

// Collects every conflict instead of stopping at the first, so the decision can list them all. It
// also writes to supporting_evidence, when a current card agrees with a candidate that did not
// need it.
std::vector<std::string> settlement_contradictions(const SettlementCycle& cycle, const Json& trade_id,
                                                   const CardAttribution& card, const std::string& candidate,
                                                   bool card_required, double balance_profit, double tolerance,
                                                   Json& supporting_evidence) {
    std::vector<std::string> contradictions;
    if (cycle.get("post_placement_balance_status") == POST_PLACEMENT_UNEXPECTED)
        contradictions.emplace_back("post_placement_balance_unexpected");
    if (truthy(cycle.get("settlement_identity_conflict")) || (card.matched && !card.current))
        contradictions.emplace_back("closed_card_trade_identity_conflict");
    if (card.current) {
        // A card with no outcome differs from the candidate too and counts as a conflict. For the
        // profit test below, a draw balance of 100.00 and an observed 108.50 mean a profit of
        // 8.50, so a card showing 8.00 conflicts at a tolerance of 0.02.
        if (card.outcome != candidate)
            contradictions.emplace_back("closed_card_balance_outcome_conflict");
        // A win the card confirms with another profit than the balance's (money from outside
        // landing with it) is no win of this order's.
        else if (candidate == "win" && card.profit &&
                 std::fabs(*card.profit - balance_profit) > tolerance + BALANCE_MATCH_SLACK)
            contradictions.emplace_back("closed_card_balance_profit_conflict");
        else if (!card_required)
            supporting_evidence.push_back("attributed_closed_card");
    }
    const Json history_outcome = cycle.get("history_confirmed_outcome");
    if (is_outcome(history_outcome)) {
        // The lookup tells an absent owner from a recorded one: absent means the history outcome
        // is taken as this order's, while a recorded owner must equal the trade id.
        const auto owner = cycle.find("history_confirmed_trade_id");
        if ((owner ? *owner : trade_id) != trade_id)
            contradictions.emplace_back("history_trade_identity_conflict");
        else if (history_outcome != candidate)
            contradictions.emplace_back("history_balance_outcome_conflict");
    }
    // Before the order's card is read, a later panel change only makes the card required.
    if (card.current)
        for (const std::string& issue : post_click_changes(cycle))
            if (!settled_by_card(issue, card))
                contradictions.push_back(issue);
    return contradictions;
}

}  // namespace

// The gates run in a fixed order, and each early return hands back the decision as filled so far
// with the reason it stopped. Validated becomes true only past the last gate. The cycle is read
// and never written.
Json assess_settlement_validation(const SettlementCycle& cycle, const Json& balance, const Json& balance_status,
                                  const Json& tolerance) {
    // 1. The decision with its initial values.
    const Json trade_id = submitted_value(cycle, "trade_id");
    const auto observed = integrity_finite_number(balance);
    const auto tol = integrity_finite_number(tolerance);
    Json expected = object_with_room(3);
    // The identity's keys spelled out: no key text built per call.
    constexpr std::pair<const char*, std::string_view> expected_keys[] = {
        {"win", "expected_win_balance"}, {"draw", "expected_draw_balance"}, {"loss", "expected_loss_balance"}};
    for (const auto& [outcome, key] : expected_keys) {
        const auto value = integrity_finite_number(submitted_value(cycle, key));
        expected[outcome] = value ? Json(*value) : Json(nullptr);
    }
    // A missing tolerance is taken as zero for this check only; the outcome matching further down
    // refuses to go on without one.
    const bool deduction_valid = placement_deduction_confirmed(cycle, tol.value_or(0.0));
    const CardAttribution card = controller_attribution(cycle, trade_id);
    // The order's own card shows the payout the broker took it at: the win is expected at it.
    Json settlement_payout = nullptr;
    if (card.current && card.payout_rate)
        settlement_payout = payout_settled_by_card(cycle, *card.payout_rate, expected);

    Json d = object_with_room(24);
    d["trade_id"] = trade_id;
    d["observed_balance"] = observed ? Json(*observed) : Json(nullptr);
    d["qualified_post_expiry_balance"] = nullptr;
    d["balance_qualified"] = false;
    d["expected_balances"] = expected;
    d["candidate_outcome"] = nullptr;
    d["matching_outcomes"] = Json::array();
    d["unique_match"] = false;
    d["required_evidence"] = Json::array({"qualified_post_expiry_balance"});
    d["deduction_observed"] = truthy(cycle.get("placement_deduction_observed"));
    d["deduction_valid"] = deduction_valid;
    d["closed_card_confirmation_required"] = false;
    d["closed_card_confirmation_used"] = false;
    d["supporting_evidence"] = deduction_valid ? Json::array({"stake_deduction"}) : Json::array();
    d["contradictions"] = Json::array();
    d["validated"] = false;
    d["validation_path"] = nullptr;
    d["reason"] = nullptr;
    d["closed_card_acquisition_allowed"] = false;
    d["closed_validation_purpose"] = nullptr;
    if (!settlement_payout.is_null())
        d["settlement_payout"] = std::move(settlement_payout);

    // 2-4. A completed, fresh post-expiry balance read qualifies.
    if (!observed || !(balance_status == "matched" || balance_status == "stable_mismatch")) {
        // A stable mismatch counts as a completed read just like a match, because the comparison
        // with the expected balances below decides what the figure means.
        d["reason"] = "balance_read_pending";
        return d;
    }
    if (cycle.get("lifecycle_phase") != LIFECYCLE_POST_EXPIRY_SETTLEMENT ||
        !post_expiry_balance_freshness_confirmed(&cycle)) {
        d["reason"] = "settlement_freshness_pending";
        return d;
    }
    d["balance_qualified"] = true;
    d["qualified_post_expiry_balance"] = *observed;

    // 5-7. The one outcome the balance points to.
    if (!tol || *tol < 0 || expected["win"].is_null() || expected["draw"].is_null() || expected["loss"].is_null()) {
        // Zero is a valid tolerance, a negative one is not. All three expected balances are
        // needed, since a unique match means nothing while one of the outcomes cannot be compared.
        d["reason"] = "expected_outcome_balance_unavailable";
        return d;
    }
    const std::vector<std::string> matches = matching_balance_outcomes(expected, *observed, *tol);
    d["matching_outcomes"] = matches;
    d["unique_match"] = matches.size() == 1;
    if (matches.size() != 1) {
        d["reason"] = matches.empty() ? "unexpected_outcome_balance" : "ambiguous_outcome_balance";
        return d;
    }
    const std::string& candidate = matches.front();
    const double draw_balance = expected["draw"].get<double>();
    // With no confirmed deduction, a win has to show as a balance strictly above the draw balance,
    // which is the level from before the trade.
    if (candidate == "win" && !deduction_valid && !(*observed > draw_balance)) {
        d["reason"] = "winning_balance_not_above_pre_trade";
        return d;
    }

    // 8. The evidence the candidate needs.
    d["candidate_outcome"] = candidate;
    // A panel that changed after the press (the user's reload back to the page's defaults) leaves
    // the order's own card to say how it was placed.
    const bool card_required =
        candidate == "loss" || (candidate == "draw" && !deduction_valid) || !post_click_changes(cycle).empty();
    // From 100 with a stake of 10, the balance is 90 both after the deduction and after a loss, so
    // it cannot tell a loss from an unsettled order. A draw without a seen deduction has the same
    // problem at 100. Both need the card.
    d["closed_card_confirmation_required"] = card_required;
    if (card_required) {
        d["required_evidence"].push_back("attributed_closed_card_confirmation");
        // The classifier is handed the decision itself, so the candidate and the card requirement
        // have to be stored before this call.
        const auto purpose = classify_closed_validation_purpose(d);
        d["closed_validation_purpose"] = purpose ? Json(*purpose) : Json(nullptr);
    }
    // For a draw the deduction is what proves that the balance left 100 and came back, so it moves
    // from the supporting evidence to the required evidence.
    if (candidate == "draw" && deduction_valid) {
        d["supporting_evidence"] = Json::array();
        d["required_evidence"].push_back("stake_deduction");
    }

    // 9-10. Every known contradiction vetoes.
    const std::vector<std::string> contradictions =
        settlement_contradictions(cycle, trade_id, card, candidate, card_required, *observed - draw_balance, *tol,
                                  d["supporting_evidence"]);
    d["contradictions"] = contradictions;
    // Contradictions are settled before the pending card is considered, so a conflicting cycle is
    // not told to go and acquire one.
    if (!contradictions.empty()) {
        d["reason"] = "contradictory_settlement_evidence";
        return d;
    }
    // 11. A paused cycle stays paused.
    if (record_value(cycle.get("trade_integrity"), "state") == INTEGRITY_STATE_RECONCILIATION_PAUSED) {
        d["reason"] = "trade_reconciliation_paused";
        return d;
    }
    // 12. The card the candidate needs has not been attributed yet.
    if (card_required && !card.current) {
        // The reason carries the candidate, as in "loss_closed_card_confirmation_pending". This is
        // the one exit that allows the card to be acquired, after which the assessment can be run
        // again.
        d["reason"] = candidate + "_closed_card_confirmation_pending";
        d["closed_card_acquisition_allowed"] = true;
        return d;
    }
    // 13. Validated.
    d["validated"] = true;
    // Past the gate above, a required card is also a current one, so "required" equals "used". A
    // card that agreed without being needed appears under supporting evidence instead.
    d["closed_card_confirmation_used"] = card_required;
    // The path names the outcome's usual evidence. A win that needed the card because the panel
    // changed still gets the balance path, and closed_card_confirmation_used shows the difference.
    if (candidate == "win")
        d["validation_path"] = "win_from_qualified_post_expiry_balance";
    else if (candidate == "draw")
        d["validation_path"] = deduction_valid ? "draw_from_balance_and_stake_deduction" : "draw_from_closed_card_fallback";
    else
        d["validation_path"] = "loss_from_balance_and_closed_card";
    return d;
}

// An empty list lets the result through. Otherwise exactly one issue comes back, the first that
// applies, so the order of the tests decides which reason is reported.
std::vector<std::string> settlement_integrity_issues(const SettlementCycle* cycle, const Json& proposed_result) {
    if (!cycle)
        return {"cycle_missing"};
    if (record_value(cycle->get("trade_integrity"), "state") == INTEGRITY_STATE_RECONCILIATION_PAUSED)
        return {"trade_reconciliation_paused"};
    if (cycle->get("post_placement_balance_status") == POST_PLACEMENT_UNEXPECTED)
        return {"post_placement_balance_unexpected"};
    if (!proposed_result.is_object() || !truthy(record_value(proposed_result, "verified")))
        return {"settlement_not_verified"};
    const Json& source = record_value(proposed_result, "source");
    if (source == "popup")
        return {"popup_not_authoritative"};
    // This only gives history without a baseline its own reason. History with a baseline is still
    // refused by the next test, which admits the broker balance alone.
    if (source == "history" && !truthy(record_value(cycle->get("history_baseline"), "available")))
        return {"history_result_without_baseline"};
    if (source != "broker_balance")
        return {"settlement_requires_qualified_balance"};
    Json observation = cycle->get("settlement_balance_observation");
    // An empty observation leads to a refusal, since it has no completed balance status for the
    // validation to accept.
    if (!observation.is_object())
        observation = Json::object();
    const Json trade_id = submitted_value(*cycle, "trade_id");
    if ((observation.contains("trade_id") ? observation["trade_id"] : trade_id) != trade_id)
        return {"settlement_balance_trade_identity_conflict"};
    // The decision is worked out again from the recorded observation, so the verified flag of the
    // proposed result is not enough by itself. The tolerance of 0.02 applies only when the key is
    // absent; a recorded null is passed on and refused.
    const Json decision = assess_settlement_validation(
        *cycle, record_value(observation, "balance"), record_value(observation, "status"),
        observation.contains("tolerance") ? observation["tolerance"] : Json(0.02));
    if (!truthy(decision["validated"]))
        return {integrity_text(decision["reason"])};
    // The proposal must also name the outcome that was validated: a proposed draw is refused when
    // the balance proves a win.
    if (decision["candidate_outcome"] != record_value(proposed_result, "outcome"))
        return {"contradictory_settlement_evidence"};
    return {};
}

}  // namespace varnix
