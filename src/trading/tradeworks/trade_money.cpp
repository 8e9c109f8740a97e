#include "trading/tradeworks/trade_money.hpp"

#include <charconv>
#include <cmath>
#include <string_view>
#include <utility>

namespace varnix {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t skip_blanks(std::string_view text, std::size_t at) {
    while (at < text.size() && is_blank(text[at])) ++at;
    return at;
}

// Length of the currency sign ("$", "€", "£" in UTF-8) at `at`, or 0.
std::size_t currency_sign(std::string_view text, std::size_t at) {
    for (const std::string_view sign : {std::string_view("$"), std::string_view("\u20ac"), std::string_view("\u00a3")}) {
        if (text.substr(at, sign.size()) == sign) return sign.size();
    }
    return 0;
}

// The amount as [begin, end) at `at`: a digit, digits and commas, then "." and digits; or "." and digits.
std::optional<std::pair<std::size_t, std::size_t>> amount_at(std::string_view text, std::size_t at) {
    std::size_t end = at;
    if (end < text.size() && is_digit(text[end])) {
        ++end;
        while (end < text.size() && (is_digit(text[end]) || text[end] == ',')) ++end;
    }
    const bool whole = end > at;
    if (end + 1 < text.size() && text[end] == '.' && is_digit(text[end + 1])) {
        end += 2;
        while (end < text.size() && is_digit(text[end])) ++end;
    } else if (!whole) {
        return std::nullopt;
    }
    return std::make_pair(at, end);
}

struct MoneyMatch {
    bool negative = false;
    std::size_t begin = 0;
    std::size_t end = 0;
};

// One try of: [minus, blanks, [currency sign, blanks]] [plus, blanks] [currency sign, blanks] amount.
std::optional<MoneyMatch> money_at(std::string_view text, std::size_t at) {
    MoneyMatch match;
    if (text[at] == '-') {
        match.negative = true;
        at = skip_blanks(text, at + 1);
        if (const std::size_t sign = currency_sign(text, at)) at = skip_blanks(text, at + sign);
    }
    if (at < text.size() && text[at] == '+') at = skip_blanks(text, at + 1);
    if (const std::size_t sign = currency_sign(text, at)) at = skip_blanks(text, at + sign);
    const auto amount = amount_at(text, at);
    if (!amount) return std::nullopt;
    match.begin = amount->first;
    match.end = amount->second;
    return match;
}

}  // namespace

std::optional<double> _parse_trade_money_value(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    // The sign may stand on either side of the currency sign: a loss must never read as a win.
    const std::string_view view(*text);
    for (std::size_t at = 0; at < view.size(); ++at) {
        const std::optional<MoneyMatch> match = money_at(view, at);
        if (!match) continue;
        std::string digits;
        for (const char c : view.substr(match->begin, match->end - match->begin)) {
            if (c != ',') digits.push_back(c);
        }
        double value = 0.0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (error != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value)) {
            return std::nullopt;
        }
        return match->negative ? -value : value;
    }
    return std::nullopt;
}

std::optional<std::string> infer_trade_outcome(std::optional<double> payout, std::optional<double> profit,
                                               std::optional<double> trade_amount) {
    if (profit) {
        if (*profit > 0) return "win";
        if (payout) return *payout == 0 ? "loss" : "draw";
    }
    if (!payout || !trade_amount) return std::nullopt;
    if (*payout == 0) return "loss";
    return *payout > *trade_amount ? "win" : "draw";
}

}  // namespace varnix
