#include "platform/browser_process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace varnix {
namespace {

using namespace std::chrono_literals;

// Everything the started process reports on its descriptor 4, up to its end.
std::string read_report(int fd) {
    std::string text;
    char buffer[256];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// The browser gets its two protocol descriptors and nothing else of ours: not a descriptor opened
// without close-on-exec (as a log appended to during a launch), not one that sits at 3 or 4.
TEST(BrowserProcess, OnlyTheInheritedDescriptorsReachTheStartedProgram) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const int leaky = ::open("/dev/null", O_WRONLY);  // no O_CLOEXEC
    ASSERT_GE(leaky, 0);
    const std::string script =
        "for fd in /proc/$$/fd/*; do n=${fd##*/}; case $n in 0|1|2|3|4) ;; *) "
        "[ \"$(readlink $fd)\" = /dev/null ] && echo leaked $n >&4;; esac; done; "
        "[ -e /proc/$$/fd/3 ] && echo three >&4; echo done >&4";
    const long pid = start_browser_process("/bin/sh", {"-c", script}, true, {{pair[1], 3}, {pair[1], 4}});
    ::close(pair[1]);
    const std::string report = read_report(pair[0]);
    EXPECT_EQ(report, "three\ndone\n");
    EXPECT_TRUE(wait_for_browser_process_exit(pid, 5s));
    end_browser_process(pid);
    ::close(pair[0]);
    ::close(leaky);
}

}  // namespace
}  // namespace varnix
