/*
 * Sleeps on the calling thread and adds the duration measured on the steady clock to a
 * thread-local total.
 */
#include "foundation/prescribed_pause.hpp"

#include <chrono>
#include <thread>

namespace varnix {

void prescribed_pause(double seconds) {
    // Written as a negation so that NaN returns here too.
    if (!(seconds > 0)) return;
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    prescribed_pause_tally() += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

double& prescribed_pause_tally() {
    thread_local double seconds = 0.0;
    return seconds;
}

}  // namespace varnix
