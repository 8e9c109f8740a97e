/*
 * Turns a list of timed price samples into summary numbers and uses them to judge a trade as win,
 * loss or draw. Samples without a price are dropped, times are read and put in order, and the
 * statistics are computed on plain vectors before being written out as a JSON record. The outcome
 * functions read that record back by key, so key names must match on both sides. Reconciling then
 * sets the price-based outcome beside the reported one, filling in a missing outcome but leaving a
 * reported one as it is. No state is kept between calls.
 */
#include "trading/tradeworks/price_trace_analysis.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string_view>

#include "foundation/record_fields.hpp"
#include "foundation/values.hpp"
#include "trading/tradeworks/float_conversion.hpp"
#include "trading/tradeworks/trade_results.hpp"

namespace varnix {
namespace {

using json = nlohmann::ordered_json;

// Two thirds as the double the late window is defined with.
constexpr double kLateFraction = 0.6666666666666666;
constexpr double kIndependentSpacing = 0.25;
constexpr double kMinimumObservedSeconds = 2.0;
// Eight samples exactly 0.25 apart span just 1.75 seconds, so the two-second minimum is a separate
// condition and not implied by this one.
constexpr int kMinimumIndependentSamples = 8;
// The statistics' sixteen keys and the sampler's twenty-three that follow them in a PriceTrace.
constexpr std::size_t kTraceKeyCapacity = 40;

// Decides which samples enter the statistics. A price of 0 counts; a missing or null one does not.
bool counts(const json& item) {
    if (!item.is_object()) return false;
    const auto it = item.find("price");
    return it != item.end() && !it->is_null();
}

// Null, false and zero read as 0; anything else must convert.
double number_or_zero(const json& value) {
    if (value.is_null()) return 0.0;
    if (value.is_boolean() && !value.get<bool>()) return 0.0;
    return _as_float(value);
}

// A missing text reads as empty; other values as Python prints them.
std::string text_of(const json& value) {
    if (value.is_null()) return {};
    if (value.is_string()) return value.get<std::string>();
    return python_str(value);
}

// Builds the record for a trace without prices. It has the same keys in the same order as
// PriceTraceStatistics::to_json, so a key added there belongs here too. Entry and exit are null
// rather than 0, which keeps them apart from a real price of zero.
json empty_statistics(json samples) {
    json record = object_with_room(kTraceKeyCapacity);
    record["samples"] = std::move(samples);
    record["sample_count"] = 0;
    record["entry_price"] = nullptr;
    record["exit_price"] = nullptr;
    for (const char* key : {"price_delta", "late_delta", "slope", "consistency", "volatility", "draw_tolerance",
                            "observed_seconds"}) {
        record[key] = 0.0;
    }
    record["independent_sample_count"] = 0;
    record["timing_reliable"] = false;
    record["statistically_usable"] = false;
    record["usable"] = false;
    record["quality"] = "no_price_data";
    return record;
}

}  // namespace

std::pair<std::vector<double>, bool> _price_trace_sample_times(const json& samples) {
    std::vector<double> times;
    times.reserve(samples.size());
    for (const auto& sample : samples) {
        double time = 0.0;
        try {
            const json& raw = record_field(sample, "local_time");
            // A null joins the path of a failed conversion, so both lead to the fallback below.
            // Exceptions of other types leave the function.
            if (raw.is_null()) throw std::invalid_argument("missing local_time");
            time = _as_float(raw);
        } catch (const std::invalid_argument&) {
            // One bad time makes every time suspect: fall back to positions for the whole trace.
            times.clear();
            // Positions lie 1.0 apart, so the slope becomes a change per sample and
            // observed_seconds a count of steps. The false flag tells readers that these are not
            // clock times.
            for (std::size_t i = 0; i < samples.size(); ++i) times.push_back(static_cast<double>(i));
            return {std::move(times), false};
        }
        times.push_back(time);
    }
    // Correcting the order does not clear the flag: a trace with repeated or backward times is
    // still reported as having reliable timing.
    make_sample_times_increasing(times);
    return {std::move(times), true};
}

void make_sample_times_increasing(std::vector<double>& times) {
    // Equal or backward times would make the slope and spacing meaningless; keep them ordered.
    for (std::size_t i = 1; i < times.size(); ++i) {
        // Each time is compared with its already corrected predecessor, so one late jump carries
        // forward: 1.0, 3.0, 2.0, 2.5 becomes 1.0, 3.0, 3.000000001, 3.000000002.
        if (!(times[i] > times[i - 1])) times[i] = times[i - 1] + 1e-09;
    }
}

// Least-squares slope of price over time, using the length both vectors share. Prices 1, 2, 3 at
// times 10, 11, 12 give sxy = 2 and sxx = 2, so the slope is 1. Fewer than two points give 0.
double _price_trace_time_slope(const std::vector<double>& prices, const std::vector<double>& sample_times) {
    const std::size_t n = std::min(prices.size(), sample_times.size());
    if (n < 2) return 0.0;
    // Measuring from the first time keeps the sums small, so large clock values do not cost
    // precision; the slope itself is unaffected by the shift.
    const double origin = sample_times[0];
    double x_sum = 0.0;
    double y_sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        x_sum += sample_times[i] - origin;
        y_sum += prices[i];
    }
    const double x_mean = x_sum / static_cast<double>(n);
    const double y_mean = y_sum / static_cast<double>(n);
    double sxx = 0.0;
    double sxy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double dx = (sample_times[i] - origin) - x_mean;
        sxx += dx * dx;
        sxy += dx * (prices[i] - y_mean);
    }
    // Times that nearly coincide would divide by almost nothing and give a huge slope. Two samples
    // 1e-09 apart have sxx of about 5e-19 and yield 0.
    if (sxx <= 1e-12) return 0.0;
    return sxy / sxx;
}

// Counts samples that are far enough from the last counted one, not from their direct neighbour.
// With spacing 0.25, times 0, 0.1, 0.2, 0.3, 0.4 count 0 and 0.3, then 0.4 as the closing sample,
// giving 3.
int _price_trace_independent_sample_count(const std::vector<double>& sample_times, double minimum_spacing) {
    if (sample_times.empty()) return 0;
    int count = 1;
    double anchor = sample_times.front();
    for (std::size_t i = 1; i < sample_times.size(); ++i) {
        if (sample_times[i] - anchor >= minimum_spacing) {
            ++count;
            anchor = sample_times[i];
        }
    }
    // The closing sample always counts: it is the one outcomes are decided on.
    if (sample_times.size() > 1 && anchor < sample_times.back()) ++count;
    return count;
}

// Counts the characters after the last point once outer whitespace is trimmed: "1.2340 " gives 4,
// trailing zero included, and "5." gives 0. Text without a point gives no value, which callers
// treat differently from 0.
std::optional<std::size_t> price_text_decimal_places(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string_view::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(" \t\n\r\f\v") - first + 1);
    const auto point = text.rfind('.');
    if (point == std::string_view::npos) return std::nullopt;
    return text.size() - point - 1;
}

namespace {

// Takes the largest number of places found in any sample, since a price text may have lost its
// trailing zeros. The result stays empty if no text has a point.
std::optional<std::size_t> sample_decimal_places(const json& samples) {
    std::optional<std::size_t> decimals;
    for (const auto& sample : samples) {
        const json& value = record_field(sample, "price_text");
        std::optional<std::size_t> places;
        if (value.is_string()) {
            places = price_text_decimal_places(value.get_ref<const std::string&>());
        } else {
            places = price_text_decimal_places(text_of(value));
        }
        if (places) decimals = std::max(decimals.value_or(0), *places);
    }
    return decimals;
}

// The tolerance is the larger of one price step and 8% of the volatility. With 5 decimals the step
// is 0.00001: volatility 0.0002 gives 0.000016, while volatility 0.0001 gives 0.000008 and the
// step wins. Unknown decimals use a step of 0.000001.
double draw_tolerance_of(std::optional<std::size_t> decimals, std::optional<double> volatility) {
    const double step = decimals ? std::pow(10.0, -static_cast<double>(*decimals)) : 0.000001;
    const double spread = volatility.has_value() && !std::isnan(*volatility) ? *volatility : 0.0;
    return std::max(step, 0.08 * spread);
}

}  // namespace

double _price_trace_draw_tolerance(const json& samples, std::optional<double> volatility) {
    return draw_tolerance_of(sample_decimal_places(samples), volatility);
}

// Needs at least one price and exactly one time per price, in the same order; neither is checked
// here. price_trace_statistics handles the empty case before calling.
PriceTraceStatistics price_trace_statistic_values(const std::vector<double>& prices, const std::vector<double>& times,
                                                  bool timing_reliable, std::optional<std::size_t> price_decimals) {
    const std::size_t n = prices.size();
    const double entry = prices.front();
    const double exit = prices.back();
    const double observed = n > 1 ? std::max(0.0, times.back() - times.front()) : 0.0;
    const double slope = _price_trace_time_slope(prices, times);

    // The late window is the last third of the time span, not of the samples. For times 0, 1, 2,
    // 3, 4 it starts near 2.67, so late_delta is the last price minus the one at time 3.
    const double late_start = times.front() + observed * kLateFraction;
    const auto late = std::find_if(times.begin(), times.end(), [&](double t) { return t >= late_start; });
    // If no time reaches the start, the last sample is used and late_delta becomes 0.
    const std::size_t late_index = late == times.end() ? n - 1 : static_cast<std::size_t>(late - times.begin());
    const double late_delta = n > 1 ? exit - prices[late_index] : 0.0;

    double consistency = 0.0;
    if (n > 1) {
        long rising = 0;
        long falling = 0;
        for (std::size_t i = 1; i < n; ++i) {
            const double move = prices[i] - prices[i - 1];
            if (move > 0) ++rising;
            if (move < 0) ++falling;
        }
        // Flat moves add to the divisor but to neither direction: three rises, one fall and one
        // flat move give |3 - 1| / 5 = 0.4. A steady fall scores 1 just like a steady rise.
        consistency = std::fabs(static_cast<double>(rising - falling)) / static_cast<double>(n - 1);
    }

    double volatility = 0.0;
    if (n > 1) {
        std::vector<double> residuals(n);
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            // The trend is removed first, so a price moving in a straight line has no volatility.
            // The line starts at the entry price rather than the fitted intercept; subtracting the
            // mean residual below cancels that offset.
            residuals[i] = prices[i] - (entry + slope * (times[i] - times.front()));
            sum += residuals[i];
        }
        const double mean = sum / static_cast<double>(n);
        double squares = 0.0;
        for (const double r : residuals) squares += (r - mean) * (r - mean);
        volatility = std::sqrt(squares / static_cast<double>(n));
    }

    const double draw_tolerance = draw_tolerance_of(price_decimals, volatility);
    const int independent = _price_trace_independent_sample_count(times, kIndependentSpacing);
    // Without clock times the limits in seconds mean nothing, so they are waived and the flag is
    // true. Readers that need real timing must check timing_reliable as well.
    const bool statistically_usable =
        !timing_reliable || (observed >= kMinimumObservedSeconds && independent >= kMinimumIndependentSamples);

    PriceTraceStatistics values;
    values.sample_count = n;
    values.entry_price = entry;
    values.exit_price = exit;
    values.price_delta = exit - entry;
    values.late_delta = late_delta;
    values.slope = slope;
    values.consistency = consistency;
    values.volatility = volatility;
    values.draw_tolerance = draw_tolerance;
    values.observed_seconds = observed;
    values.independent_sample_count = independent;
    values.timing_reliable = timing_reliable;
    values.statistically_usable = statistically_usable;
    values.usable = n >= 2;
    return values;
}

json PriceTraceStatistics::to_json(std::size_t key_capacity) const {
    json record = json::object();
    // Keys are stored in a vector whose growth copies (not moves) its entries: reserve first, or
    // every growth would copy the whole sample list once it is in. The record is new, so its keys
    // are appended without a search for each.
    auto& fields = record.get_ref<json::object_t&>();
    fields.reserve(std::max<std::size_t>(key_capacity, 16));
    // Holds the first place in the key order; analyze_price_trace_samples later assigns the list
    // to this existing key.
    fields.emplace_back("samples", nullptr);
    fields.emplace_back("sample_count", sample_count);
    fields.emplace_back("entry_price", entry_price);
    fields.emplace_back("exit_price", exit_price);
    fields.emplace_back("price_delta", price_delta);
    fields.emplace_back("late_delta", late_delta);
    fields.emplace_back("slope", slope);
    fields.emplace_back("consistency", consistency);
    fields.emplace_back("volatility", volatility);
    fields.emplace_back("draw_tolerance", draw_tolerance);
    fields.emplace_back("observed_seconds", observed_seconds);
    fields.emplace_back("independent_sample_count", independent_sample_count);
    fields.emplace_back("timing_reliable", timing_reliable);
    fields.emplace_back("statistically_usable", statistically_usable);
    fields.emplace_back("usable", usable);
    fields.emplace_back("quality", usable ? "ok" : "single_price");
    return record;
}

// For callers that already hold the numbers. The record's samples entry is null until the caller
// fills it.
json price_trace_statistics(const std::vector<double>& prices, const std::vector<double>& times, bool timing_reliable,
                            std::optional<std::size_t> price_decimals) {
    if (prices.empty()) return empty_statistics(nullptr);
    // Room is left for the sampler's keys.
    return price_trace_statistic_values(prices, times, timing_reliable, price_decimals).to_json(kTraceKeyCapacity);
}

json analyze_price_trace_samples(json samples) {
    if (!samples.is_array()) samples = json::array();
    const bool all_count = std::all_of(samples.begin(), samples.end(), counts);
    json counted;
    if (all_count) {
        // When every sample has a price, the list is moved instead of copied. An empty list also
        // takes this path and is caught by the second empty check.
        counted = std::move(samples);
    } else {
        counted = json::array();
        for (const auto& item : samples) {
            if (counts(item)) counted.push_back(item);
        }
        // With no price in any sample, the original list is kept in the record although
        // sample_count is 0.
        if (counted.empty()) return empty_statistics(std::move(samples));
    }
    if (counted.empty()) return empty_statistics(std::move(counted));

    std::vector<double> prices;
    prices.reserve(counted.size());
    // Unlike a bad time, a price that fails to convert has no fallback here and its exception
    // reaches the caller.
    for (const auto& sample : counted) prices.push_back(_as_float(sample["price"]));
    const auto [times, timing_reliable] = _price_trace_sample_times(counted);
    json record = price_trace_statistics(prices, times, timing_reliable, sample_decimal_places(counted));
    // The list may be moved only now, after prices, times and decimals have been read from it.
    record["samples"] = std::move(counted);
    return record;
}

std::optional<std::string> infer_trade_outcome_from_price_trace(std::string_view direction, const json& price_trace,
                                                                std::optional<double> tolerance) {
    if (!price_trace.is_object()) return std::nullopt;
    const json& usable = record_field(price_trace, "usable");
    if (!(usable.is_boolean() && usable.get<bool>())) return std::nullopt;
    const json& entry = record_field(price_trace, "entry_price");
    const json& exit = record_field(price_trace, "exit_price");
    if (entry.is_null() || exit.is_null()) return std::nullopt;
    const double delta = _as_float(exit) - _as_float(entry);
    const double limit = tolerance.has_value() ? *tolerance : _as_float(record_field(price_trace, "draw_tolerance"));
    // The draw is tested before the direction, so a small move is a draw whatever the direction
    // says. A negative limit counts as 0, leaving equal prices as a draw.
    if (std::fabs(delta) <= std::max(0.0, limit)) return "draw";
    if (direction == "call") return delta > 0 ? "win" : "loss";
    if (direction == "put") return delta < 0 ? "win" : "loss";
    return std::nullopt;
}

bool _price_trace_has_strong_disagreement(const json& price_trace) {
    if (!price_trace.is_object()) return false;
    const auto is_true = [&](const char* key) {
        const json& value = record_field(price_trace, key);
        return value.is_boolean() && value.get<bool>();
    };
    if (!is_true("usable") || !is_true("timing_reliable") || !is_true("statistically_usable")) return false;
    const double delta = number_or_zero(record_field(price_trace, "price_delta"));
    const double tolerance = number_or_zero(record_field(price_trace, "draw_tolerance"));
    const double count = number_or_zero(record_field(price_trace, "sample_count"));
    // Stricter than the outcome test: with tolerance 0.00001, a move of 0.00002 already decides
    // win or loss, but it must exceed 0.000025 to contradict a reported result.
    return std::fabs(delta) > 2.5 * tolerance && count >= 2;
}

// Changes trade_result in place and returns the same reference. The trace and its outcome are
// stored whether or not they affect the verification.
json& reconcile_trade_result_with_price_trace(json& trade_result, std::string_view direction, const json& price_trace) {
    const std::optional<std::string> price_outcome = infer_trade_outcome_from_price_trace(direction, price_trace);
    if (!trade_result.is_object()) {
        trade_result = json{{"payout", nullptr},    {"profit", nullptr}, {"outcome", nullptr},
                            {"source", "none"},     {"verified", false}, {"verification", trade_verification::UNRESOLVED}};
    }
    trade_result["price_trace"] = price_trace;
    trade_result["price_trace_outcome"] = price_outcome ? json(*price_outcome) : json(nullptr);

    const json result_outcome = record_field(trade_result, "outcome");
    // Prefers the existing verification and falls back to the source. Since it reads the current
    // value, reconciling the same result twice would append a second suffix.
    const auto base_code = [&] {
        const json& verification = record_field(trade_result, "verification");
        return truthy(verification) ? text_of(verification) : text_of(record_field(trade_result, "source"));
    };
    if (result_outcome.is_null()) {
        if (price_outcome) {
            trade_result["outcome"] = *price_outcome;
            trade_result["source"] = "price_trace";
            // An outcome taken from prices alone stays unverified, and its provisional code sets
            // it apart from a reported one.
            trade_result["verified"] = false;
            trade_result["verification"] = trade_verification::PRICE_TRACE_PROVISIONAL;
        }
        return trade_result;
    }
    if (!price_outcome) return trade_result;
    if (result_outcome == *price_outcome) {
        trade_result["verification"] = base_code() + trade_verification::PRICE_AGREES_SUFFIX;
    } else if (_price_trace_has_strong_disagreement(price_trace)) {
        trade_result["verification"] = base_code() + trade_verification::PRICE_DISAGREEMENT_SUFFIX + *price_outcome;
        trade_result["price_trace_disagreement"] = true;
    }
    return trade_result;
}

}  // namespace varnix
