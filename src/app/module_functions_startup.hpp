// The start-up and process-lifecycle names of the older single module (the trading-side names are
// in window/module_functions.hpp). The program's entry takes the instructions gate from here.
#pragma once

#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/browserlife/browser_lifecycle.hpp"
#include "app/connectivity_check.hpp"
#include "app/process_lifecycle.hpp"
#include "app/single_instance_popup.hpp"
#include "platform/single_instance.hpp"
#include "window/ui_runtime.hpp"

namespace varnix::module_functions {

// Process lifecycle. Kept for their names: the lock is a file lock on this platform, and the
// process sweeps end only processes this program started.
inline constexpr int ERROR_ALREADY_EXISTS = 183;
inline constexpr std::string_view mutex_name = SINGLE_INSTANCE_LOCK_NAME;
inline const std::vector<std::string>& TARGET_PROCESSES = PLAN_EXECUTABLE_NAMES;
using varnix::check_process_instances;
using varnix::cleanup;
using varnix::create_mutex;
using varnix::register_exit_handler;
using varnix::terminate_all_processes;
using varnix::browser_lifecycle::is_force_kill_enabled;
bool is_process_running(const std::string& process_name);
// Ends this program's own children of those names; how many were ended.
int terminate_named_processes(const std::vector<std::string>& process_names);

// Start-up checks.
using varnix::check_internet_connection;
using varnix::check_internet_http;
using varnix::check_internet_ping;
using varnix::check_internet_socket;
// An error-style message that returns once the user has closed it.
void show_popup(const std::string& title, const std::string& message, QWidget* parent = nullptr);
void _show_connection_error(const std::string& message, QWidget* parent = nullptr,
                            const std::string& title = std::string(CONNECTION_ERROR_TITLE));

// The starting-instructions gate with the starting-instructions dialog as its prompt.
void check_instruction_config_and_run_gui(QWidget* parent = nullptr, const std::function<void()>& on_cancel = nullptr);

}  // namespace varnix::module_functions
