// Launch and close against real headless Chromium. Launching is the subject here, so these tests
// start their own browsers; every one is owned by a handle that ends it, also when a test fails.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "browser/browserlife/browserlife.hpp"
#include "browser/browserlife/browserlife_internal.hpp"
#include "browser/cdp/errors.hpp"
#include "platform/browser_executable.hpp"
#include "tests/support/chromium_environment.hpp"
#include "tests/support/local_http_server.hpp"

namespace varnix {
namespace {

using namespace std::chrono_literals;
using test::LocalHttpServer;

// The storage root of this binary: a fresh temporary folder, and headless browsers.
class StorageEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // Runs before the first test, so every launch in this binary resolves its profile folder
        // under this temporary root and not in the real storage.
        root = test::make_temp_dir("varnix-browserlife");
        ::setenv("VARNIX_APP_DATA_DIR", root.c_str(), 1);
        test::request_headless_browser();
    }
    void TearDown() override {
        // The error_code overload keeps a leftover file from throwing out of the teardown.
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::filesystem::path root;
};
// Initialised before main runs, which registers the environment in time. GoogleTest takes
// ownership of the object, and the pointer exists only to trigger the registration.
[[maybe_unused]] const auto* const storage_environment =
    ::testing::AddGlobalTestEnvironment(new StorageEnvironment);

// Pids of running processes whose command line mentions `needle`.
std::vector<long> processes_mentioning(const std::string& needle) {
    std::vector<long> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // In /proc the folders with purely numeric names are the processes.
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        // Arguments in cmdline are separated by null bytes. Reading the raw stream keeps them in
        // the string, so a needle must lie within one argument to be found.
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ifstream stat(entry.path() / "stat");
        std::string stat_line;
        std::getline(stat, stat_line);
        // The line reads pid, name in parentheses, state. The name may contain a parenthesis
        // itself, so the last one is searched for. In "42 (chrome) Z" it is at index 10 and the
        // state at index 12.
        const auto close = stat_line.rfind(')');
        const bool zombie = close != std::string::npos && close + 2 < stat_line.size() && stat_line[close + 2] == 'Z';
        // A zombie has already exited and only waits to be reaped, so it does not count as a
        // browser left behind.
        if (!zombie && cmdline.find(needle) != std::string::npos) found.push_back(std::stol(name));
    }
    return found;
}

// Collects the unit's log lines for as long as it lives. The sink is global, so two of these must
// not overlap: the later one would take the lines, and the first to go would remove the sink.
struct Captured {
    std::mutex mutex;
    std::vector<std::string> lines;
    Captured() {
        set_browserlife_log_sink([this](std::string_view level, std::string_view line) {
            std::lock_guard lock(mutex);
            lines.push_back(std::string(level) + ": " + std::string(line));
        });
    }
    // The sink captures this, so it has to go before lines is destroyed. Replacing it waits for
    // the sink lock, which means a call in progress finishes first.
    ~Captured() { set_browserlife_log_sink(nullptr); }
};

class BrowserlifeTest : public ::testing::Test {
protected:
    // One server serves the whole suite, since the tests only read its static page.
    static void SetUpTestSuite() {
        server = new LocalHttpServer();
        server->set_page("/start.html", "<title>start</title><p id='x'>ready</p>");
        server->start();
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    static LocalHttpServer* server;
};
LocalHttpServer* BrowserlifeTest::server = nullptr;

TEST_F(BrowserlifeTest, FirstNavigationOpensTheLocalPageOnOurOwnProfileAndCloseEndsTheBrowser) {
    // Installed before the launch, so the empty check at the end covers the start as well as the
    // close.
    Captured log;
    auto browser = launch_browser_session_at(server->url("/start.html"), 0);
    ASSERT_TRUE(browser);
    EXPECT_EQ(browser->current_tab().url(), server->url("/start.html"));
    EXPECT_EQ(browser->current_tab().evaluate("document.title"), "start");

    // Driven over its pipe, in Varnix's own profile: no debugging port is open for other programs.
    const auto profile = std::filesystem::path(std::getenv("VARNIX_APP_DATA_DIR")) / "Data" / "BrowserProfiles" / "Varnix";
    EXPECT_TRUE(browser_profile_in_use(profile));
    EXPECT_FALSE(cdp::read_devtools_active_port(profile));
    EXPECT_FALSE(std::filesystem::exists(profile / "DevToolsActivePort"));
    // Port 0 together with the missing port file shows that the browser was reached without a
    // listening debugging port.
    EXPECT_EQ(browser->endpoint().port, 0);
    const long pid = browser->process_id();
    EXPECT_TRUE(browser->process_running());

    close_browser_session(browser.get(), 0);
    EXPECT_FALSE(browser->process_running());
    // Looks past the main process: helper processes carrying the profile path on their command
    // line must be gone too.
    EXPECT_TRUE(processes_mentioning(profile.string()).empty());
    EXPECT_TRUE(log.lines.empty());
    EXPECT_GT(pid, 0);
}

TEST_F(BrowserlifeTest, FailedFirstLoadIsATimeoutAndLeavesNoBrowserBehind) {
    LocalHttpServer closed;
    closed.start();
    // The server was listening a moment ago and is stopped before the launch, so the address is
    // well formed but nothing answers there.
    const std::string unreachable = closed.url("/nothing.html");
    closed.stop();
    const auto profile = std::filesystem::path(std::getenv("VARNIX_APP_DATA_DIR")) / "Data" / "BrowserProfiles";
    const auto start = std::chrono::steady_clock::now();
    try {
        launch_browser_session_at(unreachable, 60);
        FAIL() << "no error";
    } catch (const BrowserTimeoutError& e) {
        EXPECT_STREQ(e.what(), "Timed out trying to open the initial configured Varnix page.");
        EXPECT_EQ(e.state, "initial_navigation");
    }
    // A minute of settling was asked for; a failed load skips it (bound far from launch time).
    EXPECT_LT(std::chrono::steady_clock::now() - start, 40s);
    // The needle is the parent folder, so a leftover browser on a numbered sibling profile would
    // be found as well.
    EXPECT_TRUE(processes_mentioning(profile.string()).empty());
}

TEST_F(BrowserlifeTest, ClosingTwiceOrAfterTheBrowserWentWritesOneDebugLineEachAndRaisesNothing) {
    {
        Captured log;
        const auto start = std::chrono::steady_clock::now();
        // The null check comes before the pause, so the 5 s asked for here are never slept.
        close_browser_session(nullptr, 5);  // no pause, no line
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);  // far from the pause, on any load
        EXPECT_TRUE(log.lines.empty());
    }
    auto browser = launch_browser_session_at(server->url("/start.html"), 0);
    Captured log;
    const auto start = std::chrono::steady_clock::now();
    close_browser_session(browser.get(), 0.5);
    // Half a second was requested, so the close may not return sooner than 500 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_NO_THROW(close_browser_session(browser.get(), 0));
    EXPECT_NO_THROW(close_browser_session(browser.get(), -1));
    // The first close removed the list entry, so claim_for_close treats the later calls as the
    // caller's own to quit. Each of them tries again, fails and writes one line; the negative
    // pause is simply skipped.
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0].rfind("debug: Unable to quit the Tolka browser during cleanup: ", 0), 0u) << log.lines[0];
}

TEST_F(BrowserlifeTest, TwoLaunchesGetTwoProfilesAndTwoBrowsers) {
    const auto base = std::filesystem::path(std::getenv("VARNIX_APP_DATA_DIR")) / "Data" / "BrowserProfiles";
    auto first = launch_browser_session_at(server->url("/start.html"), 0);
    // The first browser still holds Varnix, so the search moves on to Varnix-2. Sharing one folder
    // would make the second browser hand over to the first and exit.
    auto second = launch_browser_session_at(server->url("/start.html"), 0);
    EXPECT_TRUE(browser_profile_in_use(base / "Varnix"));
    EXPECT_TRUE(browser_profile_in_use(base / "Varnix-2"));
    EXPECT_NE(first->process_id(), second->process_id());
    EXPECT_TRUE(first->process_running());
    EXPECT_TRUE(second->process_running());
    // Different sums with different answers show that each handle talks to its own working
    // browser.
    EXPECT_EQ(first->current_tab().evaluate("1+1"), 2);
    EXPECT_EQ(second->current_tab().evaluate("2+2"), 4);
    close_browser_session(second.get(), 0);
    EXPECT_TRUE(first->process_running());  // closing one leaves the other alone
    close_browser_session(first.get(), 0);
}

TEST_F(BrowserlifeTest, KillingTheBrowserFailsEveryWaitingCallPromptlyWithTheConnectionFailure) {
    auto browser = launch_browser_session_at(server->url("/start.html"), 0);
    auto tab = browser->current_tab();
    std::atomic<int> disconnected{0}, started{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            ++started;
            try {
                // The promise would settle after 20 s, so each thread is still waiting when the
                // browser is killed.
                tab.evaluate("new Promise(r => setTimeout(r, 20000))");
            } catch (const cdp::PageDisconnectedError&) {
                ++disconnected;
            } catch (const std::exception&) {
            }
        });
    }
    while (started < 4) std::this_thread::sleep_for(10ms);
    // The counter rises just before evaluate is called, so this gives the calls time to reach the
    // browser.
    std::this_thread::sleep_for(300ms);
    const auto start = std::chrono::steady_clock::now();
    ::kill(static_cast<pid_t>(browser->process_id()), SIGKILL);  // the browser this test started
    for (auto& t : threads) t.join();
    // Well under the 20 s of the promise, so returning in time proves that the broken connection
    // released the calls and not the timer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(disconnected, 4);
    EXPECT_THROW(tab.evaluate("1"), cdp::PageDisconnectedError);
    Captured log;
    close_browser_session(browser.get(), 0);
    // The browser is still in the list, since nobody closed it; its quit fails on the dead
    // connection and leaves the one line.
    EXPECT_EQ(log.lines.size(), 1u);
}

TEST(BrowserlifeErrors, LaunchFailuresMapToTheFamilyWithStateBrowserLaunch) {
    struct Case {
        std::exception_ptr failure;
        // Tells which of the two handlers below must receive the mapped error.
        bool session;
        const char* message;
    };
    // Covers the three outcomes of _launch_error: connection and system failures, other protocol
    // layer failures, and a plain runtime error that belongs to neither.
    const std::vector<Case> cases = {
        {std::make_exception_ptr(cdp::ConnectError("x")), true, "Unable to launch Varnix's Tolka browser session."},
        {std::make_exception_ptr(cdp::PageDisconnectedError("x")), true, "Unable to launch Varnix's Tolka browser session."},
        {std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::connection_refused))), true,
         "Unable to launch Varnix's Tolka browser session."},
        {std::make_exception_ptr(cdp::ProtocolError("x", -1)), false,
         "Unable to prepare Varnix's Tolka browser automation session."},
        {std::make_exception_ptr(cdp::WaitTimeoutError("x")), false,
         "Unable to prepare Varnix's Tolka browser automation session."},
        {std::make_exception_ptr(std::runtime_error("x")), false, "Unable to prepare Varnix's Tolka browser session."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            std::rethrow_exception(_launch_error(c.failure));
        } catch (const BrowserSessionError& e) {
            EXPECT_TRUE(c.session);
            EXPECT_STREQ(e.what(), c.message);
            EXPECT_EQ(e.state, "browser_launch");
            // Two exception_ptr values are equal only when they refer to the same exception
            // object, so this proves the original was attached and not a copy.
            EXPECT_EQ(e.cause, c.failure);
        } catch (const BrowserAutomationError& e) {
            EXPECT_FALSE(c.session);
            EXPECT_STREQ(e.what(), c.message);
            EXPECT_EQ(e.state, "browser_launch");
            EXPECT_EQ(e.cause, c.failure);
        }
    }
    // Goes through a real launch attempt. The overload taking options skips the search for an
    // installed browser, so the path that does not exist reaches the start itself.
    cdp::LaunchOptions missing;
    missing.executable = "/nonexistent/chromium";
    missing.user_data_dir = test::make_temp_dir("varnix-missing-browser");
    try {
        _launch_page(missing);
        FAIL() << "no error";
    } catch (const BrowserSessionError& e) {
        EXPECT_STREQ(e.what(), "Unable to launch Varnix's Tolka browser session.");
        EXPECT_EQ(e.state, "browser_launch");
    }
    std::filesystem::remove_all(missing.user_data_dir);
}

TEST(BrowserlifeErrors, FirstNavigationFailuresMapToTheFamilyWithStateInitialNavigation) {
    struct Case {
        std::exception_ptr failure;
        bool session;
    };
    // A missing target and a plain runtime error both expect the automation error, because the
    // navigation mapping has no separate message for protocol failures.
    for (const auto& c : {Case{std::make_exception_ptr(cdp::PageDisconnectedError("x")), true},
                          Case{std::make_exception_ptr(cdp::ConnectError("x")), true},
                          Case{std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::io_error))), true},
                          Case{std::make_exception_ptr(cdp::TargetNotFoundError("x")), false},
                          Case{std::make_exception_ptr(std::runtime_error("x")), false}}) {
        try {
            std::rethrow_exception(_initial_navigation_error(c.failure));
        } catch (const BrowserSessionError& e) {
            EXPECT_TRUE(c.session);
            EXPECT_STREQ(e.what(), "Unable to open the initial configured Varnix page; the browser session is unavailable.");
            EXPECT_EQ(e.state, "initial_navigation");
        } catch (const BrowserAutomationError& e) {
            EXPECT_FALSE(c.session);
            EXPECT_STREQ(e.what(), "Unable to open the initial configured Varnix page.");
            EXPECT_EQ(e.state, "initial_navigation");
        }
    }
}

TEST(BrowserlifeOptions, OwnProfileFreePortAndOnlyStartMaximizedAdded) {
    const auto port = _available_local_debugging_port();
    EXPECT_GT(port, 0);
    const auto options = _tolka_options();
    // Expects the unnumbered folder, which holds only while no running browser uses it; a browser
    // left over from an earlier test would turn this into Varnix-2.
    EXPECT_EQ(options.user_data_dir.filename(), "Varnix");
    EXPECT_EQ(options.user_data_dir.parent_path().filename(), "BrowserProfiles");
    // The vectors are compared whole, so an extra switch or a changed order fails the test too.
    auto expected = platform_browser_switches();
    expected.emplace_back("--start-maximized");
    EXPECT_EQ(options.arguments, expected);
}

TEST(BrowserlifeSwitches, ForceKillFollowsTheCleanUpSwitch) {
    EXPECT_FALSE(is_force_kill_enabled());  // the shipped switch value is "graceful"
}

TEST_F(BrowserlifeTest, TheSweepEndsOnlyBrowsersThisProgramStartedAndHasNotClosed) {
    EXPECT_FALSE(is_varnix_browser_process(0));
    // The test's own process is alive but was not started by a launch, so being alive is not
    // enough to be recognised.
    EXPECT_FALSE(is_varnix_browser_process(::getpid()));
    // Started on the same executable but not through a launch: a browser the user might run.
    std::shared_ptr<BrowserSession> foreign = _launch_page();
    // The foreign browser came from _launch_page, which starts a process without adding it to the
    // list. These two go through the full launch, which does add them.
    auto held = launch_browser_session_at(server->url("/start.html"), 0);
    auto closed = launch_browser_session_at(server->url("/start.html"), 0);
    const long closed_pid = closed->process_id();
    // Checked before and after the close, so the later false is known to come from the close and
    // not from a pid that was never recorded.
    EXPECT_TRUE(is_varnix_browser_process(closed_pid));
    close_browser_session(closed.get(), 0);
    EXPECT_FALSE(is_varnix_browser_process(closed_pid));
    EXPECT_TRUE(is_varnix_browser_process(held->process_id()));
    EXPECT_FALSE(is_varnix_browser_process(foreign->process_id()));

    // Passing true overrides the configured mode and shortens the wait to 1 s per browser.
    terminate_varnix_browser_processes(true);
    EXPECT_FALSE(held->process_running());
    EXPECT_FALSE(is_varnix_browser_process(held->process_id()));
    // The foreign browser was launched on the same kind of options, so its survival shows that the
    // sweep goes by the list and not by the executable.
    EXPECT_TRUE(foreign->process_running());
    EXPECT_EQ(foreign->current_tab().evaluate("1+1"), 2);
    EXPECT_NO_THROW(close_browser_session(held.get(), 0));  // the sweep ended it already
    EXPECT_NO_THROW(terminate_varnix_browser_processes());  // nothing left: ends nothing
    EXPECT_TRUE(foreign->process_running());
    // The sweep will not touch this one, so the test closes it itself. It is not in the list, and
    // claim_for_close leaves such browsers to the caller.
    close_browser_session(foreign.get(), 0);
}

}  // namespace
}  // namespace varnix

namespace varnix {
namespace {

// A run that died (a kill, a crash) leaves its profile's lock behind: the next launch takes the
// profile again as long as no live process holds it, and a sibling only while one does.
TEST_F(BrowserlifeTest, AProfileLockedByADeadRunIsReclaimedAndALiveHolderGetsASibling) {
    const auto base = std::filesystem::path(std::getenv("VARNIX_APP_DATA_DIR")) / "Data" / "BrowserProfiles";
    const auto profile = base / "Varnix";
    std::filesystem::create_directories(profile);
    // The array starts zeroed and one byte is kept back, so the name is terminated even if
    // gethostname fills the rest.
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    // Produces a pid that belonged to a real process and no longer does. The child leaves by
    // _exit, which skips the exit handlers inherited from the test program, and waitpid reaps it,
    // since a zombie would still hold the pid.
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ASSERT_GT(dead, 0);
    int status = 0;
    ::waitpid(dead, &status, 0);

    struct Case {
        const char* name;
        pid_t holder;
        const char* expected;
    } cases[] = {{"dead run", dead, "Varnix"}, {"live holder", ::getpid(), "Varnix-2"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // create_symlink fails when the link exists, so the one from the previous pass is removed
        // first; removing a missing file is no error.
        std::filesystem::remove(profile / "SingletonLock");
        // The lock is a symbolic link whose target is text and not a real path: host name, a dash,
        // then the pid. On a host called box with pid 4242 it reads box-4242.
        std::filesystem::create_symlink(std::string(host) + "-" + std::to_string(c.holder), profile / "SingletonLock");
        EXPECT_EQ(_browser_profile_dir().filename(), c.expected);
    }

    // The browser itself takes over a lock its dead owner left.
    std::filesystem::remove(profile / "SingletonLock");
    // Puts the dead owner back, because the last pass of the loop left a lock naming this live
    // process.
    std::filesystem::create_symlink(std::string(host) + "-" + std::to_string(dead), profile / "SingletonLock");
    auto browser = launch_browser_session_at(server->url("/start.html"), 0);
    ASSERT_TRUE(browser);
    EXPECT_EQ(browser->current_tab().evaluate("document.title"), "start");
    // Confirms that the launch took the original folder over, since falling back to a sibling
    // would also have opened the page.
    EXPECT_TRUE(browser_profile_in_use(profile));
    close_browser_session(browser.get(), 0);
}

}  // namespace
}  // namespace varnix
