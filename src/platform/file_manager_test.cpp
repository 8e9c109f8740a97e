/*
 * Starts real small programs such as true, touch, sh and sleep, and judges the launcher by its
 * return value and by the files that appear. The reveal test uses just paths that are refused
 * before any opener starts, so no window opens.
 */
#include "platform/file_manager.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace varnix {
namespace {

namespace fs = std::filesystem;

fs::path fresh_folder() {
    std::random_device seed;
    fs::path folder = fs::temp_directory_path() / ("varnix-platform-" + std::to_string(seed()));
    fs::create_directories(folder);
    return folder;
}

TEST(StartDetachedProcess, StartsOrReportsFailure) {
    EXPECT_FALSE(start_detached_process({}));
    EXPECT_FALSE(start_detached_process({""}));
    EXPECT_FALSE(start_detached_process({"/nonexistent/varnix-no-such-program"}));
    EXPECT_FALSE(start_detached_process({"varnix-no-such-program-on-path"}));
    EXPECT_TRUE(start_detached_process({"true"}));
}

TEST(StartDetachedProcess, ArgumentsReachTheProgramUnchangedWithoutAShell) {
    const fs::path folder = fresh_folder();
    // A shell would split this name at the blanks and run what follows the semicolon.
    const fs::path odd = folder / "report; touch injected $(id) `x` 'q'.zip";
    ASSERT_TRUE(start_detached_process({"touch", odd.string()}));
    // The start returns without waiting for touch, so the file is awaited for up to 200 times 10
    // ms, about 2 s.
    for (int i = 0; i < 200 && !fs::exists(odd); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(fs::exists(odd));
    EXPECT_FALSE(fs::exists("injected"));
    // Exactly one entry shows that the name was not broken into several files.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    fs::remove_all(folder);
}

TEST(StartOpener, AnOpenerThatFailsAtOnceIsAFailure) {
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        bool expected;
    } cases[] = {
        {"ends with 0", {"true"}, true},
        {"ends with a failure code (no file manager)", {"sh", "-c", "exit 3"}, false},
        {"still running at the limit", {"sleep", "2"}, true},
        {"cannot be started", {"varnix-no-such-program-on-path"}, false},
    };
    // The 500 ms limit lies well below the 2 s sleep, so that case ends by the limit and counts as
    // success.
    for (const auto& c : cases) EXPECT_EQ(start_opener(c.argv, milliseconds(500)), c.expected) << c.name;
}

TEST(RevealInFileManager, OnlyExistingFiles) {
    const fs::path folder = fresh_folder();
    EXPECT_FALSE(reveal_in_file_manager(folder / "gone.zip"));
    EXPECT_FALSE(reveal_in_file_manager(folder));
    fs::remove_all(folder);
}

}  // namespace
}  // namespace varnix
