// The two clear what-if paths of a trade session from its money state: every future trade wins,
// or every future trade loses.
//
// The all-win path counts the consecutive wins that carry the balance to the target balance
// (starting trade capital + target profit): the first stake is the capacity's next stake, so an
// active recovery is staked as placement would stake it; later wins use the base stake, capped by
// the trade runtime's target_aware_trade_amount, and every profit comes from its calculate_profit.
// The all-loss path is copied from a MartingaleCapacity record (martingale_capacity.hpp), so there
// is one martingale ladder only. The projection is a report, not a prediction.
//
// The result is a SessionOutcomeProjection with these keys, in this order:
//   current_balance, starting_trade_capital, target_profit, target_balance,
//   remaining_profit_to_target, current_session_profit, wins_to_target,
//   projected_balance_after_wins, next_trade_win_profit, projected_balance_after_next_trade_win,
//   next_trade_reaches_target, current_recovery_net_result_if_next_trade_wins,
//   additional_consecutive_losses_before_stop, maximum_reachable_progression,
//   capital_stop_reason, usable_capital_exhausted, loss_scenario_steps, scenario_status
// Bad money never raises: it yields a status. Pure and stateless; any thread. The capacity record
// is only read; the result belongs to the caller.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace varnix {

// Wins simulated at most before the projection gives up on reaching the target.
inline constexpr std::int64_t PROJECTION_WIN_LIMIT = 10000;

// The named arguments; money values are numbers, numeric text or null, as the capacity reads them.
// The first six are required.
struct SessionOutcomeProjectionArguments {
    nlohmann::ordered_json martingale_capacity;  // anything but a record counts as an empty record
    nlohmann::ordered_json current_balance;
    nlohmann::ordered_json starting_trade_capital;
    nlohmann::ordered_json base_amount;
    nlohmann::ordered_json trade_percent;
    nlohmann::ordered_json target_profit;
    nlohmann::ordered_json current_progression = 0;
    nlohmann::ordered_json cumulative_loss = 0;
};

// Throws std::invalid_argument for a current_progression that is set but reads as no finite
// number, std::overflow_error for an infinite one.
nlohmann::ordered_json calculate_session_outcome_projection(const SessionOutcomeProjectionArguments& arguments);

// The base stake for the next trade at `balance`, lowered when its win would pass the target;
// never below the broker's minimum stake unless the base itself is.
std::optional<double> _next_base_stake(double balance, double base_amount, double starting_trade_capital,
                                       double target_profit, double trade_percent);

}  // namespace varnix
