// Sums of money amounts in whole cents, for the projections' long loops.
//
// The money rule reads a double through its shortest text and rounds the exact decimal sum to the
// cent. Below 1e13 a money double's shortest text is its cent amount itself (at most 15
// significant digits), the cent count is an exact integer in a double, and one correctly rounded
// division by 100 gives the double the decimal road gives. There an integer sum of cent counts is
// the decimal sum, so it gives the same double without building a decimal. Anything else (no
// whole cents, larger amounts) answers nothing and the caller keeps to the decimal road.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>

namespace varnix::cents {

// Below this a cent amount has at most 15 significant digits.
inline constexpr double kExactBelow = 1e13;

// The cent count of a money double: nothing unless it is the double of a whole cent amount
// below kExactBelow.
inline std::optional<std::int64_t> of(double money) {
    if (!(std::fabs(money) < kExactBelow)) return std::nullopt;
    const auto count = static_cast<std::int64_t>(std::nearbyint(money * 100.0));
    if (static_cast<double>(count) / 100.0 != money) return std::nullopt;
    return count;
}

// The double of a cent count (an exact integer in a double below 2^53).
inline double money(std::int64_t count) { return static_cast<double>(count) / 100.0; }

// a + b and a - b under the money rule, when both are whole cent amounts below kExactBelow.
inline std::optional<double> sum(double a, double b) {
    const auto x = of(a);
    const auto y = of(b);
    if (!x || !y) return std::nullopt;
    return money(*x + *y);
}

inline std::optional<double> difference(double a, double b) {
    const auto x = of(a);
    const auto y = of(b);
    if (!x || !y) return std::nullopt;
    return money(*x - *y);
}

}  // namespace varnix::cents
