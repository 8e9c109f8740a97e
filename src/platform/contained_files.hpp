// Reading files of a folder that someone else filled (a data folder copied from a user): every
// path below the folder is walked one name at a time and no link is followed, so nothing outside
// the folder is reached; only regular files and folders are opened, so a FIFO, a device or a socket
// in place of a file never blocks or floods the reader. Stateless; any thread may call these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace varnix {

// An open regular file, closed with the object.
class ContainedFile {
public:
    ContainedFile() = default;
    ContainedFile(ContainedFile&& other) noexcept;
    ContainedFile& operator=(ContainedFile&& other) noexcept;
    ContainedFile(const ContainedFile&) = delete;
    ContainedFile& operator=(const ContainedFile&) = delete;
    ~ContainedFile();

    bool is_open() const { return handle_ >= 0; }
    // Up to `size` bytes into `buffer`; 0 at the end, -1 on a read failure.
    long long read(char* buffer, std::size_t size);
    // The same from `offset` on (no position is shared with read on POSIX).
    long long read_at(char* buffer, std::size_t size, std::uint64_t offset);
    // All `size` bytes from `offset` on; false when the file ends or a read fails before them.
    bool read_exactly_at(char* buffer, std::size_t size, std::uint64_t offset);
    // The OS handle (a file descriptor), for readers that take one; -1 when not open.
    int handle() const { return handle_; }
    // Gives the handle up: the caller closes it.
    int release();
    // Which file this is (its device and node) and its size now: one identity at two moments is
    // the same file, not another one renamed over its name. Nothing where the system does not
    // tell the node.
    struct Identity {
        std::uint64_t device = 0;
        std::uint64_t node = 0;
        std::uint64_t size = 0;
    };
    std::optional<Identity> identity() const;

private:
    friend ContainedFile open_contained_file(const std::filesystem::path&, const std::filesystem::path&);
    friend ContainedFile open_regular_file(const std::filesystem::path&);
    int handle_ = -1;
};

// `relative` (names below `folder`, no "..") opened for reading when every folder on the way is a
// real folder and the last name is a regular file, none of them a link. Not open otherwise
// (missing, a link, not a regular file, not readable, or a "..").
ContainedFile open_contained_file(const std::filesystem::path& folder, const std::filesystem::path& relative);

// The file at `path` (a link followed) opened for reading when it is a regular file: a FIFO, a
// device, a socket or a folder is never opened to be read, and opening one never waits. Not open
// otherwise (missing, not a regular file, not readable).
ContainedFile open_regular_file(const std::filesystem::path& path);

// The names of the regular files (not links) directly in `folder`/`relative`, reached the same
// way; empty when the folder cannot be reached or listed.
std::vector<std::string> contained_regular_files(const std::filesystem::path& folder,
                                                 const std::filesystem::path& relative);

}  // namespace varnix
