// Price structure of a trace: local turning points, the alternating swings among them, the support
// and resistance levels the swings cluster into, and the slope and midpoint measures.
//
// Pivots and levels are records (PricePivot: index, price, kind; PriceLevel: kind, price, count,
// prices, strength). Pure functions: no state, nothing rounded; any thread may call them.
#pragma once

#include <span>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace varnix {

// Plain window test over `left` prices before and `right` after; ties count, the high test first.
nlohmann::ordered_json _pivots(std::span<const double> prices, int left = 2, int right = 2);

// Alternating pivots whose moves reach max(0.8 deviation, 0.0005 |last|, 1e-6).
nlohmann::ordered_json _swings(const nlohmann::ordered_json& pivots, std::span<const double> prices);

// (support, resistance), each a PriceLevel or null.
std::pair<nlohmann::ordered_json, nlohmann::ordered_json> _levels(const nlohmann::ordered_json& swings,
                                                                  std::span<const double> prices,
                                                                  double volatility);

// The most-touched cluster of `kind` ("high": lowest price among equals, "low": highest), with
// `strength`; null when there is none.
nlohmann::ordered_json _best_cluster(const nlohmann::ordered_json& clusters, std::string_view kind);

// Least-squares slope against positions 0, 1, 2, ... (0.0 for a single value).
double _slope(std::span<const double> values);

// Middle of the range of the last `period` prices (at least two).
double _midpoint(std::span<const double> prices, double period);

}  // namespace varnix
