/*
 * Appends blocks to an unnamed temporary file and reads them back by offset. The file is opened by
 * the first append, and `end_` marks the end of the blocks fully written, so a failed write leaves
 * earlier blocks readable.
 */
#include "foundation/spill_file.hpp"

#include <limits>
#include <stdexcept>

namespace varnix {

std::optional<std::uint64_t> SpillFile::append(std::string_view bytes) {
    if (failed_)
        return std::nullopt;
    if (!file_) {
        file_.reset(std::tmpfile());
        end_ = 0;
        if (!file_) {
            failed_ = true;
            return std::nullopt;
        }
    }
    // Seeks each time because `read` moves the same file position; the size check comes first
    // because `fseek` takes a long.
    if (end_ + bytes.size() > static_cast<std::uint64_t>(std::numeric_limits<long>::max()) ||
        std::fseek(file_.get(), static_cast<long>(end_), SEEK_SET) != 0 ||
        std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) != bytes.size() ||
        // Written through now: a block the disk refused must not be taken as kept.
        std::fflush(file_.get()) != 0) {
        failed_ = true;
        return std::nullopt;
    }
    const std::uint64_t at = end_;
    end_ += bytes.size();
    return at;
}

std::string SpillFile::read(std::uint64_t offset, std::size_t size) const {
    std::string bytes(size, '\0');
    if (!file_ || offset + size > end_ || std::fseek(file_.get(), static_cast<long>(offset), SEEK_SET) != 0 ||
        std::fread(bytes.data(), 1, size, file_.get()) != size) {
        throw std::runtime_error("spill file: block unreadable");
    }
    return bytes;
}

// Offsets handed out earlier are void after this.
void SpillFile::clear() {
    file_.reset();
    end_ = 0;
    failed_ = false;
}

}  // namespace varnix
