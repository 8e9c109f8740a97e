// How many further consecutive losses the capital can carry under martingale recovery, with which
// stakes, and what ends the ladder.
//
// The all-loss path is simulated one loss at a time; every stake comes from the trade runtime's
// martingale_trade_amount_for_cumulative_loss and target_aware_trade_amount, the operations that
// size real orders, so the ladder never disagrees with placement. A loss is recorded only after
// its stake passed the stake cap and was funded from the capital left at that point.
//
// Inputs are loosely typed values (a number, numeric text or null), read once through the helpers
// below. Bad money never raises: it yields a stopping reason. The result is a MartingaleCapacity:
//   current_max_reachable_progression, current_progression, remaining_possible_progressions,
//   required_amount_for_next_step, capital_required_to_reach_maximum, available_trade_capital,
//   cumulative_loss, recovery_target, martingale_limit, max_martingale_amount,
//   is_next_step_fundable, stopping_reason, steps
// in that order, each step a record of progression, amount, available_trade_capital_after_loss and
// cumulative_loss_after_loss. Pure and stateless; any thread. The caller owns the record.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

namespace varnix {

// The named arguments; the first four are required.
struct MartingaleCapacityArguments {
    nlohmann::ordered_json available_trade_capital;
    nlohmann::ordered_json base_amount;
    nlohmann::ordered_json trade_percent;
    nlohmann::ordered_json martingale_profit;
    nlohmann::ordered_json current_progression = 0;
    nlohmann::ordered_json cumulative_loss = 0;
    nlohmann::ordered_json martingale_limit = 0;
    nlohmann::ordered_json max_martingale_amount = 0;
    nlohmann::ordered_json target_profit = nullptr;
    nlohmann::ordered_json starting_trade_capital = nullptr;
    nlohmann::ordered_json enabled = true;
    nlohmann::ordered_json safety_step_limit = 10000;
};

// Throws std::invalid_argument for a safety_step_limit that is no integer, and for an infinite or
// not-a-number martingale_limit; std::overflow_error for an infinite current_progression.
nlohmann::ordered_json calculate_martingale_progression_capacity(const MartingaleCapacityArguments& arguments);

// The value's shortest decimal text rounded half up to the cent, as a double; nothing for null,
// booleans, text that is no decimal number, NaN, infinities and amounts of 1e20 or more (so that
// the ladder's exact sums stay within the decimal range).
// NaN counts as not money so that it cannot pass every ordering check.
std::optional<double> _money(const nlohmann::ordered_json& value);

// A count: the value read as a float and cut toward zero; 0 for null, false, zero, empty, negative
// values and values that are no number. Throws std::overflow_error for an infinite value.
std::int64_t _positive_count(const nlohmann::ordered_json& value);

// (the first loss count that triggers the limit, the limit as a number): 3 -> (3, 3.0),
// 2.5 -> (3, 2.5); (0, 0.0) for no limit, 0 or less, or a value that is no decimal number.
std::pair<std::int64_t, double> _martingale_limit_step(const nlohmann::ordered_json& value);

}  // namespace varnix
