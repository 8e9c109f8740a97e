// Naming the calling thread for the operating system (debuggers, process listings). Any thread.
#pragma once

#include <string>

namespace varnix {

// Where the OS limits the length (15 characters on Linux) the name is cut to fit. Does nothing
// when the OS refuses. The thread keeps the whole name for its own logs.
void set_current_thread_name(const std::string& name);

// The whole name last given to the calling thread by set_current_thread_name, or null. The text
// lives as long as the thread.
const std::string* given_current_thread_name();

}  // namespace varnix
