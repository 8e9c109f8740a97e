// Durability of written files: pushing an open file's data to stable storage, and making a rename
// inside a folder survive a power cut. Stateless; any thread may call these.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>

namespace varnix {

// Opens `path` with a stdio `mode` ("wb", "ab", ...); null on failure with errno set. Takes the
// path's native form, so names outside the ANSI code page work where that matters.
std::FILE* open_file(const std::filesystem::path& path, const char* mode);

// Flushes the stdio buffer of `file` and asks the OS to write its data to disk.
// False when either step reports a failure (errno holds the reason).
bool sync_file_to_disk(std::FILE* file);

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

// As sync_directory, telling whether the folder's entries are known to be on disk.
bool sync_directory_checked(const std::filesystem::path& folder);

// Swaps the files that `first` and `second` name, in one step. False, with `error` set and nothing
// changed, when it cannot be done (either is missing, the OS or file system cannot swap names).
bool exchange_files(const std::filesystem::path& first, const std::filesystem::path& second, std::error_code& error);

// Writes the text `produce` hands to its sink over the regular file at `path`, in place (its blocks
// used again, its length made the text's), and syncs the data to disk, but only when the file is
// still the one `expected` names (device and number), has no other name, and nothing else holds it
// open (no reader, in this process or another, can see the overwrite): false, with the file
// untouched, when any of that does not hold or cannot be known here. Throws
// std::filesystem::filesystem_error when a write or the sync fails part way (the file's content is
// then unknown).
using FileTextSink = std::function<void(std::string_view)>;
bool overwrite_unshared_file(const std::filesystem::path& path, const FileVersion& expected,
                             const std::function<void(const FileTextSink&)>& produce);

// Tests only: `observer` sees every folder sync_directory syncs, after the sync; null stops it.
using DirectorySyncObserver = void (*)(const std::filesystem::path& folder);
void observe_directory_syncs(DirectorySyncObserver observer);

}  // namespace varnix
