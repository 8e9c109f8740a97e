#include "platform/process_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <thread>

namespace varnix {
namespace {

using namespace std::chrono_literals;

#ifndef _WIN32
TEST(RunProcessWithLimit, ExitCodesMissingProgramsAndTheLimit) {
    struct Case {
        const char* name;
        std::filesystem::path executable;
        std::vector<std::string> arguments;
        std::optional<int> expected;
        std::chrono::milliseconds limit;
    };
    // A loaded machine can take well over a few hundred milliseconds to start a shell, so only
    // the case about the limit has a short one.
    const Case cases[] = {
        {"success", "/bin/sh", {"-c", "exit 0"}, 0, 20s},
        {"failure code", "/bin/sh", {"-c", "exit 3"}, 3, 20s},
        {"arguments are not parsed by a shell", "/bin/echo", {"a; exit 7"}, 0, 20s},
        {"missing program", "/nonexistent/program", {}, std::nullopt, 20s},
        {"outlives the limit", "/bin/sleep", {"30"}, std::nullopt, 300ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run_process_with_limit(c.executable, c.arguments, c.limit), c.expected);
    }
}

TEST(ProcessRunningNamed, MatchesTheProgramNameWithoutCaseOrExe) {
    std::ifstream cmdline("/proc/self/cmdline");
    std::string first;
    std::getline(cmdline, first, '\0');
    const std::string self = std::filesystem::path(first).filename().string();
    std::string upper = self;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    EXPECT_TRUE(process_running_named(self));
    EXPECT_TRUE(process_running_named(upper + ".EXE"));
    EXPECT_FALSE(process_running_named("varnix-no-such-program"));
    EXPECT_FALSE(process_running_named(""));
    EXPECT_FALSE(process_running_named(".exe"));
}

// Processes end all the time beside a scan of the process table; one that ends between the scan's
// listing and its read of the process's files must count as gone, not fail the scan.
TEST(ProcessRunningNamed, ProcessesEndingDuringTheScanAreSkipped) {
    std::atomic<bool> done{false};
    std::thread churn([&done] {
        while (!done.load()) (void)run_process_with_limit("/bin/true", {}, 1000ms);
    });
    int scans = 0;
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < until) {
        EXPECT_NO_THROW(EXPECT_FALSE(process_running_named("varnix-no-such-program")));
        EXPECT_NO_THROW(EXPECT_TRUE(own_child_processes_named({"varnix-no-such-program"}).empty()));
        ++scans;
    }
    done = true;
    churn.join();
    EXPECT_GT(scans, 0);
}
#endif

}  // namespace
}  // namespace varnix
