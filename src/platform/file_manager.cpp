#include "platform/file_manager.hpp"

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace varnix {

#ifdef _WIN32

namespace {

// Quotes one argument for CreateProcessW's command line (the MSVC runtime's parsing rules).
std::wstring quoted(const std::wstring& arg) {
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

bool start_wide(const std::vector<std::wstring>& argv) {
    if (argv.empty()) {
        return false;
    }
    std::wstring command_line;
    for (const std::wstring& arg : argv) {
        if (!command_line.empty()) {
            command_line.push_back(L' ');
        }
        command_line += quoted(arg);
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &info)) {
        return false;
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return true;
}

}  // namespace

bool start_detached_process(const std::vector<std::string>& argv) {
    std::vector<std::wstring> wide;
    for (const std::string& arg : argv) {
        wide.push_back(std::filesystem::path(arg).wstring());
    }
    return start_wide(wide);
}

bool start_opener(const std::vector<std::string>& argv, std::chrono::milliseconds) {
    return start_detached_process(argv);
}

bool reveal_in_file_manager(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        return false;
    }
    // explorer.exe takes "/select,<path>" as one argument; quoting the path part keeps blanks safe.
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    std::wstring command_line = L"explorer.exe /select," + quoted(path.wstring());
    if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &info)) {
        return false;
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return true;
}

#else

namespace {

// Starts the program; gives its pid, or 0 when it cannot be started.
pid_t spawn(const std::vector<std::string>& argv) {
    if (argv.empty() || argv.front().empty()) {
        return 0;
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    // glibc's posix_spawnp reports a failed exec (program missing) as its return value.
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        return 0;
    }
    return pid;
}

// Reaps the child whenever it ends so no zombie stays behind; nobody waits for it here.
void reap_in_background(pid_t pid) {
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace

bool start_detached_process(const std::vector<std::string>& argv) {
    const pid_t pid = spawn(argv);
    if (pid == 0) {
        return false;
    }
    reap_in_background(pid);
    return true;
}

bool start_opener(const std::vector<std::string>& argv, std::chrono::milliseconds verdict_limit) {
    const pid_t pid = spawn(argv);
    if (pid == 0) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + verdict_limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        if (done < 0 && errno != EINTR) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Still running: it found something to hand the folder to.
    reap_in_background(pid);
    return true;
}

bool reveal_in_file_manager(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        return false;
    }
    // xdg-open cannot select a file; opening its folder is the portable reveal.
    std::filesystem::path folder = std::filesystem::absolute(path, error).parent_path();
    if (error) {
        return false;
    }
    // xdg-open ends at once with a failure code when no file manager can be started.
    return start_opener({"xdg-open", folder.string()}, OPENER_VERDICT_LIMIT);
}

#endif

}  // namespace varnix
