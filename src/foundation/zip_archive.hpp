// Writes one ZIP archive through libzip: each member Deflate-compressed at the default level and
// stamped with its own modification time; no folder entries, no archive comment. Nothing reaches
// the file before close(); an archive never closed is discarded. An archive without members is
// written as an empty archive.
#pragma once

#include <ctime>
#include <filesystem>
#include <list>
#include <string>

struct zip;
struct zip_source;

namespace varnix {

class ZipArchiveWriter {
public:
    // Creates (or truncates) the archive at `path`. `what` names the archive in error messages
    // ("diagnostic report"). Throws std::runtime_error when it cannot be created.
    ZipArchiveWriter(const std::filesystem::path& path, std::string what);
    ~ZipArchiveWriter();
    ZipArchiveWriter(const ZipArchiveWriter&) = delete;
    ZipArchiveWriter& operator=(const ZipArchiveWriter&) = delete;

    // A member from memory.
    void add(const std::string& name, std::string content, std::time_t mtime);
    // A member read from the file at `path` when the archive is closed, so it is never held whole
    // in memory; it carries the file's modification time. Throws when the file cannot be queried.
    void add_file(const std::string& name, const std::filesystem::path& path);
    // Writes the archive. Throws std::runtime_error on failure.
    void close();

private:
    void add_source(const std::string& name, struct zip_source* source, std::time_t mtime);
    [[noreturn]] void fail(const std::string& what);

    struct zip* archive_ = nullptr;
    std::filesystem::path path_;
    std::string what_;
    // libzip reads the buffers at close time; a list keeps each one where it is.
    std::list<std::string> buffers_;
};

}  // namespace varnix
