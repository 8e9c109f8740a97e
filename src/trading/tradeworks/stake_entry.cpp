#include "trading/tradeworks/stake_entry.hpp"

#include <array>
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
    }
}

std::optional<double> get_current_trade_amount(BrowserSession& driver) {
    std::optional<std::string> raw;
    try {
        raw = page(driver).attribute(kAmountInput, "value", kReadBackWait);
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

std::optional<double> wait_for_trade_amount_value(BrowserSession& driver, std::optional<double> expected_amount,
                                                  double timeout) {
    try {
        const json value = page(driver).wait_until(
            [&]() -> json {
                const std::optional<double> read = get_current_trade_amount(driver);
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
