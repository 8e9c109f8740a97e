// The one implementation of stake and money arithmetic: the martingale recovery stake and ladder,
// the loss count behind a placed stake, the target-aware stake cap, the profit of a win and the
// running profit and loss totals; the stake projections and the trade cycle call these same
// operations, so a projected stake is the stake later placed.
//
// Money enters as doubles and is computed as exact decimals (foundation/decimal.hpp): a number
// enters through its shortest text (0.92 is exactly 0.92), and results leave through the money
// rule (round_money: half up to the cent). A missing value (nullopt) or a NaN or infinity fails
// conversion; what a failed conversion gives is said per operation. A result beyond the decimal
// range (about 1.7e20) throws std::overflow_error.
//
// The legacy balance operations work on plain JSON numbers, keeping integer and float apart as
// the values they stand for do ("990" against "990.0"); they serve only the legacy facade. All
// operations are pure, but pre_payout_balance and post_payout_balance write the process
// environment variable `balance` through the locked environment writer. Any thread.
#pragma once

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "trading/tradeworks/money.hpp"

namespace varnix {

// The money-rounded stake after `num_losses` consecutive losses, stepped from the money-rounded
// base: each step adds the stake just lost to the cumulative loss L and stakes (L + t) / r, money
// rounded. r <= 0 gives the base for any count; a rate or profit that does not convert gives the
// base rounded to cents by the binary rule.
double martingale_trade_amount(double base_amount, int num_losses, std::optional<double> trade_percent,
                               std::optional<double> martingale_profit);

// Money rounding of (L + t) / r; nullopt when a value does not convert, L < 0 or r <= 0.
std::optional<double> martingale_trade_amount_for_cumulative_loss(std::optional<double> cumulative_loss,
                                                                  std::optional<double> trade_percent,
                                                                  std::optional<double> martingale_profit);

// The smallest loss count k in 0..max(0, max_losses) whose ladder stake (two decimals, binary
// rule) lies within `tolerance` of the placed stake, compared in binary floating point; nullopt
// when none does, when a stake or the base does not convert or is not above 0, or when the rate is
// zero or missing.
std::optional<int> infer_martingale_loss_count_from_amount(std::optional<double> placed_amount,
                                                           std::optional<double> base_amount,
                                                           std::optional<double> trade_percent,
                                                           std::optional<double> martingale_profit,
                                                           int max_losses = 12, double tolerance = 0.01);

// The named arguments of target_aware_trade_amount.
struct TargetAwareTradeAmount {
    double proposed_amount = 0.0;
    std::optional<double> current_balance;
    std::optional<double> trade_capital;
    std::optional<double> target_profit;
    std::optional<double> trade_percent;
    std::optional<double> minimum_amount = BROKER_MIN_TRADE_AMOUNT.to_double();
};

// The stake to place so that a win does not carry the session past its target: with the
// remaining profit R = C + T - B, the proposal money-rounded when R <= 0 or P x r <= R; otherwise
// the larger of the minimum and R / r rounded up to the cent, never above the money-rounded
// proposal. The proposal exactly as given when a value does not convert or P, r or the minimum is
// not above 0.
double target_aware_trade_amount(const TargetAwareTradeAmount& arguments);

// Money rounding of stake x rate. Throws std::invalid_argument when a value does not convert.
double calculate_profit(std::optional<double> trade_amount, std::optional<double> trade_percent);

// (total profit, total loss) after one outcome, the `outcome` of a trade result record: a loss adds
// the stake to the total loss, a win zeroes the total loss and adds the profit; a draw, no outcome,
// or a null or empty record change nothing. Sums are not rounded. Throws std::invalid_argument for
// a non-empty value that is not a record.
std::pair<double, double> update_profits_and_losses(const nlohmann::ordered_json& trade_result, double profit,
                                                    double trade_amount, double total_profit, double total_loss);

// Legacy balance operations, on JSON numbers; a value that is not a number throws
// std::invalid_argument.

// profit + trade_amount.
nlohmann::ordered_json calculate_win_payout(const nlohmann::ordered_json& profit,
                                            const nlohmann::ordered_json& trade_amount);
// balance - trade_amount, also written to the environment variable `balance`.
nlohmann::ordered_json pre_payout_balance(const nlohmann::ordered_json& trade_amount,
                                          const nlohmann::ordered_json& balance);
// The balance after the payout: unchanged for a payout of 0, plus the payout above the stake, plus
// the stake for a payout equal to it; null for a payout between 0 and the stake. Written to the
// environment variable `balance` in every case ("None" for null).
nlohmann::ordered_json post_payout_balance(const nlohmann::ordered_json& payout,
                                           const nlohmann::ordered_json& trade_amount,
                                           const nlohmann::ordered_json& balance);
// starting_balance - trade_capital.
nlohmann::ordered_json balance_threshold(const nlohmann::ordered_json& trade_capital,
                                         const nlohmann::ordered_json& starting_balance);
// The base, unchanged.
nlohmann::ordered_json reset_trade_amount(const nlohmann::ordered_json& base_amount);
// The base when the stake is above the balance (strictly), else the stake.
nlohmann::ordered_json reset_trade_amount_if_exceeds_balance(const nlohmann::ordered_json& trade_amount,
                                                             const nlohmann::ordered_json& current_balance,
                                                             const nlohmann::ordered_json& base_amount);

}  // namespace varnix
