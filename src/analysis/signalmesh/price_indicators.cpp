/*
 * Turns a loosely typed trace into a plain price list and computes averages, momentum, bands and
 * ranges from it. Extraction drops what cannot be converted, so the indicators see only doubles.
 * _macd is built on _ema_series twice over, first for the prices and then for its own line. Lists
 * too short for an indicator give a fixed neutral or empty result instead of an error.
 */
#include "analysis/signalmesh/price_indicators.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "analysis/signalmesh/confluence_values.hpp"
#include "foundation/number_rules.hpp"
#include "foundation/values.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

// Conversion failures drop the value; nothing else can fail here.
void append_converted(const Json& value, std::vector<double>& out) {
    try {
        out.push_back(_as_float(value));
    } catch (const ConfluenceValueError&) {
    }
}

// A null price counts as absent. In a bare list such an item is then converted as a whole, which
// fails for an object and drops it.
bool has_price(const Json& item) {
    if (!item.is_object()) return false;
    const auto it = item.find("price");
    return it != item.end() && !it->is_null();
}

// The period is made whole and at least 1 first, so the divisor is never below 2 and the
// multiplier stays within (0, 1]. Period 3 gives 0.5; period 1 gives 1.0, an average that just
// follows the latest value.
double multiplier_for(double period) {
    const auto whole = _period_in(period, 1, std::numeric_limits<std::size_t>::max());
    return 2.0 / (static_cast<double>(whole) + 1.0);
}

}  // namespace

std::vector<double> _extract_prices(const Json& price_trace) {
    std::vector<double> prices;
    if (price_trace.is_object()) {
        const auto samples = price_trace.find("samples");
        if (samples != price_trace.end() && truthy(*samples) && samples->is_array()) {
            for (const auto& sample : *samples) {
                if (has_price(sample)) append_converted(sample["price"], prices);
            }
        }
        // One usable sample is enough to ignore the entry and exit prices; the two sources are
        // never mixed.
        if (!prices.empty()) return prices;
        for (const char* key : {"entry_price", "exit_price"}) {
            const auto it = price_trace.find(key);
            if (it != price_trace.end() && !it->is_null()) append_converted(*it, prices);
        }
        return prices;
    }
    if (price_trace.is_array()) {
        for (const auto& item : price_trace) append_converted(has_price(item) ? item["price"] : item, prices);
    }
    return prices;
}

// Seeded with the first value: 1, 2, 3 at period 3 runs 1, 1.5, 2.25.
double _ema(std::span<const double> values, double period) {
    if (values.empty()) return 0.0;
    const double multiplier = multiplier_for(period);
    double average = values.front();
    for (std::size_t i = 1; i < values.size(); ++i) average = (values[i] - average) * multiplier + average;
    return average;
}

std::vector<double> _ema_series(std::span<const double> values, double period) {
    std::vector<double> series;
    if (values.empty()) return series;
    const double multiplier = multiplier_for(period);
    series.reserve(values.size());
    double average = values.front();
    for (const double value : values) {
        // For a finite first value this step adds zero, so the series starts at that value and has
        // one entry per input. _macd relies on that equal length when it subtracts by index.
        average = (value - average) * multiplier + average;
        series.push_back(average);
    }
    return series;
}

double _rsi(std::span<const double> prices, double period) {
    if (prices.size() < 2) return 50.0;
    const std::size_t changes = prices.size() - 1;
    const std::size_t kept = _period_in(period, 2, changes);
    // The sizes are unsigned, so kept above changes would wrap around; starting at 0 uses the
    // changes there are.
    const std::size_t first = changes > kept ? changes - kept : 0;
    std::vector<double> gains;
    std::vector<double> losses;
    for (std::size_t i = first + 1; i < prices.size(); ++i) {
        const double change = prices[i] - prices[i - 1];
        gains.push_back(std::max(change, 0.0));
        losses.push_back(std::max(-change, 0.0));
    }
    const double divisor = static_cast<double>(kept);
    const double average_gain = compensated_sum(gains) / divisor;
    const double average_loss = compensated_sum(losses) / divisor;
    // Without losses the ratio would divide by zero. A rising window gives 100, a flat one 50.
    if (average_loss == 0.0) return average_gain > 0.0 ? 100.0 : 50.0;
    const double rs = average_gain / average_loss;
    return 100.0 - 100.0 / (1.0 + rs);
}

Json MacdTriple::to_json() const {
    const auto value = [](const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); };
    return Json{{"line", value(line)}, {"signal", value(signal)}, {"histogram", value(histogram)}};
}

MacdTriple _macd(std::span<const double> prices, double fast, double slow, double signal) {
    if (prices.size() < 3) return {};
    const auto fast_series = _ema_series(prices, fast);
    const auto slow_series = _ema_series(prices, slow);
    std::vector<double> line(prices.size());
    for (std::size_t i = 0; i < line.size(); ++i) line[i] = fast_series[i] - slow_series[i];
    const auto signal_series = _ema_series(line, signal);
    const double last_line = line.back();
    const double last_signal = signal_series.back();
    return {last_line, last_signal, last_line - last_signal};
}

Json BollingerBands::to_json() const {
    return Json{{"middle", middle}, {"upper", upper}, {"lower", lower}, {"percent_b", percent_b}};
}

BollingerBands _bollinger(std::span<const double> prices, double period, double std_mult) {
    if (prices.empty()) return {};
    const std::size_t size = _period_in(period, 5, prices.size());
    // The minimum window of 5 can exceed a short list, and last() must not be asked for more items
    // than exist.
    const auto window = prices.last(std::min(size, prices.size()));
    const double middle = compensated_sum(window) / static_cast<double>(window.size());
    const double deviation = _stdev(window);
    const double upper = middle + std_mult * deviation;
    const double lower = middle - std_mult * deviation;
    // Flat prices make the bands meet, and the division would be 0/0; 0.5 places the price in the
    // middle.
    const double raw = upper == lower ? 0.5 : (prices.back() - lower) / (upper - lower);
    return {middle, upper, lower, _clamp(raw, 0.0, 1.0)};
}

double _atr(std::span<const double> prices, double period) {
    if (prices.size() < 2) return 0.0;
    const std::size_t ranges = prices.size() - 1;
    const std::size_t kept = _period_in(period, 1, ranges);
    std::vector<double> last;
    last.reserve(kept);
    // Needs kept to be at most the number of ranges, so that i starts at 1 or later and prices[i -
    // 1] exists.
    for (std::size_t i = prices.size() - kept; i < prices.size(); ++i) last.push_back(std::abs(prices[i] - prices[i - 1]));
    return compensated_sum(last) / static_cast<double>(kept);
}

}  // namespace varnix
