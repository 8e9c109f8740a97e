// The program's browser launch with a headed browser on a new profile, as a new user's first plan
// press starts it: the browser opens its first window a while after its debugging endpoint
// answers, so the launch must wait for it. Xvfb of its own; every launch on a fresh data folder.
#include <gtest/gtest.h>

#include <cstdlib>

#include "browser/browserlife/browserlife.hpp"
#include "browser/browserlife/browserlife_internal.hpp"
#include "tests/e2e/harness.hpp"
#include "tests/support/chromium_environment.hpp"
#include "tests/support/local_http_server.hpp"

namespace varnix::e2e {
namespace {

TEST(HeadedLaunch, EveryLaunchOnAFreshDataFolderGivesTheFirstPage) {
    XServer x;
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::unsetenv("VARNIX_BROWSER_HEADLESS");
    test::LocalHttpServer server;
    server.set_page("/start.html", "<title>start</title><p>ready</p>");
    server.start();
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        const auto root = test::make_temp_dir("varnix-headed");
        ::setenv("VARNIX_APP_DATA_DIR", root.c_str(), 1);
        std::shared_ptr<BrowserSession> browser;
        try {
            browser = launch_browser_session_at(server.url("/start.html"), 0);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "launch " << run << " failed: " << e.what();
        }
        if (browser) {
            EXPECT_EQ(browser->current_tab().url(), server.url("/start.html"));
            EXPECT_EQ(browser->current_tab().evaluate("document.title"), "start");
            close_browser_session(browser.get(), 0);
            EXPECT_FALSE(browser->process_running());
        }
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
}

}  // namespace
}  // namespace varnix::e2e
