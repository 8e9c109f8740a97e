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
// The backend recognises no process as its own browser.
template <class Process>
bool is_varnix_browser_process(const Process& /*process*/) {
    return false;
}
bool is_force_kill_enabled();

}  // namespace browser_lifecycle

}  // namespace varnix
