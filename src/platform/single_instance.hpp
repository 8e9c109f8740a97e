// The system-wide single-instance lock. Windows: the named mutex. POSIX: an exclusive flock on a
// lock file in the user's runtime folder, which the kernel releases when the process ends, so a
// crashed instance never blocks the next one. One lock object per holder; not thread-safe.
//
// A runtime folder is the environment's to choose (two sessions of one user may have two), so on
// POSIX the data folder holds a lock of its own as well: one program per data folder, whatever
// runtime folder each was started with.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varnix {

inline constexpr std::string_view SINGLE_INSTANCE_LOCK_NAME = "Varnix.Varnix.SingleInstance";

enum class SingleInstanceStatus {
    acquired,        // this holder is the first; the lock is held until release or process end
    held_elsewhere,  // another instance holds the lock
    lock_failed,     // the lock could not be created at all; `error()` says why
};

class SingleInstanceLock {
public:
    // `folder` replaces the user's runtime folder (tests); the lock file's name is the lock name.
    explicit SingleInstanceLock(std::optional<std::filesystem::path> folder = std::nullopt);
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

    // Tries once, never waits. Calling again after `acquired` answers `acquired` again.
    SingleInstanceStatus acquire();
    // The reason of the last `lock_failed`, empty otherwise.
    const std::string& error() const { return error_; }
    // Where the lock lives (the lock file on POSIX, the mutex name on Windows).
    std::string location() const;

private:
    std::optional<std::filesystem::path> folder_;
    std::string error_;
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

// The lock of one data folder: the same exclusive flock on `folder`/SINGLE_INSTANCE_LOCK_NAME. On
// Windows the named mutex already admits one program per user session, and this lock is always
// acquired. One lock object per holder; not thread-safe.
class DataFolderLock {
public:
    explicit DataFolderLock(std::filesystem::path folder);
    SingleInstanceStatus acquire();
    const std::string& error() const;
    std::string location() const;

private:
    std::filesystem::path folder_;
#ifndef _WIN32
    SingleInstanceLock lock_;
#else
    std::string error_;
#endif
};

// The user's runtime folder for the lock (runtime_folder.hpp's `user_runtime_folder`). Windows: not used (the mutex lives in the session namespace). Nothing on failure.
std::optional<std::filesystem::path> single_instance_lock_folder(std::string* error = nullptr);

}  // namespace varnix
