/*
 * Routes each browser operation through one table of function pointers to the active backend.
 * Callers use the namespaced functions, which fetch the table and call its matching entry, and
 * that entry hands the same arguments to the backend.
 */
#include "app/browser_lifecycle.hpp"

#include "browser/browserlife/browserlife.hpp"

namespace varnix {

namespace {

std::shared_ptr<BrowserSession> launch(const void* parent) { return varnix::launch_browser_session(parent); }
void close(BrowserSession* browser, double pause_before_quit) {
    varnix::close_browser_session(browser, pause_before_quit);
}
void sweep(std::optional<bool> force_kill) { varnix::terminate_varnix_browser_processes(force_kill); }
bool force_kill_enabled() { return varnix::is_force_kill_enabled(); }

}  // namespace

const BrowserLifecycle& lifecycle() {
    // Entries match the fields of BrowserLifecycle by position, so their order must follow the
    // struct. C++ initialises the table on the first call, even with several threads calling.
    static const BrowserLifecycle bound{launch, close, sweep, force_kill_enabled};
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
bool is_force_kill_enabled() { return lifecycle().is_force_kill_enabled(); }

}  // namespace browser_lifecycle

}  // namespace varnix
