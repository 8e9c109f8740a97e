// The next call or put after a settled trade: from its outcome, from the closing prices, or from
// the price movement of its trace. Every rule falls back to the caller's direction with a signal
// text naming why, and never fails for lack of evidence.
//
// Directions, traces and trade results are JSON values as the cycle record holds them; a rule that
// hands back the caller's direction returns it unchanged, whatever it is.
//
// Stateless; any thread may call these.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace varnix {

// The least blend (and default price-movement edge) that decides a direction alone.
inline constexpr double OSCILLATE_PREDICTION_MIN_EDGE = 0.1;

// A uniform draw in [0, 1). Empty: the process-wide generator, seeded once from the system.
using UniformSource = std::function<double()>;

// "call" or "put", each with probability one half.
std::string random_direction(const UniformSource& uniform = {});

struct DirectionDecision {
    nlohmann::ordered_json direction;  // "call", "put" or the caller's neutral direction
    std::string signal;
};

// A win keeps the direction, a loss switches it, a draw picks one at random; anything else keeps it.
nlohmann::ordered_json next_direction_from_trade_outcome_popup(const nlohmann::ordered_json& previous_direction,
                                                               const nlohmann::ordered_json& trade_result = nullptr,
                                                               const UniformSource& uniform = {});

// "call" <-> "put"; anything else a random direction.
std::string _switch_direction(const nlohmann::ordered_json& previous_direction, const UniformSource& uniform = {});

// Prices are numbers or numeric text; a tolerance that tests false counts as 0 and a negative one
// acts as 0. A tolerance of non-numeric text raises std::invalid_argument.
DirectionDecision next_direction_from_closing_price(const nlohmann::ordered_json& previous_close,
                                                    const nlohmann::ordered_json& current_close,
                                                    const nlohmann::ordered_json& neutral_direction = nullptr,
                                                    const nlohmann::ordered_json& tolerance = 0.0);

DirectionDecision next_direction_from_price_movement_trace(const nlohmann::ordered_json& price_trace,
                                                           const nlohmann::ordered_json& neutral_direction = nullptr,
                                                           const nlohmann::ordered_json& min_edge =
                                                               OSCILLATE_PREDICTION_MIN_EDGE);

// The trace's signed strength in [-1, 1], positive for "call"; 0.0 for a trace that is not usable.
double _price_trace_direction_score(const nlohmann::ordered_json& price_trace);
double price_movement_direction_score(const nlohmann::ordered_json& price_trace);

// 1, -1, or 0 for zero and NaN.
int _sign(double value);
// NaN gives `upper`. In a namespace of its own: the technical-confluence unit, linked into the
// same program, has a `_clamp` of its own.
inline namespace directionpick_rules {
double _clamp(double value, double lower, double upper);
}

// A record value by the zero-default rule: absent, null, false, 0 and "" give 0.0; numbers and
// numeric text their value; anything else raises std::invalid_argument.
double zero_default_number(const nlohmann::ordered_json& value);
double zero_default_field(const nlohmann::ordered_json& record, const char* key);

}  // namespace varnix
