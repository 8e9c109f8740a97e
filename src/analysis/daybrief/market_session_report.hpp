// The end-of-session market report: how the market behaved over a trade session (its stability
// history) beside how the session's completed trades went (the market performance analysis), as
// one record and as its 24 console lines.
//
// Record (MarketStabilityPerformanceReport): schema_version 1, then market_conditions (11 keys),
// trading_performance (9) and market_performance_relationship (8), each in the fixed key order the
// console text and the "market_stability_performance_session_report" event rely on. Values are
// measurements only; rounding is to the nearest multiple of 10^-n of the exact double with ties to
// even, sums are compensated.
//
// Pure: no state, no clock, no file, no log. Any thread. The inputs are never changed. Both
// operations throw std::invalid_argument only for malformed input (a score, time or rendered value
// that is no number, a section that should be a map and is not, class labels that are not text).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace varnix {

inline constexpr const char* SIGNIFICANT_INSTABILITY_EVENT_DEFINITION =
    "Entries into a score below 50 (Unstable or Very Unstable).";
inline constexpr double SIGNIFICANT_INSTABILITY_THRESHOLD = 50.0;
inline constexpr std::size_t MARKET_STABILITY_PERFORMANCE_REPORT_LINE_COUNT = 24;

// `history`: the session's stability snapshots (any order; null or empty allowed).
// `performance_analysis`: the MarketPerformanceAnalysis of the session's trades, or anything that
// is not a map for none.
nlohmann::ordered_json build_market_stability_performance_report(const nlohmann::ordered_json& history,
                                                                 const nlohmann::ordered_json& performance_analysis);

// Exactly 24 non-empty lines for a report, or any map with its keys (an empty map is valid).
std::vector<std::string> format_market_stability_performance_report(const nlohmann::ordered_json& report);

namespace daybrief {

// A kept history entry (a map with a non-null score) with its time and score read once.
struct KeptEntry {
    const nlohmann::ordered_json* entry;
    double time;
    double score;
};
// The kept entries, stably sorted by their time; they point into the caller's history.
std::vector<KeptEntry> _kept_entries(const nlohmann::ordered_json& history);
// (distribution, observed_duration_seconds) of kept entries in time order.
std::pair<nlohmann::ordered_json, nlohmann::ordered_json> _classification_duration_distribution(
    const std::vector<KeptEntry>& entries);
std::int64_t _significant_instability_events(const std::vector<KeptEntry>& entries);
// The period record of an entry; null for null or an empty entry.
nlohmann::ordered_json _period_details(const nlohmann::ordered_json* entry);
// Compensated mean to 6 places; null for no values.
nlohmann::ordered_json _average(const std::vector<double>& values);
// The value as a number (numeric text counts), or null.
nlohmann::ordered_json _number(const nlohmann::ordered_json& value);

// Rendering.
std::string _value(const nlohmann::ordered_json& value, int digits = 2);
std::string _percent(const nlohmann::ordered_json& value);
std::string _percent_from_number(const nlohmann::ordered_json& value);
std::string _period_text(const nlohmann::ordered_json& period);
std::string _distribution_text(const nlohmann::ordered_json& distribution);
std::string _range_net_text(const nlohmann::ordered_json& values);
std::vector<std::string> _correlation_lines(const nlohmann::ordered_json& correlations);

}  // namespace daybrief

}  // namespace varnix
