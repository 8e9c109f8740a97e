// The confluence engine's number conversion, deviation and bounding, and the one failure its
// operations raise when a record value cannot be used.
//
// Stateless; any thread may call these.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace varnix {

// Raised for a value the arithmetic cannot use. Kept outside the program's error family: it is a
// programming-level failure that the analysis' callers decide about, never a user-facing one.
class ConfluenceValueError : public std::runtime_error {
public:
    enum class Kind { type, invalid_value, index, missing_key };
    ConfluenceValueError(Kind kind, const std::string& message) : std::runtime_error(message), kind(kind) {}
    Kind kind;
};

// Numbers (a boolean as 1.0 or 0.0) and numeric text, with nan and the infinities. Null, lists and
// records raise the type kind; text that does not parse raises the invalid-value kind.
double _as_float(const nlohmann::ordered_json& value);

// Population deviation from the exact inputs: 0.0 below two values, NaN for non-finite input.
double _stdev(std::span<const double> values);

// _stdev of a price list's one-step moves, worked out on first use and kept. One analysis reads it
// up to four times (volatility signal, noise ratio twice, market quality), and the exact deviation
// is the costliest figure it reads. Holds the span, not the prices; one thread at a time.
class MoveSpread {
public:
    explicit MoveSpread(std::span<const double> prices) : prices_(prices) {}
    double operator()() const;

private:
    std::span<const double> prices_;
    mutable std::optional<double> value_;
};

// max(lower, min(upper, value)) with those argument orders: NaN gives upper, reversed bounds lower.
double _clamp(double value, double lower, double upper);

// A record's numeric field as the arithmetic reads it: absent raises missing-key, a value that is
// not a number or boolean raises the type kind (so does a record that is not a record).
double _number_field(const nlohmann::ordered_json& record, std::string_view key);
// A record's field, present or raising missing-key.
const nlohmann::ordered_json& _field(const nlohmann::ordered_json& record, std::string_view key);

// The reading conventions of the decisions: a value that counts as false reads as 0.0 (or 0);
// anything else converts as _as_float does. A whole number cuts a number toward zero and needs
// text that spells a whole number (anything else raises the invalid-value kind).
double _read_number(const nlohmann::ordered_json& value);
std::int64_t _read_whole(const nlohmann::ordered_json& value);

// The same readings for the entry decisions, where a value of a kind with no numeric reading (a
// list, a record) raises the invalid-value kind as well.
double _decision_number(const nlohmann::ordered_json& value);
std::int64_t _decision_whole(const nlohmann::ordered_json& value);

// A record's key read leniently: absent counts as null; a value that is not a record raises the
// type kind.
const nlohmann::ordered_json& _lenient_field(const nlohmann::ordered_json& record, std::string_view key);

// The last price; an empty list raises the index kind.
double _last_price(std::span<const double> prices);

// A period argument truncated toward zero and forced into [lower, upper] (NaN gives lower).
std::size_t _period_in(double period, std::size_t lower, std::size_t upper);

}  // namespace varnix
