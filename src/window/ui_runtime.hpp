// The popups that frame a trading session: the pause popup and its dispatcher, the terminal status
// windows, and the process operations of the start-up side (its cancellation shutdown and the
// browser termination at process exit).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "page/browser_session.hpp"

namespace varnix {

class TradingGUI;
class TradingWindowHost;

inline constexpr const char* DEFAULT_PAUSE_MESSAGE = "Trading has been paused.";
inline constexpr const char* PAUSE_POPUP_TITLE = "Trading Paused";
// The martingale limit's action Stop ends the session: its popup says so in its title too.
inline constexpr const char* STOP_POPUP_TITLE = "Trading Stopped";
inline constexpr const char* MARTINGALE_PAUSE_MESSAGE = "Martingale limit reached: Trading paused.";
inline constexpr const char* MARTINGALE_STOP_MESSAGE = "Martingale limit reached: Trading stopped.";
// The starting instructions' "do not show again" preference, in the settings folder.
inline constexpr std::string_view INSTRUCTION_CONFIG_FILENAME = "instruction_config.json";

// Trading worker: the popup through the UI hand-over, then the paused status and the mode's wait.
void show_pause_popup(TradingGUI& gui, const std::string& message = DEFAULT_PAUSE_MESSAGE, bool pause = false,
                      bool stop = false, bool pause_con = false);
// Opens the popup of the first pause flag that is set; nothing when none is.
void launch_pause_status(TradingGUI& gui);

// The terminal status windows (through the window's host). Blocking calls return after OK and the
// human pause; a window already open is raised and the call returns at once.
void create_status_window(TradingGUI& gui, const std::string& title, const std::string& header,
                          const std::string& body, const std::string& profit_text);
void _show_status_window(TradingGUI& gui, const std::string& title, const std::string& header,
                         const std::string& body, const std::string& profit_text, bool non_blocking = false);
void display_target_profit_reached(TradingGUI& gui, double current_profit, bool non_blocking = false);
// The session's end for want of capital, with the session's result (the form's net gain or loss
// now, or the one given, taken when the session ended).
void zero_balance(TradingGUI& gui, bool non_blocking = false);
void zero_balance(TradingGUI& gui, double session_result, bool non_blocking);
void out_of_recovery_fund_GUI(TradingGUI& gui);
void out_of_stake_fund(TradingGUI& gui);
// "Profit: $" and the amount with two decimals.
std::string profit_line(double profit);
// A session's result as its end message says it: "Profit: $12.50", or "Loss: $42.43" below zero.
std::string session_result_line(double result);

// The start-up cancellation shutdown of the older module: the window destroyed, `driver` closed at
// once, VARNIX_STARTUP_CANCELLED set, the program's browser ended, then its per-plan programs. Only
// processes this program started are ended, by their id: a per-plan program of another user or
// another run keeps running whatever its name.
inline const std::vector<std::string> PLAN_EXECUTABLE_NAMES = {"varnix_kelda.exe", "varnix_sova.exe",
                                                               "varnix_zimra.exe"};
void close_system(TradingWindowHost& window, BrowserSession* driver = nullptr);
// The processes of those names that this program started; how many were ended.
int _terminate_named_processes(const std::vector<std::string>& process_names);

// Exit-time browser termination: registered once when the program loads.
void close_chrome_browser();
void register_close_chrome_browser();
void _terminate_varnix_browser_processes();

void bind_ui_runtime();

}  // namespace varnix

namespace varnix {
// The process's connectivity check for the pause popup's wait for the network: true when online;
// it shows its own connection notice (handed to the UI thread) before returning false. Configured
// once by the program; unset, the network counts as reachable.
void configure_network_check(std::function<bool()> check);
}  // namespace varnix
