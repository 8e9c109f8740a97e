/*
 * Turns a trade time into one or two look-back windows and merges the signals read from them. The
 * primary window leads: the short one can turn a primary direction into neutral, but can neither
 * supply a direction nor reverse one.
 */
#include "analysis/directionpick/oscillate_windows.hpp"

#include <algorithm>

#include "foundation/direction_text.hpp"
#include "foundation/values.hpp"

namespace varnix {

using Json = nlohmann::ordered_json;

// The factor drops in steps, so the window is not monotonic: 300 s looks back 600 s, 301 s only
// 451.5 s, 1800 s looks back 2700 s and 1801 s just 1801 s.
double oscillate_price_history_lookback_seconds(const Json& trade_time_seconds) {
    const double t = std::max(0.0, to_float(trade_time_seconds).value_or(0.0));
    double window;
    if (t <= 300) {
        window = std::max(6.0, t * 2.0);
    } else if (t <= 1800) {
        window = t * 1.5;
    } else {
        window = t;
    }
    return std::min(static_cast<double>(OSCILLATE_CUSTOM_MAX_LOOKBACK_SECONDS), window);
}

std::optional<double> oscillate_price_history_short_lookback_seconds(const Json& trade_time_seconds) {
    const auto converted = to_float(trade_time_seconds);
    if (!converted) return std::nullopt;
    const double t = std::max(0.0, *converted);
    if (t <= 300) return std::nullopt;
    // The floor of 60 s holds up to a trade time of 600 s, and the ceiling of 300 s from 3000 s
    // on.
    return std::min(300.0, std::max(60.0, t * 0.1));
}

Json combine_oscillate_price_history_signals(const Json& primary_signal, const Json& short_signal) {
    const bool agreed = is_direction(primary_signal) && primary_signal == short_signal;
    const bool conflicted = is_direction(primary_signal) && is_direction(short_signal) && primary_signal != short_signal;
    Json final_signal;
    Json reason;
    if (!is_direction(primary_signal)) {
        if (primary_signal == "neutral") {
            final_signal = "neutral";
            reason = "primary_neutral";
        } else {
            final_signal = "insufficient";
            reason = "primary_insufficient";
        }
    } else if (conflicted) {
        final_signal = "neutral";
        reason = "primary_short_conflict";
    } else {
        // The reason stays null when the direction is kept, also when the short window gave no
        // direction.
        final_signal = primary_signal;
    }
    Json combination = Json::object();
    combination["signals_agreed"] = agreed;
    combination["signals_conflicted"] = conflicted;
    combination["final_combined_signal"] = std::move(final_signal);
    combination["retained_direction_reason"] = std::move(reason);
    return combination;
}

}  // namespace varnix
