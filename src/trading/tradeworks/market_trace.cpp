/*
 * Holds a price trace in one of two forms and gives either back as JSON. A trace built from
 * session quotes keeps the quotes, statistics and epoch and writes its record only on request,
 * while a trace built from a JSON record hands that record back. The from_quotes_ flag decides
 * which members a method reads.
 */
#include "trading/tradeworks/market_trace.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

// The statistics' sixteen keys and the reuse's four.
constexpr std::size_t kReuseKeyCount = 20;

}  // namespace

Json quote_meter_values(const std::vector<ChartQuotePoint>& points) {
    Json meters = Json::array();
    meters.get_ref<Json::array_t&>().reserve(points.size());
    for (const ChartQuotePoint& point : points) {
        // An absent meter value and NaN both fail this test, so the array can be shorter than the
        // points and its indices need not match theirs.
        if (point.market_meter && *point.market_meter >= 0.0 && *point.market_meter <= 100.0)
            meters.push_back(*point.market_meter);
    }
    return meters;
}

MarketTrace MarketTrace::of_session_quotes(const PriceTraceStatistics& statistics, std::int64_t epoch,
                                           std::vector<ChartQuotePoint> quotes) {
    MarketTrace trace;
    trace.quotes_ = std::move(quotes);
    trace.statistics_ = statistics;
    trace.epoch_ = epoch;
    trace.from_quotes_ = true;
    return trace;
}

Json MarketTrace::market_meter_samples() const {
    if (from_quotes_) return quote_meter_values(quotes_);
    if (!record_.is_object()) return nullptr;
    const auto found = record_.find("market_meter_samples");
    return found == record_.end() ? Json(nullptr) : *found;
}

Json MarketTrace::to_json() const& {
    if (!from_quotes_) return record_;
    Json record = statistics_.to_json(kReuseKeyCount);
    auto& fields = record.get_ref<Json::object_t&>();
    Json& samples = fields.front().second;  // "samples", first
    samples = Json(Json::value_t::array);
    auto& items = samples.get_ref<Json::array_t&>();
    items.reserve(quotes_.size());
    for (const ChartQuotePoint& quote : quotes_) items.push_back(chart_quote_sample(quote, false));
    // Appending here skips the duplicate-key look-up, so these names must not be among the
    // statistics' keys. It may also move the existing fields, so samples and items are not used
    // past this point.
    fields.emplace_back("sampling_source", "session_market_observation");
    fields.emplace_back("session_observation_epoch", epoch_);
    fields.emplace_back("session_observation_reused", true);
    fields.emplace_back("market_meter_samples", quote_meter_values(quotes_));
    return record;
}

Json MarketTrace::to_json() && {
    if (!from_quotes_) return std::move(record_);
    return static_cast<const MarketTrace&>(*this).to_json();
}

}  // namespace varnix
