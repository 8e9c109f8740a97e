#include "platform/environment.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/environment_edit.hpp"

namespace varnix {
namespace {

// Start-up workers read the environment while the UI thread marks a cancel in it. New variables
// make the C library move its table; a reader racing that without the shared lock reads freed
// memory (the sanitizer build reports it).
TEST(Environment, ReadersAndChangesOnOtherThreadsDoNotRace) {
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!stop) {
            (void)environment_variable("VARNIX_ENV_RACE_0");
            (void)environment_text("PATH");
            ++reads;
        }
    });
    // The changes start only once the reader runs, so the two really overlap.
    while (reads.load() == 0) std::this_thread::yield();
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 64; ++i) {
            const std::string name = "VARNIX_ENV_RACE_" + std::to_string(i);
            set_environment_variable(name.c_str(), "1");
        }
        for (int i = 0; i < 64; ++i) {
            const std::string name = "VARNIX_ENV_RACE_" + std::to_string(i);
            remove_environment_variable(name.c_str());
        }
    }
    stop = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_FALSE(environment_variable("VARNIX_ENV_RACE_0"));
    set_environment_variable("VARNIX_ENV_RACE_0", " value ");
    EXPECT_EQ(environment_variable("VARNIX_ENV_RACE_0"), " value ");
    EXPECT_EQ(environment_text("VARNIX_ENV_RACE_0"), "value");
    remove_environment_variable("VARNIX_ENV_RACE_0");
}

}  // namespace
}  // namespace varnix
