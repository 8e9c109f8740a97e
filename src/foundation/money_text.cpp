#include "foundation/money_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnix {

namespace {

// The text as code points, written over `out`; a byte that starts no valid UTF-8 sequence stands
// for itself as U+FFFD.
void code_points(std::string_view text, std::vector<char32_t>& out) {
    out.clear();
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
}

bool is_digit_code(char32_t c) { return c >= '0' && c <= '9'; }

// Digits the reader does not read: the decimal digits of other scripts (fullwidth ones among them),
// superscripts and subscripts. Next to an amount they make it a number the reader cannot read whole.
bool is_unread_digit(char32_t c) {
    static constexpr char32_t zeros[] = {
        0x0660,  0x06F0,  0x07C0,  0x0966,  0x09E6,  0x0A66,  0x0AE6,  0x0B66,  0x0BE6,  0x0C66,  0x0CE6,
        0x0D66,  0x0DE6,  0x0E50,  0x0ED0,  0x0F20,  0x1040,  0x1090,  0x17E0,  0x1810,  0x1946,  0x19D0,
        0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0x2080,  0xA620,  0xA8D0,  0xA900,  0xA9D0,
        0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0,
        0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x16A60,
        0x16AC0, 0x16B50, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0,
    };
    for (const char32_t zero : zeros) {
        if (c >= zero && c < zero + 10) return true;
    }
    return c == 0xB2 || c == 0xB3 || c == 0xB9 || c == 0x2070 || (c >= 0x2074 && c <= 0x2079) ||
           (c >= 0x1D7CE && c <= 0x1D7FF);
}

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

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

// The amount at `start`: its digit groups (views of the text's code points) and the separators
// between them, and where it ends.
struct Amount {
    std::vector<std::u32string_view> groups;
    std::vector<char32_t> marks;  // marks[k] stands between groups[k] and groups[k + 1]
    std::vector<std::size_t> seps;  // the places in marks of the points and commas, in order
    std::size_t end = 0;
};

// Each thread reads into the same room: after the first text, a reading allocates nothing. The
// room a long text took is given back when its reading ends.
struct Scratch {
    std::vector<char32_t> cps;
    Amount amount;
};

struct ScratchReturn {
    Scratch& scratch;
    ~ScratchReturn() {
        constexpr std::size_t kept = 4096;
        if (scratch.cps.capacity() > kept) std::vector<char32_t>().swap(scratch.cps);
        if (scratch.amount.groups.capacity() > kept) {
            std::vector<std::u32string_view>().swap(scratch.amount.groups);
            std::vector<char32_t>().swap(scratch.amount.marks);
            std::vector<std::size_t>().swap(scratch.amount.seps);
        }
    }
};

void scan_amount(const std::vector<char32_t>& cps, std::size_t start, Amount& amount) {
    amount.groups.clear();
    amount.marks.clear();
    amount.seps.clear();
    const std::u32string_view all(cps.data(), cps.size());
    std::size_t at = start;
    if (cps[at] == '.') {
        amount.groups.emplace_back();  // "$.50": a fraction without a whole part
    } else {
        const std::size_t length = digit_run(cps, at);
        amount.groups.push_back(all.substr(at, length));
        at += length;
    }
    while (at + 1 < cps.size()) {
        const char32_t mark = cps[at];
        if (mark != ',' && mark != '.' && !is_group_mark(mark)) break;
        const std::size_t length = digit_run(cps, at + 1);
        // A space or an apostrophe groups only a following three digits: "5 10" is 5.
        if (length == 0 || (is_group_mark(mark) && length != 3)) break;
        if (mark == ',' || mark == '.') amount.seps.push_back(amount.marks.size());
        amount.marks.push_back(mark);
        amount.groups.push_back(all.substr(at + 1, length));
        at += 1 + length;
    }
    amount.end = at;
}

// The amount's number as plain decimal text ("1234.56"), by the separator rules of the header.
struct NumberText {
    std::string text;                  // empty: ambiguous without a known mark
    std::optional<char> decimal_mark;  // what the amount itself shows
    bool every_group = true;           // no digit group of the amount was left out ("1.5.3" leaves ".3")
};

void append_group(std::string& text, std::u32string_view group) {
    for (const char32_t c : group) text.push_back(static_cast<char>(c));
}

char32_t other_mark(char32_t mark) { return mark == '.' ? ',' : '.'; }

// The digits with the marks before `decimal` (an index into marks, or marks.size() for none)
// grouping, and the fraction after it; the amount ends with the fraction.
NumberText joined(const Amount& amount, std::size_t decimal, std::optional<char> shown = std::nullopt) {
    NumberText number{std::string(), shown, decimal >= amount.marks.size() || decimal + 1 == amount.marks.size()};
    append_group(number.text, amount.groups[0]);
    for (std::size_t k = 0; k < amount.marks.size(); ++k) {
        if (k == decimal) {
            number.text.push_back('.');
            append_group(number.text, amount.groups[k + 1]);
            break;
        }
        append_group(number.text, amount.groups[k + 1]);
    }
    return number;
}

// The decimal mark's place by the reading kept for separators that fit no clean form ("1.5.3",
// "1,2,3", "1.5,25"): commas group unless the last is followed by two digits, and the first point
// that does not group is the decimal point.
std::size_t older_decimal(const Amount& amount) {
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
    for (std::size_t k = 0; k < marks; ++k) {
        const char32_t mark = amount.marks[k];
        if ((mark == ',' && k + 1 == marks && decimal_comma) || (mark == '.' && !points_group)) return k;
    }
    return marks;
}

NumberText number_text(const Amount& amount, std::optional<char> known) {
    const std::size_t none = amount.marks.size();
    const std::vector<std::size_t>& seps = amount.seps;
    if (seps.empty()) return joined(amount, none);
    const auto digits_after = [&](std::size_t k) { return amount.groups[k + 1].size(); };
    const std::size_t last = seps.back();
    const char32_t last_mark = amount.marks[last];
    bool earlier_other = true;  // every earlier point or comma is of the other kind, before three digits
    bool all_same = true;       // every point or comma is the last one's kind, before three digits
    for (std::size_t i = 0; i < seps.size(); ++i) {
        const std::size_t k = seps[i];
        const bool three = digits_after(k) == 3;
        if (i + 1 < seps.size()) earlier_other = earlier_other && three && amount.marks[k] == other_mark(last_mark);
        all_same = all_same && three && amount.marks[k] == last_mark;
    }
    const char shown_last = static_cast<char>(last_mark);
    if (seps.size() == 1) {
        // Thousands are grouped after one to three leading digits, never after a lone zero.
        const std::u32string_view whole = amount.groups[0];
        const bool whole_groups = !whole.empty() && whole.size() <= 3 && whole != U"0";
        if (digits_after(last) != 3 || (last == 0 && !whole_groups)) return joined(amount, last, shown_last);
        if (!known) return {std::string(), std::nullopt, true};
        return joined(amount, *known == shown_last ? last : none);
    }
    if (earlier_other) return joined(amount, last, shown_last);
    if (all_same) return joined(amount, none, static_cast<char>(other_mark(last_mark)));
    return joined(amount, older_decimal(amount));
}

bool is_separator(char32_t c) { return c == ',' || c == '.' || is_group_mark(c); }

// False when the amount between `start` and `end` is part of a number the reader cannot read
// whole: a digit of another script beside it or its separators ("$1\u0663.99", "\uff15.00"), or
// anywhere in the word that holds it, whatever stands between ("\u0663Y.99", "\u0663$5"); or an
// exponent ("1e5", "e5", "$e5").
bool read_whole(const std::vector<char32_t>& cps, std::size_t start, std::size_t end) {
    std::size_t before = start;
    while (before > 0 && is_separator(cps[before - 1])) --before;
    if (before > 0 && is_unread_digit(cps[before - 1])) return false;
    std::size_t after = end;
    while (after < cps.size() && is_separator(cps[after])) ++after;
    if (after < cps.size() && is_unread_digit(cps[after])) return false;
    // The word: up to the white space on either side. Each character is looked at once per text.
    for (std::size_t k = before; k > 0 && !is_unicode_space(cps[k - 1]); --k) {
        if (is_unread_digit(cps[k - 1])) return false;
    }
    for (std::size_t k = after; k < cps.size() && !is_unicode_space(cps[k]); ++k) {
        if (is_unread_digit(cps[k])) return false;
    }
    // A lone "e" right before the digits is an exponent's, as in "e5": "Fee5" is a word's.
    if (start > 0 && (cps[start - 1] == 'e' || cps[start - 1] == 'E') && (start < 2 || !is_ascii_letter(cps[start - 2]))) {
        return false;
    }
    if (end < cps.size() && (cps[end] == 'e' || cps[end] == 'E')) {
        std::size_t exponent = end + 1;
        if (exponent < cps.size() && (cps[exponent] == '+' || cps[exponent] == '-' || is_minus(cps[exponent]))) ++exponent;
        if (exponent < cps.size() && (is_digit_code(cps[exponent]) || is_unread_digit(cps[exponent]))) return false;
    }
    return true;
}

// A currency code of up to three capitals ("USD", "US" of "US$") ending right before `at`: its start.
std::size_t code_start(const std::vector<char32_t>& cps, std::size_t at) {
    std::size_t begin = at;
    while (begin > 0 && at - begin < 4 && cps[begin - 1] >= 'A' && cps[begin - 1] <= 'Z') --begin;
    return at - begin <= 3 ? begin : at;
}

}  // namespace

MoneyReading read_money_reading(std::string_view text, std::optional<char> known_decimal_mark) {
    MoneyReading reading;
    thread_local Scratch scratch;
    const ScratchReturn give_back{scratch};
    const std::vector<char32_t>& cps = scratch.cps;
    code_points(text, scratch.cps);
    std::size_t start = 0;
    while (start < cps.size() &&
           !(is_digit_code(cps[start]) || (cps[start] == '.' && start + 1 < cps.size() && is_digit_code(cps[start + 1])))) {
        ++start;
    }
    if (start == cps.size()) return reading;

    // What stands right before the amount: signs, currency signs and one currency code, spaces and
    // an opening parenthesis.
    bool negative = false;
    bool opened = false;
    bool code_seen = false;
    std::size_t at = start;
    while (at > 0) {
        const char32_t c = cps[at - 1];
        if (is_minus(c)) {
            negative = true;
        } else if (c == '(') {
            opened = true;
        } else if (!code_seen && c >= 'A' && c <= 'Z') {
            const std::size_t begin = code_start(cps, at);
            if (begin == at) break;  // four capitals or more: a word, not a code
            code_seen = true;
            at = begin;
            continue;
        } else if (!(is_unicode_space(c) || is_currency(c) || c == '+')) {
            if (is_other_dash(c)) return reading;
            break;
        }
        --at;
    }

    const Amount& amount = scratch.amount;
    scan_amount(cps, start, scratch.amount);
    if (!read_whole(cps, start, amount.end)) return reading;
    if (opened) {
        std::size_t after = amount.end;
        while (after < cps.size() && (is_unicode_space(cps[after]) || is_currency(cps[after]))) ++after;
        if (after < cps.size() && cps[after] == ')') negative = true;  // "($5.00)": a loss
    }

    const std::optional<char> known =
        known_decimal_mark == '.' || known_decimal_mark == ',' ? known_decimal_mark : std::nullopt;
    const NumberText number = number_text(amount, known);
    if (number.text.empty()) {
        reading.ambiguous = true;
        return reading;
    }
    double value = 0.0;
    const auto [end, error] = std::from_chars(number.text.data(), number.text.data() + number.text.size(), value);
    if (error != std::errc() || end != number.text.data() + number.text.size() || !std::isfinite(value)) {
        return reading;
    }
    reading.amount = negative ? -value : value;
    reading.decimal_mark = number.decimal_mark;
    std::size_t after = amount.end;
    while (after < cps.size() && !is_digit_code(cps[after])) ++after;
    reading.sole_amount = number.every_group && after == cps.size();
    return reading;
}

namespace {

constexpr int POINT_SHOWN = 1;
constexpr int COMMA_SHOWN = 2;

}  // namespace

void PageMoneyNotation::observe(char decimal_mark) {
    if (decimal_mark == '.') shown_.fetch_or(POINT_SHOWN);
    if (decimal_mark == ',') shown_.fetch_or(COMMA_SHOWN);
}

std::optional<char> PageMoneyNotation::decimal_mark() const {
    switch (shown_.load()) {
        case POINT_SHOWN: return '.';
        case COMMA_SHOWN: return ',';
        default: return std::nullopt;
    }
}

void PageMoneyNotation::forget() { shown_.store(0); }

PageMoneyNotation& page_money_notation() {
    static PageMoneyNotation notation;
    return notation;
}

std::optional<double> read_money_text(std::string_view text) {
    PageMoneyNotation& notation = page_money_notation();
    const MoneyReading reading = read_money_reading(text, notation.decimal_mark());
    if (reading.decimal_mark) notation.observe(*reading.decimal_mark);
    return reading.amount;
}

}  // namespace varnix
