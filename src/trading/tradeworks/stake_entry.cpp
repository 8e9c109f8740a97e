#include "trading/tradeworks/stake_entry.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <charconv>
#include <cmath>
#include <exception>
#include <string_view>

#include "browser/pageclient/varnix_page.hpp"
#include "foundation/app_errors.hpp"
#include "foundation/money_text.hpp"
#include "foundation/values.hpp"
#include "page/selectors.hpp"
#include "page/trades.hpp"
#include "trading/tradeworks/blank_text.hpp"
#include "trading/tradeworks/text_log.hpp"
#include "trading/tradeworks/trade_results.hpp"

namespace varnix {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kAmountInput = "amount_input";
constexpr double kTypingWait = 10.0;
constexpr double kReadBackWait = 60.0;
constexpr double kMatchTolerance = 1e-06;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Somewhere in the text: a digit, the separator, then a digit (digits, separator, one or two digits).
bool shows_decimal_separator(std::string_view text, char separator) {
    for (std::size_t at = 1; at + 1 < text.size(); ++at) {
        if (text[at] == separator && is_digit(text[at - 1]) && is_digit(text[at + 1])) return true;
    }
    return false;
}

struct Separators {
    char decimal;
    char alternative;
};

Separators separators_for(std::string_view text) {
    if (shows_decimal_separator(text, '.')) return {'.', ','};
    if (shows_decimal_separator(text, ',')) return {',', '.'};
    return {'.', ','};
}

std::string amount_value(const VarnixPage& client, std::optional<double> timeout) {
    return tradeworks::strip_blanks(client.attribute(kAmountInput, "value", timeout).value_or(""));
}

void type_amount(const VarnixPage& client, double amount, char separator) {
    client.replace_text(kAmountInput, trade_amount_text(amount, separator), kTypingWait);
}

// Whether the page shows the stake input now (one look, no wait); a look that fails otherwise
// tells nothing, and the input counts as shown.
bool stake_input_shown(BrowserSession& driver) {
    try {
        (void)page(driver).attribute(kAmountInput, "value", std::nullopt);
        return true;
    } catch (const ElementNotFoundError&) {
        return false;
    } catch (const BrowserTimeoutError&) {
        return false;
    } catch (const std::exception&) {
        return true;
    }
}

// The input's value as a number, waiting up to `wait` seconds for the input.
std::optional<double> read_trade_amount(BrowserSession& driver, double wait) {
    std::optional<std::string> raw;
    try {
        raw = page(driver).attribute(kAmountInput, "value", wait);
    } catch (const ElementNotFoundError&) {
        tradeworks::log_warning(describe_missing_selector(kAmountInput));
        return std::nullopt;
    }
    if (!raw || raw->empty()) return std::nullopt;
    // The page's one money reader, by the decimal mark the page's amounts have shown ("1.234,56" is
    // 1234.56); the input shows one amount and nothing else. Its separator is the one the program
    // typed, so it teaches the page's notation nothing.
    const MoneyReading reading = read_money_reading(*raw, page_money_notation().decimal_mark());
    if (!reading.amount || !reading.sole_amount) {
        tradeworks::log_warning("Could not convert trade amount to float: " + *raw +
                                " (could not convert string to float: '" + tradeworks::strip_blanks(*raw) + "')");
        return std::nullopt;
    }
    return reading.amount;
}

}  // namespace

std::string trade_amount_text(double amount, char separator) {
    std::array<char, 64> buffer{};
    const auto [end, error] =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), amount, std::chars_format::fixed, 2);
    // A stake too wide for the buffer is no stake; its plain text is as good as any.
    std::string text = error == std::errc() ? std::string(buffer.data(), end) : float_text(amount);
    if (const auto point = text.find('.'); point != std::string::npos) text[point] = separator;
    return text;
}

void enter_trade_amount(BrowserSession& driver, double amount, double retry_delay) {
    try {
        const VarnixPage client = page(driver);
        const Separators separators = separators_for(amount_value(client, kTypingWait));
        type_amount(client, amount, separators.decimal);
        if (wait_for_trade_amount_value(driver, amount, retry_delay)) return;
        // An input that kept the separator took the format, even though its value did not match.
        if (amount_value(client, std::nullopt).find(separators.decimal) != std::string::npos) return;
        type_amount(client, amount, separators.alternative);
        (void)wait_for_trade_amount_value(driver, amount, retry_delay);
    } catch (const std::exception& error) {
        tradeworks::log_error("Failed to enter trade amount (" + float_text(amount) + ")", error);
        // Not a typing that failed: the page is gone from under it.
        if (!stake_input_shown(driver)) throw ElementNotFoundError(describe_missing_selector(kAmountInput));
    }
}

std::optional<double> get_current_trade_amount(BrowserSession& driver) {
    return read_trade_amount(driver, kReadBackWait);
}

std::optional<double> wait_for_trade_amount_value(BrowserSession& driver, std::optional<double> expected_amount,
                                                  double timeout) {
    // Each read waits for the input only as long as this wait has left, so a page without it
    // ends the wait on time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    try {
        const json value = page(driver).wait_until(
            [&]() -> json {
                const double left =
                    std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
                const std::optional<double> read = read_trade_amount(driver, std::max(0.0, left));
                if (!read) return nullptr;
                if (!expected_amount) return *read;
                return std::fabs(*read - *expected_amount) < kMatchTolerance ? json(*read) : json(false);
            },
            timeout);
        return value.get<double>();
    } catch (const std::exception& error) {
        if (!is_retryable_read_error(error)) throw;
        return std::nullopt;
    }
}

std::optional<bool> enter_trade(BrowserSession& driver, const std::string& trade_type) {
    return trade_type == "call" ? click__call(driver) : click__put(driver);
}

PagePress enter_trade_on_page(BrowserSession& driver, const std::string& trade_type, const TargetSite& demo) {
    const PageAddressTest on_demo = [&demo](std::string_view url) { return demo.is_page_url(url); };
    return trade_type == "call" ? click_call_on_page(driver, on_demo) : click_put_on_page(driver, on_demo);
}

std::optional<bool> click__call(BrowserSession& driver) { return click_call(driver); }
std::optional<bool> click__put(BrowserSession& driver) { return click_put(driver); }

void click_block(BrowserSession& driver) { commit_trade_amount(driver); }

}  // namespace varnix
