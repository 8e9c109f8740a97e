// The facade's page wait: the deadline is now plus the larger of 0 and the time limit on the
// monotonic clock, an attempt runs before the deadline is tested, and the pause between attempts
// is the smaller of 0.05 s and the time left, so every wait tries once and never oversleeps.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

namespace varnix::page_detail {

// Calls `attempt()` (giving std::optional<T>) until it holds a value; nullopt at the deadline.
template <class Attempt>
auto poll_until_deadline(double timeout, Attempt&& attempt) -> decltype(attempt()) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration<double>(std::max(0.0, timeout));
    while (true) {
        if (auto value = attempt())
            return value;
        const auto now = clock::now();
        if (now >= deadline)
            return std::nullopt;
        const auto left = std::chrono::duration<double>(deadline - now);
        std::this_thread::sleep_for(std::min(left, std::chrono::duration<double>(0.05)));
    }
}

}  // namespace varnix::page_detail
