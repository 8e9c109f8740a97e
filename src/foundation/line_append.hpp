// Durable appends to an append-only line file (JSON Lines): each line is written, flushed and
// synced before the call returns, and a line torn by a crash never swallows the next one.
//
// A process killed mid-append can leave an unterminated fragment at the end of the file. Before
// the first append to a file (and again after any failed append) the writer looks at the file's
// last byte and, when it is not a line feed, ends the fragment with one, so the next line stands
// on its own and only the fragment is lost to readers.
//
// Not synchronised: the owner holds its file's lock around every call (the operational log its
// write lock, the trade journal its own).
#pragma once

#include <cerrno>
#include <filesystem>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

namespace varnix {

// When the file at `path` exists, is not empty and does not end in a line feed, appends one line
// break (text mode, like the lines themselves). True when it wrote one. Throws std::system_error
// when the file cannot be read or written; a missing file is no error.
bool close_torn_line(const std::filesystem::path& path);

class DurableLineAppender {
public:
    // Appends `line` (its line break included) to `target` in text mode: open, write, flush, sync,
    // close; a new file's folder entry is synced too. The folder must exist. On failure whatever
    // part of the line reached the file is taken back where the file's size was known, the next
    // append checks the tail again, and std::system_error (or a filesystem error) is thrown.
    void append(const std::filesystem::path& target, std::string_view line);

    // Lines longer than this go to the system from the caller's text, without a copy.
    static constexpr std::size_t LARGE_LINE_BYTES = std::size_t{1} << 20;

    // Fault tests only: called before each step ("open", "write", "flush", "sync"); true makes
    // the step fail as with EIO. A failing write first writes half of the line, as a short write
    // would.
    using FaultHook = std::function<bool(std::string_view step)>;
    void set_fault_hook(FaultHook hook) { fault_ = std::move(hook); }

private:
    bool faulted(std::string_view step) const {
        if (fault_ && fault_(step)) {
            errno = EIO;
            return true;
        }
        return false;
    }

    FaultHook fault_;
    // The file whose end was last seen to be a whole line; its tail needs no further look.
    std::optional<std::filesystem::path> whole_tail_;
};

}  // namespace varnix
