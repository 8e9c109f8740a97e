/*
 * The handler does no more than write the signal's number to a pipe; the main program picks it up
 * later with an ordinary read, outside signal context.
 */
#include "platform/exit_signals.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace varnix {

namespace {

int g_pipe[2] = {-1, -1};

void on_exit_signal(int number) {
    // The handler may interrupt code that is about to look at errno, so write must not leave its
    // own value there.
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const auto written = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

int install_exit_signal_pipe() {
    if (g_pipe[0] >= 0) return g_pipe[0];
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot make the exit signal pipe");
    }
    struct sigaction action {};
    action.sa_handler = &on_exit_signal;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(number, &action, nullptr);
    return g_pipe[0];
}

int take_exit_signal() {
    if (g_pipe[0] < 0) return 0;
    unsigned char byte = 0;
    // An empty pipe fails at once instead of waiting, which gives 0.
    return ::read(g_pipe[0], &byte, 1) == 1 ? byte : 0;
}

}  // namespace varnix
