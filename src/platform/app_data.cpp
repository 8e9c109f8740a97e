/*
 * Answers where the user's data, the home folder and the running program lie, with a Windows and a
 * POSIX branch in each lookup. The folder functions try their sources in a fixed order and return
 * the first that gives a value, without checking that the folder exists. executable_path() keeps
 * the first answer of look_up_executable_path(), found or not, for the whole process.
 */
#include "platform/app_data.hpp"

#include <string>
#include <system_error>
#include <vector>

#include "platform/environment.hpp"

#ifdef _WIN32
#include <shlobj.h>
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace varnix {

std::optional<std::filesystem::path> local_app_data_folder() {
#ifdef _WIN32
    for (const char* name : {"LOCALAPPDATA", "APPDATA"}) {
        if (const auto value = environment_text(name)) {
            // u8path takes the bytes as UTF-8; on Windows a path built straight from a narrow
            // string would read them in the system code page.
            return std::filesystem::u8path(*value);
        }
    }
    return std::nullopt;
#else
    if (const auto value = environment_text("XDG_DATA_HOME")) {
        return std::filesystem::path(*value);
    }
    if (const auto home = environment_text("HOME")) {
        return std::filesystem::path(*home) / ".local" / "share";
    }
    return std::nullopt;
#endif
}

std::filesystem::path user_home_folder() {
#ifdef _WIN32
    if (const auto value = environment_text("USERPROFILE")) {
        return std::filesystem::u8path(*value);
    }
    PWSTR folder = nullptr;
    std::filesystem::path result;
    if (::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &folder) == S_OK) {
        result = std::filesystem::path(folder);
    }
    ::CoTaskMemFree(folder);
    return result;
#else
    if (const auto home = environment_text("HOME")) {
        return std::filesystem::path(*home);
    }
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no fixed limit, and 16384 bytes serve then. The entry's strings
    // point into this buffer, so the path must be built from pw_dir before the buffer goes.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A return of 0 is not enough: an unknown user id can also give 0, with found left null.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
        return std::filesystem::path(found->pw_dir);
    }
    return {};
#endif
}

namespace {

std::optional<std::filesystem::path> look_up_executable_path() {
#ifdef _WIN32
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return std::nullopt;
        }
        // A filled buffer means the path was cut off, so 260 characters are retried with 520. Only
        // a length below the size proves the path whole.
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
#else
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || path.empty()) {
        return std::nullopt;
    }
    return path;
#endif
}

}  // namespace

std::optional<std::filesystem::path> executable_path() {
    // A process's executable does not move while it runs; asking the OS once keeps the per-event
    // cost of the log (which reads the metadata beside the program) small.
    static const std::optional<std::filesystem::path> path = look_up_executable_path();
    return path;
}

}  // namespace varnix
