#include "trading/session/integrity_values.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "foundation/money_text.hpp"
#include "foundation/text_chars.hpp"
#include "foundation/time_text.hpp"
#include "foundation/values.hpp"

namespace varnix {

namespace {

using Json = nlohmann::ordered_json;

// The number a run of digits [begin, end) of `text` writes; the caller has checked they are digits.
int digits_value(std::string_view text, std::size_t begin, std::size_t end) {
    int value = 0;
    for (std::size_t i = begin; i < end; ++i) value = value * 10 + (text[i] - '0');
    return value;
}

// Every blank is at most ' ': one compare settles most characters.
bool is_blank(char c) {
    return static_cast<unsigned char>(c) <= ' ' && (c == ' ' || (c >= '\t' && c <= '\r'));
}

bool is_ascii_capital(char c) { return static_cast<unsigned char>(c - 'A') < 26; }

std::optional<double> plain_number(const Json& value) {
    if (value.is_boolean())
        return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_number())
        return value.get<double>();
    return std::nullopt;
}

// Digits then optionally a point and digits, from `pos`; commas skipped when `commas` is set.
// Returns the run without commas and moves `pos` past it: the run as it stands in `text`, or, when
// it had commas, its digits written into `spare`.
std::string_view digit_run(std::string_view text, std::size_t& pos, bool commas, std::string& spare) {
    const std::size_t start = pos;
    bool had_comma = false;
    while (pos < text.size() && (is_ascii_digit(text[pos]) || (commas && text[pos] == ','))) {
        had_comma = had_comma || text[pos] == ',';
        ++pos;
    }
    if (pos + 1 < text.size() && text[pos] == '.' && is_ascii_digit(text[pos + 1])) {
        ++pos;
        while (pos < text.size() && is_ascii_digit(text[pos]))
            ++pos;
    }
    const std::string_view run = text.substr(start, pos - start);
    if (!had_comma)
        return run;
    spare.clear();
    for (char c : run)
        if (c != ',')
            spare += c;
    return spare;
}

// The sign written before a number starting at `digit`: a '+' or '-' before it, with blanks between
// them. 1, -1, or 0 when none.
int sign_before(std::string_view text, std::size_t digit) {
    std::size_t i = digit;
    while (i > 0 && is_blank(text[i - 1]))
        --i;
    if (i > 0 && text[i - 1] == '-')
        return -1;
    if (i > 0 && text[i - 1] == '+')
        return 1;
    return 0;
}

// The digit run at `pos` read the long way; kept out of line, the short reading spills less.
[[gnu::noinline]] double long_number_at(std::string_view text, std::size_t pos, bool commas) {
    std::string spare;
    return integrity_decimal_run(digit_run(text, pos, commas, spare));
}

// The value of the digit run at `pos` (as digit_run takes it), as integrity_decimal_run reads
// that run: its digits read once while the run is found; a run too long for the exact reading goes
// the long way.
double number_at(std::string_view text, std::size_t pos, bool commas) {
    const std::size_t start = pos;
    std::uint64_t integer = 0;
    int digits = 0;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (is_ascii_digit(c)) {
            integer = integer * 10 + static_cast<std::uint64_t>(c - '0');
            ++digits;
        } else if (!(commas && c == ',')) {
            break;
        }
    }
    int fraction_digits = 0;
    if (pos + 1 < text.size() && text[pos] == '.' && is_ascii_digit(text[pos + 1])) {
        for (++pos; pos < text.size() && is_ascii_digit(text[pos]); ++pos) {
            integer = integer * 10 + static_cast<std::uint64_t>(text[pos] - '0');
            ++digits;
            ++fraction_digits;
        }
    }
    if (digits > 19 || integer > (std::uint64_t{1} << 53))
        return long_number_at(text, start, commas);
    static constexpr double POWERS_OF_TEN[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,
                                               1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19};
    const double whole = static_cast<double>(integer);
    return fraction_digits > 0 ? whole / POWERS_OF_TEN[fraction_digits] : whole;
}

// The first signed plain decimal of a text.
std::optional<double> first_signed_number(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        if (!is_ascii_digit(text[pos]))
            continue;
        const int sign = sign_before(text, pos);
        const double magnitude = number_at(text, pos, false);
        return sign < 0 ? -magnitude : magnitude;
    }
    return std::nullopt;
}

// Of a text parse_iso_datetime has read: it ends in "Z", UTC.
bool utc_designated(std::string_view text) { return !text.empty() && (text.back() == 'Z' || text.back() == 'z'); }

// Of a text parse_iso_datetime has read: the place of its offset's sign, the last sign past the
// date; npos without one.
std::size_t offset_sign(std::string_view text) {
    for (std::size_t sign = text.size(); sign-- > 11;)
        if (text[sign] == '+' || text[sign] == '-')
            return sign;
    return std::string_view::npos;
}

std::optional<double> positive_finite(double value) {
    if (std::isfinite(value) && value > 0)
        return value;
    return std::nullopt;
}

// "s5", "m1.5", "h4": the whole text.
std::optional<std::optional<double>> unit_duration(std::string_view text) {
    if (text.size() < 2 || (text[0] != 's' && text[0] != 'm' && text[0] != 'h'))
        return std::nullopt;
    std::size_t pos = 1;
    if (!is_ascii_digit(text[pos]))
        return std::nullopt;
    std::string spare;
    const std::string_view run = digit_run(text, pos, false, spare);
    if (pos != text.size())
        return std::nullopt;
    const double unit = text[0] == 's' ? 1.0 : (text[0] == 'm' ? 60.0 : 3600.0);
    return positive_finite(integrity_decimal_run(run) * unit);
}

// "MM:SS" / "HH:MM:SS": the whole text.
std::optional<std::optional<double>> clock_duration(std::string_view text) {
    int groups[3] = {0, 0, 0};
    int count = 0;
    std::size_t pos = 0;
    while (true) {
        const std::size_t start = pos;
        while (pos < text.size() && is_ascii_digit(text[pos]))
            ++pos;
        const std::size_t length = pos - start;
        if (count >= 3 || length == 0 || (count == 0 ? length > 2 : length != 2))
            return std::nullopt;
        groups[count++] = digits_value(text, start, pos);
        if (pos == text.size())
            break;
        if (text[pos] != ':')
            return std::nullopt;
        ++pos;
    }
    if (count < 2)
        return std::nullopt;
    for (int i = 1; i < count; ++i)
        if (groups[i] >= 60)
            return std::optional<double>{};
    const double seconds = count == 2 ? groups[0] * 60.0 + groups[1]
                                      : groups[0] * 3600.0 + groups[1] * 60.0 + groups[2];
    return positive_finite(seconds);
}

// A number followed, after optional blanks, by "s" ("sec" and "second" start with it).
std::optional<double> seconds_anywhere(std::string_view text) {
    std::string spare;
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        if (!is_ascii_digit(text[pos]))
            continue;
        std::size_t end = pos;
        const std::string_view run = digit_run(text, end, false, spare);
        while (end < text.size() && is_blank(text[end]))
            ++end;
        if (end < text.size() && text[end] == 's')
            return integrity_decimal_run(run);
        // A run from any later digit of these digits ends where this one ended, before the same
        // character: passed over, so a long run of digits is read once, not once per digit.
        while (pos + 1 < text.size() && is_ascii_digit(text[pos + 1]))
            ++pos;
    }
    return std::nullopt;
}

}  // namespace

double integrity_decimal_run(std::string_view run) {
    // At most nineteen digits fit the integer; one within a double's 53 bits, over a power of ten
    // a double holds exactly, is divided once, which IEEE rounds to nearest: the value strtod gives.
    static constexpr double EXACT_POWERS_OF_TEN[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                     1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                     1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    std::uint64_t integer = 0;
    int digits = 0;
    int fraction_digits = -1;
    for (char c : run) {
        if (c == '.' && fraction_digits < 0) {
            fraction_digits = 0;
            continue;
        }
        if (!is_ascii_digit(c) || ++digits > 19) {
            digits = 20;
            break;
        }
        integer = integer * 10 + static_cast<std::uint64_t>(c - '0');
        if (fraction_digits >= 0)
            ++fraction_digits;
    }
    if (digits > 0 && digits <= 19 && integer <= (std::uint64_t{1} << 53)) {
        const double whole = static_cast<double>(integer);
        return fraction_digits > 0 ? whole / EXACT_POWERS_OF_TEN[fraction_digits] : whole;
    }
    // from_chars is strtod's reading without the locale; strtod gives its infinity past the range.
    const std::string text = run.starts_with('.') ? "0" + std::string(run) : std::string(run);
    double value = 0.0;
    if (std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc())
        return value;
    return std::strtod(text.c_str(), nullptr);
}

std::optional<double> integrity_number(const Json& value) {
    if (value.is_string() || value.is_number() || value.is_boolean())
        return to_float(value);
    return std::nullopt;
}

std::optional<double> integrity_finite_number(const Json& value) {
    const auto number = integrity_number(value);
    if (number && std::isfinite(*number))
        return number;
    return std::nullopt;
}

const Json& record_value(const Json& record, std::string_view key) {
    static const Json null_value;
    if (!record.is_object())
        return null_value;
    const auto found = record.find(key);
    return found == record.end() ? null_value : *found;
}

std::string_view trimmed_view(std::string_view text) {
    // A plain scan: find_first_not_of looks each character up in the set with a library call.
    std::size_t first = 0;
    std::size_t end = text.size();
    while (first < end && is_blank(text[first]))
        ++first;
    while (end > first && is_blank(text[end - 1]))
        --end;
    return text.substr(first, end - first);
}

std::string trimmed_text(std::string_view text) { return std::string(trimmed_view(text)); }

std::string integrity_text(const Json& value) {
    if (value.is_string())
        return value.get<std::string>();
    return python_str(value);
}

std::optional<double> integrity_money(const Json& value) {
    if (const auto number = plain_number(value))
        return number;
    // A text is what the page showed: the page's one money reader reads it.
    if (const auto* shown = value.get_ptr<const std::string*>())
        return read_money_text(*shown);
    return read_money_text(integrity_text(value));
}

std::optional<double> integrity_percentage(const Json& value) {
    if (const auto number = plain_number(value))
        return *number > 1 ? *number / 100.0 : *number;
    const auto* shown = value.get_ptr<const std::string*>();
    const std::string copy = shown != nullptr ? std::string() : integrity_text(value);
    const std::string_view text = shown != nullptr ? std::string_view(*shown) : std::string_view(copy);
    const auto number = first_signed_number(text);
    if (!number)
        return std::nullopt;
    return (text.find('%') != std::string_view::npos || *number > 1) ? *number / 100.0 : *number;
}

void integrity_normalized_text_into(const Json& value, std::optional<std::string>& out) {
    const auto* shown = value.get_ptr<const std::string*>();
    if (shown != nullptr ? shown->empty() : !truthy(value)) {
        out.reset();
        return;
    }
    const std::string copy = shown != nullptr ? std::string() : integrity_text(value);
    const std::string_view text = shown != nullptr ? std::string_view(*shown) : std::string_view(copy);
    // Written through a pointer into room for the whole text, then cut to what was written.
    std::string& written = out ? *out : out.emplace();
    written.resize(text.size());
    char* const first = written.data();
    char* next = first;
    bool pending_space = false;
    // Each character's lower case from a table; blanks are the rare branch.
    static constexpr auto LOWER = [] {
        std::array<char, 256> table{};
        for (int c = 0; c < 256; ++c)
            table[static_cast<std::size_t>(c)] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        return table;
    }();
    for (char c : text) {
        if (is_blank(c)) [[unlikely]] {
            pending_space = next != first;
            continue;
        }
        if (pending_space) [[unlikely]]
            *next++ = ' ';
        pending_space = false;
        *next++ = LOWER[static_cast<unsigned char>(c)];
    }
    if (next == first) {
        out.reset();
        return;
    }
    written.resize(static_cast<std::size_t>(next - first));
}

std::optional<std::string> integrity_normalized_text(const Json& value) {
    std::optional<std::string> text;
    integrity_normalized_text_into(value, text);
    return text;
}

void integrity_direction_into(const Json& value, std::optional<std::string>& out) {
    integrity_normalized_text_into(value, out);
    if (!out)
        return;
    const std::string_view word = *out;
    if (word == std::string_view("up") || word == std::string_view("buy"))
        out->assign("call");
    else if (word == std::string_view("down") || word == std::string_view("sell"))
        out->assign("put");
}

std::optional<std::string> integrity_direction(const Json& value) {
    std::optional<std::string> direction;
    integrity_direction_into(value, direction);
    return direction;
}

namespace {

// A text without blanks and capitals is its own normalized text.
bool already_normalized(std::string_view text) {
    for (char c : text)
        if (is_blank(c) || is_ascii_capital(c))
            return false;
    return !text.empty();
}

std::optional<double> normalized_duration_seconds(std::string_view text) {
    if (const auto unit = unit_duration(text))
        return *unit;
    if (const auto clock = clock_duration(text))
        return *clock;
    return seconds_anywhere(text);
}

}  // namespace

std::optional<double> integrity_duration_seconds(const Json& value) {
    if (value.is_number())
        return positive_finite(value.get<double>());
    if (const auto* shown = value.get_ptr<const std::string*>(); shown && already_normalized(*shown))
        return normalized_duration_seconds(*shown);
    const auto text = integrity_normalized_text(value);
    if (!text)
        return std::nullopt;
    return normalized_duration_seconds(*text);
}

std::optional<OffsetTime> parse_offset_time(std::string_view text) {
    const auto instant = parse_iso_datetime(text);
    if (!instant)
        return std::nullopt;
    OffsetTime parsed;
    parsed.epoch = static_cast<double>(instant->time_since_epoch().count()) / 1e6;
    // parse_iso_datetime has checked the form; only the offset's presence and size are left to read.
    if (utc_designated(text)) {
        parsed.utc_offset_seconds = 0;
    } else {
        const std::size_t sign = offset_sign(text);
        if (sign != std::string_view::npos) {
            // The offset's digits without its colons, read in pairs: hours, minutes, seconds.
            char digits[6];
            std::size_t count = 0;
            for (char c : text.substr(sign + 1))
                if (is_ascii_digit(c) && count < sizeof digits)
                    digits[count++] = c;
            const std::string_view shown(digits, count);
            const int hours = digits_value(shown, 0, std::min<std::size_t>(2, count));
            const int minutes = count >= 4 ? digits_value(shown, 2, 4) : 0;
            const int seconds = count >= 6 ? digits_value(shown, 4, 6) : 0;
            const int magnitude = hours * 3600 + minutes * 60 + seconds;
            parsed.utc_offset_seconds = text[sign] == '-' ? -magnitude : magnitude;
        }
    }
    const long long local_micros = instant->time_since_epoch().count() +
                                   static_cast<long long>(parsed.utc_offset_seconds.value_or(0)) * 1000000LL;
    constexpr long long day = 86400LL * 1000000LL;
    parsed.clock_of_day = static_cast<double>(((local_micros % day) + day) % day) / 1e6;
    return parsed;
}

std::string offset_time_text(double epoch, int utc_offset_seconds) {
    const auto micros = static_cast<long long>(std::llround(epoch * 1e6)) +
                        static_cast<long long>(utc_offset_seconds) * 1000000LL;
    std::string text = utc_iso_text(UtcTime{std::chrono::microseconds{micros}});
    text.resize(text.size() - 6);  // drop "+00:00"
    const int magnitude = std::abs(utc_offset_seconds);
    char offset[16];
    std::snprintf(offset, sizeof offset, "%c%02d:%02d", utc_offset_seconds < 0 ? '-' : '+', magnitude / 3600,
                  (magnitude % 3600) / 60);
    text += offset;
    if (magnitude % 60 != 0) {
        char seconds[8];
        std::snprintf(seconds, sizeof seconds, ":%02d", magnitude % 60);
        text += seconds;
    }
    return text;
}

std::optional<double> display_epoch(const Json& value) {
    if (value.is_number())
        return value.get<double>();
    const auto* shown = value.get_ptr<const std::string*>();
    if (shown == nullptr)
        return std::nullopt;
    // parse_offset_time's epoch, without working out the offset's size and the clock of the day.
    const std::string_view text = *shown;
    const auto instant = parse_iso_datetime(text);
    if (!instant || (!utc_designated(text) && offset_sign(text) == std::string_view::npos))
        return std::nullopt;
    return static_cast<double>(instant->time_since_epoch().count()) / 1e6;
}

std::string integrity_now() { return local_iso_now(); }

}  // namespace varnix
