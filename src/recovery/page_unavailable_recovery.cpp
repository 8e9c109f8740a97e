/*
 * Takes a page-unavailable incident from its confirmation to its end: repeated probes confirm it,
 * a timed loop of checks and controlled refreshes waits for the page, and a requalification must
 * pass before the session goes on. If the allowance runs out, the session pauses until a Resume,
 * which is first requested by a flag and then carried out by a separate call. The controller holds
 * the schedule and the incident's state, while PageUnavailableState holds the flags, the warning
 * and the latest snapshot. After the controller changes, a new snapshot is recorded in the cycle
 * and the window so that both show the same state.
 */
#include "recovery/page_unavailable_recovery.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "foundation/app_errors.hpp"
#include "page/availability.hpp"
#include "page/page_errors.hpp"
#include "recovery/connection_stability.hpp"
#include "recovery/connection_stability_monitor.hpp"
#include "recovery/controlled_refresh.hpp"
#include "recovery/page_unavailable_recovery_controller.hpp"
#include "recovery/recovery_dependencies.hpp"
#include "trading/session/session_console.hpp"
#include "trading/session/settlement_cycle.hpp"
#include "trading/session/submitted_trade_identity.hpp"

namespace varnix {

namespace {

using Json = nlohmann::ordered_json;
// Log phase of the scheduled recovery, requalification included, even when a Resume started it.
constexpr const char* RECOVERY_PHASE = "page_unavailable_recovery";
// Phase of a Resume's own refresh, stabilization and attempt events.
constexpr const char* RESUME_PHASE = "page_unavailable_resume";

// Json::value throws on anything but an object, hence the check. A missing status gives null,
// which equals no status name.
Json status_of(const Json& probe) { return probe.is_object() ? probe.value("status", Json()) : Json(nullptr); }

// A probe without a status matches nothing, so it counts neither as available nor as unavailable.
bool has_status(const Json& probe, const char* status) { return status_of(probe) == status; }

// The probe's reason, else its status.
std::string failure_reason(const Json& probe) {
    // A reason that is missing, empty or not text gives way to the status; with neither, the
    // result is the text "null".
    const Json reason = probe.is_object() ? probe.value("reason", Json()) : Json(nullptr);
    const Json text = reason.is_string() && !reason.get<std::string>().empty() ? reason : status_of(probe);
    return text.is_string() ? text.get<std::string>() : text.dump();
}

Json substitute_probe(const std::string& error_type, const std::string& message) {
    // A failed probe takes the shape of a real one with the browser-unavailable status, so callers
    // handle it as a lost browser session and not as a missing page.
    return {{"status", BROWSER_SESSION_UNAVAILABLE},
            {"reason", "browser_session_probe_failed"},
            {"browser_reachable", false},
            {"error_type", error_type},
            {"error_message", message}};
}

// Asks for the probe by name and turns a thrown std::exception into a substitute record, so the
// callers only need to look at the status.
Json probe(RecoveryWindow& window, SettlementCycle* cycle, bool require_normal_view,
           std::optional<double> configuration_timeout = std::nullopt) {
    try {
        // The types in this list matter as much as the order, as the by-name form reads them out
        // of std::any. A result that is not Json throws here and also ends as the substitute
        // record.
        return std::any_cast<Json>(call_gui_method(window, "probe_target_application_availability",
                                                   {cycle, require_normal_view, configuration_timeout}));
    } catch (const std::exception& error) {
        return substitute_probe(page_detail::failure_type_name(error), error.what());
    }
}

// A refresh that raises is a failed refresh, logged as the refresh's own failure.
bool refresh(RecoveryWindow& window, const std::string& phase, const std::string& reason, SettlementCycle* cycle) {
    // A false result does not end the recovery by itself: the callers log it and let the probes
    // after the refresh decide.
    try {
        return call_gui_method_as<bool>(window, "refresh_varnix_after_failed_check", phase, reason, 5.0, cycle);
    } catch (const std::exception& error) {
        log_recovery_event(window, "varnix_refresh_failed", phase, "ERROR",
                           {{"reason", reason}, {"error_type", page_detail::failure_type_name(error)},
                            {"error", error.what()}});
        return false;
    }
}

// Null when the window has no controller, so events can still be logged without an incident.
Json incident_id(RecoveryWindow& window) {
    auto* controller = window.page_unavailable_recovery_controller();
    return controller ? controller->snapshot().value("incident_id", Json()) : Json(nullptr);
}

// A time that is missing, null or not a number counts as not set. The snapshot must be an object,
// or `value` throws.
std::optional<double> snapshot_time(const Json& snapshot, const char* key) {
    const Json value = snapshot.value(key, Json());
    if (!value.is_number()) return std::nullopt;
    return value.get<double>();
}

// Keeps each place in the incident id filled: null and empty text become "none", and a number such
// as 42 becomes "42".
std::string identity_part(const Json& value) {
    if (value.is_null()) return "none";
    const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    return text.empty() ? "none" : text;
}

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The window's paused or resumed status, set on the UI thread while it is still this session's.
void queue_window_status(RecoveryWindow& window, bool paused) {
    // The session id is copied now and compared when the task runs. The window is held by
    // reference, so it must outlive the queued task.
    const auto session = window.trade_session_id();
    queue_gui_task(window, [&window, session, paused] {
        // Drops a status that has gone stale. For example, a pause is queued and the page
        // requalifies before the task runs: `pause_active` is then false, not the expected true,
        // and the window is left alone.
        if (window.trade_session_id() != session || window.page_unavailable().pause_active.load() != paused) return;
        call_gui_method(window, paused ? "trade_status_pause" : "trade_status_resume");
    });
}

// With a trade pending, the reconciliation pause takes the incident along; without one only the
// window's status changes. `pause_active` must be set before this call, or the queued status is
// dropped.
void pause_trade(RecoveryWindow& window, SettlementCycle* cycle, const std::string& reason) {
    if (cycle) {
        call_gui_method(window, "pause_trade_reconciliation",
                        {cycle, reason, Json{{"incident_id", incident_id(window)}}});
    } else {
        queue_window_status(window, true);
    }
}

// Requalification step 2f: the gate must let orders through again, within `bound` on `clock`.
bool connection_stability_reestablished(RecoveryWindow& window, SettlementCycle* cycle,
                                        const std::function<double()>& clock, double bound) {
    // An open gate passes at once, with no recovery recorded and no health observed.
    if (!connection_stability_blocks_new_trades(window)) return true;
    call_gui_method(window, "record_connection_stability_recovery", {cycle, 1});
    // The floor of 0.1 seconds keeps a zero or tiny interval from turning the loop into a busy
    // spin.
    const double interval = std::max(0.1, window.connection_stability().health_check_interval_seconds);
    while (_page_recovery_running(window) && call_gui_method_as<bool>(window, "connection_stability_blocks_new_trades")) {
        // The gate is asked again right after the observation, so a connection that has just
        // settled does not cost another interval.
        call_gui_method(window, "observe_connection_stability_health");
        if (!call_gui_method_as<bool>(window, "connection_stability_blocks_new_trades")) break;
        // The last wait is cut to what is left: with an interval of 10 and 3 seconds to the bound
        // it sleeps 3. `bound` must be a time on this same clock.
        const double left = bound - clock();
        if (left <= 0.0 || !_page_recovery_sleep(window, std::min(interval, left))) break;
    }
    // The loop also ends on a stop or at the bound, so the gate itself gives the answer, not the
    // way the loop ended.
    return !call_gui_method_as<bool>(window, "connection_stability_blocks_new_trades");
}

// Requalification step 2e without a trade: two liveness snapshots a moment apart must differ.
std::optional<std::string> liveness_pair_failure(RecoveryWindow& window) {
    try {
        // The monitor works on this driver, so the handle stays in scope until both snapshots are
        // compared.
        const auto driver = window.driver();
        if (!driver) return "page_liveness_not_qualified";
        auto monitor = VARNIX_RECOVERY_DEPENDENCY(page_liveness_monitor)(*driver);
        const Json before = monitor.capture_snapshot();
        // A stop during the delay gets its own reason, so it is not reported as a page that failed
        // its liveness test.
        if (!_page_recovery_sleep(window, REQUALIFICATION_SNAPSHOT_DELAY_SECONDS)) return "lifecycle_invalidated";
        const Json after = monitor.capture_snapshot();
        // Only "active" passes; an assessment without a status fails like any other.
        if (monitor.assess_cycle(before, after).value("status", Json()) != "active") return "page_liveness_not_qualified";
        return std::nullopt;
    } catch (const std::exception&) {
        return "page_liveness_not_qualified";
    }
}

// The first failing requalification step's reason, or nothing.
std::optional<std::string> requalification_failure(RecoveryWindow& window, SettlementCycle* cycle,
                                                   const std::function<double()>& clock, double bound) {
    // The steps run in order and the first failure ends them. A trade in progress adds the
    // closed-trades and settlement-freshness steps; without one, a pair of liveness snapshots
    // stands in for the freshness step.
    if (!_page_recovery_running(window)) return "lifecycle_invalidated";
    // This first probe does not ask for the normal view; the second one, after the trade context
    // is reacquired, does.
    const Json restored = probe(window, cycle, false);
    if (!has_status(restored, AVAILABLE)) return failure_reason(restored);
    if (cycle) {
        Json context;
        try {
            // A call that throws is treated as a context that was not restored, so it fails this
            // step instead of escaping the requalification.
            context = std::any_cast<Json>(call_gui_method(window, "reacquire_active_trade_recovery_context", {cycle}));
        } catch (const std::exception&) {
            context = nullptr;
        }
        // Both marks must be present and true; a missing one reads as null and fails.
        if (!context.is_object() || context.value("configuration_readable", Json()) != true ||
            context.value("closed_trades_restored", Json()) != true) {
            return "closed_trades_requalification_failed";
        }
    }
    // Availability is probed again because reacquiring the trade context may take time and the
    // page must now also show its normal view.
    const Json normal = probe(window, cycle, true);
    if (!has_status(normal, AVAILABLE)) return failure_reason(normal);
    if (cycle) {
        bool fresh = false;
        try {
            // By now the page must have passed the normal-view probe. An exception here means "not
            // fresh", which leaves the incident open.
            fresh = call_gui_method_as<bool>(window, "establish_post_expiry_freshness", cycle);
        } catch (const std::exception&) {
            fresh = false;
        }
        if (!fresh) return "settlement_freshness_not_reestablished";
    } else if (auto failure = liveness_pair_failure(window)) {
        return failure;
    }
    // The connection comes last because this step may wait until `bound`; a failure in an earlier
    // step is reported without that wait.
    if (!connection_stability_reestablished(window, cycle, clock, bound)) return "connection_stability_not_reestablished";
    return std::nullopt;
}

// The incident's warning goes with it (its close is posted to the UI thread by the warning itself).
void close_notice(RecoveryWindow& window) {
    // Taking the notice empties its place, so a second close finds nothing and does nothing.
    if (auto notice = window.page_unavailable().take_notice()) notice->destroy();
}

// The recovery starts: the terminal and the window say the page is gone and how it is waited for.
// The warning stands beside the window: the user's Stop or Pause ends or holds the wait meanwhile,
// and the window stays on top.
void tell_recovery_started(RecoveryWindow& window, const PageUnavailableRecoveryController& controller) {
    // The console gets the text even when there is no window to show a warning in.
    const std::string text = page_unavailable_started_text(controller.policy());
    console_session_status("PAGE UNAVAILABLE | " + text);
    if (!window.has_root()) return;
    try {
        // The warning is only an extra: if it cannot be shown, the failure is logged and the
        // recovery goes on without it.
        auto notice = VARNIX_RECOVERY_DEPENDENCY(show_warning_with_link)(window, PAGE_UNAVAILABLE_NOTICE_TITLE, text,
                                                                          WarningHold::beside_window);
        // The notice is kept so that the incident's end, on whichever path, can close it.
        if (notice) window.page_unavailable().keep_notice(std::move(notice));
    } catch (const std::exception& error) {
        log_recovery_event(window, "page_unavailable_notice_failed", RECOVERY_PHASE, "WARNING",
                           {{"error_type", page_detail::failure_type_name(error)}, {"error", error.what()}});
    }
}

// Ends the incident without a pause, so there is nothing for a Resume to pick up. The constant
// false lets a caller return this call directly as the recovery's result.
bool interrupt_incident(RecoveryWindow& window, PageUnavailableRecoveryController& controller, SettlementCycle* cycle,
                        const std::string& reason) {
    close_notice(window);
    // The controller changes first, so that the snapshot recorded below shows the interrupted
    // state.
    controller.interrupt(reason);
    window.page_unavailable().recovery_active = false;
    _record_page_recovery_snapshot(window, cycle);
    return false;
}

// Steps 2e and 2f: the incident holds the session until the user's Resume.
void enter_pause(RecoveryWindow& window, SettlementCycle* cycle, const std::string& reason, bool exhausted) {
    // The controller must already be exhausted: the snapshot taken here is to show that state, and
    // a later Resume request is refused in any other.
    auto& state = window.page_unavailable();
    state.recovery_active = false;
    // Set before `pause_trade`, whose queued window status compares itself with this flag.
    state.pause_active = true;
    const Json snapshot = _record_page_recovery_snapshot(window, cycle);
    const Json data = {{"incident_id", snapshot.value("incident_id", Json())}, {"reason", reason}, {"recovery", snapshot}};
    // Only a page that stayed away logs the exhausted event; a page that came back but failed its
    // last requalification logs just the pause.
    if (exhausted) log_recovery_event(window, "page_unavailable_recovery_exhausted", RECOVERY_PHASE, "ERROR", data);
    log_recovery_event(window, "page_unavailable_pause_entered", RECOVERY_PHASE, "ERROR", data);
    // The wait is over: the pause and its Resume speak for the session from here.
    close_notice(window);
    console_session_status("PAGE UNAVAILABLE | " + page_unavailable_paused_text());
    pause_trade(window, cycle, reason);
}

// One scheduled or final availability check; true or false ends the recovery with that result.
// `restored` tells whether the page was seen available (a refresh due in the same pass is then skipped).
std::optional<bool> scheduled_check(RecoveryWindow& window, PageUnavailableRecoveryController& controller,
                                    SettlementCycle* cycle, bool final, bool& restored) {
    // The plain probe is enough here, as the stricter view is asked for during requalification.
    const Json observed = probe(window, cycle, false);
    // The controller learns of the probe before the snapshot is taken, so the event and the stored
    // state include it.
    controller.record_probe(observed);
    const Json snapshot = _record_page_recovery_snapshot(window, cycle);
    log_recovery_event(window, "page_availability_check_performed", RECOVERY_PHASE,
                       has_status(observed, AVAILABLE) ? "INFO" : "WARNING",
                       {{"incident_id", snapshot.value("incident_id", Json())},
                        {"status", status_of(observed)},
                        {"reason", observed.is_object() ? observed.value("reason", Json()) : Json(nullptr)},
                        {"final", final}});
    // A lost browser session ends the wait at once, even with time left, because neither another
    // check nor a reload can reach the page without it.
    if (has_status(observed, BROWSER_SESSION_UNAVAILABLE))
        return interrupt_incident(window, controller, cycle, BROWSER_SESSION_UNAVAILABLE);
    restored = has_status(observed, AVAILABLE);
    if (restored) {
        log_recovery_event(window, "page_unavailable_restored", RECOVERY_PHASE, "INFO",
                           {{"incident_id", snapshot.value("incident_id", Json())}});
        // Requalification can fail although the page is there. Before the final check this returns
        // nothing and the schedule goes on; at the final check the same failure pauses the
        // session.
        if (requalify_restored_page(window, cycle)) return true;
        if (!final) return std::nullopt;
        // Exhausting comes before the pause, because `enter_pause` records the controller as it
        // stands.
        controller.exhaust("page_requalification_failed");
        enter_pause(window, cycle, "page_requalification_failed", false);
        return false;
    }
    if (!final) return std::nullopt;
    // The time is up and the page was not seen: unlike a failed requalification, this pause also
    // logs the exhausted event.
    controller.exhaust("page_unavailable_timeout");
    enter_pause(window, cycle, "page_unavailable_timeout", true);
    return false;
}

// One scheduled controlled refresh and its probing; true or false ends the recovery.
std::optional<bool> scheduled_refresh(RecoveryWindow& window, PageUnavailableRecoveryController& controller,
                                      SettlementCycle* cycle) {
    // Recorded before the reload runs, so a refresh that fails still counts as made and is not
    // taken for one still due.
    controller.record_refresh();
    // Readiness is only logged. Whether the page is back is settled by the probes that follow.
    const bool ready = refresh(window, RECOVERY_PHASE, TARGET_APPLICATION_UNAVAILABLE, cycle);
    // The stabilization must not outlast the incident, so it gets the incident's deadline as well
    // as its own timeout, on the controller's clock.
    const auto deadline = snapshot_time(controller.snapshot(), "deadline_monotonic");
    const Json stabilization = _stabilize_target_application_after_refresh(
        window, cycle, "scheduled_recovery_refresh", POST_REFRESH_STABILIZATION_SECONDS, deadline, controller.clock());
    const Json final_probe = stabilization.value("final_probe", Json());
    // The final probe is null when none finished in time; the controller is then told nothing and
    // the schedule goes on.
    if (final_probe.is_object()) controller.record_restoration_probe(final_probe);
    const Json snapshot = _record_page_recovery_snapshot(window, cycle);
    log_recovery_event(window, "page_unavailable_refresh_attempted", RECOVERY_PHASE,
                       has_status(final_probe, AVAILABLE) ? "INFO" : "WARNING",
                       {{"incident_id", snapshot.value("incident_id", Json())},
                        {"page_ready", ready},
                        {"post_refresh_probe", final_probe},
                        {"stabilization", stabilization},
                        {"recovery", snapshot}});
    if (has_status(final_probe, BROWSER_SESSION_UNAVAILABLE))
        return interrupt_incident(window, controller, cycle, BROWSER_SESSION_UNAVAILABLE);
    if (!has_status(final_probe, AVAILABLE)) return std::nullopt;
    log_recovery_event(window, "page_unavailable_restored", RECOVERY_PHASE, "INFO",
                       {{"incident_id", snapshot.value("incident_id", Json())}, {"source", "scheduled_recovery_refresh"}});
    // A failed requalification is already recorded by that call, so the incident simply stays open
    // for the next slot.
    if (requalify_restored_page(window, cycle)) return true;
    return std::nullopt;
}

// The earliest of the controller's next check, next refresh and deadline after now.
std::optional<double> next_slot_after(const Json& snapshot, double now) {
    // Slots that are not set, or are at or before now, are passed over. With now at 100 and slots
    // at 90, 130 and 160 the result is 130; with none ahead it is empty and the caller does not
    // sleep.
    std::optional<double> earliest;
    for (const char* key : {"next_check_monotonic", "next_refresh_monotonic", "deadline_monotonic"}) {
        const auto at = snapshot_time(snapshot, key);
        if (at && *at > now && (!earliest || *at < *earliest)) earliest = at;
    }
    return earliest;
}

// Clears the in-progress mark however the Resume attempt ends.
class ResumeInProgress {
public:
    // The mark goes up with construction and must be up before requalification, which reads it to
    // choose its time bound.
    explicit ResumeInProgress(PageUnavailableState& state) : state_(state) { state_.resume_in_progress = true; }
    // A copy would clear the mark when it died, while the attempt was still going on.
    ResumeInProgress(const ResumeInProgress&) = delete;
    ResumeInProgress& operator=(const ResumeInProgress&) = delete;
    // Runs on each return and on an exception too, so a failed attempt cannot block the next
    // Resume.
    ~ResumeInProgress() { state_.resume_in_progress = false; }

private:
    PageUnavailableState& state_;
};

}  // namespace

void PageUnavailableState::wake() {
    {
        // The count changes under the mutex that a sleeper holds between reading it and starting
        // to wait; otherwise a wake falling between the two would be lost.
        std::lock_guard lock(mutex_);
        ++wake_generation_;
    }
    // Notifying after the lock is released lets a woken sleeper take the mutex without waiting for
    // this thread.
    woken_.notify_all();
}

// Sleeps for one step at most, however long the request, so a longer wait has to loop around it as
// `_page_recovery_sleep` does.
void PageUnavailableState::sleep_step(double seconds) {
    std::unique_lock lock(mutex_);
    // Only a wake after this point ends the step early; an earlier one is not remembered.
    const auto generation = wake_generation_;
    // The predicate sends spurious wakeups back to sleep, because only a changed count ends the
    // wait before its time.
    woken_.wait_for(lock, std::chrono::duration<double>(std::clamp(seconds, 0.0, PAGE_RECOVERY_WAIT_STEP_SECONDS)),
                    [&] { return wake_generation_ != generation; });
}

// Returns a copy made under the lock, so the reader's snapshot does not change while another
// thread stores a new one.
Json PageUnavailableState::recovery_state() const {
    std::lock_guard lock(mutex_);
    return recovery_state_;
}

void PageUnavailableState::set_recovery_state(Json snapshot) {
    std::lock_guard lock(mutex_);
    recovery_state_ = std::move(snapshot);
}

// Holds one notice at a time: a new one replaces the earlier one, which is closed here because
// nobody else would find it again.
void PageUnavailableState::keep_notice(std::shared_ptr<WarningDialog> notice) {
    std::shared_ptr<WarningDialog> earlier;
    {
        std::lock_guard lock(mutex_);
        earlier = std::exchange(notice_, std::move(notice));
    }
    // Destroyed after the lock is released, so closing a dialog neither holds up other users of
    // this state nor locks the mutex a second time.
    if (earlier) earlier->destroy();
}

// Ownership passes to the caller, who must destroy the notice; a second call gets null.
std::shared_ptr<WarningDialog> PageUnavailableState::take_notice() {
    std::lock_guard lock(mutex_);
    return std::exchange(notice_, nullptr);
}

std::string page_unavailable_started_text(const PageUnavailableRecoveryPolicy& policy) {
    // The durations come from the policy, so the text follows a changed schedule by itself.
    return "The broker's trading page is gone (another page shows, or its trading panel is missing). Varnix places "
           "no new order and waits for the page: it checks it every " +
           format_duration_seconds(policy.check_interval_seconds) + " and reloads it every " +
           format_duration_seconds(policy.refresh_interval_seconds) + ". If it is not back within " +
           format_duration_seconds(policy.deadline_seconds) + ", trading pauses until you press Resume.";
}

std::string page_unavailable_paused_text() {
    return "The broker's trading page did not come back in time: trading is paused. Press Resume once the page "
           "shows again.";
}

std::string page_unavailable_back_text() {
    return "The broker's trading page is back and checked again; the session goes on.";
}

// Clears the flags only. The incident counter goes on, so later incident ids do not repeat earlier
// ones, and the stored snapshot and the notice stay as they are.
void PageUnavailableState::reset() {
    recovery_active = false;
    pause_active = false;
    resume_requested = false;
    resume_in_progress = false;
}

// Gives an object whatever happens: a missing driver, a thrown std::exception and an answer that
// is not an object all end as the substitute record.
Json probe_target_application_availability(RecoveryWindow& window, const SettlementCycle* cycle,
                                           bool require_normal_view, std::optional<double> configuration_timeout) {
    try {
        const auto driver = window.driver();
        if (!driver) throw BrowserSessionError("The browser session is unavailable.");
        // The trade's stored liveness report goes along as evidence for the probe; without a trade
        // it is null.
        const Json report = cycle ? cycle->get("page_liveness") : Json(nullptr);
        // The caller works out what is left of its time, which may have dropped below zero by now;
        // -0.2 becomes 0.0.
        if (configuration_timeout) configuration_timeout = std::max(0.0, *configuration_timeout);
        Json observation = VARNIX_RECOVERY_DEPENDENCY(page_availability_probe)(*driver, require_normal_view, report,
                                                                              configuration_timeout);
        // Thrown only to reach the handler below, which gives this case the same record as a lost
        // session.
        if (!observation.is_object()) throw BrowserSessionError("The availability probe gave no observation.");
        return observation;
    } catch (const std::exception& error) {
        return substitute_probe(page_detail::failure_type_name(error), error.what());
    }
}

// Probes until the page is available, the browser session is gone, the time is up or the session
// stops, and returns a record of it all. The record's `final_probe` is the last probe that
// finished in time, or null.
Json _stabilize_target_application_after_refresh(RecoveryWindow& window, const SettlementCycle* cycle,
                                                 const std::string& trigger, double timeout,
                                                 std::optional<double> absolute_deadline,
                                                 const std::function<double()>& clock) {
    auto* controller = window.page_unavailable_recovery_controller();
    // The given clock wins, then the controller's, then the plain monotonic one. An absolute
    // deadline must be a time on the clock chosen here, as the two are compared.
    const std::function<double()> now = clock ? clock : controller ? controller->clock() : monotonic_seconds;
    // The by-name call carries a pointer to a mutable cycle, so the const is lifted for the call;
    // the probe operation itself takes the cycle as const again.
    auto* probe_cycle = const_cast<SettlementCycle*>(cycle);
    const double started = now();
    // The earlier limit wins: started at 100 with a timeout of 5 and a deadline of 103, the end is
    // 103. With a deadline of 99 the loop never runs, and `final_probe` stays null.
    double end = started + std::max(0.0, timeout);
    if (absolute_deadline) end = std::min(end, *absolute_deadline);
    Json probes = Json::array();
    Json final_probe = nullptr;
    Json late_probe = nullptr;
    while (now() < end) {
        // No probe may spend more on its configuration than the time that is left.
        const Json observed = probe(window, probe_cycle, false,
                                    std::min(STABILIZATION_CONFIGURATION_TIMEOUT_SECONDS, end - now()));
        probes.push_back(observed);
        // An answer that arrives after the end is kept for the log but does not count, even if it
        // says available. `final_probe` then still holds the probe before it.
        if (now() > end) {
            late_probe = observed;
            break;
        }
        final_probe = observed;
        // Both states settle the matter: the page is back, or there is no browser left to ask.
        if (has_status(observed, AVAILABLE) || has_status(observed, BROWSER_SESSION_UNAVAILABLE)) break;
        const double left = end - now();
        if (left <= 0.0 || !_page_recovery_running(window)) break;
        if (!_page_recovery_sleep(window, std::min(POST_REFRESH_PROBE_INTERVAL_SECONDS, left))) break;
    }
    const double ended = now();
    const Json record = {{"trigger", trigger},
                         {"final_probe", final_probe},
                         {"late_probe", late_probe},
                         {"probes", probes},
                         {"probe_count", probes.size()},
                         {"started_monotonic", started},
                         {"ended_monotonic", ended},
                         {"deadline_monotonic", end},
                         {"deadline_reached", ended >= end}};
    // The trigger text picks the log phase and is not just a label. A Resume's refresh also logs
    // no recovery deadline.
    const bool resume = trigger == "user_resume_refresh";
    log_recovery_event(window, "page_unavailable_post_refresh_stabilization_completed",
                       resume ? RESUME_PHASE : RECOVERY_PHASE, has_status(final_probe, AVAILABLE) ? "INFO" : "WARNING",
                       {{"incident_id", incident_id(window)},
                        {"recovery_deadline_monotonic",
                         !resume && absolute_deadline ? Json(*absolute_deadline) : Json(nullptr)},
                        {"stabilization", record}});
    return record;
}

// The result tells whether the recovery may go on, not whether the full time has passed; callers
// must stop their work on false.
bool _page_recovery_sleep(RecoveryWindow& window, double seconds) {
    auto& state = window.page_unavailable();
    seconds = std::max(0.0, seconds);
    // A wait function set in the state replaces the real waiting and gets the whole time in one
    // call, without steps.
    if (state.wait) {
        state.wait(seconds);
        return _page_recovery_running(window);
    }
    const double until = monotonic_seconds() + seconds;
    // The wait goes in short steps so that a stop is noticed within one step. A wake cuts the
    // current step short, but the wait continues if the session still runs.
    while (_page_recovery_running(window)) {
        const double left = until - monotonic_seconds();
        if (left <= 0.0) break;
        state.sleep_step(std::min(PAGE_RECOVERY_WAIT_STEP_SECONDS, left));
    }
    return _page_recovery_running(window);
}

// Names whose incident it is. Without a trade the cycle index and trade id stay null, and the
// incident id shows the trade as "none".
Json _page_recovery_owner(RecoveryWindow& window, const SettlementCycle* cycle) {
    Json cycle_index = nullptr;
    Json trade_id = nullptr;
    if (cycle) {
        cycle_index = cycle->get("cycle_index");
        trade_id = VARNIX_RECOVERY_DEPENDENCY(submitted_value)(*cycle, "trade_id");
    }
    return {{"runtime_id", window.runtime_id()},
            {"session_run_id", text_or_null(window.session_run_id())},
            {"trade_session_id", text_or_null(window.trade_session_id())},
            {"cycle_index", cycle_index},
            {"trade_id", trade_id}};
}

Json _record_page_recovery_snapshot(RecoveryWindow& window, SettlementCycle* cycle) {
    auto* controller = window.page_unavailable_recovery_controller();
    // An empty object, not null, so that callers can still read a missing incident id with
    // `value`, which would throw on null.
    if (!controller) return Json::object();
    Json snapshot = controller->snapshot();
    // Cycle and window get the same snapshot; taking two could let them differ.
    if (cycle) cycle->set("page_unavailable_recovery", snapshot);
    window.page_unavailable().set_recovery_state(snapshot);
    return snapshot;
}

// True means an incident is active, newly confirmed or already running, and the caller may start
// the extended recovery. False leaves the flags and the controller unchanged.
bool confirm_page_unavailable_after_short_recovery(RecoveryWindow& window, const Json& before_probe,
                                                   SettlementCycle* cycle) {
    // The caller's probe from before the short recovery counts as the first piece of evidence, and
    // a new one is added at once.
    std::vector<Json> probes = {before_probe, probe(window, cycle, false)};
    if (has_status(probes.back(), TARGET_APPLICATION_UNAVAILABLE)) {
        // Only a second unavailable result is worth the delay and a third probe. A stop during the
        // delay confirms nothing.
        if (!_page_recovery_sleep(window, CONFIRMATION_PROBE_DELAY_SECONDS)) return false;
        probes.push_back(probe(window, cycle, false));
    }
    if (!target_application_unavailable_confirmed(probes, true)) return false;
    auto* controller = window.page_unavailable_recovery_controller();
    if (!controller) return false;
    // An incident already running keeps its id, its deadline and its warning; starting again here
    // would extend its allowance.
    if (controller->active()) return true;
    auto& state = window.page_unavailable();
    // The counter keeps ids apart when the owner is the same. Runtime "r1" with no session and no
    // trade gives "r1:none:none:page:2" for sequence 2.
    const int sequence = ++state.incident_sequence;
    const Json owner = _page_recovery_owner(window, cycle);
    const std::string id = identity_part(owner["runtime_id"]) + ":" + identity_part(owner["trade_session_id"]) + ":" +
                           identity_part(owner["trade_id"]) + ":page:" + std::to_string(sequence);
    controller->confirm(id, owner);
    // The flags start afresh, so a Resume asked for during an earlier pause cannot act on this
    // incident.
    state.recovery_active = true;
    state.pause_active = false;
    state.resume_requested = false;
    state.resume_in_progress = false;
    const Json snapshot = _record_page_recovery_snapshot(window, cycle);
    // Held until `requalify_restored_page` resumes the episode; without a trade there is none to
    // suspend.
    if (cycle) call_gui_method(window, "suspend_closed_validation_episode", {cycle, std::string(TARGET_APPLICATION_UNAVAILABLE)});
    const Json data = {{"incident_id", id}, {"owner", owner}, {"probes", probes}, {"recovery", snapshot}};
    log_recovery_event(window, "page_unavailable_confirmed", RECOVERY_PHASE, "WARNING", data);
    log_recovery_event(window, "page_unavailable_recovery_started", RECOVERY_PHASE, "WARNING", data);
    tell_recovery_started(window, *controller);
    return true;
}

// On success it closes the incident completely: controller, flags, suspended episode and warning.
// On failure it only records the reason, and the caller decides between waiting on and pausing.
bool requalify_restored_page(RecoveryWindow& window, SettlementCycle* cycle) {
    auto* controller = window.page_unavailable_recovery_controller();
    if (!controller) return false;
    controller->begin_requalification();
    Json snapshot = _record_page_recovery_snapshot(window, cycle);
    // Read once, so that the start and end events carry the same id.
    const Json id = snapshot.value("incident_id", Json());
    log_recovery_event(window, "page_requalification_started", RECOVERY_PHASE, "INFO", {{"incident_id", id}});
    // As an example, take a policy allowance of 600 and the clock at 1000: a Resume may wait until
    // 1600. A scheduled run keeps the snapshot's deadline, and without one the bound is 1000,
    // which leaves no time to wait.
    const auto& clock = controller->clock();
    // The wait for a stable connection ends with the incident's allowance, or one allowance after
    // a Resume's requalification began.
    const double bound = window.page_unavailable().resume_in_progress
                             ? clock() + controller->policy().deadline_seconds
                             : snapshot_time(snapshot, "deadline_monotonic").value_or(clock());
    if (const auto failure = requalification_failure(window, cycle, clock, bound)) {
        // The flags are not touched here, so a scheduled recovery stays active; a Resume restores
        // its own pause.
        controller->requalification_failed(*failure);
        snapshot = _record_page_recovery_snapshot(window, cycle);
        log_recovery_event(window, "page_requalification_failed", RECOVERY_PHASE, "WARNING",
                           {{"incident_id", id}, {"reason", *failure}, {"recovery", snapshot}});
        return false;
    }
    // Completed before the snapshot, so the cycle and the window store the finished state.
    controller->complete();
    snapshot = _record_page_recovery_snapshot(window, cycle);
    auto& state = window.page_unavailable();
    state.recovery_active = false;
    // A Resume without a trade depends on this: its queued window status is dropped unless the
    // pause flag is already down.
    state.pause_active = false;
    if (cycle) call_gui_method(window, "resume_closed_validation_episode", {cycle});
    // A page back from an outage shows what it shows: the panel is set again before the next press.
    call_gui_method(window, "invalidate_trade_configuration", {std::string("page_requalified")});
    log_recovery_event(window, "page_requalification_completed", RECOVERY_PHASE, "INFO",
                       {{"incident_id", id}, {"recovery", snapshot}});
    console_session_status("PAGE BACK | " + page_unavailable_back_text());
    // The warning goes only now, after the requalification passed, because a page that is merely
    // visible does not end the incident.
    close_notice(window);
    return true;
}

// True means the page came back and requalified. False covers a pause, an interruption and the
// case where no incident was active, so the caller must look at the state to tell them apart.
bool run_extended_page_unavailable_recovery(RecoveryWindow& window, SettlementCycle* cycle) {
    auto* controller = window.page_unavailable_recovery_controller();
    if (!controller || !controller->active()) return false;
    while (_page_recovery_running(window) && controller->active()) {
        // One reading serves both the snapshot and the length of the sleep, so the two agree.
        const double now = controller->clock()();
        if (const auto next = next_slot_after(controller->snapshot(now), now)) {
            // A false result means the session stopped while waiting; the incident is then
            // interrupted below the loop.
            if (!_page_recovery_sleep(window, *next - now)) break;
        }
        // Asked after the sleep, so it goes by the time now and not by the slot that was aimed at.
        const auto due = controller->actions_due();
        // Waking with nothing due is normal; the loop works out the next slot again.
        if (!due.check && !due.refresh) continue;
        if (due.check) {
            bool restored = false;
            // Here an empty optional means "go on", while a contained false ends the recovery, so
            // the two must not be mixed up.
            if (const auto ended = scheduled_check(window, *controller, cycle, due.final, restored)) return *ended;
            if (restored) continue;
        }
        if (due.refresh) {
            if (const auto ended = scheduled_refresh(window, *controller, cycle)) return *ended;
        }
    }
    // Reached when the session stops in the middle of an incident. A controller that is no longer
    // active has its outcome already, and that is left alone.
    if (controller->active()) interrupt_incident(window, *controller, cycle, "lifecycle_invalidated");
    return false;
}

// Only notes the wish; the probing and refreshing happen in `resume_page_unavailable_pause`. True
// means a request stands or an attempt is under way.
bool request_page_unavailable_resume(RecoveryWindow& window) {
    auto& state = window.page_unavailable();
    if (!state.pause_active) return false;
    // A second press during an attempt is accepted but raises no new request, so no further
    // attempt follows from it.
    if (state.resume_in_progress) return true;
    auto* controller = window.page_unavailable_recovery_controller();
    // Only an exhausted incident can be resumed, which is why a failed attempt puts the controller
    // back into that state.
    if (!controller || controller->state() != RECOVERY_EXHAUSTED) return false;
    state.resume_requested = true;
    return true;
}

bool resume_page_unavailable_pause(RecoveryWindow& window) {
    auto& state = window.page_unavailable();
    // Without a request, or with an attempt already running, nothing is probed and the pause stays
    // as it is.
    if (!state.resume_requested || state.resume_in_progress) return false;
    ResumeInProgress attempt(state);
    // Taken down before the work starts, so one press gives one attempt; after a failure the user
    // has to press again.
    state.resume_requested = false;
    // Null when the pause did not interrupt a trade; the steps below then skip the trade's part.
    SettlementCycle* cycle = window.pending_trade_reconciliation_cycle();
    const Json initial = probe(window, cycle, false);
    Json observed = initial;
    bool refresh_attempted = false;
    Json page_ready = nullptr;
    Json stabilization = nullptr;
    // The page is reloaded only if it is still missing and the browser can be reached. A page that
    // is already back goes straight to requalification.
    if (!has_status(initial, AVAILABLE) && !has_status(initial, BROWSER_SESSION_UNAVAILABLE)) {
        refresh_attempted = true;
        page_ready = refresh(window, RESUME_PHASE, "page_unavailable_timeout_resume", cycle);
        // No absolute deadline is passed, because the incident's allowance does not apply to a
        // Resume; the default timeout alone limits the probing.
        stabilization = _stabilize_target_application_after_refresh(window, cycle, "user_resume_refresh");
        // If no probe finished in time, the first result stays the one that counts.
        if (stabilization["final_probe"].is_object()) observed = stabilization["final_probe"];
    }
    auto* controller = window.page_unavailable_recovery_controller();
    Json snapshot = Json::object();
    if (controller) {
        controller->record_restoration_probe(observed);
        snapshot = _record_page_recovery_snapshot(window, cycle);
    }
    log_recovery_event(window, "page_unavailable_resume_attempted", RESUME_PHASE,
                       has_status(observed, AVAILABLE) ? "INFO" : "WARNING",
                       {{"incident_id", snapshot.value("incident_id", Json())},
                        {"initial_probe", initial},
                        {"refresh_attempted", refresh_attempted},
                        {"page_ready", page_ready},
                        {"stabilization", stabilization},
                        {"final_probe", observed},
                        {"recovery", snapshot}});
    // `pause_active` was not cleared, so the session stays paused and the user can ask again.
    if (!has_status(observed, AVAILABLE)) return false;
    if (!requalify_restored_page(window, cycle)) {
        // Requalification moved the controller on, and without this step the next Resume request
        // would be refused.
        if (controller) controller->set_state(RECOVERY_EXHAUSTED);
        _record_page_recovery_snapshot(window, cycle);
        // Keeps the pause standing after the failed attempt, so that a new request is accepted.
        state.pause_active = true;
        return false;
    }
    if (cycle) {
        // The cycle is marked to continue and the pause flags are cleared before the
        // reconciliation is resumed, so that it does not find itself still paused.
        cycle->set("action", "continue");
        window.clear_pause_flags();
        // With a trade pending the result is the reconciliation's own: false can come back here
        // although the page has requalified.
        return call_gui_method_as<bool>(window, "resume_paused_trade_reconciliation", true);
    }
    // Without a trade only the window's status has to change, and the page's requalification has
    // already put the pause flag down.
    queue_window_status(window, false);
    return true;
}

}  // namespace varnix
