// The steps of browserlife, exposed for its tests. Not for other units.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "browser/browserlife/browserlife.hpp"
#include "foundation/app_errors.hpp"

namespace varnix {

// A port free on 127.0.0.1 just now (not held afterwards). Launches do not use it: the browser is
// driven over its pipe and opens no port.
std::uint16_t _available_local_debugging_port();

// The profile folder for a new launch: Data/BrowserProfiles/Varnix, or the first of Varnix-2,
// Varnix-3, ... that no running browser holds.
std::filesystem::path _browser_profile_dir();

// Options of one launch: the profile, the platform's switches and --start-maximized (the
// debugging pipe is Tolka's own switch).
cdp::LaunchOptions _tolka_options();

// Starts and connects; layer and transport failures become the error of _launch_error.
std::unique_ptr<BrowserSession> _launch_page();
std::unique_ptr<BrowserSession> _launch_page(const cdp::LaunchOptions& options);

// The family error (ready to rethrow) for a failure caught while starting, state "browser_launch",
// with the failure as its cause.
std::exception_ptr _launch_error(std::exception_ptr failure);

// Opens `url` in the current tab; raises on failure; sleeps `settle_seconds` only after success.
void _navigate_to_initial_target(BrowserSession& browser, const std::string& url,
                                 double settle_seconds = INITIAL_TARGET_SETTLE_SECONDS);

// The family error (ready to rethrow) for a failure caught during the first load, state
// "initial_navigation", with the failure as its cause.
std::exception_ptr _initial_navigation_error(std::exception_ptr failure);

// launch_browser_session with the first page and the settling time given.
std::shared_ptr<BrowserSession> launch_browser_session_at(const std::string& url, double settle_seconds);

// Where the unit's logger writes; by default debug and info lines are dropped and warnings and
// errors go to standard error. Tests install their own sink; pass nullptr to restore the default.
using BrowserlifeLogSink = std::function<void(std::string_view level, std::string_view line)>;
void set_browserlife_log_sink(BrowserlifeLogSink sink);

}  // namespace varnix
