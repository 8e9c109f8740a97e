// The Settings window ("Varnix Settings") that the header's gear opens and closes, with its
// "Session Run" and "Percentage Change" sections and their one atomic Save, and the Session Run
// operations the rest of the trading window uses: the header's Session Run status and the end-of-run
// message. The whole window sits behind the Settings feature switch. UI thread only.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

#include <any>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/developer_switches.hpp"
#include "platform/monitor_work_area.hpp"

class QWidget;

namespace varnix {

class TradingGUI;

inline constexpr int SETTINGS_HORIZONTAL_OFFSET = 8;
inline constexpr int SETTINGS_VERTICAL_OFFSET = 4;
inline constexpr int SETTINGS_SCREEN_MARGIN = 8;

// What a section hands the Settings window; Save calls these across all sections at once.
struct SettingsSectionEditor {
    std::function<bool()> validate;              // shows the section's own error when false
    std::function<std::any()> snapshot;          // the committed values, for a rollback
    std::function<void()> commit;                // edits into the window's settings variables
    std::function<void(const std::any&)> rollback;
    std::function<void()> after_commit = [] {};
};

// (window object, the section's content frame, the Settings window) -> editor; none takes no part
// in Save.
using SettingsSectionBuilder =
    std::function<std::optional<SettingsSectionEditor>(TradingGUI&, QWidget* content, QWidget* settings_window)>;

// The switch table the Settings feature is read from (the shipped one unless a test replaced it).
const DeveloperSwitches& settings_switches();
// Tests only: the table to read instead (null restores the shipped one). Set it before the trading
// form is built, since the gear exists only while the feature is on.
void use_settings_switches(const DeveloperSwitches* switches);

// "Single Session" for a text that is no mode's label or name.
std::string session_run_mode_label(const std::string& mode_or_label);
// The header label's text: empty in the compact view, the run's status while a continuing run is
// bound, else "Session Run: " and the effective mode's label.
std::string session_run_status_text(TradingGUI& gui, bool compact);
void update_session_run_status(TradingGUI& gui);
void show_session_run_completion(TradingGUI& gui);

// The gear's command: opens the Settings window, or closes it when open. With the Settings feature
// off it only closes a window that may exist.
void open_settings(TradingGUI& gui);
// The open Settings window, or null.
QWidget* settings_window_of(TradingGUI& gui);

std::optional<SettingsSectionEditor> build_session_run_settings_section(TradingGUI& gui, QWidget* content,
                                                                        QWidget* settings_window);
std::optional<SettingsSectionEditor> build_percentage_change_settings_section(TradingGUI& gui, QWidget* content,
                                                                              QWidget* settings_window);

// Validates every section (each shows its own error), then commits all and writes the settings file
// once; any failure rolls every section back (a raised one propagates). True closes the window.
bool _save_settings_sections(TradingGUI& gui, QWidget* settings_window, const std::vector<SettingsSectionEditor>& editors);

// The top-left corner for a window of `size`: just right of and below the gear's bottom-right
// corner, kept SETTINGS_SCREEN_MARGIN inside `area` (its left and top edges win when it is too big).
QPoint settings_window_position(const QRect& gear_on_screen, const QSize& size, const ScreenRect& area);
// The monitor work area nearest to the gear where the OS tells it, else the gear's screen's
// available geometry.
ScreenRect _settings_work_area(QWidget* gear, QWidget* settings_window);
void _position_settings_window(TradingGUI& gui, QWidget* settings_window);

// Binds the operations above onto the window's table (once).
void bind_settings_window_operations();

}  // namespace varnix
