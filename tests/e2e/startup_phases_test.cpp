// The start-up phases where a failure must still end visibly: a site-access check failing with an
// error outside the browser ones, a trading window that cannot be built, and the sign-in limit on
// the monotonic clock. Real Qt (offscreen), a real browser on the fake platform, real files. Each
// case closes its browser as part of what it checks, so each starts its own.
#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/background_work.hpp"
#include "app/page_wiring.hpp"
#include "app/startup_controller.hpp"
#include "app/startup_phases.hpp"
#include "browser/browserlife/browserlife_internal.hpp"
#include "foundation/app_paths.hpp"
#include "foundation/json_line.hpp"
#include "foundation/target_site.hpp"
#include "foundation/test_scaffold.hpp"
#include "foundation/ui/ui_test_support.hpp"
#include "page/page_components.hpp"
#include "window/gui_runtime_flow.hpp"
#include "window/test_window_host.hpp"
#include "window/trading_gui.hpp"
#include "tests/fake_platform/fake_platform_server.hpp"

namespace varnix {
namespace {

using testing_support::events_of;
using testing_support::ScopedEnv;
using testing_support::TempFolder;
using ui_test::pump;
using ui_test::pump_until;


// Closes every coded error dialog as it appears, counting them.
class DialogAnswerer {
public:
    DialogAnswerer() {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            for (QWidget* popup : ui_test::message_popups()) {
                if (auto* ok = popup->findChild<QPushButton*>("ok_button")) {
                    ++answered;
                    ok->click();
                }
            }
        });
        timer_.start(20);
    }
    int answered = 0;

private:
    QTimer timer_;
};

double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void walk_to(StartupController& c, AppState target) {
    for (int s = static_cast<int>(AppState::NETWORK_CHECK); s <= static_cast<int>(target); ++s) {
        c.state_tracker.transition_to(static_cast<AppState>(s));
    }
}

class StartupPhases : public ::testing::Test {
protected:
    void SetUp() override {
        server.start();
        register_varnix_page_components();
        std::shared_ptr<BrowserSession> launched = launch_browser_session_at(server.trade_url(), 0);
        browser = launched;
        master = std::make_unique<QWidget>();
        launcher = new QWidget(master.get(), Qt::Window);
        launcher->hide();
        controller = StartupController::create("Zimra", launcher, master.get());
        controller->set_driver(launched);
    }
    void TearDown() override {
        if (controller && !controller->startup_closed()) controller->restore_launcher(true);
        // Its browser closes on a worker; the next case starts from a quiet process.
        EXPECT_TRUE(wait_for_background_workers(std::chrono::seconds(20)));
        controller.reset();
        pump(20);
        master.reset();
        close_browser_session(browser.get(), 0);
        register_varnix_page_components();
        configure_startup_services(default_startup_services());
    }

    // The browser of this case has quit.
    bool browser_closed() const { return !browser->process_running(); }

    TempFolder data;
    ScopedEnv data_root{"VARNIX_APP_DATA_DIR", data.path().string()};
    ScopedEnv headless{"VARNIX_BROWSER_HEADLESS", "1"};
    test::FakePlatformServer server;
    // Kept so the case can still ask whether the process has ended once the start-up let it go.
    std::shared_ptr<BrowserSession> browser;
    std::unique_ptr<QWidget> master;
    QWidget* launcher = nullptr;
    std::shared_ptr<StartupController> controller;
};

TEST_F(StartupPhases, SiteAccessCheckFailingOutsideTheBrowserErrorsEndsTheStartUpVisibly) {
    auto components = varnix_page_components();
    auto client = std::make_shared<PageClientComponent>(*components.client);
    client->current_url = [](BrowserSession&) -> std::string { throw std::logic_error("url parser broke"); };
    components.client = client;
    register_page_components(components);
    walk_to(*controller, AppState::BROWSER_READY);
    DialogAnswerer answers;

    begin_manual_site_access(*controller);
    ASSERT_TRUE(pump_until([&] { return launcher->isVisible(); }, 20000)) << "the start-up hangs in its wait";

    const auto failed = events_of("startup_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["phase"], "waiting_for_user_site_access");
    EXPECT_EQ(failed[0]["level"], "ERROR");
    EXPECT_EQ(failed[0]["data"]["error_type"], "UnexpectedStartupError");
    EXPECT_EQ(failed[0]["data"]["error"], "url parser broke");
    EXPECT_EQ(answers.answered, 1);
    EXPECT_TRUE(controller->startup_closed());
    EXPECT_EQ(controller->state_tracker.state(), AppState::STOPPED);
    EXPECT_TRUE(pump_until([&] { return browser_closed(); }, 10000));
}

TEST_F(StartupPhases, ATradingWindowThatCannotBeBuiltClosesTheBrowserAndBringsTheLauncherBack) {
    StartupServices services;
    services.build_trading_gui = [](QWidget*, std::shared_ptr<BrowserSession>, const std::string&,
                                    QWidget*) -> TradingWindowHandle { throw std::runtime_error("no trading form"); };
    configure_startup_services(services);
    walk_to(*controller, AppState::UI_LAUNCH);
    DialogAnswerer answers;

    launch_trading_gui(*controller);
    ASSERT_TRUE(pump_until([&] { return launcher->isVisible(); }, 20000)) << "no window left after the failure";

    const auto failed = events_of("startup_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["phase"], "ui_launch");
    EXPECT_EQ(failed[0]["data"]["error_type"], "UnexpectedStartupError");
    EXPECT_EQ(failed[0]["data"]["error"], "no trading form");
    EXPECT_EQ(answers.answered, 1);
    EXPECT_TRUE(events_of("trading_gui_launched").empty());
    EXPECT_TRUE(events_of("startup_completed").empty());
    EXPECT_EQ(controller->state_tracker.state(), AppState::STOPPED);
    EXPECT_FALSE(controller->has_driver());
    EXPECT_TRUE(pump_until([&] { return browser_closed(); }, 10000));
    // No hidden trading window is left behind.
    for (QWidget* w : QApplication::topLevelWidgets()) EXPECT_FALSE(w->isVisible() && w != launcher) << w->objectName().toStdString();
}

TEST_F(StartupPhases, TheSignInLimitRunsOnTheMonotonicClock) {
    walk_to(*controller, AppState::PLATFORM_CONNECT);
    StartupServices services;
    services.signin_varnix_prompt = [](std::shared_ptr<BrowserSession>, const std::string&, QWidget*) {};
    configure_startup_services(services);
    auto components = varnix_page_components();
    auto session = std::make_shared<SessionComponent>(*components.session);
    session->is_login_page = [](BrowserSession&) { return true; };
    components.session = session;
    register_page_components(components);
    DialogAnswerer answers;
    // The login page shows: the login phase starts its clock and polls after 1.5 s.
    begin_login_phase(*controller);
    ASSERT_TRUE(controller->login_poll_started.has_value());
    EXPECT_NEAR(*controller->login_poll_started, monotonic_seconds(), 30.0);

    // 301 monotonic seconds later the next poll ends the wait with the login time-out.
    controller->login_poll_started = monotonic_seconds() - 301;
    ASSERT_TRUE(pump_until([&] { return launcher->isVisible(); }, 20000));
    EXPECT_EQ(events_of("login_prompt_shown").size(), 1u);
    const auto failed = events_of("startup_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["phase"], "auth_check");
    EXPECT_EQ(failed[0]["data"]["error_type"], "AuthenticationTimeoutError");
    EXPECT_EQ(failed[0]["data"]["error"], "Timed out waiting for user login.");
    EXPECT_EQ(answers.answered, 1);
}

// Counts the UI loop's turns, and tells whether a page read ran on the UI thread or held it.
class UiThreadProbe {
public:
    UiThreadProbe() : ui_thread_(std::this_thread::get_id()), seen_(std::make_shared<Seen>()) {
        QObject::connect(&ticker_, &QTimer::timeout, [seen = seen_] { ++seen->ticks; });
        ticker_.start(5);
    }
    // Called inside a page read: off the UI thread it waits until the loop has turned twice.
    std::function<void()> during_read() const {
        return [seen = seen_, ui = ui_thread_] {
            ++seen->reads;
            if (std::this_thread::get_id() == ui) {
                ++seen->on_ui_thread;
                return;
            }
            const int at = seen->ticks.load();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            while (seen->ticks.load() < at + 2 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            if (seen->ticks.load() < at + 2) ++seen->ui_stalled;
        };
    }
    int reads() const { return seen_->reads.load(); }
    int on_ui_thread() const { return seen_->on_ui_thread.load(); }
    int ui_stalled() const { return seen_->ui_stalled.load(); }

private:
    struct Seen {
        std::atomic<int> ticks{0};
        std::atomic<int> reads{0};
        std::atomic<int> on_ui_thread{0};
        std::atomic<int> ui_stalled{0};
    };
    std::thread::id ui_thread_;
    std::shared_ptr<Seen> seen_;
    QTimer ticker_;
};

TEST_F(StartupPhases, TheSiteAccessAndSignInPollsReadThePageOffTheUiThread) {
    StartupServices services;
    services.signin_varnix_prompt = [](std::shared_ptr<BrowserSession>, const std::string&, QWidget*) {};
    configure_startup_services(services);
    UiThreadProbe probe;
    auto components = varnix_page_components();
    auto client = std::make_shared<PageClientComponent>(*components.client);
    auto session = std::make_shared<SessionComponent>(*components.session);
    const auto read = probe.during_read();
    // The page is the fake platform's on 127.0.0.1; the start-up is told it is on the target host.
    client->current_url = [read, url = "https://" + target_hostname() + "/en/trading/demo/"](BrowserSession&) {
        read();
        return url;
    };
    client->is_ready = [read, real = client->is_ready](BrowserSession& b) {
        read();
        return real(b);
    };
    // The site-access check sees the trading page, the login phase and two polls the login page,
    // then the user has signed in.
    auto login_reads = std::make_shared<std::atomic<int>>(0);
    session->is_login_page = [read, login_reads](BrowserSession&) {
        read();
        const int n = ++*login_reads;
        return n == 2 || n == 3;
    };
    components.client = client;
    components.session = session;
    register_page_components(components);
    walk_to(*controller, AppState::BROWSER_READY);
    DialogAnswerer answers;

    begin_manual_site_access(*controller);
    ASSERT_TRUE(pump_until([&] { return controller->state_tracker.state() >= AppState::DEFAULT_STATE; }, 30000))
        << controller->state_value();
    EXPECT_EQ(events_of("manual_site_access_ready").size(), 1u);
    EXPECT_EQ(events_of("login_prompt_shown").size(), 1u);
    EXPECT_GE(login_reads->load(), 4);
    EXPECT_GE(probe.reads(), 8);
    EXPECT_EQ(probe.on_ui_thread(), 0);
    EXPECT_EQ(probe.ui_stalled(), 0);
    // Nothing failed in the waits (the trading window, absent here, comes later).
    for (const auto& failed : events_of("startup_failed")) EXPECT_EQ(failed["phase"], "ui_launch");
}

TEST_F(StartupPhases, ClosingTheTradingWindowLeavesTheBrowsersQuitToAWorker) {
    controller->take_driver();
    test::TestWindowHost host;
    host.confirmation_answers = {true};
    TradingGUI gui(host, browser, "sova");
    on_close(gui);
    ASSERT_EQ(host.calls.back(), "destroy");
    // The close pauses a second before it quits the browser: the window's thread is back first.
    EXPECT_TRUE(gui._browser_closed.load());
    EXPECT_TRUE(browser->process_running());
    EXPECT_GE(background_worker_count(), 1u);
    EXPECT_TRUE(pump_until([&] { return browser_closed(); }, 15000));
    EXPECT_TRUE(wait_for_background_workers(std::chrono::seconds(10)));
}

TEST_F(StartupPhases, AFailureHandsTheBrowserToAWorkerAndTheEndOfTheRunWaitsForIt) {
    controller->handle_startup_error(std::make_exception_ptr(VarnixRuntimeError("told already", true)));
    EXPECT_TRUE(controller->startup_closed());
    EXPECT_FALSE(controller->has_driver());
    EXPECT_TRUE(launcher->isVisible());
    // What the end of the run does once the UI loop has stopped.
    EXPECT_TRUE(wait_for_background_workers(std::chrono::seconds(15)));
    EXPECT_TRUE(browser_closed());
    EXPECT_FALSE(is_varnix_browser_process(browser->process_id()));
}

TEST(StartupUrls, OnlyTheTargetHostCounts) {
    const std::string host = target_hostname();
    std::string upper = host;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const struct {
        std::string url;
        bool expected;
    } cases[] = {
        {"https://" + host + "/en/trading/demo/", true},
        {"https://" + upper + "/en/login?return=x", true},
        {"http://" + host + ":8443/", true},
        {"https://other.test/en/trading/demo/", false},
        {"https://" + host + ".evil.test/", false},
        {host + "/en/trading/demo/", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_varnix_url(c.url), c.expected) << c.url;
}

}  // namespace
}  // namespace varnix

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
