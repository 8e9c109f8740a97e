/*
 * Turns loosely typed JSON inputs into one switching decision. The baseline and streak are first
 * reduced to integers, and absent or malformed records become empty ones, so later lookups yield
 * null instead of failing. A single if chain then picks the threshold: a required pause, a hard
 * stop reason or an unfundable next trade forces 1, usable capacity caps the baseline, and
 * otherwise the baseline stands. The branch order is the precedence, and the branch taken also
 * supplies the single reason code.
 */
#include "analysis/toggleverdict/slide_switch.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "foundation/values.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

// A capacity record that stopped for one of these counts as unusable even when its numbers are
// present, so the baseline is kept.
constexpr std::array<std::string_view, 6> _INVALID_CAPACITY_REASONS{
    "invalid_base_amount", "invalid_recovery_amount", "invalid_recovery_state",
    "invalid_payout",      "martingale_disabled",     "invalid_available_trade_capital"};
// Matched against the projected stop, not the capacity record's own stopping_reason; a match
// becomes part of the reason code.
constexpr std::array<std::string_view, 3> _HARD_CAPACITY_REASONS{"martingale_limit", "insufficient_trade_capital",
                                                                 "max_martingale_amount"};

template <std::size_t N>
bool member(const Json& reason, const std::array<std::string_view, N>& set) {
    // get_ref throws on a value that is not text, so null and numbers must leave here as
    // non-members.
    if (!reason.is_string()) return false;
    const auto& text = reason.get_ref<const std::string&>();
    return std::find(set.begin(), set.end(), text) != set.end();
}

Json value_at(const Json& record, const char* key) {
    const auto it = record.find(key);
    return it == record.end() ? Json(nullptr) : *it;
}

Json record_or_empty(const std::optional<Json>& value) {
    return value && value->is_object() ? *value : Json::object();
}

Json echo(const Json& record, std::initializer_list<const char*> keys) {
    Json out = Json::object();
    // Missing keys are written as null and the list's order is kept, so the section has the same
    // shape for an empty record.
    for (const char* key : keys) out[key] = value_at(record, key);
    return out;
}

}  // namespace

std::int64_t _positive_integer(const Json& value, std::int64_t fallback) {
    const auto number = to_float(value);
    if (!number || !std::isfinite(*number)) return fallback;
    const double whole = std::trunc(*number);
    // Zero, negatives and fractions such as 0.9 give 0, not the fallback.
    if (whole <= 0.0) return 0;
    // As a double this literal is 2^63, one past INT64_MAX, so the comparison needs >= to keep the
    // cast below in range.
    if (whole >= 9223372036854775807.0) return INT64_MAX;
    return static_cast<std::int64_t>(whole);
}

Json calculate_slide_switch_decision(const Json& base_loss_threshold, const Json& loss_streak,
                                     const SlideSwitchRiskData& risk) {
    const std::int64_t baseline = std::max<std::int64_t>(1, _positive_integer(base_loss_threshold, 1));
    const std::int64_t streak = _positive_integer(loss_streak, 0);
    const Json capacity = record_or_empty(risk.martingale_capacity);
    const Json projection = record_or_empty(risk.session_outcome_projection);

    const Json remaining = value_at(capacity, "remaining_possible_progressions");
    const Json capacity_stop = value_at(capacity, "stopping_reason");
    // The capital is only tested for presence; its amount plays no part in the threshold.
    const bool capacity_usable = !remaining.is_null() && !value_at(capacity, "available_trade_capital").is_null() &&
                                 !member(capacity_stop, _INVALID_CAPACITY_REASONS);
    // Every capacity simulation ends somewhere, so the projection always names where the ladder
    // will stop; that stop is imminent only when no further loss is funded before it. A ladder
    // with losses still funded is rule 4's to cap, not a projected stop.
    const bool capital_stop_imminent =
        _positive_integer(value_at(projection, "additional_consecutive_losses_before_stop"), 0) == 0;
    const Json projected_stop = risk.projected_stop_reason.value_or(Json(nullptr));
    // A truthy caller reason hides the projection's, even when it is not a hard one:
    // "simulation_safety_limit" over "martingale_limit" leaves the baseline in place.
    const Json stop_reason = truthy(projected_stop)   ? projected_stop
                             : capital_stop_imminent ? value_at(projection, "capital_stop_reason")
                                                     : Json(nullptr);
    const bool next_trade_unfundable = value_at(projection, "scenario_status") == "next_trade_unfundable";
    const bool capital_exhausted = capital_stop_imminent && truthy(value_at(projection, "usable_capital_exhausted"));

    std::int64_t adaptive = baseline;
    std::string reason;
    if (truthy(risk.projected_requires_pause.value_or(Json(false)))) {
        adaptive = 1;
        reason = "projected_martingale_pause_or_stop";
    } else if (member(stop_reason, _HARD_CAPACITY_REASONS)) {
        adaptive = 1;
        reason = "projected_" + stop_reason.get<std::string>();
    } else if (next_trade_unfundable || capital_exhausted) {
        adaptive = 1;
        reason = "projected_next_trade_unfundable";
    } else if (capacity_usable) {
        const std::int64_t further = _positive_integer(remaining, 0);
        // The threshold sits one past the funded losses: 2 remaining gives 3, so baseline 5 drops
        // to 3 while baseline 3 stays. The INT64_MAX case avoids overflow in the addition.
        const std::int64_t cap = further == INT64_MAX ? INT64_MAX : std::max<std::int64_t>(1, further + 1);
        adaptive = std::min(baseline, cap);
        reason = adaptive < baseline ? "limited_remaining_martingale_capacity"
                                     : "sufficient_remaining_martingale_capacity";
    } else {
        reason = "capacity_data_unavailable_keep_expiry_baseline";
    }

    Json decision = Json::object();
    decision["base_loss_threshold"] = baseline;
    decision["adaptive_loss_threshold"] = adaptive;
    decision["loss_streak"] = streak;
    decision["should_switch"] = streak >= adaptive;
    // Compared with the normalised baseline, so an input of 0 forced to 1 is not an adjustment.
    decision["was_adjusted"] = adaptive != baseline;
    decision["reasons"] = Json::array({reason});
    decision["martingale_capacity"] =
        echo(capacity, {"current_progression", "remaining_possible_progressions", "is_next_step_fundable",
                        "stopping_reason"});
    decision["session_outcome_projection"] =
        echo(projection, {"scenario_status", "additional_consecutive_losses_before_stop", "capital_stop_reason",
                          "usable_capital_exhausted"});
    return decision;
}

}  // namespace varnix
