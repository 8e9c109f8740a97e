// Showing a file to the user in the system's file manager. Thread-safe; never waits for the
// started program.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace varnix {

// Reveals `path` in the file manager (Windows: explorer.exe "/select," path; elsewhere xdg-open on
// the containing folder). False when `path` is not an existing regular file or no program starts.
bool reveal_in_file_manager(const std::filesystem::path& path);

// Starts `argv[0]` (looked up on PATH) with exactly these arguments, no shell in between, and does
// not wait for it; the child is reaped in the background. False when the program cannot be started.
bool start_detached_process(const std::vector<std::string>& argv);

}  // namespace varnix
