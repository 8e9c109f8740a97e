#include "platform/file_sync.hpp"

#include <atomic>
#include <string>

#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#endif

namespace varnix {

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
#ifdef _WIN32
    const std::string narrow(mode);
    const std::wstring wide_mode(narrow.begin(), narrow.end());
    return ::_wfopen(path.c_str(), wide_mode.c_str());
#else
    // Close-on-exec, so no started program inherits a file of ours.
    return std::fopen(path.c_str(), (std::string(mode) + "e").c_str());
#endif
}

bool sync_file_to_disk(std::FILE* file) {
    if (file == nullptr || std::fflush(file) != 0) {
        return false;
    }
#ifdef _WIN32
    return _commit(_fileno(file)) == 0;
#else
    return ::fsync(::fileno(file)) == 0;
#endif
}

std::optional<FileVersion> file_version(const std::filesystem::path& path) {
#ifdef _WIN32
    struct _stat64 info {};
    if (::_wstat64(path.c_str(), &info) != 0) return std::nullopt;
    std::error_code error;
    const auto modified = std::filesystem::last_write_time(path, error);
    if (error) return std::nullopt;
    return FileVersion{static_cast<std::uint64_t>(info.st_dev), 0, static_cast<std::uintmax_t>(info.st_size),
                       static_cast<std::int64_t>(modified.time_since_epoch().count()),
                       static_cast<std::int64_t>(info.st_ctime) * 1000000000};
#else
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    constexpr std::int64_t kBillion = 1000000000;
    return FileVersion{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                       static_cast<std::uintmax_t>(info.st_size),
                       static_cast<std::int64_t>(info.st_mtim.tv_sec) * kBillion + info.st_mtim.tv_nsec,
                       static_cast<std::int64_t>(info.st_ctim.tv_sec) * kBillion + info.st_ctim.tv_nsec};
#endif
}

namespace {

std::atomic<DirectorySyncObserver> g_directory_sync_observer{nullptr};

}  // namespace

void observe_directory_syncs(DirectorySyncObserver observer) { g_directory_sync_observer.store(observer); }

void sync_directory(const std::filesystem::path& folder) { (void)sync_directory_checked(folder); }

bool sync_directory_checked(const std::filesystem::path& folder) {
    bool synced = true;
#ifdef _WIN32
    (void)folder;  // NTFS journals the rename itself; there is no folder handle to sync.
#else
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    synced = ::fsync(fd) == 0;
    ::close(fd);
#endif
    if (const DirectorySyncObserver observer = g_directory_sync_observer.load()) observer(folder);
    return synced;
}

bool exchange_files(const std::filesystem::path& first, const std::filesystem::path& second, std::error_code& error) {
    error.clear();
#ifdef __linux__
    if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0) return true;
    error = std::error_code(errno, std::generic_category());
#else
    (void)first;
    (void)second;
    error = std::make_error_code(std::errc::operation_not_supported);
#endif
    return false;
}

bool overwrite_unshared_file(const std::filesystem::path& path, const FileVersion& expected,
                             const std::function<void(const FileTextSink&)>& produce) {
#ifdef __linux__
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
        static_cast<std::uint64_t>(info.st_dev) != expected.device ||
        static_cast<std::uint64_t>(info.st_ino) != expected.identity) {
        ::close(fd);
        return false;
    }
    // A write lease is granted only while no other open file holds the file. Whoever opens it
    // meanwhile waits until the lease is given up; the break is told by a signal that is ignored
    // unless handled, and to no process at all once the owner is cleared.
    if (::fcntl(fd, F_SETSIG, SIGURG) != 0 || ::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
        ::close(fd);
        return false;
    }
    (void)::fcntl(fd, F_SETOWN, 0);
    const auto fail = [&](int error) {
        (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
        ::close(fd);
        throw std::filesystem::filesystem_error("Unable to write the file in place", path,
                                                std::error_code(error == 0 ? EIO : error, std::generic_category()));
    };
    off_t offset = 0;
    int write_error = 0;
    produce([&](std::string_view piece) {
        while (!piece.empty() && write_error == 0) {
            const ssize_t written = ::pwrite(fd, piece.data(), piece.size(), offset);
            if (written < 0) {
                if (errno == EINTR) continue;
                write_error = errno;
                break;
            }
            offset += written;
            piece.remove_prefix(static_cast<std::size_t>(written));
        }
    });
    if (write_error != 0) fail(write_error);
    if (::ftruncate(fd, offset) != 0 || ::fdatasync(fd) != 0) fail(errno);
    (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
    if (::close(fd) != 0) {
        throw std::filesystem::filesystem_error("Unable to write the file in place", path,
                                                std::error_code(errno, std::generic_category()));
    }
    return true;
#else
    (void)path;
    (void)expected;
    (void)produce;
    return false;
#endif
}

bool create_directories_synced(const std::filesystem::path& folder, std::error_code& error,
                               std::optional<std::filesystem::perms> permissions) {
    error.clear();
    if (folder.empty() || std::filesystem::is_directory(folder, error)) {
        error.clear();
        return false;
    }
    const std::filesystem::path parent = folder.parent_path();
    if (!parent.empty() && parent != folder) {
        create_directories_synced(parent, error, permissions);
        if (error) return false;
    }
    if (!std::filesystem::create_directory(folder, error)) {
        return false;  // a failure (error set), or made meanwhile by another thread
    }
    if (permissions) {
        std::filesystem::permissions(folder, *permissions, std::filesystem::perm_options::replace, error);
        if (error) return false;
    }
    sync_directory(parent);
    return true;
}

bool create_directories_synced(const std::filesystem::path& folder, std::optional<std::filesystem::perms> permissions) {
    std::error_code error;
    const bool made = create_directories_synced(folder, error, permissions);
    if (error) throw std::filesystem::filesystem_error("cannot create directory", folder, error);
    return made;
}

}  // namespace varnix
