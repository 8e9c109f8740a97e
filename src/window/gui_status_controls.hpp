// Trade status, buttons and the UI task queue of the trading window. One exclusive status flag
// shows the session's state; each change refreshes the buttons, the Pause/Resume caption and the
// window's on-top state from it.
//
// Threads: the button and status operations touch widgets, so a call from a worker is handed to
// the UI thread and waits until it has run (TradingGUI::_run_on_ui); `check_queue` runs on the UI
// thread only.
#pragma once

#include <string>
#include <string_view>

namespace varnix {

class TradingGUI;

// The exclusive status flags, by field name.
inline constexpr const char* STATUS_FLAGS[] = {"is_start",  "is_paused", "is_hold_pause", "is_resumed",
                                               "is_stopped", "is_idle",  "is_active",     "is_auto_paused_con"};

void disable_buttons_action(TradingGUI& gui);
void enable_buttons_action(TradingGUI& gui);
void _set_action_buttons_state(TradingGUI& gui, bool enabled);
void enable_buttons_control(TradingGUI& gui);
void disable_buttons_control(TradingGUI& gui);
void _set_control_buttons_state(TradingGUI& gui, bool enabled);
void disable_buttons_all(TradingGUI& gui);

void reset_status(TradingGUI& gui);
// `flag` is one of STATUS_FLAGS; std::invalid_argument otherwise.
void _set_trade_status(TradingGUI& gui, const std::string& flag);
void trade_status_pause(TradingGUI& gui);
void trade_status_hold_pause(TradingGUI& gui);
void trade_status_start(TradingGUI& gui);
void trade_status_resume(TradingGUI& gui);
void trade_status_auto_pause_con(TradingGUI& gui);
void trade_status_idle(TradingGUI& gui);
void trade_status_active(TradingGUI& gui);
void trade_status_stop(TradingGUI& gui);
void monitor_buttons_status(TradingGUI& gui);
void toggle_pause_resume(TradingGUI& gui);
// UI thread: a pause pending while no order is open or being placed takes effect now (no order is
// placed from the user's Pause on); otherwise the captions are brought up to the orders in flight.
void sync_pause_with_orders(TradingGUI& gui);
// The holder of new orders while the user's pause is pending or in force.
inline constexpr const char* PAUSE_HOLDER = "user_pause";

// The pump: drains the queue, re-arms itself after 100 ms while `running`, then logs each failed
// task as "gui_task_failed".
void check_queue(TradingGUI& gui);

// Binds the operations above onto the window's table.
void bind_gui_status_controls();

}  // namespace varnix
