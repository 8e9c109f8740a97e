#include "tests/support/chromium_environment.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <random>

#include "platform/browser_executable.hpp"

namespace varnix::test {

namespace {

std::unique_ptr<cdp::Browser> g_browser;
std::filesystem::path g_profile;
std::string g_start_error;

class Environment : public ::testing::Environment {
public:
    void SetUp() override { ChromiumEnvironment::start(); }
    void TearDown() override { ChromiumEnvironment::stop(); }
};

}  // namespace

void request_headless_browser() { ::setenv("VARNIX_BROWSER_HEADLESS", "1", 0); }

std::filesystem::path make_temp_dir(const std::string& prefix) {
    std::random_device rd;
    for (int i = 0; i < 100; ++i) {
        auto dir = std::filesystem::temp_directory_path() /
                   (prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(rd() % 1000000));
        std::error_code ec;
        if (std::filesystem::create_directory(dir, ec)) return dir;
    }
    throw std::runtime_error("cannot create a temporary folder for " + prefix);
}

void ChromiumEnvironment::start() {
    if (g_browser) return;
    request_headless_browser();
    try {
        const auto exe = find_browser_executable();
        if (!exe) throw std::runtime_error("no Chromium executable found");
        g_profile = make_temp_dir("varnix-test-chromium");
        cdp::LaunchOptions options;
        options.executable = *exe;
        options.user_data_dir = g_profile;
        options.arguments = platform_browser_switches();
        options.arguments.emplace_back("--window-size=1280,900");
        options.end_with_launching_thread = true;  // no browser survives a crashed test binary
        // The tests drive it over the pipe as the program does; the port is only for the second,
        // closed clients some tests need and for the benchmarks' bare floors.
        options.debugging_port_too = true;
        g_browser = cdp::launch_browser(options);
    } catch (const std::exception& e) {
        g_start_error = e.what();
        g_browser.reset();
    }
}

void ChromiumEnvironment::stop() {
    if (g_browser) {
        try {
            g_browser->quit(std::chrono::milliseconds(5000));
        } catch (const std::exception&) {
            // Already gone; the destructor below ends the process if it is not.
        }
        g_browser.reset();
    }
    if (!g_profile.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(g_profile, ec);
        g_profile.clear();
    }
}

cdp::Browser& ChromiumEnvironment::browser() {
    if (!g_browser) {
        throw std::runtime_error("the test browser is not running: " +
                                 (g_start_error.empty() ? std::string("not started") : g_start_error));
    }
    return *g_browser;
}

cdp::Tab ChromiumEnvironment::tab() { return browser().current_tab(); }

const std::filesystem::path& ChromiumEnvironment::profile_dir() { return g_profile; }

namespace detail {
int register_chromium_environment() {
    // Once per binary, however many of its files register it.
    static const int registered = [] {
        ::testing::AddGlobalTestEnvironment(new Environment);
        return 1;
    }();
    return registered;
}
}  // namespace detail

}  // namespace varnix::test
