/*
 * Turns the text of an environment override into a payout fraction above 0 and up to 1, and turns
 * a fraction back into percent text. The raw text is trimmed, converted strictly, scaled down if
 * it is a percent and then range-checked. default_trade_percent runs that path once and keeps the
 * result for the process.
 */
#include "foundation/defaults.hpp"

#include <charconv>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace varnix {
namespace {

std::string_view trim(std::string_view text) {
    constexpr std::string_view kBlank = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(kBlank);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(kBlank);
    return text.substr(first, last - first + 1);
}

// A whole-text float conversion: one optional sign, then a decimal or exponent number (or inf/nan).
double float_or_throw(std::string_view text) {
    const auto fail = [&] {
        return std::invalid_argument("could not convert string to float: '" + std::string(text) + "'");
    };
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // from_chars accepts a leading '-' itself, so without this test "+-5" would pass as -5 once
    // the '+' is removed.
    if (digits.empty() || digits.front() == '+' || digits.front() == '-') {
        throw fail();
    }
    double value = 0.0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars stops at the first character it cannot use: "9 2" ends after the 9 with no error,
    // so the end position has to be checked as well.
    if (error != std::errc() || end != digits.data() + digits.size()) {
        throw fail();
    }
    return negative ? -value : value;
}

}  // namespace

double parse_default_trade_percent(std::optional<std::string_view> raw) {
    const std::string_view text = raw ? trim(*raw) : std::string_view{};
    if (text.empty()) {
        return SHIPPED_DEFAULT_TRADE_PERCENT;
    }
    double value = 0.0;
    if (text.back() == '%') {
        value = float_or_throw(trim(text.substr(0, text.size() - 1))) / 100.0;
    } else {
        value = float_or_throw(text);
        // Exactly 1 stays a fraction and means 100%, while 1.5 becomes 0.015.
        if (value > 1.0) {
            value /= 100.0;
        }
    }
    // Written so that NaN fails too.
    if (!(value > 0.0)) {
        throw std::invalid_argument("VARNIX_DEFAULT_TRADE_PERCENT must be greater than 0");
    }
    if (value > 1.0) {
        throw std::invalid_argument("VARNIX_DEFAULT_TRADE_PERCENT must not be greater than 100%");
    }
    return value;
}

double default_trade_percent() {
    static const double value = [] {
        const char* raw = std::getenv(std::string(DEFAULT_TRADE_PERCENT_ENV).c_str());
        return parse_default_trade_percent(raw ? std::optional<std::string_view>(raw) : std::nullopt);
    }();
    return value;
}

std::string payout_percent_text(double fraction) {
    char buffer[64];
    // Six digits hide binary noise: 0.07 * 100 is 7.000000000000001 and prints as "7". to_chars
    // writes no terminator, so result.ptr marks the end.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, fraction * 100.0, std::chars_format::general, 6);
    return std::string(buffer, result.ptr);
}

}  // namespace varnix
