// The single-instance rule as the user meets it, and the process exit handler with its
// confirmation and the once-only clean-up. UI thread only.
#pragma once

#include <QWidget>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "page/browser_session.hpp"

namespace varnix {

inline constexpr const char* ALREADY_RUNNING_TITLE = "Varnix Already Running";
inline constexpr const char* ALREADY_RUNNING_MESSAGE =
    "Another instance of Varnix is already running.\n\n"
    "You can continue with the already running Varnix or close it from Task Manager before launching another.";

// The second program's one line on its terminal once the popup is dismissed (after "Varnix could
// not start: "); it then ends with a failure status.
inline constexpr const char* ALREADY_RUNNING_TERMINAL_TEXT =
    "another Varnix is already running; go on with that one, or close it before starting Varnix again.";

// What the popup's "Click here for instructions" shows, over the popup, which stays open.
inline constexpr const char* ALREADY_RUNNING_INSTRUCTIONS_TITLE = "Varnix Already Running: Instructions";
inline constexpr const char* ALREADY_RUNNING_INSTRUCTIONS =
    "To go on with the Varnix that is running, switch to its window: the plan launcher (\"Varnix Launcher\") "
    "or the trading window of the plan you chose.\n\n"
    "To start again instead, close the running Varnix first: close its trading window, then close the launcher "
    "and confirm (or press Ctrl+C in the terminal that started it). Then start Varnix again.";

// A lock that cannot be taken: the dialog's title and text, naming the lock's file and why.
inline constexpr const char* INSTANCE_LOCK_FAILED_TITLE = "Varnix Cannot Take Its Lock";
std::string instance_lock_failed_message(const std::string& lock, const std::string& reason);

// True for the first instance. When another instance holds the lock, shows the already-running
// popup, runs a UI loop until it is dismissed and answers false. A lock that cannot be created or
// locked (create_mutex) is not another instance: the dialog above says which file and why, and the
// error is thrown (VarnixRuntimeError, user notified); no already-running popup is shown.
bool check_process_instances();

// Builds the already-running popup (named "varnix_already_running") under a hidden owner of its
// own; OK and the close box destroy both, the link shows the instructions. The caller runs the loop.
QWidget* create_already_running_popup();

// Waits up to the limit for a worker thread to end; true when it has ended.
using ThreadJoin = std::function<bool(std::chrono::milliseconds limit)>;

// Puts the exit confirmation on `root`'s close box and registers the clean-up at process exit. A
// confirmed exit runs the clean-up on a background worker, destroys `root` and stops the loop.
void register_exit_handler(QWidget* root, std::shared_ptr<BrowserSession> driver = nullptr,
                           const ThreadJoin& buttons_thread = nullptr, std::shared_ptr<std::atomic<bool>> running_flag = nullptr,
                           const std::string& confirm_title = "Exit Varnix",
                           const std::string& confirm_message = "Are you sure you want to exit Varnix?");

// The once-only process clean-up: clears the flag, waits up to 2 s for the thread, closes the
// browser (1 s pause) and runs the browser-process sweep. Later calls do nothing.
void cleanup(std::shared_ptr<BrowserSession> driver = nullptr, const ThreadJoin& buttons_thread = nullptr,
             std::shared_ptr<std::atomic<bool>> running_flag = nullptr);
bool cleanup_done();
// The browser-process sweep: ends the browsers this run started and has not closed.
void terminate_all_processes();

}  // namespace varnix
