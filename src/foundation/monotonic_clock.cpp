/*
 * Turns the steady clock's time since its epoch into fractional seconds.
 */
#include "foundation/monotonic_clock.hpp"

#include <chrono>

namespace varnix {

double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace varnix
