/*
 * Binds browserlife's functions into one table of function pointers and forwards the facade's
 * calls through it, so callers depend on the table and not on the backend. The background close is
 * the one operation with logic of its own: it moves the session into a worker, which sweeps before
 * or after the close as asked and drops its handle in between.
 */
#include "browser/browserlife/browser_lifecycle.hpp"

#include <utility>

#include "platform/background_work.hpp"
#include "browser/browserlife/browserlife.hpp"

namespace varnix {

namespace {

// Named apart from browserlife's own functions, which share this library.
std::shared_ptr<BrowserSession> lifecycle_launch(const void* parent) { return varnix::launch_browser_session(parent); }
void lifecycle_close(BrowserSession* browser, double pause_before_quit) {
    varnix::close_browser_session(browser, pause_before_quit);
}
void lifecycle_sweep(std::optional<bool> force_kill) { varnix::terminate_varnix_browser_processes(force_kill); }
bool lifecycle_recognised(long pid) { return varnix::is_varnix_browser_process(pid); }
bool lifecycle_force_kill_enabled() { return varnix::is_force_kill_enabled(); }

}  // namespace

const BrowserLifecycle& lifecycle() {
    // The initializers are positional and must follow the field order of BrowserLifecycle. A
    // function-local static is built once, on first use, even when several threads arrive
    // together.
    static const BrowserLifecycle bound{lifecycle_launch, lifecycle_close, lifecycle_sweep, lifecycle_recognised,
                                        lifecycle_force_kill_enabled};
    return bound;
}

namespace browser_lifecycle {

std::shared_ptr<BrowserSession> launch_browser_session(const void* parent) {
    return lifecycle().launch_browser_session(parent);
}
void close_browser_session(BrowserSession* browser, double pause_before_quit) {
    lifecycle().close_browser_session(browser, pause_before_quit);
}
void terminate_varnix_browser_processes(std::optional<bool> force_kill) {
    lifecycle().terminate_varnix_browser_processes(force_kill);
}
bool is_varnix_browser_process(long pid) { return lifecycle().is_varnix_browser_process(pid); }
bool is_force_kill_enabled() { return lifecycle().is_force_kill_enabled(); }

void close_browser_session_in_background(std::shared_ptr<BrowserSession> session, double pause_before_quit,
                                         BrowserSweep sweep, std::optional<bool> force_kill) {
    // With no session and no sweep there is nothing to do, so no worker is started.
    if (!session && sweep == BrowserSweep::none) return;
    // The lambda owns the session, which keeps it alive after the caller has returned; it is
    // mutable so that the handle can be reset inside.
    start_background_worker([session = std::move(session), pause_before_quit, sweep, force_kill]() mutable {
        if (sweep == BrowserSweep::before_close) terminate_varnix_browser_processes(force_kill);
        close_browser_session(session.get(), pause_before_quit);
        // Gives up the worker's own handle before a late sweep, so this worker no longer keeps the
        // session alive.
        session.reset();
        if (sweep == BrowserSweep::after_close) terminate_varnix_browser_processes(force_kill);
    });
}

}  // namespace browser_lifecycle

}  // namespace varnix
