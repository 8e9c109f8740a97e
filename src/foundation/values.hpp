// The value conversions the program's records rely on, in one place: how a float is printed, how a
// value rounds, when a value counts as "set", and how loosely typed values become numbers. The rules
// are those of the Python runtime the record formats were first written by, so texts and decisions
// match the files and logs that already exist.
//
// Stateless; any thread may call these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace varnix {

// A float as Python's str()/repr() prints it: shortest round-trip digits, always with a fraction or
// an exponent ("100.0", "0.1", "1e-05", "1e+16"), and "nan", "inf", "-inf".
std::string float_text(double value);

// A value as Python's str() prints it: None, True/False, integers, float_text, text unchanged,
// lists and records in repr form (['a', 1.0, None], {'k': 'v'}). Text inside containers is quoted
// like repr; characters outside ASCII are kept as they are.
std::string python_str(const nlohmann::ordered_json& value);

// Python's round(value, ndigits) for ndigits >= 0: nearest to the exact binary value, ties to
// even (round_binary of decimal.hpp).
double python_round(double value, int ndigits);

// Python's round(value) to a whole number: ties to even (2.5 -> 2, 3.5 -> 4). Nothing for NaN,
// infinities and values beyond the 64-bit range.
std::optional<std::int64_t> python_round_to_int(double value);

// Python's truthiness of a record value: null, false, 0, 0.0, "", [] and {} are false; everything
// else, NaN included, is true.
bool truthy(const nlohmann::ordered_json& value);

// Python's float(text): surrounding white space allowed, a sign, digits with an optional point and
// exponent, single underscores between digits, and "inf", "infinity", "nan" in any letter case.
// Nothing for anything else.
std::optional<double> parse_float_text(std::string_view text);

// A plain decimal number as a page shows it: surrounding white space allowed, an optional sign,
// digits with an optional point (digits on at least one side). No exponent, underscore, infinity or
// NaN, so "1e-300" and "8_5" are no numbers. Nothing for anything else or beyond the double range.
std::optional<double> parse_plain_decimal(std::string_view text);

// Python's float(value): numbers (a boolean gives 1.0 or 0.0, as in Python) and text as above.
// Nothing for null, lists, records and text that is no number.
std::optional<double> to_float(const nlohmann::ordered_json& value);

// Python's int(text): surrounding white space, a sign, decimal digits with single underscores.
std::optional<std::int64_t> parse_int_text(std::string_view text);

// Python's int(value): integers, booleans, finite floats cut toward zero, and text as above.
std::optional<std::int64_t> to_int(const nlohmann::ordered_json& value);

}  // namespace varnix
