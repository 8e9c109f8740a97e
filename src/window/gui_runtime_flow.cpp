#include "window/gui_runtime_flow.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "browser/browserlife/browser_lifecycle.hpp"
#include "platform/process_exit.hpp"
#include "foundation/app_errors.hpp"
#include "foundation/operational_logger.hpp"
#include "foundation/time_text.hpp"
#include "page/navigation.hpp"
#include "platform/environment_edit.hpp"
#include "trading/session/session_console.hpp"
#include "trading/session/session_run.hpp"
#include "window/gui_status_controls.hpp"
#include "window/orders_left_open.hpp"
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

// The close once it is decided: the shutdown, the launcher back, the window gone.
void finish_close(TradingGUI& gui) {
    gui.close_request_handler = [] {};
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

std::string upper_text(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string money_text(double amount) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", amount);
    return text;
}

void refresh_real_page(TradingGUI& gui) {
    if (gui.bot_type != "real") return;
    if (const auto session = gui.driver_session()) refresh(*session);
}


constexpr const char* CLOSE_HOLDER = "application_close";

// The order the worker marked as being pressed before the close held new orders reaches its
// "trade_submitted" record (or is dropped) before the close chooses its question.
void wait_for_press_record(TradingGUI& gui) {
    constexpr double SLICE_SECONDS = 0.05;
    const double limit = gui.clock.monotonic() + PRESS_RECORD_WAIT_SECONDS;
    while (!gui.orders_in_flight.wait_until_no_press(0) && session_worker_running(gui) &&
           gui.clock.monotonic() < limit) {
        gui.root.wait_keeping_ui(SLICE_SECONDS, gui.clock.sleep);
    }
}

std::string listed_orders(const std::vector<nlohmann::ordered_json>& orders) {
    std::string listed;
    for (const auto& order : orders) listed += "  " + describe_open_order(order) + "\n";
    return listed;
}

// The close's wait is over: the window closes once the results are recorded (or the user
// insisted); a session that ended without them leaves the window open, saying why.
void close_after_wait(TradingGUI& gui, const OpenOrderWaitEnd& end) {
    if (end.how != "session_ended") {
        finish_close(gui);
        return;
    }
    gui.orders_in_flight.release(CLOSE_HOLDER);
    gui.close_request_handler = [&gui] { on_close(gui); };
    gui.root.show_notice(ORDER_RESULT_NOT_RECORDED_TITLE,
                         std::string("The session ended before the open order's result was recorded (") + end.reason +
                             "):\n" + listed_orders(end.left) +
                             "\nThe order is left for the next start: when a trading window next opens, Varnix looks "
                             "for its result on the trading page's Closed list. This window stays open; close it "
                             "again to exit.");
}
}  // namespace

void on_close(TradingGUI& gui) {
    // Further close requests are ignored while the question is open, and no new order is placed:
    // an order already being pressed is awaited to its record, so the question names it.
    gui.close_request_handler = [] {};
    gui.orders_in_flight.hold(CLOSE_HOLDER);
    const auto ask_later = [&gui] {
        log_shutdown_event(gui, "application_close_cancelled");
        gui.orders_in_flight.release(CLOSE_HOLDER);
        gui.close_request_handler = [&gui] { on_close(gui); };
    };
    wait_for_press_record(gui);
    // Only a running session settles its open order; one its ended session left unproven waits
    // for the next trading window's look at the Closed list.
    const auto orders = session_worker_running(gui) ? open_orders(gui) : std::vector<nlohmann::ordered_json>{};
    if (orders.empty()) {
        // An order left open still being proven: the question names it (and a Start waiting for
        // it), not the plain close. Whatever the answer, that Start no longer waits: a Cancel
        // never leads to a session nobody asked for.
        const auto over_waiting_start = close_question_over_waiting_start(gui);
        withdraw_waiting_start(gui, "close_requested");
        if (!gui.root.ask_confirmation(EXIT_CONFIRM_TITLE, over_waiting_start.value_or(EXIT_CONFIRM_MESSAGE))) {
            ask_later();
            return;
        }
        log_shutdown_event(gui, "application_close_confirmed");
        finish_close(gui);
        return;
    }
    const auto choice = gui.root.ask_exit_with_open_order(EXIT_CONFIRM_TITLE, open_order_exit_message(orders));
    if (choice == OpenOrderExitChoice::cancel) {
        ask_later();
        return;
    }
    if (choice == OpenOrderExitChoice::wait_for_order) {
        log_trade_session_event(gui, "application_close_waiting_for_open_orders", SHUTDOWN_PHASE,
                                {{"open_orders", orders.size()}});
        // The hold stays: the session is stopped and the window closes once the order's result
        // is recorded, or stays and says why not.
        close_after_open_orders(gui, [&gui](const OpenOrderWaitEnd& end) { close_after_wait(gui, end); });
        return;
    }
    log_trade_session_event(gui, "application_close_confirmed", SHUTDOWN_PHASE, {{"open_orders", orders.size()}});
    finish_close(gui);
}

std::optional<std::string> clock_of_day(const std::string& text) {
    const auto at = text.find('T');
    if (at == std::string::npos || text.size() < at + 9) return std::nullopt;
    return text.substr(at + 1, 8);
}

std::string open_order_exit_message(const std::vector<nlohmann::ordered_json>& orders, UtcTime now) {
    std::string listed;
    std::size_t past = 0;
    for (const auto& order : orders) {
        if (!listed.empty()) listed += "\n";
        listed += "  " + describe_open_order(order, now);
        if (order_past_open(order, now)) ++past;
    }
    const std::size_t count = orders.size();
    std::string head;
    if (past == 0) {
        head = count == 1 ? "An order is still open:\n" : std::to_string(count) + " orders are still open:\n";
    } else if (past == count) {
        head = count == 1 ? "An order has expired, but its result is not proven yet:\n"
                          : std::to_string(count) + " orders have expired, but their results are not proven yet:\n";
    } else {
        head = std::to_string(count) + " orders have no recorded result yet:\n";
    }
    const std::string wait = past == 0 ? "Varnix can wait until it has settled and its result is recorded"
                                       : "Varnix can wait until its result is proven and recorded";
    return head + listed + "\n\n" + wait +
           ", then close this window. If you close it now, Varnix looks for its result on the trading page's Closed "
           "list when a trading window next opens.";
}

std::string describe_open_order(const nlohmann::ordered_json& order, UtcTime now) {
    const auto direction = order.value("direction", nlohmann::ordered_json(nullptr));
    std::string text = direction.is_string() ? upper_text(direction.get<std::string>()) : std::string("ORDER");
    const auto stake = order.value("stake", nlohmann::ordered_json(nullptr));
    if (stake.is_number()) text += " " + money_text(stake.get<double>());
    const bool past = order_past_open(order, now);
    const auto expiry = order.value("expected_expiry", nlohmann::ordered_json(nullptr));
    if (const auto clock = expiry.is_string() ? clock_of_day(expiry.get<std::string>()) : std::nullopt) {
        text += (past ? ", expired at " : ", expires at ") + *clock;
    }
    if (past) {
        const auto why = order.value("unresolved_reason", nlohmann::ordered_json(nullptr));
        text += ", not proven (" +
                (why.is_string() && !why.get_ref<const std::string&>().empty() ? why.get<std::string>()
                                                                               : std::string("its result is not read yet")) +
                ")";
    }
    return text;
}

namespace {

// The orders without a recorded result: those open, then those the ended session left unproven.
std::vector<nlohmann::ordered_json> unrecorded_orders(TradingGUI& gui) {
    auto orders = open_orders(gui);
    for (auto& order : orders_left_by_session_in_proof(gui)) orders.push_back(std::move(order));
    for (auto& order : orders_left_by_session_unproven(gui)) orders.push_back(std::move(order));
    return orders;
}

// An exit signal's wait at most: to the latest expiry, then the settlement's own time.
double open_order_wait_seconds(const std::vector<nlohmann::ordered_json>& orders) {
    const double now = std::chrono::duration<double>(utc_now().time_since_epoch()).count();
    double wait = 0;
    for (const auto& order : orders) {
        const auto expiry = order.value("expected_expiry", nlohmann::ordered_json(nullptr));
        if (!expiry.is_string()) continue;
        if (const auto at = parse_iso_datetime(expiry.get<std::string>())) {
            wait = std::max(wait, std::chrono::duration<double>(at->time_since_epoch()).count() - now);
        }
    }
    return std::max(wait, 0.0) + OPEN_ORDER_SETTLE_ALLOWANCE_SECONDS;
}

// A close request while the close waits for the open orders: exit at once, or go on waiting.
void ask_exit_while_waiting(TradingGUI& gui) {
    gui.close_request_handler = [] {};
    if (gui.root.ask_confirmation(EXIT_CONFIRM_TITLE, EXIT_NOW_WHILE_WAITING_MESSAGE)) {
        gui._close_insisted = true;
        return;
    }
    if (gui._closing_after_open_orders) gui.close_request_handler = [&gui] { ask_exit_while_waiting(gui); };
}

// How the wait stands now; nothing while it goes on. Once the session's worker has ended, the
// orders' owner tells whether every result was recorded.
std::optional<OpenOrderWaitEnd> open_order_wait_end(TradingGUI& gui) {
    if (gui._close_insisted.load()) return OpenOrderWaitEnd{"user_insisted", "", open_orders(gui)};
    if (gui._browser_closed.load()) return OpenOrderWaitEnd{"browser_closed", "", open_orders(gui)};
    // An order the ended session left is proven by the window from then on: the wait goes on
    // until that proof ends.
    if (!session_worker_running(gui) && orders_left_by_session_in_proof(gui).empty()) {
        auto left = unrecorded_orders(gui);
        if (left.empty()) return OpenOrderWaitEnd{"settled", "", {}};
        return OpenOrderWaitEnd{"session_ended", unproven_order_reason(gui), std::move(left)};
    }
    if (gui._open_order_wait_limit && gui.clock.monotonic() >= *gui._open_order_wait_limit) {
        return OpenOrderWaitEnd{"wait_limit", "", open_orders(gui)};
    }
    return std::nullopt;
}

void end_open_order_wait(TradingGUI& gui, const OpenOrderWaitEnd& end) {
    gui._closing_after_open_orders = false;
    gui._open_order_wait_limit.reset();
    if (end.how == "settled") {
        log_shutdown_event(gui, "application_close_open_orders_settled");
    } else {
        log_trade_session_event(gui, "application_close_not_waiting_for_open_orders", SHUTDOWN_PHASE,
                                {{"open_orders", end.left.size()}, {"reason", end.how}, {"session_end", end.reason}});
    }
    // Each may end the window: taken out of it first.
    auto waiting = std::move(gui._after_open_order_wait);
    gui._after_open_order_wait.clear();
    for (auto& then : waiting) then(end);
}

void poll_open_order_wait(TradingGUI& gui) {
    auto end = open_order_wait_end(gui);
    if (!end) {
        try {
            gui.root.arm_timer(OPEN_ORDER_POLL_MS, [&gui] { poll_open_order_wait(gui); });
            return;
        } catch (const std::exception& error) {
            window_log("WARNING", std::string("Could not wait for the open order before the close: ") + error.what());
            end = OpenOrderWaitEnd{"wait_limit", "", open_orders(gui)};
        }
    }
    end_open_order_wait(gui, *end);
}

}  // namespace

std::string unproven_order_reason(TradingGUI& gui) {
    for (const auto& order : unrecorded_orders(gui)) {
        const auto why = order.value("unresolved_reason", nlohmann::ordered_json(nullptr));
        if (why.is_string()) return "not proven from the balance or the Closed list: " + why.get<std::string>();
    }
    if (gui.is_trade_reconciliation_paused.load()) {
        const auto pending = gui.pending_trade_reconciliation_cycle.load();
        const auto why = pending ? pending->get("trade_integrity_reason") : nlohmann::ordered_json(nullptr);
        return "paused for reconciliation: " + (why.is_string() ? why.get<std::string>() : std::string("unresolved"));
    }
    std::lock_guard lock(gui.lock);
    if (gui.session_stop_reason) return "session ended: " + *gui.session_stop_reason;
    if (gui._session_termination_reason) return "session ended: " + *gui._session_termination_reason;
    return "session ended";
}

void close_after_open_orders(TradingGUI& gui, std::function<void(const OpenOrderWaitEnd&)> then,
                             std::optional<double> limit_seconds) {
    gui._after_open_order_wait.push_back(std::move(then));
    if (limit_seconds) {
        const double limit = gui.clock.monotonic() + *limit_seconds;
        gui._open_order_wait_limit = gui._open_order_wait_limit ? std::min(*gui._open_order_wait_limit, limit) : limit;
    }
    if (gui._closing_after_open_orders) return;
    gui._closing_after_open_orders = true;
    // The session's settlement goes on proving the orders after the stop while this waits.
    gui.orders_in_flight.hold(CLOSE_HOLDER, true);
    {
        // The session ends as the window's close ends it, once its worker has settled the order.
        std::lock_guard lock(gui.lock);
        if (!gui._session_finalization_started && !gui._session_termination_reason) {
            gui._session_termination_reason = APPLICATION_CLOSED;
        }
    }
    stop_trading(gui);
    gui.close_request_handler = [&gui] { ask_exit_while_waiting(gui); };
    poll_open_order_wait(gui);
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
    tell_orders_left_open_at_close(gui);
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

namespace {

constexpr const char* EXIT_SIGNAL_HOLDER = "exit_signal";

// What the terminal says once an exit signal's wait for the open order is over.
std::string exit_wait_end_line(const OpenOrderWaitEnd& end) {
    if (end.how == "settled") return "OPEN ORDER | The open order's result is recorded; Varnix exits.";
    if (end.how == "session_ended") {
        return "OPEN ORDER | The session ended before the open order's result was recorded (" + end.reason +
               "); Varnix exits and looks for it on the trading page's Closed list at the next start.";
    }
    if (end.how == "wait_limit") {
        return "OPEN ORDER | The open order's result was not recorded within " +
               std::to_string(static_cast<int>(OPEN_ORDER_SETTLE_ALLOWANCE_SECONDS)) +
               " s of its expiry; Varnix exits and looks for it on the trading page's Closed list at the next start.";
    }
    return "OPEN ORDER | Varnix exits without waiting for the open order's result; it is looked for on the trading "
           "page's Closed list at the next start.";
}

// The windows of the run, for an exit signal's wait for their open orders (UI thread).
std::vector<std::weak_ptr<TradingGUI::ExitToken>>& window_tokens() {
    static std::vector<std::weak_ptr<TradingGUI::ExitToken>> tokens;
    return tokens;
}

}  // namespace

bool close_windows_after_open_orders(std::function<void()> all_closed) {
    auto waiting = std::make_shared<int>(0);
    auto done = std::make_shared<std::function<void()>>(std::move(all_closed));
    for (const auto& weak : window_tokens()) {
        const auto token = weak.lock();
        if (!token) continue;
        TradingGUI* gui = nullptr;
        {
            std::lock_guard lock(token->mutex);
            gui = token->gui;
        }
        if (gui == nullptr || gui->_browser_closed.load()) continue;
        // No order is pressed from here on; one being pressed is awaited to its record.
        gui->orders_in_flight.hold(EXIT_SIGNAL_HOLDER, true);
        wait_for_press_record(*gui);
        const auto orders = open_orders(*gui);
        if (orders.empty() || !session_worker_running(*gui)) continue;
        std::string listed;
        for (const auto& order : orders) listed += (listed.empty() ? "" : "; ") + describe_open_order(order);
        console_session_status("OPEN ORDER | Waiting for the open order (" + listed +
                               ") to settle before Varnix exits; press Ctrl+C again to exit now.");
        log_trade_session_event(*gui, "application_exit_signal_waiting_for_open_orders", SHUTDOWN_PHASE,
                                {{"open_orders", orders.size()}});
        ++*waiting;
        close_after_open_orders(
            *gui,
            [waiting, done](const OpenOrderWaitEnd& end) {
                console_session_status(exit_wait_end_line(end));
                if (--*waiting == 0 && *done) (*done)();
            },
            open_order_wait_seconds(orders));
    }
    return *waiting > 0;
}

void insist_on_closing() {
    for (const auto& weak : window_tokens()) {
        const auto token = weak.lock();
        if (!token) continue;
        std::lock_guard lock(token->mutex);
        if (token->gui != nullptr) token->gui->_close_insisted = true;
    }
}

void register_exit_function(TradingGUI& gui) {
    log_shutdown_event(gui, "exit_handler_registered");
    window_tokens().push_back(gui._exit_token);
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
