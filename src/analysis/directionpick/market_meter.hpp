// The page's market meter (0-100, 50 neutral, above leaning to "call"): a window's readings
// condensed into a profile, one settled cycle's reading kept in a short history, and the meter's
// direction weighted by that history and by how often past readings proved right.
//
// Profiles, history entries and histories are JSON records and lists as the cycle record and the
// journal hold them. Nothing here modifies its arguments; every call returns new values.
//
// Stateless; any thread may call these.
#pragma once

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace varnix {

// Below this confidence a profile's score is cleared; also the floor of the meter direction.
inline constexpr double MARKET_METER_MIN_CONFIDENCE = 0.12;
inline constexpr int MARKET_METER_HISTORY_LIMIT = 8;

// The 17-key MarketMeterProfile of the readings (numbers, numeric text or null), `direction` null.
// Readings outside 0..100 are dropped; non-numeric text raises std::invalid_argument.
nlohmann::ordered_json analyze_market_meter_samples(const nlohmann::ordered_json& samples);

double _meter_bias(double value);
double _market_meter_profile_score(double bias, double late_bias, double slope, double consistency);
bool _is_exhausted_bias(double bias, double late_bias, double slope, double extreme_ratio);
std::string _market_meter_regime(double score, double confidence, bool exhaustion);

// The newest max(1, trunc(limit)) entries; null gives an empty list.
nlohmann::ordered_json trim_market_meter_history(const nlohmann::ordered_json& history,
                                                 double limit = MARKET_METER_HISTORY_LIMIT);

// The 10-key MarketMeterHistoryEntry of a settled cycle, or null without a meter profile.
nlohmann::ordered_json build_market_meter_history_entry(const nlohmann::ordered_json& cycle);

// "call", "put", or `previous_direction` when the weighted score is under the floor.
nlohmann::ordered_json direction_from_market_meter_profile(const nlohmann::ordered_json& profile,
                                                           const nlohmann::ordered_json& history = nullptr,
                                                           const nlohmann::ordered_json& previous_direction = nullptr);

double _weighted_market_meter_score(const nlohmann::ordered_json& profile, const nlohmann::ordered_json& history);
double _history_outcome_weight(const nlohmann::ordered_json& entry);
// (reliability in [-1, 1], support: the sum of the weights that counted).
std::pair<double, double> _market_meter_reliability(const nlohmann::ordered_json& history);
double _adaptive_market_meter_score(const nlohmann::ordered_json& profile, const nlohmann::ordered_json& history,
                                    const nlohmann::ordered_json& market_meter_direction = nullptr);

// The direction a settled trade proves right: the placed one after a win, the other after a loss.
nlohmann::ordered_json _realized_direction(const nlohmann::ordered_json& direction,
                                           const nlohmann::ordered_json& outcome);
nlohmann::ordered_json _realized_direction_from_entry(const nlohmann::ordered_json& entry);
nlohmann::ordered_json _direction_from_score(double score);

}  // namespace varnix
