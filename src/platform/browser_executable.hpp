// Where the browser executable is and which switches this machine needs to run it.
// Stateless; any thread may call these.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace varnix {

// The first Chromium-family executable found: on POSIX the names chromium, chromium-browser,
// google-chrome, google-chrome-stable searched on PATH; on Windows the usual install folders.
std::optional<std::filesystem::path> find_browser_executable();

// Switches the operating system asks for: --no-sandbox when running as root (Chromium refuses to
// start otherwise), and, only when VARNIX_BROWSER_HEADLESS=1 is set (tests, CI), headless mode with
// the switches that keep a headless browser off the network: --headless --disable-gpu
// --disable-quic --no-first-run --disable-background-networking --disable-component-update
// --disable-sync.
std::vector<std::string> platform_browser_switches();

// True when a running browser holds the profile folder's singleton lock, so a second browser
// started on it would hand its work to that one and exit.
bool browser_profile_in_use(const std::filesystem::path& profile_dir);

}  // namespace varnix
