#include "window/trading_gui.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/process_exit.hpp"
#include "foundation/app_paths.hpp"
#include "foundation/json_line.hpp"
#include "foundation/test_scaffold.hpp"
#include "platform/environment.hpp"

namespace varnix {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempFolder;

// Answers the confirmation as told and records what the controller asked of its window.
class TestHost : public TradingWindowHost {
public:
    bool answer = true;
    bool launcher_left = true;
    std::vector<std::string> calls;

    bool ask_confirmation(std::string_view title, std::string_view message) override {
        calls.push_back("ask " + std::string(title) + " / " + std::string(message));
        return answer;
    }
    bool show_launcher() override {
        calls.push_back("show_launcher");
        return launcher_left;
    }
    void destroy_window() override { calls.push_back("destroy"); }
    void quit_ui_loop() override { calls.push_back("quit"); }
};

class TradingGuiTest : public ::testing::Test {
protected:
    TempFolder data;
    ScopedEnv data_root{"VARNIX_APP_DATA_DIR", data.path().string()};
    ScopedEnv bot_type{"BOT_TYPE", std::nullopt};
    TestHost host;
};

TEST_F(TradingGuiTest, TakesOverTheSessionAsARealBot) {
    TradingGUI gui(host, nullptr, "kelda");
    EXPECT_EQ(gui.bot_plan, "kelda");
    EXPECT_EQ(gui.bot_type, "real");
    EXPECT_EQ(environment_variable("BOT_TYPE"), "real");
    EXPECT_GT(gui._expanded_window_size.first, 0);
    EXPECT_GT(gui._expanded_window_size.second, 0);
}

TEST_F(TradingGuiTest, CloseAsksThenClosesTheBrowserAndHandsBackToTheLauncher) {
    const struct {
        bool answer;
        bool launcher_left;
        std::vector<std::string> calls;
        bool closed;
    } cases[] = {
        {false, true, {"ask Exit Varnix / Are you sure you want to exit Varnix?"}, false},
        {true, true, {"ask Exit Varnix / Are you sure you want to exit Varnix?", "show_launcher", "destroy"}, true},
        {true, false,
         {"ask Exit Varnix / Are you sure you want to exit Varnix?", "show_launcher", "destroy", "quit"}, true},
    };
    for (const auto& c : cases) {
        TestHost case_host;
        case_host.answer = c.answer;
        case_host.launcher_left = c.launcher_left;
        TradingGUI gui(case_host, nullptr, "sova");
        EXPECT_EQ(gui.close_window(), c.closed);
        EXPECT_EQ(case_host.calls, c.calls);
        EXPECT_EQ(gui.browser_closed(), c.closed);
    }
}

TEST_F(TradingGuiTest, TheExitHandlerClosesTheBrowserOnceEvenAfterTheWindowIsGone) {
    {
        TradingGUI gui(host, nullptr, "zimra");
        gui.register_exit_function();
        EXPECT_TRUE(gui.close_window());
    }
    run_process_exit_handlers();  // the window is gone; the handler still runs safely
    std::vector<std::string> events;
    for (const auto& line : read_json_lines(logs_path({"operational_log.jsonl"}))) {
        events.push_back(line.record.value("event_type", "") + "/" + line.record.value("phase", ""));
    }
    EXPECT_EQ(events, (std::vector<std::string>{"exit_handler_registered/shutdown"}));
}

TEST(TradingBrowserCloser, ClosesAtMostOnce) {
    TradingBrowserCloser closer(nullptr);
    EXPECT_FALSE(closer.closed());
    closer.close();
    closer.close();
    EXPECT_TRUE(closer.closed());
    EXPECT_EQ(closer.driver(), nullptr);
}

}  // namespace
}  // namespace varnix
