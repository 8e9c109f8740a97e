/*
 * Opens, reads and lists files below a folder, with one implementation by path for Windows and one
 * by descriptors for POSIX. On POSIX the parent folders are walked first, the last name is opened
 * relative to the folder reached, and the type is then checked on the open handle. A ContainedFile
 * owns that handle from then on; a refusal gives back an object that is not open, or an empty
 * list. Moving hands the handle over and leaves -1 behind, which the destructor skips.
 */
#include "platform/contained_files.hpp"

#include <cerrno>
#include <utility>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace varnix {

namespace fs = std::filesystem;

ContainedFile::ContainedFile(ContainedFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

ContainedFile& ContainedFile::operator=(ContainedFile&& other) noexcept {
    if (this != &other) {
        // `dropped` takes the old handle and closes it at the end of this block, after the new one
        // is in place. Without it the old handle would be overwritten and leak.
        ContainedFile dropped(std::move(*this));
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

int ContainedFile::release() { return std::exchange(handle_, -1); }

// One read may give fewer bytes than asked, so the rest is asked for again: with 10 wanted and 6
// received, the next read takes 4 from `offset` + 6. Size 0 succeeds without reading. After a
// false the front of `buffer` may already be overwritten.
bool ContainedFile::read_exactly_at(char* buffer, std::size_t size, std::uint64_t offset) {
    for (std::size_t taken = 0; taken < size;) {
        const long long got = read_at(buffer + taken, size - taken, offset + taken);
        if (got <= 0) return false;
        taken += static_cast<std::size_t>(got);
    }
    return true;
}

#ifdef _WIN32

// No descriptor walk here: the same rules by path, each step tested before it is taken.
namespace {
bool contained_path(const fs::path& folder, const fs::path& relative, fs::path& path) {
    path = folder;
    std::error_code error;
    for (const fs::path& name : relative) {
        if (name == ".." || name == "." || name.empty()) return false;
        // A missing name is not a link, so it passes here; the callers find out when they test or
        // list the finished path.
        if (fs::is_symlink(fs::symlink_status(path / name, error))) return false;
        path /= name;
    }
    return true;
}
}  // namespace

ContainedFile::~ContainedFile() {
    if (handle_ >= 0) ::_close(handle_);
}

long long ContainedFile::read(char* buffer, std::size_t size) {
    return ::_read(handle_, buffer, static_cast<unsigned>(size));
}

long long ContainedFile::read_at(char* buffer, std::size_t size, std::uint64_t offset) {
    // This moves the position that read() continues from, so mixing the two calls changes where
    // the next read() starts.
    if (::_lseeki64(handle_, static_cast<__int64>(offset), SEEK_SET) < 0) return -1;
    return read(buffer, size);
}

std::optional<ContainedFile::Identity> ContainedFile::identity() const { return std::nullopt; }

ContainedFile open_contained_file(const fs::path& folder, const fs::path& relative) {
    ContainedFile file;
    fs::path path;
    std::error_code error;
    if (!contained_path(folder, relative, path) || !fs::is_regular_file(fs::symlink_status(path, error))) return file;
    // Binary mode keeps the bytes as stored; text mode would turn CR LF into LF and stop at a
    // Ctrl-Z.
    file.handle_ = ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY);
    return file;
}

ContainedFile open_regular_file(const fs::path& path) {
    ContainedFile file;
    std::error_code error;
    // fs::status follows a link, unlike the symlink_status used for contained files.
    if (!fs::is_regular_file(fs::status(path, error))) return file;
    file.handle_ = ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY);
    return file;
}

std::vector<std::string> contained_regular_files(const fs::path& folder, const fs::path& relative) {
    std::vector<std::string> names;
    fs::path path;
    std::error_code error;
    if (!contained_path(folder, relative, path)) return names;
    for (const fs::directory_entry& entry : fs::directory_iterator(path, error)) {
        if (fs::is_regular_file(entry.symlink_status(error))) names.push_back(entry.path().filename().string());
    }
    return names;
}

#else

namespace {

// The folder `relative` below `folder`, opened one name at a time without following a link; -1
// when a step is missing, a link or no folder.
int open_contained_folder(const fs::path& folder, const fs::path& relative) {
    // An empty folder means the current one, since opening "" fails. A link at `folder` itself is
    // followed; the ban on links begins with the names below it.
    int current = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const fs::path& name : relative) {
        if (current < 0) break;
        // An absolute name would make openat ignore `current` and start at the root. An empty name
        // comes from a trailing slash, as in "a/".
        if (name.empty() || name == "." || name == ".." || name.has_root_path()) {
            ::close(current);
            return -1;
        }
        // Each step starts from the open descriptor and not from a path, so renaming a folder
        // already passed cannot redirect the walk. The parent is closed whether or not this
        // succeeds; a failure leaves -1 for the loop test or the return.
        const int next = ::openat(current, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(current);
        current = next;
    }
    return current;
}

// `handle`, opened without blocking, back in blocking mode when it is a regular file; otherwise
// closed, and -1.
int regular_or_closed(int handle) {
    if (handle < 0) return -1;
    struct stat info {};
    if (::fstat(handle, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(handle);
        return -1;
    }
    // O_NONBLOCK was wanted just for the opening; whoever reads the handle later gets an ordinary
    // blocking descriptor.
    const int flags = ::fcntl(handle, F_GETFL);
    if (flags >= 0) ::fcntl(handle, F_SETFL, flags & ~O_NONBLOCK);
    return handle;
}

}  // namespace

ContainedFile::~ContainedFile() {
    if (handle_ >= 0) ::close(handle_);
}

long long ContainedFile::read(char* buffer, std::size_t size) {
    while (true) {
        const ssize_t got = ::read(handle_, buffer, size);
        // EINTR means a signal arrived before any byte was read, so the call is repeated and not
        // reported as a failure.
        if (got >= 0 || errno != EINTR) return got;
    }
}

long long ContainedFile::read_at(char* buffer, std::size_t size, std::uint64_t offset) {
    while (true) {
        const ssize_t got = ::pread(handle_, buffer, size, static_cast<off_t>(offset));
        if (got >= 0 || errno != EINTR) return got;
    }
}

std::optional<ContainedFile::Identity> ContainedFile::identity() const {
    struct stat info {};
    if (handle_ < 0 || ::fstat(handle_, &info) != 0) return std::nullopt;
    return Identity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                    static_cast<std::uint64_t>(info.st_size)};
}

ContainedFile open_contained_file(const fs::path& folder, const fs::path& relative) {
    ContainedFile file;
    if (!relative.has_filename() || relative.has_root_path()) return file;
    // For "a/b.txt" this walks to "a"; for "b.txt" the parent path is empty and the walk gives
    // `folder` itself.
    const int parent = open_contained_folder(folder, relative.parent_path());
    if (parent < 0) return file;
    const fs::path name = relative.filename();
    // The walk above saw just the parent's names, so the last one needs its own test; ".." is a
    // real folder entry that O_NOFOLLOW would let through.
    if (name == "." || name == "..") {
        ::close(parent);
        return file;
    }
    // Non-blocking: opening a FIFO must not wait for a writer; the type is checked right after.
    const int handle = ::openat(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    ::close(parent);
    file.handle_ = regular_or_closed(handle);
    return file;
}

ContainedFile open_regular_file(const fs::path& path) {
    ContainedFile file;
    file.handle_ = regular_or_closed(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    return file;
}

std::vector<std::string> contained_regular_files(const fs::path& folder, const fs::path& relative) {
    std::vector<std::string> names;
    const int handle = open_contained_folder(folder, relative);
    if (handle < 0) return names;
    // On success the listing owns `handle` and closedir closes it; on failure it is still ours to
    // close.
    DIR* listing = ::fdopendir(handle);
    if (listing == nullptr) {
        ::close(handle);
        return names;
    }
    while (const dirent* entry = ::readdir(listing)) {
        struct stat info {};
        // The entry is looked up in the listed folder itself, without following a link. "." and
        // ".." drop out as folders, and an entry deleted meanwhile fails the call and is skipped.
        if (::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) {
            names.emplace_back(entry->d_name);
        }
    }
    ::closedir(listing);
    return names;
}

#endif

}  // namespace varnix
