/*
 * Rates a trading setup in two independent ways. _confidence adds up the evidence to a strength,
 * and _regime takes a confidence and names the setup by the first rule that applies; both use
 * _noise_ratio to judge how restless the prices are. assess_market_quality instead rates the price
 * path itself, together with the agreement of the market meter and the indicator categories. The
 * overloads that take a MoveSpread let a caller reuse one for several calls, and it must have been
 * built from the same prices.
 */
#include "analysis/signalmesh/setup_assessment.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "analysis/signalmesh/confluence_values.hpp"
#include "analysis/signalmesh/price_indicators.hpp"
#include "foundation/direction_text.hpp"
#include "foundation/number_rules.hpp"
#include "foundation/values.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

// A confidence of exactly 0.22 is enough to leave the neutral regime, as the test is a strict
// less-than.
constexpr double min_confidence = 0.22;
constexpr double active_signal = 0.22;
// _confidence and _regime require a ratio above this bound, while market quality already counts a
// value equal to it. It is also where stability reaches 0, since 0.0005 + 0.0115 = 0.012, so the
// numbers belong together.
constexpr double noise_bound = 0.012;

}  // namespace

double _noise_ratio(std::span<const double> prices, double atr) { return _noise_ratio(prices, atr, MoveSpread(prices)); }

double _noise_ratio(std::span<const double> prices, double atr, const MoveSpread& spread) {
    const double last = _last_price(prices);
    // The floor of 1e-12 prevents division by zero when the last price is 0.
    return std::max(spread(), std::abs(atr)) / std::max(std::abs(last), 1e-12);
}

double _confidence(double score, const Json& signals, const Json& breakout, const Json& structure,
                   const Json& patterns, double /*volatility*/, double atr, std::span<const double> prices,
                   const Json& market_meter_profile, const Json& history) {
    return _confidence(score, signals, breakout, structure, patterns, atr, prices, market_meter_profile, history,
                       MoveSpread(prices));
}

// Adds bonuses to three quarters of the absolute score. A score of 0.4 with three active signals
// gives 0.3 + 0.12; a meter with confidence and a history add 0.05 and 0.03, for 0.5 in total. The
// sign of the score plays no part.
double _confidence(double score, const Json& signals, const Json& breakout, const Json& structure,
                   const Json& patterns, double atr, std::span<const double> prices, const Json& market_meter_profile,
                   const Json& history, const MoveSpread& spread) {
    int active = 0;
    if (signals.is_object()) {
        for (const auto& [name, value] : signals.items()) {
            if (std::abs(_read_number(value)) >= active_signal) ++active;
        }
    }
    // The signal share stops growing at the seventh active signal, because 7 x 0.04 = 0.28 exceeds
    // the cap of 0.25.
    double sum = std::abs(score) * 0.75 + std::min(0.25, active * 0.04);
    // A breakout record without a type also differs from "none" and so earns the bonus.
    if (_lenient_field(breakout, "type") != "none") sum += 0.1;
    if (std::abs(_number_field(structure, "score")) >= 0.4) sum += 0.08;
    if (truthy(patterns)) sum += 0.06;
    if (truthy(market_meter_profile) && truthy(_lenient_field(market_meter_profile, "confidence"))) sum += 0.05;
    if (truthy(history)) sum += 0.03;
    // Only weak scores pay for noise. With two active signals and a noisy trace, a score of 0.2
    // gives 0.15 + 0.08 - 0.12 = 0.11, while 0.3 escapes the deduction and gives 0.305.
    if (std::abs(score) < 0.3 && _noise_ratio(prices, atr, spread) > noise_bound) sum -= 0.12;
    // The sum can leave the range at both ends: a zero score on a noisy trace gives -0.12, and a
    // strong score with every bonus exceeds 1.
    return _clamp(sum, 0.0, 1.0);
}

std::string _regime(double score, double confidence, const Json& breakout, const Json& structure,
                    const Json& patterns, double /*volatility*/, double atr, std::span<const double> prices) {
    return _regime(score, confidence, breakout, structure, patterns, atr, prices, MoveSpread(prices));
}

// The order of the checks is the priority of the names. A breakout hides patterns, patterns that
// agree hide the structure, and the structure hides noise; the sign of the score decides only when
// none of them applies.
std::string _regime(double score, double confidence, const Json& breakout, const Json& structure,
                    const Json& patterns, double atr, std::span<const double> prices, const MoveSpread& spread) {
    if (confidence < min_confidence || score == 0) return "neutral";
    if (_lenient_field(breakout, "type") != "none") {
        const Json& type = _field(breakout, "type");
        return type.is_string() ? type.get<std::string>() : python_str(type);
    }
    if (truthy(patterns) && patterns.is_array()) {
        int bullish = 0;
        int bearish = 0;
        for (const Json& pattern : patterns) {
            const double direction = _as_float(_field(pattern, "direction"));
            if (direction > 0) ++bullish;
            else if (direction < 0) ++bearish;
        }
        // Patterns with direction 0 count for neither side, so they do not spoil agreement.
        // Opposing patterns cancel out and leave the choice to the later checks.
        if (bullish > 0 && bearish == 0) return "pattern_bullish";
        if (bearish > 0 && bullish == 0) return "pattern_bearish";
    }
    if (std::abs(_number_field(structure, "score")) >= 0.6) return "structure_trend";
    if (_noise_ratio(prices, atr, spread) > noise_bound) return "high_volatility";
    // The score cannot be 0 here, so the other branch means a negative score.
    return score > 0 ? "trend_following" : "mean_reversion";
}

// Builds the record used when nothing could be measured, with the same keys in the same order as a
// measured one. relative_volatility is null rather than 0.0, so readers must accept null there.
Json _unavailable_market_quality(const std::string& classification) {
    Json reasons = Json::array();
    if (classification == "insufficient_data") reasons.push_back("insufficient_price_samples");
    return Json{{"classification", classification},
                {"score", 0.0},
                {"sample_count", 0},
                {"direction_clarity", 0.0},
                {"path_efficiency", 0.0},
                {"directional_consistency", 0.0},
                {"relative_volatility", nullptr},
                {"stability", 0.0},
                {"market_meter_agreement", 0.0},
                {"evidence_agreement", 0.0},
                {"reasons", std::move(reasons)}};
}

Json assess_market_quality(const Json& profile) {
    if (!profile.is_object()) return _unavailable_market_quality();
    std::vector<double> prices;
    // Missing, null or empty prices leave the list empty and end as insufficient_data, whereas
    // prices that are present but unreadable end as unavailable.
    const auto found = profile.find("prices");
    if (found != profile.end() && truthy(*found)) {
        // Anything but a list of readable numbers is unreadable; this is the one failure caught.
        if (!found->is_array()) return _unavailable_market_quality();
        try {
            for (const Json& item : *found) prices.push_back(_as_float(item));
        } catch (const ConfluenceValueError&) {
            return _unavailable_market_quality();
        }
    }
    return assess_market_quality(profile, prices, MoveSpread(prices));
}

Json assess_market_quality(const Json& profile, std::span<const double> prices, const MoveSpread& spread) {
    if (prices.size() < 4) return _unavailable_market_quality("insufficient_data");

    // Unchanged steps are left out, so pauses do not lower the directional consistency. The early
    // return for an empty list also protects the division by its size further down.
    std::vector<double> nonzero;
    for (std::size_t i = 1; i < prices.size(); ++i) {
        if (const double move = prices[i] - prices[i - 1]; move != 0) nonzero.push_back(move);
    }
    if (nonzero.empty()) {
        Json flat = _unavailable_market_quality("noisy_or_unclear");
        flat["reasons"] = Json::array({"flat_price_action"});
        flat["sample_count"] = prices.size();
        return flat;
    }

    std::vector<double> magnitudes;
    for (const double move : nonzero) magnitudes.push_back(std::abs(move));
    const double path = compensated_sum(magnitudes);
    const double net = prices.back() - prices.front();
    // Compares the net move with the distance travelled. For 1, 1.01, 1, 1.01, 1 the net move is
    // 0, so efficiency is 0; half the moves go each way, so consistency is 0.5, its lowest value,
    // and clarity is 0.35 x 0.5 = 0.175.
    const double path_efficiency = std::abs(net) / std::max(path, 1e-12);
    const auto up = static_cast<double>(std::count_if(nonzero.begin(), nonzero.end(), [](double m) { return m > 0; }));
    const double down = static_cast<double>(nonzero.size()) - up;
    const double consistency = std::max(up, down) / static_cast<double>(nonzero.size());
    const double clarity = _clamp(path_efficiency * 0.65 + consistency * 0.35, 0.0, 1.0);
    const double scale = std::max(std::abs(prices.back()), 1e-12);
    const Json& profile_atr = _lenient_field(profile, "atr");
    // A missing or zero atr in the profile is replaced by one computed from the prices.
    const double range = truthy(profile_atr) ? std::abs(_as_float(profile_atr)) : std::abs(_atr(prices));
    const double relative_volatility = std::max(spread(), range) / scale;
    // Falls in a straight line from 1 at a relative volatility of 0.0005 to 0 at 0.012; 0.01 gives
    // about 0.174.
    const double stability = 1.0 - _clamp((relative_volatility - 0.0005) / 0.0115, 0.0, 1.0);

    const Json& meter = _lenient_field(profile, "market_meter_profile");
    double meter_confidence = 0.0;
    Json meter_direction;
    if (meter.is_object()) {
        meter_confidence = _read_number(_lenient_field(meter, "confidence"));
        meter_direction = _lenient_field(meter, "direction");
    }
    const Json& direction = _lenient_field(profile, "direction");
    const bool both_sides = is_direction(meter_direction) && is_direction(direction);
    // Without a usable direction on both sides the match is a neutral 0.5. The meter's confidence
    // then pulls the agreement away from 0.5: the same direction at 0.8 gives 0.8 + 0.1 = 0.9, the
    // opposite one at 0.6 gives 0.2.
    const double match = both_sides ? (meter_direction == direction ? 1.0 : 0.0) : 0.5;
    const double weight = std::min(1.0, meter_confidence);
    const double meter_agreement = match * weight + 0.5 * (1.0 - weight);

    const auto supporting = _read_whole(_lenient_field(profile, "supporting_categories"));
    const auto opposing = _read_whole(_lenient_field(profile, "opposing_categories"));
    // Maps a lead of -3 to 0, a tie to 0.5 and a lead of 3 to 1; larger leads are clamped.
    const double evidence = _clamp((static_cast<double>(supporting - opposing) + 3.0) / 6.0, 0.0, 1.0);
    const double score =
        _clamp(clarity * 0.45 + stability * 0.25 + meter_agreement * 0.15 + evidence * 0.15, 0.0, 1.0);

    Json reasons = Json::array();
    if (relative_volatility >= noise_bound) reasons.push_back("elevated_relative_volatility");
    if (path_efficiency < 0.35) reasons.push_back("choppy_price_path");
    if (opposing != 0) reasons.push_back("conflicting_indicator_categories");
    if (both_sides && meter_direction != direction) reasons.push_back("market_meter_disagrees");

    // The first matching class wins, and the score is not consulted, so a high score can still be
    // noisy_or_unclear. Equal category counts, including none at all, rule out "mixed".
    std::string classification = "mixed";
    if (clarity >= 0.7 && stability >= 0.6 && evidence >= 0.65 && meter_agreement >= 0.55) {
        classification = "stable_directional";
    } else if (relative_volatility >= noise_bound && stability < 0.55) {
        classification = "volatile";
    } else if (clarity < 0.45 || opposing >= supporting || meter_agreement < 0.35) {
        classification = "noisy_or_unclear";
    }
    // Rounding comes last, so the thresholds above see the unrounded values.
    return Json{{"classification", classification},
                {"score", python_round(score, 3)},
                {"sample_count", prices.size()},
                {"direction_clarity", python_round(clarity, 3)},
                {"path_efficiency", python_round(path_efficiency, 3)},
                {"directional_consistency", python_round(consistency, 3)},
                {"relative_volatility", python_round(relative_volatility, 6)},
                {"stability", python_round(stability, 3)},
                {"market_meter_agreement", python_round(meter_agreement, 3)},
                {"evidence_agreement", python_round(evidence, 3)},
                {"reasons", std::move(reasons)}};
}

}  // namespace varnix
