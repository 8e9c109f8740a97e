// The money of a trading window as the cycle engine and outcome application see it: the internal
// balance and capital, the stake and martingale ladder, the session totals and the automatic pause
// and stop flags, under the window's own field names, with the window operations outcome
// application reaches by name (bound once by the window's binding step; tests bind doubles). An
// unbound operation that is needed fails with std::logic_error naming it.
//
// Thread safety: the values belong to the trading worker while a session runs; work that touches
// widgets (the pause status, the net gain/loss display) goes to the UI thread through the bound
// operations. The two automatic flags are also the window's own status flags, which the UI thread
// clears at each status change, so they are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace varnix {

class SettlementCycle;

struct OutcomeWindowOperations {
    using Json = nlohmann::ordered_json;

    // Disable Martingale as the form shows it now (the UI hand-over); unbound: the plain value.
    std::function<bool()> read_disable_martingale;
    // Shows the pause status (UI thread, through the window's hand-over).
    std::function<void()> launch_pause_status;
    // Hands a task to the UI task queue.
    std::function<void(std::function<void()> task)> _queue_gui_task;
    std::function<void()> update_net_gain_loss_display;
    std::function<void(SettlementCycle& cycle, const std::string& reason, const Json& diagnostics)>
        pause_trade_reconciliation;
    std::function<void(SettlementCycle& cycle)> reconcile_broker_balance_after_trade;
    // The martingale capacity refreshed on the window (and the session projection after it).
    std::function<Json()> refresh_martingale_progression_capacity;
    // The next-direction policy's overrides after an outcome.
    // Whether the loss-streak guard holds the next direction for the cycle being accounted.
    std::function<bool(const SettlementCycle& cycle)> adaptive_loss_streak_guard_suppresses_direction_overrides;
    std::function<void(SettlementCycle& cycle)> apply_market_meter_direction_override;
    std::function<void(SettlementCycle& cycle)> apply_price_movement_loss_draw_direction;
    std::function<void(SettlementCycle& cycle)> apply_closing_price_loss_draw_direction;
    std::function<void(SettlementCycle& cycle)> apply_technical_confluence_direction_override;
    // The next-direction policy's projection of the direction after an outcome, into the state.
    std::function<void(Json& state, const std::string& current_direction)> project_next_trade_direction;
    // The observation bridge's whipsaw guard.
    std::function<bool()> whipsaw_protection_is_enabled;
    std::function<Json(const Json& price_trace)> assess_whipsaw_protection;
    std::function<void(SettlementCycle& cycle, const Json& assessment)> apply_whipsaw_assessment_to_cycle;
    std::function<void(SettlementCycle& cycle, const Json& assessment)> defer_slide_direction_until_whipsaw_release;
    // One line of the text log at "INFO", "WARNING" or "ERROR".
    std::function<void(std::string_view level, const std::string& text)> log_text;
};

struct MoneyWindow {
    using Json = nlohmann::ordered_json;

    std::optional<double> current_balance;
    std::optional<double> trade_capital;
    std::optional<double> starting_trade_capital;
    std::optional<double> trade_amount;
    double base_amount = 1;
    // The payout rate as a fraction, or null.
    Json trade_percent = nullptr;
    std::optional<double> martingale_profit;
    std::optional<double> martingale_limit;
    std::optional<std::string> martingale_action;
    double max_martingale_amount = 0;
    std::optional<double> target_profit;
    bool disable_martingale = false;
    std::optional<std::string> stack_method;
    // The next order's direction: a direction text or null.
    Json trade_type = "call";
    // null between sessions.
    std::optional<std::string> trade_style = "Oscillate";

    double profit = 0;
    std::int64_t num_losses = 0;
    std::int64_t num_cons_losses = 0;
    std::int64_t martingale_steps = 0;
    double total_profit = 0;
    double total_loss = 0;
    // Set by the worker's accounting, cleared by the UI thread's status changes: atomic.
    std::atomic<bool> is_auto_paused{false};
    std::atomic<bool> is_auto_stopped{false};
    // A pause status the accounting asked for, shown once the order is journalled (worker only).
    bool pause_status_due = false;

    std::optional<std::string> trade_session_id;
    std::optional<std::string> session_market_observation_asset;
    std::optional<double> previous_trade_close_price;
    std::optional<double> peak_internal_trade_balance;
    Json martingale_progression_capacity = nullptr;
    Json session_outcome_projection = nullptr;

    OutcomeWindowOperations outcome;
};

}  // namespace varnix
