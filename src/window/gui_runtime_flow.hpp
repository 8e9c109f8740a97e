// Closing the trading window, its shutdown at close or process exit, and the guards of every
// order: the demo-page enforcement and the two terminal status tests.
#pragma once

#include <functional>

#include "foundation/target_site.hpp"

namespace varnix {

class TradingGUI;

inline constexpr const char* DEMO_NEEDS_BROWSER_MESSAGE = "Demo trading requires an active browser session.";
inline constexpr double DEMO_NAVIGATION_TIMEOUT_SECONDS = 15.0;

// UI thread: the window's close request.
void on_close(TradingGUI& gui);
bool restore_launcher(TradingGUI& gui);
// The idempotent shutdown. `in_background` hands the browser's quit to a worker so the UI thread
// is back at once (the window's own close); the exit handler quits it before returning.
void close_browser(TradingGUI& gui);
void _close_browser(TradingGUI& gui, bool in_background);
void register_exit_function(TradingGUI& gui);

// Trading worker.
bool enforce_demo_trade_mode(TradingGUI& gui);
bool check_trade_status(TradingGUI& gui);
bool win_status(TradingGUI& gui);
bool loss_status(TradingGUI& gui);
void _queue_trade_status_ui(TradingGUI& gui, std::function<void()> task);

void bind_gui_runtime_flow();

}  // namespace varnix
