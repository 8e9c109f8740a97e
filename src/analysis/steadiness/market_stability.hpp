// The market stability monitor: a bounded window of live chart quotes, the 0-100 stability score
// built from it with its class, measurements and components, and the session's history of those
// snapshots with time queries over it.
//
// Pure measurement: it reads no page, writes no file, logs nothing and starts no thread. One
// re-entrant lock serialises every operation, because the trading worker, the payout-popup monitor,
// the session finaliser and the UI thread all reach the same monitor; every result is a copy.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/packed_json.hpp"
#include "foundation/time_text.hpp"

namespace varnix {

namespace steadiness {
// Converts `value` as a number (text is read, booleans count as 0 and 1), then bounds it: the
// smaller of `upper` and the value first (`upper` for NaN), then the larger of `lower` and that.
// Throws std::invalid_argument for a value that is no number.
double _clamp(const nlohmann::ordered_json& value, double lower = 0.0, double upper = 1.0);
}  // namespace steadiness

// One admitted quote as the window keeps it.
struct StabilitySample {
    double price = 0.0;
    double local_time = 0.0;
    nlohmann::ordered_json asset;
    nlohmann::ordered_json source_timestamp;
    nlohmann::ordered_json broker_time;
    nlohmann::ordered_json broker_zone;

    // The six-key record: price, local_time, asset, source_timestamp, broker_time, broker_zone.
    nlohmann::ordered_json to_json() const;
};

// The clocks the monitor reads; tests set them. Empty members use steady_clock seconds and the
// UTC wall clock.
struct MarketStabilityClock {
    std::function<double()> monotonic;
    std::function<UtcTime()> utc;
};

class MarketStabilityMonitor {
public:
    using Json = nlohmann::ordered_json;

    static constexpr std::pair<double, double> SCORE_RANGE{0.0, 100.0};
    static constexpr std::array<std::pair<double, const char*>, 5> CLASSIFICATIONS{{
        {85.0, "Very Stable"},
        {70.0, "Stable"},
        {50.0, "Moderate"},
        {30.0, "Unstable"},
        {0.0, "Very Unstable"},
    }};

    // Each setting is floored (window 1.0 s, 8 samples, interval 0.0 s, 1 entry); the two counts
    // are truncated toward zero. Throws std::invalid_argument for a setting that is no number, or
    // a count that is not finite.
    explicit MarketStabilityMonitor(const Json& window_seconds = 60.0, const Json& max_samples = 500,
                                    const Json& history_interval_seconds = 1.0,
                                    const Json& max_history_entries = 7200, MarketStabilityClock clock = {});

    const double window_seconds;
    const std::int64_t max_samples;
    const double history_interval_seconds;
    const std::int64_t max_history_entries;

    // `samples` is one sample record, a list of them, or null. Returns a copy of the new latest
    // snapshot; never fails because of sample content.
    Json record(const Json& samples);
    Json latest_snapshot() const;
    Json recent_samples() const;
    Json history() const;
    Json reset();

    // The nearest history entry (earliest on equal distance), or null; with a maximum distance,
    // null when the nearest is farther (a negative limit counts as 0).
    Json condition_at(const Json& timestamp, const Json& max_distance_seconds = nullptr) const;
    // Entries whose timestamp lies between the bounds, both included, in either argument order.
    Json conditions_for_window(const Json& start_timestamp, const Json& end_timestamp) const;
    // MarketStabilityWindowSummary of that span.
    Json summarize_window(const Json& start_timestamp, const Json& end_timestamp) const;

    // Snapshot arithmetic; reads only `window_seconds` and the wall clock.
    std::optional<StabilitySample> _normalize_sample(const Json& sample, double fallback_time) const;
    static std::string _classification(double score);
    Json _empty_snapshot() const;
    static Json _empty_measurements();
    // `samples` in any order; it is not modified.
    Json _build_snapshot(std::span<const StabilitySample> samples) const;
    // Writes the nine stamping keys from a non-empty `samples`.
    void _add_snapshot_timestamps(Json& snapshot, std::span<const StabilitySample> samples) const;

private:
    void _trim(double now);
    void _record_history_snapshot(const Json& snapshot);
    Json build_sorted(const std::vector<const StabilitySample*>& ordered) const;
    void stamp_sorted(Json& snapshot, const std::vector<const StabilitySample*>& ordered) const;

    MarketStabilityClock clock_;
    mutable std::recursive_mutex _lock;
    std::deque<StabilitySample> _samples;
    std::unordered_set<double> _seen_timestamps;
    // A history entry held packed (about a tenth of the snapshot as a JSON tree: the history runs
    // to thousands of entries in a long session), with the time the queries scan by.
    struct HistoryEntry {
        double timestamp = 0.0;
        PackedJson packed;
        std::optional<Json> whole;  // only for a snapshot that has no packed form
        Json value() const { return whole ? *whole : packed.unpack(); }
    };
    std::deque<HistoryEntry> _history;
    PackedJsonShapes _history_shapes;
    // What the history rule compares a new snapshot with: the newest entry's values.
    double _last_history_score = 0.0;
    Json _last_history_classification;
    Json _last_history_data_quality;
    Json _latest_snapshot;
};

}  // namespace varnix
