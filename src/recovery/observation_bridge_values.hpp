// Small value rules shared by the observation bridge's units (not part of its interface).
#pragma once

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/values.hpp"
#include "observation/session_market_observation_stream.hpp"
#include "trading/tradeworks/market_trace.hpp"

namespace varnix::observation_bridge {

using Json = nlohmann::ordered_json;

// The key's value, or null when the record lacks it (or is no record).
inline const Json& value_of(const Json& record, const char* key) {
    static const Json absent = nullptr;
    if (!record.is_object()) return absent;
    const auto found = record.find(key);
    return found == record.end() ? absent : *found;
}

inline Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// A finite real, or nothing.
inline std::optional<double> finite_real(const Json& value) {
    const auto number = to_float(value);
    if (!number || !std::isfinite(*number)) return std::nullopt;
    return number;
}

// The samples' market-meter values that are numbers within 0..100, in order.
inline Json meter_values(const Json& samples) {
    Json meters = Json::array();
    for (const Json& sample : samples) {
        const Json& meter = value_of(sample, "market_meter");
        if (!meter.is_number() || meter.is_boolean()) continue;
        const double value = meter.get<double>();
        if (value >= 0.0 && value <= 100.0) meters.push_back(meter);
    }
    return meters;
}

inline Json stream_sample(const MarketObservation& observation, bool with_price_text) {
    return trace_sample(observation.price, json_or_null(observation.monotonic_timestamp),
                        json_or_null(observation.market_meter), observation.chart_symbol,
                        json_or_null(observation.price_source), with_price_text);
}

inline Json stream_sample(const ChartQuotePoint& point, bool with_price_text) {
    return chart_quote_sample(point, with_price_text);
}

// The positions kept when quotes with these times are thinned to independent samples: the first
// always; a later one appended when it is at least `minimum_spacing` after the last one taken,
// else standing in for the last one taken (never for the first).
template <class TimeAt>
std::vector<std::size_t> independent_positions(std::size_t count, TimeAt time_at, double minimum_spacing) {
    std::vector<std::size_t> kept;
    double last_taken = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double time = time_at(i);
        if (kept.empty() || time - last_taken >= minimum_spacing) {
            kept.push_back(i);
            last_taken = time;
        } else if (kept.size() > 1) {
            kept.back() = i;
            last_taken = time;
        }
    }
    return kept;
}

// The stream's chart quotes of one epoch and its canonical asset (and, when given, one session)
// whose times lie in [start, end], in recording order.
inline std::vector<ChartQuotePoint> chart_quotes_in(const SessionMarketObservationStream& stream, double start,
                                                    double end, std::int64_t epoch, const std::string& asset,
                                                    const std::optional<std::string>& session_id = std::nullopt) {
    return stream.chart_quotes_within(start, end, epoch, asset, session_id);
}

}  // namespace varnix::observation_bridge
