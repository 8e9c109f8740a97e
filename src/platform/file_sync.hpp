// Durability of written files: pushing an open file's data to stable storage, and making a rename
// inside a folder survive a power cut. Stateless; any thread may call these.
#pragma once

#include <cstdio>
#include <filesystem>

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

}  // namespace varnix
