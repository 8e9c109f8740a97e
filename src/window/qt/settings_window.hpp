// The Settings window's Session Run operations that the rest of the trading window uses: the
// header's Session Run status, the end-of-run message and the gear's open/close. UI thread only.
#pragma once

#include <string>

namespace varnix {

class TradingGUI;

// "Single Session" for a text that is no mode's label or name.
std::string session_run_mode_label(const std::string& mode_or_label);
// The header label's text: empty in the compact view, the run's status while a continuing run is
// bound, else "Session Run: " and the effective mode's label.
std::string session_run_status_text(TradingGUI& gui, bool compact);
void update_session_run_status(TradingGUI& gui);
void show_session_run_completion(TradingGUI& gui);
// The gear's command. With the Settings feature off it only closes a window that may exist.
void open_settings(TradingGUI& gui);

// Binds the operations above onto the window's table (once).
void bind_settings_window_operations();

}  // namespace varnix
