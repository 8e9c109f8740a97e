// The two rules that name a direction where the regular ones give none: the weak-score rule inside
// the analysis and the entry fallback rule of the Confluence entry gate.
//
// Pure functions over records; inputs of the wrong kind give null, a value that cannot be read as a
// number raises ConfluenceValueError. Any thread may call them.
#pragma once

#include <nlohmann/json.hpp>

namespace varnix {

// "call", "put" or null: a breakout first, then two of trend, candlestick and market_meter beyond
// ±0.15 together with the trend's sign.
nlohmann::ordered_json _fallback_direction(const nlohmann::ordered_json& signals,
                                           const nlohmann::ordered_json& breakout);

// The trace's move beyond its draw tolerance toward the side a confident meter (0.6 or more) names,
// for a usable trace and a profile of enough samples and confidence; null otherwise.
nlohmann::ordered_json fallback_direction_from_profile(const nlohmann::ordered_json& profile,
                                                       const nlohmann::ordered_json& price_trace,
                                                       const nlohmann::ordered_json& market_meter_profile = nullptr);

}  // namespace varnix
