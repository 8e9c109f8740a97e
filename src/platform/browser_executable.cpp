/*
 * Finds a browser to start, lists the switches this machine needs and tells whether a profile
 * folder is taken. The file checks report through an error_code, so a folder that cannot be read
 * counts as a miss instead of throwing. Nothing is cached: a changed environment or disk shows at
 * the next call.
 */
#include "platform/browser_executable.hpp"

#include "platform/environment.hpp"

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace varnix {

namespace {

bool env_flag(const char* name) { return environment_variable(name) == "1"; }

}  // namespace

std::optional<std::filesystem::path> find_browser_executable() {
    std::error_code ec;
#ifdef _WIN32
    // The folder is the outer loop, so an Edge under PROGRAMFILES is taken before a Chrome under
    // LOCALAPPDATA.
    for (const char* base : {"PROGRAMFILES", "PROGRAMFILES(X86)", "LOCALAPPDATA"}) {
        const auto root_text = environment_variable(base);
        if (!root_text) continue;
        const char* root = root_text->c_str();
        for (const char* rel : {"Google\\Chrome\\Application\\chrome.exe",
                                "Chromium\\Application\\chrome.exe",
                                "Microsoft\\Edge\\Application\\msedge.exe"}) {
            std::filesystem::path candidate = std::filesystem::path(root) / rel;
            if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
        }
    }
    return std::nullopt;
#else
    const std::string path_env = environment_variable("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    std::string_view path = path_env;
    // Here the name is the outer loop: chromium in the last PATH folder wins over google-chrome in
    // the first.
    for (const char* name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable"}) {
        std::string_view rest = path;
        while (true) {
            const auto colon = rest.find(':');
            // With no colon left, substr takes the whole rest. For /a::/b the turns see /a, an
            // empty entry that is skipped, and /b.
            const std::string_view dir = rest.substr(0, colon);
            if (!dir.empty()) {
                std::filesystem::path candidate = std::filesystem::path(dir) / name;
                if (std::filesystem::is_regular_file(candidate, ec) &&
                    ::access(candidate.c_str(), X_OK) == 0) {
                    return candidate;
                }
            }
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    return std::nullopt;
#endif
}

std::vector<std::string> platform_browser_switches() {
    std::vector<std::string> switches;
#ifndef _WIN32
    if (::geteuid() == 0) switches.emplace_back("--no-sandbox");
#endif
    if (env_flag("VARNIX_BROWSER_HEADLESS")) {
        for (const char* s : {"--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                              "--disable-background-networking", "--disable-component-update",
                              "--disable-sync"}) {
            switches.emplace_back(s);
        }
    }
    return switches;
}

bool browser_profile_in_use(const std::filesystem::path& profile_dir) {
    std::error_code ec;
#ifdef _WIN32
    // Chromium keeps "lockfile" open without sharing while it runs.
    const std::filesystem::path lock = profile_dir / "lockfile";
    if (!std::filesystem::exists(lock, ec)) return false;
    // Share mode 0 makes this open fail while another process has the file open, and any failure
    // counts as in use. A leftover lock file that nobody holds opens normally, so it does not
    // block the profile.
    HANDLE h = CreateFileW(lock.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return true;
    CloseHandle(h);
    return false;
#else
    // SingletonLock is a symlink to "<hostname>-<pid>" while a browser runs on the profile.
    const std::filesystem::path target = std::filesystem::read_symlink(profile_dir / "SingletonLock", ec);
    if (ec) return false;
    const std::string text = target.string();
    // The last dash is the split, as host names may hold dashes too: my-pc-4321 gives host my-pc
    // and pid 4321.
    const auto dash = text.rfind('-');
    if (dash == std::string::npos) return false;
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && text.substr(0, dash) != host) {
        return true;  // held by another machine sharing the folder: leave it alone
    }
    long pid = 0;
    try {
        pid = std::stol(text.substr(dash + 1));
    } catch (const std::exception&) {
        return false;
    }
    // Signal 0 sends nothing and only asks whether the pid exists; EPERM means it does, but under
    // another user. Zero and negative values would address process groups, so they are ruled out
    // first.
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
#endif
}

}  // namespace varnix
