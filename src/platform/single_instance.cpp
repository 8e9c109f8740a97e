/*
 * Takes a lock that one holder at a time can have, through a named mutex on Windows and an
 * exclusive flock on POSIX. On POSIX, acquire settles the folder, opens the lock file, checks that
 * it is a regular file and only then asks for the flock. The descriptor goes into fd_ after all of
 * that has succeeded, so fd_ >= 0 means the lock is held, and the failing exits after the open
 * close it again. The destructor releases the lock by closing the descriptor or handle.
 * DataFolderLock forwards to a SingleInstanceLock on POSIX.
 */
#include "platform/single_instance.hpp"

#include "platform/environment.hpp"
#include "platform/runtime_folder.hpp"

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

// Takes the code as a parameter so that callers can save errno first: building strings or closing
// a file may change it.
std::string errno_text(std::string_view what, int code) {
    return std::string(what) + ": " + std::strerror(code);
}

}  // namespace

SingleInstanceLock::SingleInstanceLock(std::optional<std::filesystem::path> folder) : folder_(std::move(folder)) {}

#ifdef _WIN32
DataFolderLock::DataFolderLock(std::filesystem::path folder) : folder_(std::move(folder)) {}
SingleInstanceStatus DataFolderLock::acquire() { return SingleInstanceStatus::acquired; }
const std::string& DataFolderLock::error() const { return error_; }
std::string DataFolderLock::location() const { return folder_.string(); }
#else
// folder_ is declared first and so initialised first; moving the path into it would leave lock_
// with an emptied one.
DataFolderLock::DataFolderLock(std::filesystem::path folder) : folder_(folder), lock_(std::move(folder)) {}
SingleInstanceStatus DataFolderLock::acquire() { return lock_.acquire(); }
const std::string& DataFolderLock::error() const { return lock_.error(); }
std::string DataFolderLock::location() const { return lock_.location(); }
#endif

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
    // Widening one character at a time is right only while the lock name is plain ASCII, as it is
    // now.
    const std::wstring wide(name.begin(), name.end());
    // The existence of the named object is the lock, so ownership is not requested (FALSE) and the
    // mutex is never waited on.
    HANDLE handle = CreateMutexW(nullptr, FALSE, wide.c_str());
    // Read at once: a successful CreateMutexW also tells through the last error whether the name
    // existed, and a later call could overwrite that.
    const DWORD last = GetLastError();
    if (handle == nullptr) {
        error_ = "CreateMutexW failed with error " + std::to_string(last);
        return SingleInstanceStatus::lock_failed;
    }
    if (last == ERROR_ALREADY_EXISTS) {
        // Keeping this handle would keep the mutex alive after its first holder ends, and later
        // starts would be refused.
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
    return user_runtime_folder(error);
}

std::string SingleInstanceLock::location() const {
    std::optional<std::filesystem::path> folder = folder_ ? folder_ : single_instance_lock_folder();
    return folder ? (*folder / SINGLE_INSTANCE_LOCK_NAME).string() : std::string(SINGLE_INSTANCE_LOCK_NAME);
}

SingleInstanceStatus SingleInstanceLock::acquire() {
    // Opening the file again would make a second open file description, which would conflict with
    // this object's own lock.
    if (fd_ >= 0) return SingleInstanceStatus::acquired;
    error_.clear();
    std::optional<std::filesystem::path> folder = folder_;
    if (!folder) {
        folder = single_instance_lock_folder(&error_);
        if (!folder) return SingleInstanceStatus::lock_failed;
    }
    const std::filesystem::path path = *folder / SINGLE_INSTANCE_LOCK_NAME;
    // Never blocks on a FIFO or a device planted at the name, and locks nothing but a regular file.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        const int code = errno;
        // With O_NOFOLLOW, open fails with ELOOP when the last part of the path is a symbolic
        // link.
        error_ = code == ELOOP ? "open " + path.string() + ": a symbolic link stands at its name"
                               : errno_text("open " + path.string(), code);
        return SingleInstanceStatus::lock_failed;
    }
    struct stat info {};
    // Asks the open descriptor, not the path, so the file examined is the one locked below even if
    // the name is replaced meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        error_ = "open " + path.string() + ": not a regular file";
        ::close(fd);
        return SingleInstanceStatus::lock_failed;
    }
    int rc = 0;
    do {
        // LOCK_NB turns waiting into EWOULDBLOCK. An interrupted call has decided nothing and is
        // repeated.
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int code = errno;
        ::close(fd);
        // error_ stays empty here, since a lock held by someone else is an answer and not a
        // failure.
        if (code == EWOULDBLOCK) return SingleInstanceStatus::held_elsewhere;
        error_ = errno_text("flock " + path.string(), code);
        return SingleInstanceStatus::lock_failed;
    }
    // The open descriptor is what holds the lock. The file stays on disk after release and blocks
    // nobody without a flock on it.
    fd_ = fd;
    return SingleInstanceStatus::acquired;
}

#endif

}  // namespace varnix
