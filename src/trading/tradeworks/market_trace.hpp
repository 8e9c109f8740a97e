// A price trace as its readers take it: either the reuse of the session's stream (its statistics as
// numbers, its observation epoch and the chart quotes themselves), or a JSON record as a page
// sampler hands it back. Readers that need prices, times, meter values or a statistic read them
// directly; the JSON record, with one sample record per quote, is built only where the trace is
// journalled, logged or compared as JSON (`to_json`).
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/values.hpp"
#include "observation/observation_records.hpp"
#include "observation/session_market_observation_stream.hpp"
#include "trading/tradeworks/price_trace_analysis.hpp"

namespace varnix {

inline constexpr const char* CHART_QUOTE_SOURCE = "chart_quote";

// The sample a stream quote hands back to the readers (`usable` true), with the price's decimal
// text after the price when asked for. Keys appended in order without the record's own look-up:
// this runs for every quote of a window.
inline nlohmann::ordered_json trace_sample(double price, const nlohmann::ordered_json& local_time,
                                           const nlohmann::ordered_json& market_meter, const SharedText& chart_symbol,
                                           nlohmann::ordered_json price_source, bool with_price_text) {
    using Json = nlohmann::ordered_json;
    using namespace std::string_view_literals;  // keys of known length: no measuring per sample
    Json sample(Json::value_t::object);
    auto& fields = sample.get_ref<Json::object_t&>();
    fields.reserve(with_price_text ? 7 : 6);
    fields.emplace_back("price"sv, price);
    if (with_price_text) fields.emplace_back("price_text"sv, float_text(price));
    fields.emplace_back("local_time"sv, local_time);
    fields.emplace_back("market_meter"sv, market_meter);
    fields.emplace_back("chart_symbol"sv, json_or_null(chart_symbol));
    fields.emplace_back("price_source"sv, std::move(price_source));
    fields.emplace_back("usable"sv, true);
    return sample;
}

inline nlohmann::ordered_json chart_quote_sample(const ChartQuotePoint& point, bool with_price_text) {
    return trace_sample(point.price, point.monotonic_timestamp, json_or_null(point.market_meter), point.chart_symbol,
                        CHART_QUOTE_SOURCE, with_price_text);
}

// The points' market-meter values that lie within 0..100, in order (as the samples' meter values).
nlohmann::ordered_json quote_meter_values(const std::vector<ChartQuotePoint>& points);

class MarketTrace {
public:
    using Json = nlohmann::ordered_json;

    // No trace (null).
    MarketTrace() = default;
    // A JSON trace record (or null), read as it stands. Implicit: a sampler's record is a trace.
    MarketTrace(Json record) : record_(std::move(record)) {}  // NOLINT(google-explicit-constructor)
    // The reuse of the session's stream: the statistics of these quotes (their samples, without
    // price texts) within observation epoch `epoch`.
    static MarketTrace of_session_quotes(const PriceTraceStatistics& statistics, std::int64_t epoch,
                                         std::vector<ChartQuotePoint> quotes);

    bool is_null() const { return !from_quotes_ && record_.is_null(); }
    // True for the stream's reuse: quotes and statistics, no JSON record.
    bool has_quotes() const { return from_quotes_; }
    const std::vector<ChartQuotePoint>& quotes() const { return quotes_; }
    const PriceTraceStatistics& statistics() const { return statistics_; }
    // The JSON record of a trace without quotes (null for the stream's reuse).
    const Json& record() const { return record_; }
    // The trace's "market_meter_samples" (null when a JSON record has none).
    Json market_meter_samples() const;

    // The JSON form: for the stream's reuse, the statistics' record with one sample record per
    // quote, then "sampling_source", "session_observation_epoch", "session_observation_reused" and
    // "market_meter_samples".
    Json to_json() const&;
    Json to_json() &&;

private:
    Json record_;
    std::vector<ChartQuotePoint> quotes_;
    PriceTraceStatistics statistics_;
    std::int64_t epoch_ = 0;
    bool from_quotes_ = false;
};

}  // namespace varnix
