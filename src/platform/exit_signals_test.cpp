/*
 * Raises the three signals in turn in the test process itself, which survives only because the
 * handlers are installed first.
 */
#include "platform/exit_signals.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>

namespace varnix {
namespace {

TEST(ExitSignals, InterruptTermAndHangUpArriveOnThePipeInsteadOfEndingTheProcess) {
    const int fd = install_exit_signal_pipe();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(install_exit_signal_pipe(), fd);
    EXPECT_EQ(take_exit_signal(), 0);
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
        ASSERT_EQ(::raise(number), 0);
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 2000), 1);
        EXPECT_EQ(take_exit_signal(), number);
        // One signal leaves exactly one byte, so the pipe is empty for the next round.
        EXPECT_EQ(take_exit_signal(), 0);
    }
}

}  // namespace
}  // namespace varnix
