/*
 * Reads the account balance and the clock from the page through the client component and derives
 * waiting times from the clock. The balance readers treat failure differently:
 * read_account_balance retries and then returns nothing, while balance_start logs the error and
 * gives up after one try. Both clock users go through get_webpage_time, and a reading they cannot
 * parse ends in std::invalid_argument instead of a guessed time.
 */
#include "trading/tradeworks/page_readers.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <random>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "page/page_components.hpp"
#include "foundation/values.hpp"
#include "platform/environment_edit.hpp"
#include "trading/tradeworks/money.hpp"
#include "trading/tradeworks/blank_text.hpp"
#include "trading/tradeworks/page_waits.hpp"
#include "trading/tradeworks/text_log.hpp"
#include "trading/tradeworks/trade_money.hpp"
#include "trading/tradeworks/trade_results.hpp"

namespace varnix {
namespace {

constexpr double kBalancePause = 0.15;
constexpr double kIntervalPauseMean = 0.3;
constexpr double kIntervalPauseDeviation = 0.2;

using tradeworks::pause_for;

// One or two digits up to `limit`, at `at`; advances `at`.
std::optional<int> clock_field(std::string_view text, std::size_t& at, int limit) {
    // Reading stops after two digits, so a third one stays in the text and fails the caller's next
    // check: in "123:00:00" the hours read as 12 and the following "3" is not a colon.
    int value = 0;
    std::size_t digits = 0;
    while (at < text.size() && digits < 2 && text[at] >= '0' && text[at] <= '9') {
        value = value * 10 + (text[at] - '0');
        ++at;
        ++digits;
    }
    if (digits == 0 || value > limit) return std::nullopt;
    return value;
}

// The seconds of a 24-hour H:M:S text; std::invalid_argument for anything else.
int clock_seconds(const std::string& text) {
    std::size_t at = 0;
    const auto hours = clock_field(text, at, 23);
    const bool first_colon = hours && at < text.size() && text[at++] == ':';
    const auto minutes = first_colon ? clock_field(text, at, 59) : std::nullopt;
    const bool second_colon = minutes && at < text.size() && text[at++] == ':';
    // Leap seconds are a valid clock reading.
    const auto seconds = second_colon ? clock_field(text, at, 61) : std::nullopt;
    // Each failed field or colon above leaves the later ones empty, so this one test catches them
    // all, along with text left over after the seconds.
    if (!seconds || at != text.size())
        throw std::invalid_argument("time data '" + text + "' does not match format '%H:%M:%S'");
    return *seconds;
}

// The whole number after the clock's second colon (up to a third one).
int seconds_after_second_colon(const std::string& text) {
    const auto first = text.find(':');
    const auto second = first == std::string::npos ? first : text.find(':', first + 1);
    if (second == std::string::npos) throw std::invalid_argument("page clock has no seconds: '" + text + "'");
    const auto third = text.find(':', second + 1);
    // The hours and minutes are not checked here, unlike in clock_seconds; "12:34:56:7" gives the
    // field "56".
    const std::string field =
        text.substr(second + 1, third == std::string::npos ? std::string::npos : third - second - 1);
    const auto seconds = parse_int_text(field);
    if (!seconds) throw std::invalid_argument("invalid literal for int() with base 10: '" + field + "'");
    // A clock's seconds run to 59, 61 with leap seconds; anything else is no clock reading.
    if (*seconds < 0 || *seconds > 61) throw std::invalid_argument("page clock seconds out of range: '" + field + "'");
    return static_cast<int>(*seconds);
}

double interval_pause() {
    thread_local std::mt19937 generator{std::random_device{}()};
    std::normal_distribution<double> draw(kIntervalPauseMean, kIntervalPauseDeviation);
    // With this mean and deviation, a draw more than 1.5 deviations below the mean is negative, so
    // it is cut to no pause.
    return std::max(0.0, draw(generator));
}

}  // namespace

std::optional<double> read_account_balance(BrowserSession& driver, double timeout, int retries) {
    // At least one read is made even when retries is zero or negative.
    const int attempts = std::max(1, retries);
    for (int attempt = 0; attempt < attempts; ++attempt) {
        try {
            const std::string text = client_component().text(driver, "balance_value", timeout);
            if (const std::optional<double> balance = _parse_trade_money_value(text)) return round_money(*balance);
        } catch (const std::exception& error) {
            // Only errors that a new read may cure are swallowed; others leave at once with their
            // original type. Text that holds no amount also leads to another attempt.
            if (!is_retryable_read_error(error)) throw;
        }
        // The pause falls only between attempts: with three retries it follows the first and
        // second, and the final failure returns without delay.
        if (attempt < retries - 1) pause_for(kBalancePause);
    }
    return std::nullopt;
}

std::optional<std::string> balance_start(BrowserSession& driver, bool write_env) {
    try {
        std::string text = client_component().text(driver, "balance_value", std::nullopt);
        // The variable receives the text just as the page shows it, neither parsed nor rounded.
        if (write_env) set_environment_variable("STARTING_BALANCE", text.c_str());
        return text;
    } catch (const std::exception& error) {
        tradeworks::log_error("Unable to read account balance", error);
        return std::nullopt;
    }
}

std::string get_webpage_time(BrowserSession& driver) {
    return tradeworks::strip_blanks(client_component().text(driver, "current_time", std::nullopt));
}

int time_delay(BrowserSession& driver, const std::string& time_period, const TimePeriodLengths& time_periods) {
    const auto period = time_periods.find(time_period);
    if (period == time_periods.end()) throw std::invalid_argument("Invalid time period");
    const int interval = period->second.second;
    // Integer modulo by zero is undefined in C++, so it is turned into an exception, before the
    // page is read.
    if (interval == 0) throw std::domain_error("integer division or modulo by zero");
    const int seconds = clock_seconds(get_webpage_time(driver));
    // The remainder takes the sign of the interval, as the table's arithmetic always has.
    const int remainder = ((seconds % interval) + interval) % interval;
    // On a boundary the whole interval is returned, never zero: with an interval of 30, second 50
    // gives 10 and second 30 gives 30.
    return interval - remainder;
}

void wait_until_next_interval(BrowserSession& driver, int time_interval) {
    if (time_interval == 0) throw std::domain_error("integer division or modulo by zero");
    for (;;) {
        // A clock already on a multiple returns at once, where time_delay would report a full
        // interval. With an interval of 15 the loop ends at seconds 0, 15, 30 or 45; otherwise
        // only an exception ends it.
        if (seconds_after_second_colon(get_webpage_time(driver)) % time_interval == 0) return;
        pause_for(interval_pause());
    }
}

}  // namespace varnix
