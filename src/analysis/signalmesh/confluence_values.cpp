/*
 * Turns JSON record values into doubles and integers and supplies the small guarded figures used
 * beside them. A key is looked up through _field, which insists on it, or _lenient_field, which
 * does not; the reading functions then convert what was found. The decision readers wrap the plain
 * ones and change only the failure kind. Apart from one constant null, the only thing kept between
 * calls is the figure each MoveSpread holds for itself.
 */
#include "analysis/signalmesh/confluence_values.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "foundation/number_rules.hpp"
#include "foundation/values.hpp"

namespace varnix {

double _as_float(const nlohmann::ordered_json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (const auto parsed = parse_float_text(text)) return *parsed;
        throw ConfluenceValueError(ConfluenceValueError::Kind::invalid_value,
                                   "could not convert string to float: '" + text + "'");
    }
    throw ConfluenceValueError(ConfluenceValueError::Kind::type,
                               std::string("float() argument must be a string or a real number, not ") +
                                   value.type_name());
}

double _stdev(std::span<const double> values) { return exact_population_stdev(values); }

double MoveSpread::operator()() const {
    // The optional marks whether the work is done, so a spread of 0.0 is kept like any other.
    if (!value_) {
        std::vector<double> moves;
        // size() is unsigned, so subtracting 1 for an empty span would wrap to a huge reserve.
        // With fewer than two prices the loop adds nothing and the spread is 0.0.
        moves.reserve(prices_.empty() ? 0 : prices_.size() - 1);
        for (std::size_t i = 1; i < prices_.size(); ++i) moves.push_back(prices_[i] - prices_[i - 1]);
        value_ = _stdev(moves);
    }
    return *value_;
}

// std::min and std::max return their first argument when the comparison is false, as it is with
// NaN, so min(upper, NaN) is upper. Swapping arguments changes what NaN becomes.
double _clamp(double value, double lower, double upper) { return std::max(lower, std::min(upper, value)); }

const nlohmann::ordered_json& _field(const nlohmann::ordered_json& record, std::string_view key) {
    if (!record.is_object()) {
        throw ConfluenceValueError(ConfluenceValueError::Kind::type,
                                   std::string(record.type_name()) + " is not subscriptable by '" +
                                       std::string(key) + "'");
    }
    const auto it = record.find(key);
    if (it == record.end()) throw ConfluenceValueError(ConfluenceValueError::Kind::missing_key, std::string(key));
    // Refers into the record, so it is usable only while the record lives unchanged. A stored null
    // is returned, not treated as missing.
    return *it;
}

// Stricter than _as_float: the text "2.5" raises the type kind here, while _as_float parses it.
double _number_field(const nlohmann::ordered_json& record, std::string_view key) {
    const auto& value = _field(record, key);
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_number()) return value.get<double>();
    throw ConfluenceValueError(ConfluenceValueError::Kind::type,
                               "'" + std::string(key) + "' is a " + value.type_name() + ", not a number");
}

double _read_number(const nlohmann::ordered_json& value) { return truthy(value) ? _as_float(value) : 0.0; }

std::int64_t _read_whole(const nlohmann::ordered_json& value) {
    if (!truthy(value)) return 0;
    // The text "2.5" gets no value from to_int and raises invalid_value; [1] goes on to the type
    // kind.
    if (const auto whole = to_int(value)) return *whole;
    if (value.is_string() || value.is_number()) {
        throw ConfluenceValueError(ConfluenceValueError::Kind::invalid_value,
                                   "invalid literal for int(): " + python_str(value));
    }
    throw ConfluenceValueError(ConfluenceValueError::Kind::type,
                               std::string("int() argument must be a string or a real number, not ") +
                                   value.type_name());
}

namespace {

// Relabels a type failure as invalid_value and keeps its message; other kinds are rethrown
// untouched. This way the conversion rules stay in the plain readers alone.
template <typename Read>
auto as_invalid_value(Read read) {
    try {
        return read();
    } catch (const ConfluenceValueError& e) {
        if (e.kind != ConfluenceValueError::Kind::type) throw;
        throw ConfluenceValueError(ConfluenceValueError::Kind::invalid_value, e.what());
    }
}

}  // namespace

double _decision_number(const nlohmann::ordered_json& value) {
    return as_invalid_value([&] { return _read_number(value); });
}

std::int64_t _decision_whole(const nlohmann::ordered_json& value) {
    return as_invalid_value([&] { return _read_whole(value); });
}

const nlohmann::ordered_json& _lenient_field(const nlohmann::ordered_json& record, std::string_view key) {
    // Static, so the reference returned for an absent key outlives the call.
    static const nlohmann::ordered_json null_value;
    if (!record.is_object()) {
        throw ConfluenceValueError(ConfluenceValueError::Kind::type,
                                   std::string(record.type_name()) + " has no attribute 'get'");
    }
    const auto it = record.find(key);
    return it == record.end() ? null_value : *it;
}

double _last_price(std::span<const double> prices) {
    if (prices.empty()) throw ConfluenceValueError(ConfluenceValueError::Kind::index, "list index out of range");
    return prices.back();
}

std::size_t _period_in(double period, std::size_t lower, std::size_t upper) {
    const double whole = std::trunc(period);
    // Written as a negation so that NaN also ends at lower. The final cast is reached only with a
    // value between the bounds, since converting an out-of-range double to an integer is
    // undefined. With bounds 2 and 50, 14.9 gives 14, 1.5 gives 2 and 60 gives 50.
    if (!(whole > static_cast<double>(lower))) return lower;
    if (upper < lower) return lower;
    if (whole >= static_cast<double>(upper)) return upper;
    return static_cast<std::size_t>(whole);
}

}  // namespace varnix
