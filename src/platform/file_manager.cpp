#include "platform/file_manager.hpp"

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

bool start_detached_process(const std::vector<std::string>& argv) {
    if (argv.empty() || argv.front().empty()) {
        return false;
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
        return false;
    }
    // Reap the child whenever it ends so no zombie stays behind; nobody waits for it here.
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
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
    return start_detached_process({"xdg-open", folder.string()});
}

#endif

}  // namespace varnix
