// The one way the start-up, the trading windows and the exit clean-up launch, close and sweep the
// browser: a neutral facade over the lifecycle of the active browser backend, bound once when the
// program loads. It adds nothing to the backend's operations. Any thread.
#pragma once

#include <memory>
#include <optional>

#include "page/browser_session.hpp"

namespace varnix {

// The backend's lifecycle operations.
struct BrowserLifecycle {
    std::shared_ptr<BrowserSession> (*launch_browser_session)(const void* parent);
    void (*close_browser_session)(BrowserSession* browser, double pause_before_quit);
    void (*terminate_varnix_browser_processes)(std::optional<bool> force_kill);
    bool (*is_varnix_browser_process)(long pid);
    bool (*is_force_kill_enabled)();
};

// The active backend's lifecycle (browserlife).
const BrowserLifecycle& lifecycle();

namespace browser_lifecycle {

// Shared: the start-up and then the trading window hold it; the browser ends with the last holder
// unless closed before.
std::shared_ptr<BrowserSession> launch_browser_session(const void* parent = nullptr);
void close_browser_session(BrowserSession* browser, double pause_before_quit = 1.0);
void terminate_varnix_browser_processes(std::optional<bool> force_kill = std::nullopt);
bool is_varnix_browser_process(long pid);
bool is_force_kill_enabled();

// When the browser-process sweep runs around a close handed to a worker.
enum class BrowserSweep { none, before_close, after_close };

// The one way a browser is closed off the caller's thread: a counted background worker
// (background_work.hpp) closes `session` after `pause_before_quit` seconds, with the sweep
// (`force_kill` as for terminate_varnix_browser_processes) before or after it. Returns at once; a
// null session still gets its sweep.
void close_browser_session_in_background(std::shared_ptr<BrowserSession> session, double pause_before_quit,
                                         BrowserSweep sweep = BrowserSweep::none,
                                         std::optional<bool> force_kill = std::nullopt);

}  // namespace browser_lifecycle

}  // namespace varnix
