#include "foundation/money_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace varnix {

namespace {

// The text as code points; a byte that starts no valid UTF-8 sequence stands for itself as U+FFFD.
std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        std::size_t length = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
        char32_t cp = length == 1 ? b0 : length == 2 ? (b0 & 0x1F) : length == 3 ? (b0 & 0x0F) : (b0 & 0x07);
        bool valid = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            valid = (b & 0xC0) == 0x80;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (!valid) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        out.push_back(cp);
        i += length;
    }
    return out;
}

bool is_digit_code(char32_t c) { return c >= '0' && c <= '9'; }

// Unicode white space (what Python's str.isspace() counts).
bool is_unicode_space(char32_t c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Currency signs (the Unicode class Sc).
bool is_currency(char32_t c) {
    return c == '$' || (c >= 0xA2 && c <= 0xA5) || c == 0x058F || c == 0x060B || c == 0x07FE || c == 0x07FF ||
           c == 0x09F2 || c == 0x09F3 || c == 0x09FB || c == 0x0AF1 || c == 0x0BF9 || c == 0x0E3F || c == 0x17DB ||
           (c >= 0x20A0 && c <= 0x20C0) || c == 0xA838 || c == 0xFDFC || c == 0xFE69 || c == 0xFF04 ||
           c == 0xFFE0 || c == 0xFFE1 || c == 0xFFE5 || c == 0xFFE6;
}

// The signs read as a minus: the hyphen-minus, the minus sign and the en dash.
bool is_minus(char32_t c) { return c == '-' || c == 0x2212 || c == 0x2013; }

// Dashes and minus-like characters that are not read as a sign: before an amount they make its
// sign unknown.
bool is_other_dash(char32_t c) {
    switch (c) {
        case 0x00AD: case 0x02D7: case 0x058A: case 0x05BE: case 0x1400: case 0x1806: case 0x2010:
        case 0x2011: case 0x2012: case 0x2014: case 0x2015: case 0x2043: case 0x207B: case 0x208B:
        case 0x2796: case 0x2E17: case 0x2E1A: case 0x2E3A: case 0x2E3B: case 0x2E40: case 0x301C:
        case 0x3030: case 0x30A0: case 0xFE31: case 0xFE32: case 0xFE58: case 0xFE63: case 0xFF0D:
            return true;
        default:
            return false;
    }
}

// Separators that group thousands only (spaces, no-break spaces, apostrophes).
bool is_group_mark(char32_t c) { return c == ' ' || c == 0xA0 || c == 0x202F || c == '\'' || c == 0x2019; }

std::size_t digit_run(const std::vector<char32_t>& cps, std::size_t at) {
    std::size_t end = at;
    while (end < cps.size() && is_digit_code(cps[end])) ++end;
    return end - at;
}

// The amount at `start`: its digit groups and the separators between them, and where it ends.
struct Amount {
    std::vector<std::u32string> groups;
    std::vector<char32_t> marks;  // marks[k] stands between groups[k] and groups[k + 1]
    std::size_t end = 0;
};

Amount scan_amount(const std::vector<char32_t>& cps, std::size_t start) {
    Amount amount;
    std::size_t at = start;
    if (cps[at] == '.') {
        amount.groups.emplace_back();  // "$.50": a fraction without a whole part
    } else {
        const std::size_t length = digit_run(cps, at);
        amount.groups.emplace_back(cps.begin() + static_cast<std::ptrdiff_t>(at),
                                   cps.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
    }
    while (at + 1 < cps.size()) {
        const char32_t mark = cps[at];
        if (mark != ',' && mark != '.' && !is_group_mark(mark)) break;
        const std::size_t length = digit_run(cps, at + 1);
        // A space or an apostrophe groups only a following three digits: "5 10" is 5.
        if (length == 0 || (is_group_mark(mark) && length != 3)) break;
        amount.marks.push_back(mark);
        amount.groups.emplace_back(cps.begin() + static_cast<std::ptrdiff_t>(at + 1),
                                   cps.begin() + static_cast<std::ptrdiff_t>(at + 1 + length));
        at += 1 + length;
    }
    amount.end = at;
    return amount;
}

// The amount's number as plain decimal text ("1234.56"), by the separator rules of the header.
std::string number_text(const Amount& amount) {
    const std::size_t marks = amount.marks.size();
    const bool decimal_comma = marks > 0 && amount.marks.back() == ',' && amount.groups.back().size() == 2;
    std::size_t points = 0;
    bool points_group = true;
    for (std::size_t k = 0; k < marks; ++k) {
        if (amount.marks[k] == '.') {
            ++points;
            points_group = points_group && amount.groups[k + 1].size() == 3;
        }
    }
    points_group = points > 0 && points_group && (decimal_comma || points > 1);
    std::string text;
    auto append = [&](const std::u32string& group) {
        for (const char32_t c : group) text.push_back(static_cast<char>(c));
    };
    append(amount.groups[0]);
    for (std::size_t k = 0; k < marks; ++k) {
        const char32_t mark = amount.marks[k];
        const bool last = k + 1 == marks;
        if ((mark == ',' && last && decimal_comma) || (mark == '.' && !points_group)) {
            text.push_back('.');
            append(amount.groups[k + 1]);
            break;  // the amount ends with its fraction: "1.5.3" is 1.5
        }
        append(amount.groups[k + 1]);
    }
    return text;
}

}  // namespace

std::optional<double> read_money_text(std::string_view text) {
    const std::vector<char32_t> cps = code_points(text);
    std::size_t start = 0;
    while (start < cps.size() &&
           !(is_digit_code(cps[start]) || (cps[start] == '.' && start + 1 < cps.size() && is_digit_code(cps[start + 1])))) {
        ++start;
    }
    if (start == cps.size()) return std::nullopt;

    // What stands right before the amount: signs, currency signs, spaces and an opening parenthesis.
    bool negative = false;
    bool opened = false;
    std::size_t at = start;
    while (at > 0) {
        const char32_t c = cps[at - 1];
        if (is_minus(c)) {
            negative = true;
        } else if (c == '(') {
            opened = true;
        } else if (!(is_unicode_space(c) || is_currency(c) || c == '+')) {
            if (is_other_dash(c)) return std::nullopt;
            break;
        }
        --at;
    }

    const Amount amount = scan_amount(cps, start);
    if (opened) {
        std::size_t after = amount.end;
        while (after < cps.size() && (is_unicode_space(cps[after]) || is_currency(cps[after]))) ++after;
        if (after < cps.size() && cps[after] == ')') negative = true;  // "($5.00)": a loss
    }

    const std::string number = number_text(amount);
    double value = 0.0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc() || end != number.data() + number.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

}  // namespace varnix
