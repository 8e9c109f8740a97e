/*
 * Runs helper programs under a time limit and, on POSIX, finds and ends processes by reading
 * /proc. A run starts the child with null standard streams, polls for its end and kills it at the
 * deadline. The searches read each numeric /proc entry through the same helpers, which give empty
 * results for a process that has gone. The pids found among this process's children can be passed
 * on to be terminated and reaped.
 */
#include "platform/process_run.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace varnix {

#ifdef _WIN32

std::optional<int> run_process_with_limit(const std::filesystem::path& executable,
                                          const std::vector<std::string>& arguments,
                                          std::chrono::milliseconds limit) {
    std::wstring command = L"\"" + executable.wstring() + L"\"";
    for (const std::string& argument : arguments) {
        command += L" \"" + std::wstring(argument.begin(), argument.end()) + L"\"";
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    // CreateProcessW may modify the command line in place, so it gets the string's writable
    // buffer.
    if (!CreateProcessW(executable.wstring().c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &process)) {
        return std::nullopt;
    }
    CloseHandle(process.hThread);
    std::optional<int> result;
    if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0) {
        DWORD code = 0;
        if (GetExitCodeProcess(process.hProcess, &code)) result = static_cast<int>(code);
    } else {
        TerminateProcess(process.hProcess, 1);
        // Termination is asynchronous; this wait makes sure the process has ended before its
        // handle is closed.
        WaitForSingleObject(process.hProcess, INFINITE);
    }
    CloseHandle(process.hProcess);
    return result;
}

#else

std::optional<int> run_process_with_limit(const std::filesystem::path& executable,
                                          const std::vector<std::string>& arguments,
                                          std::chrono::milliseconds limit) {
    std::vector<std::string> argv_text;
    argv_text.push_back(executable.string());
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // Pointers are taken only once argv_text is complete, as a later push_back could move the
    // strings and leave them dangling.
    for (std::string& text : argv_text) argv.push_back(text.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself; no child is left to reap in this case.
    if (spawned != 0) return std::nullopt;

    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        // With WNOHANG the call returns 0 while the child still runs, and the loop goes on to the
        // deadline test. Polling before that test means a child that has already ended still
        // yields its exit code, even when the limit has just passed.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);  // our own child, by its pid
            // The blocking wait collects the killed child so that it does not stay a zombie; an
            // interrupted wait is repeated.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return std::nullopt;
}


namespace {

std::string lowered(std::string text) {
    // Taking the character as unsigned matters: tolower is undefined for negative values other
    // than EOF.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A process file's text, "" when it cannot be read. A process that ends between the listing and
// the read leaves a file whose read fails (ESRCH): it counts as gone, it does not fail the scan.
std::string process_file_text(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // A failed read drops what was gathered so far, so callers never parse half a file.
            if (n < 0) text.clear();
            break;
        }
    }
    ::close(fd);
    return text;
}

// "<pid> (<comm>) <state> <ppid> ...": the comm may hold spaces and parentheses, so read after the last ')'.
std::optional<int> parent_of(const std::filesystem::path& proc_entry) {
    const std::string text = process_file_text(proc_entry / "stat");
    // For "42 (a) b) S 7" the last parenthesis leaves " S 7", giving state S and parent 7; the
    // first one would leave " b) S 7" and misread the state.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    char state = 0;
    int parent = 0;
    // A zombie gives nothing, like a process that is gone, so both searches pass over it.
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) != 2 || state == 'Z') return std::nullopt;
    return parent;
}

std::string program_name(const std::filesystem::path& proc_entry) {
    const std::string cmdline = process_file_text(proc_entry / "cmdline");
    // Arguments in cmdline are separated by null bytes: "/usr/bin/tool", a null and "-x" give
    // "tool". An empty cmdline gives an empty name.
    return std::filesystem::path(cmdline.substr(0, cmdline.find('\0'))).filename().string();
}

}  // namespace

std::vector<int> own_child_processes_named(const std::vector<std::string>& names) {
    std::vector<std::string> wanted;
    for (const auto& name : names) wanted.push_back(lowered(name));
    std::vector<int> found;
    const int self = static_cast<int>(::getpid());
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string id = entry.path().filename().string();
        if (id.empty() || !std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isdigit(c); })) continue;
        // An empty optional never equals a number, so entries that have gone or are zombies are
        // skipped here too.
        if (parent_of(entry.path()) != self) continue;
        if (std::find(wanted.begin(), wanted.end(), lowered(program_name(entry.path()))) == wanted.end()) continue;
        found.push_back(std::stoi(id));
    }
    std::sort(found.begin(), found.end());
    return found;
}

bool process_running_named(const std::string& name) {
    std::string wanted = lowered(name);
    // "Tool.exe" becomes "tool", while a bare ".exe" has only four characters and stays whole.
    if (wanted.size() > 4 && wanted.ends_with(".exe")) wanted.resize(wanted.size() - 4);
    if (wanted.empty()) return false;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string id = entry.path().filename().string();
        if (id.empty() || !std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isdigit(c); })) continue;
        if (!parent_of(entry.path())) continue;  // gone or a zombie
        std::string running = lowered(program_name(entry.path()));
        if (running.size() > 4 && running.ends_with(".exe")) running.resize(running.size() - 4);
        if (running == wanted) return true;
    }
    return false;
}

// Children are handled one after another, each with its own grace period: three that ignore the
// request take about 9 seconds at the default of 3000 ms.
int end_own_child_processes(const std::vector<int>& pids, std::chrono::milliseconds grace) {
    int ended = 0;
    for (const int pid : pids) {
        // kill treats zero and negative numbers as process groups or as every process it may
        // signal, so only positive pids may reach it.
        if (pid <= 0 || ::kill(pid, SIGTERM) != 0) continue;
        const auto deadline = std::chrono::steady_clock::now() + grace;
        int status = 0;
        for (;;) {
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            // Any wait error but an interruption also ends the loop, for instance when the child
            // has already been reaped elsewhere.
            if (done == pid || (done < 0 && errno != EINTR)) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid, SIGKILL);
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ++ended;
    }
    return ended;
}

#endif

}  // namespace varnix
