/*
 * Decides whether new orders may go ahead after connection failures, and drives an incident from
 * its first failure to its release. Failures and recoveries are reported to a monitor that says
 * whether trading is blocked, while the window's shared state tracks the incident number,
 * attempts, exhaustion and pause. The wait before a new order runs one recovery attempt, then
 * repeats health checks until the monitor releases, the hold allowance runs out or another
 * recovery takes over. Pausing, resuming and the warning popup are queued to the GUI and check on
 * arrival that their incident is still current.
 */
#include "recovery/connection_stability.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "foundation/app_errors.hpp"
#include "recovery/connection_stability_monitor.hpp"
#include "recovery/controlled_refresh.hpp"
#include "recovery/page_unavailable_recovery_controller.hpp"
#include "recovery/recovery_dependencies.hpp"
#include "trading/session/settlement_cycle.hpp"

namespace varnix {

namespace {

using Json = nlohmann::ordered_json;
constexpr const char* PHASE = "connection_stability";

// A UI-thread task handed to the window's queue.

Json monitor_snapshot(RecoveryWindow& window) {
    auto* monitor = window.connection_stability_monitor();
    return monitor ? monitor->snapshot() : Json::object();
}

// Asks through the window's named operation, whereas the direct function further down reads the
// monitor itself; the wait uses the direct one for its fast exit and this one inside its loop.
bool blocks_by_name(RecoveryWindow& window) {
    return call_gui_method_as<bool>(window, "connection_stability_blocks_new_trades");
}

bool has_unresolved_trade(RecoveryWindow& window) {
    return call_gui_method_as<bool>(window, "has_unresolved_trade_reconciliation");
}

// True while the page-unavailable recovery holds the session, either through its pause flag or
// through its controller. The wait loop gives way whenever this is true, so the two recoveries do
// not both steer the same page.
bool page_unavailable_blocks(RecoveryWindow& window) {
    if (window.page_unavailable_pause_active()) return true;
    auto* controller = window.page_unavailable_recovery_controller();
    return controller && controller->blocks_trading();
}

// The phase of a cycle-related event: the cycle's `phase` when it has that key (null stays null).
std::optional<std::string> cycle_phase(const SettlementCycle* cycle) {
    // Three outcomes: no cycle or no key gives PHASE, an explicit null gives an empty optional,
    // and a value that is not a string is logged as its JSON text, so a numeric 3 becomes "3".
    if (!cycle) return PHASE;
    const auto found = cycle->find("phase");
    if (!found) return PHASE;
    if (found->is_null()) return std::nullopt;
    return found->is_string() ? found->get<std::string>() : found->dump();
}

// Gives JSON null without a cycle, which record_connection_stability_failure reads as "no active
// trade".
Json submitted(const SettlementCycle* cycle, const char* field) {
    if (!cycle) return nullptr;
    return VARNIX_RECOVERY_DEPENDENCY(submitted_value)(*cycle, field);
}

Json incident_data(ConnectionStabilityState& state, bool with_attempts) {
    Json data = {{"incident_id", state.pause_incident.load()}};
    if (with_attempts) data["recovery_attempts"] = state.recovery_attempts.load();
    return data;
}

// The two browser errors count as "not ready", so an attempt moves on to the refresh instead of
// ending in an exception. Other exceptions still reach the caller.
bool panel_ready_within_one_second(RecoveryWindow& window) {
    try {
        return call_gui_method_as<bool>(window, "wait_for_trade_configuration_ready", 1.0);
    } catch (const BrowserAutomationError&) {
        return false;
    } catch (const BrowserSessionError&) {
        return false;
    }
}

// Ends the attempt as restored: the monitor stabilises.
bool attempt_restored(RecoveryWindow& window) {
    auto& state = window.connection_stability();
    // This reports the recovery to the monitor but does not promise a release: the monitor may go
    // on blocking, and the wait loop then keeps observing health until it stops.
    call_gui_method(window, "record_connection_stability_recovery",
                    {static_cast<SettlementCycle*>(nullptr), state.recovery_attempts.load()});
    // After a user's Resume this flag is still set from the earlier failure, while the attempt has
    // already cleared resume_requested. Left set, it would make the wait loop give up on its next
    // pass although the page is back.
    state.recovery_exhausted = false;
    return true;
}

// The incident's recovery failed: new orders wait for the user's Resume.
void exhaust_incident(RecoveryWindow& window, bool user_requested) {
    auto& state = window.connection_stability();
    // Must be set before the announcement below, which returns at once for an incident that is not
    // exhausted.
    state.recovery_exhausted = true;
    state.set_state(user_requested ? "user_requested_recovery_failed" : "automatic_recovery_exhausted");
    _connection_stability_log(window,
                              user_requested ? "connection_stability_user_recovery_failed"
                                             : "connection_stability_automatic_recovery_exhausted",
                              PHASE, "WARNING", incident_data(state, true));
    auto* monitor = window.connection_stability_monitor();
    if (monitor && monitor->blocks_new_trades()) {
        call_gui_method(window, "_announce_connection_stability_pause", {monitor->snapshot()});
    }
}

// The hold allowance: the page-unavailable policy's deadline, on its monotonic clock.
double hold_deadline_seconds(RecoveryWindow& window) {
    auto* controller = window.page_unavailable_recovery_controller();
    return controller ? controller->policy().deadline_seconds : DEFAULT_PAGE_UNAVAILABLE_RECOVERY_POLICY.deadline_seconds;
}

// The start of the hold and the later readings both come through here, because a difference
// between two unrelated clocks would mean nothing. Without a controller the process's monotonic
// clock is used.
double hold_clock(RecoveryWindow& window) {
    auto* controller = window.page_unavailable_recovery_controller();
    return controller ? controller->clock()() : monotonic_seconds();
}

bool hold_expired(RecoveryWindow& window) {
    auto& state = window.connection_stability();
    const double started = state.hold_started_at.load();
    // A negative start means no hold is running, so nothing can expire. The limit itself is still
    // inside: with an allowance of 60 seconds and a start at 100, a reading of 160 continues and
    // 160.5 is over.
    return started >= 0.0 && hold_clock(window) - started > hold_deadline_seconds(window);
}

void apply_pause(RecoveryWindow& window, int incident_id, const std::string& runtime_id,
                 const std::optional<std::string>& trade_session_id) {
    // The task ran through a queue, so the incident may have ended, been replaced or been restored
    // since it was announced. It goes on only for the same incident, runtime and trade session,
    // with the incident still active and exhausted.
    if (!_connection_stability_callback_is_current(window, incident_id, runtime_id, trade_session_id, true, true)) {
        return;
    }
    if (!blocks_by_name(window)) return;
    auto& state = window.connection_stability();
    if (window.has_operation("trade_status_pause")) {
        call_gui_method(window, "trade_status_pause");
        // Ownership is recorded only when the pause operation was really called here, so that
        // finish_recovery later resumes a pause made by this incident and not one made elsewhere.
        state.pause_owned = true;
        state.pause_active = true;
    }
    if (window.has_root()) {
        auto popup = VARNIX_RECOVERY_DEPENDENCY(show_warning_with_link)(
            window, CONNECTION_STABILITY_PAUSE_TITLE, CONNECTION_STABILITY_PAUSE_MESSAGE, WarningHold::holds_window);
        // The dialog is built before the lock is taken; the lock covers just storing it with its
        // incident number, so that a dismissal sees both or neither.
        std::lock_guard lock(state.mutex);
        state.pause_popup = std::move(popup);
        state.pause_popup_incident = incident_id;
    }
}

// A copy of what the queued finish needs. resolve_incident clears the live ownership flag right
// after queueing, so the task cannot read it from the shared state.
struct ResolvedIncident {
    int incident_id = 0;
    bool pause_owned = false;
    std::string runtime_id;
    std::optional<std::string> trade_session_id;
};

// GUI half of a release. Expects the incident to be inactive and not exhausted; a newer incident
// has another number, so a late task leaves that one's popup and pause alone. The popup goes
// first, before the ownership check, because it has to close even when the trade status stays
// paused.
void finish_recovery(RecoveryWindow& window, const ResolvedIncident& resolved) {
    if (!_connection_stability_callback_is_current(window, resolved.incident_id, resolved.runtime_id,
                                                   resolved.trade_session_id, false, false)) {
        return;
    }
    _dismiss_connection_stability_pause_popup(window, resolved.incident_id);
    auto& state = window.connection_stability();
    // Without the pause, or with the window's paused status kept for the settlement owner.
    if (!resolved.pause_owned || has_unresolved_trade(window)) {
        state.pause_active = false;
        return;
    }
    if (blocks_by_name(window)) return;  // a new failure arrived meanwhile
    if (window.has_operation("trade_status_resume")) call_gui_method(window, "trade_status_resume");
    state.pause_active = false;
}

// The monitor released: the incident is over.
void resolve_incident(RecoveryWindow& window) {
    auto& state = window.connection_stability();
    // Taken before any field is reset. The state name is likewise read before it is overwritten
    // below, since it is what tells a user-requested recovery from an automatic one.
    ResolvedIncident resolved{state.pause_incident.load(), state.pause_owned.load(), window.runtime_id(),
                              window.trade_session_id()};
    const bool user_requested = state.state() == std::optional<std::string>("user_requested_recovery");
    state.pause_announced = false;
    {
        std::lock_guard lock(state.mutex);
        // Drops the baseline, so the first page reading of a later incident is not compared with
        // one from this incident.
        state.last_snapshot = nullptr;
    }
    state.incident_active = false;
    state.recovery_exhausted = false;
    state.recovery_attempted = false;
    state.resume_requested = false;
    state.hold_started_at = -1.0;
    state.set_state(user_requested ? "user_requested_recovery_succeeded" : "automatic_recovery_succeeded");
    _connection_stability_log(window,
                              user_requested ? "connection_stability_user_recovery_succeeded"
                                             : "connection_stability_automatic_recovery_succeeded",
                              PHASE, "INFO",
                              {{"incident_id", resolved.incident_id}, {"message", CONNECTION_STABILITY_RELEASED_MESSAGE}});
    // The window is captured by reference and must outlive the queued task; the incident data is
    // captured by value. pause_active is left alone here and is cleared by finish_recovery once
    // the GUI side has been dealt with.
    queue_gui_task(window, [&window, resolved] { finish_recovery(window, resolved); });
    state.pause_owned = false;
}

bool has_reliable_signal(const Json& snapshot) {
    const auto found = snapshot.find("reliable_signals");
    return found != snapshot.end() && found->is_array() && !found->empty();
}

// Reads the page once: whether it shows live data compared with the previous observation.
bool page_live_now(RecoveryWindow& window, Json& page_snapshot) {
    const auto driver = window.driver();
    if (!driver) throw BrowserSessionError("The browser session is gone.");
    auto monitor = VARNIX_RECOVERY_DEPENDENCY(page_liveness_monitor)(*driver);
    // The caller's snapshot is filled before the comparison, so the health log can still show it
    // if the comparison throws.
    page_snapshot = monitor.capture_snapshot();
    auto& state = window.connection_stability();
    Json previous;
    {
        std::lock_guard lock(state.mutex);
        // Old and new are swapped in one locked step, and the comparison runs outside the lock.
        // Each reading thus becomes the baseline of the next.
        previous = std::move(state.last_snapshot);
        state.last_snapshot = page_snapshot;
    }
    // With no baseline there is no change to look at, so one non-empty list of reliable signals is
    // enough. From the second reading on, the comparison must report "active": a page that shows
    // signals but fails that test counts as not live.
    if (previous.is_null()) return has_reliable_signal(page_snapshot);
    const Json comparison = VARNIX_RECOVERY_DEPENDENCY(compare_page_liveness_snapshots)(previous, page_snapshot);
    return comparison.is_object() && comparison.value("status", Json()) == "active";
}

}  // namespace

// The wait loop's condition for staying in the hold. It is tested on each pass and again before
// the final answer, so stopping, closing the browser or leaving the active session ends the wait
// with false.
bool _page_recovery_running(RecoveryWindow& window) {
    return window.is_running() && !window.is_stopped() && !window.stop_trading_requested() &&
           !window.browser_closed() && window.running() && window.session_state() == "active";
}

bool connection_stability_blocks_new_trades(RecoveryWindow& window) {
    auto* monitor = window.connection_stability_monitor();
    return monitor && monitor->blocks_new_trades();
}

Json _connection_stability_log(RecoveryWindow& window, const std::string& event_type,
                               const std::optional<std::string>& phase, const std::string& level, const Json& data) {
    const Json snapshot = monitor_snapshot(window);
    Json event = {{"connection_stability", snapshot}};
    if (data.is_object()) {
        // Caller data is copied over the event, so a key named connection_stability in it would
        // replace the snapshot in the log. The returned snapshot is unaffected.
        for (const auto& [key, value] : data.items()) event[key] = value;
    }
    log_recovery_event(window, event_type, phase, level, event);
    return snapshot;
}

Json record_connection_stability_failure(RecoveryWindow& window, const std::optional<std::string>& cause,
                                         const SettlementCycle* cycle, int recovery_attempts) {
    auto* monitor = window.connection_stability_monitor();
    if (!monitor) return Json::object();
    const bool active_trade = !submitted(cycle, "trade_placed_timestamp").is_null();
    const Json snapshot = monitor->record_failure(cause, std::nullopt, active_trade, recovery_attempts);
    auto& state = window.connection_stability();
    // The first failure opens an incident and clears what the previous one left behind; later
    // failures join it. Starting from 0, the first failure makes the number 1, a second one during
    // the same incident keeps 1, and the first after a release makes it 2. Zero therefore means
    // that no incident has been opened. The attempt total is not reset here and runs on across
    // incidents.
    if (!state.incident_active) {
        state.pause_incident = state.pause_incident.load() + 1;
        state.incident_active = true;
        state.set_state("instability_detected");
        state.recovery_attempted = false;
        state.recovery_exhausted = false;
        state.resume_requested = false;
        state.pause_announced = false;
        state.hold_started_at = -1.0;
    }
    state.pause_active = state.pause_owned.load();
    _connection_stability_log(window, "connection_stability_failure_detected", cycle_phase(cycle), "WARNING",
                              {{"cause", cause ? Json(*cause) : Json(nullptr)},
                               {"active_trade", active_trade},
                               {"recovery_attempts", recovery_attempts},
                               {"incident_id", state.pause_incident.load()},
                               {"trade_id", submitted(cycle, "trade_id")}});
    // Before exhaustion the recovery still has its turn, so the user is not told yet. Repeated
    // failures afterwards reach the announcement again, where pause_announced stops a second
    // popup.
    if (monitor->blocks_new_trades() && state.recovery_exhausted) {
        call_gui_method(window, "_announce_connection_stability_pause", {snapshot});
    }
    return snapshot;
}

Json record_connection_stability_recovery(RecoveryWindow& window, const SettlementCycle* cycle,
                                          int recovery_attempts) {
    auto* monitor = window.connection_stability_monitor();
    if (!monitor) return Json::object();
    const Json snapshot = monitor->record_recovery(std::nullopt, recovery_attempts);
    auto& state = window.connection_stability();
    state.pause_active = state.pause_owned.load();
    const auto phase = cycle_phase(cycle);
    _connection_stability_log(window, "connection_stability_recovery_observed", phase, "INFO",
                              {{"recovery_attempts", recovery_attempts}, {"trade_id", submitted(cycle, "trade_id")}});
    // Closes the incident here when this recovery was enough for the monitor to release. If it
    // still blocks, the incident stays open and is left to the health checks.
    if (!monitor->blocks_new_trades() && state.incident_active) {
        state.incident_active = false;
        state.recovery_attempted = false;
        state.recovery_exhausted = false;
        state.resume_requested = false;
        state.hold_started_at = -1.0;
        state.set_state("automatic_recovery_succeeded");
        _connection_stability_log(window, "connection_stability_automatic_recovery_succeeded", phase, "INFO",
                                  {{"incident_id", state.pause_incident.load()}});
    }
    return snapshot;
}

// Tries the cheapest remedy first: wait for the panel, then refresh, then the extended
// page-unavailable recovery. True means the page came back, not that orders may resume. False has
// several meanings, so callers also look at recovery_exhausted and at the page-unavailable block.
bool attempt_connection_stability_recovery(RecoveryWindow& window, bool user_requested) {
    auto& state = window.connection_stability();
    if (!window.connection_stability_monitor() || state.pause_incident == 0 || !state.incident_active) return false;
    // An unresolved trade goes first. This return happens before recovery_attempted is set and
    // before resume_requested is cleared, so the attempt is put off rather than used up, and a
    // later pass of the wait can make it.
    if (has_unresolved_trade(window)) {
        state.set_state("recovery_deferred_to_settlement");
        _connection_stability_log(window, "connection_stability_recovery_deferred_to_settlement", PHASE, "WARNING",
                                  incident_data(state, false));
        return false;
    }
    state.recovery_attempted = true;
    state.recovery_attempts = state.recovery_attempts.load() + 1;
    state.resume_requested = false;
    state.set_state(user_requested ? "user_requested_recovery" : "automatic_recovery_in_progress");
    _connection_stability_log(window,
                              user_requested ? "connection_stability_user_recovery_started"
                                             : "connection_stability_automatic_recovery_started",
                              PHASE, "WARNING", incident_data(state, true));
    if (panel_ready_within_one_second(window)) return attempt_restored(window);

    Json probe = nullptr;
    const bool probed = window.page_unavailable_recovery_controller() != nullptr;
    // The probe is taken before the refresh changes the page, and is handed to the confirmation
    // after the refresh has failed. The operation must return a Json, otherwise the any_cast
    // throws.
    if (probed) probe = std::any_cast<Json>(call_gui_method(window, "probe_target_application_availability"));
    if (call_gui_method_as<bool>(window, "refresh_varnix_after_failed_check", std::string(PHASE),
                                 std::string("connection_stability_recovery"), 5.0,
                                 static_cast<SettlementCycle*>(nullptr))) {
        return attempt_restored(window);
    }
    if (probed && call_gui_method_as<bool>(window, "confirm_page_unavailable_after_short_recovery", probe)) {
        if (call_gui_method_as<bool>(window, "run_extended_page_unavailable_recovery",
                                     static_cast<SettlementCycle*>(nullptr))) {
            return attempt_restored(window);
        }
        return false;  // the page-unavailable recovery owns the pause from here
    }
    exhaust_incident(window, user_requested);
    return false;
}

void _announce_connection_stability_pause(RecoveryWindow& window, const Json& snapshot) {
    auto& state = window.connection_stability();
    const int incident_id = state.pause_incident.load();
    if (incident_id == 0 || !state.incident_active || !state.recovery_exhausted) return;
    // The exchange lets one caller through per incident even when several threads arrive together;
    // opening a new incident or resolving this one re-arms it.
    if (state.pause_announced.exchange(true)) return;
    // Identity is captured now and compared when the task runs, which is how apply_pause notices
    // that the runtime or trade session has changed in between.
    const std::string runtime_id = window.runtime_id();
    const auto trade_session_id = window.trade_session_id();
    queue_gui_task(window, [&window, incident_id, runtime_id, trade_session_id] {
        apply_pause(window, incident_id, runtime_id, trade_session_id);
    });
    _connection_stability_log(window, "connection_stability_pause_started", PHASE, "WARNING",
                              {{"failure_count", snapshot.is_object() ? snapshot.value("failure_count", Json()) : Json()},
                               {"incident_id", incident_id},
                               {"recovery_attempts", state.recovery_attempts.load()}});
}

// Guard for queued GUI work: the identity must match and the session must still be running. The
// last two arguments are expected values, and an empty optional skips that test. apply_pause
// passes true and true, finish_recovery false and false.
bool _connection_stability_callback_is_current(RecoveryWindow& window, int incident_id, const std::string& runtime_id,
                                               const std::optional<std::string>& trade_session_id,
                                               std::optional<bool> incident_active,
                                               std::optional<bool> recovery_exhausted) {
    auto& state = window.connection_stability();
    return state.pause_incident.load() == incident_id && window.runtime_id() == runtime_id &&
           window.trade_session_id() == trade_session_id && window.session_state() == "active" &&
           window.is_running() && !window.is_stopped() && !window.stop_trading_requested() &&
           !window.browser_closed() && window.running() &&
           (!incident_active || state.incident_active.load() == *incident_active) &&
           (!recovery_exhausted || state.recovery_exhausted.load() == *recovery_exhausted);
}

bool _dismiss_connection_stability_pause_popup(RecoveryWindow& window, int incident_id) {
    auto& state = window.connection_stability();
    std::shared_ptr<WarningDialog> popup;
    {
        std::lock_guard lock(state.mutex);
        // A popup belonging to another incident is left in place. On a match the reference is
        // moved out under the lock and destroyed after it is released, so the dialog's teardown
        // does not run while the mutex is held.
        if (state.pause_popup_incident != std::optional<int>(incident_id)) return false;
        popup = std::move(state.pause_popup);
        state.pause_popup.reset();
        state.pause_popup_incident.reset();
    }
    try {
        if (!popup || !popup->exists()) return false;
        popup->destroy();
        return true;
    } catch (...) {
        return false;  // already gone: forgotten without error
    }
}

// Accepts Resume only for an exhausted incident whose pause is active. It runs no recovery itself:
// it sets a flag, and the next wait before a new order makes the attempt. recovery_exhausted stays
// set until that attempt succeeds, so a failed one leaves orders held.
bool request_connection_stability_resume(RecoveryWindow& window) {
    auto& state = window.connection_stability();
    if (!state.pause_active || !state.incident_active || !state.recovery_exhausted) return false;
    state.resume_requested = true;
    state.hold_started_at = -1.0;  // the user's Resume gives the hold a fresh allowance
    state.set_state("user_requested_recovery");
    _connection_stability_log(window, "connection_stability_user_recovery_requested", PHASE, "INFO",
                              incident_data(state, false));
    return true;
}

Json observe_connection_stability_health(RecoveryWindow& window) {
    auto* monitor = window.connection_stability_monitor();
    // While nothing is blocked, no network or page check is made and the result is reported as
    // healthy, also when there is no monitor.
    if (!monitor || !monitor->blocks_new_trades()) {
        return {{"healthy", true}, {"connection_stability", monitor ? monitor->snapshot() : Json::object()}};
    }
    auto& state = window.connection_stability();
    const bool internet = VARNIX_RECOVERY_DEPENDENCY(check_internet_connection)(false);
    bool page_ready = false;
    bool page_live = false;
    Json page_snapshot = nullptr;
    try {
        page_ready = call_gui_method_as<bool>(window, "wait_for_trade_configuration_ready", 1.0);
        if (page_ready) page_live = page_live_now(window, page_snapshot);
    } catch (const BrowserAutomationError&) {
        // An error while reading the page also withdraws a readiness already found, so a panel
        // that was ready before the browser failed does not count.
        page_ready = page_live = false;
    } catch (const BrowserSessionError&) {
        page_ready = page_live = false;
    }
    const bool healthy = internet && page_ready && page_live;
    // Records one failure per unhealthy stretch instead of one per check. For the results bad,
    // bad, good, bad, failures are recorded at the first and the fourth; the good check closes the
    // stretch.
    if (!healthy && !state.health_failure_open) {
        call_gui_method(window, "record_connection_stability_failure",
                        {std::optional<std::string>(internet ? "broker_page_or_data" : "internet_connectivity"),
                         static_cast<SettlementCycle*>(nullptr), 0});
        state.health_failure_open = true;
    } else if (healthy) {
        state.health_failure_open = false;
    }
    // Read after the possible failure above and before the health result is passed on, so that the
    // step from blocking to healthy can be recognised below and the incident is resolved once, at
    // that step.
    const bool was_healthy = !monitor->blocks_new_trades();
    const Json snapshot = monitor->observe_health(healthy);
    state.pause_active = state.pause_owned.load();
    _connection_stability_log(window, "connection_stability_health_check", PHASE, healthy ? "INFO" : "WARNING",
                              {{"internet_healthy", internet},
                               {"page_ready", page_ready},
                               {"page_live", page_live},
                               {"page_snapshot", page_snapshot}});
    if (!was_healthy && snapshot.value("state", "") == CONNECTION_STABILITY_HEALTHY) resolve_incident(window);
    return {{"healthy", healthy},
            {"internet_healthy", internet},
            {"page_ready", page_ready},
            {"page_live", page_live},
            {"connection_stability", snapshot}};
}

// Called before a new trade, and may block the calling thread for the whole hold. True means the
// order may go ahead; false means it must not be placed now, whether through exhaustion, a stop, a
// pause or the other recovery.
bool wait_for_connection_stability_before_new_trade(RecoveryWindow& window) {
    if (page_unavailable_blocks(window)) return false;
    // The hot path before every order: the operation bound under that name, called directly (one flag test).
    if (!connection_stability_blocks_new_trades(window)) return true;
    _connection_stability_log(window, "connection_stability_observation_started", PHASE, "WARNING");
    auto& state = window.connection_stability();
    // The floor keeps a zero or tiny setting from turning the loop into a busy one: 0 becomes 0.1
    // seconds, while 2.5 stays 2.5.
    const double interval = std::max(0.1, state.health_check_interval_seconds);
    // A hold already running keeps its start, so calling again during the same incident does not
    // extend the allowance.
    if (state.hold_started_at.load() < 0.0) state.hold_started_at = hold_clock(window);
    while (_page_recovery_running(window) && blocks_by_name(window)) {
        // The page-unavailable recovery may have taken the session over during an attempt.
        if (page_unavailable_blocks(window)) return false;
        // An exhausted incident gets no further automatic attempts; only a pending Resume lets the
        // loop carry on.
        if (state.recovery_exhausted && !state.resume_requested) return false;
        // One automatic attempt is made per incident, plus one for each Resume. Once it has been
        // made, later passes only observe health.
        if (!state.recovery_attempted || state.resume_requested) {
            const bool user_requested = state.resume_requested.load();
            const bool restored =
                call_gui_method_as<bool>(window, "attempt_connection_stability_recovery", user_requested);
            if (!restored && state.recovery_exhausted) return false;
            if (page_unavailable_blocks(window)) return false;
        }
        call_gui_method(window, "observe_connection_stability_health");
        if (!blocks_by_name(window)) break;
        // Checked after the observation, so a release found by the last check wins over the
        // deadline. The attempt may have brought the page back while the monitor still blocks;
        // this is what ends such a wait and hands the decision to the user.
        if (hold_expired(window) && state.incident_active && !state.recovery_exhausted) {
            exhaust_incident(window, false);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(interval));
    }
    // The loop also ends when the session stops, so that is tested again. After a release with an
    // owned pause, pause_active stays true until the queued finish_recovery clears it, and this
    // call can then still answer false.
    return _page_recovery_running(window) && !state.pause_active && !page_unavailable_blocks(window);
}

}  // namespace varnix
