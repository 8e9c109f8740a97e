// Stake entry and the order buttons: type the stake into the trade panel's amount input, read it
// back, wait until the input shows the expected stake, press call or put. The only place where the
// trade runtime types into the page.
//
// Each operation makes its own page client for the driver (the page facade's `page`) and keeps
// nothing between calls; they take no lock and run on the trading worker, blocking it for their
// waits. Only the named control `amount_input` is touched directly; the buttons and the commit of
// an edited amount go through the facade's click_call, click_put and commit_trade_amount.
#pragma once

#include <optional>
#include <string>

#include "foundation/target_site.hpp"
#include "page/browser_session.hpp"
#include "page/page_components.hpp"

namespace varnix {

// The stake as typed: fixed point, exactly two decimals (the binary value correctly rounded, so
// 2.675 gives "2.67"), no grouping, with `separator` for the point.
std::string trade_amount_text(double amount, char separator = '.');

// Types the stake with the decimal separator the input's current text uses (a point unless the
// text shows digits, a comma and one or two digits, and no such point), waits up to `retry_delay`
// for the read-back, and when it does not come and the input shows no such separator, types it
// once more with the other separator and waits once more. Never raises an ordinary error: a
// failure is logged as "Failed to enter trade amount (<stake>)" and swallowed; the caller checks
// the stake. A failure after which the page shows no stake input at all (the page gone from
// under the entry) raises ElementNotFoundError once logged.
void enter_trade_amount(BrowserSession& driver, double amount, double retry_delay = 0.5);

// The input's value as a number, waiting up to 60 s for the input: blanks and every character but
// digits, ",", "." and "-" dropped; with both a comma and a point the commas are grouping, with
// only commas they are the decimal point. Nullopt for an empty value, for a missing input (after a
// missing-selector warning) and for a value that does not read as a number (after the warning
// "Could not convert trade amount to float: <value> (<reason>)"). A time-out of the wait and a
// lost session reach the caller.
std::optional<double> get_current_trade_amount(BrowserSession& driver);

// Polls the read-back (at most every 0.05 s, within `timeout`, each read waiting for the input only
// within it) until it matches `expected_amount`
// (|value - expected| < 1e-06) or, without an expected amount, until a read is neither null nor
// 0; the matching read, or nullopt when a browser automation or session error (the time-out
// included) ends the wait.
std::optional<double> wait_for_trade_amount_value(BrowserSession& driver,
                                                  std::optional<double> expected_amount = std::nullopt,
                                                  double timeout = 1.0);

// "call" presses the call button, any other text the put button; the facade's click result (false
// when the click was not made). Click errors pass.
std::optional<bool> enter_trade(BrowserSession& driver, const std::string& trade_type);
// enter_trade only while the browser shows the `demo` target page: the address of the page the
// button is on is tested in the press's own check (no round trip of its own); a refused page is
// pressed nothing.
PagePress enter_trade_on_page(BrowserSession& driver, const std::string& trade_type, const TargetSite& demo);
std::optional<bool> click__call(BrowserSession& driver);
std::optional<bool> click__put(BrowserSession& driver);

// Commits an edited amount (the facade's commit_trade_amount); errors pass.
void click_block(BrowserSession& driver);

}  // namespace varnix
