// Starting the one browser the program drives, and ending it again. The only code that starts a
// browser process or tells one to quit.
//
// The browser runs on a profile folder of Varnix's own under the storage root
// (Data/BrowserProfiles/Varnix; a numbered sibling when a browser already holds it), never on the
// user's default profile, so nothing else's sign-ins sit behind the debugging port; a sign-in made
// there persists between runs. No state between calls; no locks or threads of its own.
// launch_browser_session blocks (start, first load, 8 s settling) and must not run on the UI thread.
#pragma once

#include <memory>
#include <optional>

#include "browser/cdp/browser.hpp"

namespace varnix {

// The handle of the started and connected browser: created only by launch_browser_session, ended
// only by close_browser_session. Dropping it without a close ends the browser process too.
using BrowserSession = cdp::Browser;

inline constexpr int INITIAL_TARGET_SETTLE_SECONDS = 8;

// A browser whose current tab shows the target page, after the settling time. `parent` is accepted
// and not used. Raises BrowserSessionError, BrowserAutomationError (BrowserTimeoutError) or
// UnexpectedStartupError, each with its `state`; a browser that started but failed its first page
// load is quit before the error leaves.
std::unique_ptr<BrowserSession> launch_browser_session(const void* parent = nullptr);

// Quits the browser after `pause_before_quit` seconds (0 or less: no pause). Null: returns at once.
// Raises nothing: a failed quit becomes one debug line of the unit's logger. Idempotent.
void close_browser_session(BrowserSession* browser, double pause_before_quit = 1.0);

// True exactly when the browser clean-up switch is "force".
bool is_force_kill_enabled();

// Always false: the program's browser is ended only through close_browser_session, never
// recognised among the machine's processes.
template <class Process>
bool is_varnix_browser_process(const Process& /*process*/) {
    return false;
}

// Ends nothing (see is_varnix_browser_process); `force_kill` is ignored.
void terminate_varnix_browser_processes(std::optional<bool> force_kill = std::nullopt);

}  // namespace varnix
