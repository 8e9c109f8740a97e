// The plain numeric conversion of the trade runtime: a number, or text that reads as a
// floating-point number, to a double. Conversion failures are never hidden from the caller.
#pragma once

#include <nlohmann/json.hpp>

namespace varnix {

// Numbers (booleans count as 1 and 0) convert directly; text is trimmed and read as a decimal
// floating-point number, "inf", "infinity" and "nan" spelled out included. Anything else, and text
// that does not read completely, raises std::invalid_argument.
// In a namespace of its own: the technical-confluence unit, linked into the same program, has an
// `_as_float` with other failures.
inline namespace tradeworks_conversion {
double _as_float(const nlohmann::ordered_json& value);
}

}  // namespace varnix
