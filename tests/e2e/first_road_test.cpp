// The road a new user walks, with the browser headed on the road's X server as on a desktop:
// fresh data folders straight to the trading window, every way of ending the run by a signal,
// a data folder that cannot be written, and scripts/run itself on this machine without internet.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/road_test.hpp"

namespace varnix::e2e {
namespace {

constexpr auto BROWSER_LIMIT = seconds(90);
constexpr auto EXIT_LIMIT = seconds(40);
constexpr unsigned KELDA_BLUE = 0x0069d7;
constexpr unsigned DIALOG_OK = 0x111827;  // the message dialog's OK button
constexpr unsigned SIGN_IN_BLUE = 0x3c6df0;  // the fake sign-in page's button


void screenshot(Road& road, const std::optional<WindowBox>& window, const std::string& name) {
    save_screenshot(road, window, VARNIX_E2E_SCREENSHOT_DIR, name);
}

// The starting instructions as a new user meets them: OK, the teal button left of Cancel.
constexpr unsigned INSTRUCTIONS_OK = 0x0F6B86;
void accept_instructions(Road& road) {
    const auto instructions = road.x().wait_for_window("Starting Instructions", seconds(60));
    ASSERT_TRUE(instructions) << "no starting instructions on a fresh data folder";
    std::this_thread::sleep_for(milliseconds(500));
    for (int attempt = 0; attempt < 10 && road.x().find_window("Starting Instructions"); ++attempt) {
        const auto ok = road.x().find_colour(*instructions, INSTRUCTIONS_OK);
        if (ok) road.x().click(ok->first, ok->second);
        road.x().wait_until_gone("Starting Instructions", seconds(2));
    }
    ASSERT_FALSE(road.x().find_window("Starting Instructions")) << "the instructions stayed open";
}

// The fake sign-in page in the headed browser: a press on its "Sign in" button, again while the
// page is still shown (the first press can land before the page has painted).
void sign_in_on_the_page(Road& road) {
    const auto sign_in_window = [&]() -> std::optional<WindowBox> {
        for (const auto& title : road.x().window_titles())
            if (title.rfind("Sign in", 0) == 0) return road.x().find_window(title);
        return std::nullopt;
    };
    std::optional<WindowBox> page;
    ASSERT_TRUE(wait_until([&] { return (page = sign_in_window()).has_value(); }, seconds(30)))
        << "no sign-in page among the windows";
    for (int attempt = 0; attempt < 20; ++attempt) {
        page = sign_in_window();
        if (!page) return;
        if (const auto button = road.x().find_colour(*page, SIGN_IN_BLUE)) road.x().click(button->first, button->second);
        std::this_thread::sleep_for(milliseconds(500));
    }
    FAIL() << "the sign-in page stayed open";
}

// Every file and folder below the data root is the user's alone.
void expect_private(const std::filesystem::path& root) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec); it != std::filesystem::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0 || S_ISLNK(info.st_mode) || S_ISSOCK(info.st_mode)) continue;
        // Only the profile's own folders below the first level are the browser's business.
        const auto relative = std::filesystem::relative(it->path(), root).string();
        if (relative.rfind("Data/BrowserProfiles/", 0) == 0 && it.depth() > 3) continue;
        EXPECT_EQ(info.st_mode & 077, 0u) << relative << " is open to others";
    }
}

class FirstRoad : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(g_isolated) << "the road needs a private network for its connectivity check: " << g_isolation_reason;
    }
};

TEST_F(FirstRoad, FiveFreshDataFoldersEachReachTheTradingWindowOnTheFirstPress) {
    Road road("fresh_folders", /*sign_in_required=*/false, /*headed=*/true);
    for (int run = 1; run <= 5; ++run) {
        SCOPED_TRACE(run);
        road.use_storage_root(road.work() / ("fresh-" + std::to_string(run)));
        auto varnix = road.start_varnix("fresh-" + std::to_string(run));
        ASSERT_NO_FATAL_FAILURE(press_plan(road, KELDA_BLUE));
        ASSERT_NO_FATAL_FAILURE(accept_instructions(road));
        ASSERT_TRUE(road.wait_for_event("startup_completed", BROWSER_LIMIT + seconds(60))) << describe(road.events());
        EXPECT_FALSE(road.wait_for_event("startup_failed", milliseconds(0))) << describe(road.events());
        const auto trading = road.x().wait_for_window("Varnix Kelda", seconds(10));
        ASSERT_TRUE(trading) << "no trading window";
        if (run == 1) screenshot(road, std::nullopt, "first_road_trading");
        expect_private(road.storage_root());
        ::kill(varnix->pid(), SIGTERM);
        const auto code = varnix->wait_for_exit(EXIT_LIMIT);
        ASSERT_TRUE(code) << "varnix did not end on TERM";
        EXPECT_TRUE(wait_until([&] { return road.browser_processes().empty(); }, seconds(10)))
            << road.browser_processes().size() << " browser processes left";
        EXPECT_EQ(road.events().back().value("event_type", ""), "runtime_ended");
        road.kill_browsers();
    }
}

// Where the run is when the signal comes: the road is walked that far first.
enum class Stop { launcher, launch, sign_in_wait, trading };

TEST_F(FirstRoad, InterruptAndTermEndTheRunAndItsBrowserWhereverTheyCome) {
    struct Case {
        const char* name;
        Stop stop;
    } stops[] = {{"at the launcher", Stop::launcher},
                 {"during the launch", Stop::launch},
                 {"at the sign-in wait", Stop::sign_in_wait},
                 {"with the trading window open", Stop::trading}};
    for (const int signal : {SIGINT, SIGTERM}) {
        // A sign-in lasts for the fake platform's life: each signal walks a platform of its own.
        Road road(signal == SIGINT ? "interrupt" : "term", /*sign_in_required=*/true, /*headed=*/true);
        for (const auto& c : stops) {
            SCOPED_TRACE(std::string(signal == SIGINT ? "SIGINT " : "SIGTERM ") + c.name);
            write_skip_instructions(road);
            const auto lines_before = road.events().size();
            auto varnix = road.start_varnix(std::string(signal == SIGINT ? "int-" : "term-") + std::to_string(int(c.stop)));
            ASSERT_TRUE(road.x().wait_for_window(LAUNCHER, LAUNCHER_LIMIT));
            if (c.stop != Stop::launcher) {
                ASSERT_NO_FATAL_FAILURE(press_plan(road, KELDA_BLUE));
                ASSERT_TRUE(wait_until([&] { return !road.browser_processes().empty(); }, BROWSER_LIMIT));
            }
            if (c.stop == Stop::sign_in_wait || c.stop == Stop::trading) {
                ASSERT_TRUE(road.wait_for_event("manual_site_access_wait_started", BROWSER_LIMIT)) << describe(road.events());
            }
            if (c.stop == Stop::trading) {
                road.platform().sign_in();
                ASSERT_TRUE(road.wait_for_event("startup_completed", seconds(60))) << describe(road.events());
                ASSERT_TRUE(road.x().wait_for_window("Varnix Kelda", seconds(10)));
            }
            ::kill(varnix->pid(), signal);
            const auto code = varnix->wait_for_exit(EXIT_LIMIT);
            ASSERT_TRUE(code) << "varnix did not end";
            EXPECT_EQ(*code, 128 + signal);
            EXPECT_TRUE(wait_until([&] { return road.browser_processes().empty(); }, seconds(10)))
                << road.browser_processes().size() << " browser processes left";
            const auto events = road.events();
            ASSERT_GT(events.size(), lines_before);
            EXPECT_EQ(events.back().value("event_type", ""), "runtime_ended") << describe(events);
            road.kill_browsers();
        }
    }
}

// A data folder the program cannot use, and one whose lock cannot be taken (a FIFO at the lock's
// name): each is told in one dialog naming the place, and the run ends before the launcher.
TEST_F(FirstRoad, AnUnwritableDataFolderIsToldInOneDialogAndTheRunEndsCleanly) {
    Road road("unwritable", /*sign_in_required=*/false);
    // A regular file where the data folder's parent should be: nobody, root included, can make it.
    std::ofstream(road.work() / "not_a_folder") << "x";
    const auto unwritable = road.work() / "not_a_folder" / "Varnix";
    const auto locked = road.work() / "locked";
    std::filesystem::create_directories(locked);
    const auto lock = locked / "Varnix.Varnix.SingleInstance";
    ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
    const struct {
        const char* name;
        std::filesystem::path folder;
        const char* title;
        std::filesystem::path named;  // what the terminal line names
    } cases[] = {
        {"unwritable", unwritable, "Varnix Cannot Use Its Data Folder", unwritable},
        {"unlockable", locked, "Varnix Cannot Take Its Lock", lock},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto varnix = road.start_varnix(c.name, {{"VARNIX_APP_DATA_DIR", c.folder.string()}});
        const auto dialog = road.x().wait_for_window(c.title, LAUNCHER_LIMIT);
        ASSERT_TRUE(dialog) << "no dialog about the data folder";
        std::this_thread::sleep_for(milliseconds(300));
        screenshot(road, dialog, std::string(c.name) + "_data_folder");
        std::optional<std::pair<int, int>> ok;
        ASSERT_TRUE(wait_until([&] { return (ok = road.x().find_colour(*dialog, DIALOG_OK)).has_value(); }, seconds(10)));
        std::optional<int> code;
        for (int attempt = 0; attempt < 10 && !code; ++attempt) {
            if (attempt == 0 || road.x().find_window(c.title)) road.x().click(ok->first, ok->second);
            code = varnix->wait_for_exit(seconds(3));
        }
        ASSERT_TRUE(code) << "varnix did not end after the dialog";
        EXPECT_EQ(*code, 1);
        EXPECT_FALSE(road.x().find_window(LAUNCHER));
        std::ifstream log(road.work() / (std::string(c.name) + ".log"));
        const std::string output((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        EXPECT_EQ(output.find("terminate called"), std::string::npos) << output;
        EXPECT_NE(output.find(c.named.string()), std::string::npos) << output;
    }
}

// The README's own command, here where nothing outside the machine answers: it builds (nothing to
// do), serves the fake platform and walks to the trading window in a private network. Its fake
// page asks for a sign-in, which is given as a person gives it: a press on the page's button.
TEST_F(FirstRoad, ScriptsRunReachesTheTradingWindowWithoutInternet) {
    Road road("scripts_run", /*sign_in_required=*/false, /*headed=*/true);
    const std::string script = std::string(VARNIX_SOURCE_DIR) + "/scripts/run";
    auto run = road.start_program({"/bin/bash", script}, "scripts_run", {{"VARNIX_BUILD_DIR", VARNIX_BUILD_DIR}});
    // The script first checks the packages and configures and builds; on a busy machine that alone
    // can take minutes before the program starts.
    ASSERT_NO_FATAL_FAILURE(press_plan(road, KELDA_BLUE, LAUNCHER_LIMIT + LOAD_ALLOWANCE));
    ASSERT_NO_FATAL_FAILURE(accept_instructions(road));
    ASSERT_TRUE(road.wait_for_event("manual_site_access_wait_started", BROWSER_LIMIT)) << describe(road.events());
    ASSERT_NO_FATAL_FAILURE(sign_in_on_the_page(road));
    std::optional<WindowBox> trading;
    ASSERT_TRUE(wait_until([&] { return (trading = road.x().find_window("Varnix Kelda")).has_value(); },
                           BROWSER_LIMIT + seconds(60)))
        << describe(road.events());
    screenshot(road, std::nullopt, "scripts_run_trading");
    ::kill(run->pid(), SIGTERM);
    const auto code = run->wait_for_exit(EXIT_LIMIT);
    ASSERT_TRUE(code) << "scripts/run did not end on TERM";
    EXPECT_TRUE(wait_until([&] { return road.browser_processes().empty(); }, seconds(10)));
    EXPECT_EQ(road.events().back().value("event_type", ""), "runtime_ended");
    road.kill_browsers();
}

}  // namespace
}  // namespace varnix::e2e

VARNIX_E2E_ISOLATED_MAIN()
