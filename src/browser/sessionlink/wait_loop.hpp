// The one polling loop of the session backend's waits: attempt, return a satisfying result at once,
// stop at the deadline (monotonic clock), else sleep the smaller of 50 ms and the time left.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace varnix::sessionlink_detail {

inline constexpr std::chrono::milliseconds POLL_INTERVAL{50};

// Every call makes at least one attempt; a limit of 0 or below makes exactly one.
template <class Attempt, class Done>
auto poll_until(double timeout_seconds, Attempt&& attempt, Done&& done) -> decltype(attempt()) {
    using clock = std::chrono::steady_clock;
    const auto deadline =
        clock::now() + std::chrono::duration_cast<clock::duration>(
                           std::chrono::duration<double>(std::max(0.0, timeout_seconds)));
    for (;;) {
        auto result = attempt();
        if (done(result)) return result;
        const auto now = clock::now();
        if (now >= deadline) return result;
        std::this_thread::sleep_for(std::min<clock::duration>(POLL_INTERVAL, deadline - now));
    }
}

}  // namespace varnix::sessionlink_detail
