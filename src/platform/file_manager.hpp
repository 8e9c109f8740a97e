// Showing a file to the user in the system's file manager. Thread-safe; never waits for the
// started program.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace varnix {

// Reveals `path` in the file manager (Windows: explorer.exe "/select," path; elsewhere xdg-open on
// the containing folder). False when `path` is not an existing regular file, no program starts,
// or (xdg-open) it ends with a failure within OPENER_VERDICT_LIMIT, as it does when it finds no
// file manager; still running by then counts as shown.
inline constexpr std::chrono::milliseconds OPENER_VERDICT_LIMIT{1000};
bool reveal_in_file_manager(const std::filesystem::path& path);

// Starts `argv[0]` (looked up on PATH) with exactly these arguments, no shell in between, and does
// not wait for it; the child is reaped in the background. False when the program cannot be started.
bool start_detached_process(const std::vector<std::string>& argv);

// Starts it the same way and waits up to `verdict_limit` for its end: true when it ended with
// code 0 or still runs then, false when it cannot be started or ended with another code or signal.
bool start_opener(const std::vector<std::string>& argv, std::chrono::milliseconds verdict_limit);

}  // namespace varnix
