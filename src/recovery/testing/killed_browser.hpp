// Test-only: a second headless Chromium whose process the test has killed, for the roads that
// meet a browser session that is gone. Its profile folder is removed with it.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "browser/cdp/browser.hpp"
#include "platform/browser_executable.hpp"
#include "tests/support/chromium_environment.hpp"

namespace varnix::test {

class KilledBrowser {
public:
    KilledBrowser() : profile_(make_temp_dir("varnix-killed-browser")) {
        cdp::LaunchOptions options;
        options.executable = find_browser_executable().value();
        options.user_data_dir = profile_;
        options.arguments = platform_browser_switches();
        options.end_with_launching_thread = true;
        browser_ = cdp::launch_browser(options);
        ::kill(static_cast<pid_t>(browser_->process_id()), SIGKILL);  // the browser this test started
        for (int i = 0; i < 100 && browser_->process_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    KilledBrowser(const KilledBrowser&) = delete;
    KilledBrowser& operator=(const KilledBrowser&) = delete;
    ~KilledBrowser() {
        browser_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(profile_, ignored);
    }
    // The session handle; it must not outlive this object's users.
    std::shared_ptr<cdp::Browser> session() const { return browser_; }

private:
    std::filesystem::path profile_;
    std::shared_ptr<cdp::Browser> browser_;
};

}  // namespace varnix::test
