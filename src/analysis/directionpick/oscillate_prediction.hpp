// Oscillate's next direction after a loss or a draw: a blend of the trade's own price movement,
// the history-adapted market meter, the label of the trade just settled and the pattern of recent
// labels. A strong enough blend decides; else the recorded meter direction; else the outcome rule.
//
// Stateless apart from the outcome rule's random pick; any thread may call these.
#pragma once

#include <nlohmann/json.hpp>

#include "analysis/directionpick/direction_rules.hpp"

namespace varnix {

nlohmann::ordered_json predict_next_oscillate_direction(const nlohmann::ordered_json& previous_direction,
                                                        const nlohmann::ordered_json& trade_result = nullptr,
                                                        const nlohmann::ordered_json& market_meter_profile = nullptr,
                                                        const nlohmann::ordered_json& price_trace = nullptr,
                                                        const nlohmann::ordered_json& history = nullptr,
                                                        const nlohmann::ordered_json& market_meter_direction = nullptr,
                                                        const UniformSource& uniform = {});

// 0.34 toward the settled trade's realized direction, 0.0 without one.
double _outcome_direction_score(const nlohmann::ordered_json& previous_direction, const nlohmann::ordered_json& outcome);

// A run, a pair or a strict alternation of the recent realized directions, positive for "call".
double _recent_realized_direction_score(const nlohmann::ordered_json& history,
                                        const nlohmann::ordered_json& previous_direction,
                                        const nlohmann::ordered_json& outcome);

}  // namespace varnix
