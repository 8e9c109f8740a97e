// One headless Chromium per test binary: a GoogleTest Environment that starts it before the first
// test and always ends it after the last, also when tests fail (by its own pid). If the binary
// crashes, the OS ends it: the browser is tied to the thread that started it. Test code only.
//
// Register it once in a test binary with VARNIX_CHROMIUM_ENVIRONMENT(); then any test may use
// ChromiumEnvironment::browser() and ChromiumEnvironment::tab(). Each test gets the same tab; a test
// loads the page it needs first.
#pragma once

#include <filesystem>

#include "browser/cdp/browser.hpp"

namespace varnix::test {

class ChromiumEnvironment {
public:
    // The running browser; fails the current test when it could not be started.
    static cdp::Browser& browser();
    // The browser's current tab.
    static cdp::Tab tab();
    // The profile folder of the test browser (a fresh temporary folder).
    static const std::filesystem::path& profile_dir();

    // Starts the browser now (done by the registered environment before the first test).
    static void start();
    // Ends the browser and removes its profile folder; idempotent.
    static void stop();
};

// Makes a running test binary headless (VARNIX_BROWSER_HEADLESS=1) unless it is already set, so
// that launches through the program's own code start a quiet headless browser too.
void request_headless_browser();

// A fresh temporary folder, removed by the caller.
std::filesystem::path make_temp_dir(const std::string& prefix);

namespace detail {
int register_chromium_environment();
}

}  // namespace varnix::test

// A name of its own per use, so files that each register it can share a translation unit.
#define VARNIX_CHROMIUM_ENVIRONMENT_NAME(counter) varnix_chromium_environment_registered_##counter
#define VARNIX_CHROMIUM_ENVIRONMENT_AT(counter)                                           \
    [[maybe_unused]] static const int VARNIX_CHROMIUM_ENVIRONMENT_NAME(counter) =         \
        ::varnix::test::detail::register_chromium_environment()
#define VARNIX_CHROMIUM_ENVIRONMENT() VARNIX_CHROMIUM_ENVIRONMENT_AT(__COUNTER__)
