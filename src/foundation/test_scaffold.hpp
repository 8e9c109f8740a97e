// Test-only helpers: a process environment variable set for one scope, a fresh temporary folder
// removed at the end of the scope, a file's whole content read and written, the operational log's
// events of one type, and a file-size limit that makes a write fail midway as a full disk would.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/app_paths.hpp"
#include "foundation/json_line.hpp"

namespace varnix::testing_support {

// For a forked child of a test only: from now on, a write that would take any file past `bytes`
// fails with EFBIG, as on a full disk, instead of ending the process with SIGXFSZ.
inline void limit_file_size(std::uintmax_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    const rlimit tight{static_cast<rlim_t>(bytes), limit.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &tight);
}

// Takes limit_file_size back: files may grow as far as the process may ever let them.
inline void lift_file_size_limit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    const rlimit relaxed{limit.rlim_max, limit.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &relaxed);
}

inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The whole content of a file (of a regular file, the bytes it held when opened, so a file another
// process keeps appending to is read to an end); empty when it cannot be read. In one read: a
// character at a time, test code (built unoptimised) read 6 MB a second.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    const std::streamoff size = in.tellg();
    in.seekg(0);
    if (size <= 0) {  // not a regular file, or empty
        std::ostringstream text;
        text << in.rdbuf();
        return std::move(text).str();
    }
    std::string text(static_cast<std::size_t>(size), '\0');
    in.read(text.data(), size);
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

// Writes `bytes` as the whole file, making its folder first.
inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Sets (or, with nothing, unsets) an environment variable and puts the old value back on exit.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        set(value);
    }
    ~ScopedEnv() { set(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    std::string name_;
    std::optional<std::string> old_;
};

class TempFolder {
public:
    TempFolder() {
        std::random_device seed;
        path_ = std::filesystem::temp_directory_path() / ("varnix-test-" + std::to_string(seed()) + "-" +
                                                          std::to_string(seed()));
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

private:
    std::filesystem::path path_;
};

// The records of type `type` in the operational log under the current storage root, in order.
inline std::vector<nlohmann::ordered_json> events_of(std::string_view type) {
    std::vector<nlohmann::ordered_json> found;
    for (const auto& line : read_json_lines(logs_path({"operational_log.jsonl"}))) {
        if (line.record.value("event_type", "") == type) found.push_back(line.record);
    }
    return found;
}

}  // namespace varnix::testing_support
