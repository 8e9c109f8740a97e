#include "foundation/number_rules.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <boost/multiprecision/cpp_int.hpp>

namespace varnix {

double compensated_sum(std::span<const double> values) {
    CompensatedSum sum;
    for (const double x : values) sum.add(x);
    return sum.total();
}

double exact_population_stdev(std::span<const double> values) {
    using boost::multiprecision::cpp_int;
    const std::size_t n = values.size();
    if (n < 2) return 0.0;

    // Every finite double is mantissa * 2^exponent with a 53-bit integer mantissa; scaling all of
    // them to the smallest exponent makes the sums exact integers.
    struct Part {
        std::int64_t mantissa;
        int exponent;
    };
    std::vector<Part> parts;
    parts.reserve(n);
    int lowest = INT_MAX;
    for (const double v : values) {
        if (!std::isfinite(v)) return std::numeric_limits<double>::quiet_NaN();
        if (v == 0.0) continue;
        int e = 0;
        const double f = std::frexp(v, &e);
        auto m = static_cast<std::int64_t>(std::ldexp(f, 53));
        e -= 53;
        while ((m & 1) == 0) {  // fewer bits to carry through the squares
            m >>= 1;
            ++e;
        }
        parts.push_back({m, e});
        lowest = std::min(lowest, e);
    }
    if (parts.empty()) return 0.0;

    cpp_int sum = 0;
    cpp_int squares = 0;
    cpp_int scaled;
    for (const Part& p : parts) {
        scaled = p.mantissa;
        scaled <<= static_cast<unsigned>(p.exponent - lowest);
        sum += scaled;
        squares += scaled * scaled;
    }
    // variance * n^2 / 4^lowest = n * squares - sum^2, exact and never negative.
    const cpp_int count = static_cast<std::uint64_t>(n);
    const cpp_int spread = count * squares - sum * sum;
    if (spread == 0) return 0.0;
    const cpp_int divisor = count * count;

    // r = floor(sqrt(spread * 4^k) / n) with 55 to 64 bits; a nonzero remainder sets the lowest bit
    // (rounding to odd), so the one conversion to double rounds correctly.
    const long spread_bits = static_cast<long>(boost::multiprecision::msb(spread)) + 1;
    const long count_bits = static_cast<long>(boost::multiprecision::msb(count)) + 1;
    long k = 62 - (spread_bits / 2) + count_bits;
    for (;;) {
        cpp_int numerator = spread;
        cpp_int denominator = divisor;
        if (k >= 0) {
            numerator <<= static_cast<unsigned>(2 * k);
        } else {
            denominator <<= static_cast<unsigned>(-2 * k);
        }
        cpp_int remainder;
        cpp_int quotient;
        boost::multiprecision::divide_qr(numerator, denominator, quotient, remainder);
        cpp_int root_remainder;
        cpp_int root = boost::multiprecision::sqrt(quotient, root_remainder);
        if (root == 0) {
            ++k;
            continue;
        }
        const auto root_bits = boost::multiprecision::msb(root) + 1;
        if (root_bits > 64) {
            --k;
            continue;
        }
        if (root_bits < 56) {
            ++k;
            continue;
        }
        auto r = root.convert_to<std::uint64_t>();
        if (remainder != 0 || root_remainder != 0) r |= 1;
        return std::ldexp(static_cast<double>(r), lowest - static_cast<int>(k));
    }
}

}  // namespace varnix
