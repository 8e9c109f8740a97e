// Starting one browser process and ending exactly that process, by its pid.
// Stateless; any thread may call these, each for a pid it started.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace varnix {

// A descriptor of ours that the browser gets as its descriptor `as`.
struct InheritedDescriptor {
    int fd;
    int as;
};

// Starts `executable` with `arguments` as its argument vector (no shell), its standard streams on
// the null device, in a process group of its own. The browser gets `inherited` and no other
// descriptor of this process, whatever its close-on-exec flags. Returns the pid. Throws
// std::system_error. With `end_with_this_thread` (tests), the OS kills the process when the calling
// thread ends, also when this process dies abnormally (Linux; elsewhere the flag has no effect).
long start_browser_process(const std::filesystem::path& executable,
                           const std::vector<std::string>& arguments,
                           bool end_with_this_thread = false,
                           const std::vector<InheritedDescriptor>& inherited = {});

// True while the process runs. An ended process stays uncollected until end_browser_process.
bool browser_process_running(long pid);

// Waits up to `timeout` for the process to end; true when it has.
bool wait_for_browser_process_exit(long pid, std::chrono::milliseconds timeout);

// Asks the process to end (SIGTERM), waits up to `grace`, then kills its process group (the helper
// processes it started) and collects it. Only ever for a pid returned by start_browser_process;
// call it once per started process, also when the process has already ended.
void end_browser_process(long pid, std::chrono::milliseconds grace = std::chrono::milliseconds{3000});

}  // namespace varnix
