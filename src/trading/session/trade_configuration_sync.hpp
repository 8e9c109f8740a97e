// The trade configuration sync: one pass brings the session's payout and expiry in line with the
// trading page before the next order and settles the payout gate. The payout half reads the page
// and, below the accepted threshold, runs the payout check (the decision dialogs for kelda and
// zimra, an automatic asset switch when Percentage Change is off, the top pair for sova); the
// expiry half makes the wanted time frame, or the custom duration, active on the page.
//
// Time-period tables map a period key to its duration label ("00:01:00"); durations always come
// from the label. One standard table serves every check here: the trading window's ten rows
// (S3 ... H4, H2 included), so a custom time the window accepts at Start is one the sync can set.
//
// Threads: the sync runs on the trading worker, one pass at a time; its page reads take no lock.
// Its dialogs are the PayoutDecisionDialogs it is given (built and run on the UI thread while the
// worker waits). Page labels (assets, time frames) reach the page only as arguments of the page
// facade's operations. Page failures propagate as the error family or as VarnixRuntimeError.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "page/browser_session.hpp"
#include "trading/session/payout_choice.hpp"
#include "trading/session/payout_gate.hpp"

namespace varnix {

inline constexpr const char* CUSTOM_TIME_PERIOD_KEY = "__custom__";
inline constexpr double SAME_PERCENT_TOLERANCE = 0.0005;

// Period key to duration label, in table order.
using PeriodTable = std::vector<std::pair<std::string, std::string>>;
// The window's ten standard rows.
const PeriodTable& standard_time_periods();

// The page's configuration as this module keeps it.
struct TradeConfigurationSnapshot {
    std::optional<std::string> pair;
    std::optional<double> trade_percent;
    std::string trade_time_text;
    std::optional<std::string> time_period;
    const std::optional<std::string>& asset() const { return pair; }
    nlohmann::ordered_json to_json() const;
};

// Helpers the legacy facade names.
bool _is_same_percent(double left, double right);
std::optional<std::string> _normalize_time_period_label(const std::optional<std::string>& text,
                                                        const PeriodTable& table);
// "HH:MM:SS"; std::invalid_argument "Invalid time value: <text>" otherwise.
std::vector<int> _time_string_to_parts(const std::string& text);
int _time_string_to_seconds(const std::string& text);
std::optional<int> _get_time_period_duration_seconds(const std::string& key, const PeriodTable& table);
// The least (distance, shorter than the target, duration): a tie goes to the longer period.
std::optional<std::string> _get_nearest_available_time_period(int target_seconds,
                                                              const std::vector<std::string>& available,
                                                              const PeriodTable& table);
bool is_custom_time_period(const std::string& key);

// The table has no default: the page facade's read of the same name takes the driver alone.
TradeConfigurationSnapshot read_trade_configuration_state(BrowserSession& driver,
                                                          const std::optional<PeriodTable>& table);
// The error of a Time picker whose trade times did not show within the wait (its text is kept in
// the records; the user is told it in plain words).
inline constexpr const char* TRADE_TIMES_NOT_READ_IN_TIME = "Unable to read available trade times before timeout.";
// `timeout` bounds the wait for the page's frames (the window's own reads, on the UI thread, wait less).
std::vector<std::string> get_available_time_periods(BrowserSession& driver, const PeriodTable& table,
                                                     double timeout = 20.0);
bool _is_custom_time_supported_for_current_pair(BrowserSession& driver, const PeriodTable& table);
std::optional<std::string> _select_timeframe_by_period(BrowserSession& driver, const std::string& key,
                                                       const PeriodTable& table);
// A standard period is tested by selecting it; the custom key by the support check.
bool _select_timeframe_if_available_for_current_pair(BrowserSession& driver, const std::string& key,
                                                     const std::optional<PeriodTable>& table = std::nullopt);
bool _is_timeframe_available_for_current_pair(BrowserSession& driver, const std::string& key,
                                              const std::optional<PeriodTable>& table = std::nullopt);

struct PairSwitchOptions {
    bool look_for_lower = false;
    bool minimum_percent = false;
    std::set<std::string> excluded_labels;
};
// (matched payout or nothing, the labels tried). The search ends on the last asset it clicked.
std::pair<std::optional<double>, std::set<std::string>> _switch_pair_by_percent_and_timeframe(
    BrowserSession& driver, double target_percent, const std::string& period_key, const PeriodTable& table,
    const PairSwitchOptions& options = {});

std::string set_manual_trade_time(BrowserSession& driver, const std::string& time_text);

struct TradeTimeRequest {
    std::string default_period;
    std::optional<std::string> current_period;
    PeriodTable table;
    std::optional<std::string> current_time_text;
    std::optional<std::string> current_page_period;
    std::optional<std::vector<std::string>> available_periods;
};
std::optional<std::string> trade_time_checker(BrowserSession& driver, const PayoutDecisionDialogs& dialogs,
                                              const TradeTimeRequest& request);

bool trade_percentage_checker(BrowserSession& driver, double payout, std::optional<double> current_payout = std::nullopt);
// `warn`: the page's warning when no pair pays the target (false while a wait has given it once).
double return_highest_percentage(BrowserSession& driver, std::optional<double> target_payout = std::nullopt,
                                 bool warn = true);

// What the payout check settled on: a payout, a decision (with a gate), an automatic switch, or a
// bare STOP or CANCEL (without a gate).
struct PayoutCheckOutcome {
    std::optional<double> payout;
    std::optional<PayoutDecisionResult> decision;
    std::optional<AutomaticAssetSwitchResult> automatic_switch;
    std::optional<PayoutDecision> bare_decision;
};

struct PayoutCheckRequest {
    double default_payout = 0.0;
    std::string default_period;
    std::optional<double> current_payout;
    PeriodTable table;
    std::optional<double> payout_threshold;
    TradeSessionPayoutState* payout_gate = nullptr;
    std::optional<TradeConfigurationSnapshot> snapshot;
    bool percentage_change_enabled = true;
    // The text log (the "Continuing on the current asset" line); the standard log when unset.
    std::function<void(const std::string&)> log;
    // True once the session was asked to stop: no question is put to the user then.
    std::function<bool()> stop_requested;
};
PayoutCheckOutcome set_percentage(BrowserSession& driver, const PayoutDecisionDialogs& dialogs,
                                  const PayoutCheckRequest& request);

struct TradeConfigurationSyncRequest {
    std::string bot_plan;
    double default_payout = 0.0;
    std::string default_period;
    std::optional<double> current_trade_payout;
    std::optional<std::string> current_period;
    PeriodTable table;
    std::optional<double> payout_threshold;
    TradeSessionPayoutState* payout_gate = nullptr;
    bool percentage_change_enabled = true;
    std::function<void(const std::string&)> log;
    // As the payout check's (above).
    std::function<bool()> stop_requested;
};

struct TradeConfigurationSyncResult {
    ConfigurationSyncStatus status = ConfigurationSyncStatus::TECHNICAL_FAILURE;
    std::optional<double> trade_percent;  // only when qualified
    std::optional<std::string> time_period;
    TradeConfigurationSnapshot state;
    std::optional<PayoutDecisionResult> decision;
    std::optional<PayoutDecision> bare_decision;  // without a gate
    // Why a decision did not stand, when the caller acts on it ("payout_fell_during_decision"), or
    // that the page offered no expiry the session can take ("time_period_unresolved").
    std::optional<std::string> reason;
};

// One pass; raises ManualAssetChangeRequested for a confirmed manual switch.
TradeConfigurationSyncResult sync_trade_configuration(BrowserSession& driver, const PayoutDecisionDialogs& dialogs,
                                                      const TradeConfigurationSyncRequest& request);

}  // namespace varnix
