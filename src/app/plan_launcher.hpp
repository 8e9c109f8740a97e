// The plan launcher: the small always-on-top window from which the user picks a plan. It lives for
// the whole run, hidden while a start-up runs or a trading window is open; closing it (after a
// confirmation) ends the program. Also the short "setting up the launcher" window the entry shows
// while it prepares the storage. UI thread only.
#pragma once

#include <QWidget>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

class QPushButton;

namespace varnix {

class StartupController;

struct PlanSpec {
    std::string_view label;
    std::string_view plan;
    std::string_view bg;
};

inline constexpr std::array<PlanSpec, 3> PLAN_SPECS{{
    {"Sova", "Sova", "#0F6B86"},
    {"Kelda", "Kelda", "#0069d7"},
    {"Zimra", "Zimra", "#B91C1C"},
}};

inline constexpr const char* LAUNCHER_TITLE = "Varnix Launcher";
inline constexpr const char* LAUNCHER_HEADER = "Select Varnix Plan";
inline constexpr const char* LAUNCHER_EXIT_TITLE = "Exit Varnix Launcher";
inline constexpr const char* LAUNCHER_EXIT_MESSAGE = "Are you sure you want to exit launcher?";
inline constexpr const char* PLAN_HOVER_BG = "#075985";
inline constexpr const char* PLAN_PRESSED_BG = "#0C4A6E";

// The plan key: the plan's name in lower case.
std::string plan_key(std::string_view plan);

// Begins the start-up of a new controller; the phases' `start` unless the composition root sets
// another before the launcher opens.
using StartupStarter = std::function<void(const std::shared_ptr<StartupController>&)>;
void set_startup_starter(StartupStarter starter);

// The colours of one plan button.
std::string plan_button_style(std::string_view bg);

// Builds and shows the launcher owned by `master` (the hidden root); its close box asks and then
// runs the process clean-up, destroys the launcher and stops the UI loop. The window is named
// "varnix_launcher" and its plan buttons "plan_sova", "plan_kelda", "plan_zimra".
QWidget* create_status_window(QWidget* master, const std::string& title = LAUNCHER_TITLE,
                              const std::string& header = LAUNCHER_HEADER);

void create_hover_effects(QPushButton* button);

// Writes "launcher_plan_selected", creates the controller and starts it (which hides the launcher);
// returns it.
std::shared_ptr<StartupController> launch_bot(const std::string& bot_plan, QWidget* launcher_root,
                                              QWidget* master_root);

// Builds, shows and paints the launcher setup window at once; the caller destroys it.
QWidget* create_launcher_setup_window(QWidget* master);

}  // namespace varnix
