// Naming the calling thread for the operating system (debuggers, process listings). Any thread.
#pragma once

#include <string>

namespace varnix {

// Where the OS limits the length (15 characters on Linux) the name is cut to fit. Does nothing
// when the OS refuses.
void set_current_thread_name(const std::string& name);

}  // namespace varnix
