#include "window/gui_runtime_flow.hpp"

#include <exception>
#include <thread>

#include "browser/browserlife/browser_lifecycle.hpp"
#include "platform/process_exit.hpp"
#include "foundation/app_errors.hpp"
#include "foundation/operational_logger.hpp"
#include "page/navigation.hpp"
#include "platform/environment_edit.hpp"
#include "trading/session/session_run.hpp"
#include "window/gui_status_controls.hpp"
#include "window/session_lifecycle.hpp"
#include "window/trade_plan_settings.hpp"
#include "window/trading_gui.hpp"
#include "window/ui_runtime.hpp"
#include "window/window_log.hpp"

namespace varnix {

namespace {

constexpr const char* SHUTDOWN_PHASE = "shutdown";
constexpr const char* APPLICATION_CLOSED = "application_closed";

void log_shutdown_event(TradingGUI& gui, const char* event) { log_trade_session_event(gui, event, SHUTDOWN_PHASE); }

bool terminal_messages_suppressed(TradingGUI& gui) {
    if (!has_gui_method("session_run_suppress_terminal_message")) return false;
    const auto answer = gui_method(gui, "session_run_suppress_terminal_message");
    const auto* suppressed = std::any_cast<bool>(&answer);
    return suppressed != nullptr && *suppressed;
}

// A worker that outlives the close's wait still uses the window: once the browser is closed its
// page calls fail at once, and the window is destroyed only after it ended (within this bound).
constexpr double LATE_WORKER_SECONDS = 30.0;

// Waits up to `seconds` for the worker to end. On the UI thread the windows keep answering
// meanwhile: the wait runs the UI's events in short slices (the worker itself never waits for the
// UI once the browser is marked closed).
void wait_for_worker(TradingGUI& gui, const TradingThread& worker, double seconds) {
    if (!gui.root.on_ui_thread()) {
        worker.join(seconds);
        return;
    }
    constexpr double SLICE_SECONDS = 0.05;
    for (double waited = 0; waited < seconds && !worker.join(0); waited += SLICE_SECONDS) {
        gui.root.wait_keeping_ui(SLICE_SECONDS, gui.clock.sleep);
    }
}

// The session ends exactly once, by whoever is last: a worker still running after the close's wait
// finalises it itself at its end (the close's reason is already fixed), so its session values are
// never reset under it. The close's own call afterwards finds the session finished and does nothing,
// unless the worker ended without finishing it or is still alive past the late bound.
void finish_closed_session(TradingGUI& gui, const std::shared_ptr<TradingThread>& worker) {
    if (worker && worker->is_alive()) {
        window_log("WARNING",
                   "The trading worker did not end after the window's close; the session is finished without it.");
    }
    if (has_gui_method("finish_trading_session")) {
        gui_method(gui, "finish_trading_session", std::string(APPLICATION_CLOSED), false);
    }
    auto mine = worker;
    if (mine) gui.trading_thread.compare_exchange_strong(mine, nullptr);
}

// The shutdown of the close and of the process exit: the browser closed and the session finished,
// then the window kept until a late worker ended too (it still writes the session's end).
void close_browser_outliving_worker(TradingGUI& gui, bool in_background) {
    const auto worker = gui.trading_thread.load();
    std::exception_ptr failure;
    try {
        _close_browser(gui, in_background);
    } catch (...) {
        failure = std::current_exception();
    }
    if (worker && worker->id() != std::this_thread::get_id()) {
        wait_for_worker(gui, *worker, LATE_WORKER_SECONDS);
        finish_closed_session(gui, worker);
    }
    if (failure) std::rethrow_exception(failure);
}

void refresh_real_page(TradingGUI& gui) {
    if (gui.bot_type != "real") return;
    if (const auto session = gui.driver_session()) refresh(*session);
}

}  // namespace

void on_close(TradingGUI& gui) {
    // Further close requests are ignored while the question is open.
    gui.close_request_handler = [] {};
    if (!gui.root.ask_confirmation(EXIT_CONFIRM_TITLE, EXIT_CONFIRM_MESSAGE)) {
        log_shutdown_event(gui, "application_close_cancelled");
        gui.close_request_handler = [&gui] { on_close(gui); };
        return;
    }
    log_shutdown_event(gui, "application_close_confirmed");
    std::exception_ptr failure;
    try {
        close_browser_outliving_worker(gui, true);
    } catch (...) {
        failure = std::current_exception();
    }
    const bool restored = restore_launcher(gui);
    gui.root.destroy_window();
    if (!restored) gui.root.quit_ui_loop();
    if (failure) {
        if (gui.report_ui_error) {
            gui.report_ui_error(failure);
        } else {
            window_log_error("The trading window's close failed.", failure);
        }
    }
}

bool restore_launcher(TradingGUI& gui) {
    try {
        return gui.root.show_launcher();
    } catch (const std::exception&) {
        return false;
    }
}

void close_browser(TradingGUI& gui) { _close_browser(gui, false); }

void _close_browser(TradingGUI& gui, bool in_background) {
    // Only one caller goes on: the window's close and the exit handler may meet here.
    if (gui._browser_closed.load() || gui._browser_close_started.exchange(true)) return;
    log_shutdown_event(gui, "browser_close_started");
    if (gui.payout_decision_state && has_gui_method("cancel_active")) {
        gui_method(gui, "cancel_active", std::string(APPLICATION_CLOSED));
    }
    if (const auto run = gui.session_run.load()) run->request_stop(std::nullopt, APPLICATION_CLOSED);
    {
        std::lock_guard lock(gui.lock);
        if (gui._browser_closed.load()) return;
        if (!gui._session_finalization_started && !gui._session_termination_reason) {
            gui._session_termination_reason = APPLICATION_CLOSED;
        }
        gui._browser_closed = true;
        gui.is_stopped = true;
        gui.running = false;
        gui.is_running = false;
    }
    gui.page_unavailable.wake();
    std::shared_ptr<TradingThread> late_worker;
    if (const auto worker = gui.trading_thread.load()) {
        if (worker->is_alive() && worker->id() != std::this_thread::get_id()) {
            wait_for_worker(gui, *worker, WORKER_JOIN_SECONDS);
            if (worker->is_alive()) late_worker = worker;
        }
    }
    if (!late_worker) {
        gui.trading_thread.store(nullptr);
        if (has_gui_method("finish_trading_session")) {
            gui_method(gui, "finish_trading_session", std::string(APPLICATION_CLOSED), false);
        }
    }
    // A late worker keeps its own copy: its next page call fails with BrowserSessionError once the
    // browser has quit, and nothing it holds dangles.
    auto session = gui.driver_session();
    gui._drop_driver();
    if (in_background) {
        // The UI thread is back at once; a worker quits the browser a second later.
        browser_lifecycle::close_browser_session_in_background(std::move(session), 1.0,
                                                               browser_lifecycle::BrowserSweep::after_close, false);
    } else {
        browser_lifecycle::terminate_varnix_browser_processes(false);
        if (session) browser_lifecycle::close_browser_session(session.get(), 0);
        session.reset();
        browser_lifecycle::terminate_varnix_browser_processes(false);
        // The browser is gone, so the worker's page calls fail at once: it ends soon.
        if (late_worker) {
            wait_for_worker(gui, *late_worker, LATE_WORKER_SECONDS);
            finish_closed_session(gui, late_worker);
        }
    }
    log_shutdown_event(gui, "browser_close_completed");
}

void register_exit_function(TradingGUI& gui) {
    log_shutdown_event(gui, "exit_handler_registered");
    // The window may be gone by the time the process exits: the handler asks its token first.
    register_process_exit_handler([token = gui._exit_token] {
        std::lock_guard lock(token->mutex);
        if (token->gui != nullptr) close_browser_outliving_worker(*token->gui, false);
    });
}

bool enforce_demo_trade_mode(TradingGUI& gui) {
    const auto session = gui.driver_session();
    if (!session || gui._browser_closed.load()) throw VarnixRuntimeError(DEMO_NEEDS_BROWSER_MESSAGE);
    const auto on_target = [&gui](const std::string& url) { return gui.demo_target.is_page_url(url); };
    try {
        if (!on_target(current_url(*session))) {
            navigate(*session, gui.demo_target.url());
            wait_until_location_matches(*session, on_target, DEMO_NAVIGATION_TIMEOUT_SECONDS);
        }
    } catch (const BrowserAutomationError&) {
        throw VarnixRuntimeError(DEMO_REFUSAL_MESSAGE, false, std::nullopt, std::current_exception());
    } catch (const BrowserSessionError&) {
        throw VarnixRuntimeError(DEMO_REFUSAL_MESSAGE, false, std::nullopt, std::current_exception());
    } catch (const VarnixRuntimeError&) {
        throw VarnixRuntimeError(DEMO_REFUSAL_MESSAGE, false, std::nullopt, std::current_exception());
    }
    gui.bot_type = "demo";
    // The locked environment writer: other threads may be reading the environment.
    set_environment_variable("BOT_TYPE", "demo");
    return true;
}

bool check_trade_status(TradingGUI& gui) {
    if (loss_status(gui)) return true;
    return win_status(gui);
}

bool win_status(TradingGUI& gui) {
    const auto base = gui.starting_trade_capital ? gui.starting_trade_capital : gui.trade_capital;
    if (!base || !gui.target_profit || !gui.current_balance) return false;
    gui.target_balance = *base + *gui.target_profit;
    if (*gui.current_balance < *gui.target_balance) return false;
    const double profit = *gui.current_balance - *base;
    gui.current_profit = profit;
    refresh_real_page(gui);
    _queue_trade_status_ui(gui, [&gui, profit] {
        if (terminal_messages_suppressed(gui)) return;
        trade_status_idle(gui);
        display_target_profit_reached(gui, profit);
    });
    return true;
}

bool loss_status(TradingGUI& gui) {
    const auto& balance = gui.current_balance;
    const bool out = balance && (*balance == 0 || (gui.trade_amount && *balance < *gui.trade_amount));
    if (!out) return false;
    gui.profit = 0;
    gui.num_losses = 0;
    gui.num_cons_losses = 0;
    gui.martingale_steps = 0;
    // The result as the session ends here: the UI task may run after the session's values are reset.
    const double result = get_session_net_gain_loss(gui);
    refresh_real_page(gui);
    _queue_trade_status_ui(gui, [&gui, result] {
        if (terminal_messages_suppressed(gui)) return;
        trade_status_idle(gui);
        zero_balance(gui, result, false);
    });
    return true;
}

void _queue_trade_status_ui(TradingGUI& gui, std::function<void()> task) {
    _queue_gui_task(gui, GuiTask(std::move(task), "module_gui_runtime_flow", "trade_status_notice"));
}

void bind_gui_runtime_flow() {
    TradingGUI::bind_operations({
        {"on_close", gui_operation(&on_close)},
        {"restore_launcher", gui_operation(&restore_launcher)},
        {"close_browser", gui_operation(&close_browser)},
        {"register_exit_function", gui_operation(&register_exit_function)},
        {"check_trade_status", gui_operation(&check_trade_status)},
        {"win_status", gui_operation(&win_status)},
        {"loss_status", gui_operation(&loss_status)},
        {"enforce_demo_trade_mode", gui_operation(&enforce_demo_trade_mode)},
        {"_queue_trade_status_ui", gui_operation(&_queue_trade_status_ui)},
    });
}

}  // namespace varnix
