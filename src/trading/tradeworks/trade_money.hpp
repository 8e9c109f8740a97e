// Money texts of the trade panel and history, and the win / loss / draw rule of a finance row.
// Stateless; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnix {

// The first money amount in a display text as a double (read_money_text: "-$5.00", "−$5.00" and
// "($5.00)" are -5, "$1,234.56" is 1234.56, "$5,00" is 5, "$.50" is 0.5), or nullopt when the text
// holds none or its sign cannot be told.
std::optional<double> _parse_trade_money_value(const std::optional<std::string>& text);

// "win", "loss", "draw" or nullopt, comparing exactly: a positive profit wins; otherwise a known
// payout of 0 loses and any other payout draws; without a profit, the payout against the stake.
std::optional<std::string> infer_trade_outcome(std::optional<double> payout = std::nullopt,
                                               std::optional<double> profit = std::nullopt,
                                               std::optional<double> trade_amount = std::nullopt);

}  // namespace varnix
