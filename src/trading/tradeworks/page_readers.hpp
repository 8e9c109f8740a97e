// Readers of two page displays: the account balance (`balance_value`) and the platform's clock
// (`current_time`, hours:minutes:seconds). read_account_balance is the balance reader of the whole
// trading side; the others serve the legacy facade.
//
// Every read goes through the named-selector page client of the page facade. The readers keep no
// state and run on the caller's thread, blocking it for their waits; wait_until_next_interval has
// no time limit. balance_start writes the process environment variable STARTING_BALANCE through
// the locked environment writer; nothing reads it back.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "page/browser_session.hpp"

namespace varnix {

// Period key -> (duration label, length in whole seconds), as the trading window holds it
// ("S15" -> ("00:00:15", 15)); only the length is used here.
using TimePeriodLengths = std::map<std::string, std::pair<std::string, int>>;

// The balance on show as a money-rounded number, or nullopt. Up to max(1, retries) reads, each
// waiting up to `timeout` for the display, 0.15 s apart; a display without a number and a browser
// automation or session error cost one read, every other error reaches the caller.
std::optional<double> read_account_balance(BrowserSession& driver, double timeout = 1.0, int retries = 3);

// The balance display's text as shown, read without waiting, also written to STARTING_BALANCE when
// `write_env`; nullopt after an error line "Unable to read account balance" for any failure.
std::optional<std::string> balance_start(BrowserSession& driver, bool write_env = true);

// The page clock's text, read without waiting, stripped of surrounding blanks; errors pass.
std::string get_webpage_time(BrowserSession& driver);

// Whole seconds from the page clock to the next multiple of the period's length: from 1 up to the
// length itself (a clock on a boundary gives the full length). Only the clock's seconds count.
// Throws std::invalid_argument "Invalid time period" for a key not in the table (before any read),
// and for a clock text that is not H:M:S; page errors pass.
int time_delay(BrowserSession& driver, const std::string& time_period, const TimePeriodLengths& time_periods);

// Returns once the page clock's seconds are a multiple of `time_interval`, reading the clock again
// after pauses drawn around 0.3 s (a draw below zero is no pause). No time limit; every error of a
// clock read passes, a seconds field that is not a whole number as std::invalid_argument.
void wait_until_next_interval(BrowserSession& driver, int time_interval);

}  // namespace varnix
