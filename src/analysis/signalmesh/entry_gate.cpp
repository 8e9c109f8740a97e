/*
 * Decides whether a confluence profile justifies a trade and which direction comes next. The gate
 * functions normalise the threshold, run should_enter_trade and report the verdict beside the
 * profile's own figures; the price-trace form first computes the profile. The next-direction
 * function looks at the last outcome and analyses prices only after a draw or a loss, with
 * direction_from_profile applying a lighter test than the gate. Wherever the evidence falls short,
 * the previous direction is kept.
 */
#include "analysis/signalmesh/entry_gate.hpp"

#include <algorithm>
#include <cmath>

#include "analysis/signalmesh/confluence_values.hpp"
#include "foundation/direction_text.hpp"
#include "foundation/values.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

// The fallback serves an absent key only; a stored null comes back as null.
Json stored_or(const Json& profile, const char* key, Json otherwise) {
    const auto it = profile.find(key);
    return it == profile.end() ? std::move(otherwise) : *it;
}

}  // namespace

double _normalize_confidence_threshold(const Json& value) {
    double threshold = to_float(value).value_or(DEFAULT_MANUAL_CONFIDENCE_THRESHOLD);
    // Above 1 the value is taken as a percentage: 65 becomes 0.65, while 1 stays 1.0 and 250 ends
    // clamped at 1.0. Results lie in [0, 1], so normalising twice changes nothing, which matters
    // because entry_gate_from_profile passes an already normalised value on.
    if (threshold > 1.0) threshold /= 100.0;
    return _clamp(threshold, 0.0, 1.0);
}

bool should_enter_trade(const Json& profile, const Json& confidence_threshold, const Json& min_independent_categories) {
    if (!profile.is_object()) return false;
    // These conversions run before the checks, so unusable text in score or confidence raises even
    // if the direction alone would have refused the trade. Absent or null fields read as 0.
    const double score = _decision_number(_lenient_field(profile, "score"));
    const double confidence = _decision_number(_lenient_field(profile, "confidence"));
    const Json& direction = _lenient_field(profile, "direction");
    if (!is_direction(direction)) return false;
    const double threshold = _normalize_confidence_threshold(confidence_threshold);
    auto supporting = _decision_whole(_lenient_field(profile, "supporting_categories"));
    auto opposing = _decision_whole(_lenient_field(profile, "opposing_categories"));
    const Json& signals = _lenient_field(profile, "signals");
    // A zero supporting count with signals present means recounting from the signals. Both counts
    // are replaced together, so the final comparison does not mix a recount with a stored figure.
    if (supporting == 0 && truthy(signals)) {
        const Json summary = _directional_signal_summary(signals, direction);
        supporting = _decision_whole(summary["supporting_categories"]);
        opposing = _decision_whole(summary["opposing_categories"]);
    }
    // The negated form makes a NaN confidence refuse the trade; writing it as confidence <
    // threshold would let NaN pass. The score check below works the same way.
    if (!(confidence >= threshold)) return false;
    if (!(std::abs(score) >= CONFLUENCE_ENTRY_MIN_EDGE)) return false;
    // Optional: a profile without the key skips this check, but a stored null reads as 0 and is
    // compared. contains() must come first, since operator[] on a const record requires the key to
    // exist.
    if (profile.contains("sample_count") && _decision_whole(profile["sample_count"]) < CONFLUENCE_MIN_ENTRY_SAMPLES) {
        return false;
    }
    if (profile.contains("statistically_usable") && !truthy(profile["statistically_usable"])) return false;
    // At least one supporting category is required, even if the caller asks for 0.
    if (supporting < std::max<std::int64_t>(1, _decision_whole(min_independent_categories))) return false;
    // A tie refuses: 3 supporting against 3 opposing is no entry.
    return supporting > opposing;
}

Json entry_gate_from_profile(const Json& profile, const Json& confidence_threshold, const Json& min_independent_categories) {
    const double threshold = _normalize_confidence_threshold(confidence_threshold);
    if (!profile.is_object()) {
        return Json{{"enter_trade", false},     {"direction", nullptr},        {"score", 0.0},
                    {"confidence", 0.0},        {"regime", "no_data"},         {"confidence_threshold", threshold},
                    {"supporting_categories", 0}, {"opposing_categories", 0}, {"profile", profile}};
    }
    // Passes on the normalised threshold, so the one reported is the one applied. The counts
    // reported below are the stored ones; a recount made from signals inside the call does not
    // appear in them.
    const bool enter = should_enter_trade(profile, threshold, min_independent_categories);
    return Json{{"enter_trade", enter},
                {"direction", stored_or(profile, "direction", nullptr)},
                {"score", stored_or(profile, "score", nullptr)},
                {"confidence", stored_or(profile, "confidence", nullptr)},
                {"regime", stored_or(profile, "regime", nullptr)},
                {"confidence_threshold", threshold},
                {"supporting_categories", stored_or(profile, "supporting_categories", 0)},
                {"opposing_categories", stored_or(profile, "opposing_categories", 0)},
                {"profile", profile}};
}

Json entry_gate_from_price_trace(const Json& price_trace, const Json& market_meter_profile, const Json& history,
                                 const Json& confidence_threshold, const Json& min_independent_categories) {
    return entry_gate_from_profile(analyze_technical_confluence(price_trace, market_meter_profile, history),
                                   confidence_threshold, min_independent_categories);
}

// Checks only confidence and the size of the score, not categories or samples. A value exactly at
// either minimum is enough to move on to _direction.
Json direction_from_profile(const Json& profile, const Json& previous_direction) {
    if (!profile.is_object()) return previous_direction;
    const double score = _decision_number(_lenient_field(profile, "score"));
    const double confidence = _decision_number(_lenient_field(profile, "confidence"));
    if (confidence < CONFLUENCE_MIN_CONFIDENCE) return previous_direction;
    if (std::abs(score) < CONFLUENCE_MIN_EDGE) return previous_direction;
    return _direction(score);
}

NextConfluenceDirection predict_next_technical_confluence_direction(const Json& previous_direction,
                                                                    const Json& trade_result, const Json& price_trace,
                                                                    const Json& market_meter_profile, const Json& history) {
    // A null or empty trade result gives a null outcome, which ends as unresolved below. A
    // non-empty result that is not a record raises the type kind.
    const Json outcome = truthy(trade_result) ? _lenient_field(trade_result, "outcome") : Json(nullptr);
    // This return and the next come before the analysis, so they carry a null profile and cost no
    // computation.
    if (outcome == "win") return {previous_direction, "win_keep_direction", nullptr};
    if (outcome != "draw" && outcome != "loss") return {previous_direction, "outcome_unresolved_keep_direction", nullptr};
    Json profile = analyze_technical_confluence(price_trace, market_meter_profile, history);
    const Json direction = direction_from_profile(profile, previous_direction);
    // Reached when neither the profile nor the fallback names a direction. If the profile is weak
    // but the previous direction is valid, that direction passes this check and is reported under
    // a technical signal.
    if (!is_direction(direction)) return {previous_direction, "technical_neutral_keep_direction", std::move(profile)};
    // Copied out before the profile is moved into the result. An absent regime gives the signal
    // "technical_neutral".
    const Json regime = stored_or(profile, "regime", "neutral");
    std::string signal = "technical_" + (regime.is_string() ? regime.get<std::string>() : python_str(regime));
    return {direction, std::move(signal), std::move(profile)};
}

}  // namespace varnix
