// Durability of written files: pushing an open file's data to stable storage, and making a rename
// inside a folder survive a power cut. Stateless; any thread may call these.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

namespace varnix {

// Opens `path` with a stdio `mode` ("wb", "ab", ...); null on failure with errno set. Takes the
// path's native form, so names outside the ANSI code page work where that matters.
std::FILE* open_file(const std::filesystem::path& path, const char* mode);

// Flushes the stdio buffer of `file` and asks the OS to write its data to disk.
// False when either step reports a failure (errno holds the reason).
bool sync_file_to_disk(std::FILE* file);

// Best effort: flushes the stdio buffer of `file` and starts the OS writing bytes [from, to) to disk
// without waiting, so a long file's final sync finds most of it written. Does nothing where the OS
// has no such operation.
void start_writeback(std::FILE* file, std::uint64_t from, std::uint64_t to);

// Best effort: records a rename inside `folder` on disk. Silently does nothing where the OS has no
// such operation or the folder cannot be opened.
void sync_directory(const std::filesystem::path& folder);

// Makes `folder` and each missing parent, outermost first, and syncs the parent of every folder it
// makes: a new folder's name is on disk before anything is written inside it, so a power cut cannot
// take it, and the files synced in it, away. `permissions` replaces the mode bits of each new
// folder. True when it made `folder` itself; an existing folder is fine. Sets `error` and stops at
// the first failure.
bool create_directories_synced(const std::filesystem::path& folder, std::error_code& error,
                               std::optional<std::filesystem::perms> permissions = std::nullopt);
// The same, throwing std::filesystem::filesystem_error.
bool create_directories_synced(const std::filesystem::path& folder,
                               std::optional<std::filesystem::perms> permissions = std::nullopt);

// Which file a path names and how it last changed: another file moved over the path shows another
// identity, a write in place another size or change time. Nothing when the path cannot be read.
struct FileVersion {
    std::uint64_t device = 0;
    std::uint64_t identity = 0;  // the file's number on its device, where the OS gives one
    std::uintmax_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;  // the file's status change (its creation on Windows)
    friend bool operator==(const FileVersion&, const FileVersion&) = default;
};
std::optional<FileVersion> file_version(const std::filesystem::path& path);

// Tests only: `observer` sees every folder sync_directory syncs, after the sync; null stops it.
using DirectorySyncObserver = void (*)(const std::filesystem::path& folder);
void observe_directory_syncs(DirectorySyncObserver observer);

}  // namespace varnix
