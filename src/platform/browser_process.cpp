#include "platform/browser_process.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#ifdef _WIN32
#error "browser_process: the Windows implementation is not written yet"
#else
#include <fcntl.h>
#include <signal.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace varnix {

namespace {

// In the child, before exec: descriptors `first` to `last` (-1: all above `first`) are closed.
void close_descriptors(int first, int last) {
    if (last >= 0 && last < first) return;
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), last < 0 ? ~0u : static_cast<unsigned>(last), 0u) == 0) {
        return;
    }
#endif
    const long most = ::sysconf(_SC_OPEN_MAX);
    const long end = last >= 0 ? last + 1L : (most > 0 ? most : 65536L);
    for (long fd = first; fd < end; ++fd) ::close(static_cast<int>(fd));
}

}  // namespace

long start_browser_process(const std::filesystem::path& executable,
                           const std::vector<std::string>& arguments, bool end_with_this_thread,
                           const std::vector<InheritedDescriptor>& inherited) {
    std::vector<std::string> storage;
    storage.reserve(arguments.size() + 1);
    storage.push_back(executable.string());
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string exe = executable.string();

    // A pipe that closes on exec tells the parent whether exec worked.
    int status_pipe[2];
    if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot start " + exe);
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int err = errno;
        ::close(status_pipe[0]);
        ::close(status_pipe[1]);
        throw std::system_error(err, std::generic_category(), "cannot start " + exe);
    }
    if (pid == 0) {
        // Child: only async-signal-safe calls until exec.
        ::close(status_pipe[0]);
        ::setpgid(0, 0);  // its own group, so its helpers can be ended with it and with nothing else
#ifdef __linux__
        if (end_with_this_thread) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
        }
#else
        (void)end_with_this_thread;
        (void)parent;
#endif
        const int null_in = ::open("/dev/null", O_RDONLY);
        const int null_out = ::open("/dev/null", O_WRONLY);
        if (null_in >= 0) ::dup2(null_in, 0);
        if (null_out >= 0) {
            ::dup2(null_out, 1);
            ::dup2(null_out, 2);
        }
        // The inherited descriptors and the status pipe go above every target first, so no dup2
        // below overwrites one still to be placed; then everything else of ours is closed.
        int highest_target = 2;
        for (const auto& d : inherited) highest_target = std::max(highest_target, d.as);
        const std::size_t count = std::min<std::size_t>(inherited.size(), 8);
        int moved[8] = {};
        for (std::size_t i = 0; i < count; ++i) {
            moved[i] = ::fcntl(inherited[i].fd, F_DUPFD_CLOEXEC, highest_target + 1);
            if (moved[i] < 0) ::_exit(127);
        }
        const int status_fd = ::fcntl(status_pipe[1], F_DUPFD_CLOEXEC, highest_target + 1);
        if (status_fd < 0) ::_exit(127);
        for (int fd = 3; fd <= highest_target; ++fd) ::close(fd);
        for (std::size_t i = 0; i < count; ++i) {
            if (::dup2(moved[i], inherited[i].as) < 0) ::_exit(127);  // dup2 leaves close-on-exec off
        }
        close_descriptors(highest_target + 1, status_fd - 1);
        close_descriptors(status_fd + 1, -1);
        status_pipe[1] = status_fd;
        ::execve(exe.c_str(), argv.data(), environ);
        const int err = errno;
        [[maybe_unused]] auto n = ::write(status_pipe[1], &err, sizeof err);
        ::_exit(127);
    }
    ::close(status_pipe[1]);
    int child_errno = 0;
    ssize_t got;
    do {
        got = ::read(status_pipe[0], &child_errno, sizeof child_errno);
    } while (got < 0 && errno == EINTR);
    ::close(status_pipe[0]);
    if (got == static_cast<ssize_t>(sizeof child_errno)) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        throw std::system_error(child_errno, std::generic_category(), "cannot start " + exe);
    }
    return pid;
}

namespace {

// True once the child has ended; leaves it unreaped, so its pid (and so its process group id)
// cannot be handed to another process before end_browser_process has used it.
bool exited_unreaped(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        return errno == ECHILD ? ::kill(pid, 0) != 0 : false;
    }
    return info.si_pid == pid;
}

bool wait_exited(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exited_unreaped(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

bool browser_process_running(long pid) {
    return pid > 0 && !exited_unreaped(static_cast<pid_t>(pid));
}

bool wait_for_browser_process_exit(long pid, std::chrono::milliseconds timeout) {
    return pid <= 0 || wait_exited(static_cast<pid_t>(pid), timeout);
}

void end_browser_process(long pid, std::chrono::milliseconds grace) {
    if (pid <= 0) return;
    const auto p = static_cast<pid_t>(pid);
    if (!exited_unreaped(p)) {
        ::kill(p, SIGTERM);
        if (!wait_exited(p, grace)) {
            ::kill(p, SIGKILL);
            wait_exited(p, std::chrono::milliseconds(5000));
        }
    }
    // The leader is ended but not yet collected, so the group id is still ours: end its helpers.
    ::kill(-p, SIGKILL);
    int status = 0;
    ::waitpid(p, &status, 0);
}

}  // namespace varnix
