/*
 * Picks the next "call" or "put" from a trade outcome, two closing prices or a price trace. The
 * two evidence rules turn their input into one signed number and compare it strictly with a
 * threshold, so a value on the threshold is neutral. Missing evidence yields the caller's
 * direction, while a field that holds something non-numeric raises through zero_default_number.
 * The one state kept between calls is the random generator behind process_uniform.
 */
#include "analysis/directionpick/direction_rules.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>
#include <stdexcept>

#include "foundation/values.hpp"

namespace varnix {

using Json = nlohmann::ordered_json;

namespace {

// The engine changes state on each draw, so the lock must be held across the whole draw.
double process_uniform() {
    static std::mutex mutex;
    static std::mt19937_64 generator{std::random_device{}()};
    std::lock_guard lock(mutex);
    return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

bool is_usable_trace(const Json& trace) {
    if (!trace.is_object()) return false;
    auto usable = trace.find("usable");
    return usable != trace.end() && truthy(*usable);
}

bool flag(const Json& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && truthy(*it);
}

}  // namespace

double zero_default_number(const Json& value) {
    if (!truthy(value)) return 0.0;
    // Containers are refused here, before to_float sees them.
    if (value.is_array() || value.is_object()) throw std::invalid_argument("not a number: " + value.dump());
    if (auto number = to_float(value)) return *number;
    throw std::invalid_argument("not a number: " + value.dump());
}

double zero_default_field(const Json& record, const char* key) {
    if (!record.is_object()) return 0.0;
    auto it = record.find(key);
    return it == record.end() ? 0.0 : zero_default_number(*it);
}

// A draw of exactly 0.5 is "put", which splits [0, 1) into two equal halves.
std::string random_direction(const UniformSource& uniform) {
    const double draw = uniform ? uniform() : process_uniform();
    return draw < 0.5 ? "call" : "put";
}

std::string _switch_direction(const Json& previous_direction, const UniformSource& uniform) {
    if (previous_direction == "call") return "put";
    if (previous_direction == "put") return "call";
    return random_direction(uniform);
}

Json next_direction_from_trade_outcome_popup(const Json& previous_direction, const Json& trade_result,
                                             const UniformSource& uniform) {
    Json outcome;
    // value() raises on anything but an object, hence the is_object test; otherwise the outcome
    // stays null and matches none of the cases below.
    if (trade_result.is_object() && !trade_result.empty()) outcome = trade_result.value("outcome", Json());
    if (outcome == "win") return previous_direction;
    if (outcome == "loss") return _switch_direction(previous_direction, uniform);
    if (outcome == "draw") return random_direction(uniform);
    return previous_direction;
}

DirectionDecision next_direction_from_closing_price(const Json& previous_close, const Json& current_close,
                                                    const Json& neutral_direction, const Json& tolerance) {
    const auto previous = to_float(previous_close);
    // The tolerance is not read until both prices convert, so a bad tolerance goes unnoticed when
    // a price is missing.
    const auto current = previous ? to_float(current_close) : std::nullopt;
    if (!previous || !current) return {neutral_direction, "no_previous_close"};
    const double threshold = std::max(0.0, zero_default_number(tolerance));
    const double delta = *current - *previous;
    // A NaN delta fails both comparisons and ends as "neutral_close".
    if (delta > threshold) return {"call", "higher_close"};
    if (delta < -threshold) return {"put", "lower_close"};
    return {neutral_direction, "neutral_close"};
}

DirectionDecision next_direction_from_price_movement_trace(const Json& price_trace, const Json& neutral_direction,
                                                           const Json& min_edge) {
    // Tested here although the score repeats it, since a score of 0.0 alone could not tell an
    // unusable trace from a flat one.
    if (!is_usable_trace(price_trace)) return {neutral_direction, "no_price_movement"};
    const double score = _price_trace_direction_score(price_trace);
    const double edge = std::max(0.0, zero_default_number(min_edge));
    if (score > edge) return {"call", "upward_price_movement"};
    if (score < -edge) return {"put", "downward_price_movement"};
    return {neutral_direction, "neutral_price_movement"};
}

double _price_trace_direction_score(const Json& trace) {
    if (!is_usable_trace(trace)) return 0.0;
    // A trace with real timing but too few independent samples says nothing; one without real
    // timing is always marked statistically usable by its builder.
    if (flag(trace, "timing_reliable") && !flag(trace, "statistically_usable")) return 0.0;
    const double price_delta = zero_default_field(trace, "price_delta");
    const double slope = zero_default_field(trace, "slope");
    const double late_delta = zero_default_field(trace, "late_delta");
    const double draw_tolerance = zero_default_field(trace, "draw_tolerance");
    const double consistency = zero_default_field(trace, "consistency");
    const double volatility = zero_default_field(trace, "volatility");
    // Both moves must lie within the tolerance, bounds included; a steep slope alone does not get
    // past this.
    if (std::abs(price_delta) <= draw_tolerance && std::abs(late_delta) <= draw_tolerance) return 0.0;

    // Without an observed span, each gap between samples counts as one second: 5 samples give 4,
    // and no count gives 1.
    double observed = zero_default_field(trace, "observed_seconds");
    if (observed <= 0) {
        double count = zero_default_field(trace, "sample_count");
        if (count == 0.0) count = 1.0;
        observed = std::max(1.0, count - 1.0);
    }
    const double slope_move = slope * observed;
    // The scale is at least as large as each move, so finite ratios stay within [-1, 1]. High
    // volatility shrinks all three signals, and 1e-12 prevents division by zero.
    double scale = std::abs(price_delta);
    for (double candidate : {std::abs(slope_move), std::abs(late_delta), volatility, draw_tolerance, 1e-12})
        scale = std::max(scale, candidate);

    const double delta_signal = _clamp(price_delta / scale, -1.0, 1.0);
    const double slope_signal = _clamp(slope_move / scale, -1.0, 1.0);
    const double late_signal = _clamp(late_delta / scale, -1.0, 1.0);
    // Consistency 0.6 and a move five times the tolerance give 0.35 + 0.27 + 0.1 = 0.72; the last
    // term stops growing at ten times the tolerance.
    const double quality = std::min(
        1.0, 0.35 + 0.45 * consistency +
                 std::min(0.2, 0.02 * (std::abs(price_delta) / std::max(draw_tolerance, 1e-12))));
    return (0.45 * delta_signal + 0.35 * late_signal + 0.2 * slope_signal) * quality;
}

double price_movement_direction_score(const Json& price_trace) { return _price_trace_direction_score(price_trace); }

int _sign(double value) {
    if (value > 0) return 1;
    if (value < 0) return -1;
    return 0;
}

inline namespace directionpick_rules {
double _clamp(double value, double lower, double upper) {
    // NaN fails this comparison and so becomes the upper bound; testing value > upper instead
    // would carry it to the next step and yield the lower one.
    const double m = value < upper ? value : upper;
    return m > lower ? m : lower;
}
}  // namespace directionpick_rules

}  // namespace varnix
