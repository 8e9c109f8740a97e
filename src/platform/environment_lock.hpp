// The one lock of this process's environment, shared by its readers and its changes.
#pragma once

#include <mutex>

namespace varnix {

std::mutex& environment_mutex();

}  // namespace varnix
