// The trend, market-structure, breakout and momentum signals of the confluence profile. Positive
// favours a "call", negative a "put"; every score lies in [-1, 1].
//
// Pure functions: no state, nothing rounded; any thread may call them. A missing record key, a
// non-numeric value or an empty price list raises ConfluenceValueError of the matching kind.
#pragma once

#include <optional>
#include <span>

#include <nlohmann/json.hpp>

namespace varnix {

// MarketStructureSignal: score, bos, choch, last_swing_high, last_swing_low.
nlohmann::ordered_json _structure(const nlohmann::ordered_json& swings, std::span<const double> prices);

// BreakoutSignal: score 0.85 / -0.85 / 0.0 with type "bullish_breakout" / "bearish_breakout" / "none".
// A level is read only when it is present (neither null nor an empty record).
nlohmann::ordered_json _breakout(std::span<const double> prices, const nlohmann::ordered_json& support,
                                 const nlohmann::ordered_json& resistance, double volatility);

// Reads only the structure record's `score`.
double _trend_score(std::span<const double> prices, double volatility, std::optional<double> fast_ema,
                    std::optional<double> slow_ema, const nlohmann::ordered_json& structure);

double _momentum_score(std::optional<double> rsi, std::optional<double> macd_hist, double percent_b);

}  // namespace varnix
