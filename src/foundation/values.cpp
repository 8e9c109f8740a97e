/*
 * Converts JSON values to Python-style text and turns loosely typed values or text into numbers.
 * Printing recurses through append_python, with float_text and append_repr_string supplying the
 * leaves. For numbers, to_float and to_int switch on the JSON type and pass strings to
 * parse_float_text and parse_int_text, which share read_digit_part for the underscore rule and let
 * std::from_chars do the arithmetic on a cleaned copy. Input that cannot be converted comes back
 * as an empty optional. Nothing is kept between calls, so their order does not matter.
 */
#include "foundation/values.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "foundation/decimal.hpp"
#include "foundation/json_line.hpp"
#include "foundation/text_chars.hpp"

namespace varnix {
namespace {

using json = nlohmann::ordered_json;

// Folds ASCII capitals in `a` only, so `b` must already be lower case: ("INF", "inf") matches,
// ("inf", "INF") does not.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

// Digits with single underscores between them, from s[i]; appends the digits to out.
bool read_digit_part(std::string_view s, std::size_t& i, std::string& out) {
    // Without a digit at s[i] this fails and leaves i where it was, which lets parse_float_text
    // accept ".5" and "5." by testing each side of the point separately.
    if (i >= s.size() || !is_ascii_digit(s[i])) return false;
    while (i < s.size()) {
        if (is_ascii_digit(s[i])) {
            out += s[i++];
        } else if (s[i] == '_' && i + 1 < s.size() && is_ascii_digit(s[i + 1]) && is_ascii_digit(s[i - 1])) {
            ++i;
        } else {
            break;
        }
    }
    return true;
}

// Single quotes are the default; double quotes are used only when the text holds a single quote
// and no double one. With both present, the single quotes inside are escaped.
void append_repr_string(std::string& out, const std::string& s) {
    const bool has_single = s.find('\'') != std::string::npos;
    const bool has_double = s.find('"') != std::string::npos;
    const char quote = (has_single && !has_double) ? '"' : '\'';
    static constexpr char kHex[] = "0123456789abcdef";
    out += quote;
    for (const char ch : s) {
        // The unsigned copy keeps UTF-8 bytes of 0x80 and above from comparing as negative and
        // being taken for control characters; they are appended unchanged.
        const auto c = static_cast<unsigned char>(ch);
        if (ch == quote || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\r') {
            out += "\\r";
        } else if (ch == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += ch;
        }
    }
    out += quote;
}

// `quoted` is false only for the outermost value, so a bare string prints as it is, while strings
// met through the recursion are printed in repr form.
void append_python(std::string& out, const json& value, bool quoted) {
    switch (value.type()) {
        case json::value_t::null: out += "None"; return;
        case json::value_t::boolean: out += value.get<bool>() ? "True" : "False"; return;
        case json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
        case json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
        case json::value_t::number_float: out += float_text(value.get<double>()); return;
        case json::value_t::string:
            if (quoted) {
                append_repr_string(out, value.get_ref<const std::string&>());
            } else {
                out += value.get_ref<const std::string&>();
            }
            return;
        case json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ", ";
                first = false;
                append_python(out, item, true);
            }
            out += ']';
            return;
        }
        case json::value_t::object: {
            out += '{';
            bool first = true;
            // An ordered_json object iterates in insertion order, so the printed members keep that
            // order, as a Python dict does.
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += ", ";
                first = false;
                append_repr_string(out, it.key());
                out += ": ";
                append_python(out, it.value(), true);
            }
            out += '}';
            return;
        }
        case json::value_t::binary: out += "b''"; return;
        case json::value_t::discarded: out += "None"; return;
    }
}

}  // namespace

// NaN and infinities are answered here, so json_float_text is given finite values only.
std::string float_text(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    return json_float_text(value);
}

std::string python_str(const nlohmann::ordered_json& value) {
    std::string out;
    append_python(out, value, false);
    return out;
}

double python_round(double value, int ndigits) { return round_binary(value, ndigits); }

std::optional<std::int64_t> python_round_to_int(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    const double r = std::nearbyint(value);  // the default rounding mode: to nearest, ties to even
    // The bounds are -2^63, which is allowed, and 2^63, which is not. The largest int64 has no
    // exact double, so the upper test must be >= against 2^63; a cast outside this range would be
    // undefined.
    if (r < -9223372036854775808.0 || r >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(r);
}

bool truthy(const nlohmann::ordered_json& value) {
    switch (value.type()) {
        case json::value_t::null: return false;
        case json::value_t::boolean: return value.get<bool>();
        case json::value_t::number_integer: return value.get<std::int64_t>() != 0;
        case json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
        case json::value_t::number_float: return value.get<double>() != 0.0;  // NaN != 0
        case json::value_t::string: return !value.get_ref<const std::string&>().empty();
        case json::value_t::array:
        case json::value_t::object:
        case json::value_t::binary: return !value.empty();
        case json::value_t::discarded: return false;
    }
    return false;
}

// Works in stages: strip, sign, special words, digit parts, then a rebuilt text for from_chars.
// The index i moves through the stripped text and must end exactly at its end.
std::optional<double> parse_float_text(std::string_view text) {
    text = python_strip(text);
    bool negative = false;
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const std::string_view word = text.substr(i);
    // The whole remainder after the sign is compared, so "infinit" and "nana" fall through to the
    // digit stage and fail there.
    if (iequals(word, "inf") || iequals(word, "infinity")) {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (iequals(word, "nan")) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    std::string int_digits;
    std::string frac_digits;
    const bool has_int = read_digit_part(text, i, int_digits);
    bool has_frac = false;
    if (i < text.size() && text[i] == '.') {
        // The point is consumed even when no digits follow, so "5." passes; "." fails the next
        // test because neither side had a digit.
        ++i;
        has_frac = read_digit_part(text, i, frac_digits);
    }
    if (!has_int && !has_frac) return std::nullopt;
    std::string exp_digits;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            exp_negative = text[i] == '-';
            ++i;
        }
        if (!read_digit_part(text, i, exp_digits)) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;

    // from_chars takes no leading "+" and no underscores, so the number is spelled anew:
    // "+1_0.5e+3" becomes "10.5e3" and ".5" becomes "0.5".
    std::string clean = negative ? "-" : "";
    clean += int_digits.empty() ? "0" : int_digits;
    if (!frac_digits.empty()) clean += "." + frac_digits;
    if (!exp_digits.empty()) clean += std::string("e") + (exp_negative ? "-" : "") + exp_digits;
    double d = 0.0;
    const auto result = std::from_chars(clean.data(), clean.data() + clean.size(), d);
    if (result.ec == std::errc::result_out_of_range) {
        // Overflow gives infinity and underflow zero, as float() does; tell them by the magnitude.
        const std::string all = int_digits + frac_digits;
        const std::size_t nz = all.find_first_not_of('0');
        long long exponent = 0;
        for (char c : exp_digits) {
            // Growth stops once the exponent reaches 1e9, so a long run of exponent digits cannot
            // overflow; the largest result is 9,999,999,999.
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (c - '0');
        }
        if (exp_negative) exponent = -exponent;
        // Position of the first nonzero digit relative to the point, shifted by the exponent.
        // "1e400" gives 1 - 0 + 400 = 401, so infinity; "1e-400" gives 1 - 0 - 400 = -399, so
        // zero. When all digits are zero, nz is npos and the result is zero whatever this value
        // is.
        const long long magnitude =
            static_cast<long long>(int_digits.size()) - static_cast<long long>(nz) + exponent;
        d = (nz != std::string::npos && magnitude > 0) ? std::numeric_limits<double>::infinity() : 0.0;
        // d was set by hand above and has no sign yet; negating also yields -0.0 for a negative
        // underflow.
        if (negative) d = -d;
    } else if (result.ec != std::errc() || result.ptr != clean.data() + clean.size()) {
        return std::nullopt;
    }
    return d;
}

// Integers beyond 2^53 may round to a neighbouring double. Null, arrays and objects give nothing.
std::optional<double> to_float(const nlohmann::ordered_json& value) {
    switch (value.type()) {
        case json::value_t::boolean: return value.get<bool>() ? 1.0 : 0.0;
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float: return value.get<double>();
        case json::value_t::string: return parse_float_text(value.get_ref<const std::string&>());
        default: return std::nullopt;
    }
}

// Checks the characters itself before from_chars sees them, since from_chars alone would also take
// exponents, "inf" and "nan".
std::optional<double> parse_plain_decimal(std::string_view text) {
    text = python_strip(text);
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t digits = 0;
    bool point = false;
    for (std::size_t k = i; k < text.size(); ++k) {
        if (text[k] >= '0' && text[k] <= '9') {
            ++digits;
        } else if (text[k] == '.' && !point) {
            point = true;
        } else {
            return std::nullopt;
        }
    }
    // At least one digit also proves the text is not empty, which the text[0] read below depends
    // on.
    if (digits == 0) return std::nullopt;
    // from_chars takes no "+" and needs no leading digit.
    std::string clean = text[0] == '-' ? "-" : "";
    clean.append(text.substr(i));
    double d = 0.0;
    const auto result = std::from_chars(clean.data(), clean.data() + clean.size(), d);
    // A range error counts as failure here, whereas parse_float_text turns overflow into infinity.
    if (result.ec != std::errc() || result.ptr != clean.data() + clean.size() || !std::isfinite(d)) {
        return std::nullopt;
    }
    return d;
}

std::optional<std::int64_t> parse_int_text(std::string_view text) {
    text = python_strip(text);
    bool negative = false;
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // The minus goes in before the digits are appended, so from_chars reads the signed number in
    // one go and -9223372036854775808 fits; negating a positive result could not reach it.
    std::string digits = negative ? "-" : "";
    if (!read_digit_part(text, i, digits) || i != text.size()) return std::nullopt;
    std::int64_t v = 0;
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (result.ec != std::errc() || result.ptr != digits.data() + digits.size()) return std::nullopt;
    return v;
}

std::optional<std::int64_t> to_int(const nlohmann::ordered_json& value) {
    switch (value.type()) {
        case json::value_t::boolean: return value.get<bool>() ? 1 : 0;
        case json::value_t::number_integer: return value.get<std::int64_t>();
        case json::value_t::number_unsigned: {
            const auto u = value.get<std::uint64_t>();
            // Values above 2^63 - 1 have no int64 counterpart and are refused rather than wrapped
            // to negative numbers.
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
            return static_cast<std::int64_t>(u);
        }
        case json::value_t::number_float: {
            const double d = std::trunc(value.get<double>());
            // NaN passes both range comparisons as false, so isfinite must be tested too before
            // the cast.
            if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
            return static_cast<std::int64_t>(d);
        }
        case json::value_t::string: return parse_int_text(value.get_ref<const std::string&>());
        default: return std::nullopt;
    }
}

}  // namespace varnix
