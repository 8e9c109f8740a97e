/*
 * Keeps a sliding window of price samples and rates from 0 to 100 how calm and orderly the price
 * has been. record() is the main path: it normalizes the input, drops repeated times, trims the
 * window, rebuilds the snapshot from time-sorted samples and may add it to a bounded history. The
 * buffer, seen times, latest snapshot and history are shared state; the public calls that touch
 * them hold `_lock`, while the private helpers take no lock and rely on their caller. Measurements
 * are computed at full precision and rounded only for output.
 */
#include "analysis/steadiness/market_stability.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "foundation/decimal.hpp"
#include "foundation/number_rules.hpp"
#include "foundation/values.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

// Limits a value to the range by comparisons whose outcome for NaN is fixed. For the calmness
// terms below, NaN therefore becomes 1 and the calmness 0, the cautious end.
double bounded(double value, double lower = 0.0, double upper = 1.0) {
    const double capped = value < upper ? value : upper;  // NaN gives upper
    return capped > lower ? capped : lower;
}

double number_setting(const Json& value, const char* name) {
    const auto number = to_float(value);
    if (!number) throw std::invalid_argument(std::string("stability monitor setting is no number: ") + name);
    return *number;
}

// The larger of `floor` and the value; NaN gives the floor.
double floored(double value, double floor) { return value > floor ? value : floor; }

std::int64_t count_setting(const Json& value, const char* name) {
    const auto number = to_int(value);
    if (!number) throw std::invalid_argument(std::string("stability monitor setting is no whole number: ") + name);
    return *number;
}

// The first of the keys present in `record`, even holding null; null when none is.
Json first_present(const Json& record, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        const auto it = record.find(key);
        if (it != record.end()) return *it;
    }
    return nullptr;
}

// A missing key, a null and a value that does not convert all give an empty result, so callers
// handle one case.
std::optional<double> as_number(const Json& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end() || it->is_null()) return std::nullopt;
    return to_float(*it);
}

// Pointers, not copies: the labels are JSON values, and copying 500 of them per quote would cost
// more than the arithmetic.
template <class Range>
std::vector<const StabilitySample*> time_ordered(const Range& samples) {
    // The pointers stay valid only while the source container is unchanged, so the result must be
    // used before samples are added or removed.
    std::vector<const StabilitySample*> ordered;
    ordered.reserve(samples.size());
    for (const StabilitySample& s : samples) ordered.push_back(&s);
    // A stable sort keeps samples with equal times in arrival order, which decides which of them
    // counts as the latest.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const StabilitySample* a, const StabilitySample* b) { return a->local_time < b->local_time; });
    return ordered;
}

// Seconds on a clock that never runs backwards. They have no calendar meaning, which is why
// snapshots carry a separate UTC `recorded_at`.
double monotonic_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

namespace steadiness {
double _clamp(const Json& value, double lower, double upper) {
    const auto number = to_float(value);
    if (!number) throw std::invalid_argument("clamp of a value that is no number");
    return bounded(*number, lower, upper);
}
}  // namespace steadiness

Json StabilitySample::to_json() const {
    Json out = Json::object();
    out["price"] = price;
    out["local_time"] = local_time;
    out["asset"] = asset;
    out["source_timestamp"] = source_timestamp;
    out["broker_time"] = broker_time;
    out["broker_zone"] = broker_zone;
    return out;
}

// Settings that are no number throw; numbers that are too small are raised to a minimum instead: 1
// second, 8 samples, interval 0, 1 history entry. The last two counts matter later, because record
// and _record_history_snapshot remove the front element once the limit is reached, and a limit of
// 0 would do that on an empty container.
MarketStabilityMonitor::MarketStabilityMonitor(const Json& window_seconds_value, const Json& max_samples_value,
                                               const Json& history_interval_value, const Json& max_history_value,
                                               MarketStabilityClock clock)
    : window_seconds(floored(number_setting(window_seconds_value, "window_seconds"), 1.0)),
      max_samples(std::max<std::int64_t>(8, count_setting(max_samples_value, "max_samples"))),
      history_interval_seconds(
          floored(number_setting(history_interval_value, "history_interval_seconds"), 0.0)),
      max_history_entries(std::max<std::int64_t>(1, count_setting(max_history_value, "max_history_entries"))),
      clock_(std::move(clock)) {
    // A caller may supply either clock; one left empty gets the real one, so both can be called
    // without a check.
    if (!clock_.monotonic) clock_.monotonic = monotonic_now;
    if (!clock_.utc) clock_.utc = utc_now;
    // Done in the body because the empty snapshot reports `window_seconds`, which must already be
    // set.
    _latest_snapshot = _empty_snapshot();
}

// Turns one input record into a sample, or gives nothing when it is no object or has no finite
// price. A missing or non-finite time is not a reason to reject: the fallback time takes its
// place, which keeps NaN out of the time sort.
std::optional<StabilitySample> MarketStabilityMonitor::_normalize_sample(const Json& sample,
                                                                         double fallback_time) const {
    if (!sample.is_object()) return std::nullopt;
    const auto price = as_number(sample, "price");
    if (!price || !std::isfinite(*price)) return std::nullopt;
    const auto local_time = as_number(sample, "local_time");
    StabilitySample out;
    out.price = *price;
    out.local_time = (local_time && std::isfinite(*local_time)) ? *local_time : fallback_time;
    // The first key present decides, even if it holds null: a null `chart_symbol` hides a filled
    // `asset`.
    out.asset = first_present(sample, {"chart_symbol", "asset", "symbol"});
    out.source_timestamp = first_present(sample, {"captured_at", "capturedAt"});
    out.broker_time = first_present(sample, {"broker_time", "brokerTime"});
    out.broker_zone = first_present(sample, {"broker_zone", "brokerZone"});
    return out;
}

std::string MarketStabilityMonitor::_classification(double score) {
    // The first floor reached wins, so the table has to run from the highest floor to the lowest;
    // a score under all of them falls through to the last label.
    for (const auto& [floor, label] : CLASSIFICATIONS) {
        if (score >= floor) return label;
    }
    return "Very Unstable";
}

// Uses the same keys in the same order as a computed snapshot, so readers need no special case.
// The ratio starts at 1 because that means no change in volatility.
Json MarketStabilityMonitor::_empty_measurements() {
    Json m = Json::object();
    m["price_movement_magnitude"] = 0.0;
    m["price_movement_path"] = 0.0;
    m["price_movement_rate"] = 0.0;
    m["short_term_volatility"] = 0.0;
    m["recent_volatility"] = 0.0;
    m["baseline_volatility"] = 0.0;
    m["volatility_change_ratio"] = 1.0;
    m["volatility_surge"] = 0.0;
    m["volatility_cooling"] = 0.0;
    m["direction_change_count"] = 0;
    m["direction_change_frequency"] = 0.0;
    m["choppiness"] = 0.0;
    m["directional_consistency"] = 0.0;
    m["trend_strength"] = 0.0;
    return m;
}

// The neutral result used before there are two samples. Its null timestamp also keeps it out of
// the history until stamp_sorted fills it in.
Json MarketStabilityMonitor::_empty_snapshot() const {
    Json s = Json::object();
    s["timestamp"] = nullptr;
    s["recorded_at"] = nullptr;
    s["time_basis"] = "local_monotonic_seconds";
    s["window_started_at"] = nullptr;
    s["window_ended_at"] = nullptr;
    s["asset"] = nullptr;
    s["source_timestamp"] = nullptr;
    s["broker_time"] = nullptr;
    s["broker_zone"] = nullptr;
    s["score"] = 50.0;
    s["classification"] = "Moderate";
    s["data_quality"] = "insufficient_data";
    s["window_seconds"] = window_seconds;
    s["sample_count"] = 0;
    s["observed_seconds"] = 0.0;
    s["measurements"] = _empty_measurements();
    s["normalized_components"] = Json::object();
    return s;
}

// Sorts first, then stamps; `samples` must not be empty.
void MarketStabilityMonitor::_add_snapshot_timestamps(Json& snapshot, std::span<const StabilitySample> samples) const {
    stamp_sorted(snapshot, time_ordered(samples));
}

// Needs at least one sample, sorted by time, because it reads both ends. Labels come from the
// latest sample alone, so a null there is not filled from an earlier one.
void MarketStabilityMonitor::stamp_sorted(Json& snapshot, const std::vector<const StabilitySample*>& ordered) const {
    const StabilitySample& earliest = *ordered.front();
    const StabilitySample& latest = *ordered.back();
    snapshot["timestamp"] = latest.local_time;
    snapshot["recorded_at"] = utc_iso_text(clock_.utc());
    snapshot["time_basis"] = "local_monotonic_seconds";
    snapshot["window_started_at"] = earliest.local_time;
    snapshot["window_ended_at"] = latest.local_time;
    snapshot["asset"] = latest.asset;
    snapshot["source_timestamp"] = latest.source_timestamp;
    snapshot["broker_time"] = latest.broker_time;
    snapshot["broker_zone"] = latest.broker_zone;
}

Json MarketStabilityMonitor::_build_snapshot(std::span<const StabilitySample> samples) const {
    return build_sorted(time_ordered(samples));
}

// Computes the snapshot from samples already in time order. Price steps are made relative, then
// yield movement, volatility and direction figures; these become five parts between 0 and 1, whose
// weighted sum is the score.
Json MarketStabilityMonitor::build_sorted(const std::vector<const StabilitySample*>& ordered) const {
    const std::size_t n = ordered.size();
    if (n < 2) {
        Json snapshot = _empty_snapshot();
        snapshot["sample_count"] = static_cast<std::int64_t>(n);
        // A lone sample gets times and labels but keeps the neutral score; with no sample the
        // times stay null.
        if (n == 1) stamp_sorted(snapshot, ordered);
        return snapshot;
    }
    const double observed = std::max(0.0, ordered.back()->local_time - ordered.front()->local_time);
    const double first = ordered.front()->price;
    const double last = ordered.back()->price;
    // One scale for the whole window makes prices of different size comparable. The tiny floor
    // avoids dividing by zero when both end prices are 0.
    const double price_scale = std::max({std::fabs(first), std::fabs(last), 1e-12});

    std::vector<double> changes(n - 1);
    std::vector<double> distances(n - 1);
    for (std::size_t k = 1; k < n; ++k) {
        changes[k - 1] = (ordered[k]->price - ordered[k - 1]->price) / price_scale;
        distances[k - 1] = std::fabs(changes[k - 1]);
    }
    const double path = compensated_sum(distances);
    const double magnitude = std::fabs((last - first) / price_scale);
    // The floor on the time covers samples that share one time, where the observed span is 0.
    const double rate = path / std::max(observed, 1e-09);
    const double short_term = changes.size() >= 2 ? exact_population_stdev(changes) : 0.0;

    std::int64_t ups = 0;
    std::int64_t downs = 0;
    std::int64_t direction_changes = 0;
    int previous_sign = 0;
    for (const double r : changes) {
        // Flat steps are skipped without clearing the previous sign, so up, flat, down still
        // counts as one turn.
        if (r == 0.0) continue;
        const int sign = r > 0.0 ? 1 : -1;
        (sign > 0 ? ups : downs) += 1;
        if (previous_sign != 0 && sign != previous_sign) ++direction_changes;
        previous_sign = sign;
    }
    const std::int64_t m = ups + downs;
    // Turns divided by the most turns possible. Steps +, +, -, + have 2 turns out of 3, so 0.6667
    // after rounding, and a consistency of 3 / 4. The floor of 1 covers windows with fewer than
    // two moves.
    const double change_frequency =
        static_cast<double>(direction_changes) / static_cast<double>(std::max<std::int64_t>(1, m - 1));
    const double consistency = m == 0 ? 1.0 : static_cast<double>(std::max(ups, downs)) / static_cast<double>(m);
    // Net move over distance travelled. Prices 100, 102, 101 travel 3 for a net 1: efficiency is
    // 1/3, choppiness 2/3, and with consistency 1/2 the trend strength is 1/6.
    const double efficiency = magnitude / std::max(path, 1e-12);
    const double choppiness = 1.0 - std::min(1.0, efficiency);
    const double trend_strength = std::min(1.0, efficiency * consistency);

    // About the first two thirds of the steps form the baseline, the rest the recent part. Seven
    // samples give 6 steps, split 4 and 2; two samples give 1 step, which goes to the baseline and
    // leaves the recent part empty.
    const std::size_t split = std::min(changes.size(), std::max<std::size_t>(1, 2 * (n - 1) / 3));
    const std::span<const double> baseline_part(changes.data(), split);
    const std::span<const double> recent_part(changes.data() + split, changes.size() - split);
    const double baseline = baseline_part.size() > 1 ? exact_population_stdev(baseline_part) : 0.0;
    const double recent = recent_part.size() > 1 ? exact_population_stdev(recent_part) : 0.0;
    // The same tiny term on both sides makes the ratio 1 when both volatilities are 0, instead of
    // 0 / 0.
    const double ratio = (recent + 1e-12) / (baseline + 1e-12);
    // Surge grows from 0 at ratio 1 to full at ratio 3; cooling reaches full at ratio 0.25. At
    // most one of them is above 0.
    const double surge = std::min(1.0, std::max(0.0, (ratio - 1.0) / 2.0));
    const double cooling = std::min(1.0, std::max(0.0, (1.0 - ratio) / 0.75));

    // Calmness falls in a straight line to 0 at the divisor: a rate of 0.0005 leaves 0.75, and
    // 0.002 or more leaves 0.
    const double movement_calmness = 1.0 - bounded(rate / 0.002);
    const double volatility_calmness = 1.0 - bounded(short_term / 0.0012);
    const double smoothness = 1.0 - choppiness;
    const double directional_order = 0.5 * consistency + 0.5 * trend_strength;
    const double shock_resistance = bounded(1.0 - surge + 0.05 * cooling);
    // The weights add up to 1. Parts of 0.75, 0.5, 1, 1 and 1 give 0.1875 + 0.15 + 0.2 + 0.15 +
    // 0.1 = 0.7875, a score of 78.75.
    const double raw = 0.25 * movement_calmness + 0.3 * volatility_calmness + 0.2 * smoothness +
                       0.15 * directional_order + 0.1 * shock_resistance;
    const double score = round_binary(100.0 * bounded(raw), 2);

    Json measurements = Json::object();
    measurements["price_movement_magnitude"] = round_binary(magnitude, 8);
    measurements["price_movement_path"] = round_binary(path, 8);
    measurements["price_movement_rate"] = round_binary(rate, 8);
    measurements["short_term_volatility"] = round_binary(short_term, 8);
    measurements["recent_volatility"] = round_binary(recent, 8);
    measurements["baseline_volatility"] = round_binary(baseline, 8);
    measurements["volatility_change_ratio"] = round_binary(ratio, 4);
    measurements["volatility_surge"] = round_binary(surge, 4);
    measurements["volatility_cooling"] = round_binary(cooling, 4);
    measurements["direction_change_count"] = direction_changes;
    measurements["direction_change_frequency"] = round_binary(change_frequency, 4);
    measurements["choppiness"] = round_binary(choppiness, 4);
    measurements["directional_consistency"] = round_binary(consistency, 4);
    measurements["trend_strength"] = round_binary(trend_strength, 4);

    Json components = Json::object();
    components["movement_calmness"] = round_binary(movement_calmness, 4);
    components["volatility_calmness"] = round_binary(volatility_calmness, 4);
    components["smoothness"] = round_binary(smoothness, 4);
    components["directional_order"] = round_binary(directional_order, 4);
    components["shock_resistance"] = round_binary(shock_resistance, 4);

    Json snapshot = Json::object();
    snapshot["score"] = score;
    // Uses the rounded score, so the label always agrees with the number shown beside it.
    snapshot["classification"] = _classification(score);
    // Two or three samples are scored but marked as limited.
    snapshot["data_quality"] = n >= 4 ? "ok" : "limited_data";
    snapshot["window_seconds"] = window_seconds;
    snapshot["sample_count"] = static_cast<std::int64_t>(n);
    snapshot["observed_seconds"] = round_binary(observed, 3);
    snapshot["measurements"] = std::move(measurements);
    snapshot["normalized_components"] = std::move(components);
    stamp_sorted(snapshot, ordered);
    return snapshot;
}

// Accepts one record or an array of them. Any other input adds nothing, yet the window is still
// trimmed and the snapshot rebuilt. One clock reading serves the whole batch.
Json MarketStabilityMonitor::record(const Json& samples) {
    std::lock_guard lock(_lock);
    const double now = clock_.monotonic();
    const auto offer = [&](const Json& item, std::size_t i) {
        // Samples without a time get the batch time plus a nanosecond per index, so they do not
        // all share one time and get dropped as repeats. With the clock at 100, index 2 is offered
        // 100.000000002.
        auto sample = _normalize_sample(item, now + static_cast<double>(i) * 1e-09);
        // The first sample with a given time wins; a later one is ignored even if its price
        // differs.
        if (!sample || _seen_timestamps.contains(sample->local_time)) return;
        _seen_timestamps.insert(sample->local_time);
        // Makes room by dropping the sample that arrived first, which need not be the one with the
        // earliest time.
        if (static_cast<std::int64_t>(_samples.size()) >= max_samples) _samples.pop_front();
        _samples.push_back(std::move(*sample));
    };
    if (samples.is_object()) {
        offer(samples, 0);
    } else if (samples.is_array()) {
        for (std::size_t i = 0; i < samples.size(); ++i) offer(samples[i], i);
    }
    _trim(now);
    // The sorted pointers refer into `_samples`, which stays unchanged until the build is done
    // because the lock is held.
    _latest_snapshot = build_sorted(time_ordered(_samples));
    _record_history_snapshot(_latest_snapshot);
    return _latest_snapshot;
}

// Removes samples that have left the window. The window ends at the newest sample, not at the
// current time, so samples do not expire merely because no new ones arrive; `now` counts only when
// the buffer is empty.
void MarketStabilityMonitor::_trim(double now) {
    double newest = now;
    if (!_samples.empty()) {
        newest = _samples.front().local_time;
        for (const auto& s : _samples) newest = std::max(newest, s.local_time);
    }
    const double cutoff = newest - window_seconds;
    // The cutoff itself is kept: with newest 100 and a 30-second window, a sample at 70 stays. The
    // negated test would also drop a NaN time.
    std::erase_if(_samples, [cutoff](const StabilitySample& s) { return !(s.local_time >= cutoff); });
    while (static_cast<std::int64_t>(_samples.size()) > max_samples) _samples.pop_front();
    // Rebuilt from what is left, so the set cannot grow without bound and the times of removed
    // samples can be accepted again.
    _seen_timestamps.clear();
    for (const auto& s : _samples) _seen_timestamps.insert(s.local_time);
}

// Stores a snapshot only if enough time has passed since the last stored one, the score has moved
// by 10 or more, or the label or data quality has changed. A snapshot without a timestamp is
// skipped.
void MarketStabilityMonitor::_record_history_snapshot(const Json& snapshot) {
    const auto t = snapshot.find("timestamp");
    if (t == snapshot.end() || t->is_null()) return;
    const auto value_of = [](const Json& record, const char* key) {
        const auto it = record.find(key);
        return it == record.end() ? Json(nullptr) : *it;
    };
    const double score = snapshot.at("score").get<double>();
    Json classification = value_of(snapshot, "classification");
    Json data_quality = value_of(snapshot, "data_quality");
    // With an empty history the first snapshot is always stored, and the `_last_history_` fields,
    // which reset() leaves alone, are not consulted.
    if (!_history.empty()) {
        const double elapsed = t->get<double>() - _history.back().timestamp;
        const bool score_change = std::fabs(score - _last_history_score) >= 10.0;
        const bool state_change =
            classification != _last_history_classification || data_quality != _last_history_data_quality;
        if (elapsed < history_interval_seconds && !score_change && !state_change) return;
    }
    if (static_cast<std::int64_t>(_history.size()) >= max_history_entries) {
        // Must come before pop_front, because it reads the packed data of the entry about to go.
        _history_shapes.release(_history.front().packed);
        _history.pop_front();
    }
    HistoryEntry entry;
    entry.timestamp = t->get<double>();
    // A snapshot that cannot be packed is kept as whole JSON instead, so no entry is lost.
    if (auto draft = pack_json(snapshot)) {
        entry.packed = _history_shapes.adopt(std::move(*draft));
    } else {
        entry.whole = snapshot;
    }
    _history.push_back(std::move(entry));
    // Updated only when an entry is stored, so small moves add up: after a stored 60, scores of 64
    // and 68 may be held back, but 71 is 11 away and is stored.
    _last_history_score = score;
    _last_history_classification = std::move(classification);
    _last_history_data_quality = std::move(data_quality);
}

Json MarketStabilityMonitor::latest_snapshot() const {
    std::lock_guard lock(_lock);
    return _latest_snapshot;
}

Json MarketStabilityMonitor::recent_samples() const {
    std::lock_guard lock(_lock);
    Json out = Json::array();
    // Samples come out in arrival order, which may differ from time order.
    for (const auto& s : _samples) out.push_back(s.to_json());
    return out;
}

Json MarketStabilityMonitor::history() const {
    std::lock_guard lock(_lock);
    Json out = Json::array();
    // Reserves room once, so the array does not regrow while entries are turned back into JSON
    // under the lock.
    out.get_ref<Json::array_t&>().reserve(_history.size());
    for (const auto& entry : _history) out.push_back(entry.value());
    return out;
}

// Returns to the state after construction as far as samples, history and latest snapshot go;
// settings and clocks stay.
Json MarketStabilityMonitor::reset() {
    std::lock_guard lock(_lock);
    _samples.clear();
    _seen_timestamps.clear();
    _history.clear();
    // The shapes serve the packed entries, so they are cleared together with the history and not
    // on their own.
    _history_shapes.clear();
    _latest_snapshot = _empty_snapshot();
    return _latest_snapshot;
}

}  // namespace varnix
