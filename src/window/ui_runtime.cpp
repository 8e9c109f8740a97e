/*
 * Puts a session's pause popup and end windows on the UI thread through `_run_on_ui`, keeping the
 * calling worker in step with them. A raised pause flag picks the popup, and only the call that
 * opened it goes on to change the trade status, wait or request the stop. End messages share one
 * status-window path, blocking or not. Separate functions end the browser and child processes at
 * cancellation or process exit, while `bind_ui_runtime` makes the session functions callable by
 * name with untyped arguments.
 */
#include "window/ui_runtime.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <thread>
#include <mutex>

#include "browser/browserlife/browser_lifecycle.hpp"
#include "platform/process_exit.hpp"
#include "platform/environment_edit.hpp"
#include "platform/process_run.hpp"
#include "window/gui_status_controls.hpp"
#include "window/session_lifecycle.hpp"
#include "window/trade_plan_settings.hpp"
#include "window/trading_gui.hpp"
#include "window/window_log.hpp"

namespace varnix {

namespace {

// Guards `g_network_check`, which may be replaced while a paused worker is polling it.
std::mutex g_network_check_mutex;
std::function<bool()> g_network_check;

bool network_reachable() {
    std::function<bool()> check;
    {
        // Only the copy is made under the lock. The check itself runs after release, so a slow one
        // does not hold up `configure_network_check`.
        std::lock_guard lock(g_network_check_mutex);
        check = g_network_check;
    }
    return !check || check();
}

}  // namespace

void configure_network_check(std::function<bool()> check) {
    std::lock_guard lock(g_network_check_mutex);
    g_network_check = std::move(check);
}

std::string profit_line(double profit) {
    char text[64];
    std::snprintf(text, sizeof text, "Profit: $%.2f", profit);
    return text;
}

std::string session_result_line(double result) {
    // Rounding to whole cents first lets the sign follow the amount shown: -0.004 becomes zero
    // cents and reads "Profit: $0.00", while -42.426 becomes -4243 cents and reads "Loss: $42.43".
    const double cents = std::round(result * 100.0);
    if (!(cents < 0)) return profit_line(cents > 0 ? cents / 100.0 : 0.0);
    char text[64];
    std::snprintf(text, sizeof text, "Loss: $%.2f", -cents / 100.0);
    return text;
}

void show_pause_popup(TradingGUI& gui, const std::string& message, bool pause, bool stop, bool pause_con) {
    // Shared with the UI call by value, so the flag lives as long as that call does.
    auto created = std::make_shared<bool>(false);
    const std::string title = stop ? STOP_POPUP_TITLE : PAUSE_POPUP_TITLE;
    if (!gui._run_on_ui([&gui, created, message, title] { *created = gui.root.show_pause_popup(message, title); })) {
        return;
    }
    // The popup was already open: the first request owns the status change.
    if (!*created) return;
    // The paused status comes before any wait. One mode then applies, in the order `pause`,
    // `pause_con`, `stop`; with none set the session is left paused and the call returns.
    trade_status_pause(gui);
    if (pause) {
        wait_until_resumed(gui);
        monitor_buttons_status(gui);
    } else if (pause_con) {
        // Asks about once a second until the network answers. A close during the sleep returns
        // without resuming, and the test after the loop covers a close noticed by the loop itself.
        while (!gui._shutting_down() && !network_reachable()) {
            if (!gui._sleep_unless_closed(1.0)) return;
        }
        if (!gui._shutting_down()) trade_status_resume(gui);
    } else if (stop) {
        request_stop_trading(gui);
    }
}

// With several flags set, only the first in this order gets its popup. The flags are read here,
// not cleared.
void launch_pause_status(TradingGUI& gui) {
    if (gui.is_auto_paused.load()) {
        show_pause_popup(gui, MARTINGALE_PAUSE_MESSAGE, true);
    } else if (gui.is_auto_paused_con.load()) {
        show_pause_popup(gui, "Poor Connection: Trading paused.", false, false, true);
    } else if (gui.is_auto_stopped.load()) {
        // The session ends at the limit, not by the user's Stop.
        set_session_stop_cause(gui, "martingale_limit");
        // The cause is stored before this call because, with `stop` set, it goes on to request the
        // stop.
        show_pause_popup(gui, MARTINGALE_STOP_MESSAGE, false, true);
    } else if (gui.is_hold_pause.load()) {
        show_pause_popup(gui, DEFAULT_PAUSE_MESSAGE, true);
    }
}

void create_status_window(TradingGUI& gui, const std::string& title, const std::string& header,
                          const std::string& body, const std::string& profit_text) {
    auto created = std::make_shared<bool>(false);
    if (!gui._run_on_ui([&gui, created, title, header, body, profit_text] {
            *created = gui.root.show_status_window(title, header, body, profit_text, true);
        })) {
        return;
    }
    // A window that was already open belongs to an earlier call, so this one skips the human
    // pause.
    if (!*created) return;
    const double seconds = gui.clock.human_seconds();
    if (seconds <= 0) return;
    // On the UI thread the wait keeps the windows answering.
    if (gui.root.on_ui_thread()) {
        // The clock's own sleep is handed over, so a host that keeps the default wait still
        // follows the session's clock.
        gui.root.wait_keeping_ui(seconds, gui.clock.sleep);
    } else {
        gui.clock.sleep(seconds);
    }
}

void _show_status_window(TradingGUI& gui, const std::string& title, const std::string& header,
                         const std::string& body, const std::string& profit_text, bool non_blocking) {
    if (!non_blocking) {
        create_status_window(gui, title, header, body, profit_text);
        return;
    }
    // A non-modal window of the UI thread: the caller is not held up.
    gui._run_on_ui([&gui, title, header, body, profit_text] {
        gui.root.show_status_window(title, header, body, profit_text, false);
    });
}

void display_target_profit_reached(TradingGUI& gui, double current_profit, bool non_blocking) {
    _show_status_window(gui, "Session Result", "Congratulations!", "Target profit reached", profit_line(current_profit),
                        non_blocking);
}

void zero_balance(TradingGUI& gui, bool non_blocking) { zero_balance(gui, get_session_net_gain_loss(gui), non_blocking); }

// Needs all three arguments: with two, a number would convert to bool and select the other
// overload.
void zero_balance(TradingGUI& gui, double session_result, bool non_blocking) {
    _show_status_window(gui, "Session status", "Session Ended", "Out of Trade Capital",
                        session_result_line(session_result), non_blocking);
}

void out_of_recovery_fund_GUI(TradingGUI& gui) {
    create_status_window(gui, "Trade Status", "Trade Ended!", "Out of Recovery Fund",
                         session_result_line(get_session_net_gain_loss(gui)));
}

void out_of_stake_fund(TradingGUI& gui) {
    create_status_window(gui, "Session Result", "Trade Ended!", "Out of Stake Fund",
                         session_result_line(get_session_net_gain_loss(gui)));
}

void _terminate_varnix_browser_processes() { browser_lifecycle::terminate_varnix_browser_processes(); }

int _terminate_named_processes(const std::vector<std::string>& process_names) {
    return end_own_child_processes(own_child_processes_named(process_names));
}

// Quitting the loop ends the run, so it comes last, after the browser and the per-plan programs
// have been dealt with.
void close_system(TradingWindowHost& window, BrowserSession* driver) {
    window.destroy_window();
    if (driver) browser_lifecycle::close_browser_session(driver, 0.0);
    set_environment_variable("VARNIX_STARTUP_CANCELLED", "1");
    _terminate_varnix_browser_processes();
    _terminate_named_processes(PLAN_EXECUTABLE_NAMES);
    try {
        window.quit_ui_loop();
    } catch (...) {
    }
}

void close_chrome_browser() {
    try {
        thread_local std::mt19937_64 engine{std::random_device{}()};
        // Waits around two seconds, about 95% of draws falling between 1.6 and 2.4; a draw of zero
        // or less skips the sleep.
        const double seconds = std::normal_distribution<double>(2.0, 0.2)(engine);
        if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        _terminate_varnix_browser_processes();
    } catch (...) {
        // Exceptions stop here as a log line, because this also runs as a process exit handler.
        window_log_error("Error during browser termination", std::current_exception());
    }
}

void register_close_chrome_browser() {
    static std::once_flag once;
    std::call_once(once, [] { register_process_exit_handler(&close_chrome_browser); });
}

void bind_ui_runtime() {
    TradingGUI::bind_operations({
        {"show_pause_popup",
         [](TradingGUI& gui, GuiArgs& args) -> std::any {
             // Arguments are positional and may be left off the end: a missing message takes the
             // default text, a missing flag counts as false.
             const auto text = [&args](std::size_t i, std::string fallback) {
                 return i < args.size() ? gui_detail::any_arg<std::string>(args[i], i) : fallback;
             };
             const auto flag = [&args](std::size_t i) {
                 return i < args.size() && gui_detail::any_arg<bool>(args[i], i);
             };
             show_pause_popup(gui, text(0, DEFAULT_PAUSE_MESSAGE), flag(1), flag(2), flag(3));
             return {};
         }},
        {"launch_pause_status", gui_operation(&launch_pause_status)},
        {"display_target_profit_reached",
         [](TradingGUI& gui, GuiArgs& args) -> std::any {
             // The profit has no default, so a call without it is refused.
             if (args.empty()) throw std::invalid_argument("too few arguments");
             const bool non_blocking = args.size() > 1 && gui_detail::any_arg<bool>(args[1], 1);
             display_target_profit_reached(gui, gui_detail::any_arg<double>(args[0], 0), non_blocking);
             return {};
         }},
        {"zero_balance",
         [](TradingGUI& gui, GuiArgs& args) -> std::any {
             // Picks the overload that reads the session's result from the form at the time of the
             // call.
             zero_balance(gui, !args.empty() && gui_detail::any_arg<bool>(args[0], 0));
             return {};
         }},
        {"out_of_recovery_fund_GUI", gui_operation(&out_of_recovery_fund_GUI)},
        {"out_of_stake_fund", gui_operation(&out_of_stake_fund)},
    });
}

}  // namespace varnix
