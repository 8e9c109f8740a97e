// The report record: the session's market conditions from its stability history beside the trading
// results and associations copied from the performance analysis.
#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include "analysis/daybrief/market_session_report.hpp"
#include "analysis/daybrief/report_fields.hpp"
#include "foundation/decimal.hpp"
#include "foundation/number_rules.hpp"
#include "foundation/values.hpp"

namespace varnix {

using Json = nlohmann::ordered_json;
using Entries = std::vector<daybrief::KeptEntry>;

namespace daybrief {

namespace {

// A missing, null, zero or empty time counts as 0.0.
double entry_time(const Json& entry) {
    const Json& value = field(entry, "timestamp");
    // Falsy values are caught before required_number(), which would throw for a null; any other
    // value that is no number still does.
    return truthy(value) ? required_number(value, "a history entry's timestamp") : 0.0;
}


// A view into the entry, which outlives the build.
std::string_view entry_label(const Json& entry) {
    const Json& value = field(entry, "classification");
    if (!truthy(value)) {
        // Both this literal and the text behind the reference below outlive the map that uses
        // these views as keys. Returning a view of a local copy would leave those keys dangling.
        return "Unknown";
    }
    if (!value.is_string()) {
        throw std::invalid_argument("market stability class labels must be text: " + python_str(value));
    }
    return value.get_ref<const std::string&>();
}

// measurements.short_term_volatility when it reads as a number.
std::optional<double> entry_volatility(const Json& entry) {
    const Json& measurements = section(entry, "measurements");
    // Unlike a bad score, an unreadable volatility does not stop the report; the entry just takes
    // no part in the average. Only a non-empty `measurements` that is no map throws.
    const Json number = _number(field(measurements, "short_term_volatility"));
    if (number.is_null()) {
        return std::nullopt;
    }
    return number.get<double>();
}

// The position of the first largest (or smallest) score; the comparisons are those of Python's
// max() and min(), so a leading NaN stays chosen.
std::size_t first_extreme(const std::vector<double>& scores, bool highest) {
    // Needs a non-empty list, since 0 is returned even when there is no position 0. The strict
    // comparisons keep the earliest of equal scores: for 70, 40, 40 the lowest is position 1.
    std::size_t chosen = 0;
    for (std::size_t i = 1; i < scores.size(); ++i) {
        if (highest ? scores[i] > scores[chosen] : scores[i] < scores[chosen]) {
            chosen = i;
        }
    }
    return chosen;
}

// scores and entries share their positions, so an index found in one selects the matching entry in
// the other. volatilities does not, because entries without a readable value are skipped, and its
// mean is over fewer values.
Json market_conditions(const Entries& entries) {
    std::vector<double> scores;
    std::vector<double> volatilities;
    scores.reserve(entries.size());
    for (const auto& kept : entries) {
        scores.push_back(kept.score);
        if (const auto volatility = entry_volatility(*kept.entry)) {
            volatilities.push_back(*volatility);
        }
    }
    auto [distribution, duration] = _classification_duration_distribution(entries);
    // Keys keep the order in which they are assigned, so moving a line below changes the record's
    // layout.
    Json market = Json::object();
    market["observation_count"] = static_cast<std::int64_t>(entries.size());
    market["average_stability_score"] = _average(scores);
    // These start as null and are stored either way, so a session without scored entries still has
    // the four keys.
    Json lowest;
    Json highest;
    Json most_stable;
    Json most_unstable;
    if (!scores.empty()) {
        const std::size_t low = first_extreme(scores, false);
        const std::size_t high = first_extreme(scores, true);
        lowest = scores[low];
        highest = scores[high];
        // A high score means a stable market, so the highest entry gives the most stable period
        // and the lowest the most unstable.
        most_stable = _period_details(entries[high].entry);
        most_unstable = _period_details(entries[low].entry);
    }
    market["lowest_stability_score"] = std::move(lowest);
    market["highest_stability_score"] = std::move(highest);
    market["average_volatility"] = _average(volatilities);
    market["most_stable_period"] = std::move(most_stable);
    market["most_unstable_period"] = std::move(most_unstable);
    market["significant_instability_events"] = _significant_instability_events(entries);
    market["significant_instability_event_definition"] = SIGNIFICANT_INSTABILITY_EVENT_DEFINITION;
    market["observed_duration_seconds"] = std::move(duration);
    market["classification_time_distribution"] = std::move(distribution);
    return market;
}

// Values are copied from the analysis without being checked or recomputed. Without an analysis the
// counts and streaks read 0, while win rate and net result read null, so that an unknown result is
// not shown as zero.
Json trading_performance(const Json& analysis) {
    const Json& overall = section(analysis, "overall_performance");
    const Json& stretch = section(analysis, "performance_stretch_analysis");
    Json performance = Json::object();
    performance["total_trades"] = field_or(analysis, "completed_trade_count", 0);
    performance["wins"] = field_or(analysis, "wins", 0);
    performance["losses"] = field_or(analysis, "losses", 0);
    performance["draws"] = field_or(analysis, "draws", 0);
    performance["win_rate"] = field_or(overall, "win_rate", nullptr);
    performance["net_gain_loss"] = field_or(overall, "net_gain_loss", nullptr);
    performance["longest_winning_streak"] =
        field_or(section(stretch, "consecutive_wins"), "longest_streak_length", 0);
    performance["longest_losing_streak"] =
        field_or(section(stretch, "consecutive_losses"), "longest_streak_length", 0);
    performance["martingale_recovery"] = field_or(analysis, "overall_martingale_recovery", Json::object());
    return performance;
}

// Range label -> that range's net gain/loss, in the analysis's order.
Json net_gain_loss_by_stability_range(const Json& analysis) {
    Json ranges = Json::object();
    // section() returns a reference into the analysis or to a static empty map, so the loop does
    // not iterate over a temporary.
    for (const auto& [label, summary] : section(analysis, "performance_by_stability_range").items()) {
        // Checked here because field_or() would quietly turn a summary of the wrong type into
        // null. A null summary is refused too, unlike a null section.
        if (!summary.is_object()) {
            throw std::invalid_argument("the stability range summary '" + label + "' is not a map");
        }
        ranges[label] = field_or(summary, "net_gain_loss", nullptr);
    }
    return ranges;
}

// The associations come ready-made from the analysis; nothing here is calculated from the
// stability history.
Json market_performance_relationship(const Json& analysis) {
    const Json& stretch = section(analysis, "performance_stretch_analysis");
    Json relationship = Json::object();
    relationship["condition_band_performance"] =
        field_or(analysis, "performance_by_condition_band", Json::object());
    relationship["net_gain_loss_by_stability_range"] = net_gain_loss_by_stability_range(analysis);
    relationship["winning_trade_averages"] = field_or(analysis, "winning_trade_averages", Json::object());
    relationship["losing_trade_averages"] = field_or(analysis, "losing_trade_averages", Json::object());
    relationship["winning_streak_market_conditions"] =
        field_or(stretch, "winning_streak_market_conditions", Json::object());
    relationship["losing_streak_market_conditions"] =
        field_or(stretch, "losing_streak_market_conditions", Json::object());
    relationship["correlations"] = field_or(analysis, "correlations", Json::object());
    // The text is stored under a different key from the one it is read from.
    relationship["correlation_notice"] = field_or(analysis, "causation_notice", nullptr);
    return relationship;
}

}  // namespace

Entries _kept_entries(const Json& history) {
    Entries kept;
    if (history.is_array()) {
        for (const Json& item : history) {
            const Json& score = field(item, "score");
            if (item.is_object() && !score.is_null()) {
                // The score and time are converted here once, so a malformed one throws before any
                // section is built. A null score only drops the entry.
                kept.push_back({&item, entry_time(item), required_number(score, "a history entry's score")});
            }
        }
    }
    // NaN times go last so that the order stays a strict weak one.
    std::stable_sort(kept.begin(), kept.end(), [](const KeptEntry& a, const KeptEntry& b) {
        // A plain time comes before a NaN, and two NaNs count as equal and keep their history
        // order.
        if (std::isnan(a.time) || std::isnan(b.time)) {
            return !std::isnan(a.time) && std::isnan(b.time);
        }
        return a.time < b.time;
    });
    return kept;
}

std::pair<Json, Json> _classification_duration_distribution(const Entries& entries) {
    if (entries.size() < 2) {
        // One entry alone spans no time, so there is no pair to measure.
        return {Json::object(), 0};
    }
    // Label -> the elapsed times of its pairs, in label order by code point (UTF-8 bytes compare
    // as unsigned, which is the same order).
    std::map<std::string_view, std::vector<double>> elapsed_by_label;
    for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
        const double elapsed = entries[i + 1].time - entries[i].time;
        // A difference involving a NaN time is NaN, fails this comparison and counts as 0.0, so it
        // cannot spoil the totals.
        elapsed_by_label[entry_label(*entries[i].entry)].push_back(elapsed > 0.0 ? elapsed : 0.0);
    }
    std::vector<std::pair<std::string_view, double>> totals;
    std::vector<double> label_totals;
    for (const auto& [label, elapsed] : elapsed_by_label) {
        totals.emplace_back(label, compensated_sum(elapsed));
        label_totals.push_back(totals.back().second);
    }
    // Summed from the unrounded totals, so the rounding to 3 places does not enter the
    // percentages. Those are rounded one by one and need not add up to 100: three equal shares
    // give 99.99.
    const double observed = compensated_sum(label_totals);
    Json distribution = Json::object();
    for (const auto& [label, total] : totals) {
        Json share = Json::object();
        share["seconds"] = round_binary(total, 3);
        // If all entries have the same time, the total is 0 and the share is null rather than the
        // result of 0 / 0.
        share["percentage"] = observed == 0.0 ? Json() : Json(round_binary(total / observed * 100.0, 2));
        distribution[std::string(label)] = std::move(share);
    }
    return {std::move(distribution), round_binary(observed, 3)};
}

// Counts entries into the unstable range, not the snapshots within it, and so relies on time
// order. Scores 60, 45, 30, 55, 48 give 2: one at 45 and one at 48. A first score below 50 counts,
// and exactly 50 does not.
std::int64_t _significant_instability_events(const Entries& entries) {
    std::int64_t events = 0;
    bool unstable = false;
    for (const auto& kept : entries) {
        const bool now_unstable = kept.score < SIGNIFICANT_INSTABILITY_THRESHOLD;
        if (now_unstable && !unstable) {
            ++events;
        }
        unstable = now_unstable;
    }
    return events;
}

Json _period_details(const Json* entry) {
    if (entry == nullptr || !truthy(*entry)) {
        return nullptr;
    }
    Json period = Json::object();
    for (const char* key : {"timestamp", "recorded_at", "score", "classification"}) {
        // Copied from the original entry, not from the converted numbers, so numeric text stays
        // text. A missing field becomes null, which keeps all four keys present.
        period[key] = field(*entry, key);
    }
    return period;
}

Json _average(const std::vector<double>& values) {
    if (values.empty()) {
        return nullptr;
    }
    // Rounded once, after the division, so no rounding error builds up in the sum.
    return round_binary(compensated_sum(values) / static_cast<double>(values.size()), 6);
}

// The lenient counterpart of required_number(): an unreadable value gives null instead of
// throwing.
Json _number(const Json& value) {
    if (const auto number = to_float(value)) {
        return *number;
    }
    return nullptr;
}

}  // namespace daybrief

Json build_market_stability_performance_report(const Json& history, const Json& performance_analysis) {
    // The readers take anything that is not a map as an empty one.
    const Json& analysis = performance_analysis;
    // Sorted once here; the durations and the instability events both depend on this time order.
    // The entries point into `history`, which must stay unchanged until the record is built.
    const Entries entries = daybrief::_kept_entries(history);
    Json report = Json::object();
    report["schema_version"] = 1;
    report["market_conditions"] = daybrief::market_conditions(entries);
    report["trading_performance"] = daybrief::trading_performance(analysis);
    report["market_performance_relationship"] = daybrief::market_performance_relationship(analysis);
    return report;
}

}  // namespace varnix
