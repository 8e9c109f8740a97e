// The trade-configuration backend: reads and changes the asset, payout and expiry that the
// broker page's trading panel shows, through the asset picker, the time-frame picker and its
// manual hours/minutes/seconds rows. The page facade reaches it as its trade_configuration
// component.
//
// No state and no locks: every call locates the page's controls afresh on the caller's thread and
// blocks it for at most a few times its time limit. Callers keep picker operations apart (the
// pickers are page-wide state). Results are plain values; every failure is an error of the
// VarnixtartupError family, with lower failures kept as causes.
#pragma once

#include <exception>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/cdp/browser.hpp"
#include "page/page_components.hpp"

namespace varnix::tradeform {

// Payouts are fractions (a displayed +92% is 0.92); two payouts this close count as equal.
inline constexpr double _PERCENT_TOLERANCE = 0.0005;

// A displayed payout ("+92%", "92 %", "92") as a fraction in (0, 1]. A text that is no number
// throws std::invalid_argument (outside the family; the operations report it with their phrase);
// a value out of range throws BrowserAutomationError.
double _parse_percentage(std::string_view text);

// |left - right| <= tolerance.
bool _same_percent(double left, double right, double tolerance = _PERCENT_TOLERANCE);

// Throws the family error for `error` during `operation` (a phrase completing "Unable to "):
// family errors unchanged, browser-layer and runtime failures translated, anything else
// BrowserAutomationError "Unable to <operation>.", the failure kept as cause.
[[noreturn]] void _raise(const std::string& operation, std::exception_ptr error);

// The active pair's payout.
double current_percent_decimal(cdp::Browser& browser, double timeout = 20);

// The TradeConfigurationState record: asset, pair, payout_percentage, trade_percent, expiry,
// trade_time_text, source ("active_trading_panel"), in that order. The asset is read before and
// after the other two controls; a change in between fails the read.
nlohmann::ordered_json read_trade_configuration_state(cdp::Browser& browser, double timeout = 20);

// Among the first ten currency rows, clicks the enabled one with the highest payout (or, with a
// target, the first whose payout equals it). No qualifying row: a warning (unless `warn` is
// false), nothing clicked.
void select_top_pair(cdp::Browser& browser, std::optional<double> target_percent = std::nullopt,
                     double timeout = 20, bool warn = true);

// Walks the currency list from the top, scrolling, and clicks the first eligible row whose payout
// fits the options' rule; gives its whitespace-normalised label, or nullopt.
std::optional<std::string> select_first_matching_asset_by_percent(cdp::Browser& browser, double target_percent,
                                                                  const AssetMatchOptions& options = {},
                                                                  double timeout = 20);

// The distinct non-empty labels of the standard time frames.
std::set<std::string> available_timeframe_labels(cdp::Browser& browser, double timeout = 20);

// Clicks the first standard option whose label is accepted and gives that label; nullopt when none.
std::optional<std::string> select_timeframe_label(cdp::Browser& browser, const std::set<std::string>& accepted_labels,
                                                  double timeout = 20);

// The trimmed text of the Time control.
std::string current_trade_time_text(cdp::Browser& browser, double timeout = 20);

// Starts from the first accepted standard option, steps the hours, minutes and seconds rows one
// click at a time (each step waited for), closes the picker and waits for the panel to show the
// hh:mm:ss text. Gives the three row values read after the last click.
std::vector<int> set_manual_time_parts(cdp::Browser& browser, const std::vector<int>& target_parts,
                                       const std::set<std::string>& accepted_standard_labels, double timeout = 20);

// The facade's trade_configuration component, every operation filled from this unit.
TradeConfigurationComponent make_trade_configuration_component();

}  // namespace varnix::tradeform
