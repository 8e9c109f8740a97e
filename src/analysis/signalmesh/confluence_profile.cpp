/*
 * Reads the prices out of a trace and either returns a short "no_data" record or runs the full
 * analysis. The full path derives indicators, swings and levels from the prices, turns them into
 * named signals, and weighs those into one score. Confidence can zero that score, a weak score
 * hands the direction to a fallback, and the final direction decides which signal categories count
 * as supporting or opposing. Market quality is assessed last, on the otherwise finished record.
 */
#include "analysis/signalmesh/confluence_profile.hpp"

#include <cmath>
#include <vector>

#include "analysis/signalmesh/confluence_values.hpp"
#include "analysis/signalmesh/context_signals.hpp"
#include "analysis/signalmesh/fallback_direction.hpp"
#include "analysis/signalmesh/price_indicators.hpp"
#include "analysis/signalmesh/price_levels.hpp"
#include "analysis/signalmesh/setup_assessment.hpp"
#include "analysis/signalmesh/trend_signals.hpp"
#include "foundation/values.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

// Signals grouped under one name count once: trend and ichimoku both pointing the same way make
// one supporting category, not two.
struct Category {
    const char* name;
    std::vector<const char*> members;
};

// Built on the first call and shared afterwards. The table order is also the order of the names in
// the summary lists. The volatility signal belongs to no category.
const std::vector<Category>& categories() {
    static const std::vector<Category> table = {
        {"trend", {"trend", "ichimoku"}},
        {"structure", {"structure", "support_resistance"}},
        {"momentum", {"momentum", "mean_reversion"}},
        {"breakout", {"breakout"}},
        {"price_action", {"candlestick"}},
        {"market_context", {"market_meter"}},
    };
    return table;
}

// Leaves out swings, the indicators and the category counts, so readers must cope with those keys
// being absent. auto_confidence_threshold does: without counts it stays at its 0.65 base.
Json early_form(const std::vector<double>& prices) {
    return Json{{"prices", prices},
                {"sample_count", prices.size()},
                {"direction", nullptr},
                {"score", 0.0},
                {"confidence", 0.0},
                {"regime", "no_data"},
                {"signals", Json::object()},
                {"patterns", Json::array()},
                {"pivots", Json::array()},
                {"support", nullptr},
                {"resistance", nullptr},
                {"market_quality", _unavailable_market_quality()}};
}

}  // namespace

// The volatility signal has no weight here. With signals in [-1, 1] the sum stays in that range
// too, apart from rounding; trend at 0.75 and the rest at 0 gives 0.18.
double _weighted_score(const Json& signals) {
    const auto at = [&](const char* name) { return _as_float(_field(signals, name)); };
    // Plain left-to-right sum of the products: the weights add up to exactly 1.0 this way.
    return 0.24 * at("trend") + 0.18 * at("structure") + 0.15 * at("momentum") + 0.12 * at("breakout") +
           0.09 * at("support_resistance") + 0.08 * at("candlestick") + 0.07 * at("mean_reversion") +
           0.05 * at("ichimoku") + 0.02 * at("market_meter");
}

// NaN fails both comparisons and so yields null, as do 0.0 and -0.0.
Json _direction(double score) {
    if (score > 0) return "call";
    if (score < 0) return "put";
    return nullptr;
}

double _signal_value(const Json& value, const Json& direction) {
    const double number = _read_number(value);
    return direction == "call" ? number : -number;
}

Json _directional_signal_summary(const Json& signals, const Json& direction) {
    Json supporting = Json::array();
    Json opposing = Json::array();
    // Needed because _signal_value negates for anything but "call"; without this check a null
    // direction would be counted as if it were "put".
    if (direction == "call" || direction == "put") {
        for (const auto& category : categories()) {
            bool supports = false;
            bool opposes = false;
            for (const char* member : category.members) {
                const double value = _signal_value(_lenient_field(signals, member), direction);
                // Both limits are strict, so a signal of exactly 0.1 or -0.1 is neutral.
                supports = supports || value > 0.1;
                opposes = opposes || value < -0.1;
            }
            // Support wins within a category: for "call", trend 0.3 with ichimoku -0.5 is listed
            // as supporting only, so no category appears in both lists.
            if (supports) supporting.push_back(category.name);
            else if (opposes) opposing.push_back(category.name);
        }
    }
    // The sizes must stay ahead of the moves. Braced initialisers are evaluated left to right, and
    // a moved-from json is null with size 0.
    return Json{{"supporting_categories", supporting.size()},
                {"opposing_categories", opposing.size()},
                {"supporting_category_names", std::move(supporting)},
                {"opposing_category_names", std::move(opposing)}};
}

Json analyze_technical_confluence(const Json& price_trace, const Json& market_meter_profile, const Json& history) {
    const std::vector<double> prices = _extract_prices(price_trace);
    // These defaults hold for a bare list of prices, which carries no flags. In an object a
    // missing flag reads as false instead, so reliable timing without "statistically_usable" leads
    // to the early form.
    bool timing_reliable = false;
    bool statistically_usable = true;
    if (price_trace.is_object()) {
        timing_reliable = truthy(_lenient_field(price_trace, "timing_reliable"));
        statistically_usable = truthy(_lenient_field(price_trace, "statistically_usable"));
    }
    return analyze_technical_confluence_prices(prices, timing_reliable, statistically_usable, market_meter_profile,
                                               history);
}

Json analyze_technical_confluence_prices(const std::vector<double>& prices, bool timing_reliable,
                                         bool statistically_usable, const Json& market_meter_profile,
                                         const Json& history) {
    // Returns before the market meter profile and history are looked at, so bad values in them
    // cannot raise here. The usable flag matters only when the timing is reliable.
    if (prices.size() < 3 || (timing_reliable && !statistically_usable)) return early_form(prices);

    const double volatility = _stdev(prices);
    // Built once from the prices and handed to the volatility score, confidence, regime and market
    // quality.
    const MoveSpread move_spread(prices);
    const double atr = _atr(prices);
    const double fast_ema = _ema(prices, 5);
    const double slow_ema = _ema(prices, 13);
    const double rsi = _rsi(prices);
    const MacdTriple macd = _macd(prices);
    BollingerBands bands = _bollinger(prices);
    // Must come before the momentum and mean reversion scores, which take the converted value, as
    // does the "bollinger" entry of the record.
    bands.percent_b = _as_float(Json(bands.percent_b));

    // Each step feeds the next: pivots give swings, swings give the levels and the structure, and
    // the levels give the breakout. The trend score further down also needs the structure.
    Json pivots = _pivots(prices);
    Json swings = _swings(pivots, prices);
    const auto [support, resistance] = _levels(swings, prices, volatility);
    const Json structure = _structure(swings, prices);
    const Json breakout = _breakout(prices, support, resistance, volatility);
    Json patterns = _patterns(prices, volatility);
    const double latest = _last_price(prices);

    const double trend = _trend_score(prices, volatility, fast_ema, slow_ema, structure);
    const double structure_score = _number_field(structure, "score");
    const double momentum = _momentum_score(rsi, macd.histogram, bands.percent_b);
    const double breakout_score = _number_field(breakout, "score");
    const double support_resistance = _support_resistance_score(latest, support, resistance, volatility);
    const double candlestick = _pattern_score(patterns);
    const double mean_reversion = _mean_reversion_score(bands.percent_b, rsi, support, resistance, latest, volatility);
    const double ichimoku = _ichimoku_score(prices);
    const double volatility_signal = _volatility_score(atr, prices, move_spread);
    const double market_meter = _market_meter_score(market_meter_profile);
    Json signals = {{"trend", trend},
                          {"structure", structure_score},
                          {"momentum", momentum},
                          {"breakout", breakout_score},
                          {"support_resistance", support_resistance},
                          {"candlestick", candlestick},
                          {"mean_reversion", mean_reversion},
                          {"ichimoku", ichimoku},
                          {"volatility", volatility_signal},
                          {"market_meter", market_meter}};

    double score = _clamp(_weighted_score(signals), -1.0, 1.0);
    // Computed from the score before the gate below can zero it; swapping the two would change the
    // confidence.
    const double confidence =
        _confidence(score, signals, breakout, structure, patterns, atr, prices, market_meter_profile, history, move_spread);
    // A zeroed score makes _direction return null, so any direction in such a record comes from
    // the fallback.
    if (confidence < CONFLUENCE_MIN_CONFIDENCE) score = 0.0;
    Json direction = _direction(score);
    // Only the direction is dropped; the score keeps its value. A score of 0.12 stays 0.12 while
    // the fallback is asked, and exactly 0.18 keeps "call".
    if (std::abs(score) < CONFLUENCE_MIN_EDGE) direction = nullptr;
    if (direction.is_null()) direction = _fallback_direction(signals, breakout);
    const std::string regime = _regime(score, confidence, breakout, structure, patterns, atr, prices, move_spread);

    // Has to follow the fallback, since it needs the final direction, and precede the record
    // below, which moves the signals away.
    Json summary = _directional_signal_summary(signals, direction);
    Json profile = {{"prices", prices},
                    {"sample_count", prices.size()},
                    {"direction", direction},
                    {"score", score},
                    {"confidence", confidence},
                    {"regime", regime},
                    {"signals", std::move(signals)},
                    {"patterns", std::move(patterns)},
                    {"pivots", std::move(pivots)},
                    {"swings", std::move(swings)},
                    {"support", support},
                    {"resistance", resistance},
                    {"volatility", volatility},
                    {"atr", atr},
                    {"rsi", rsi},
                    {"macd", macd.to_json()},
                    {"bollinger", bands.to_json()},
                    {"market_meter_profile", market_meter_profile},
                    {"statistically_usable", statistically_usable}};
    // Appends the counts and name lists after "statistically_usable"; ordered_json keeps insertion
    // order. The quality assessment then receives the record with these keys already in it.
    for (auto& [key, value] : summary.items()) profile[key] = std::move(value);
    // Its "prices" are `prices`, read already.
    profile["market_quality"] = assess_market_quality(profile, prices, move_spread);
    return profile;
}

}  // namespace varnix
