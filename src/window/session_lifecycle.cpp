/*
 * Runs a trading session from the pressed button to the restored form. start_trading checks,
 * creates and journals the session, then starts a worker on trading_loop; stop_trading only
 * requests the end, and finish_trading_session writes the closing record, clears the session's
 * values and queues the restoring of the inputs. That last step may start the next session of a
 * Session Run, so the reset has to come before it. The session id, the stop flags and the worker
 * handle are shared between the UI thread and the worker, with gui.lock guarding the decisions
 * that must happen once. Calls to units outside go through replaceable dependencies or the
 * window's operation table.
 */
#include "window/session_lifecycle.hpp"

#include <algorithm>
#include <future>
#include <mutex>
#include <random>
#include <stdexcept>
#include <utility>

#include "analysis/steadiness/market_stability.hpp"
#include "foundation/defaults.hpp"
#include "foundation/money_text.hpp"
#include "foundation/operational_logger.hpp"
#include "foundation/runtime_identity.hpp"
#include "foundation/settings_feature.hpp"
#include "foundation/time_text.hpp"
#include "foundation/values.hpp"
#include "journal/journal_store.hpp"
#include "page/navigation.hpp"
#include "platform/environment_edit.hpp"
#include "journal/session_files.hpp"
#include "observation/price_source_comparison_stream.hpp"
#include "observation/session_market_observation_stream.hpp"
#include "foundation/app_errors.hpp"
#include "platform/runtime_info.hpp"
#include "platform/thread_name.hpp"
#include "trading/session/settlement_cycle.hpp"
#include "trading/session/submitted_trade_identity.hpp"
#include "recovery/connection_stability_monitor.hpp"
#include "recovery/page_unavailable_recovery_controller.hpp"
#include "trading/session/payout_gate.hpp"
#include "trading/session/session_console.hpp"
#include "trading/session/session_run.hpp"
#include "window/gui_status_controls.hpp"
#include "window/orders_left_open.hpp"
#include "window/trade_plan_settings.hpp"
#include "window/trade_time_controls.hpp"
#include "window/trading_cycle_view.hpp"
#include "window/trading_gui.hpp"
#include "window/window_log.hpp"

namespace varnix {

using Json = nlohmann::ordered_json;

namespace {

constexpr const char* UNIT = "session_lifecycle";
constexpr const char* RESTORE_TASK = "_restore_inputs_after_trading_session";
// How long a start waits on the UI thread for an ended session's worker to finish its last steps.
constexpr double PREVIOUS_WORKER_END_WAIT_SECONDS = 0.5;

// Guards the replaceable dependency set, including its first creation from the defaults.
std::mutex seams_mutex;
LifecycleDependencies& seams() {
    static LifecycleDependencies current = default_lifecycle_dependencies();
    return current;
}
// Returns a copy, so that the lock is released before a dependency is called. A dependency may
// therefore call back into this unit without deadlock, and a caller keeps one consistent set even
// if another is configured meanwhile.
LifecycleDependencies current() {
    std::lock_guard guard(seams_mutex);
    return seams();
}

std::mutex direction_mutex;
// The default is a fair draw from an engine seeded once. The engine is shared and not thread-safe,
// so direction_mutex must be held both when the source is replaced and while it draws.
std::function<bool()>& direction_source() {
    static std::function<bool()> source = [] {
        static std::mt19937_64 engine{std::random_device{}()};
        return std::bernoulli_distribution(0.5)(engine);
    };
    return source;
}

Json text_or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// Event writing must not break the session: an exception from the logger goes to the window log
// and the caller carries on. This matters most in finalisation, where a throw would skip the
// cleanup that follows.
void log_event(TradingGUI& gui, std::string_view type, std::string_view phase, const Json& data = Json::object(),
               std::string_view level = "INFO", const Json& identity = nullptr) {
    const auto d = current();
    try {
        d.event_logger(gui, type, phase, data, level, identity);
    } catch (...) {
        window_log_error("Could not write the session event " + std::string(type) + ".", std::current_exception());
    }
}

// Calls a window operation when its unit is bound (the form's and the status unit's widgets).
void call_if_bound(TradingGUI& gui, const char* name) {
    if (has_gui_method(name)) gui_method(gui, name);
}

// Tries the window's own id, then the attached identity, then the Session Run, and ends with an
// empty string. Continuation compares the result with the run's id, so the order decides which
// runtime the window counts as belonging to.
std::string window_runtime_id(TradingGUI& gui) {
    if (!gui.runtime_id.empty()) return gui.runtime_id;
    if (gui.runtime_identity != nullptr) return gui.runtime_identity->runtime_id;
    if (const auto run = gui.session_run.load()) return run->runtime_id;
    return {};
}

// Does nothing while no stop hook is configured, as with the default dependencies. A failing hook
// is logged and not passed on, because the callers still have a session to end or reset.
void stop_observation(TradingGUI& gui, const std::string& reason) {
    const auto d = current();
    if (!d.stop_session_market_observation) return;
    try {
        d.stop_session_market_observation(gui, reason);
    } catch (...) {
        window_log_error("Could not stop session market observation (" + reason + ").", std::current_exception());
    }
}

void clear_balance_reconciliation_wait(TradingGUI& gui) {
    // The settlement verification unit owns the wait; before it is bound there is none.
    if (!has_gui_method("clear_balance_reconciliation_wait")) return;
    try {
        gui_method(gui, "clear_balance_reconciliation_wait");
    } catch (...) {
        window_log_error("Could not clear the balance reconciliation wait.", std::current_exception());
    }
}

// The fallback answers for an operation that is not bound and for one whose answer is not a bool.
// Callers choose the value that does not hold them up: false for "has unresolved reconciliation",
// true for "connection is stable".
bool bound_flag(TradingGUI& gui, const char* name, bool fallback) {
    if (!has_gui_method(name)) return fallback;
    const auto answer = gui_method(gui, name);
    if (const auto* flag = std::any_cast<bool>(&answer)) return *flag;
    return fallback;
}

// Tags the task with this unit's name. gui_task_context recognises the restoring task by unit and
// name together, so that task has to be queued through here with RESTORE_TASK.
void queue_named(TradingGUI& gui, std::function<void()> task, const char* name) {
    _queue_gui_task(gui, GuiTask(std::move(task), UNIT, name));
}

// The status operation touches widgets, so it is called directly only on the UI thread and is
// queued from any other.
void refresh_session_run_status(TradingGUI& gui) {
    if (!has_gui_method("update_session_run_status")) return;
    if (gui.root.on_ui_thread()) {
        gui_method(gui, "update_session_run_status");
    } else {
        queue_named(gui, [&gui] { gui_method(gui, "update_session_run_status"); }, "update_session_run_status");
    }
}

// Returns true, and writes the finished event, only when the run accepts the finalisation. That
// lets several end paths call it without checking first. A missing end time becomes the current
// time.
bool _finalize_session_run_if_needed(TradingGUI& gui, const std::string& reason,
                                     const std::optional<std::string>& ended_at = std::nullopt) {
    const auto run = gui.session_run.load();
    if (!run || !run->finalize(reason, ended_at ? ended_at : std::optional<std::string>(utc_now_iso()))) return false;
    log_event(gui, "session_run_finished", "session_run", run->snapshot(), "INFO",
              {{"runtime_id", run->runtime_id}, {"session_run_id", run->run_id}});
    return true;
}

// Enters the finished session into its run. It needs the trade session id and the start and end
// times, so it must run before reset_trading_session_values clears them.
void _record_session_run_finalization(TradingGUI& gui, const std::string& reason) {
    const auto run = gui.session_run.load();
    if (!run || !gui.trade_session_id) return;
    const auto record =
        run->record_finalized_session(*gui.trade_session_id, gui.session_started_at, gui.session_ended_at, reason);
    if (!record) return;
    // Kept because the session's own id is about to be cleared: the continuation proves itself
    // against this id, and the retry timer carries it.
    gui._session_run_continuation_previous_session_id = gui.trade_session_id;
    log_event(gui, "session_run_session_recorded", "session_run", *record);
    if (has_gui_method("update_session_run_status")) {
        queue_named(gui, [&gui] { gui_method(gui, "update_session_run_status"); }, "update_session_run_status");
    }
    // Recording a session may be what completes the run. The run's own reason is preferred, and
    // the session's end time becomes the run's end time, so the two agree.
    if (!run->active()) _finalize_session_run_if_needed(gui, run->final_reason().value_or(SESSION_RUN_FINISHED), gui.session_ended_at);
}

// Answers whether a continuation still makes sense at all: same run, same runtime, no live
// session, and the previous session's values fully reset. A failure here is final for the attempt,
// whereas a failure of _session_run_continuation_ready is temporary and leads to a retry.
bool _session_run_continuation_identity_valid(TradingGUI& gui, const std::optional<std::string>& previous) {
    const auto run = gui.session_run.load();
    if (!run || !previous || !run->continuation_expected(*previous)) return false;
    if (window_runtime_id(gui) != run->runtime_id) return false;
    if (gui.runtime_identity != nullptr && gui.runtime_identity->runtime_ended_at()) return false;
    if (current_trade_session_id(gui) || gui.is_running.load()) return false;
    return gui._session_values_reset;
}

// Gathers the conditions that may clear by themselves, such as a pause, an absent browser session
// or an unresolved trade. Any one of them postpones the next session without ending the run.
bool _session_run_continuation_ready(TradingGUI& gui) {
    if (gui.is_stopped.load() || gui._stop_trading_requested.load() || gui._browser_closed.load()) return false;
    if (!gui.driver_session()) return false;
    if (bound_flag(gui, "has_unresolved_trade_reconciliation", false)) return false;
    if (gui.is_trade_reconciliation_paused.load() || gui.is_result_recovery_paused.load() ||
        gui.is_balance_reconciliation_pending.load() || gui.connection_stability.pause_active.load() ||
        gui.page_unavailable.recovery_active.load() || gui.page_unavailable.pause_active.load() ||
        gui.is_paused.load() || gui.is_hold_pause.load()) {
        return false;
    }
    // Asked after the plain flags, so that the bound operation runs only when nothing cheaper
    // already forbids the start.
    if (!bound_flag(gui, "wait_for_connection_stability_before_new_trade", true)) return false;
    // Without a readiness check the window counts as ready.
    return !gui.session_run_readiness_check || gui.session_run_readiness_check();
}

void _schedule_session_run_continuation_retry(TradingGUI& gui, const std::string& previous);

// Starts the next session of a run and returns true only if one was really created. An invalid
// identity gives up silently; a window that is not ready arms the retry timer and also returns
// false, so the caller has to look at the run itself to tell waiting from finished.
bool _continue_session_run_if_safe(TradingGUI& gui) {
    const auto previous = gui._session_run_continuation_previous_session_id;
    if (!previous || !_session_run_continuation_identity_valid(gui, previous)) return false;
    if (!_session_run_continuation_ready(gui)) {
        _schedule_session_run_continuation_retry(gui, *previous);
        return false;
    }
    const auto run = gui.session_run.load();
    // The claim stands between this attempt and a second one for the same previous session. The
    // local object below gives it back on every way out, an exception from start_trading included.
    if (!run->claim_continuation(*previous)) return false;
    struct Release {
        std::shared_ptr<SessionRun> run;
        std::string previous;
        ~Release() { run->release_continuation(previous); }
    } release{run, *previous};
    // The reset after the last session set trade_type to null, so the direction the user asked for
    // is put back. With option 0 the start then draws a new one over it.
    gui.trade_type = gui._session_run_requested_direction;
    start_trading(gui, gui._session_run_selected_option.value_or(0), true, previous);
    // start_trading returns nothing, so success is read from its traces: the window has a session
    // id and the run has moved on from the previous session.
    const bool created = gui.trade_session_id.has_value() && run->current_session_id() != previous;
    // A start that was refused is tried again only if it left the state a continuation needs. If
    // the run was stopped during the attempt, the identity check fails and the chain ends here.
    if (!created && _session_run_continuation_identity_valid(gui, previous)) {
        _schedule_session_run_continuation_retry(gui, *previous);
    }
    return created;
}

void _schedule_session_run_continuation_retry(TradingGUI& gui, const std::string& previous) {
    // One timer at a time: a request made while one is armed is dropped, which lets the failure
    // paths ask for a retry without counting earlier requests.
    if (gui._session_run_retry_scheduled) return;
    gui._session_run_retry_scheduled = true;
    try {
        gui.root.arm_timer(SESSION_RUN_RETRY_MS, [&gui, previous] {
            // Cleared before anything else, because the attempt below may need to arm the next
            // timer and would be turned away by its own flag.
            gui._session_run_retry_scheduled = false;
            // The window may have changed while the timer ran, for example through a manual start
            // or a stop. The identity is therefore checked again and a stale timer does nothing.
            if (!_session_run_continuation_identity_valid(gui, previous)) return;
            try {
                _continue_session_run_if_safe(gui);
            } catch (const std::exception& error) {
                const auto run = gui.session_run.load();
                log_event(gui, "session_run_continuation_retry_failed", "session_run_continuation",
                          {{"previous_trade_session_id", previous},
                           {"error_type", exception_type_name(error)},
                           {"error_message", error.what()}},
                          "ERROR",
                          {{"runtime_id", window_runtime_id(gui)},
                           {"session_run_id", run ? Json(run->run_id) : Json(nullptr)},
                           {"trade_session_id", previous}});
                window_log_error("Session Run continuation retry failed.", std::current_exception());
                // A thrown error does not end the run: the next try is armed as long as the
                // identity still holds. If the failed attempt had already armed a timer, this
                // request is dropped.
                if (_session_run_continuation_identity_valid(gui, previous)) {
                    _schedule_session_run_continuation_retry(gui, previous);
                }
            }
        });
    } catch (...) {
        // Without the toolkit's scheduled call there is no retry.
        gui._session_run_retry_scheduled = false;
        window_log_error("Could not schedule the Session Run continuation retry.", std::current_exception());
    }
}

void _show_session_run_completion_if_needed(TradingGUI& gui) {
    const auto run = gui.session_run.load();
    // The message appears once for each run. bind_session_run clears the flag when it creates a
    // new run, not when it continues one.
    if (!run || run->active() || gui._session_run_completion_notified) return;
    gui._session_run_completion_notified = true;
    call_if_bound(gui, "show_session_run_completion");
}

// The part of the start that may refuse: the custom expiry, the period refresh and the commit.
// Never two sessions' workers at once. A worker whose session has ended only has its last log
// line and its handle to clear: the start waits for that briefly. A worker whose session still
// runs (a stop waiting for its open order) refuses the start.
bool previous_worker_ended(TradingGUI& gui) {
    if (!session_worker_running(gui)) return true;
    const auto worker = gui.trading_thread.load();
    // finish_trading_session clears the session id near its end, so a missing id means that the
    // worker has only its last steps left and a short join is worthwhile. With an id present the
    // join is not even tried, as it would hold up the UI for a worker that still trades.
    if (!current_trade_session_id(gui) && worker && worker->join(PREVIOUS_WORKER_END_WAIT_SECONDS)) return true;
    log_event(gui, "trade_session_start_rejected", "trade_start",
              {{"reason", "previous_session_worker_running"}}, "WARNING");
    return false;
}

// Runs the checks in order and stops at the first refusal: custom expiry, period refresh,
// direction, then the commit of the settings. The direction is settled before the commit and
// before bind_session_run, which stores it as the run's requested direction.
bool start_checks_pass(TradingGUI& gui, int selected_option) {
    if (gui.custom_time_enabled_var.get()) {
        // The selection is validated before its availability, so the logged reason names the first
        // check that failed and the second never sees an invalid selection.
        const std::pair<bool (*)(TradingGUI&), const char*> checks[] = {
            {&validate_custom_time_selection, "invalid_custom_time_selection"},
            {&validate_custom_time_availability, "custom_time_unavailable"}};
        for (const auto& [check, reason] : checks) {
            if (!check(gui)) {
                log_event(gui, "trade_session_start_rejected", "custom_time_validation", {{"reason", reason}},
                          "WARNING");
                return false;
            }
        }
    }
    if (!refresh_time_period_options(gui, true)) return false;
    initialize_first_trade_direction(gui, selected_option);
    // The commit runs before anything of the session exists: a form it refuses leaves no run, no
    // id, no journal record and the window as it was.
    try {
        send_to_file_and_env(gui, selected_option);
    } catch (const std::exception& error) {
        log_event(gui, "trade_session_start_rejected", "trade_start",
                  {{"reason", "trade_settings_invalid"}, {"error", error.what()}}, "WARNING");
        gui.root.show_linked_warning("Invalid Trade Settings", error.what(), WarningHold::holds_window);
        return false;
    }
    return true;
}

// A continuation creates nothing: it only confirms that the active run still stands at the
// previous session and has no stop request. Any other start reads the form and replaces the
// window's run with a new one.
bool bind_session_run(TradingGUI& gui, int selected_option, bool continuation,
                      const std::optional<std::string>& previous) {
    if (continuation) {
        const auto run = gui.session_run.load();
        return run && run->active() && !run->stop_requested() && previous && run->current_session_id() == previous;
    }
    std::optional<SessionRunConfiguration> configuration;
    try {
        // By name: the Settings window's unit answers it on the window's table.
        configuration = has_gui_method("session_run_configuration_from_gui")
                            ? std::any_cast<SessionRunConfiguration>(gui_method(gui, "session_run_configuration_from_gui"))
                            : session_run_configuration_from_gui(gui);
    } catch (const std::invalid_argument&) {
        // Only invalid_argument counts as a mistake in the form and is shown to the user. Other
        // exceptions leave this function and the start with it.
        current().show_user_error(std::current_exception(), gui, "session_run_settings", std::nullopt);
        return false;
    }
    const std::string runtime =
        gui.runtime_identity != nullptr ? gui.runtime_identity->runtime_id : process_runtime_identity().runtime_id;
    // The run keeps this runtime id, and later continuations are refused unless the window still
    // reports the same one.
    gui.session_run = create_session_run(runtime, *configuration, utc_now_iso());
    gui._session_run_completion_notified = false;
    // The option and direction are remembered on the window because a continuation has no button
    // press to take them from, and the reset between sessions clears trade_type.
    gui._session_run_selected_option = selected_option;
    gui._session_run_requested_direction = gui.trade_type;
    log_event(gui, "session_run_started", "session_run", gui.session_run.load()->snapshot());
    return true;
}

// The streams are created by the first session that needs them and reused afterwards, each reset
// to the new session id. The id must therefore be set already. The start hook comes last, so that
// observation begins on streams that belong to this session.
void reset_observation_for_session(TradingGUI& gui) {
    if (gui.market_stability_monitor) gui.market_stability_monitor->reset();
    if (!gui.session_market_observations) gui.session_market_observations = std::make_unique<SessionMarketObservationStream>();
    gui.session_market_observations->reset(Json(*gui.trade_session_id));
    if (!gui.price_source_comparisons) gui.price_source_comparisons = std::make_unique<PriceSourceComparisonStream>();
    gui.price_source_comparisons->reset(Json(*gui.trade_session_id));
    const auto d = current();
    if (d.start_session_market_observation) d.start_session_market_observation(gui);
}

// Reopens the one-time gates of the previous session. The finalisation gate, the stop request and
// the termination reason change together under gui.lock, because stop_trading and
// finish_trading_session decide on them under the same lock.
void reset_session_flags(TradingGUI& gui) {
    {
        std::lock_guard guard(gui.lock);
        gui._session_finalization_started = false;
        gui._stop_trading_requested = false;
        gui._session_termination_reason.reset();
    }
    // From here the next reset_trading_session_values has work to do again, and a continuation
    // check fails until that reset has run.
    gui._session_values_reset = false;
    gui._market_stability_performance_report_printed = false;
    gui.trade_cycle_index = 0;
    gui.completed_trade_count = 0;
    gui.journal_write_halted = false;
    gui.orders_in_flight.forget_orders();
    std::lock_guard guard(gui._completed_trade_ids_lock);
    gui._completed_trade_ids.clear();
}

// The broker clock belongs to the session: its relationship and page contexts start afresh on the
// driver object of now. The cycle engine's view holds that state; no worker runs at this point.
void reset_broker_clock_for_session(TradingGUI& gui) {
    SettlementWindow& clock = trading_cycle_view(gui).window;
    clock._broker_local_clock_relationship = nullptr;
    clock._broker_clock_page_context_generation = 0;
    clock._broker_clock_driver_identity = gui.driver_session().get();
    clock.pending_broker_settlement_cycle.reset();
}

void reset_guards_for_session(TradingGUI& gui) {
    reset_broker_clock_for_session(gui);
    // Each controller, where there is one, is reset before its state object, so the state ends at
    // its initial values whatever the controller writes on its way.
    if (gui.page_unavailable_recovery_controller) gui.page_unavailable_recovery_controller->reset();
    gui.page_unavailable.reset();
    if (gui.connection_stability_monitor) gui.connection_stability_monitor->reset();
    gui.connection_stability.reset();
    {
        std::lock_guard guard(gui.confluence_context_lock);
        gui.confluence_context_samples = Json::array();
    }
    gui.percentage_pause_market_samples = Json::array();
    gui.percentage_pause_market_profile = nullptr;
    gui.percentage_pause_market_sample_count = 0;
    gui.confluence_fallback_direction = nullptr;
    gui.confluence_fallback_streak = 0;
    gui.confluence_fallback_last_seen_at.reset();
}

// The common base of the started and ended records; the caller adds the event, action and phase.
// Absent ids are written as null, while the two Session Run keys appear only when the window has a
// run. It reads the window's current ids, so it must be built before they are reset.
Json session_journal_record(TradingGUI& gui) {
    Json record = Json::object();
    record["trade_session_id"] = text_or_null(gui.trade_session_id);
    record["runtime_id"] = gui.runtime_id;
    record["cycle_index"] = 0;
    record["runtime_code_sha"] = text_or_null(gui.runtime_code_sha);
    record["timings"] = Json::object();
    if (gui.session_run.load()) {
        record["session_run_id"] = text_or_null(gui.session_run_id);
        record["session_run_sequence"] = gui.session_run_sequence ? Json(*gui.session_run_sequence) : Json(nullptr);
    }
    return record;
}

// A failure after the "session_started" record: the session ends as a stop would end it.
void end_half_started_session(TradingGUI& gui, const std::exception_ptr& error) {
    window_log_error("Trade session start failed after it was journalled.", error);
    {
        std::lock_guard guard(gui.lock);
        gui.is_running = false;
        // A reason that a stop has already set is kept; the failure only fills in a missing one.
        if (!gui._session_termination_reason) gui._session_termination_reason = "interrupted";
    }
    // The UI update is switched off because the restore follows directly on the next line;
    // otherwise it would be queued as well and run twice.
    finish_trading_session(gui, "interrupted", false);
    _restore_inputs_after_trading_session(gui);
}

}  // namespace

void create_session_payout_gate(TradingGUI& gui) {
    // A threshold of zero or less means that none was set, and the default trade percentage is
    // used instead. The gate is given the session's ids at construction, so it is created only
    // after the session and its run are bound.
    const double threshold = gui.payout_alert_threshold > 0 ? gui.payout_alert_threshold : default_trade_percent();
    gui.payout_decision_state = std::make_shared<TradeSessionPayoutState>(
        threshold, gui.runtime_id, gui.session_run_id, gui.trade_session_id,
        [&gui](const std::string& type, const Json& data) {
            log_event(gui, type, "payout_decision", data);
            // Every decision event is logged, but only an accepted change of threshold that
            // carries its new value goes on to the form.
            if (type != "payout_threshold_changed" || !data.contains("accepted_threshold")) return;
            const double accepted = data["accepted_threshold"].get<double>();
            // The field shows the threshold in force for the rest of the session.
            _queue_gui_task(gui, GuiTask([&gui, accepted] { show_session_payout_threshold(gui, accepted); },
                                         "session_lifecycle", "show_session_payout_threshold"));
        });
}

void show_session_payout_threshold(TradingGUI& gui, double accepted) {
    // Only the first change saves the form's text. If the form says 80 and the session accepts 75
    // and later 70, the saved text stays 80, and that is what restore_form_payout_threshold brings
    // back.
    if (!gui._payout_threshold_form_text) gui._payout_threshold_form_text = gui.payout_alert_threshold_var.get();
    gui.payout_alert_threshold_var.set(payout_percent_text(accepted));
}

void restore_form_payout_threshold(TradingGUI& gui) {
    if (!gui._payout_threshold_form_text) return;
    const std::string text = *gui._payout_threshold_form_text;
    // The saved text is taken once. Without this, a later restore would write the old text over
    // whatever the user has typed since.
    gui._payout_threshold_form_text.reset();
    gui.payout_alert_threshold_var.set(text);
}

// --- seams ---

LifecycleDependencies default_lifecycle_dependencies() {
    // The defaults cover events, ids, error display, journal reading, the code hash and threads.
    // The observation hooks, the starting capital and the stability history stay empty, so code
    // that uses them has to test them first or run after configure_lifecycle_dependencies.
    LifecycleDependencies d;
    d.event_logger = [](TradingGUI& gui, std::string_view type, std::string_view phase, const Json& data,
                        std::string_view level, const Json& identity) {
        log_trade_session_event(gui, type, std::string(phase), data, level, std::nullopt, identity);
    };
    d.new_session_id = [] { return new_session_id(); };
    d.show_user_error = [](std::exception_ptr error, TradingGUI& gui, const std::string&,
                           const std::optional<std::string>&) {
        if (gui.report_ui_error) {
            gui.report_ui_error(error);
        } else {
            window_log_error("User error", error);
        }
    };
    d.read_trade_journal_entries = [](const std::optional<std::string>& session_id, const RecordVisitor& visitor) {
        // The session's own lines only, through the journal's index, not the whole journal.
        if (session_id && !session_id->empty()) {
            visit_session_journal_records(*session_id, visitor.wanted, visitor.restart, visitor.visit);
            return;
        }
        // Without a session id the records are read into memory first and then visited one by one;
        // the visitor's filter and restart callbacks are not used on this path.
        std::vector<Json> records = read_trade_journal_entries(session_id);
        const DismantledAtScopeEnd guard(records);
        for (const Json& record : records) visitor.visit(record);
    };
    d.runtime_code_sha = [] { return std::optional<std::string>(); };
    // The bool is ignored here: the body and the name are all the default thread needs.
    d.thread_factory = [](std::function<void()> body, bool, const std::string& name) {
        return std::make_shared<TradingThread>(std::move(body), name);
    };
    return d;
}

void configure_lifecycle_dependencies(LifecycleDependencies d) {
    // All ten entries are required, including those the defaults leave empty. They are checked
    // before the lock is taken, so a set with a gap throws, names the first missing entry and
    // leaves the current set in place.
    const std::pair<const char*, bool> present[] = {
        {"event_logger", static_cast<bool>(d.event_logger)},
        {"new_session_id", static_cast<bool>(d.new_session_id)},
        {"show_user_error", static_cast<bool>(d.show_user_error)},
        {"read_trade_journal_entries", static_cast<bool>(d.read_trade_journal_entries)},
        {"runtime_code_sha", static_cast<bool>(d.runtime_code_sha)},
        {"start_session_market_observation", static_cast<bool>(d.start_session_market_observation)},
        {"stop_session_market_observation", static_cast<bool>(d.stop_session_market_observation)},
        {"get_starting_trade_capital", static_cast<bool>(d.get_starting_trade_capital)},
        {"get_market_stability_history", static_cast<bool>(d.get_market_stability_history)},
        {"thread_factory", static_cast<bool>(d.thread_factory)},
    };
    for (const auto& [name, set] : present) {
        if (!set) throw std::invalid_argument(std::string("configure_lifecycle_dependencies needs ") + name);
    }
    std::lock_guard guard(seams_mutex);
    seams() = std::move(d);
}

const LifecycleDependencies& lifecycle_dependencies() {
    std::lock_guard guard(seams_mutex);
    return seams();
}

// The source answers true for a call and false for a put. It must be callable, because an empty
// function would throw at the next draw, and it runs with direction_mutex held, so it must not
// call back into this function.
void set_first_direction_source(std::function<bool()> draw_call) {
    std::lock_guard guard(direction_mutex);
    direction_source() = std::move(draw_call);
}

// --- open orders and the previous worker ---

bool session_worker_running(TradingGUI& gui) {
    const auto worker = gui.trading_thread.load();
    // The worker does not count itself, so code that runs on the worker is not told that another
    // one is in its way.
    return worker && worker->id() != std::this_thread::get_id() && worker->is_alive();
}

// What the exit question and the session's end tell of an open order, from its journal record
// (the frozen identity first, the record's own keys for records without one).
Json journalled_order_facts(const Json& entry) {
    const Json identity = entry.value("submitted_trade_identity", Json(nullptr));
    // Takes the value from the frozen identity unless it is absent or null, and then the record's
    // own key, which may have another name. An identity without a stake in a record with amount 5
    // gives a stake of 5; if neither has it, the fact is null.
    const auto fact = [&](const char* key, const char* fallback) {
        if (identity.is_object() && identity.contains(key) && !identity[key].is_null()) return identity[key];
        return entry.value(fallback, Json(nullptr));
    };
    return Json{{"trade_id", entry.value("trade_id", Json(nullptr))},
                {"direction", fact("direction", "direction")},
                {"stake", fact("stake", "amount")},
                {"submitted_at", fact("submitted_at", "timestamp")},
                {"expected_expiry", fact("expected_expiry", "expected_expiry_recorded_at")}};
}

namespace {

// Why a completed cycle left its order without a proven result, as its record says.
Json unresolved_reason_of(const Json& entry) {
    // The keys are tried from the most specific integrity reason to the general skip reason, and
    // the first non-empty string wins. An empty trade_integrity_reason with a stop_reason of
    // "interrupted" gives "interrupted"; with no usable key the record's phase stands in.
    for (const char* key : {"trade_integrity_reason", "recovery_exit_reason", "stop_reason", "skip_reason"}) {
        const Json value = entry.value(key, Json(nullptr));
        if (value.is_string() && !value.get_ref<const std::string&>().empty()) return value;
    }
    return entry.value("phase", Json(nullptr));
}

}  // namespace

// Keeps the window's set of open orders in step with the journal. A submission opens an order, a
// finalised attempt or a verified result closes it, and a cycle completed without proof leaves it
// open with a reason. Records without an event name or a usable trade id change nothing.
void note_journalled_order(TradingGUI& gui, const Json& entry) {
    if (!entry.is_object()) return;
    const Json event = entry.value("journal_event", Json(nullptr));
    const Json id = entry.value("trade_id", Json(nullptr));
    if (!event.is_string() || !truthy(id)) return;
    // Orders are keyed by text, so a numeric id is written out: 42 becomes "42". The later events
    // of the same trade must arrive at the same key to find it.
    const std::string key = id.is_string() ? id.get<std::string>() : id.dump();
    const std::string& name = event.get_ref<const std::string&>();
    auto& orders = gui.orders_in_flight;
    if (name == "trade_submitted") {
        orders.submitted(key, journalled_order_facts(entry));
    } else if (name == "submission_attempt_finalized" ||
               (name == "cycle_completed" && entry.value("result_verified", Json(false)) == Json(true))) {
        orders.resolved(key);
    } else if (name == "cycle_completed") {
        // Not proven: the order stays open (a press that failed on its way may still have placed
        // it), with why its result is missing.
        for (Json facts : orders.orders()) {
            // Only an order that is already open is updated, so an unproven completion never opens
            // one by itself. The loop works on copies; the changed facts go back under the same
            // key.
            if (facts.value("trade_id", Json(nullptr)) != id) continue;
            // Facts without a submission time are rebuilt from this record, which may carry more
            // than what was noted before.
            if (facts.value("submitted_at", Json(nullptr)).is_null()) facts = journalled_order_facts(entry);
            facts["unresolved_reason"] = unresolved_reason_of(entry);
            orders.submitted(key, facts);
        }
    }
}

std::size_t open_order_count(TradingGUI& gui) { return gui.orders_in_flight.count(); }

std::vector<Json> open_orders(TradingGUI& gui) { return gui.orders_in_flight.orders(); }

// --- start ---

namespace {

// A Start pressed right after the user's Stop is the rest of that press, not a Start.
bool start_press_follows_stop_press(TradingGUI& gui) {
    // A stop press blocks starts for a short time only, measured on the monotonic clock so that a
    // change of the system time cannot lengthen it. At exactly the limit the press counts as a
    // start again.
    if (!gui._stop_pressed_at || gui.clock.monotonic() - *gui._stop_pressed_at >= START_AFTER_STOP_PRESS_IGNORED_SECONDS)
        return false;
    log_event(gui, "trade_start_press_ignored", "trade_start", {{"reason", "pressed_right_after_stop"}});
    return true;
}

}  // namespace

void press_stop(TradingGUI& gui) {
    // The time is noted before anything else, so the pause before the next start applies even when
    // the press only withdraws a start that was still waiting.
    gui._stop_pressed_at = gui.clock.monotonic();
    if (withdraw_waiting_start(gui, "stop_pressed")) return;
    if (has_gui_method("stop_trading")) gui_method(gui, "stop_trading");
}

void start_call(TradingGUI& gui) {
    if (start_press_follows_stop_press(gui)) return;
    gui.is_call = true;
    gui._compact_start_direction = "call";
    const int option = gui.selected_option.load();
    // Option 2 starts from this button without a fixed direction, so the type is null; every other
    // option takes "call". The option is read once, so the type and the start below agree on it.
    gui.trade_type = option == 2 ? Json(nullptr) : Json("call");
    start_trading(gui, option);
}

void start_put(TradingGUI& gui) {
    if (start_press_follows_stop_press(gui)) return;
    gui.is_call = false;
    gui._compact_start_direction = "put";
    gui.trade_type = "put";
    start_trading(gui, gui.selected_option.load());
}

Json initialize_first_trade_direction(TradingGUI& gui, int selected_option) {
    // Options other than 0 keep the direction the button set, and a signal left over from an
    // earlier draw is removed.
    if (selected_option != 0) {
        gui.oscillate_first_direction_signal.reset();
        return gui.trade_type;
    }
    bool call = true;
    {
        std::lock_guard guard(direction_mutex);
        // The draw happens under the lock, since the source may hold state of its own, as the
        // default engine does.
        call = direction_source()();
    }
    const std::string direction = call ? "call" : "put";
    // The direction is written to all three places that carry it, so that the form, the flag and
    // the trade type agree. A draw of false gives "put" and is_call false.
    gui.trade_type = direction;
    gui.is_call = call;
    gui._compact_start_direction = direction;
    gui.oscillate_first_direction_signal = "oscillate_first_direction_random";
    return direction;
}

// Refusals come first, while nothing of the session exists. Then the id, the run binding and the
// resets, then the journal record, and only after that the worker. A failure before the record
// needs little undoing; a failure after it must go through finish_trading_session, so that the
// journal also shows an end.
void start_trading(TradingGUI& gui, int selected_option, bool session_run_continuation,
                   const std::optional<std::string>& session_run_previous_session_id) {
    if (!previous_worker_ended(gui)) return;
    // No order over one an earlier run left open while it is still unproven.
    if (!start_allowed_over_orders_left_open(gui, [&gui, selected_option, session_run_continuation,
                                                   session_run_previous_session_id] {
            // The callback repeats the whole start with the same arguments. Every check runs
            // again, as the window may have changed in the meantime.
            start_trading(gui, selected_option, session_run_continuation, session_run_previous_session_id);
        })) {
        return;
    }
    if (!start_checks_pass(gui, selected_option)) return;
    if (!bind_session_run(gui, selected_option, session_run_continuation, session_run_previous_session_id)) return;
    // One copy serves the whole start, so the id, the code hash and the thread factory come from
    // the same set.
    const auto d = current();

    // Set before the resets and the journal record, because the streams, the payout gate and the
    // record all take the id from the window.
    set_trade_session_id(gui, d.new_session_id());
    // An amount ambiguous on its own is read by the decimal mark this session's page amounts show.
    page_money_notation().forget();
    if (gui.runtime_identity == nullptr) gui.runtime_identity = &process_runtime_identity();
    gui.runtime_id = gui.runtime_identity->runtime_id;
    reset_guards_for_session(gui);
    gui.session_started_at = utc_now_iso();
    gui.session_ended_at.reset();
    set_session_state(gui, "active");
    gui.session_run_id.reset();
    gui.session_run_sequence.reset();
    if (const auto run = gui.session_run.load()) {
        try {
            // Binding is the point where the run can still refuse the session. Nothing is
            // journalled yet, so clearing the id, the start time and the state is enough and no
            // closing record is due.
            gui.session_run_sequence = run->bind_started_session(*gui.trade_session_id);
        } catch (const std::runtime_error&) {
            // Stopped meanwhile: a stale start, nothing of it stays.
            set_trade_session_id(gui, std::nullopt);
            gui.session_started_at.reset();
            set_session_state(gui, std::nullopt);
            return;
        }
        gui.session_run_id = run->run_id;
        refresh_session_run_status(gui);
    }
    gui.runtime_code_sha = d.runtime_code_sha();
    gui.last_session_net_gain_loss = 0.0;
    call_if_bound(gui, "update_net_gain_loss_display");
    reset_session_flags(gui);
    // Observation is not a condition for trading: a failure is logged and the start goes on.
    try {
        reset_observation_for_session(gui);
    } catch (...) {
        window_log_error("Could not arm session market observation.", std::current_exception());
    }

    Json record = session_journal_record(gui);
    record["action"] = "started";
    record["phase"] = "trade_start";
    record["journal_event"] = "session_started";
    // The journal decides whether the session may trade. At this point is_running is still false
    // and no worker exists, so a failed write can end the session on this thread.
    if (!write_trade_journal(gui, record)) {
        stop_observation(gui, "session_start_persistence_failed");
        log_event(gui, "trade_session_start_persistence_failed", "trade_start",
                  {{"reason", "authoritative_session_start_not_persisted"}}, "ERROR");
        // No order is ever placed in a session whose start is not in the journal; the session
        // ends here without its worker.
        {
            std::lock_guard guard(gui.lock);
            gui._session_termination_reason = "interrupted";
        }
        // No UI task is queued because the restore is called directly on the next line.
        finish_trading_session(gui, "interrupted", false);
        _restore_inputs_after_trading_session(gui);
        return;
    }
    try {
        log_event(gui, "trade_session_requested", "trade_start",
                  {{"selected_option", selected_option},
                   {"requested_direction", gui.trade_type},
                   {"direction_signal", text_or_null(gui.oscillate_first_direction_signal)}});
        call_if_bound(gui, "disable_inputs_during_trade");
        trade_status_resume(gui);
        call_if_bound(gui, "collapse_gui");
        {
            std::lock_guard guard(gui.lock);
            gui.is_running = true;
        }
        // The gate and is_running are both in place before the thread is created, so the worker
        // finds them set from its first step.
        create_session_payout_gate(gui);
        log_event(gui, "trade_session_thread_starting", "trade_start", {{"selected_option", selected_option}});
        // The worker waits until its handle is stored, so its own clearing of the handle at its end
        // can never come before the store.
        auto stored = std::make_shared<std::promise<void>>();
        auto handle_stored = stored->get_future().share();
        gui.trading_thread = d.thread_factory(
            [&gui, handle_stored] {
                handle_stored.wait();
                trading_loop(gui);
            },
            true, TRADING_LOOP_THREAD_NAME);
        // Lets the worker go. Its body has been waiting since the thread was created, and the
        // handle it will look for at its end is now stored.
        stored->set_value();
    } catch (...) {
        end_half_started_session(gui, std::current_exception());
    }
}

// --- worker ---

void trading_loop(TradingGUI& gui) {
    // The worker's whole life: run execute_trade, turn its answer or exception into an end reason,
    // finish the session, then let go of its own handle. No exception from the trading or from the
    // finalisation leaves this function, as that would end the process.
    set_current_thread_name(TRADING_LOOP_THREAD_NAME);
    const auto self = std::this_thread::get_id();
    // The worker's own hold on the browser session: the window's close drops its handle and quits
    // the browser in the background while a long order may still be sampled here; the page calls
    // then fail on the quit browser instead of reaching a freed one.
    const auto browser = gui.driver_session();
    // Taken now because finish_trading_session clears the session id; the closing event at the end
    // is still written under the session it belongs to.
    Json identity = runtime_context(&gui);
    const auto session_id = current_trade_session_id(gui);
    identity["trade_session_id"] = text_or_null(session_id);
    // This reason stands unless execute_trade returns a non-empty text, an exception sets
    // "interrupted" or a stop request overrides it.
    std::string reason = "completed";
    try {
        bool skipped = false;
        {
            std::lock_guard guard(gui.lock);
            if (gui.is_stopped.load()) {
                // The one place the lock is held while an event is written.
                log_event(gui, "trade_loop_skipped", "trading_loop", {{"reason", "stopped"}});
                skipped = true;
            }
        }
        if (!skipped) {
            log_event(gui, "trade_loop_started", "trading_loop");
            // The answer may hold a plain string or an optional one, and both forms are accepted.
            // An empty text, an empty optional or any other type leaves the reason at "completed".
            const auto result = gui_method(gui, "execute_trade");
            if (const auto* text = std::any_cast<std::string>(&result); text && !text->empty()) reason = *text;
            if (const auto* text = std::any_cast<std::optional<std::string>>(&result); text && *text && !(*text)->empty()) {
                reason = **text;
            }
        }
    } catch (const std::exception& error) {
        reason = "interrupted";
        log_event(gui, "trade_loop_failed", "trading_loop",
                  {{"error_type", exception_type_name(error)}, {"error", error.what()}}, "ERROR");
        window_log_error("Trading loop stopped after an unexpected error.", std::current_exception());
        const auto* runtime = dynamic_cast<const VarnixRuntimeError*>(&error);
        // An error that already carries the mark of having been shown is not shown again. Every
        // other exception is queued with the session id captured at the start, since the window's
        // own id may be gone when the dialog opens.
        if (runtime == nullptr || !runtime->user_notified) {
            auto failure = std::current_exception();
            queue_named(gui, [&gui, failure, session_id] {
                current().show_user_error(failure, gui, "trading_loop", session_id);
            }, "show_trading_loop_error");
        }
        std::lock_guard guard(gui.lock);
        gui.is_running = false;
    } catch (...) {
        reason = "interrupted";
        window_log_error("Trading loop stopped after an unexpected error.", std::current_exception());
        std::lock_guard guard(gui.lock);
        gui.is_running = false;
    }
    try {
        // A stop request outweighs what the trading returned. finish_trading_session may still
        // replace this value with a termination reason recorded earlier.
        finish_trading_session(gui, gui._stop_trading_requested.load() ? "interrupted" : reason);
    } catch (...) {
        window_log_error("Trade session finalisation failed.", std::current_exception());
    }
    log_event(gui, "trade_loop_finished", "trading_loop", Json::object(), "INFO", identity);
    // Only this worker's own handle: a later session's worker may already be stored.
    if (auto mine = gui.trading_thread.load(); mine && mine->id() == self) {
        // The exchange clears the handle only if it is still the one just read, so a handle stored
        // between the two steps survives.
        gui.trading_thread.compare_exchange_strong(mine, nullptr);
    }
}

// --- stop ---

bool stop_trading(TradingGUI& gui) {
    // Requests the stop and returns true for the first request only. It does not wait for the
    // worker, which ends the session itself; without a session, the run and the inputs are dealt
    // with here instead.
    bool already = false;
    {
        std::lock_guard guard(gui.lock);
        already = gui._stop_trading_requested.load();
        // The first reason wins: an earlier one is kept, and once finalisation has begun the
        // reason is no longer touched.
        if (!gui._session_finalization_started && !gui._session_termination_reason) {
            gui._session_termination_reason = "interrupted";
        }
        gui._stop_trading_requested = true;
        gui.is_running = false;
    }
    // After the request is visible: a payout question the worker opens from now on sees it, and
    // one it opened before is ended here.
    if (gui.payout_decision_state) gui.payout_decision_state->cancel_active("canonical_stop_requested");
    // A page-recovery wait in the worker ends now, not at its next 0.25 s step.
    gui.page_unavailable.wake();
    // Between two sessions of a run there is no worker to carry the stop through. The run is then
    // finalised here, and further down the inputs are restored from here as well.
    const bool no_session = !current_trade_session_id(gui).has_value();
    if (const auto run = gui.session_run.load()) {
        run->request_stop(std::nullopt, USER_STOPPED_SESSION_RUN);
        if (no_session) _finalize_session_run_if_needed(gui, USER_STOPPED_SESSION_RUN, utc_now_iso());
    }
    // A repeated request has by now cancelled an open payout question, woken the page wait and
    // passed the stop to the run. The event and the control updates are not repeated.
    if (already) return false;
    stop_observation(gui, "session_stop_requested");
    log_event(gui, "trade_session_stop_requested", "trade_stop");
    clear_balance_reconciliation_wait(gui);
    queue_named(gui, [&gui] { _sync_stop_requested_controls(gui); }, "_sync_stop_requested_controls");
    if (no_session && gui.session_run.load()) {
        _queue_gui_task(gui, GuiTask([&gui] { _restore_inputs_after_trading_session(gui); }));
    }
    return true;
}

// --- finalisation ---

bool finish_trading_session(TradingGUI& gui, const std::string& given_reason, bool update_ui) {
    // The worker's end and the window's close may both get here; the id is read under its lock.
    if (!current_trade_session_id(gui)) {
        // With no session to finish, a run that has become inactive may still lack its final
        // record. It is closed here, and false tells the caller that no session was ended.
        if (const auto run = gui.session_run.load(); run && !run->active()) {
            _finalize_session_run_if_needed(gui, run->final_reason().value_or(given_reason), utc_now_iso());
        }
        return false;
    }
    std::string reason;
    {
        std::lock_guard guard(gui.lock);
        // Both the worker and the window may get past the id check, so the gate is tested and set
        // under one lock. Exactly one caller does the work below for a session, and the other
        // returns false.
        if (gui._session_finalization_started) return false;
        // A recorded termination reason wins over the caller's. If a stop set "interrupted" and
        // the worker then reports "completed", the session ends as "interrupted".
        reason = gui._session_termination_reason.value_or(given_reason);
        gui._session_termination_reason = reason;
        gui._session_finalization_started = true;
        gui.is_running = false;
    }
    stop_observation(gui, "session_finalizing");
    clear_balance_reconciliation_wait(gui);
    gui.session_stop_reason = reason;
    gui.session_ended_at = utc_now_iso();
    // The state says "ended" while the id is still set, because the records below need that id.
    // Both are cleared by the reset further down.
    set_session_state(gui, "ended");

    // A session that ended before its first order never checked the page: the one it ran on says
    // whether it was the demo page.
    if (gui.bot_type != "demo") {
        // The page is read only while a browser session exists and is not marked closed. A read
        // that fails with a standard exception leaves the plan type alone and does not disturb the
        // finalisation.
        if (const auto session = gui.driver_session(); session && !gui._browser_closed.load()) {
            try {
                if (gui.demo_target.is_page_url(current_url(*session))) {
                    gui.bot_type = "demo";
                    set_environment_variable("BOT_TYPE", "demo");
                }
            } catch (const std::exception&) {
                // Unread: the plan type stays as it was.
            }
        }
    }

    Json record = session_journal_record(gui);
    // The pause flag, the pending cycle and the stop cause are read before the journal write and
    // well before the reset that clears the first two.
    const bool paused = gui.is_trade_reconciliation_paused.load();
    const auto pending = gui.pending_trade_reconciliation_cycle.load();
    const auto cause = session_stop_cause(gui);
    record["journal_event"] = "session_ended";
    record["action"] = "break";
    record["phase"] = "trade_stop";
    record["should_stop"] = true;
    record["stop_reason"] = reason;
    record["ended_at"] = text_or_null(gui.session_ended_at);
    record["trade_integrity_state"] = paused ? Json("paused_for_trade_reconciliation") : Json(nullptr);
    // The integrity reason belongs to the paused order, so it is written only when the session is
    // paused and the cycle is still held.
    record["trade_integrity_reason"] =
        paused && pending ? pending->get("trade_integrity_reason") : Json(nullptr);
    // A failed write does not stop the finalisation: the session has to be cleared either way, and
    // the next line reports the records that were not written.
    write_trade_journal(gui, record);
    report_unwritten_journal_records(gui);
    // The journal's record keeps the reason's own values; what stopped the session beside them.
    if (cause) log_event(gui, "trade_session_stop_cause", "trade_stop", {{"stop_reason", reason}, {"stop_cause", *cause}});
    // An order whose settlement proved nothing, or whose expiry has passed, is no longer open: the
    // terminal says it is not proven, and why.
    if (const auto unrecorded = open_orders(gui); !unrecorded.empty()) {
        log_event(gui, "trade_session_ended_with_open_orders", "trade_stop",
                  {{"open_orders", unrecorded.size()}, {"reason", reason}}, "WARNING");
        // They stay the window's: the next Start waits for their proof. The terminal says so once.
        start_settling_orders_left_by_session(gui);
    }

    try {
        // The summary comes before the reset, while the session's figures are still there. An
        // error in printing is only logged, so the recording and the reset below still happen.
        print_trade_session_summary(gui);
        report_session_ended_before_first_order(gui);
    } catch (...) {
        window_log_error("Could not print the trade session summary.", std::current_exception());
    }
    print_market_stability_performance_report(gui);
    // The order of the next steps matters. The run records the session while its id exists, the
    // reset then clears the id, and only then may the restore be queued, because a continuation
    // demands a missing id and reset values.
    _record_session_run_finalization(gui, reason);
    reset_trading_session_values(gui, reason);
    // Callers that pass false run the restore themselves or need none, so nothing is queued for
    // them.
    if (!update_ui) return true;
    queue_named(gui, [&gui] { _restore_inputs_after_trading_session(gui); }, RESTORE_TASK);
    return true;
}

bool reset_trading_session_values(TradingGUI& gui, const std::string& reason) {
    // A second reset before the next start does nothing and returns false. reset_session_flags
    // opens it again for a new session.
    if (gui._session_values_reset) return false;
    log_event(gui, "trade_session_values_reset", "trade_stop", {{"reason", reason}});
    // Computed before the figures it depends on are cleared. The result outlives the session for
    // display, until the next start sets it to zero.
    gui.last_session_net_gain_loss = get_session_net_gain_loss(gui);
    // These figures become absent, not zero, so a later reader can tell "not known yet" from a
    // real amount of 0.
    for (auto* value : {&gui.current_balance, &gui.starting_balance, &gui.starting_trade_capital,
                        &gui.trade_capital, &gui.peak_internal_trade_balance, &gui.broker_balance,
                        &gui.broker_balance_delta, &gui.trade_amount, &gui.target_profit, &gui.martingale_profit,
                        &gui.martingale_limit, &gui.target_balance, &gui.current_profit}) {
        value->reset();
    }
    gui.trade_percent = nullptr;
    gui.broker_balance_mismatch = false;
    gui.is_balance_reconciliation_pending = false;
    gui.is_trade_reconciliation_paused = false;
    gui.pending_trade_reconciliation_cycle.reset();
    gui.pending_broker_settlement_cycle.reset();
    for (auto* value : {&gui.trade_reconciliation_pause_alerted_trade_id,
                        &gui.previous_reconciled_trade_identity,
                        &gui.trusted_balance_chain_endpoint, &gui.percentage_pause_market_profile,
                        &gui.confluence_fallback_direction, &gui.slide_whipsaw_preserved_direction,
                        &gui.trade_type}) {
        *value = nullptr;
    }
    for (auto* value : {&gui.balance, &gui.stack_method, &gui.time_period, &gui.trade_status, &gui.trade_style,
                        &gui.martingale_action}) {
        value->reset();
    }
    gui.response.reset();
    gui.total_profit = gui.total_loss = gui.cumulative_losses = gui.profit = 0;
    gui.num_losses = gui.num_cons_losses = gui.martingale_steps = gui.trade_cycle_index = 0;
    gui.completed_trade_count = 0;
    gui.journal_entries_written = 0;
    gui.journal_entries_failed = 0;
    {
        std::lock_guard guard(gui._completed_trade_ids_lock);
        gui._completed_trade_ids.clear();
    }
    gui.market_meter_history = Json::array();
    gui.technical_confluence_history = Json::array();
    if (gui.market_stability_monitor) gui.market_stability_monitor->reset();
    if (gui.session_market_observations) gui.session_market_observations->reset();
    stop_observation(gui, "session_reset");
    {
        std::lock_guard guard(gui.confluence_context_lock);
        gui.confluence_context_samples = Json::array();
    }
    gui.percentage_pause_market_samples = Json::array();
    gui.confluence_fallback_last_seen_at.reset();
    gui.previous_trade_close_price.reset();
    gui.percentage_pause_market_sample_count = 0;
    gui.confluence_fallback_streak = 0;
    gui.slide_whipsaw_observation_cycles = 0;
    gui.slide_whipsaw_reassessment_pending = false;
    // An open payout question is cancelled before the window drops its hold on the gate. In the
    // other order the window could no longer reach the question to end it.
    if (gui.payout_decision_state) gui.payout_decision_state->cancel_active("trade_session_reset");
    gui.payout_decision_state.reset();
    gui.trade_session_started_at.reset();
    // Cleared late on purpose of order: other threads take a missing id to mean that the session
    // is over, and by now the trading values above are already gone.
    set_trade_session_id(gui, std::nullopt);
    gui.session_started_at.reset();
    gui.session_ended_at.reset();
    set_session_state(gui, std::nullopt);
    gui.session_stop_reason.reset();
    gui._session_summary_printed = false;
    gui._market_stability_performance_report_printed = false;
    // Set after all the clearing, because a continuation treats this flag as proof that nothing of
    // the old session is left. Only the refresh of the display follows.
    gui._session_values_reset = true;
    if (has_gui_method("update_net_gain_loss_display")) {
        // The reset runs on the worker in a normal end and on the UI thread after a failed start,
        // so the display is refreshed directly or through the queue.
        if (gui.root.on_ui_thread()) {
            gui_method(gui, "update_net_gain_loss_display");
        } else {
            queue_named(gui, [&gui] { gui_method(gui, "update_net_gain_loss_display"); }, "update_net_gain_loss_display");
        }
    }
    return true;
}

// --- UI task queue ---

Json gui_task_context(TradingGUI& gui, const GuiTask& task) {
    const std::string identity = _gui_task_identity(task);
    // Only the restoring task counts as a continuation, and both its unit and its name must match.
    const bool continuation = task.unit == UNIT && task.name == RESTORE_TASK;
    const auto run = gui.session_run.load();
    auto session = current_trade_session_id(gui);
    // When that task is queued, the session id has already been cleared. The previous session's id
    // takes its place, so that a failure of the task can still be matched to the session it was to
    // continue.
    if (!session && continuation) session = gui._session_run_continuation_previous_session_id;
    Json context = Json::object();
    context["task_callback"] = identity;
    context["runtime_id"] = window_runtime_id(gui);
    context["session_run_id"] = run ? Json(run->run_id) : Json(nullptr);
    context["session_run_sequence"] = gui.session_run_sequence ? Json(*gui.session_run_sequence) : Json(nullptr);
    context["trade_session_id"] = text_or_null(session);
    context["session_run_continuation"] = continuation;
    context["lifecycle_phase"] = continuation ? "session_run_continuation" : "gui_task_queue";
    return context;
}

bool _queue_gui_task(TradingGUI& gui, GuiTask task) {
    // The context is taken when the task is queued, not when it runs, so it describes the session
    // that asked for the task even if another has begun by then.
    task.context = gui_task_context(gui, task);
    gui.queue.put(std::move(task));
    return true;
}

void _restore_inputs_after_trading_session(TradingGUI& gui) {
    // The session is over by now, so the mark that blocks Start during a stop is lifted before the
    // controls are brought up to date.
    gui.is_stopping = false;
    withdraw_resume_notices(gui);
    // The next session starts from the form's threshold again.
    restore_form_payout_threshold(gui);
    try {
        // True means that the next session is already running and its own start has set the
        // controls; restoring the form now would open inputs in the middle of a session.
        if (_continue_session_run_if_safe(gui)) return;
        // The run goes on but its next session has to wait, so the inputs stay closed between the
        // sessions. The retry timer makes the next attempt.
        if (const auto run = gui.session_run.load(); run && run->active()) {
            call_if_bound(gui, "sync_compact_controls");
            call_if_bound(gui, "disable_inputs_during_trade");
            return;
        }
        // Only here is the window idle: no session followed and no run is active. The inputs open,
        // and a finished run gets its message.
        trade_status_stop(gui);
        call_if_bound(gui, "sync_compact_controls");
        call_if_bound(gui, "enable_inputs_after_trade");
        _show_session_run_completion_if_needed(gui);
    } catch (const std::exception& error) {
        window_log("WARNING", std::string("Could not restore trading controls after session completion: ") + error.what());
    }
}

// Shows that a stop is under way. The is_stopping mark is set only while a worker still has a
// session to end, and _restore_inputs_after_trading_session removes it afterwards.
void _sync_stop_requested_controls(TradingGUI& gui) {
    try {
        // The worker settles its open order before the session ends: no Start until then. The
        // stopped status itself is set all the same: the worker's waits end on it.
        if (session_worker_running(gui) && current_trade_session_id(gui)) gui.is_stopping = true;
        trade_status_stop(gui);
        withdraw_resume_notices(gui);
        call_if_bound(gui, "sync_compact_controls");
    } catch (const std::exception& error) {
        window_log("WARNING", std::string("Could not show the pending trading-stop state: ") + error.what());
    }
}

// Rescues a run whose restoring task threw before it could start or schedule the next session. The
// task's saved context has to match the current run and runtime, so a leftover from an older run
// changes nothing.
bool _recover_session_run_continuation_after_gui_task_failure(TradingGUI& gui, const Json& context) {
    const auto run = gui.session_run.load();
    if (!run || !context.is_object()) return false;
    if (context.value("session_run_id", Json(nullptr)) != Json(run->run_id) ||
        context.value("runtime_id", Json(nullptr)) != Json(run->runtime_id)) {
        return false;
    }
    const Json session = context.value("trade_session_id", Json(nullptr));
    if (!session.is_string()) return false;
    const std::optional<std::string> previous = session.get<std::string>();
    if (!_session_run_continuation_identity_valid(gui, previous)) return false;
    _schedule_session_run_continuation_retry(gui, *previous);
    // Reports whether a retry is really pending. It is also true when a timer was armed earlier,
    // and false when the timer could not be armed.
    return gui._session_run_retry_scheduled;
}

// --- Session Run settings of the form ---

SessionRunConfiguration session_run_configuration_from_values(const std::string& mode_text,
                                                              const std::string& count_text,
                                                              const std::string& win_target_text,
                                                              const std::string& loss_limit_text) {
    // Maps the texts of the form to mode names. A text that matches no label is passed on as it
    // is, so a caller may also give the mode name itself.
    static const std::pair<const char*, const char*> labels[] = {
        {"Single Session", "single_session"},
        {"Run N Sessions", "fixed_session_count"},
        {"Net Session Win Target", "net_session_win_target"},
        {"Net Session Loss Limit", "net_session_loss_limit"},
        {"Either Net Limit", "either_net_limit"},
        {"Run Until Manually Stopped", "manual_stop"}};
    std::string mode = mode_text;
    for (const auto& [label, name] : labels) {
        if (mode_text == label) mode = name;
    }
    const auto& parameters = session_run_mode_parameters(mode);
    struct Field {
        // The text is held by reference, which is enough because the fields live no longer than
        // this call and its arguments.
        const char* name;
        const char* label;
        const std::string& text;
        std::optional<std::int64_t> value;
    };
    Field fields[] = {{"session_count", "Number of Sessions", count_text, {}},
                      {"net_win_target", "Net Win Target", win_target_text, {}},
                      {"net_loss_limit", "Net Loss Limit", loss_limit_text, {}}};
    for (auto& field : fields) {
        // Fields the chosen mode does not use are skipped without being read, so leftover text in
        // one of them cannot refuse the start.
        if (std::find(parameters.begin(), parameters.end(), field.name) == parameters.end()) continue;
        const auto number = parse_int_text(field.text);
        // Text that is not a number, zero and negative values are all refused with the field's own
        // label. A count of "0" gives "Number of Sessions must be a positive whole number.", which
        // bind_session_run shows to the user.
        if (!number || *number <= 0) {
            throw std::invalid_argument(std::string(field.label) + " must be a positive whole number.");
        }
        field.value = number;
    }
    // The values are passed by position, so the order of the fields above must match the
    // constructor. Skipped fields arrive empty.
    return SessionRunConfiguration(mode, fields[0].value, fields[1].value, fields[2].value);
}

SessionRunConfiguration session_run_configuration_from_gui(TradingGUI& gui) {
    const std::string mode = gui.session_run_mode_var.get();
    // While the feature is disabled for this mode, the form's numbers are not read at all and the
    // start becomes a single session.
    if (!settings_feature_state(true, mode).enabled) return SessionRunConfiguration(std::string(SINGLE_SESSION));
    return session_run_configuration_from_values(mode, gui.session_run_count_var.get(),
                                                 gui.session_run_win_target_var.get(),
                                                 gui.session_run_loss_limit_var.get());
}

// True while an active run can continue by itself, so that the end of one session is not announced
// as the end of trading. Without a run, or with one that has finished, it is false.
bool session_run_suppress_terminal_message(TradingGUI& gui) {
    const auto run = gui.session_run.load();
    return run && run->active() && run->configuration.allows_automatic_continuation();
}

bool percentage_change_enabled(TradingGUI& gui) {
    return effective_percentage_change_enabled(gui.percentage_change_enabled_var.get());
}

}  // namespace varnix
