// Starting the one browser the program drives, and ending it again. The only code that starts a
// browser process or tells one to quit.
//
// The browser runs on a profile folder of Varnix's own under the storage root
// (Data/BrowserProfiles/Varnix; a numbered sibling when a browser already holds it), never on the
// user's default profile, and is driven over its debugging pipe only; a sign-in made
// there persists between runs. Its one state is the list of the browsers it started and has not
// closed yet (under a lock of its own); no threads of its own.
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
// load is quit before the error leaves. The browser counts as this program's own (see
// is_varnix_browser_process) from its start until it is closed.
std::shared_ptr<BrowserSession> launch_browser_session(const void* parent = nullptr);

// Quits the browser after `pause_before_quit` seconds (0 or less: no pause). Null: returns at once.
// Raises nothing: a failed quit becomes one debug line of the unit's logger. Idempotent; a browser
// the sweep is already ending is left to it.
void close_browser_session(BrowserSession* browser, double pause_before_quit = 1.0);

// True exactly when the browser clean-up switch is "force".
bool is_force_kill_enabled();

// True for the pid of a browser this process started through launch_browser_session and has not
// closed yet. Nothing else is ever recognised: a browser the user runs, even on the same
// executable, carries no pid of ours.
bool is_varnix_browser_process(long pid);

// Ends every browser is_varnix_browser_process recognises (the ones a worker still holds when the
// program ends): asked to close over the protocol, then ended by its pid when it is still running
// after 5 s, or after 1 s with `force_kill` (null: is_force_kill_enabled()). Never ends a process by
// its name.
void terminate_varnix_browser_processes(std::optional<bool> force_kill = std::nullopt);

}  // namespace varnix
