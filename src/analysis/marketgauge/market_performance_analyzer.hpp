// Descriptive statistics of completed trades against the market condition measured just before
// each entry: group summaries, streaks, martingale recovery, correlations, stretches and rolling
// windows. Reads journal records only and never changes them; every result is a fresh record.
//
// An analyzer keeps only its settings, so one instance may serve concurrent analyses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace varnix {

struct StabilityRange {
    double lower;
    double upper;
    const char* label;
};

// Lower bound inclusive, upper exclusive; the last bound lets a score of exactly 100 in.
inline constexpr StabilityRange STABILITY_RANGES[] = {
    {0.0, 30.0, "0-29 Very Unstable"}, {30.0, 50.0, "30-49 Unstable"},
    {50.0, 70.0, "50-69 Moderate"},    {70.0, 85.0, "70-84 Stable"},
    {85.0, 100.000001, "85-100 Very Stable"},
};

// A journal field name, a function of the record, or (monostate) an unusable extractor that
// yields null for every trade.
using MetricFunction = std::function<nlohmann::ordered_json(const nlohmann::ordered_json&)>;
using MetricExtractor = std::variant<std::monostate, std::string, MetricFunction>;
using MetricTable = std::vector<std::pair<std::string, MetricExtractor>>;

// Nested lookup through maps: null as soon as a step is not a map.
nlohmann::ordered_json _nested_value(const nlohmann::ordered_json& value,
                                     std::initializer_list<const char*> keys);
// Mean of the non-null values (text holding a number counts), 6 places; null without values.
nlohmann::ordered_json _average(const std::vector<nlohmann::ordered_json>& values);
nlohmann::ordered_json _average(const std::vector<double>& values);
// numerator / denominator to 6 places; null for a zero denominator.
nlohmann::ordered_json _rate(double numerator, double denominator);
// Pearson coefficient, unrounded; nothing for unequal or short lists or no variation.
std::optional<double> _pearson(const std::vector<double>& xs, const std::vector<double>& ys);
std::string _correlation_interpretation(double coefficient);

// The martingale step an order was placed at: its submission intent's step. The record's flat
// `martingale_step` is the window's step after settlement (0 after a winning recovery), so it
// serves only records written without an intent.
nlohmann::ordered_json placed_martingale_step(const nlohmann::ordered_json& record);

// A reading that hands records over one at a time: `visit` each in order, `restart` before they
// are given again from the first, and `wanted`, which the reader may ask of a line's text before it
// builds the line's record (false: the record would be passed over anyway).
struct RecordVisitor {
    std::function<bool(std::string_view line)> wanted;
    std::function<void()> restart;
    std::function<void(const nlohmann::ordered_json& record)> visit;
};
using RecordReader = std::function<void(const RecordVisitor&)>;

class MarketConditionPerformanceAnalyzer {
public:
    using Json = nlohmann::ordered_json;

    static const MetricTable& DEFAULT_METRIC_FIELDS();
    // Flat journal field -> key in market_condition_pre_entry ("score") or in its measurements.
    static const std::vector<std::pair<std::string, std::string>>& NESTED_CONDITION_KEYS();

    // The sizes are converted like int(): fractions truncate; a value that is no number throws
    // std::invalid_argument.
    explicit MarketConditionPerformanceAnalyzer(const MetricTable& metric_extractors = {},
                                                const Json& min_correlation_samples = 5,
                                                const Json& rolling_window_size = 5);

    const MetricTable& metric_extractors() const { return metric_extractors_; }
    std::int64_t min_correlation_samples() const { return min_correlation_samples_; }
    std::int64_t rolling_window_size() const { return rolling_window_size_; }

    Json analyze_records(const Json& records) const;
    // Journal file in JSON Lines form, read in pieces so that memory holds the working trades and
    // not the records; unreadable parts end the reading, not the analysis.
    Json analyze_jsonl(const std::filesystem::path& path) const;
    // The records `read` hands over, as analyze_records of them all in that order: memory holds the
    // working trades and one record, never the list.
    Json analyze_record_stream(const RecordReader& read) const;
    // False only for a line that cannot be a completed trade: one in the writer's form whose
    // top-level "outcome" is absent or not "win", "draw" or "loss".
    static bool may_be_completed_trade(std::string_view line);

    // Input side.
    // Points into `records`, which must outlive the result.
    std::vector<const Json*> _completed_trades(const Json& records) const;
    Json _normalize_trade(const Json& record) const;
    static Json _extract_metric(const Json& record, const MetricExtractor& extractor);
    static Json _numeric(const Json& value);
    static std::string _stability_range(const Json& score);
    static Json _realized_profit(const Json& record);
    static std::vector<double> _metric_values(const std::vector<Json>& trades,
                                              const std::string& metric_name);

    // Group summaries.
    Json _group_performance(const std::vector<Json>& trades, const std::string& group_key) const;
    Json _performance_summary(const std::vector<Json>& trades) const;
    Json _condition_bands(const std::vector<Json>& trades) const;
    Json _averages(const std::vector<Json>& trades) const;

    // Streaks and martingale recovery.
    Json _streak_behavior(const std::vector<Json>& trades) const;
    Json _recovery_behavior(const std::vector<Json>& trades) const;
    Json _overall_recovery_behavior(const std::vector<Json>& trades) const;

    // Correlations.
    Json _correlations(const std::vector<Json>& trades) const;
    Json _correlation_result(const std::vector<std::pair<double, double>>& pairs) const;

    // Stretches, transitions and windows. A run is the list of positions of its trades.
    using Runs = std::vector<std::vector<std::size_t>>;
    struct RunsMap {
        Runs win;
        Runs loss;
    };
    Json _performance_stretch_analysis(const std::vector<Json>& trades) const;
    static RunsMap _streak_runs(const std::vector<Json>& trades);
    static Json _streak_summary(const Runs& runs);
    Json _streak_condition_summary(const Runs& runs, const std::vector<Json>& trades) const;
    Json _performance_transitions(const std::vector<Json>& trades) const;
    Json _rolling_windows(const std::vector<Json>& trades) const;
    Json _leading_stability_association(const std::vector<Json>& trades) const;

private:
    Json normalize(const Json& record, bool with_record) const;
    // Every section over the working trades, after their stable sort by sort_timestamp.
    Json analyze_trades(std::vector<Json> unsorted) const;
    Json summary_of(const std::vector<const Json*>& trades) const;
    Json averages_of(const std::vector<const Json*>& trades) const;

    MetricTable metric_extractors_;
    std::int64_t min_correlation_samples_;
    std::int64_t rolling_window_size_;
};

// A default-rolling-window analyzer with these two settings, applied to `records`.
nlohmann::ordered_json analyze_market_condition_performance(
    const nlohmann::ordered_json& records, const MetricTable& metric_extractors = {},
    const nlohmann::ordered_json& min_correlation_samples = 5);

}  // namespace varnix
