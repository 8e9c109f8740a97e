// The payout decision dialogs: "Percentage Changed" (what to do about a payout below the
// threshold), "Waiting" with its "Target Reached" notice, and the "Changing Asset" confirmation.
//
// Threads: every dialog is built and run on the UI thread. A caller on another thread (the trading
// worker) has the building posted to the UI thread and blocks until the answer is known. The
// payout watcher and the market monitor of a dialog are background threads that never touch a
// widget: they post their close requests to the UI thread and end with the dialog.
//
// Tests find the dialogs by name: "varnix_percentage_dialog" (radios "percentage_option_1" to
// "_4", box "percentage_remember", button "percentage_submit", the time-out's text
// "percentage_timeout"), "varnix_wait_dialog"
// ("wait_cancel"), "varnix_target_reached" ("target_reached_ok"), "varnix_asset_change_dialog"
// ("asset_change_continue", "asset_change_cancel"), "varnix_timeframe_unavailable" (radios
// "timeframe_option_1" to "_3", button "timeframe_continue").
#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "page/browser_session.hpp"
#include "trading/session/payout_choice.hpp"
#include "trading/session/payout_gate.hpp"
#include "window/legacy_functions.hpp"

namespace varnix {

inline constexpr const char* PERCENTAGE_MARKET_MONITOR_THREAD = "varnix-percentage-market-monitor";

// The dialogs' clock: their time-outs go through `arm`, so a test can fire them at once.
struct PayoutDialogClock {
    // Calls `fire` once on the UI thread after `ms`; the returned call cancels it.
    std::function<std::function<void()>(int ms, std::function<void()> fire)> arm;
    // The payout watcher's pause between reads, in seconds.
    std::function<double()> watcher_interval_seconds;
    double wait_interval_seconds = 3.0;
    int lifecycle_check_ms = 100;
};
// QTimer single shots; the watcher pause drawn from a normal distribution (3 s, 0.2 s), at least 0.1 s.
PayoutDialogClock system_payout_dialog_clock();
// The clock every dialog uses; tests replace it.
PayoutDialogClock& payout_dialog_clock();

inline constexpr int PAYOUT_DIALOG_TIMEOUT_MS = PERCENTAGE_CHOICE_TIMEOUT_SECONDS * 1000;
inline constexpr int TARGET_REACHED_CLOSE_MS = 10000;

// The page's payout fraction; the default reads it through the page facade.
using PayoutReader = std::function<double()>;
PayoutReader page_payout_reader(std::shared_ptr<BrowserSession> driver);

using MarketObserver = std::function<void(BrowserSession* driver, StopSignal& stop,
                                          const std::function<void(const nlohmann::ordered_json&)>& callback,
                                          const MarketMonitorOptions& options)>;

struct PercentageChoiceOptions {
    std::function<void(const nlohmann::ordered_json&)> market_sample_callback;
    std::recursive_mutex* driver_access_lock = nullptr;
    std::function<nlohmann::ordered_json()> session_sample_supplier;
    MarketObserver market_observer;
    TradeSessionPayoutState* payout_gate = nullptr;
    std::optional<PayoutDecisionContext> decision_context;
    PayoutReader read_payout;  // defaults to page_payout_reader(driver)
};

// "Percentage Changed". A toolkit error while building (or no UI thread to post to) is raised.
PayoutPromptResult _prompt_percentage_change_choice(std::shared_ptr<BrowserSession> driver, QWidget* root,
                                                    double payout_threshold,
                                                    const PercentageChoiceOptions& options = {});

struct WaitOptions {
    TradeSessionPayoutState* payout_gate = nullptr;
    std::optional<PayoutDecisionContext> decision_context;
    std::recursive_mutex* driver_access_lock = nullptr;
    PayoutReader read_payout;  // defaults to page_payout_reader(driver)
};

// "Waiting": true only when the payout reached the threshold; a page error shows the coded error
// for "Unable to locate percentage elements" and gives false.
bool check_percentage_until_target(std::shared_ptr<BrowserSession> driver, QWidget* root, double payout_threshold,
                                   const WaitOptions& options = {});

// "Changing Asset": true to go ahead; true at once without a UI owner; false when it cannot be shown.
bool _confirm_asset_change(QWidget* root);

// Legacy: "Time Frame Unavailable"; 1 switch asset (after the confirmation), 2 use the replacement,
// 3 stop.
int _prompt_timeframe_unavailable_action(QWidget* root, const std::string& selected_period,
                                         const std::optional<std::string>& replacement_period);
// Legacy: until stopped, reads the payout; at or above `default_payout` sets `update`, has the UI
// thread close `window` and ends.
void monitor_percentage(const PayoutReader& read_payout, StopSignal& stop, StopSignal& update, double default_payout,
                        QWidget* window);

// The four dialogs for the configuration sync, over `root`.
PayoutDecisionDialogs payout_decision_dialogs(std::shared_ptr<BrowserSession> driver, QWidget* root,
                                              PercentageChoiceOptions prompt_options = {},
                                              std::recursive_mutex* driver_access_lock = nullptr);

class TradingGUI;

// The trading window's dialogs for its configuration sync: over its window and with its browser
// and driver-access lock; while the decision dialog is open, the chart-quote monitor feeds the
// window's percentage-pause samples and records price-source comparisons for the observed asset.
// The window must outlive the sync call that uses them.
PayoutDecisionDialogs trading_window_payout_dialogs(TradingGUI& gui);

// Binds "payout_decision_dialogs" (the dialogs above) on the window's operation table (once).
void bind_payout_decision_dialogs_onto_trading_gui();

}  // namespace varnix
