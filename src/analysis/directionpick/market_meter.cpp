/*
 * Turns market-meter readings from 0 to 100 into a profile with a signed score, positive for
 * "call", and combines it with earlier results. A cycle's profile is condensed into a history
 * entry that keeps the same score and confidence keys, so one weighted average can read entries
 * and the current profile alike. The adaptive score then shrinks or reverses that average by how
 * well past scores matched the directions that won. History must run from oldest to newest,
 * because trimming keeps the tail and later positions weigh more.
 */
#include "analysis/directionpick/market_meter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "analysis/directionpick/direction_rules.hpp"
#include "foundation/direction_text.hpp"
#include "foundation/number_rules.hpp"
#include "foundation/submitted_trade_facts.hpp"
#include "foundation/values.hpp"

namespace varnix {

using Json = nlohmann::ordered_json;

namespace {

// Holds the same keys in the same order as an analysed profile, so readers need no separate case
// for a meter without readings. Keep the two lists in step.
Json empty_profile() {
    Json profile = Json::object();
    profile["samples"] = Json::array();
    profile["sample_count"] = 0;
    profile["average"] = nullptr;
    profile["early_average"] = nullptr;
    profile["late_average"] = nullptr;
    for (const char* key : {"bias", "early_bias", "late_bias", "slope", "consistency", "volatility", "extreme_ratio"})
        profile[key] = 0.0;
    profile["exhaustion"] = false;
    profile["score"] = 0.0;
    profile["confidence"] = 0.0;
    profile["direction"] = nullptr;
    profile["regime"] = "no_data";
    return profile;
}

bool non_empty_record(const Json& value) { return value.is_object() && !value.empty(); }

// The fallback covers only an absent key; a stored null is returned as null. The record must be an
// object.
Json value_or_default(const Json& record, const char* key, const Json& fallback) {
    auto it = record.find(key);
    return it == record.end() ? fallback : *it;
}

}  // namespace

// Maps 0 to -1, 50 to 0, 75 to 0.5 and 100 to 1.
double _meter_bias(double value) { return (value - 50.0) / 50.0; }

// Consistency has no sign of its own, so it takes the side of the late bias, or of the overall
// bias when the late one is exactly zero. Slope can reach 2 either way, so the score may pass 1:
// readings 0, 100, 100 give 0.067 + 0.45 + 0.5 + 0.033 = 1.05.
double _market_meter_profile_score(double bias, double late_bias, double slope, double consistency) {
    const int side = _sign(late_bias != 0.0 ? late_bias : bias);
    return 0.2 * bias + 0.45 * late_bias + 0.25 * slope + 0.1 * consistency * side;
}

// Finds a crowd that was far to one side and is turning back: the late bias has left that side, or
// the slope runs against it by at least 0.2. Readings 95, 85, 75 have bias 0.7, late bias 0.5,
// slope -0.4 and two extremes in three, so they count as exhausted.
bool _is_exhausted_bias(double bias, double late_bias, double slope, double extreme_ratio) {
    if (extreme_ratio < 0.35) return false;
    if (std::abs(bias) < 0.55) return false;
    if (_sign(bias) != _sign(late_bias)) return true;
    return _sign(bias) != _sign(slope) && std::abs(slope) >= 0.2;
}

std::string _market_meter_regime(double score, double confidence, bool exhaustion) {
    // Comes first, so a profile with low confidence is "neutral" even when it is exhausted.
    if (confidence < MARKET_METER_MIN_CONFIDENCE || score == 0) return "neutral";
    if (exhaustion) return "exhaustion_reversal";
    if (std::abs(score) >= 0.5) return "strong_pressure";
    return "late_pressure";
}

// Nulls and numbers outside 0 to 100 are skipped and do not count as samples, whereas an item that
// cannot be converted raises. If no reading is left, the empty profile is returned.
Json analyze_market_meter_samples(const Json& samples) {
    if (!samples.is_array()) throw std::invalid_argument("market-meter samples must be a list");
    std::vector<double> readings;
    readings.reserve(samples.size());
    std::size_t above = 0, below = 0, extreme = 0;
    // The list's own elements, without the record iterator's type dispatch at every step.
    for (const Json& item : samples.get_ref<const Json::array_t&>()) {
        if (item.is_null()) continue;
        double value = 0.0;
        if (item.is_number_float()) {
            value = item.get_ref<const Json::number_float_t&>();
        } else {
            const auto converted = to_float(item);
            if (!converted) throw std::invalid_argument("not a meter reading: " + item.dump());
            value = *converted;
        }
        // Written as a negated range so that NaN, which fails both comparisons, is dropped too.
        if (!(value >= 0 && value <= 100)) continue;
        readings.push_back(value);
        // A reading of exactly 50 counts on neither side but still enlarges the sample count,
        // which lowers consistency.
        above += value > 50;
        below += value < 50;
        extreme += (value >= 80) | (value <= 20);
    }
    if (readings.empty()) return empty_profile();

    const std::size_t n = readings.size();
    // A third of the readings, at least one: 10 readings give 3. Two readings are compared with
    // each other, and a single one is both early and late, so its slope is 0.
    const std::size_t w = std::max<std::size_t>(1, n / 3);
    const double count = static_cast<double>(n);
    // One pass in reading order: the early sum is the whole sum's state after w readings, and the
    // late sum runs beside it over the last w.
    CompensatedSum whole, early, late;
    const std::size_t late_from = n - w;
    for (std::size_t i = 0; i < n; ++i) {
        whole.add(readings[i]);
        if (i >= late_from) late.add(readings[i]);
        if (i + 1 == w) early = whole;
    }
    const double average = whole.total() / count;
    const double early_average = early.total() / static_cast<double>(w);
    const double late_average = late.total() / static_cast<double>(w);
    const double bias = _meter_bias(average);
    const double early_bias = _meter_bias(early_average);
    const double late_bias = _meter_bias(late_average);
    const double slope = late_bias - early_bias;

    // The counts become doubles before the subtraction, because unsigned values would wrap when
    // more readings lie below 50 than above. With 7 above, 2 below and one at 50 the result is
    // 0.5.
    const double consistency =
        std::abs(static_cast<double>(above) - static_cast<double>(below)) / count;
    double volatility = 0.0;
    if (n > 1) {
        // Two passes: the squared deviations from the compensated mean, summed compensated.
        CompensatedSum squares;
        for (double v : readings) squares.add((v - average) * (v - average));
        // Dividing by 50 puts the deviation on the same scale as the biases.
        volatility = std::sqrt(squares.total() / count) / 50.0;
    }
    const double extreme_ratio = static_cast<double>(extreme) / count;

    double score = _market_meter_profile_score(bias, late_bias, slope, consistency);
    const bool exhaustion = _is_exhausted_bias(bias, late_bias, slope, extreme_ratio);
    // An exhausted crowd is faded.
    if (exhaustion) score = -score;
    // Uses the magnitude, so fading leaves confidence unchanged. Readings 95, 85, 75 score 0.365,
    // faded to -0.365, with confidence 0.365 + 0.15 + 0.067 = 0.58.
    const double confidence = std::min(1.0, std::abs(score) + 0.15 * consistency + 0.1 * extreme_ratio);
    // Only the score is cleared; the low confidence stays in the profile. The weighted average
    // later skips entries whose score is 0.
    if (confidence < MARKET_METER_MIN_CONFIDENCE) score = 0.0;

    Json profile = Json::object();
    // Inserted empty to hold its place, since the record keeps insertion order.
    profile["samples"] = Json::array();
    profile["sample_count"] = static_cast<std::int64_t>(n);
    profile["average"] = average;
    profile["early_average"] = early_average;
    profile["late_average"] = late_average;
    profile["bias"] = bias;
    profile["early_bias"] = early_bias;
    profile["late_bias"] = late_bias;
    profile["slope"] = slope;
    profile["consistency"] = consistency;
    profile["volatility"] = volatility;
    profile["extreme_ratio"] = extreme_ratio;
    profile["exhaustion"] = exhaustion;
    profile["score"] = score;
    profile["confidence"] = confidence;
    // Left null: the profile carries a score, and direction_from_market_meter_profile makes the
    // choice once history is known.
    profile["direction"] = nullptr;
    profile["regime"] = _market_meter_regime(score, confidence, exhaustion);
    // Filled last: each key added after it would copy the whole list when the record grows.
    profile["samples"].get_ref<Json::array_t&>().assign(readings.begin(), readings.end());
    return profile;
}

// Keeps the last entries in their order. The limit is cut to a whole number, so 2.9 keeps 2, and
// anything below 1 still keeps one entry. A limit that is not finite raises even for an empty
// history.
Json trim_market_meter_history(const Json& history, double limit) {
    if (!std::isfinite(limit)) throw std::invalid_argument("history limit is not a whole number");
    Json trimmed = Json::array();
    if (!history.is_array() || history.empty()) return trimmed;
    const double whole = std::trunc(limit);
    // The minimum is taken as a double, before the cast, because converting a double too large for
    // size_t is undefined.
    const std::size_t keep =
        whole < 1.0 ? 1 : static_cast<std::size_t>(std::min(whole, static_cast<double>(history.size())));
    for (std::size_t i = history.size() - std::min(keep, history.size()); i < history.size(); ++i)
        trimmed.push_back(history[i]);
    return trimmed;
}

// Gives null when there is no cycle record or no profile, but raises when the profile is present
// and not a record. Profile values are copied as they stand; a null score is read as 0 later by
// zero_default_field.
Json build_market_meter_history_entry(const Json& cycle) {
    if (!cycle.is_object()) return nullptr;
    auto found = cycle.find("market_meter_profile");
    if (found == cycle.end() || !truthy(*found)) return nullptr;
    const Json& profile = *found;
    if (!profile.is_object()) throw std::invalid_argument("market_meter_profile is not a record");
    Json entry = Json::object();
    // The submitted direction is what the outcome belongs to, so _realized_direction_from_entry
    // works from this key and not from the meter's own prediction below.
    entry["direction"] = submitted_value(cycle, "direction");
    entry["outcome"] = value_or_default(cycle, "outcome", nullptr);
    entry["predicted_direction"] = value_or_default(cycle, "market_meter_direction", nullptr);
    entry["score"] = value_or_default(profile, "score", 0.0);
    entry["confidence"] = value_or_default(profile, "confidence", 0.0);
    entry["regime"] = value_or_default(profile, "regime", nullptr);
    entry["average"] = value_or_default(profile, "average", nullptr);
    entry["late_average"] = value_or_default(profile, "late_average", nullptr);
    entry["slope"] = value_or_default(profile, "slope", 0.0);
    entry["sample_count"] = value_or_default(profile, "sample_count", 0);
    return entry;
}

double _history_outcome_weight(const Json& entry) {
    const Json outcome = entry.is_object() ? value_or_default(entry, "outcome", nullptr) : Json();
    if (outcome == "win") return 1.2;
    if (outcome == "loss") return 0.75;
    if (outcome == "draw") return 0.9;
    return 1.0;
}

// Averages scores weighted by position, confidence and outcome, with the current profile last and
// so in the heaviest position. A won entry of score 0.4 and a profile of score 0.2, both with
// confidence 0.5, weigh 0.6 and 1.0 and give 0.44 / 1.6 = 0.275.
double _weighted_market_meter_score(const Json& profile, const Json& history) {
    std::vector<const Json*> entries;
    // The entries below point into this list, so it has to live until the sums are done.
    const Json trimmed = trim_market_meter_history(history);
    for (const Json& entry : trimmed)
        if (truthy(entry)) entries.push_back(&entry);
    if (non_empty_record(profile)) entries.push_back(&profile);

    double weighted_total = 0.0;
    double weight_total = 0.0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const double score = zero_default_field(*entries[i], "score");
        const double confidence = zero_default_field(*entries[i], "confidence");
        // A skipped entry adds no weight, so it does not pull the average towards 0, yet it still
        // uses up its position.
        if (score == 0.0 || confidence <= 0) continue;
        const double weight = static_cast<double>(i + 1) * confidence * _history_outcome_weight(*entries[i]);
        weighted_total += score * weight;
        weight_total += weight;
    }
    return weight_total <= 0 ? 0.0 : weighted_total / weight_total;
}

Json direction_from_market_meter_profile(const Json& profile, const Json& history, const Json& previous_direction) {
    const double score = _weighted_market_meter_score(profile, history);
    if (std::abs(score) < MARKET_METER_MIN_CONFIDENCE) return previous_direction;
    return score > 0 ? "call" : "put";
}

// The direction that would have won. One that is_direction rejects returns null before
// _switch_direction, which picks at random for text it does not know; a draw shows no winner and
// is null as well.
Json _realized_direction(const Json& direction, const Json& outcome) {
    if (!is_direction(direction)) return nullptr;
    if (outcome == "win") return direction;
    if (outcome == "loss") return _switch_direction(direction);
    return nullptr;
}

Json _realized_direction_from_entry(const Json& entry) {
    if (!entry.is_object()) return nullptr;
    return _realized_direction(value_or_default(entry, "direction", nullptr), value_or_default(entry, "outcome", nullptr));
}

Json _direction_from_score(double score) {
    if (score > 0) return "call";
    if (score < 0) return "put";
    return nullptr;
}

std::pair<double, double> _market_meter_reliability(const Json& history) {
    double agreement = 0.0;
    double support = 0.0;
    const Json trimmed = trim_market_meter_history(history);
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
        const Json& entry = trimmed[i];
        const double score = zero_default_field(entry, "score");
        const double confidence = zero_default_field(entry, "confidence");
        const Json realized = _realized_direction_from_entry(entry);
        const Json predicted = _direction_from_score(score);
        if (!is_direction(predicted) || !is_direction(realized)) continue;
        // The floor of 0.05 lets an entry without confidence still count here, although the
        // weighted score leaves it out.
        const double weight = static_cast<double>(i + 1) * std::max(0.05, confidence);
        agreement += predicted == realized ? weight : -weight;
        support += weight;
    }
    // Without a comparable entry the meter passes as fully reliable, but the support of 0 tells
    // the caller not to act on it.
    if (support <= 0) return {1.0, 0.0};
    return {agreement / support, support};
}

double _adaptive_market_meter_score(const Json& profile, const Json& history, const Json& market_meter_direction) {
    const double score = _weighted_market_meter_score(profile, history);
    if (std::abs(score) < MARKET_METER_MIN_CONFIDENCE) {
        // The recorded meter direction survives as the least score.
        if (market_meter_direction == "call") return MARKET_METER_MIN_CONFIDENCE;
        if (market_meter_direction == "put") return -MARKET_METER_MIN_CONFIDENCE;
        return 0.0;
    }
    const auto [reliability, support] = _market_meter_reliability(history);
    // One entry with confidence up to 1 weighs at most 1 and cannot reach this; two with
    // confidence 0.5 give 0.5 + 1.0 = 1.5 and just do.
    if (support < 1.5) return score;
    // Full agreement keeps the whole score, and an even record keeps 0.4 of it.
    if (reliability >= 0) return score * (0.4 + 0.6 * reliability);
    // A negative reliability reverses the sign: a score of 0.5 at -0.25 becomes -0.125. The result
    // is not compared with the minimum confidence again, so it may be smaller.
    return score * std::max(-1.0, reliability);
}

}  // namespace varnix
