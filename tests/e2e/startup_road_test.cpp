// The start-up road as a person walks it: the real program under an X server, the launcher, a
// plan button, the browser on the fake platform's sign-in page and then its trading page, the
// trading window; the cancel during the site-access wait, and during the launch right before the
// program's exit; a second program start.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/road_test.hpp"

namespace varnix::e2e {
namespace {

// The browser start, the first load and the 8 s settle, on a loaded two-core machine.
constexpr auto BROWSER_LIMIT = seconds(90);
constexpr auto EXIT_LIMIT = seconds(60);

constexpr unsigned KELDA_BLUE = 0x0069d7;
constexpr unsigned SOVA_TEAL = 0x0F6B86;
constexpr unsigned OK_BLUE = 0x075985;

const std::string SETUP = "Setting Up Varnix";

// The user's "OK" on an OK/Cancel question titled `title`.
void confirm(Road& road, const std::string& title) { ASSERT_TRUE(answer_with_return(road, title)) << title << " was not answered"; }

// Ends the program through its own windows: the launcher's close box and its question, with the
// load allowance of a parallel run (the launcher comes back while the browser is being closed).
void close_launcher(Road& road, ChildProcess& varnix) {
    const auto launcher = road.x().wait_for_window(LAUNCHER, LAUNCHER_LIMIT);
    ASSERT_TRUE(launcher) << "the launcher is not back";
    ASSERT_TRUE(close_and_confirm(road, *launcher, "Exit Varnix Launcher")) << "the launcher's exit question went unanswered";
    const auto code = varnix.wait_for_exit(EXIT_LIMIT);
    ASSERT_TRUE(code) << "varnix did not end after the launcher closed";
    EXPECT_EQ(*code, 0);
}

std::vector<nlohmann::ordered_json> of_run(const std::vector<nlohmann::ordered_json>& events, const std::string& run) {
    std::vector<nlohmann::ordered_json> mine;
    for (const auto& e : events)
        if (e.value("runtime_id", "") == run) mine.push_back(e);
    return mine;
}

class StartupRoad : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(g_isolated) << "the road needs a private network for its connectivity check: "
                                << g_isolation_reason;
    }
};

TEST_F(StartupRoad, PlanPressWalksSignInToTheTradingWindowAndASecondStartOnlyShowsThePopup) {
    Road road("plan_press", /*sign_in_required=*/true);
    write_skip_instructions(road);
    // What a killed settings save left, and a file of the user's that only looks like it.
    const auto config = road.storage_root() / "Config";
    std::filesystem::create_directories(config);
    // A killed save's writer is a process that no longer exists: a child of this one, reaped.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const std::string killed_save = "trade_plan_settings.json." + std::to_string(gone) + "-4.tmp";
    std::ofstream(config / killed_save) << "{";
    // And a file that only looks like one: no process can have that id.
    std::ofstream(config / "trade_plan_settings.json.20240101-1.tmp") << "mine";
    std::ofstream(config / "notes.tmp") << "mine";
    auto first = road.start_varnix("first");
    const auto launcher = road.x().wait_for_window(LAUNCHER, LAUNCHER_LIMIT);
    ASSERT_TRUE(launcher) << "the launcher did not show; windows: " << road.x().window_titles().size();
    ASSERT_TRUE(road.wait_for_event("app_main_started", seconds(10)));
    EXPECT_FALSE(std::filesystem::exists(config / killed_save));
    EXPECT_TRUE(std::filesystem::exists(config / "trade_plan_settings.json.20240101-1.tmp"));
    EXPECT_TRUE(std::filesystem::exists(config / "notes.tmp"));
    const auto removed = road.wait_for_event("leftover_temporary_files_removed", seconds(0));
    ASSERT_TRUE(removed) << describe(road.events());
    EXPECT_EQ((*removed)["data"], (nlohmann::ordered_json{{"removed_files", 1}}));
    // One the running instance could be writing: the second start below must leave it alone.
    std::ofstream(config / ("trade_plan_settings.json." + std::to_string(::getpid()) + "-1.tmp")) << "{";

    // The launcher as a person sees it.
    std::this_thread::sleep_for(milliseconds(300));
    const std::string shot = std::string(VARNIX_E2E_SCREENSHOT_DIR) + "/launcher.png";
    std::remove(shot.c_str());
    const std::string command = "import -display " + road.display() + " -window " + std::to_string(launcher->id) +
                                " " + shot + " 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
    EXPECT_TRUE(std::filesystem::exists(shot));

    // A second start while the first waits at its launcher: the popup, three lines, nothing else,
    // and on its terminal one line and a failure status; the same with a runtime folder of its
    // own, since the data folder is one program's.
    const auto other_runtime = road.work() / "other_run";
    std::filesystem::create_directories(other_runtime);
    std::filesystem::permissions(other_runtime, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    const std::map<std::string, std::string> second_starts[] = {{}, {{"XDG_RUNTIME_DIR", other_runtime.string()}}};
    for (const auto& overrides : second_starts) {
        SCOPED_TRACE(overrides.empty() ? "the same runtime folder" : "another runtime folder");
        const auto before = road.storage_listing();
        const auto lines_before = road.events().size();
        const std::string label = overrides.empty() ? "second" : "second_elsewhere";
        auto second = road.start_varnix(label, overrides);
        const auto popup = road.x().wait_for_window("Varnix Already Running", LAUNCHER_LIMIT);
        ASSERT_TRUE(popup) << "the second start showed no already-running popup";
        std::optional<std::pair<int, int>> ok;
        ASSERT_TRUE(wait_until([&] { return (ok = road.x().find_colour(*popup, OK_BLUE)).has_value(); }, seconds(10)));
        // A click that lands while the popup is still being mapped is lost on a loaded machine: click
        // again until the process ends.
        std::optional<int> second_code;
        // Only while the popup is still there, so a repeat never lands on the launcher beneath it.
        for (int attempt = 0; attempt < 10 && !second_code; ++attempt) {
            if (attempt == 0 || road.x().find_window("Varnix Already Running")) road.x().click(ok->first, ok->second);
            second_code = second->wait_for_exit(seconds(3));
        }
        ASSERT_TRUE(second_code) << "the second start did not end after its popup";
        EXPECT_EQ(*second_code, 1);
        std::vector<std::string> terminal;
        std::ifstream said(road.work_dir() / (label + ".log"));
        for (std::string line; std::getline(said, line);) terminal.push_back(line);
        EXPECT_EQ(terminal, (std::vector<std::string>{"Varnix could not start: another Varnix is already running; go on "
                                                      "with that one, or close it before starting Varnix again."}));
        EXPECT_TRUE(road.x().find_window(LAUNCHER)) << "the first instance's launcher must stay";
        const auto after_events = road.events();
        ASSERT_EQ(after_events.size(), lines_before + 3) << describe(after_events);
        std::vector<std::string> second_types;
        std::set<std::string> second_runs;
        for (std::size_t i = lines_before; i < after_events.size(); ++i) {
            second_types.push_back(after_events[i].value("event_type", ""));
            second_runs.insert(after_events[i].value("runtime_id", ""));
        }
        EXPECT_EQ(second_types, (std::vector<std::string>{"runtime_started", "app_main_blocked", "runtime_ended"}));
        EXPECT_EQ(second_runs.size(), 1u);
        EXPECT_EQ(after_events[lines_before + 1]["data"], (nlohmann::ordered_json{{"reason", "another_instance"}}));
        auto after = road.storage_listing();
        // Only the operational log grew.
        std::vector<std::string> changed;
        std::set_symmetric_difference(before.begin(), before.end(), after.begin(), after.end(),
                                      std::back_inserter(changed));
        for (const auto& line : changed) EXPECT_EQ(line.rfind("Logs/operational_log.jsonl ", 0), 0u) << line;
    }

    // The plan press and the road to the trading window.
    press_plan(road, KELDA_BLUE);
    ASSERT_TRUE(road.wait_for_event("manual_site_access_wait_started", BROWSER_LIMIT)) << describe(road.events());
    // The browser shows the sign-in page first and stays in the site-access wait there.
    EXPECT_GE(road.platform().http().request_count(test::FakePlatformServer::LOGIN_PATH), 1);
    std::this_thread::sleep_for(milliseconds(1500));
    EXPECT_FALSE(road.wait_for_event("manual_site_access_ready", milliseconds(0)));
    road.platform().sign_in();
    ASSERT_TRUE(road.wait_for_event("startup_completed", seconds(60))) << describe(road.events());
    EXPECT_GE(road.platform().http().request_count(test::FakePlatformServer::TRADE_PATH), 2);
    const auto trading = road.x().wait_for_window("Varnix Kelda", seconds(10));
    ASSERT_TRUE(trading) << "no trading window";
    EXPECT_FALSE(road.x().find_window(LAUNCHER)) << "the launcher stays hidden while trading";
    EXPECT_FALSE(road.x().find_window(SETUP)) << "the setup window is gone";

    const auto first_run = road.events().front().value("runtime_id", "");
    const auto mine = of_run(road.events(), first_run);
    struct Step {
        const char* type;
        const char* phase;
        const char* state;
    };
    const Step expected[] = {
        {"launcher_plan_selected", "launcher", nullptr},
        {"startup_controller_created", "launcher", "init"},
        {"startup_started", "startup", "init"},
        {"startup_stage_started", "network_check", "network_check"},
        {"startup_stage_started", "config_loading", "config_loading"},
        {"startup_stage_started", "browser_launch", "browser_launch"},
        {"startup_stage_completed", "browser_ready", "browser_ready"},
        {"manual_site_access_wait_started", "waiting_for_user_site_access", "waiting_for_user_site_access"},
        {"manual_site_access_ready", "platform_connect", "platform_connect"},
        {"startup_stage_started", "auth_check", "auth_check"},
        {"startup_stage_started", "default_state", "default_state"},
        {"startup_popups_removed", "popup_cleanup", "default_state"},
        {"startup_default_state_ready", "default_state", "default_state"},
        {"startup_stage_started", "ui_launch", "ui_launch"},
        {"trading_gui_launched", "ui_launch", "ui_launch"},
        {"startup_completed", "trading", "trading"},
    };
    std::set<std::string> watched;
    for (const auto& step : expected) watched.insert(step.type);
    std::vector<nlohmann::ordered_json> road_events;
    for (const auto& e : mine)
        if (watched.count(e.value("event_type", ""))) road_events.push_back(e);
    ASSERT_EQ(road_events.size(), std::size(expected)) << describe(road_events);
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(road_events[i].value("event_type", ""), expected[i].type);
        EXPECT_EQ(road_events[i].value("phase", ""), expected[i].phase);
        if (expected[i].state) {
            EXPECT_EQ(road_events[i]["data"].value("startup_state", ""), expected[i].state);
            EXPECT_EQ(road_events[i]["data"].value("plan", ""), "kelda");
            EXPECT_EQ(road_events[i]["data"].value("bot_type", ""), "Kelda");
        }
    }
    EXPECT_EQ(road_events[0]["data"].value("bot_plan", ""), "Kelda");
    EXPECT_EQ(road_events[9]["data"]["login_page"], false);

    // The trading window's close: its question, the browser closed, the launcher back; then the
    // launcher's close ends the run.
    ASSERT_TRUE(close_and_confirm(road, *trading, "Close Trading Window")) << "the trading window's exit question went unanswered";
    ASSERT_NO_FATAL_FAILURE(close_launcher(road, *first));
    EXPECT_TRUE(road.wait_for_event("app_main_exited", seconds(1)));
    EXPECT_TRUE(wait_until([&] { return road.browser_processes().empty(); }, seconds(20)))
        << road.browser_processes().size() << " browser processes left";
    const auto ended = road.events().back();
    EXPECT_EQ(ended.value("event_type", ""), "runtime_ended");
    EXPECT_EQ(ended.value("runtime_id", ""), first_run);
}

TEST_F(StartupRoad, CancelDuringSiteAccessWaitReturnsToTheLauncherAndClosesTheBrowser) {
    Road road("cancel", /*sign_in_required=*/true);
    write_skip_instructions(road);
    auto varnix = road.start_varnix("varnix");
    press_plan(road, SOVA_TEAL);
    ASSERT_TRUE(road.wait_for_event("manual_site_access_wait_started", BROWSER_LIMIT)) << describe(road.events());
    EXPECT_FALSE(road.browser_processes().empty());

    const auto setup = road.x().wait_for_window(SETUP, seconds(10));
    ASSERT_TRUE(setup) << "no setup window during the wait";
    road.x().request_close(*setup);
    confirm(road, "Stop Varnix Setup");

    const auto cancelled = road.wait_for_event("startup_cancelled", seconds(10));
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->value("phase", ""), "waiting_for_user_site_access");
    ASSERT_TRUE(road.wait_for_event("startup_launcher_restored", seconds(10)));
    EXPECT_TRUE(road.x().wait_for_window(LAUNCHER, seconds(10))) << "the launcher is not back";
    EXPECT_TRUE(road.x().wait_until_gone(SETUP, seconds(10)));
    EXPECT_TRUE(wait_until([&] { return road.browser_processes().empty(); }, seconds(20)))
        << road.browser_processes().size() << " browser processes left after the cancel";
    EXPECT_FALSE(road.wait_for_event("manual_site_access_ready", milliseconds(0)));
    EXPECT_FALSE(road.wait_for_event("startup_failed", milliseconds(0)));
    ASSERT_NO_FATAL_FAILURE(close_launcher(road, *varnix));
}

TEST_F(StartupRoad, ExitRightAfterACancelDuringTheBrowserLaunchLeavesNoBrowserBehind) {
    Road road("launch_cancel", /*sign_in_required=*/true);
    write_skip_instructions(road);
    auto varnix = road.start_varnix("varnix");
    press_plan(road, SOVA_TEAL);
    ASSERT_TRUE(road.wait_for_event("startup_stage_started", BROWSER_LIMIT, "browser_launch")) << describe(road.events());
    // The browser is starting: the launch worker holds it through its first load and settling.
    ASSERT_TRUE(wait_until([&] { return !road.browser_processes().empty(); }, BROWSER_LIMIT));

    const auto setup = road.x().wait_for_window(SETUP, seconds(10));
    ASSERT_TRUE(setup) << "no setup window during the launch";
    road.x().request_close(*setup);
    confirm(road, "Stop Varnix Setup");
    const auto cancelled = road.wait_for_event("startup_cancelled", seconds(10));
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->value("phase", ""), "browser_launch");
    // At once, while the launch is still settling: the program ends with the browser it started.
    ASSERT_NO_FATAL_FAILURE(close_launcher(road, *varnix));
    EXPECT_TRUE(wait_until([&] { return road.browser_processes().empty(); }, seconds(5)))
        << road.browser_processes().size() << " browser processes outlived the program";
    EXPECT_FALSE(road.wait_for_event("startup_stage_completed", milliseconds(0), "browser_ready"));
    EXPECT_EQ(road.events().back().value("event_type", ""), "runtime_ended");
    road.kill_browsers();
}

}  // namespace
}  // namespace varnix::e2e

VARNIX_E2E_ISOLATED_MAIN()
