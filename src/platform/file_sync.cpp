/*
 * Gets written data, renames and new folders onto stable storage through the calls each system
 * offers, and reports when a file has changed. File functions empty the stdio buffer first, since
 * the kernel can only write out what it has received. Folder creation works from the outermost
 * missing parent inwards and syncs the parent after each step. The one piece of shared state is
 * the atomic observer pointer.
 */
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
#endif

namespace varnix {

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
#ifdef _WIN32
    const std::string narrow(mode);
    // Widens character by character, which is enough for ASCII modes such as "wb".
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

void start_writeback(std::FILE* file, std::uint64_t from, std::uint64_t to) {
    // An empty range must stop here: a length of 0 means "to the end of the file" to
    // sync_file_range, and the unsigned subtraction would wrap if to were below from.
    if (file == nullptr || to <= from || std::fflush(file) != 0) return;
#ifdef __linux__
    ::sync_file_range(::fileno(file), static_cast<off_t>(from), static_cast<off_t>(to - from), SYNC_FILE_RANGE_WRITE);
#endif
}

std::optional<FileVersion> file_version(const std::filesystem::path& path) {
#ifdef _WIN32
    struct _stat64 info {};
    if (::_wstat64(path.c_str(), &info) != 0) return std::nullopt;
    std::error_code error;
    const auto modified = std::filesystem::last_write_time(path, error);
    if (error) return std::nullopt;
    // The identity is fixed at 0 here, so a replaced file shows only through its device, size or
    // times.
    return FileVersion{static_cast<std::uint64_t>(info.st_dev), 0, static_cast<std::uintmax_t>(info.st_size),
                       static_cast<std::int64_t>(modified.time_since_epoch().count()),
                       static_cast<std::int64_t>(info.st_ctime) * 1000000000};
#else
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    constexpr std::int64_t kBillion = 1000000000;
    // Seconds and nanoseconds join into one number: 5 s and 20 ns become 5000000020.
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

void sync_directory(const std::filesystem::path& folder) {
#ifdef _WIN32
    (void)folder;  // NTFS journals the rename itself; there is no folder handle to sync.
#else
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    (void)::fsync(fd);
    ::close(fd);
#endif
    // Loaded once into a local, so a concurrent reset to null cannot fall between the test and the
    // call.
    if (const DirectorySyncObserver observer = g_directory_sync_observer.load()) observer(folder);
}

bool create_directories_synced(const std::filesystem::path& folder, std::error_code& error,
                               std::optional<std::filesystem::perms> permissions) {
    error.clear();
    if (folder.empty() || std::filesystem::is_directory(folder, error)) {
        error.clear();
        return false;
    }
    const std::filesystem::path parent = folder.parent_path();
    // A root path is its own parent, so the second test ends the recursion there.
    if (!parent.empty() && parent != folder) {
        // The result is ignored because false also means the parent already existed; only the
        // error tells of failure.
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
    // For the relative folder "a" the parent is empty, and sync_directory then opens ".".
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
