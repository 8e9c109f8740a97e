// The order road of one cycle and the safety of resubmission. `place_trade` refuses the order when
// anything is unresolved, caps and types the stake and reads it back, re-checks the payout gate
// against the panel, captures the pre-trade evidence, reads the panel's payout once more right
// before the press (the order is recorded at that one, or goes back to the payout gate), checks
// once more that the demo page is on screen, presses call or put exactly once and freezes the
// submitted-order identity. An attempt
// proven to have left no order is finalised and may be replaced by a new attempt of the same
// intent, at most MAX_SUBMISSION_ATTEMPTS in all.
//
// Operations of the trading window on the trading worker thread; window operations of other units
// (the demo check, the page, the payout gate, the journal, the placement phase, the reconciliation
// pause) are reached by name through the operation table below, bound once by the window; an
// unbound one fails with UnboundWindowOperation naming it. No lock is taken here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "page/page_components.hpp"
#include "trading/cycle/balance_window.hpp"
#include "trading/session/settlement_cycle.hpp"

namespace varnix {

inline constexpr int MAX_SUBMISSION_ATTEMPTS = 3;
inline constexpr int TRADE_AMOUNT_VERIFY_RETRIES = 5;
inline constexpr double TRADE_AMOUNT_VERIFY_DELAY_SECONDS = 1.0;
inline constexpr double TRADE_AMOUNT_MATCH_TOLERANCE = 0.000001;
inline constexpr double CONFIGURATION_MATCH_TOLERANCE = 0.0005;

inline constexpr const char* SUBMISSION_ALREADY_REPLACED_MESSAGE =
    "This submission attempt has already been replaced; reconcile its successor.";
inline constexpr const char* SUBMISSION_FOREIGN_OWNER_MESSAGE =
    "Another submission attempt owns reconciliation; do not replace it.";
// The demo-page refusal's own wording (the user's coded error is the same), for an order the page
// took off the demo page on its press.
inline constexpr const char* ORDER_LEFT_DEMO_PAGE_MESSAGE =
    "Varnix did not reach the Varnix demo account. The last order went out off the demo page: its result "
    "is not recorded and no further order is placed.";

// The payout gate of the session, reached through the window (absent: the window has none).
struct PayoutGateOperations {
    using Json = nlohmann::ordered_json;
    std::function<bool()> is_qualified;
    std::function<std::optional<double>()> accepted_threshold;
    std::function<void(const Json& asset, double payout, std::string_view reason)> qualify;
    std::function<bool(const Json& asset, double payout)> authorizes;
    std::function<void(std::string_view reason, const Json& details)> block;
};

struct PlacementWindowOperations {
    using Json = nlohmann::ordered_json;

    std::function<void(std::string_view reason)> suspend_passive_market_observation;
    std::function<bool()> has_unresolved_trade_reconciliation;
    // Raises when the demo target page cannot be shown.
    std::function<bool()> enforce_demo_trade_mode;
    std::function<bool()> ensure_varnix_ready_for_new_trade;
    std::function<void(double amount)> enter_trade_amount;
    std::function<std::optional<double>()> get_current_trade_amount;
    std::function<std::optional<double>(double amount, double timeout)> wait_for_trade_amount_value;
    // The press of call or put, made only while the browser shows the demo target page (tested in
    // the press's own check, no navigation): page_accepted false when the page was not the demo
    // page and nothing was pressed; else the press's result (true, false, or nothing when the
    // page gave no answer).
    std::function<PagePress(const std::string& direction)> enter_trade_on_demo_page;
    std::function<Json()> ensure_closed_trades_view;
    // A page-liveness snapshot, or null when the capability is missing.
    std::function<Json()> capture_page_liveness_snapshot;
    std::function<void(const Json& asset, std::string_view reason)> bind_passive_observation_asset;
    std::function<Json()> current_market_condition;
    std::function<void(std::string_view phase, std::string_view reason, SettlementCycle* cycle)>
        refresh_varnix_after_failed_check;
    std::function<void()> stop_trading;
    std::function<void(const std::string& text)> log_text;
    std::function<void(SettlementCycle& cycle, const std::string& reason)> pause_trade_reconciliation;
    std::function<void(SettlementCycle& cycle)> write_trade_journal;
    // The placement phase for a resubmission of `replaced`: the new attempt's cycle.
    std::function<SettlementCycle(SettlementCycle& replaced)> place_trade_phase;
    PayoutGateOperations payout_gate;

    // One pass of the trade configuration sync with the window's collaborators: the sync result
    // {status, trade_percent, time_period, state}. A manual asset change the sync asks for arrives
    // as status "manual_asset_change_requested" (the binding turns ManualAssetChangeRequested into
    // it); page errors and VarnixRuntimeError propagate.
    std::function<Json(std::string_view phase, SettlementCycle* cycle)> sync_trade_configuration;
    std::function<bool(double timeout)> wait_for_trade_configuration_ready;
    // Hands the pause status to the UI thread and waits until it was applied; false when the window
    // is shutting down.
    std::function<bool()> trade_status_pause;
    // Sleeps on the worker; false when the window began shutting down meanwhile.
    std::function<bool(double seconds)> sleep_unless_closed;
    // Running, paused and not stopped, as the window's live flags say now (the user's Resume comes
    // from the UI thread); unbound: the plain values below.
    std::function<bool()> waiting_for_resume;
    // The window's UI-owned flags (Stop, Pause, the close) copied into the plain values below, after
    // a wait for the user; unbound: the plain values stand.
    std::function<void()> refresh_live_flags;
    // What the user is to know or do: a notice over the window (title, text) and the same text on
    // the terminal, marked as a pause when `paused` (the session waits for the user's Resume).
    // Returns at once; a later notice of the same title takes the earlier one's place.
    std::function<void(const std::string& title, const std::string& text, bool paused)> tell_user;
    // Closes the notice of that title once what it said no longer holds (none open: nothing).
    std::function<void(const std::string& title)> withdraw_notice;
    // The Amount control as the panel shows it: {found, dollar_mode, amount_control}; page errors
    // reach the caller. Unbound: the control is not checked.
    std::function<Json()> read_amount_control;
    // The Amount control set back to dollars as the start-up's default state sets it;
    // BrowserAutomationError when it cannot be.
    std::function<void()> reset_amount_control;
    // The last check before the press and its mark, one step in the window's owner of the orders
    // in flight: false while new orders are held (nothing marked). `press_dropped` takes the mark
    // back when nothing was sent. Unbound: never held.
    std::function<bool(const SettlementCycle* cycle)> begin_press;
    std::function<void(const SettlementCycle* cycle)> press_dropped;
};

// The window values of the order road, under the window's own names, beside the ledger's and
// the money values.
struct PlacementWindow : BalanceWindow {
    std::optional<std::string> time_period;
    // The session's period table, key -> [duration label, seconds] (the window's and the direction
    // view's too); the placement's duration comes from here (3 when unknown).
    nlohmann::ordered_json time_periods = nlohmann::ordered_json::object();
    bool platform_safety_checks_enabled = true;
    // Whether the page's panel is known to hold the session's configuration: set by a successful
    // configuration sync, cleared by a controlled refresh or a requalified page (a page that comes
    // back may show its own defaults). The asset that sync left on the panel, or null.
    std::atomic<bool> trade_configuration_synced{false};
    nlohmann::ordered_json _synced_trade_asset = nullptr;
    // The user was told that the panel does not hold the session's settings; the notice closes
    // once it does. The refusals of such a panel in a row, the press refused each time.
    bool _configuration_refusal_told = false;
    int _configuration_refusals = 0;
    // The user was told that the Amount control could not be set back to dollars.
    bool _amount_mode_refusal_told = false;

    std::optional<SettlementCycle> _active_balance_lifecycle;
    bool _trade_amount_prepared = false;
    nlohmann::ordered_json _last_trading_view_status = nullptr;
    nlohmann::ordered_json _last_configuration_sync_change = nullptr;
    // Why the last configuration sync failed {reason, attempt, error_type, error}; null after one
    // that succeeded or ended on the user's answer.
    nlohmann::ordered_json _last_configuration_sync_failure = nullptr;
    bool payout_changed = false;
    bool time_period_changed = false;
    std::optional<double> _last_trade_placed_timestamp;
    std::optional<std::string> _last_trade_placed_recorded_at;

    bool _stop_trading_requested = false;
    bool is_stopped = false;
    bool is_running = true;
    bool _browser_closed = false;
    bool is_paused = false;
    bool is_hold_pause = false;
    // Read by the UI thread's gates and the observation bridge while the worker sets it.
    std::atomic<bool> is_result_recovery_paused{false};

    std::int64_t trade_cycle_index = 0;

    PlacementWindowOperations placement;
};

// True when the click was attempted without raising; false when the order was refused before it.
bool place_trade(PlacementWindow& window);
// After the submission is journalled: when the page's address right after the press failed the
// demo-page test, logs it and raises VarnixRuntimeError (ORDER_LEFT_DEMO_PAGE_MESSAGE); the order
// stays unproven and the session ends.
void refuse_order_off_demo_page(PlacementWindow& window, const SettlementCycle& cycle);

// The stake adjustment record {original_amount, adjusted_amount, remaining_profit}, or null.
nlohmann::ordered_json prepare_trade_amount_for_placement(PlacementWindow& window);

// Stops trading and answers false when the stake is invalid, above the internal balance or above a
// martingale cap above 0.
bool trade_amount_within_limits(PlacementWindow& window);

// Reads the typed stake back; retypes it up to `max_retries` times and once more at the end; stops
// trading and answers false when it never matches.
bool verify_trade_amount(PlacementWindow& window, int max_retries = TRADE_AMOUNT_VERIFY_RETRIES,
                         double retry_delay = TRADE_AMOUNT_VERIFY_DELAY_SECONDS);

// Why the panel as read is not the session's configuration: "configuration_unsynced" (not synced
// since the last refresh or requalification), "panel_asset_differs", "panel_expiry_differs"
// (against the label of the session's period); empty when it is. An unread panel (null) is left
// to the payout gate and the pre-placement snapshot.
std::vector<std::string> panel_configuration_differences(const PlacementWindow& window,
                                                         const nlohmann::ordered_json& panel);
// The configuration is unknown from now on, until the next successful sync.
void invalidate_trade_configuration(PlacementWindow& window, std::string_view reason);
// A period key's seconds in a period table ([label, seconds] or a bare number); nothing when unknown.
std::optional<double> period_table_seconds(const nlohmann::ordered_json& table, const nlohmann::ordered_json& key);

inline constexpr const char* CONFIGURATION_NOT_SET_REASON = "trade_configuration_not_set_before_press";
// The panel was set again before the press: the next cycle places the order.
inline constexpr const char* CONFIGURATION_SET_REASON = "trade_configuration_set_before_press";
inline constexpr const char* CONFIGURATION_NOT_SET_TITLE = "Trade Settings Not Applied";
// Refusals in a row after which the session pauses for the user instead of trying on.
inline constexpr int CONFIGURATION_REFUSALS_BEFORE_PAUSE = 3;
// The Amount control shows the stake as a share of the balance, not in dollars.
inline constexpr const char* AMOUNT_NOT_IN_DOLLARS = "amount_not_in_dollars";
inline constexpr const char* AMOUNT_MODE_NOT_SET_REASON = "trade_amount_mode_not_set_before_press";
inline constexpr const char* AMOUNT_MODE_NOT_SET_TITLE = "Amount Not in Dollars";

bool configuration_values_match(const nlohmann::ordered_json& left, const nlohmann::ordered_json& right,
                                double tolerance = CONFIGURATION_MATCH_TOLERANCE);

// {applied, previous_stake, next_stake, cumulative_loss, previous_payout, current_payout}.
nlohmann::ordered_json reprice_pending_martingale_for_payout_change(PlacementWindow& window,
                                                                    const nlohmann::ordered_json& previous_payout,
                                                                    const nlohmann::ordered_json& current_payout);

inline constexpr int CONFIGURATION_SYNC_ATTEMPTS = 3;
inline constexpr double CONFIGURATION_SYNC_READY_SECONDS = 1.0;
inline constexpr double MANUAL_ASSET_CHANGE_POLL_SECONDS = 0.1;
inline constexpr const char* MANUAL_ASSET_CHANGE_TITLE = "Change the Currency Pair";
inline constexpr const char* MANUAL_ASSET_UNCHANGED_TITLE = "Currency Pair Unchanged";

// Up to `max_retries` counted passes of the configuration sync, with at most one recovery refresh
// over all of them; a manual asset change pauses and is not counted. True when the sync resolved
// payout and time period.
bool sync_trade_configuration_with_retries(PlacementWindow& window, const std::string& phase = "trading_loop",
                                           int max_retries = CONFIGURATION_SYNC_ATTEMPTS,
                                           double retry_delay = CONFIGURATION_SYNC_READY_SECONDS,
                                           SettlementCycle* cycle = nullptr);

// A configuration sync of the loop (the new-order gate, the resync after an order) that failed on a
// page that shows its panel but does not take the session's expiry (a picker without the session's
// options, a time it cannot set): a refusal like one before the stake, counted with them, told at
// the first and pausing the session at the third in a row. Not counted: a sync ended by the user's
// answer, the payout's own road, or a page that shows no panel (its outage's road).
void refuse_failed_configuration_sync(PlacementWindow& window, const std::string& phase);

// Invalidates B0, shows the pause and waits while the session is running, paused and not stopped.
void pause_for_manual_asset_change(PlacementWindow& window);
// Invalidates B0, tells the user why (title, text) and waits paused until the user's Resume, Stop
// or the window's close.
void pause_until_resumed(PlacementWindow& window, const std::string& title, const std::string& text);

// Brings `submission_recovery` up to date from the cycle's balance, Closed card and settlement
// evidence (contradictory exposure, card attempts, proven absence) and records the acceptance.
// The acceptance assessment.
nlohmann::ordered_json update_submission_recovery_evidence(PlacementWindow& window, SettlementCycle& cycle);

// The cycle, finalised as empty ("retry_submission") or paused for reconciliation.
SettlementCycle& finalize_unaccepted_submission(PlacementWindow& window, SettlementCycle& cycle);

// The new attempt's cycle, or the old cycle (paused, or with action "break"). Raises
// std::invalid_argument with the two messages above for a replaced or a foreign attempt.
SettlementCycle retry_unplaced_submission(PlacementWindow& window, SettlementCycle& cycle);

}  // namespace varnix
