#include "platform/process_run.hpp"

#include <gtest/gtest.h>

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
    };
    const Case cases[] = {
        {"success", "/bin/sh", {"-c", "exit 0"}, 0},
        {"failure code", "/bin/sh", {"-c", "exit 3"}, 3},
        {"arguments are not parsed by a shell", "/bin/echo", {"a; exit 7"}, 0},
        {"missing program", "/nonexistent/program", {}, std::nullopt},
        {"outlives the limit", "/bin/sleep", {"30"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run_process_with_limit(c.executable, c.arguments, 300ms), c.expected);
    }
}
#endif

}  // namespace
}  // namespace varnix
