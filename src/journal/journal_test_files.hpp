// Test-only: whole-file reads and writes of raw bytes, for fixtures of the journal's files.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace varnix::journal_test {

// Writes `bytes` as the whole file, creating its folder.
inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace varnix::journal_test
