#include "platform/single_instance.hpp"

#include "platform/environment.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace varnix {

namespace {

std::string errno_text(std::string_view what, int code) {
    return std::string(what) + ": " + std::strerror(code);
}

}  // namespace

SingleInstanceLock::SingleInstanceLock(std::optional<std::filesystem::path> folder) : folder_(std::move(folder)) {}

#ifdef _WIN32

SingleInstanceLock::~SingleInstanceLock() {
    if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
}

std::optional<std::filesystem::path> single_instance_lock_folder(std::string*) { return std::nullopt; }

std::string SingleInstanceLock::location() const { return std::string(SINGLE_INSTANCE_LOCK_NAME); }

SingleInstanceStatus SingleInstanceLock::acquire() {
    if (handle_ != nullptr) return SingleInstanceStatus::acquired;
    error_.clear();
    const std::string name(SINGLE_INSTANCE_LOCK_NAME);
    const std::wstring wide(name.begin(), name.end());
    HANDLE handle = CreateMutexW(nullptr, FALSE, wide.c_str());
    const DWORD last = GetLastError();
    if (handle == nullptr) {
        error_ = "CreateMutexW failed with error " + std::to_string(last);
        return SingleInstanceStatus::lock_failed;
    }
    if (last == ERROR_ALREADY_EXISTS) {
        CloseHandle(handle);
        return SingleInstanceStatus::held_elsewhere;
    }
    handle_ = handle;
    return SingleInstanceStatus::acquired;
}

#else

SingleInstanceLock::~SingleInstanceLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the flock
}

std::optional<std::filesystem::path> single_instance_lock_folder(std::string* error) {
    auto fail = [&](std::string text) -> std::optional<std::filesystem::path> {
        if (error != nullptr) *error = std::move(text);
        return std::nullopt;
    };
    if (const auto runtime = environment_variable("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
        struct stat info {};
        if (::stat(runtime->c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return std::filesystem::path(*runtime);
    }
    const uid_t uid = ::getuid();
    const std::filesystem::path folder = std::filesystem::path("/tmp") / ("varnix-" + std::to_string(uid));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text("mkdir " + folder.string(), errno));
    // A folder planted by someone else in /tmp must not hold our lock file.
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return fail(errno_text("lstat " + folder.string(), errno));
    if (!S_ISDIR(info.st_mode)) return fail(folder.string() + " is not a folder");
    if (info.st_uid != uid) return fail(folder.string() + " belongs to another user");
    if ((info.st_mode & 0077) != 0) return fail(folder.string() + " is open to other users");
    return folder;
}

std::string SingleInstanceLock::location() const {
    std::optional<std::filesystem::path> folder = folder_ ? folder_ : single_instance_lock_folder();
    return folder ? (*folder / SINGLE_INSTANCE_LOCK_NAME).string() : std::string(SINGLE_INSTANCE_LOCK_NAME);
}

SingleInstanceStatus SingleInstanceLock::acquire() {
    if (fd_ >= 0) return SingleInstanceStatus::acquired;
    error_.clear();
    std::optional<std::filesystem::path> folder = folder_;
    if (!folder) {
        folder = single_instance_lock_folder(&error_);
        if (!folder) return SingleInstanceStatus::lock_failed;
    }
    const std::filesystem::path path = *folder / SINGLE_INSTANCE_LOCK_NAME;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error_ = errno_text("open " + path.string(), errno);
        return SingleInstanceStatus::lock_failed;
    }
    int rc = 0;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int code = errno;
        ::close(fd);
        if (code == EWOULDBLOCK) return SingleInstanceStatus::held_elsewhere;
        error_ = errno_text("flock " + path.string(), code);
        return SingleInstanceStatus::lock_failed;
    }
    fd_ = fd;
    return SingleInstanceStatus::acquired;
}

#endif

}  // namespace varnix
