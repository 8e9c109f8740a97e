/*
 * Turns a JSON value into a double through to_float and reports a failed conversion as an
 * exception that quotes the offending value.
 */
#include "trading/tradeworks/float_conversion.hpp"

#include <stdexcept>
#include <string>

#include "foundation/values.hpp"

namespace varnix {

inline namespace tradeworks_conversion {
double _as_float(const nlohmann::ordered_json& value) {
    if (const std::optional<double> number = to_float(value)) return *number;
    throw std::invalid_argument("could not convert to float: " + python_str(value));
}
}  // namespace tradeworks_conversion

}  // namespace varnix
