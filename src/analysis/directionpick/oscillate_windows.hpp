// How far the Oscillate price-history analysis looks back for a trade time, whether it adds a
// shorter recent-momentum window, and how the two windows' signals combine into one.
//
// Stateless; any thread may call these.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace varnix {

// Eight hours: the cap of the primary window.
inline constexpr int OSCILLATE_CUSTOM_MAX_LOOKBACK_SECONDS = 28800;

// Trade time in seconds, a number or numeric text; anything else counts as 0.
double oscillate_price_history_lookback_seconds(const nlohmann::ordered_json& trade_time_seconds);
// Null for trades of five minutes or less, and for a trade time that is no number.
std::optional<double> oscillate_price_history_short_lookback_seconds(
    const nlohmann::ordered_json& trade_time_seconds);

// Keys signals_agreed, signals_conflicted, final_combined_signal, retained_direction_reason.
nlohmann::ordered_json combine_oscillate_price_history_signals(const nlohmann::ordered_json& primary_signal,
                                                               const nlohmann::ordered_json& short_signal = nullptr);

}  // namespace varnix
