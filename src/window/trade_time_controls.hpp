// The expiry of each order, without the widgets: the custom H:M:S duration and its checks at Start,
// its availability against the time frames the page offers, the session's period table and key,
// and the refresh of the Trade Time options. The Custom Time row, its editor and the two prompts
// are widgets of window/qt, reached by name ("_show_custom_time_error",
// "prompt_custom_time_unavailable_action", "toggle_custom_time_inputs").
//
// Threads: UI thread only; the availability check and the refresh read the page on it.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "trading/session/trade_configuration_sync.hpp"
#include "window/trading_gui.hpp"

namespace varnix {


inline constexpr const char* CUSTOM_TIME_ERROR_TITLE = "Invalid Custom Time (VNX-015)";
inline constexpr const char* CUSTOM_TIME_UNAVAILABLE_TITLE = "Custom Time Unavailable (VNX-014)";
// The unavailable prompt's message under which the popup coordinator keeps it.
inline constexpr const char* CUSTOM_TIME_UNAVAILABLE_PROMPT =
    "The selected custom time is not currently available for this asset. Choose how Varnix should continue.";
inline constexpr const char* CUSTOM_TIME_ERROR_CAUSE = "The custom time value is invalid.";
inline constexpr const char* TIME_FRAME_UPDATED_TITLE = "Time Frame Updated";
inline constexpr const char* TIME_FRAME_UPDATED_CODE = "VNX-014";

// The configuration sync's reading of the offered periods, over the window's table.
std::vector<std::string> get_available_time_periods(BrowserSession& driver, const TimePeriodTable& table,
                                                     double timeout = 20.0);
// The window's own reads run on the UI thread, so they wait for the page's frames a shorter time.
inline constexpr double TRADE_TIME_READ_TIMEOUT = 5.0;

// The three fields as two-digit whole numbers joined by ":" (an empty field counts 0); nothing
// while a field does not hold a whole number.
std::optional<std::string> custom_time_display_text(TradingGUI& gui);
std::string get_custom_time_display_text(TradingGUI& gui);
// (hours, minutes, seconds); an empty field counts 0; std::invalid_argument for other non-numbers.
std::tuple<int, int, int> get_custom_time_values(TradingGUI& gui);
int get_custom_time_total_seconds(TradingGUI& gui);
int get_time_period_duration_seconds(TradingGUI& gui, const std::string& key);
void set_custom_time_from_seconds(TradingGUI& gui, int seconds);

// The action text of the first failing check, or nothing when the custom time is valid.
std::optional<std::string> custom_time_selection_problem(TradingGUI& gui);
// Shows "Invalid Custom Time (VNX-015)" for the first failing check; false then.
bool validate_custom_time_selection(TradingGUI& gui);
// True when the custom duration lies within the offered durations or the user's prompt answer
// settled it (another pair found, or the next time frame taken).
bool validate_custom_time_availability(TradingGUI& gui);

// The configuration sync's asset search (matched payout or nothing, the labels tried) on the
// window's browser, for a period of the window's table; the Start's custom-time prompt uses it.
using PairSwitchResult = std::pair<std::optional<double>, std::set<std::string>>;
PairSwitchResult switch_pair_for_time_period(TradingGUI& gui, double target_percent, const std::string& period_key,
                                            const TimePeriodTable& table, const PairSwitchOptions& options = {});

TimePeriodTable build_selected_time_periods(TradingGUI& gui);
std::string get_selected_time_period_key(TradingGUI& gui);
// The offered key nearest to `selected` (a tie goes to the shorter one); nothing when none is offered.
std::optional<std::string> get_nearest_available_time_period(TradingGUI& gui, const std::string& selected,
                                                             const std::vector<std::string>& available);
// Refreshes the Trade Time options from the page; with `notify_on_change` a replaced key is told
// with "Time Frame Updated (VNX-014)". Always true.
bool refresh_time_period_options(TradingGUI& gui, bool notify_on_change = false);
// The read once the window has opened, with the same rule; a page that does not give its frames yet
// is read again after a while, up to `reads_left` reads in all, until a session starts. A read that
// finds nothing waits out its time limit on the UI thread, so the reads are few.
inline constexpr int TRADE_TIME_OPENING_READS = 3;
inline constexpr int TRADE_TIME_OPENING_REREAD_MS = 2000;
void refresh_time_period_options_on_open(TradingGUI& gui, int reads_left = TRADE_TIME_OPENING_READS);

void bind_trade_time_controls();

}  // namespace varnix
