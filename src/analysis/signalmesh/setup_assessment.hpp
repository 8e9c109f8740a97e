// The setup's strength and kind (confidence and regime) and the rating of the price action itself
// (market quality) that complete a confluence profile.
//
// Pure functions: no state, nothing changed in their arguments; any thread may call them. Only
// assess_market_quality catches anything (unreadable prices); every other unusable value raises
// ConfluenceValueError of the matching kind.
#pragma once

#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "analysis/signalmesh/confluence_values.hpp"

namespace varnix {

// max(spread of the one-step moves, |atr|) relative to the last price; the list must not be empty.
double _noise_ratio(std::span<const double> prices, double atr);
double _noise_ratio(std::span<const double> prices, double atr, const MoveSpread& spread);

// Setup strength in [0, 1] from the weighted score, the active signals and fixed structural bonuses.
// `volatility` is accepted and not read.
double _confidence(double score, const nlohmann::ordered_json& signals, const nlohmann::ordered_json& breakout,
                   const nlohmann::ordered_json& structure, const nlohmann::ordered_json& patterns,
                   double volatility, double atr, std::span<const double> prices,
                   const nlohmann::ordered_json& market_meter_profile, const nlohmann::ordered_json& history);
double _confidence(double score, const nlohmann::ordered_json& signals, const nlohmann::ordered_json& breakout,
                   const nlohmann::ordered_json& structure, const nlohmann::ordered_json& patterns, double atr,
                   std::span<const double> prices, const nlohmann::ordered_json& market_meter_profile,
                   const nlohmann::ordered_json& history, const MoveSpread& spread);

// "neutral", the breakout's type, "pattern_bullish" / "pattern_bearish", "structure_trend",
// "high_volatility", "trend_following" or "mean_reversion". `volatility` is accepted and not read.
std::string _regime(double score, double confidence, const nlohmann::ordered_json& breakout,
                    const nlohmann::ordered_json& structure, const nlohmann::ordered_json& patterns,
                    double volatility, double atr, std::span<const double> prices);
std::string _regime(double score, double confidence, const nlohmann::ordered_json& breakout,
                    const nlohmann::ordered_json& structure, const nlohmann::ordered_json& patterns, double atr,
                    std::span<const double> prices, const MoveSpread& spread);

// The eleven-key MarketQualityAssessment of a profile; its fixed forms for no record, unreadable or
// too few prices and flat prices.
nlohmann::ordered_json assess_market_quality(const nlohmann::ordered_json& profile);
// The same for a profile whose "prices" are `prices` (read already) with their moves' spread.
nlohmann::ordered_json assess_market_quality(const nlohmann::ordered_json& profile, std::span<const double> prices,
                                             const MoveSpread& spread);
nlohmann::ordered_json _unavailable_market_quality(const std::string& classification = "unavailable");

}  // namespace varnix
