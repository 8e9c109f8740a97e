/*
 * Settles one expired order by choosing between two kinds of proof, the account balance and the
 * order's own Closed card, and copies the result into the cycle only after an integrity gate. Each
 * call of the collection makes one pass and returns null while proof is lacking, so the caller
 * calls it again. Between passes the state lives in the cycle, mostly in its
 * `settlement_controller` section, where the episode functions keep the start, the banked seconds
 * and the status of the card search. Elapsed time is always banked before a status or flag that
 * stops the count is written.
 */
#include "trading/cycle/settlement_verification.hpp"

#include <algorithm>

#include "foundation/app_errors.hpp"
#include "foundation/record_fields.hpp"
#include "page/page_errors.hpp"
#include "trading/cycle/balance_evidence.hpp"
#include "trading/cycle/broker_balance_reconciliation.hpp"
#include "trading/cycle/closed_card_attribution.hpp"
#include "trading/cycle/settlement_support.hpp"
#include "trading/session/trade_integrity.hpp"
#include "trading/tradeworks/price_trace_analysis.hpp"
#include "trading/tradeworks/trade_results.hpp"

namespace varnix {

using namespace settlement_support;

namespace {

// The decision allows the card path: the cycle asks for Closed-history recovery and the balance is
// a qualified, unique match that only the card can confirm.
bool card_path_conditions(const SettlementCycle& cycle, const Json& decision) {
    return truthy(cycle.get("closed_history_recovery_required")) &&
           truthy(record_value(decision, "closed_card_acquisition_allowed")) &&
           truthy(record_value(decision, "balance_qualified")) && truthy(record_value(decision, "unique_match"));
}

// Judges again the balance and status already stored in the cycle, so the collection can choose
// its path before it makes a balance read of its own.
Json saved_decision(const SettlementCycle& cycle, double tolerance) {
    const Json saved = cycle.get("settlement_balance_observation");
    return assess_settlement_validation(cycle, record_value(saved, "balance"), record_value(saved, "status"),
                                        tolerance);
}

// Banks the running stretch and stops it.
double bank_active_time(SettlementWindow& window, SettlementCycle& cycle, SettlementRecord& controller) {
    // Read before the stretch start is cleared, since the sum needs it. With 4 s banked, a stretch
    // begun at 100 and a clock at 103, this gives 7 s, and 8 of the 15 s remain.
    const double active = closed_recovery_active_elapsed(window, cycle);
    controller.set("closed_recovery_active_elapsed_seconds", active);
    // Null, not removed: with the key absent, the elapsed time would count again from the
    // episode's start on top of the seconds just banked.
    controller.set("closed_recovery_active_started_monotonic", nullptr);
    controller.set("closed_recovery_remaining_seconds", std::max(0.0, CLOSED_CARD_RECOVERY_WINDOW_SECONDS - active));
    return active;
}

// Both counters are 0 until a first attempt or refresh is recorded. The events that carry them
// merge this object into their own data.
Json episode_counts(const SettlementRecord& controller) {
    return Json{{"resolution_attempts", whole(controller.get("closed_card_resolution_attempts"))},
                {"closed_refresh_attempts", whole(controller.get("closed_card_refresh_attempts"))}};
}

// Keeps an unproved result visible in the cycle without letting it pass for an outcome. When no
// result object was produced, an unresolved placeholder is stored, so readers of `trade_result`
// still find its usual fields.
void store_unresolved_result(SettlementCycle& cycle, const Json& result) {
    const Json stored = result.is_object()
                            ? result
                            : make_trade_result(std::nullopt, std::nullopt, nullptr, "broker_balance", false, "unresolved");
    cycle.set("trade_result", stored);
    cycle.set("result_source", record_value(stored, "source"));
    cycle.set("result_verification", record_value(stored, "verification"));
    cycle.set("price_trace_outcome", record_value(stored, "price_trace_outcome"));
    // Forced whatever the result says: a result that reaches this point may name an outcome, but
    // it was not accepted, and a true flag would make the next check return it as settled.
    cycle.set("result_verified", false);
    cycle.set("outcome", nullptr);
}

}  // namespace

// Adds the running stretch, if there is one, to the seconds already banked. It changes nothing, so
// it can be called at any point; only banking makes a stretch permanent.
double closed_recovery_active_elapsed(const SettlementCycle& cycle, double now) {
    // Its few fields read from the live section: a copy of the whole controller (the attempts'
    // records and the card evidence) would cost more than the rest of a settlement step.
    const std::optional<SettlementRecord> controller = cycle.section("settlement_controller");
    if (!controller) return 0.0;
    const auto started = number_of(controller->get("closed_recovery_started_monotonic"));
    // The seconds of earlier stretches. This is the whole answer while the episode is suspended,
    // completed or exhausted, so time spent in those states is never counted.
    double active = number_of(controller->get("closed_recovery_active_elapsed_seconds")).value_or(0.0);
    const Json status = controller->get("closed_validation_status");
    const bool running = started && !truthy(controller->get("closed_recovery_suspended")) &&
                         status != "completed" && status != "exhausted";
    if (running) {
        // A stretch start cleared to null means the episode is stopped; only an absent one falls
        // back to the episode's start.
        const bool has_stretch = controller->contains("closed_recovery_active_started_monotonic");
        // The key's presence is tested apart from its value because a null and a missing start
        // mean different things here.
        const auto stretch =
            has_stretch ? number_of(controller->get("closed_recovery_active_started_monotonic")) : started;
        // With 4 s banked and a stretch begun at 284, a clock at 286 gives 6 s.
        if (stretch) active += now - *stretch;
    }
    // A recorded start later than `now` would make the sum negative; such an episode counts as
    // having used no time.
    return std::max(0.0, active);
}

double closed_recovery_active_elapsed(const SettlementWindow& window, const SettlementCycle& cycle) {
    return closed_recovery_active_elapsed(cycle, monotonic(window));
}

// Can be called on every pass that takes the card path: the first call starts the clock, later
// ones only fill in missing fields, and a suspended episode keeps its suspension. The clock is not
// restarted, so repeated checks cannot stretch the 15 s window.
std::string begin_closed_validation_episode(SettlementWindow& window, SettlementCycle& cycle, const Json& decision,
                                            bool evidence_recovery) {
    auto controller = controller_of(cycle);
    Json purpose = controller.get("closed_validation_purpose");
    // A purpose already stored wins over the decision given now, so an episode keeps one purpose
    // even if later balances would classify it differently.
    if (!purpose.is_string()) {
        // The given decision is judged where it is; only the cycle's own is read (copied) out.
        const auto classified = decision.is_object()
                                    ? classify_closed_validation_purpose(decision, evidence_recovery)
                                    : classify_closed_validation_purpose(cycle.get("settlement_validation"),
                                                                         evidence_recovery);
        // A decision that fits no purpose still gets an episode, as evidence recovery. A string is
        // therefore stored in every case, which the final conversion and the completion check rely
        // on.
        purpose = classified ? *classified : std::string(CLOSED_VALIDATION_EVIDENCE_RECOVERY);
        controller.set("closed_validation_purpose", purpose);
    }
    const double now = monotonic(window);
    // The start time, not the purpose, tells whether an episode exists, so a purpose stored
    // beforehand does not keep the clock from starting.
    if (!episode_started(cycle)) {
        controller.update(record_of({{"closed_recovery_started_monotonic", now},
                                     {"closed_recovery_active_elapsed_seconds", 0.0},
                                     {"closed_recovery_active_started_monotonic", now},
                                     {"closed_recovery_remaining_seconds", CLOSED_CARD_RECOVERY_WINDOW_SECONDS},
                                     {"closed_recovery_suspended", false},
                                     {"closed_validation_status", "active"}}));
        controller.setdefault("closed_validation_page_unavailable_interruptions", 0);
        // The episode's start stands in for the last refresh, at active second 0, unless a refresh
        // time is already recorded.
        controller.setdefault("last_closed_card_refresh_monotonic", now);
        controller.setdefault("last_closed_card_refresh_active_seconds", 0.0);
        log_event(window, "closed_validation_started", RESULT_RECOVERY,
                  Json{{"trade_id", trade_id_of(cycle)}, {"purpose", purpose}});
    } else if (!truthy(controller.get("closed_recovery_suspended"))) {
        controller.setdefault("closed_recovery_active_elapsed_seconds", 0.0);
        // Falls back to the episode's start, the same rule the elapsed time uses for a missing
        // stretch start.
        controller.setdefault("closed_recovery_active_started_monotonic",
                              controller.get("closed_recovery_started_monotonic"));
        controller.setdefault("closed_validation_status", "active");
    }
    return purpose.get<std::string>();
}

// Stops the clock for a page outage. Returns true when the episode is suspended afterwards, and
// false only when none has begun.
bool suspend_closed_validation_episode(SettlementWindow& window, SettlementCycle& cycle, const std::string& reason) {
    if (!episode_started(cycle)) return false;
    auto controller = controller_of(cycle);
    // A repeated call keeps the first suspension's time and reason, and does not count a second
    // interruption for the same outage.
    if (truthy(controller.get("closed_recovery_suspended"))) return true;
    const double now = monotonic(window);
    // Banked while the suspended flag is still off. Once it is set, the running stretch no longer
    // counts, and the seconds since the last start would be lost.
    const double active = bank_active_time(window, cycle, controller);
    const double remaining = std::max(0.0, CLOSED_CARD_RECOVERY_WINDOW_SECONDS - active);
    controller.update(Json{{"closed_recovery_suspended", true},
                           {"closed_recovery_suspended_at_monotonic", now},
                           {"closed_recovery_suspension_reason", reason},
                           {"closed_validation_status", "suspended_page_unavailable"},
                           {"closed_validation_page_unavailable_interruptions",
                            whole(controller.get("closed_validation_page_unavailable_interruptions")) + 1},
                           {"closed_recovery_last_suspension",
                            Json{{"reason", reason},
                                 {"suspended_at_monotonic", now},
                                 {"active_elapsed_seconds", active},
                                 {"remaining_seconds", remaining}}}});
    Json data{{"trade_id", trade_id_of(cycle)},
              {"purpose", controller.get("closed_validation_purpose")},
              {"active_elapsed_seconds", active},
              {"remaining_seconds", remaining}};
    data.update(episode_counts(controller));
    log_event(window, "closed_validation_suspended_page_unavailable", RESULT_RECOVERY, data, "WARNING");
    return true;
}

// Opens a new stretch at the current clock and leaves the banked seconds alone, so the outage
// falls between two stretches. An episode begun at 100 and suspended at 104 has 4 s banked and 11
// left; resumed at 284, it stands at 6 s when the clock shows 286.
bool resume_closed_validation_episode(SettlementWindow& window, SettlementCycle& cycle) {
    auto controller = controller_of(cycle);
    // Without a suspended episode nothing is touched; restarting a stretch that is running would
    // drop its seconds so far.
    if (!episode_started(cycle) || !truthy(controller.get("closed_recovery_suspended"))) return false;
    controller.update(Json{{"closed_recovery_suspended", false},
                           {"closed_recovery_suspended_at_monotonic", nullptr},
                           {"closed_recovery_suspension_reason", nullptr},
                           {"closed_recovery_active_started_monotonic", monotonic(window)},
                           {"closed_validation_status", "active"}});
    Json data{{"trade_id", trade_id_of(cycle)},
              {"purpose", controller.get("closed_validation_purpose")},
              {"remaining_seconds", controller.get("closed_recovery_remaining_seconds")}};
    data.update(episode_counts(controller));
    log_event(window, "closed_validation_resumed", RESULT_RECOVERY, data);
    return true;
}

// Closes the episode once a result has been accepted. Returns false when no purpose was ever
// fixed, as for a settlement that never needed an episode, and the caller can ignore that.
bool complete_closed_validation_episode(SettlementWindow& window, SettlementCycle& cycle) {
    auto controller = controller_of(cycle);
    if (!controller.get("closed_validation_purpose").is_string()) return false;
    // Already closed: the banked time stays and the event is not logged twice.
    if (controller.get("closed_validation_status") == "completed") return true;
    // Must come before the status changes, because a completed episode no longer counts its
    // running stretch.
    const double active = bank_active_time(window, cycle, controller);
    controller.set("closed_validation_status", "completed");
    log_event(window, "closed_validation_completed", RESULT_RECOVERY,
              record_of({{"trade_id", trade_id_of(cycle)},
                         {"purpose", controller.get("closed_validation_purpose")},
                         {"active_elapsed_seconds", active}}));
    return true;
}

// Not a plain query: the first time a limit is met it stops the clock, writes the reason into the
// controller and the cycle, and logs a warning. Later calls return true without rewriting any of
// it.
bool closed_card_recovery_exhausted(SettlementWindow& window, SettlementCycle& cycle) {
    if (!episode_started(cycle)) return false;
    auto controller = controller_of(cycle);
    // A suspended episode is not exhausted, however long the outage lasts; its limits are looked
    // at again after it resumes.
    if (truthy(controller.get("closed_recovery_suspended"))) return false;
    const bool marked = truthy(controller.get("closed_card_recovery_exhausted"));
    const double active = closed_recovery_active_elapsed(window, cycle);
    Json cause = nullptr;
    // Attempts are tested first, so they name the cause when both limits are met. Three attempts
    // at 10.5 s give "attempt_limit"; two attempts at exactly 15 s give "deadline".
    if (whole(controller.get("closed_card_resolution_attempts")) >= CLOSED_CARD_RECOVERY_MAX_ATTEMPTS)
        cause = "attempt_limit";
    else if (active >= CLOSED_CARD_RECOVERY_WINDOW_SECONDS)
        cause = "deadline";
    // The stored mark alone also counts as exhausted; if neither limit is met then, the cause
    // stays null in the record and the event.
    if (cause.is_null() && !marked) return false;
    if (marked && controller.get("closed_validation_status") == "exhausted") return true;

    // Banked before the status becomes "exhausted", which ends the count; the event below reports
    // the value stored here.
    bank_active_time(window, cycle, controller);
    // Read before the cycle update below, which overwrites `broker_balance_reconciliation`. Taken
    // later, the fallback would name the exhaustion itself instead of what blocked the card.
    Json blocker = controller.get("closed_card_blocker");
    if (!truthy(blocker)) blocker = cycle.get("broker_balance_reconciliation");
    controller.update(Json{{"closed_validation_status", "exhausted"},
                           {"closed_card_recovery_exhausted", true},
                           {"state", "closed_card_attribution_unresolved"},
                           {"closed_card_recovery_limit",
                            Json{{"cause", cause},
                                 {"max_attempts", CLOSED_CARD_RECOVERY_MAX_ATTEMPTS},
                                 {"max_refreshes", CLOSED_CARD_RECOVERY_MAX_REFRESHES},
                                 {"refresh_interval_seconds", CLOSED_CARD_RECOVERY_REFRESH_INTERVAL_SECONDS},
                                 {"poll_interval_seconds", CLOSED_CARD_RECOVERY_POLL_SECONDS},
                                 {"max_seconds", CLOSED_CARD_RECOVERY_WINDOW_SECONDS},
                                 {"blocker", blocker}}}});
    cycle.update(Json{{"recovery_status", "closed_card_attribution_unresolved"},
                      {"broker_balance_reconciliation", "closed_card_attribution_unresolved"},
                      {"reconciliation_wait_reason", "closed_card_attribution_unresolved: " + integrity_text(blocker)}});
    // A flag apart from the status, so the warning is still logged once if the status changes and
    // the episode is marked again.
    if (!truthy(controller.get("closed_validation_exhausted_logged"))) {
        controller.set("closed_validation_exhausted_logged", true);
        Json data{{"trade_id", trade_id_of(cycle)},
                  {"purpose", controller.get("closed_validation_purpose")},
                  {"cause", cause},
                  {"active_elapsed_seconds", controller.get("closed_recovery_active_elapsed_seconds")}};
        data.update(episode_counts(controller));
        log_event(window, "closed_validation_exhausted", RESULT_RECOVERY, data, "WARNING");
    }
    return true;
}

void remember_qualified_settlement_candidate(SettlementCycle& cycle, const Json& decision) {
    const Json contradictions = record_value(decision, "contradictions");
    // All three conditions must hold, or the earlier candidate stays as it was: a weaker decision
    // never replaces or clears it. Contradictions that are not a list count as none.
    if (!truthy(record_value(decision, "balance_qualified")) || !truthy(record_value(decision, "unique_match")) ||
        (contradictions.is_array() && !contradictions.empty())) {
        return;
    }
    // The section's one copy moves into the candidate (its epoch taken first).
    Json freshness = cycle.get("settlement_freshness");
    Json epoch = record_value(freshness, "epoch");
    // Replaces any earlier candidate. Its usable flag starts true here and is judged again against
    // the current decision on each check that gets as far as step 6.
    cycle.set("historical_settlement_candidate",
              record_of({{"trade_id", trade_id_of(cycle)},
                         {"candidate_outcome", record_value(decision, "candidate_outcome")},
                         {"balance", record_value(decision, "qualified_post_expiry_balance")},
                         {"established_at", integrity_now()},
                         {"epoch", std::move(epoch)},
                         {"freshness", std::move(freshness)},
                         {"current_context_usable", true}}));
}

// Does no checking itself: the caller must have passed the integrity gate first. Once the result's
// verified flag is in the cycle, a later collection returns the stored result at once, so this
// also ends the checks for the order.
void apply_verified_settlement_result(SettlementWindow& window, SettlementCycle& cycle, const Json& result) {
    cycle.set("trade_result", result);
    cycle.update(Json{{"payout", record_value(result, "payout")},
                      {"profit", record_value(result, "profit")},
                      {"trade_result_payout", record_value(result, "payout")},
                      {"trade_result_profit", record_value(result, "profit")},
                      {"outcome", record_value(result, "outcome")},
                      {"price_trace_outcome", record_value(result, "price_trace_outcome")},
                      {"result_source", record_value(result, "source")},
                      {"result_verified", truthy(record_value(result, "verified"))},
                      {"result_verification", record_value(result, "verification")}});
    auto controller = controller_of(cycle);
    controller.update(Json{{"state", "verified"},
                           {"verified_source", record_value(result, "source")},
                           {"verified_at", integrity_now()},
                           {"last_evidence", record_value(result, "verification")}});
    // Stops the episode's clock if one was running; its false return for an order without an
    // episode is no error here.
    complete_closed_validation_episode(window, cycle);
    record_submission_acceptance(window, cycle);
}

// Makes one pass and does not loop. Null means that nothing was applied: the order is paused,
// suspended, exhausted or still short of proof, and the controller and cycle say which. Errors
// other than browser failures in the balance read are passed on to the caller.
Json collect_trade_settlement_evidence(SettlementWindow& window, SettlementCycle& cycle, bool include_price_trace) {
    // One margin handed to the balance, card and win checks, so that they do not judge the same
    // amounts differently.
    constexpr double tolerance = 0.02;
    // 1.
    if (truthy(cycle.get("result_verified"))) return cycle.get("trade_result");
    if (cycle.get("action") == "pause") return nullptr;
    // The page is out of reach, so this pass ends before it counts as a check or reads anything;
    // resuming the episode opens the way again.
    if (truthy(controller_value(cycle, "closed_recovery_suspended"))) return nullptr;
    // Tested before the counters below change. The call may itself mark the episode exhausted, so
    // this pass can be the one that ends the search.
    if (closed_card_recovery_exhausted(window, cycle)) return nullptr;

    // 2.
    auto controller = controller_of(cycle);
    controller.set("state", "checking");
    // Counts passes of this function, not card reads, which have their own counter and limit.
    controller.set("attempts", whole(controller.get("attempts")) + 1);
    controller.set("last_checked_at", integrity_now());
    cached_closed_card_attribution(window, cycle);

    // 3.
    Json decision = saved_decision(cycle, tolerance);
    // Once an episode has begun the card path is kept, even if the saved decision no longer meets
    // the conditions, and the balance step below is skipped.
    bool card_path = episode_started(cycle) || card_path_conditions(cycle, decision);

    // 4.
    Json result = nullptr;
    if (!card_path) {
        try {
            result = resolve_result_from_broker_balance(window, &cycle, tolerance);
        } catch (const std::exception& error) {
            // Only a lost or undriveable page is turned into an unresolved balance here. Any other
            // exception is rethrown, so it does not pass for missing evidence.
            if (!dynamic_cast<const BrowserAutomationError*>(&error) && !dynamic_cast<const BrowserSessionError*>(&error))
                throw;
            const std::string type = page_detail::failure_type_name(error);
            op(window.settlement.record_connection_stability_failure, "record_connection_stability_failure")(
                "browser_page_integration", Json{{"error_type", type}, {"error", error.what()}});
            log_event(window, "settlement_balance_read_failed", RESULT_RECOVERY,
                      Json{{"trade_id", trade_id_of(cycle)}, {"error_type", type}, {"error", error.what()}}, "WARNING");
            // With no balance to judge, the validation runs on null and "unresolved", and the pass
            // goes on to the later steps instead of ending at the failed read.
            result = validate_settlement_balance(window, cycle, nullptr, "unresolved", tolerance);
        }
        const Json stored = cycle.get("settlement_validation");
        // The decision left in the cycle after the balance step replaces the one made from the
        // earlier observation; without one, the earlier decision stands.
        if (stored.is_object()) decision = stored;
        // A result from the balance keeps the card path closed, so an episode opens only when the
        // balance fits an outcome that still needs its card.
        card_path = result.is_null() && card_path_conditions(cycle, decision);
    } else {
        // The balance step was skipped, so the decision used in this pass is stored here for later
        // readers.
        cycle.set("settlement_validation", decision);
    }

    // 5.
    if (card_path) {
        // Comes before the attempt below, which needs a started clock to measure its spacing and
        // the time left.
        begin_closed_validation_episode(window, cycle, decision);
        auto recovery = cycle.get("platform_recovery");
        if (!recovery.is_object()) recovery = Json::object();
        recovery["balance_completed"] = true;
        cycle.set("platform_recovery", recovery);
    }

    // 6.
    Json candidate = cycle.get("historical_settlement_candidate");
    if (candidate.is_object()) {
        const Json contradictions = record_value(decision, "contradictions");
        // A candidate stays on record when it stops fitting, but is marked unusable: it must
        // belong to this order, and the current balance must be qualified and free of
        // contradictions. A later pass can make it usable again.
        candidate["current_context_usable"] = record_value(candidate, "trade_id") == trade_id_of(cycle) &&
                                               truthy(record_value(decision, "balance_qualified")) &&
                                               !(contradictions.is_array() && !contradictions.empty());
        cycle.set("historical_settlement_candidate", candidate);
    }

    // 7.
    const double active = closed_recovery_active_elapsed(window, cycle);
    const auto last_attempt_active = number_of(controller.get("last_closed_card_recovery_active_seconds"));
    const bool attempted = !controller.get("last_closed_card_recovery_monotonic").is_null();
    // Spacing is measured in active time, so an outage does not make an attempt due by itself.
    // After an attempt at 0.4 s, a check at 4.9 s is too early (4.5 s) and one at 5.4 s is due. A
    // first attempt, or one without a recorded active time, is due at once.
    const bool due = !attempted || !last_attempt_active ||
                     active - *last_attempt_active >= CLOSED_CARD_RECOVERY_REFRESH_INTERVAL_SECONDS;
    if (result.is_null() && card_path && due &&
        whole(controller.get("closed_card_resolution_attempts")) < CLOSED_CARD_RECOVERY_MAX_ATTEMPTS) {
        // Both times are written before the card read, so an attempt that throws still holds back
        // the next one.
        controller.set("last_closed_card_recovery_monotonic", monotonic(window));
        controller.set("last_closed_card_recovery_active_seconds", active);
        log_event(window, "closed_card_recovery_started", RESULT_RECOVERY,
                  Json{{"trade_id", trade_id_of(cycle)}, {"history_baseline", cycle.get("history_baseline")}}, "WARNING");
        const double started = perf_counter(window);
        result = resolve_closed_card_assisted_settlement(window, cycle, tolerance);
        // Read after the attempt, which was given the cycle, so timings stored meanwhile are kept.
        Json timings = cycle.get("timings");
        if (!timings.is_object()) timings = Json::object();
        timings["closed_card_recovery_time"] = perf_counter(window) - started;
        cycle.set("timings", timings);
    }

    // 8.
    if (cycle.get("action") == "pause") return nullptr;

    // 9.
    if (result.is_object()) {
        if (include_price_trace) {
            // Runs ahead of the gate, so whatever it adds to the result is judged and stored with
            // it.
            reconcile_trade_result_with_price_trace(result, integrity_text(submitted_value(cycle, "direction")),
                                                    cycle.get("price_trace"));
        }
        controller.set("last_evidence", record_value(result, "verification"));
    }

    // 10. A win the balance proved is checked once against its own Closed card, which may veto it.
    if (result.is_object() && truthy(result["verified"]) && record_value(result, "outcome") == "win") {
        // A contradiction reaches the gate through what is recorded in the cycle, so this has to
        // run before the issues are collected; afterwards, a win the card denies would be applied.
        check_win_against_closed_card(window, cycle, tolerance);
    }
    if (result.is_object() && truthy(result["verified"]) && is_outcome(record_value(result, "outcome"))) {
        const std::vector<std::string> issues = settlement_integrity_issues(&cycle, result);
        if (!issues.empty()) {
            // A single issue is enough to hold the result back. The first becomes the reason, and
            // the full list is kept with the proposed result. The result is not applied, so the
            // next pass tries again.
            mark_cycle_recovering(cycle, issues.front(), Json{{"settlement_issues", issues}, {"proposed_result", result}});
            controller.set("state", "awaiting_integrity_evidence");
            return nullptr;
        }
        apply_verified_settlement_result(window, cycle, result);
        return result;
    }

    // 11.
    controller.set("state", "awaiting_settlement");
    // Reached with no result, one that is not verified, or one whose outcome is not an accepted
    // kind; the order keeps waiting.
    store_unresolved_result(cycle, result);
    return nullptr;
}

}  // namespace varnix
