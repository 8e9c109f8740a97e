// The waits the trade runtime's page actions share: how long a switch of the trades panel's tab may
// take, and a pause on the calling thread.
#pragma once

#include <chrono>
#include <thread>

namespace varnix::tradeworks {

// Seconds the Opened/Closed divider tab may take to become the selected one.
inline constexpr double kDividerTabTimeout = 10.0;

// Sleeps `seconds` (nothing when not positive).
inline void pause_for(double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace varnix::tradeworks
