/*
 * Scores several readings of the market as signed numbers, positive for call and negative for put,
 * and turns their weighted sum into a direction. The entry point works out the outcome rule's
 * answer first and returns it at once unless the trade ended in a draw or a loss. Otherwise the
 * two scorers here and two declared elsewhere feed the sum, and one too small to decide falls
 * through to the recorded meter direction, then to that first answer.
 */
#include "analysis/directionpick/oscillate_prediction.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "analysis/directionpick/market_meter.hpp"
#include "foundation/direction_text.hpp"

namespace varnix {

using Json = nlohmann::ordered_json;

namespace {

}  // namespace

double _outcome_direction_score(const Json& previous_direction, const Json& outcome) {
    const Json realized = _realized_direction(previous_direction, outcome);
    if (realized == "call") return 0.34;
    if (realized == "put") return -0.34;
    return 0.0;
}

// The settled trade's label goes in last and so counts as the newest; a history that already held
// that trade would count it twice.
double _recent_realized_direction_score(const Json& history, const Json& previous_direction, const Json& outcome) {
    std::vector<std::string> labels;
    for (const Json& entry : trim_market_meter_history(history)) {
        const Json realized = _realized_direction_from_entry(entry);
        if (is_direction(realized)) labels.push_back(realized.get<std::string>());
    }
    const Json current = _realized_direction(previous_direction, outcome);
    if (is_direction(current)) labels.push_back(current.get<std::string>());
    if (labels.empty()) return 0.0;

    const std::string& latest = labels.back();
    std::size_t streak = 1;
    // Walks back from the newest label until one differs. The early return for an empty list keeps
    // size() - 1 from wrapping round.
    for (std::size_t i = labels.size() - 1; i > 0 && labels[i - 1] == latest; --i) ++streak;
    const double sign = latest == "call" ? 1.0 : -1.0;
    if (streak >= 3) return 0.3 * sign;
    if (streak == 2) return 0.18 * sign;
    if (labels.size() >= 4) {
        const std::size_t n = labels.size();
        // Streak 1 means the last two differ; strict alternation of four then follows from these.
        const bool alternating = labels[n - 4] != labels[n - 3] && labels[n - 3] != labels[n - 2] &&
                                 labels[n - 2] != labels[n - 1];
        // The alternation is expected to go on, away from the newest label.
        if (alternating) return 0.22 * -sign;
    }
    return 0.08 * sign;
}

Json predict_next_oscillate_direction(const Json& previous_direction, const Json& trade_result,
                                      const Json& market_meter_profile, const Json& price_trace, const Json& history,
                                      const Json& market_meter_direction, const UniformSource& uniform) {
    const Json recent_history = trim_market_meter_history(history);
    const Json outcome = trade_result.is_object() && !trade_result.empty() ? trade_result.value("outcome", Json())
                                                                           : Json();
    const Json fallback = next_direction_from_trade_outcome_popup(previous_direction, trade_result, uniform);
    if (outcome != "draw" && outcome != "loss") return fallback;

    const double trace = _price_trace_direction_score(price_trace);
    const double meter = _adaptive_market_meter_score(market_meter_profile, recent_history, market_meter_direction);
    const double outcome_score = _outcome_direction_score(previous_direction, outcome);
    const double recent = _recent_realized_direction_score(recent_history, previous_direction, outcome);
    // Either set of weights adds up to 1. A loss on call with nothing else known gives -0.34 *
    // 0.26 - 0.08 * 0.12 = -0.098.
    const double combined = trace != 0.0
                                ? trace * 0.55 + meter * 0.3 + outcome_score * 0.1 + recent * 0.05
                                : meter * 0.62 + outcome_score * 0.26 + recent * 0.12;
    if (std::abs(combined) >= OSCILLATE_PREDICTION_MIN_EDGE) return combined > 0 ? "call" : "put";
    if (is_direction(market_meter_direction)) return market_meter_direction;
    return fallback;
}

}  // namespace varnix
