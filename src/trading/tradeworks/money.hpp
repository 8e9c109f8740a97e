// The one money-rounding rule of the trade runtime and the canonical martingale-limit action.
//
// Every amount the trade cycle compares, types or accounts for (balances, stakes, profits) is
// rounded by round_money: the value's shortest decimal text quantized to MONEY_QUANT, half up with
// ties away from zero, then back to the nearest double. Stateless; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/decimal.hpp"

namespace varnix {

// The money quantum 0.01, held as a decimal.
inline const Decimal MONEY_QUANT = Decimal::from_text("0.01");
// The smallest stake the broker accepts.
inline const Decimal BROKER_MIN_TRADE_AMOUNT = Decimal::from_text("1.00");

// 2.675 -> 2.68, 1.005 -> 1.01, -0.125 -> -0.13, 0.0049999 -> 0.0. NaN and infinities come back
// unchanged, as does any magnitude too large to carry cents.
double round_money(double value);

// The same rule on decimal text (surrounding blanks allowed). Nothing when the text is no finite
// decimal number or too large to carry cents (1e26 and above): the caller then keeps its input.
std::optional<double> round_money(std::string_view text);

// For values of any kind: numbers give their rounded double; text gives its rounded double when it
// reads as a decimal; everything else (null, booleans, non-numeric text, records) comes back unchanged.
nlohmann::ordered_json round_money(const nlohmann::ordered_json& value);

// "Stop", "Pause" or "Reset" for any case and surrounding blanks; "" for an absent or empty
// action; any other text trimmed, its case kept.
std::string normalize_martingale_action(const std::optional<std::string>& action);

}  // namespace varnix
