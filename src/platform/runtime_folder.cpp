#include "platform/runtime_folder.hpp"

#include "platform/environment.hpp"
#include "platform/environment_edit.hpp"

#include <cerrno>
#include <cstring>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace varnix {

#ifdef _WIN32

std::optional<std::filesystem::path> user_runtime_folder(std::string*) { return std::nullopt; }
std::optional<std::filesystem::path> use_user_runtime_folder(std::string*) { return std::nullopt; }

#else

namespace {

std::optional<std::filesystem::path> refused(std::string* error, std::string text) {
    if (error != nullptr) *error = std::move(text);
    return std::nullopt;
}

// The session's folder when it is this user's own; a looser mode is narrowed, as the toolkit does.
std::optional<std::filesystem::path> session_runtime_folder() {
    const auto named = environment_variable("XDG_RUNTIME_DIR");
    if (!named || named->empty() || named->front() != '/') return std::nullopt;
    struct stat info {};
    if (::stat(named->c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) return std::nullopt;
    if ((info.st_mode & 0777) != 0700 && ::chmod(named->c_str(), 0700) != 0) return std::nullopt;
    return std::filesystem::path(*named);
}

}  // namespace

std::optional<std::filesystem::path> user_runtime_folder(std::string* error) {
    if (auto session = session_runtime_folder()) return session;
    const uid_t uid = ::getuid();
    const std::filesystem::path folder = std::filesystem::path("/tmp") / ("varnix-" + std::to_string(uid));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return refused(error, "mkdir " + folder.string() + ": " + std::strerror(errno));
    }
    // A folder planted by someone else in /tmp must not hold our sockets and lock file.
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return refused(error, "lstat " + folder.string() + ": " + std::strerror(errno));
    if (!S_ISDIR(info.st_mode)) return refused(error, folder.string() + " is not a folder");
    if (info.st_uid != uid) return refused(error, folder.string() + " belongs to another user");
    if ((info.st_mode & 0777) != 0700) {
        // Ours but looser (made under another umask): narrow it, or refuse it when that fails.
        if (::chmod(folder.c_str(), 0700) != 0) return refused(error, folder.string() + " is open to other users");
    }
    return folder;
}

std::optional<std::filesystem::path> use_user_runtime_folder(std::string* error) {
    auto folder = user_runtime_folder(error);
    if (folder && environment_variable("XDG_RUNTIME_DIR") != folder->string()) {
        set_environment_variable("XDG_RUNTIME_DIR", folder->c_str());
    }
    return folder;
}

#endif

}  // namespace varnix
