// Sums and spreads of lists of reals, computed so that their results do not depend on the order or
// the representation error of the partial sums. Rounding, number reading, truthiness and whole
// numbers live in values.hpp and decimal.hpp.
//
// Stateless; any thread may call these.
#pragma once

#include <cmath>
#include <span>

namespace varnix {

// Neumaier's compensated sum, one element at a time: a copy taken after k elements totals the
// first k, so one pass gives a list's sum and its prefixes' sums.
class CompensatedSum {
public:
    void add(double x) {
        const double t = sum_ + x;
        if (std::fabs(sum_) >= std::fabs(x)) {
            correction_ += (sum_ - t) + x;
        } else {
            correction_ += (x - t) + sum_;
        }
        sum_ = t;
    }
    // The running correction is added once, and not at all when it is zero or not finite.
    double total() const { return correction_ != 0.0 && std::isfinite(correction_) ? sum_ + correction_ : sum_; }

private:
    double sum_ = 0.0;
    double correction_ = 0.0;
};

// CompensatedSum over the whole list. [1e16, 1, -1e16] sums to 1.0.
double compensated_sum(std::span<const double> values);

// Population standard deviation (divisor: the count) computed from the exact values of the inputs
// and rounded once to the nearest double: three values of 0.1 give exactly 0.0. Fewer than two
// values give 0.0; a list holding NaN or an infinity gives NaN.
double exact_population_stdev(std::span<const double> values);

}  // namespace varnix
