// How the trade-integrity rules read loosely typed values: page texts and record values become
// numbers, money amounts, payout fractions, canonical texts, directions, durations and instants.
// None of these raises; every failure is absent (std::nullopt), so a rule can always say "not
// known" instead of guessing.
//
// Stateless; any thread may call these.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace varnix {

// A run of digits with at most one point ("12", "1.92", ".5"), as strtod reads it in the C locale:
// the nearest double.
double integrity_decimal_run(std::string_view run);

// A number as it is (true and false count as 1 and 0); text that reads as a decimal floating-point
// number with surrounding blanks ("nan" and "inf" read as their special values). Else absent.
std::optional<double> integrity_number(const nlohmann::ordered_json& value);

// integrity_number, and absent for NaN and infinities.
std::optional<double> integrity_finite_number(const nlohmann::ordered_json& value);

// A number as it is; else the value's text read by the page's money reader (read_money_text):
// "$1,234.50" -> 1234.5, "+ 3" -> 3, "-$1", "\u2212$1", "($1.00)" -> -1, "1,00" -> 1, "-EUR 5,00" -> -5.
std::optional<double> integrity_money(const nlohmann::ordered_json& value);

// A payout rate as a fraction: a number above 1 is percent; a text's first signed number is
// divided by 100 when the text holds "%" or the number is above 1 ("+92%", "92", "0.92" -> 0.92).
std::optional<double> integrity_percentage(const nlohmann::ordered_json& value);

// The value's text (null, false, zero and empty count as empty), trimmed, lower case, every run of
// white space one space; absent when empty.
std::optional<std::string> integrity_normalized_text(const nlohmann::ordered_json& value);

// integrity_normalized_text with "up", "buy", "call" -> "call" and "put", "down", "sell" -> "put";
// any other text as it is.
std::optional<std::string> integrity_direction(const nlohmann::ordered_json& value);

// The same two, written into `out`: a record filled in place keeps its texts' room.
void integrity_normalized_text_into(const nlohmann::ordered_json& value, std::optional<std::string>& out);
void integrity_direction_into(const nlohmann::ordered_json& value, std::optional<std::string>& out);

// A duration in seconds: a positive finite number; "s5" / "m1" / "h4" (unit letter then number);
// "MM:SS" or "HH:MM:SS" (first group one or two digits); else a number followed by "s", "sec" or
// "second" anywhere in the text. Absent otherwise (a custom-expiry selection key included).
std::optional<double> integrity_duration_seconds(const nlohmann::ordered_json& value);

// One of the settled outcomes: the text "win", "draw" or "loss".
inline bool is_outcome(const nlohmann::ordered_json& value) {
    return value == "win" || value == "draw" || value == "loss";
}

// The value under `key` of a record; null when `record` is no record or lacks the key.
const nlohmann::ordered_json& record_value(const nlohmann::ordered_json& record, std::string_view key);

// `text` without surrounding white space.
std::string trimmed_text(std::string_view text);
// The same part of `text`, not copied.
std::string_view trimmed_view(std::string_view text);

// The text form of a value as the records keep it (Python's str(); null is "None").
std::string integrity_text(const nlohmann::ordered_json& value);

// An ISO 8601 date-time with the offset it was written in.
struct OffsetTime {
    double epoch = 0.0;                       // seconds since the Unix epoch, microseconds kept
    std::optional<int> utc_offset_seconds;    // absent when the text carries no offset ("Z" is 0)
    // Hours, minutes, seconds and microseconds in the text's own offset, as seconds of the day.
    double clock_of_day = 0.0;
};

// Reads ISO 8601 as the program writes it (a trailing "Z" meaning UTC); absent when it does not
// parse. A text without offset parses with utc_offset_seconds absent (its epoch then reads it as UTC).
std::optional<OffsetTime> parse_offset_time(std::string_view text);

// `epoch` written in the given offset: 2026-01-01T23:59:50+01:00, microseconds shown when not zero.
std::string offset_time_text(double epoch, int utc_offset_seconds);

// The display time of a recorded time: a number is epoch seconds; a text counts only with an
// explicit offset. Absent otherwise.
std::optional<double> display_epoch(const nlohmann::ordered_json& value);

// Now on the local wall clock as ISO 8601 with microseconds and its UTC offset: the stamp of every
// record these rules write.
std::string integrity_now();

}  // namespace varnix
