// A scratch file for data a component must keep but reads back only rarely (a session's records
// that go to the journal once, when the session ends): blocks are appended and read back by their
// offset, so they cost disk instead of memory. The file has no name (the system's temporary file,
// removed when it is closed or the program ends, however it ends).
//
// Not thread-safe: the owner serialises calls.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace varnix {

class SpillFile {
  public:
    // Where the block went; nothing when the file cannot be opened or written (the caller keeps
    // the block itself then).
    std::optional<std::uint64_t> append(std::string_view bytes);
    // The `size` bytes at `offset`; throws std::runtime_error when they cannot be read.
    std::string read(std::uint64_t offset, std::size_t size) const;
    // Drops the file; the next append starts a new one.
    void clear();
    std::uint64_t size() const { return end_; }

  private:
    struct Close {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    std::unique_ptr<std::FILE, Close> file_;
    std::uint64_t end_ = 0;
    bool failed_ = false;  // once a write fails, no more are tried until `clear`
};

}  // namespace varnix
