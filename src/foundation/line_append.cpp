#include "foundation/line_append.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <system_error>

#include "platform/file_sync.hpp"

namespace varnix {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* step, int error) {
    throw std::system_error(error == 0 ? EIO : error, std::generic_category(), step);
}

}  // namespace

bool close_torn_line(const fs::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in.is_open()) {
        std::error_code ignored;
        if (!fs::exists(path, ignored)) {
            return false;
        }
        fail("cannot read the end of the file", errno);
    }
    const std::streamoff size = in.tellg();
    if (size <= 0) {
        return false;
    }
    char last = '\0';
    if (!in.seekg(size - 1).get(last)) {
        fail("cannot read the end of the file", errno);
    }
    in.close();
    if (last == '\n') {
        return false;
    }
    std::FILE* file = open_file(path, "a");
    if (file == nullptr) {
        fail("cannot open the file to end its torn line", errno);
    }
    const bool written = std::fputc('\n', file) != EOF && std::fflush(file) == 0;
    const int error = errno;
    if (std::fclose(file) != 0 || !written) {
        fail("cannot end the torn line", written ? errno : error);
    }
    return true;
}

void DurableLineAppender::append(const fs::path& target, std::string_view line) {
    // A FIFO would hold the open until a reader came, and a device (a link to /dev/null) would take
    // the line nowhere: neither is a file that keeps lines. A folder fails at the open, as before.
    std::error_code kind_error;
    const fs::file_status kind = fs::status(target, kind_error);
    if (fs::is_fifo(kind) || fs::is_character_file(kind) || fs::is_block_file(kind) || fs::is_socket(kind)) {
        whole_tail_.reset();
        fail("the file is not a regular file", EINVAL);
    }
    if (whole_tail_ != target) {
        whole_tail_.reset();
        close_torn_line(target);
        whole_tail_ = target;
    }
    // A buffer that holds the whole line, so that the flush hands it to the system in one write: with
    // the default buffer a line longer than a disk block goes out in pieces. It outlives the file,
    // which is closed on every path below. A line of megabytes (a long session's end) is not
    // copied: unbuffered, the stream hands the caller's text to the system in one write as well.
    const bool unbuffered = line.size() > LARGE_LINE_BYTES;
    const std::size_t buffer_size = std::max<std::size_t>(line.size() + 1, BUFSIZ);
    const auto buffer = unbuffered ? nullptr : std::make_unique_for_overwrite<char[]>(buffer_size);
    // Text mode: on Windows the line end becomes CR LF, as every reader of these files accepts.
    std::FILE* file = faulted("open") ? nullptr : open_file(target, "a");
    if (file == nullptr) {
        whole_tail_.reset();
        fail("cannot open the file", errno);
    }
    if (unbuffered) {
        std::setvbuf(file, nullptr, _IONBF, 0);
    } else {
        std::setvbuf(file, buffer.get(), _IOFBF, buffer_size);
    }
    // The length to fall back to when the append fails; unknown when it cannot be had. Read from
    // the open file, which costs no second walk of the path.
    const long size_before = std::fseek(file, 0, SEEK_END) == 0 ? std::ftell(file) : -1L;
    const std::optional<std::uintmax_t> intact_size =
        size_before >= 0 ? std::optional<std::uintmax_t>(static_cast<std::uintmax_t>(size_before)) : std::nullopt;
    int error = 0;
    const char* failed_step = nullptr;
    if (faulted("write")) {
        std::fwrite(line.data(), 1, line.size() / 2, file);
        std::fflush(file);
        error = EIO;
        failed_step = "cannot write the line";
    } else if (std::fwrite(line.data(), 1, line.size(), file) != line.size() || faulted("flush") ||
               std::fflush(file) != 0) {
        error = errno;
        failed_step = "cannot write the line";
    } else if (faulted("sync") || !sync_file_to_disk(file)) {
        error = errno;
        failed_step = "cannot sync the file";
    }
    if (std::fclose(file) != 0 && failed_step == nullptr) {
        error = errno;
        failed_step = "cannot close the file";
    }
    if (failed_step != nullptr) {
        // Whatever cannot be taken back is ended by the next append's look at the tail.
        whole_tail_.reset();
        std::error_code ignored;
        if (intact_size && fs::file_size(target, ignored) > *intact_size && !ignored) {
            fs::resize_file(target, *intact_size, ignored);
        }
        fail(failed_step, error);
    }
    if (size_before == 0) {
        // A new file's name must reach the disk too, or the synced line can vanish with it (an
        // empty file that was already there only costs one needless folder sync).
        sync_directory(target.parent_path());
    }
}

}  // namespace varnix
