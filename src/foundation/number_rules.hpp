// Sums and spreads of lists of reals, computed so that their results do not depend on the order or
// the representation error of the partial sums. Rounding, number reading, truthiness and whole
// numbers live in values.hpp and decimal.hpp.
//
// Stateless; any thread may call these.
#pragma once

#include <span>

namespace varnix {

// Neumaier's compensated sum: the running correction is added once after the last element, and not
// at all when it is zero or not finite. [1e16, 1, -1e16] sums to 1.0.
double compensated_sum(std::span<const double> values);

// Population standard deviation (divisor: the count) computed from the exact values of the inputs
// and rounded once to the nearest double: three values of 0.1 give exactly 0.0. Fewer than two
// values give 0.0; a list holding NaN or an infinity gives NaN.
double exact_population_stdev(std::span<const double> values);

}  // namespace varnix
