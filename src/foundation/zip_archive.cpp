/*
 * Opens a libzip handle, queues members on it and has libzip write them all in close(). add() and
 * add_file() each turn their input into a libzip source and hand it to add_source(), which adds
 * and sets up the member. The handle archive_ is set from a successful open until a successful
 * close, and the destructor reads it to tell whether an archive is still to be discarded.
 */
#include "foundation/zip_archive.hpp"

#include <zip.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <utility>

namespace varnix {

namespace {

// A regular file readable by all, writable by its owner, once unpacked.
constexpr zip_uint32_t ENTRY_MODE = 0100644;

}  // namespace

ZipArchiveWriter::ZipArchiveWriter(const std::filesystem::path& path, std::string what)
    : path_(path), what_(std::move(what)) {
    int code = 0;
    archive_ = zip_open(path.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (archive_ == nullptr) {
        // There is no handle to ask for the error, so its text is built from the code, and copied
        // before zip_error_fini frees it.
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw std::runtime_error("Could not create " + what_ + " " + path.string() + ": " + text);
    }
}

ZipArchiveWriter::~ZipArchiveWriter() {
    if (archive_ != nullptr) {
        // Also reached after a failed close(), since libzip then leaves the handle open.
        zip_discard(archive_);
    }
}

void ZipArchiveWriter::add(const std::string& name, std::string content, std::time_t mtime) {
    const std::string& kept = buffers_.emplace_back(std::move(content));
    // The final 0 tells libzip not to free the data, which buffers_ owns.
    zip_source_t* source = zip_source_buffer(archive_, kept.data(), kept.size(), 0);
    if (source == nullptr) {
        fail("add " + name);
    }
    add_source(name, source, mtime);
}

void ZipArchiveWriter::add_file(const std::string& name, const std::filesystem::path& path) {
    const auto written = std::chrono::file_clock::to_sys(std::filesystem::last_write_time(path));
    const std::time_t mtime = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(written));
    // A length of -1 takes the file to its end.
    zip_source_t* source = zip_source_file(archive_, path.string().c_str(), 0, -1);
    if (source == nullptr) {
        fail("add " + name);
    }
    add_source(name, source, mtime);
}

void ZipArchiveWriter::add_source(const std::string& name, zip_source_t* source, std::time_t mtime) {
    const zip_int64_t index = zip_file_add(archive_, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
        // libzip takes ownership of the source only when the add succeeds.
        zip_source_free(source);
        fail("add " + name);
    }
    const auto at = static_cast<zip_uint64_t>(index);
    // The mode sits in the upper 16 bits of the attributes: 0100644 becomes 0x81A40000.
    if (zip_set_file_compression(archive_, at, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_mtime(archive_, at, mtime, 0) != 0 ||
        zip_file_set_external_attributes(archive_, at, 0, ZIP_OPSYS_UNIX, ENTRY_MODE << 16) != 0) {
        fail("set up " + name);
    }
}

void ZipArchiveWriter::close() {
    // Counted first, because a successful zip_close frees the handle.
    const bool empty = zip_get_num_entries(archive_, 0) == 0;
    if (zip_close(archive_) != 0) {
        fail("write");
    }
    archive_ = nullptr;
    if (empty) {
        // libzip writes no file for an archive without members; an empty archive is its end record.
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out.write("PK\x05\x06", 4);
        out.write(std::string(18, '\0').data(), 18);
        if (!out.flush()) {
            throw std::runtime_error("Could not write " + what_ + " " + path_.string());
        }
    }
}

void ZipArchiveWriter::fail(const std::string& what) {
    throw std::runtime_error("Could not " + what + " in " + what_ + ": " + zip_strerror(archive_));
}

}  // namespace varnix
