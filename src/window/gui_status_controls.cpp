/*
 * Keeps one trading status per window and makes its buttons, captions and on-top state follow it.
 * A status change goes through _set_trade_status, which clears the previous flags, sets one and
 * lets refresh_from_flags apply the matching row of STATUS_TABLE, with this work handed to
 * gui._run_on_ui. Pausing has two steps: toggle_pause_resume holds new orders and sets a pending
 * pause, and sync_pause_with_orders turns that into a real pause once the open order count is 0.
 * check_queue runs the window's queued tasks, re-arms its own timer while the window is running,
 * and then reports the tasks that threw.
 */
#include "window/gui_status_controls.hpp"

#include <iostream>
#include <stdexcept>

#include "foundation/operational_logger.hpp"
#include "platform/runtime_info.hpp"
#include "window/trading_cycle_view.hpp"
#include "window/trading_gui.hpp"
#include "window/ui_runtime.hpp"
#include "window/window_log.hpp"

namespace varnix {

using Json = nlohmann::ordered_json;

namespace {

// Maps a flag's name to the atomic member it stands for, so callers can choose a status by text.
// Only flags with a row in STATUS_TABLE are accepted: "is_auto_stopped" is cleared by reset_status
// but throws here.
std::atomic<bool> TradingGUI::* status_member(std::string_view flag) {
    static const std::pair<std::string_view, std::atomic<bool> TradingGUI::*> flags[] = {
        {"is_start", &TradingGUI::is_start},         {"is_paused", &TradingGUI::is_paused},
        {"is_hold_pause", &TradingGUI::is_hold_pause}, {"is_resumed", &TradingGUI::is_resumed},
        {"is_stopped", &TradingGUI::is_stopped},     {"is_idle", &TradingGUI::is_idle},
        {"is_active", &TradingGUI::is_active},       {"is_auto_paused_con", &TradingGUI::is_auto_paused_con},
    };
    for (const auto& [name, member] : flags) {
        if (name == flag) return member;
    }
    throw std::invalid_argument("not a trade status flag: " + std::string(flag));
}

// A missing or destroyed action button is skipped and a toolkit error on it ignored.
void configure_action_button(TradingGUI& gui, const char* name, bool enabled) {
    try {
        gui.root.configure_button(name, enabled, std::nullopt);
    } catch (const std::exception&) {
    }
}

// Sets Stop and Pause/Resume together. Unlike configure_action_button it catches nothing, so a
// toolkit error reaches the caller.
void set_control_buttons(TradingGUI& gui, bool enabled) {
    gui.root.configure_button(STOP_BUTTON, enabled, std::nullopt);
    gui.root.configure_button(PAUSE_RESUME_BUTTON, enabled, std::nullopt);
}

// The window refresh of one flag: on top, action buttons, control buttons, caption.
struct StatusRow {
    // A pointer to member, not a value: one constant table serves each window, and the flag is
    // read from the window passed to refresh_from_flags.
    std::atomic<bool> TradingGUI::* flag;
    bool on_top;
    bool action_enabled;
    // Covers both Stop and Pause/Resume. A row that needs them to differ is adjusted after it is
    // applied, as is_hold_pause is.
    bool control_enabled;
    const char* caption;  // null: unchanged
};

constexpr const char* PAUSE = "Pause";
constexpr const char* RESUME = "Resume";

// Order matters: refresh_from_flags applies the first row whose flag is set and ignores the rest.
// If is_start and is_stopped were both set, the is_start row would win and the action buttons
// would stay disabled. reset_status before each change keeps that from arising.
const StatusRow STATUS_TABLE[] = {
    {&TradingGUI::is_start, true, false, true, PAUSE},
    {&TradingGUI::is_paused, true, false, true, RESUME},
    // A pending pause keeps the window on top and Stop available (below).
    {&TradingGUI::is_hold_pause, true, false, false, RESUME},
    {&TradingGUI::is_resumed, true, false, true, PAUSE},
    {&TradingGUI::is_stopped, true, true, false, PAUSE},
    {&TradingGUI::is_idle, false, false, false, RESUME},
    {&TradingGUI::is_active, true, true, false, PAUSE},
    {&TradingGUI::is_auto_paused_con, false, false, false, nullptr},
};

// Does nothing when no operation of this name is bound, so the refresh also works without compact
// controls.
void sync_compact_controls(TradingGUI& gui) {
    if (has_gui_method("sync_compact_controls")) gui_method(gui, "sync_compact_controls");
}

// Applies the row of the current status to the window. With no flag set, as after a bare
// reset_status, the buttons and the on-top state stay as they are and only the compact controls
// are synced.
void refresh_from_flags(TradingGUI& gui) {
    for (const auto& row : STATUS_TABLE) {
        if (!(gui.*(row.flag)).load()) continue;
        // The loss counters and the martingale step return to zero whenever the stopped status is
        // applied, so a progression of, say, 3 steps does not carry over past a stop.
        if (row.flag == &TradingGUI::is_stopped) {
            gui.num_losses = 0;
            gui.num_cons_losses = 0;
            gui.martingale_steps = 0;
        }
        gui.root.set_on_top(row.on_top);
        // A session stopping after its open order offers neither Start nor its controls until its
        // worker has ended, whatever status the settling order passes through.
        const bool stopping = gui.is_stopping.load();
        _set_action_buttons_state(gui, row.action_enabled && !stopping);
        set_control_buttons(gui, row.control_enabled && !stopping);
        // Must follow set_control_buttons, which has just disabled both controls for this row. It
        // gives Stop back while the pause is pending and leaves Pause/Resume disabled.
        if (row.flag == &TradingGUI::is_hold_pause) gui.root.configure_button(STOP_BUTTON, !stopping, std::nullopt);
        if (row.caption != nullptr) gui.root.configure_button(PAUSE_RESUME_BUTTON, std::nullopt, row.caption);
        sync_compact_controls(gui);
        if (row.flag == &TradingGUI::is_auto_paused_con) {
            // The popup waits for the network: never on the UI thread.
            auto self = gui.weak_from_this();
            std::thread([self] {
                if (auto window = self.lock()) launch_pause_status(*window);
            }).detach();
        }
        return;
    }
    sync_compact_controls(gui);
}

}  // namespace

// Enables or disables the buttons that start trading. Option 1 has the Call and Put pair, any
// other option the single Start button. The option is read when the task runs, not when it is
// requested, so a change in between is respected.
void _set_action_buttons_state(TradingGUI& gui, bool enabled) {
    gui._run_on_ui([&gui, enabled] {
        if (gui.selected_option.load() == 1) {
            configure_action_button(gui, CALL_BUTTON, enabled);
            configure_action_button(gui, PUT_BUTTON, enabled);
        } else {
            configure_action_button(gui, START_TRADE_BUTTON, enabled);
        }
    });
}
void disable_buttons_action(TradingGUI& gui) { _set_action_buttons_state(gui, false); }
void enable_buttons_action(TradingGUI& gui) { _set_action_buttons_state(gui, true); }
void _set_control_buttons_state(TradingGUI& gui, bool enabled) {
    gui._run_on_ui([&gui, enabled] { set_control_buttons(gui, enabled); });
}
void enable_buttons_control(TradingGUI& gui) { _set_control_buttons_state(gui, true); }
void disable_buttons_control(TradingGUI& gui) { _set_control_buttons_state(gui, false); }
// Leaves the status flags alone, so the next refresh with a flag set puts the buttons back to what
// that flag's row says.
void disable_buttons_all(TradingGUI& gui) {
    disable_buttons_action(gui);
    disable_buttons_control(gui);
}

// Also clears the flags that have no row in STATUS_TABLE, such as is_auto_paused and
// is_result_recovery_paused, so these do not survive a change of status. It does not touch
// is_stopping, or the order hold.
void reset_status(TradingGUI& gui) {
    for (auto* flag : {&gui.is_start, &gui.is_idle, &gui.is_active, &gui.is_paused, &gui.is_resumed,
                       &gui.is_hold_pause, &gui.is_auto_paused, &gui.is_auto_paused_con, &gui.is_auto_stopped,
                       &gui.is_result_recovery_paused, &gui.is_stopped}) {
        flag->store(false);
    }
}

void _set_trade_status(TradingGUI& gui, const std::string& flag) {
    // Resolved before the task is handed over, so an unknown name throws to the caller and the
    // current status is not cleared. The task then needs only the member pointer, not the caller's
    // string.
    const auto member = status_member(flag);
    gui._run_on_ui([&gui, member] {
        // Clearing, setting and refreshing stay in one task, in this order: the refresh must find
        // the new flag and no older one that stands earlier in the table.
        reset_status(gui);
        (gui.*member).store(true);
        refresh_from_flags(gui);
    });
}

void trade_status_pause(TradingGUI& gui) { _set_trade_status(gui, "is_paused"); }
void trade_status_hold_pause(TradingGUI& gui) { _set_trade_status(gui, "is_hold_pause"); }
void trade_status_start(TradingGUI& gui) { _set_trade_status(gui, "is_start"); }
void trade_status_resume(TradingGUI& gui) {
    // Any resume ends the user's pause: new orders may go out again.
    gui.orders_in_flight.release(PAUSE_HOLDER);
    _set_trade_status(gui, "is_resumed");
}
// Besides the controls, the row of this status starts the popup thread, so each call can launch
// another one.
void trade_status_auto_pause_con(TradingGUI& gui) { _set_trade_status(gui, "is_auto_paused_con"); }
void trade_status_idle(TradingGUI& gui) { _set_trade_status(gui, "is_idle"); }
void trade_status_active(TradingGUI& gui) { _set_trade_status(gui, "is_active"); }
void trade_status_stop(TradingGUI& gui) { _set_trade_status(gui, "is_stopped"); }

// Applies the current status again without changing it. The side effects of its row repeat too:
// the counters are zeroed again under is_stopped, and the popup thread is started again under
// is_auto_paused_con.
void monitor_buttons_status(TradingGUI& gui) {
    gui._run_on_ui([&gui] { refresh_from_flags(gui); });
}

void toggle_pause_resume(TradingGUI& gui) {
    if (gui.is_paused.load()) {
        // Asks a bound operation whether it takes over the Resume. A missing operation or an
        // answer that is not a bool counts as no; the pointer form of any_cast yields null there
        // instead of throwing.
        const auto owned_by = [&gui](const char* operation) {
            if (!has_gui_method(operation)) return false;
            const auto answer = gui_method(gui, operation);
            const auto* accepted = std::any_cast<bool>(&answer);
            return accepted != nullptr && *accepted;
        };
        // A pause caused by an unavailable page or an unstable connection is offered to its own
        // handler first. If that accepts, the function returns with the user's hold and the paused
        // status untouched here; if it declines, the next check or the plain resume follows.
        if (gui.page_unavailable.pause_active.load() && owned_by("request_page_unavailable_resume")) return;
        if (gui.connection_stability.pause_active.load() && owned_by("request_connection_stability_resume")) return;
        trade_status_resume(gui);
        // The pause's notices ask for this Resume: once pressed they no longer hold.
        withdraw_resume_notices(gui);
        return;
    }
    // No order is pressed from the Pause on; with none open the pause is in force at once.
    gui.orders_in_flight.hold(PAUSE_HOLDER);
    log_trade_session_event(gui, "trade_pause_requested", "trading_loop",
                            {{"open_orders", gui.orders_in_flight.count()}});
    trade_status_hold_pause(gui);
    // Needs is_hold_pause set by the line before, since a pending pause is what it completes.
    sync_pause_with_orders(gui);
}

// Completes a pending pause. With 1 order still open it only syncs the compact controls and the
// pause stays pending; a call made once the count is 0 moves the window to paused. A stopping
// session is left out, so it does not end up paused instead.
void sync_pause_with_orders(TradingGUI& gui) {
    if (gui.is_hold_pause.load() && !gui.is_stopping.load() && gui.orders_in_flight.held() &&
        gui.orders_in_flight.count() == 0) {
        log_trade_session_event(gui, "trade_pause_without_open_order", "trading_loop");
        trade_status_pause(gui);
        // The popup waits for its OK in an event loop of its own: never inside the queue's pass.
        try {
            gui.root.arm_timer(0, [&gui] {
                // Checked again when the timer fires, because a Resume may have come in between
                // and the popup would then be out of date.
                if (gui.is_paused.load()) gui.root.show_pause_popup(DEFAULT_PAUSE_MESSAGE, PAUSE_POPUP_TITLE);
            });
        } catch (const std::exception& error) {
            window_log("WARNING", std::string("Could not show the pause popup: ") + error.what());
        }
        return;
    }
    sync_compact_controls(gui);
}

// One pass over the task queue in three stages: run the tasks, re-arm the timer, report failures.
// The timer comes before the reports so that trouble while reporting cannot stop the polling. Once
// running is false no timer is armed and the polling ends.
void check_queue(TradingGUI& gui) {
    // Keeps the task with its exception, because the report made later needs the task's context.
    struct Failure {
        GuiTask task;
        std::exception_ptr error;
    };
    std::vector<Failure> failures;
    try {
        // Runs until the queue is empty, so a task queued by another during the pass is run in the
        // same pass.
        while (auto task = gui.queue.get_nowait()) {
            try {
                task->run();
            } catch (...) {
                // A throwing task is put aside and the loop goes on, so the tasks behind it still
                // run.
                failures.push_back({std::move(*task), std::current_exception()});
            }
        }
    } catch (...) {
        window_log_error("Could not drain the GUI task queue.", std::current_exception());
    }

    // Goes into each failure's log entry, to show whether polling went on after it.
    bool rescheduled = false;
    if (gui.running.load()) {
        try {
            // The host's timers end with the host, which owns the window.
            gui.root.arm_timer(GUI_QUEUE_POLL_MS, [&gui] { check_queue(gui); });
            rescheduled = true;
        } catch (const std::runtime_error& error) {
            window_log("WARNING", std::string("Could not reschedule the GUI task queue: ") + error.what());
        } catch (...) {
            window_log_error("Could not reschedule the GUI task queue.", std::current_exception());
        }
    }

    for (auto& failure : failures) {
        // A context that is not an object is replaced by an empty one, so the lookups below simply
        // find nothing.
        const Json& context = failure.task.context.is_object() ? failure.task.context : Json::object();
        std::string callback;
        if (const auto found = context.find("task_callback"); found != context.end() && found->is_string()) {
            callback = found->get<std::string>();
        }
        if (callback.empty()) callback = _gui_task_identity(failure.task);
        // Holds only the ids that are present and not null; if none is, the event is logged with a
        // null identity.
        Json identity = Json::object();
        for (const char* key : {"runtime_id", "session_run_id", "session_run_sequence", "trade_session_id"}) {
            if (const auto found = context.find(key); found != context.end() && !found->is_null()) identity[key] = *found;
        }
        // Stays "unknown", with an empty message, when the thrown object is not a std::exception.
        std::string error_type = "unknown";
        std::string error_message;
        try {
            std::rethrow_exception(failure.error);
        } catch (const std::exception& error) {
            error_type = exception_type_name(error);
            error_message = error.what();
        } catch (...) {
        }
        const auto value_or_null = [&context](const char* key) {
            const auto found = context.find(key);
            return found == context.end() ? Json(nullptr) : *found;
        };
        const bool continuation = context.value("session_run_continuation", false) == true;
        const auto phase_found = context.find("lifecycle_phase");
        const std::string phase = phase_found != context.end() && phase_found->is_string() &&
                                          !phase_found->get<std::string>().empty()
                                      ? phase_found->get<std::string>()
                                      : "gui_task_queue";
        // Guarded on its own: if the session event cannot be written, the window log entry and the
        // recovery below still happen.
        try {
            log_trade_session_event(gui, "gui_task_failed", phase,
                                    {{"task_callback", callback},
                                     {"session_run_id", value_or_null("session_run_id")},
                                     {"session_run_sequence", value_or_null("session_run_sequence")},
                                     {"session_run_continuation", continuation},
                                     {"error_type", error_type},
                                     {"error_message", error_message},
                                     {"queue_poll_rescheduled", rescheduled}},
                                    "ERROR", std::nullopt, identity.empty() ? Json(nullptr) : identity);
        } catch (...) {
            window_log_error("Could not persist the queued GUI task failure for " + callback + ".",
                             std::current_exception());
        }
        window_log_error("Queued GUI task failed: " + callback, failure.error);
        // A failed task that was to continue a session run needs more than a log entry: recovery
        // receives a copy of its context. Other failed tasks are not retried here.
        if (continuation) {
            try {
                gui_method(gui, "_recover_session_run_continuation_after_gui_task_failure", Json(context));
            } catch (...) {
                window_log_error("Could not schedule Session Run continuation recovery.", std::current_exception());
            }
        }
    }
}

// Registers these functions under the names that gui_method and has_gui_method look up as text. A
// renamed key is not caught by the compiler, so callers using the string must change with it.
void bind_gui_status_controls() {
    TradingGUI::bind_operations({
        {"disable_buttons_action", gui_operation(&disable_buttons_action)},
        {"enable_buttons_action", gui_operation(&enable_buttons_action)},
        {"_set_action_buttons_state", gui_operation(&_set_action_buttons_state)},
        {"enable_buttons_control", gui_operation(&enable_buttons_control)},
        {"disable_buttons_control", gui_operation(&disable_buttons_control)},
        {"_set_control_buttons_state", gui_operation(&_set_control_buttons_state)},
        {"disable_buttons_all", gui_operation(&disable_buttons_all)},
        {"toggle_pause_resume", gui_operation(&toggle_pause_resume)},
        {"check_queue", gui_operation(&check_queue)},
        {"reset_status", gui_operation(&reset_status)},
        {"_set_trade_status", gui_operation(&_set_trade_status)},
        {"trade_status_pause", gui_operation(&trade_status_pause)},
        {"trade_status_hold_pause", gui_operation(&trade_status_hold_pause)},
        {"trade_status_start", gui_operation(&trade_status_start)},
        {"trade_status_resume", gui_operation(&trade_status_resume)},
        {"trade_status_auto_pause_con", gui_operation(&trade_status_auto_pause_con)},
        {"trade_status_idle", gui_operation(&trade_status_idle)},
        {"trade_status_active", gui_operation(&trade_status_active)},
        {"trade_status_stop", gui_operation(&trade_status_stop)},
        {"monitor_buttons_status", gui_operation(&monitor_buttons_status)},
    });
}

}  // namespace varnix
