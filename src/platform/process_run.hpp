// Running a short helper program to completion under a time limit. Thread-safe.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace varnix {

// Runs `executable` (an absolute path, no PATH lookup, no shell) with exactly `arguments`, its
// input and output on the null device and no console window. Answers its exit code, or nothing
// when it cannot be started, is ended by a signal, or outlives `limit` (then it is killed and
// reaped before the call returns).
std::optional<int> run_process_with_limit(const std::filesystem::path& executable,
                                          const std::vector<std::string>& arguments,
                                          std::chrono::milliseconds limit);

}  // namespace varnix
