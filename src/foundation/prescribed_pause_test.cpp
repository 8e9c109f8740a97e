/*
 * Checks that a pause adds at least its requested length to the calling thread's tally, and that
 * another thread's pause leaves it alone.
 */
#include "foundation/prescribed_pause.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace varnix {
namespace {

TEST(PrescribedPause, AddsTheTimeSleptToTheCallingThreadsTallyOnly) {
    // Measured as a difference, since earlier code on this thread may have paused already.
    const double before = prescribed_pause_tally();
    prescribed_pause(0.02);
    prescribed_pause(0.0);
    prescribed_pause(-1.0);
    const double counted = prescribed_pause_tally() - before;
    EXPECT_GE(counted, 0.02);
    EXPECT_LT(counted, 1.0);

    double other_before = -1;
    double other_after = -1;
    std::thread([&] {
        other_before = prescribed_pause_tally();
        prescribed_pause(0.01);
        other_after = prescribed_pause_tally();
    }).join();
    // A new thread's tally starts at zero.
    EXPECT_EQ(other_before, 0.0);
    EXPECT_GE(other_after, 0.01);
    EXPECT_EQ(prescribed_pause_tally() - before, counted);
}

}  // namespace
}  // namespace varnix
