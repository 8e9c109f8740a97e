/*
 * Takes an order whose result could not be verified through recovery checks, a parked pause and a
 * later Resume. Recovery runs the settlement check repeatedly and then turns what it found into
 * continue, break, an unaccepted submission or a pause. A pause stores the order in the window's
 * pending slot, sets the window's flags and queues one alert; Resume takes the order from that
 * slot, tries to prove it again, and accounts and journals it before the slot is released. The
 * cycle is a handle to one shared record, so the slot, the worker and the queued alert all write
 * to the same data. In the check, refresh and resume steps, browser failures are caught and
 * recorded, while other exceptions pass up to the caller.
 */
#include "trading/cycle/reconciliation_pause.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>

#include "foundation/app_errors.hpp"
#include "page/page_errors.hpp"
#include "trading/cycle/balance_evidence.hpp"
#include "trading/cycle/broker_balance_reconciliation.hpp"
#include "trading/cycle/closed_list_proof.hpp"
#include "trading/cycle/settlement_support.hpp"
#include "trading/cycle/settlement_verification.hpp"
#include "trading/session/outcome_application.hpp"
#include "trading/session/session_console.hpp"
#include "trading/session/trade_integrity.hpp"

namespace varnix {

using namespace settlement_support;

namespace {

// Stands in as the alert key for an order without a trade id, so that such an order is also
// alerted once rather than at each pause.
constexpr const char* CURRENT_TRADE = "current trade";
constexpr const char* CONTEXT_REACQUIRED = "active_trade_context_reacquired";

// The settlement controller keys a manual Resume clears, so the Closed validation starts afresh;
// the refresh count and the interruption count stay.
constexpr const char* CLOSED_BUDGET_KEYS[] = {
    "closed_recovery_started_monotonic",       "closed_card_recovery_exhausted",
    "closed_card_no_progress_attempts",        "closed_card_context_recovery_attempted",
    "last_closed_card_recovery_monotonic",     "last_closed_card_recovery_active_seconds",
    "last_closed_card_refresh_active_seconds", "closed_recovery_active_elapsed_seconds",
    "closed_recovery_active_started_monotonic", "closed_recovery_remaining_seconds",
    "closed_recovery_suspended",               "closed_recovery_suspended_at_monotonic",
    "closed_recovery_suspension_reason",       "closed_validation_purpose",
    "closed_validation_status",                "closed_validation_exhausted_logged"};

// A stop that waits for the open order's result keeps the recovery going to its own bounds.
bool running(const SettlementWindow& window) {
    // A stopped window normally ends the recovery here. The line below makes the one exception,
    // and an unset open_order_awaited callback counts as nobody waiting.
    if (is_running(window) && !is_stopped(window)) return true;
    return window.settlement.open_order_awaited && window.settlement.open_order_awaited();
}

// Gives back a separate JSON object, with a missing or non-object value read as empty. Changes to
// it reach the cycle only when the caller sets "platform_recovery" again.
Json platform_recovery_of(const SettlementCycle& cycle) {
    Json recovery = cycle.get("platform_recovery");
    return recovery.is_object() ? recovery : Json::object();
}

// Merges at the top level: a key in values replaces the one of the same name and the others stay,
// so setting "state" leaves the lists of attempts alone. A nested object would be replaced whole.
void update_platform_recovery(SettlementCycle& cycle, const Json& values) {
    Json recovery = platform_recovery_of(cycle);
    recovery.update(values);
    cycle.set("platform_recovery", recovery);
}

bool holds(const std::optional<SettlementCycle>& slot, const SettlementCycle& cycle) {
    return slot && slot->is(cycle);
}

// The acceptance assessment after the recovery evidence was brought up to date.
Json update_submission_recovery(SettlementWindow& window, SettlementCycle& cycle) {
    return op(window.settlement.update_submission_recovery_evidence, "update_submission_recovery_evidence")(cycle);
}

// Runs one settlement check and gives its evidence, or null when nothing was found or the browser
// failed. The submission evidence is brought up to date on each way out, also before a rethrow, so
// that the acceptance status never lags behind the last check.
Json check_settlement(SettlementWindow& window, SettlementCycle& cycle) {
    Json result = nullptr;
    try {
        result = collect_trade_settlement_evidence(window, cycle, false);
    } catch (const std::exception& error) {
        // Only a browser failure is turned into a null result, which the loop reads as "not yet"
        // and checks again. Anything else is rethrown, since retrying would hide it.
        if (!is_browser_failure(error)) {
            update_submission_recovery(window, cycle);
            throw;
        }
        const std::string type = page_detail::failure_type_name(error);
        op(window.settlement.record_connection_stability_failure, "record_connection_stability_failure")(
            "browser_page_integration", Json{{"error_type", type}, {"error", error.what()}});
        log_event(window, "trade_result_recovery_check_failed", RESULT_RECOVERY,
                  Json{{"trade_id", trade_id_of(cycle)}, {"error_type", type}, {"error", error.what()}}, "WARNING");
    }
    update_submission_recovery(window, cycle);
    return result;
}

// One page refresh of the recovery loop, handing a confirmed outage to page-unavailability recovery.
void refresh_for_recovery(SettlementWindow& window, SettlementCycle& cycle, const std::string& reason) {
    // The probe is taken before the refresh, so that the outage test at the end can weigh the
    // state before it together with the refresh's failure.
    const Json probe = op(window.settlement.probe_target_application_availability,
                          "probe_target_application_availability")(false);
    // The attempt starts as not ready, so a refresh that throws a browser failure is still
    // recorded as a failed attempt, with its error type and text.
    Json attempt{{"reason", reason}, {"page_ready", false}};
    bool ready = false;
    try {
        ready = op(window.settlement.refresh_page, "refresh_varnix_after_failed_check")(RESULT_RECOVERY, reason, &cycle);
    } catch (const std::exception& error) {
        if (!is_browser_failure(error)) throw;
        attempt["error_type"] = page_detail::failure_type_name(error);
        attempt["error"] = error.what();
    }
    attempt["page_ready"] = ready;
    // Read only after the refresh, because the refresh was given the cycle and may have written to
    // it. A copy taken earlier would put old values back at the set below.
    Json recovery = platform_recovery_of(cycle);
    if (!recovery["refresh_attempts"].is_array()) recovery["refresh_attempts"] = Json::array();
    recovery["refresh_attempts"].push_back(attempt);
    recovery["refresh_attempted"] = true;
    recovery["refresh_recovered_page"] = ready;
    cycle.set("platform_recovery", recovery);
    Json data{{"trade_id", trade_id_of(cycle)}};
    data.update(attempt);
    log_event(window, "trade_result_recovery_refresh", RESULT_RECOVERY, data);
    // The outage is confirmed only after a refresh that did not bring the page back; a ready page
    // skips both calls. The extended recovery may itself pause the cycle, which is why the loop
    // tests for that pause right after this function.
    if (!ready && op(window.settlement.confirm_page_unavailable_after_short_recovery,
                     "confirm_page_unavailable_after_short_recovery")(cycle, probe)) {
        op(window.settlement.run_extended_page_unavailable_recovery, "run_extended_page_unavailable_recovery")(cycle);
    }
}

// Tells whether the loop may refresh the page now: inside the recovery window, below the refresh
// limit, a full interval after the last refresh, after at least one attempt to resolve the card,
// and while still running. Times are active seconds of the episode, not wall time. A missing
// marker counts as 0, so the first refresh comes one interval after the episode's start.
bool refresh_due(SettlementWindow& window, SettlementCycle& cycle, double active) {
    const Json controller = cycle.get("settlement_controller");
    const auto marker = number_of(record_value(controller, "last_closed_card_refresh_active_seconds")).value_or(0.0);
    return active < CLOSED_CARD_RECOVERY_WINDOW_SECONDS &&
           whole(record_value(controller, "closed_card_refresh_attempts")) < CLOSED_CARD_RECOVERY_MAX_REFRESHES &&
           active - marker >= CLOSED_CARD_RECOVERY_REFRESH_INTERVAL_SECONDS &&
           whole(record_value(controller, "closed_card_resolution_attempts")) >= 1 && running(window);
}

// Tells whether page-unavailability recovery has already paused this order. The loop passes false
// and so leaves only for the timeout; finish_recovery passes true and also respects a pause for
// failed requalification.
bool paused_by_page_recovery(const SettlementWindow& window, const SettlementCycle& cycle,
                             bool requalification_counts) {
    const Json reason = cycle.get("trade_integrity_reason");
    return page_unavailable_pause_active(window) &&
           (reason == "page_unavailable_timeout" || (requalification_counts && reason == "page_requalification_failed"));
}

// The recovery loop proper: checks until a result, a stop, an exhausted or suspended episode.
Json run_recovery_checks(SettlementWindow& window, SettlementCycle& cycle) {
    Json result = nullptr;
    if (!running(window)) return result;
    // The first check runs before any episode is opened, so a result that is already readable
    // costs no recovery time. Only when it gives null, and no episode has started, is one begun,
    // followed at once by a second check inside it.
    result = check_settlement(window, cycle);
    if (running(window) && result.is_null() && !episode_started(cycle)) {
        begin_closed_validation_episode(window, cycle, cycle.get("settlement_validation"), true);
        update_platform_recovery(cycle, Json{{"balance_completed", true}});
        result = check_settlement(window, cycle);
    }
    while (running(window) && result.is_null()) {
        // A suspended, exhausted or never started episode ends the loop with a null result.
        // finish_recovery then reads the exhausted flag to tell a spent budget from an
        // interruption.
        if (truthy(controller_value(cycle, "closed_recovery_suspended")) ||
            closed_card_recovery_exhausted(window, cycle) || !episode_started(cycle)) {
            break;
        }
        double active = closed_recovery_active_elapsed(window, cycle);
        // At or past the window's end the loop goes back to its tests, among them the exhaustion
        // check, without sleeping. This keeps the length given to the sleep below above zero.
        if (active >= CLOSED_CARD_RECOVERY_WINDOW_SECONDS) continue;
        // The last sleep is cut to what is left of the window: with a poll of 1 second and 0.4
        // seconds left, it sleeps 0.4. The stop test and the active time are both taken anew
        // afterwards, since either may have changed during the sleep.
        sleep_for(window, std::min(CLOSED_CARD_RECOVERY_POLL_SECONDS, CLOSED_CARD_RECOVERY_WINDOW_SECONDS - active));
        if (!running(window)) break;
        active = closed_recovery_active_elapsed(window, cycle);
        if (refresh_due(window, cycle, active)) {
            // The refresh is counted and its time marked before it runs, so one that fails or
            // throws still uses up an attempt and still starts a new interval.
            auto controller = controller_of(cycle);
            controller.set("last_closed_card_refresh_monotonic", monotonic(window));
            controller.set("last_closed_card_refresh_active_seconds", active);
            controller.set("closed_card_refresh_attempts", whole(controller.get("closed_card_refresh_attempts")) + 1);
            refresh_for_recovery(window, cycle, "closed_card_evidence_unresolved");
            if (paused_by_page_recovery(window, cycle, false)) break;
        }
        result = check_settlement(window, cycle);
        // The check may have paused the cycle itself. Going on would keep checking an order that
        // is already parked.
        if (cycle.get("action") == "pause") break;
    }
    return result;
}

// Turns the end of the loop into the cycle's next action. The order of the tests matters: a
// verified result wins even over a stop, a stop wins over a pause, and a pause set by page
// recovery is kept as it is. Only an exhausted episode reaches the final judgement on whether the
// submission was accepted.
SettlementCycle finish_recovery(SettlementWindow& window, SettlementCycle& cycle, const Json& result) {
    if (result.is_object() || truthy(cycle.get("result_verified"))) {
        update_platform_recovery(cycle, Json{{"state", "recovered"}});
        cycle.set("recovery_status", "recovered");
        cycle.set("action", "continue");
        // The slot is released only if it still holds this cycle; another order parked there
        // meanwhile must not be lost.
        if (holds(window.pending_trade_reconciliation_cycle, cycle)) window.pending_trade_reconciliation_cycle.reset();
        return cycle;
    }
    // With a stop the order is not paused: the action becomes "break" and the pending slot is left
    // filled. When the window is not running and no stop was asked for, the order is paused as
    // interrupted instead.
    if (!running(window)) {
        if (is_stopped(window) || stop_requested(window)) {
            cycle.set("action", "break");
            cycle.set("recovery_exit_reason", "stop_requested");
            return cycle;
        }
        return pause_trade_reconciliation(window, cycle, "settlement_recovery_interrupted");
    }
    // Page recovery has already paused the order under its own reason, so no second pause with
    // another reason is laid over it.
    if (paused_by_page_recovery(window, cycle, true)) return cycle;
    if (!truthy(controller_value(cycle, "closed_card_recovery_exhausted")))
        return pause_trade_reconciliation(window, cycle, "settlement_recovery_interrupted");

    Json recovery = cycle.get("submission_recovery");
    if (!recovery.is_object()) recovery = Json::object();
    // Marked completed before the evidence is updated, so that the assessment is made knowing that
    // the search has ended. If it establishes no exposure, the order is finalized as unaccepted;
    // confirmed acceptance pauses as "outcome_unresolved", and any other status is itself the
    // pause reason.
    recovery["completed"] = true;
    cycle.set("submission_recovery", recovery);
    const Json acceptance = update_submission_recovery(window, cycle);
    const Json status = record_value(acceptance, "status");
    if (status == "no_exposure_established") return finalize_unaccepted_submission(window, cycle);
    update_platform_recovery(cycle, Json{{"state", "paused_for_reconciliation"}});
    return pause_trade_reconciliation(window, cycle,
                                      status == "acceptance_confirmed" ? std::string("outcome_unresolved")
                                                                       : integrity_text(status));
}

// Clears the window's recovery flag however the recovery ends.
struct RecoveryFlag {
    SettlementWindow& window;
    explicit RecoveryFlag(SettlementWindow& w) : window(w) { window.is_result_recovery_paused = true; }
    ~RecoveryFlag() { window.is_result_recovery_paused = false; }
    // Copying is barred because the destructor of a copy would clear the flag while the recovery
    // is still running. The destructor sets false rather than the earlier value, so one instance
    // must not be nested in another.
    RecoveryFlag(const RecoveryFlag&) = delete;
    RecoveryFlag& operator=(const RecoveryFlag&) = delete;
};

// The marker of the last refresh goes together with the elapsed time, as both are measured on the
// same active clock. If a marker of 40 stayed while the clock restarted, then at 5 active seconds
// refresh_due would see -35 and hold back refreshes until the clock had passed 40 again.
void reset_closed_budget(SettlementCycle& cycle) {
    auto controller = controller_of(cycle);
    controller.set("closed_card_resolution_attempts", 0);
    for (const char* key : CLOSED_BUDGET_KEYS) controller.pop(key, nullptr);
}

// Orders placed by hand while this one ran moved the balance past what its settlement expects:
// its own card on the Closed list, with the balance those orders' cards explain, proves it (as
// the window's proof after Stop does). A page that does not read leaves the usual retry to it.
bool proven_from_closed_list(SettlementWindow& window, SettlementCycle& cycle) {
    // Any object from the proof counts as proven; the evidence itself is then read from the cycle,
    // not from this return value.
    try {
        return prove_paused_order_from_closed_list(window, cycle).is_object();
    } catch (const std::exception& error) {
        if (!is_browser_failure(error)) throw;
        log_event(window, "closed_list_proof_failed", RESULT_RECOVERY,
                  Json{{"trade_id", trade_id_of(cycle)},
                       {"error_type", page_detail::failure_type_name(error)},
                       {"error", error.what()}},
                  "WARNING");
        return false;
    }
}

// Formats with two decimals, so 8.5 becomes "8.50". The buffer holds 31 characters and the ending
// null; longer text is cut off.
std::string money_text(double amount) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", amount);
    return text;
}

// The terminal's line of a Resume that recorded the paused order.
std::string resumed_line(const SettlementCycle& record) {
    const Json outcome = record.get("outcome");
    // An outcome that is neither win nor loss is worded as a draw. A win shows the profit and a
    // loss shows the placed amount, so a profit of 8.5 reads "a win of 8.50"; a missing number
    // shows as 0.00.
    std::string result = "a draw";
    if (outcome == "win") {
        result = "a win of " + money_text(number_of(record.get("profit")).value_or(0.0));
    } else if (outcome == "loss") {
        result = "a loss of " + money_text(number_of(submitted_value(record, "placed_amount")).value_or(0.0));
    }
    std::string line = "RESUMED | Trade reconciliation resumed: the paused order's result is recorded, " + result + ".";
    if (record.get("result_source") == "closed_card") {
        line += " Its own card on the trading page's Closed list proved it, and the balance agrees with it and "
                "with the orders placed meanwhile.";
    }
    return line;
}

// Carries on with the cycle that the retry returns, not with the one passed in, so callers must
// take the returned record.
SettlementCycle retry_same_intent(SettlementWindow& window, SettlementCycle& cycle) {
    SettlementCycle next = retry_unplaced_submission(window, cycle);
    return op(window.settlement.resolve_submission_attempts, "resolve_submission_attempts")(next);
}

}  // namespace

SettlementCycle recover_trade_result_before_state_update(SettlementWindow& window, SettlementCycle& cycle) {
    // An order already verified or paused is returned untouched. A Resume must therefore set the
    // action away from "pause" before it calls this, or no check would run.
    if (truthy(cycle.get("result_verified")) || cycle.get("action") == "pause") return cycle;
    cycle.set("phase", RESULT_RECOVERY);
    record_submission_acceptance(window, cycle);
    mark_cycle_recovering(cycle, "settlement_evidence_unavailable");
    RecoveryFlag flag(window);
    // Parked before the checks begin, so that the order is already in the slot if the recovery is
    // interrupted or throws.
    window.pending_trade_reconciliation_cycle = cycle;
    Json recovery = platform_recovery_of(cycle);
    // Attempts from an earlier recovery of the same cycle are kept and added to. A manual Resume
    // removes the whole object first and so starts with empty lists.
    if (!recovery.contains("balance_attempts")) recovery["balance_attempts"] = Json::array();
    if (!recovery.contains("refresh_attempts")) recovery["refresh_attempts"] = Json::array();
    recovery["state"] = "recovering";
    cycle.set("platform_recovery", recovery);

    const Json result = run_recovery_checks(window, cycle);
    return finish_recovery(window, cycle, result);
}

SettlementCycle pause_trade_reconciliation(SettlementWindow& window, SettlementCycle& cycle, const std::string& reason,
                                           const Json& diagnostics) {
    pause_cycle_for_reconciliation(cycle, reason, diagnostics);
    window.is_trade_reconciliation_paused = true;
    window.pending_trade_reconciliation_cycle = cycle;
    window.is_balance_reconciliation_pending = false;
    // An order waits either for trade reconciliation or for broker settlement. Parking it here
    // empties the other slot, so the loop head does not retry a balance wait as well.
    window.pending_broker_settlement_cycle.reset();
    window.is_hold_pause = false;
    window.is_paused = true;
    // Before anything reads the window's flags back: else a read that comes before the UI thread
    // has shown the pause takes it back, and the loop resumes the order by itself.
    if (window.settlement.hold_window_pause) window.settlement.hold_window_pause();
    // Written before the alert is queued, because the UI task writes "shown" or "display_failed"
    // into this same record. Set later, it could overwrite the task's answer.
    cycle.set("reconciliation_pause_notification_state", "queued");
    log_event(window, "trade_reconciliation_paused", "trade_integrity",
              Json{{"trade_id", trade_id_of(cycle)},
                   {"reason", reason},
                   {"snapshot", submitted_value(cycle, "trade_evidence_snapshot")},
                   {"post_placement_balance", cycle.get("actual_post_placement_balance")},
                   {"post_placement_status", cycle.get("post_placement_balance_status")},
                   {"history_baseline", cycle.get("history_baseline")},
                   {"page_liveness", cycle.get("page_liveness")},
                   {"diagnostics", diagnostics.is_null() ? Json::object() : diagnostics}},
              "WARNING");
    show_trade_reconciliation_pause_alert(window, cycle);
    return cycle;
}

std::string trade_reconciliation_pause_message(const SettlementCycle& cycle) {
    // With no exposure there is no result to look for, so these texts speak of the submission.
    // With the attempt limit used up the text points to Stop; otherwise it tells what Resume will
    // retry.
    if (cycle.get("acceptance_status") == "no_exposure_established") {
        if (cycle.get("submission_retry_status") == "exhausted") {
            return "Varnix could not submit this trade after " + std::to_string(MAX_SUBMISSION_ATTEMPTS) +
                   " attempts. No trade outcome or accounting change was applied. The same trade intent is preserved, "
                   "and the submission-attempt limit remains in effect. Stop the session to review the page.";
        }
        return "The submission was not placed. Varnix has preserved the same stake, direction and Martingale state. "
               "Submission preparation could not finish safely. Resume will recheck the page before retrying this "
               "same trade intent.";
    }
    const Json reason = cycle.get("trade_integrity_reason");
    const std::string why = truthy(reason) ? integrity_text(reason) : std::string("trade evidence was inconsistent");
    // The first matching case below gives the text. A page timeout with an "unresolved" balance
    // read is thus explained by the page, not by the balance.
    const Json read_status = cycle.get("last_balance_read_status");
    std::string missing;
    // The page gone past the recovery deadline leaves no balance to read: that is not a balance
    // that failed to settle.
    if (reason == "page_unavailable_timeout")
        missing = "The broker's trading page did not come back in time, so this trade's result could not be read.";
    else if (read_status == "unresolved" || read_status == "stable_mismatch")
        missing = "The broker balance has not stabilized to a value Varnix can reconcile with this trade.";
    else if (truthy(cycle.get("closed_history_recovery_required")))
        missing = "Closed-history recovery could not safely attribute this trade to a newer record.";
    else
        missing = "Varnix cannot yet reconcile the preserved balance and page-freshness evidence.";
    return "Varnix has paused because it could not yet confirm the previous trade's result (" + why + "). " + missing +
           " No new orders or accounting changes will occur. The trading controls now show Resume and Stop. Resume "
           "reads the balance again and looks for this trade's own card on the trading page's Closed list, counting "
           "any order placed by hand meanwhile from its card; once that proves the result, trading goes on, else it "
           "pauses again. Stop ends the session instead, and the window goes on looking for this trade's result on "
           "the Closed list.";
}

bool show_trade_reconciliation_pause_alert(SettlementWindow& window, SettlementCycle& cycle) {
    const Json trade_id = trade_id_of(cycle);
    const Json key = truthy(trade_id) ? trade_id : Json(CURRENT_TRADE);
    if (window.trade_reconciliation_pause_alerted_trade_id == key) return false;
    // Recorded before the tests for a stop and for a root window, so an order counts as alerted
    // even if only the terminal line, or nothing, was shown. Resume sets it back to null, which
    // lets a later pause of the same order alert again.
    window.trade_reconciliation_pause_alerted_trade_id = key;
    // A stopping session offers Start, not Resume.
    if (!is_stopped(window) && !stop_requested(window))
        console_session_status("PAUSED | " + trade_reconciliation_pause_message(cycle));
    if (!window.has_root) return false;
    // These are copied now and compared with the window's current values when the task runs;
    // reading them inside the task would make the comparison pass every time. The window is held
    // by a plain pointer and must outlive the queued task.
    const std::string runtime_id = window.runtime_id;
    const Json session_id = window.trade_session_id ? Json(*window.trade_session_id) : Json(nullptr);
    const std::string message = trade_reconciliation_pause_message(cycle);
    SettlementWindow* target = &window;
    SettlementCycle order = cycle;  // a handle: the task writes into this very record
    op(window.outcome._queue_gui_task, "_queue_gui_task")([target, order, runtime_id, session_id, trade_id, message] {
        SettlementCycle record = order;
        if (!lifecycle_callback_context_is_current(*target, &record, runtime_id, session_id, trade_id)) return;
        // A stopping session offers Start, not Resume: the alert would ask for what is not there.
        if (is_stopped(*target) || stop_requested(*target)) return;
        // The controls change before the warning is shown, so a warning that fails to display does
        // not keep them from changing. That failure is recorded and logged, and goes no further up
        // the UI task queue.
        op(target->settlement.trade_status_pause_on_ui, "trade_status_pause")();
        record.set("reconciliation_pause_gui_state", "paused_controls_active");
        try {
            op(target->settlement.show_warning_with_link, "show_warning_with_link")(TRADE_RECONCILIATION_PAUSE_TITLE,
                                                                                     message);
            record.set("reconciliation_pause_notification_state", "shown");
        } catch (const std::exception& error) {
            record.set("reconciliation_pause_notification_state", "display_failed");
            if (target->settlement.log_process_warning)
                target->settlement.log_process_warning(std::string("Could not show trade reconciliation pause alert: ") +
                                                       error.what());
        }
    });
    return true;
}

// Compares the values captured when the callback was queued with those of now: first the window's
// runtime, session and state, then the cycle's own ids, then the pending slots. A null session id
// matches only a window without a session, and an unset session state is accepted.
bool lifecycle_callback_context_is_current(const SettlementWindow& window, const SettlementCycle* cycle,
                                           const std::string& runtime_id, const Json& session_id, const Json& trade_id) {
    {
        // The UI thread asks while the worker may be starting or ending a session.
        std::lock_guard guard(window.lifecycle_context_lock);
        if (window.runtime_id != runtime_id) return false;
        const Json current_session = window.trade_session_id ? Json(*window.trade_session_id) : Json(nullptr);
        if (current_session != session_id) return false;
        if (window.session_state && *window.session_state != "active") return false;
    }
    if (!cycle) return false;
    // A runtime or session id that the cycle does not carry is passed over; one that it carries
    // must match.
    const Json cycle_runtime = cycle->get("runtime_id");
    if (!cycle_runtime.is_null() && cycle_runtime != runtime_id) return false;
    const Json cycle_session = cycle->get("trade_session_id");
    if (!cycle_session.is_null() && cycle_session != session_id) return false;
    if (trade_id_of(*cycle) != trade_id) return false;
    bool any_pending = false;
    bool one_is_this = false;
    for (const auto* slot : {&window.pending_trade_reconciliation_cycle, &window.pending_broker_settlement_cycle}) {
        // One read of each slot: the worker may clear it between a test and a second read.
        const auto pending = slot->load();
        if (!pending) continue;
        any_pending = true;
        if (trade_id_of(*pending) == trade_id) one_is_this = true;
    }
    // Empty slots do not block the callback, but when an order is pending, one slot must hold this
    // trade. With only A pending, a callback for B is refused.
    return !any_pending || one_is_this;
}

Json reacquire_active_trade_recovery_context(SettlementWindow& window, SettlementCycle& cycle) {
    // Balance context and trusted chain are dropped, and a new observation epoch begun, before
    // anything is read. Values from before the pause would otherwise be mixed with those of the
    // page as it is now.
    op(window.settlement.invalidate_settlement_balance_context, "invalidate_settlement_balance_context")(
        &cycle, CONTEXT_REACQUIRED);
    invalidate_trusted_balance_chain(window, CONTEXT_REACQUIRED, &cycle);
    op(window.settlement.begin_session_market_observation_epoch, "begin_session_market_observation_epoch")(
        CONTEXT_REACQUIRED);
    Json context{{"configuration_readable", false}, {"closed_trades_restored", false}, {"closed_trades_status", nullptr}};
    try {
        const Json configuration = op(window.operations.read_trade_configuration_state,
                                      "read_trade_configuration_state")(PANEL_CONFIGURATION_TIMEOUT_SECONDS);
        // An empty object counts as not readable. The asset is taken from "asset" and, if that is
        // empty, from "pair".
        if (configuration.is_object() && !configuration.empty()) {
            context["configuration_readable"] = true;
            cycle.set("recovered_active_configuration", configuration);
            Json asset = record_value(configuration, "asset");
            if (!truthy(asset)) asset = record_value(configuration, "pair");
            op(window.settlement.set_session_market_observation_asset, "set_session_market_observation_asset")(
                asset, "recovered_authoritative_asset");
        }
    } catch (const std::exception& error) {
        // A browser failure is noted in the context and the Closed view is still tried, since the
        // order's card may be readable even when the configuration is not.
        if (!is_browser_failure(error)) throw;
        context["configuration_error"] = page_detail::failure_type_name(error);
    }
    const Json restored = op(window.settlement.ensure_closed_trades_view, "ensure_closed_trades_view")(1.0);
    context["closed_trades_restored"] = record_value(restored, "activation_verified") == true;
    context["closed_trades_status"] = restored;
    return context;
}

bool resume_paused_trade_reconciliation(SettlementWindow& window, bool preserve_closed_budget) {
    if (!window.pending_trade_reconciliation_cycle) {
        window.is_trade_reconciliation_paused = false;
        return false;
    }
    // A handle of its own, so the record stays usable after the slot is reset further down.
    SettlementCycle cycle = *window.pending_trade_reconciliation_cycle;
    SettlementCycle record = cycle;
    // No exposure means there is no result to prove, so the same order is submitted again and the
    // recovery steps are skipped.
    if (cycle.get("acceptance_status") == "no_exposure_established") {
        record = retry_same_intent(window, cycle);
    } else {
        cycle.set("manual_reconciliation_attempt", true);
        cycle.pop("platform_recovery", nullptr);
        Json recovery = cycle.get("submission_recovery");
        if (!recovery.is_object()) recovery = Json::object();
        // The earlier search stays marked as ended, but its finding of absence is withdrawn, so
        // that the new attempt has to establish it again.
        recovery["completed"] = true;
        recovery["absence_confirmed"] = false;
        cycle.set("submission_recovery", recovery);
        if (!preserve_closed_budget) {
            reset_closed_budget(cycle);
        } else {
            resume_closed_validation_episode(window, cycle);
        }
        // Needed before the recovery below, which returns at once for a cycle whose action is
        // still "pause".
        cycle.set("action", "continue");
        invalidate_trusted_balance_chain(window, "manual_reconciliation_resume", &cycle);
        window.trade_reconciliation_pause_alerted_trade_id = nullptr;
        mark_cycle_recovering(cycle, "manual_reconciliation_retry");
        reacquire_active_trade_recovery_context(window, cycle);
        try {
            op(window.settlement.check_page_liveness, "monitor_page_liveness_cycle")(cycle);
        } catch (const std::exception& error) {
            if (!is_browser_failure(error)) throw;
            cycle.set("page_liveness", Json{{"status", "unavailable"}});
        }
        // The order's own card is tried first, as it can settle the matter without another
        // recovery. Failing that, an order whose click was requested goes through the full result
        // phase, which may ask for the submission to be retried; one without a requested click
        // goes straight to recovery.
        if (proven_from_closed_list(window, cycle)) {
            record = cycle;
        } else if (truthy(record_value(cycle.get("click_evidence"), "requested"))) {
            record = op(window.settlement.resolve_trade_result_phase, "resolve_trade_result_phase")(cycle);
            if (record.get("action") == "retry_submission") record = retry_same_intent(window, record);
        } else {
            record = recover_trade_result_before_state_update(window, cycle);
        }
    }

    // Both a verified result and a recognised outcome are required. Without them nothing is
    // accounted, and the slot and the paused flag are left for a later Resume.
    if (!truthy(record.get("result_verified")) || !is_outcome(record.get("outcome"))) return false;
    record.pop("manual_reconciliation_attempt", nullptr);
    record.set("action", "continue");
    update_internal_state_phase(window, record);
    // Updating the state may itself change the action, so it is read again before the order is
    // evaluated and journalled.
    if (record.get("action") != "continue") return false;
    // The configuration resync, which may ask the user, follows the journal record (the loop runs
    // it): the accounted outcome is durable before anything waits.
    record = op(window.settlement.evaluate_trade_cycle_completion, "evaluate_trade_cycle_completion")(record);

    if (!truthy(record.get("journal_event"))) record.set("journal_event", "cycle_completed");
    op(window.placement.write_trade_journal, "write_trade_journal")(record);
    // The pause is released only once the journal call has returned. If that call throws, the
    // order stays in the slot.
    window.is_trade_reconciliation_paused = false;
    window.pending_trade_reconciliation_cycle.reset();
    window.is_hold_pause = false;
    log_event(window, "trade_reconciliation_resumed", "trade_reconciliation",
              Json{{"trade_id", trade_id_of(record)}, {"outcome", record.get("outcome")}});
    console_session_status(resumed_line(record));
    return true;
}

bool resume_after_broker_balance_reconciliation(SettlementWindow& window) {
    // Nothing pending counts as resolved: leftover wait state is cleared and the loop may go on.
    if (!window.pending_broker_settlement_cycle) {
        window.is_balance_reconciliation_pending = false;
        clear_balance_reconciliation_wait(window);
        return true;
    }
    SettlementCycle cycle = *window.pending_broker_settlement_cycle;
    // Dropped before the reconciliation, so that its result does not rest on a balance trusted
    // before the wait.
    invalidate_trusted_balance_chain(window, "broker_balance_reconciliation_resume", &cycle);
    reconcile_broker_balance_after_trade(window, cycle);
    // While unresolved, the slot and the pending flag stay as they are, so that the next call
    // tries the same cycle again.
    if (is_unresolved_broker_balance_reconciliation_state(cycle.get("broker_balance_reconciliation"))) return false;
    window.pending_broker_settlement_cycle.reset();
    window.is_balance_reconciliation_pending = false;
    clear_balance_reconciliation_wait(window);
    log_event(window, "broker_balance_reconciliation_recovered", "trading_loop", cycle.snapshot());
    return true;
}

}  // namespace varnix
