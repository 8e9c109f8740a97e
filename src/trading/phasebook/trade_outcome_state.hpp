// The money and martingale state a session will be in after the order just placed wins, loses or
// draws, and whether that state stops the session; computed before settlement so that the broker's
// post-expiry balance can be matched against each outcome.
//
// A TradeOutcomeState is an ordered record made with these keys, in this order:
//   outcome, profit, current_balance, trade_amount, num_losses, num_cons_losses, martingale_steps,
//   total_profit, total_loss, trade_type, is_auto_paused, is_auto_stopped, requires_pause_status,
//   pause_mode, market_meter_direction, market_meter_profile, price_trace
// and project_stop_conditions appends
//   target_balance, current_profit, target_profit_reached, insufficient_balance,
//   martingale_cap_exceeded, stop_reason, should_stop.
// Callers may add keys of their own. Balances are rounded to the cent on the binary value
// (round_binary: ties to even), totals are not rounded; the profit of a win and the recovery stake
// come already money-rounded from the trade runtime's stake arithmetic.
//
// Stateless; runs on the caller's thread. The caller owns the record and keeps other threads off
// it while an operation runs on it.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace varnix {

// A value the projection must compute with is not a number (a null stake, say).
class TradeStateTypeError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The named inputs of project_trade_outcome_state; all are required.
struct TradeOutcomeInputs {
    std::string outcome;  // "win", "loss" or "draw", exactly
    double placed_amount = 0.0;
    std::string current_direction;
    double current_balance = 0.0;
    std::optional<double> current_trade_amount;
    double base_amount = 0.0;
    double trade_percent = 0.0;
    double martingale_profit = 0.0;
    double martingale_limit = 0.0;  // 0 or less: no limit
    std::optional<std::string> martingale_action;
    bool disable_martingale = false;
    std::int64_t num_losses = 0;
    std::int64_t num_cons_losses = 0;
    std::int64_t martingale_steps = 0;
    double total_profit = 0.0;
    double total_loss = 0.0;
    std::int64_t next_loss_count = 0;
};

// A new TradeOutcomeState. Throws std::invalid_argument "Unsupported trade outcome: <outcome>" for
// any other outcome; calculate_profit's std::invalid_argument reaches the caller unchanged.
nlohmann::ordered_json project_trade_outcome_state(const TradeOutcomeInputs& inputs);

// The named arguments of project_martingale_limit_state; all are required.
struct MartingaleLimitArguments {
    std::optional<std::string> action;
    std::optional<double> base_amount;
    std::optional<double> trade_percent;
    std::optional<double> martingale_profit;
};

// Applies the limit action in place: Stop flags the stop and keeps the stake; Pause flags the
// pause, restarts the step count and stakes what recovers the whole total_loss; anything else
// resets the stake to the base and the loss and step counts to 0.
void project_martingale_limit_state(nlohmann::ordered_json& state, const MartingaleLimitArguments& arguments);

// The named arguments of project_stop_conditions.
struct StopConditionArguments {
    std::optional<double> trade_capital;
    std::optional<double> target_profit;
    nlohmann::ordered_json max_martingale_amount = 0;  // number, numeric text or null; 0 or less: no cap
};

// Writes the seven stop keys into `state` and returns it. All values are computed before any is
// written, so a failure leaves the record as it was: TradeStateTypeError when the balance, or the
// stake where it must be compared, is not a number; std::invalid_argument when the cap is a text
// that is no decimal number.
nlohmann::ordered_json& project_stop_conditions(nlohmann::ordered_json& state, const StopConditionArguments& arguments);

}  // namespace varnix
