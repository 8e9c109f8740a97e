/*
 * Derives a call or put from weaker evidence, or null when that evidence is thin or contradictory.
 * One rule counts votes among three signals after looking at the breakout; the other passes a
 * trace and a profile through a chain of refusals, then requires the price move and the meter to
 * agree.
 */
#include "analysis/signalmesh/fallback_direction.hpp"

#include <cmath>

#include "analysis/signalmesh/confluence_profile.hpp"
#include "analysis/signalmesh/confluence_values.hpp"
#include "foundation/values.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

constexpr double agreement_limit = 0.15;
constexpr int agreement_count = 2;
constexpr double meter_confidence_floor = 0.6;

}  // namespace

Json _fallback_direction(const Json& signals, const Json& breakout) {
    const Json& type = _lenient_field(breakout, "type");
    if (type == "bullish_breakout") return "call";
    if (type == "bearish_breakout") return "put";
    int bullish = 0;
    int bearish = 0;
    double trend = 0.0;
    for (const char* name : {"trend", "candlestick", "market_meter"}) {
        const double value = _decision_number(_lenient_field(signals, name));
        // Strict on both sides: exactly 0.15 is no vote, and a NaN fails both comparisons and
        // counts for neither side.
        if (value > agreement_limit) ++bullish;
        else if (value < -agreement_limit) ++bearish;
        if (name == std::string_view("trend")) trend = value;
    }
    // Trend needs only the right sign here, not the 0.15: trend 0.05 with candlestick 0.3 and
    // market_meter 0.2 gives call, while trend 0.0 gives null.
    if (bullish >= agreement_count && trend > 0) return "call";
    if (bearish >= agreement_count && trend < 0) return "put";
    return nullptr;
}

Json fallback_direction_from_profile(const Json& profile, const Json& price_trace, const Json& market_meter_profile) {
    if (!profile.is_object() || !price_trace.is_object()) return nullptr;
    if (!truthy(_lenient_field(price_trace, "usable"))) return nullptr;
    if (price_trace.contains("statistically_usable") && !truthy(price_trace["statistically_usable"])) return nullptr;
    if (_decision_whole(_lenient_field(profile, "sample_count")) < CONFLUENCE_MIN_ENTRY_SAMPLES) return nullptr;
    // Written as a negated >= so that a NaN confidence is refused too.
    if (!(_decision_number(_lenient_field(profile, "confidence")) >= CONFLUENCE_FALLBACK_MIN_CONFIDENCE)) return nullptr;
    // An empty object is not truthy, so it falls back to the profile's stored meter just as null
    // does.
    const Json& meter = truthy(market_meter_profile) ? market_meter_profile : _lenient_field(profile, "market_meter_profile");
    if (!meter.is_object()) return nullptr;
    if (!(_decision_number(_lenient_field(meter, "confidence")) >= meter_confidence_floor)) return nullptr;
    const Json& meter_direction = _lenient_field(meter, "direction");
    if (meter_direction != "call" && meter_direction != "put") return nullptr;
    const double tolerance = std::abs(_decision_number(_lenient_field(price_trace, "draw_tolerance")));
    const double delta = _decision_number(_lenient_field(price_trace, "price_delta"));
    Json price_direction;
    // A move equal to the tolerance is still a draw and gives null.
    if (delta > tolerance) price_direction = "call";
    else if (delta < -tolerance) price_direction = "put";
    else return nullptr;
    return price_direction == meter_direction ? price_direction : Json(nullptr);
}

}  // namespace varnix
