// Money texts of the trade panel and history, and the win / loss / draw rule of a finance row.
// Stateless; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnix {

// The first money amount in a display text as a double, or nullopt when the text holds none.
// A minus sign counts before or after one currency sign ("$", "€", "£") and before the digits, so
// "-$5.00", "$-5.00", "- $ 5.00" and "-5.00" are all -5; a leading "+" is allowed; thousands
// commas are dropped; a fraction needs no leading digit ("$.50" is 0.5).
std::optional<double> _parse_trade_money_value(const std::optional<std::string>& text);

// "win", "loss", "draw" or nullopt, comparing exactly: a positive profit wins; otherwise a known
// payout of 0 loses and any other payout draws; without a profit, the payout against the stake.
std::optional<std::string> infer_trade_outcome(std::optional<double> payout = std::nullopt,
                                               std::optional<double> profit = std::nullopt,
                                               std::optional<double> trade_amount = std::nullopt);

}  // namespace varnix
