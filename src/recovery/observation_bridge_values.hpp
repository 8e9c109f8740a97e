// Small value rules shared by the observation bridge's units (not part of its interface).
#pragma once

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/values.hpp"
#include "observation/session_market_observation_stream.hpp"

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

// The sample a stream observation hands back to the readers (`usable` true), with the price's
// decimal text after the price when asked for. Keys appended in order without the record's own
// look-up: this runs for every observation of a window.
inline Json stream_sample(const MarketObservation& observation, bool with_price_text) {
    Json sample(Json::value_t::object);
    auto& fields = sample.get_ref<Json::object_t&>();
    fields.reserve(7);
    fields.emplace_back("price", observation.price);
    if (with_price_text) fields.emplace_back("price_text", float_text(observation.price));
    fields.emplace_back("local_time", json_or_null(observation.monotonic_timestamp));
    fields.emplace_back("market_meter", json_or_null(observation.market_meter));
    fields.emplace_back("chart_symbol", json_or_null(observation.chart_symbol));
    fields.emplace_back("price_source", json_or_null(observation.price_source));
    fields.emplace_back("usable", true);
    return sample;
}

// The stream's chart quotes of one epoch and its canonical asset (and, when given, one session)
// whose times lie in [start, end], in recording order. The same answer as the stream's filtered
// query, with the fields compared directly instead of through filter records.
inline std::vector<MarketObservation> chart_quotes_in(const SessionMarketObservationStream& stream, double start,
                                                      double end, std::int64_t epoch, const std::string& asset,
                                                      const std::optional<std::string>& session_id = std::nullopt) {
    std::vector<MarketObservation> observations = stream.within_time_window(start, end);
    std::erase_if(observations, [&](const MarketObservation& o) {
        if (o.epoch != epoch || !(o.price_source == "chart_quote")) return true;
        if (!(o.asset == asset)) return true;
        return session_id && !(o.session_id == *session_id);
    });
    return observations;
}

}  // namespace varnix::observation_bridge
