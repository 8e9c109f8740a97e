// The time queries over the monitor's history. Arguments are converted before the lock is taken.
#include <cmath>
#include <map>

#include "analysis/steadiness/market_stability.hpp"
#include "foundation/decimal.hpp"
#include "foundation/number_rules.hpp"
#include "foundation/values.hpp"

namespace varnix {

// Scans the whole history, so it does not depend on the entries being in time order. A timestamp
// that is no number gives null.
Json MarketStabilityMonitor::condition_at(const Json& timestamp, const Json& max_distance_seconds) const {
    const auto query = to_float(timestamp);
    if (!query) return nullptr;
    std::optional<double> limit;
    if (!max_distance_seconds.is_null()) {
        const auto given = to_float(max_distance_seconds);
        // An unreadable limit leaves this empty, which later means no match instead of no limit.
        // With 0.0 as the first argument, std::max turns a NaN into 0.0 as well.
        limit = given ? std::max(0.0, *given) : std::optional<double>{};
    }
    // Held until the return, because nearest points into _history and the entry is unpacked only
    // at the end.
    std::lock_guard lock(_lock);
    const HistoryEntry* nearest = nullptr;
    double nearest_distance = 0.0;
    for (const HistoryEntry& entry : _history) {
        const double distance = std::fabs(entry.timestamp - *query);
        // The strict comparison keeps the first of two equals: for 101.0 with entries at 100.5 and
        // 101.5, the one at 100.5 stays.
        if (nearest == nullptr || distance < nearest_distance) {
            nearest = &entry;
            nearest_distance = distance;
        }
    }
    if (nearest == nullptr) return nullptr;
    if (!max_distance_seconds.is_null()) {
        if (!limit || nearest_distance > *limit) return nullptr;
    }
    return nearest->value();
}

Json MarketStabilityMonitor::conditions_for_window(const Json& start_timestamp, const Json& end_timestamp) const {
    auto start = to_float(start_timestamp);
    auto end = to_float(end_timestamp);
    Json out = Json::array();
    if (!start || !end) return out;
    if (*end < *start) std::swap(start, end);
    std::lock_guard lock(_lock);
    for (const HistoryEntry& entry : _history) {
        if (entry.timestamp >= *start && entry.timestamp <= *end) out.push_back(entry.value());
    }
    return out;
}

// Takes no lock itself; it works on the copies that conditions_for_window returns.
Json MarketStabilityMonitor::summarize_window(const Json& start_timestamp, const Json& end_timestamp) const {
    auto start = to_float(start_timestamp);
    auto end = to_float(end_timestamp);
    Json summary = Json::object();
    // All eight keys are created here in their final order. Later assignments keep their places,
    // so each return path has the same shape.
    summary["start_timestamp"] = nullptr;
    summary["end_timestamp"] = nullptr;
    summary["condition_count"] = 0;
    summary["average_score"] = nullptr;
    summary["minimum_score"] = nullptr;
    summary["maximum_score"] = nullptr;
    summary["classification_counts"] = Json::object();
    summary["latest_condition"] = nullptr;
    if (!start || !end) return summary;
    if (*end < *start) std::swap(start, end);

    Json entries = conditions_for_window(*start, *end);
    std::vector<double> scores;
    Json counts = Json::object();
    for (const Json& entry : entries) {
        // An entry without a usable score still counts in condition_count; it is only left out of
        // the average, minimum and maximum.
        const auto score = entry.find("score");
        if (score != entry.end() && !score->is_null()) {
            if (const auto value = to_float(*score)) scores.push_back(*value);
        }
        const auto label = entry.find("classification");
        if (label != entry.end() && truthy(*label)) {
            // A label that is not a string is counted under its JSON text.
            const std::string key = label->is_string() ? label->get<std::string>() : label->dump();
            const auto it = counts.find(key);
            if (it == counts.end()) {
                counts[key] = 1;
            } else {
                *it = it->get<std::int64_t>() + 1;
            }
        }
    }
    summary["start_timestamp"] = *start;
    summary["end_timestamp"] = *end;
    summary["condition_count"] = static_cast<std::int64_t>(entries.size());
    if (!scores.empty()) {
        // Scores 72.5, 79.31 and 74.38 sum to 226.19, and a third of that rounds to 75.4.
        summary["average_score"] = round_binary(compensated_sum(scores) / static_cast<double>(scores.size()), 2);
        summary["minimum_score"] = *std::min_element(scores.begin(), scores.end());
        summary["maximum_score"] = *std::max_element(scores.begin(), scores.end());
    }
    summary["classification_counts"] = std::move(counts);
    // The last entry in history order, moved out once the loop over the entries is done.
    if (!entries.empty()) summary["latest_condition"] = std::move(entries.back());
    return summary;
}

}  // namespace varnix
