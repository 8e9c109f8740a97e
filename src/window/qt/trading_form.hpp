// The trading form: every widget of the trading window (header with the session result and the
// view switch, style radios, the three setting cards, action and control buttons, help line), its
// full and compact views, the Custom Time row and its editor, and the trade-time prompts. Widgets
// carry their attribute names as objectName and are bound to the controller's form variables.
//
// Threads: UI thread only. The operations are bound onto the window's table by name, so the
// controller and the session units reach them without knowing Qt.
#pragma once

#include <QWidget>

#include <functional>
#include <string>

class QLabel;

namespace varnix {

class TradingGUI;

// Provisional window height of a plan at width 390 (555, 580, 655); std::invalid_argument
// "Unknown bot_plan" for any other key.
int provisional_form_height(const std::string& plan);
// The plan's accent colour ("#0EA5E9" for a key that is no plan).
std::string plan_accent_color(const std::string& plan);

// Binds initialize_gui and the other form operations (once; later calls do nothing).
void bind_trading_form_operations();

// The Usage Tips link: the starting instructions, the product's own usage text, over the window.
void open_help_url(TradingGUI& gui);

// The window the form was built into, or null before initialize_gui.
QWidget* trading_form_root(TradingGUI& gui);
// The header's Session Run label, or null without a form; whether the form shows its compact view.
QLabel* session_run_status_label(TradingGUI& gui);
bool trading_form_collapsed(TradingGUI& gui);
// The gear button of the header, or null (no form, or the Settings feature is off).
QWidget* settings_gear_button(TradingGUI& gui);
// The style sheet of the form's spin fields and comboboxes, focused in `accent`.
QString trading_field_style(const std::string& accent);

}  // namespace varnix
