// What the whole-road test binaries share: the private network they need (taken by their main
// before any thread starts), the person's steps they all take, and the event trail for messages.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/harness.hpp"

namespace varnix::e2e {

inline bool g_isolated = false;
inline std::string g_isolation_reason;

inline const std::string LAUNCHER = "Varnix Launcher";
inline constexpr auto LAUNCHER_LIMIT = seconds(60);
// What a window's first answer may take on a machine loaded by a parallel build and test run.
inline constexpr auto LOAD_ALLOWANCE = seconds(240);

// "type/phase type/phase ..." of the events, for failure messages.
inline std::string describe(const std::vector<nlohmann::ordered_json>& events) {
    std::string text;
    for (const auto& e : events) text += e.value("event_type", "?") + "/" + e.value("phase", "") + " ";
    return text;
}

// The user's choice not to see the starting instructions again, in the road's data folder.
inline void write_skip_instructions(const Road& road) {
    std::filesystem::create_directories(road.storage_root() / "Config");
    std::ofstream(road.storage_root() / "Config" / "instruction_config.json") << R"({"do_not_show_again": true})";
}

// Clicks the launcher's plan button of that colour once the launcher shows (within `limit`).
inline void press_plan(Road& road, unsigned colour, std::chrono::milliseconds limit = LAUNCHER_LIMIT) {
    const auto launcher = road.x().wait_for_window(LAUNCHER, limit);
    ASSERT_TRUE(launcher) << "the launcher did not show";
    std::optional<std::pair<int, int>> button;
    ASSERT_TRUE(wait_until([&] { return (button = road.x().find_colour(*launcher, colour)).has_value(); }, seconds(10)))
        << "no plan button of that colour in the launcher";
    road.x().click(button->first, button->second);
}

// Presses Return in the window titled `title` until it is gone: its default button, as a user
// answers a question (a key sent before the window has the focus is lost on a loaded machine).
inline bool answer_with_return(Road& road, const std::string& title, std::chrono::milliseconds limit = seconds(20)) {
    const auto window = road.x().wait_for_window(title, limit);
    if (!window) return false;
    for (int attempt = 0; attempt < 10; ++attempt) {
        road.x().press_key(*window, "Return");
        if (road.x().wait_until_gone(title, seconds(2))) return true;
    }
    return false;
}

// The user's close of `window` until its question, titled `question`, shows. A close request that
// reaches a loaded program before its window takes requests is lost: it is sent again while no
// question shows (a window under its question ignores further requests), within `limit`.
inline bool request_close_until_asked(Road& road, const WindowBox& window, const std::string& question,
                                      std::chrono::milliseconds limit) {
    return wait_until(
        [&] {
            if (road.x().find_window(question)) return true;
            road.x().request_close(window);
            return road.x().wait_for_window(question, seconds(10)).has_value();
        },
        limit);
}

// The user's close of `window` and Return on the question it asks, titled `question`.
inline bool close_and_confirm(Road& road, const WindowBox& window, const std::string& question,
                              std::chrono::milliseconds limit = LOAD_ALLOWANCE) {
    const bool asked = request_close_until_asked(road, window, question, limit);
    return asked && answer_with_return(road, question);
}

// The user's close of `window` with an order open that the window knows of, and "Close Now"
// (Alt+N) in the question titled `question`, until `taken` says the program took the answer (a
// key sent before the question has the focus is lost on a loaded machine, and the question's
// window going proves nothing: a window that did not know of the order asks a plain question,
// under the same title, and the order's own after its OK).
inline bool close_and_exit_now(Road& road, const WindowBox& window, const std::string& question,
                               const std::function<bool()>& taken, std::chrono::milliseconds limit = LOAD_ALLOWANCE) {
    if (!request_close_until_asked(road, window, question, limit)) return false;
    return wait_until(
        [&] {
            if (taken()) return true;
            if (const auto shown = road.x().find_window(question)) road.x().press_alt_key(*shown, "n");
            return wait_until(taken, seconds(2));
        },
        limit);
}

// The screen where the window is (no window: the whole screen) as <directory>/<name>.png. Taken
// from the root window and cut to the window's box: given a window id that has just gone (Qt makes
// a new native window when it changes a window's flags), import asks for a click instead and waits.
inline void save_screenshot(Road& road, const std::optional<WindowBox>& window, const std::string& directory,
                            const std::string& name) {
    const std::string shot = directory + "/" + name + ".png";
    std::remove(shot.c_str());
    const std::string crop = window ? " -crop " + std::to_string(window->width) + "x" + std::to_string(window->height) +
                                          "+" + std::to_string(window->x) + "+" + std::to_string(window->y) + " +repage"
                                    : std::string();
    // import was once seen waiting forever on a server it had grabbed; a failed picture beats a hung case.
    const std::string command =
        "timeout 60 import -display " + road.display() + " -window root" + crop + " " + shot + " 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace varnix::e2e

// The binary's main: into its private network first (a namespace change applies to the calling
// thread only, so before any thread exists), then the tests.
#define VARNIX_E2E_ISOLATED_MAIN()                                                                     \
    int main(int argc, char** argv) {                                                                  \
        varnix::e2e::g_isolated = varnix::e2e::isolate_network(&varnix::e2e::g_isolation_reason);    \
        ::testing::InitGoogleTest(&argc, argv);                                                        \
        return RUN_ALL_TESTS();                                                                        \
    }
