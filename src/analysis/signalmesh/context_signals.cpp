/*
 * Scores the context of a price series: candle shapes, stretched prices, midpoints, agitation,
 * nearby levels and a market meter. Shapes take two steps: _patterns folds the latest prices into
 * candles and emits records, and _pattern_score averages those records into one figure. The other
 * scores stand alone, each adding or choosing fixed steps; apart from the volatility score, they
 * bound the result. Level and pattern records are read strictly, so a missing key raises, whereas
 * absent meter values count as zero.
 */
#include "analysis/signalmesh/context_signals.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "analysis/signalmesh/confluence_values.hpp"
#include "analysis/signalmesh/price_levels.hpp"
#include "foundation/number_rules.hpp"
#include "foundation/values.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

Json pattern(const char* name, double direction, double strength) {
    return Json{{"name", name}, {"direction", direction}, {"strength", strength}};
}

// A meter value: absent or false-like values count as 0.0, everything else must read as a number.
double meter_value(const Json& profile, const char* key) {
    const auto it = profile.find(key);
    if (it == profile.end() || !truthy(*it)) return 0.0;
    return _as_float(*it);
}

}  // namespace

Json PriceCandle::to_json() const {
    return Json{{"open", open},   {"close", close}, {"high", high},           {"low", low},
                {"body", body},   {"range", range}, {"upper_wick", upper_wick}, {"lower_wick", lower_wick}};
}

// For 4, 6, 1, 5 the candle opens at 4, closes at 5 and spans 1 to 6: body 1, range 5, upper wick
// 1, lower wick 3.
PriceCandle _candle(std::span<const double> prices) {
    if (prices.empty()) throw ConfluenceValueError(ConfluenceValueError::Kind::index, "list index out of range");
    PriceCandle c;
    c.open = prices.front();
    c.close = prices.back();
    c.high = *std::max_element(prices.begin(), prices.end());
    c.low = *std::min_element(prices.begin(), prices.end());
    c.body = std::abs(c.close - c.open);
    // The floor keeps the range above zero for a flat window, so range can exceed high minus low
    // there.
    c.range = std::max(c.high - c.low, 1e-12);
    c.upper_wick = c.high - std::max(c.open, c.close);
    c.lower_wick = std::min(c.open, c.close) - c.low;
    return c;
}

// Touching ends count. A fall from 5 to 4 followed by a rise from 3.8 to 5.2 qualifies, as 3.8 <=
// 4 and 5.2 >= 5.
bool _bullish_engulfing(const PriceCandle& previous, const PriceCandle& current) {
    return previous.close < previous.open && current.close > current.open && current.open <= previous.close &&
           current.close >= previous.open;
}

bool _bearish_engulfing(const PriceCandle& previous, const PriceCandle& current) {
    return previous.close > previous.open && current.close < current.open && current.open >= previous.close &&
           current.close <= previous.open;
}

// Two windows are in play: the single-candle shapes use up to the last five prices, while
// engulfing splits exactly six into two candles of three and is skipped with fewer. The tests are
// independent, so one series can yield several records, in the order of the checks below.
Json _patterns(std::span<const double> prices, double volatility) {
    Json patterns = Json::array();
    // span::last needs a count no larger than the span, hence the min.
    const auto recent = prices.last(std::min<std::size_t>(6, prices.size()));
    if (recent.size() < 3) return patterns;
    const PriceCandle candle = _candle(recent.last(std::min<std::size_t>(5, recent.size())));
    if (candle.body <= candle.range * 0.12) patterns.push_back(pattern("doji", 0.0, 0.35));
    // The body must be above zero, or 10, 8, 10 would pass: both body limits become 0, the lower
    // wick of 2 fills the range and the upper wick is 0. A falling close only halves the
    // direction; the strength stays 0.7.
    if (candle.body > 0 && candle.lower_wick >= std::max(candle.body * 2.0, candle.range * 0.45) &&
        candle.upper_wick <= candle.body * 0.75) {
        patterns.push_back(pattern("hammer", candle.close >= candle.open ? 0.7 : 0.35, 0.7));
    }
    if (candle.body > 0 && candle.upper_wick >= std::max(candle.body * 2.0, candle.range * 0.45) &&
        candle.lower_wick <= candle.body * 0.75) {
        patterns.push_back(pattern("pin_bar", candle.close <= candle.open ? -0.7 : -0.35, 0.7));
    }
    if (recent.size() == 6) {
        const PriceCandle previous = _candle(recent.first(3));
        const PriceCandle current = _candle(recent.last(3));
        if (_bullish_engulfing(previous, current)) patterns.push_back(pattern("engulfing_bullish", 0.85, 0.85));
        if (_bearish_engulfing(previous, current)) patterns.push_back(pattern("engulfing_bearish", -0.85, 0.85));
    }
    // Without the volatility check a zero volatility would mark every window as an expansion. An
    // unchanged close takes the negative direction.
    if (volatility > 0 && candle.range >= volatility * 1.25) {
        patterns.push_back(pattern("expansion", candle.close > candle.open ? 0.35 : -0.35, 0.45));
    }
    return patterns;
}

// A hammer (0.7, strength 0.7) with an expansion (0.35, strength 0.45) gives (0.49 + 0.1575) /
// 1.15, about 0.563.
double _pattern_score(const Json& patterns) {
    if (!patterns.is_array() || patterns.empty()) return 0.0;
    std::vector<double> weighted;
    std::vector<double> strengths;
    for (const Json& p : patterns) {
        const double direction = _number_field(p, "direction");
        const double strength = _number_field(p, "strength");
        weighted.push_back(direction * strength);
        strengths.push_back(std::abs(strength));
    }
    const double total = compensated_sum(strengths);
    // Strengths that are all zero would otherwise lead to 0 / 0.
    if (total <= 0) return 0.0;
    return _clamp(compensated_sum(weighted) / total, -1.0, 1.0);
}

double _mean_reversion_score(std::optional<double> percent_b, std::optional<double> rsi, const Json& support,
                             const Json& resistance, double latest, double volatility) {
    // Without percent_b the other inputs are ignored, even an extreme RSI.
    if (!percent_b) return 0.0;
    double score = 0.0;
    if (*percent_b >= 0.85) score = score - 0.35;
    else if (*percent_b <= 0.15) score = score + 0.35;
    if (rsi && *rsi >= 68) score = score - 0.08;
    else if (rsi && *rsi <= 32) score = score + 0.08;
    // The widest of three tolerances wins: at a price of 100 with no volatility, levels within
    // 0.06 count as near. The last term keeps the tolerance above zero when price and volatility
    // are both 0.
    const double near = std::max({volatility * 0.35, std::abs(latest) * 0.0006, 0.000001});
    // A null or empty level is skipped; any other level must carry a numeric price, near or not.
    if (truthy(support) && std::abs(latest - _number_field(support, "price")) <= near) score = score + 0.12;
    if (truthy(resistance) && std::abs(latest - _number_field(resistance, "price")) <= near) score = score - 0.12;
    return _clamp(score, -1.0, 1.0);
}

double _ichimoku_score(std::span<const double> prices) {
    if (prices.size() < 9) return 0.0;
    const double conversion = _midpoint(prices, 9);
    const double base = _midpoint(prices, 26);
    const double latest = prices.back();
    // Beyond both midpoints the score is fixed at 0.8 either way. Between them, the gap relative
    // to the price is scaled by 8 and held to 0.4, so an inside reading stays weaker than a
    // breakout.
    if (latest > std::max(conversion, base)) return 0.8;
    if (latest < std::min(conversion, base)) return -0.8;
    return _clamp((conversion - base) / std::max(std::abs(latest), 1e-12) * 8.0, -0.4, 0.4);
}

double _volatility_score(double /*volatility*/, double atr, std::span<const double> prices) {
    // The temporary MoveSpread lives until the inner call returns, so its figure is worked out
    // once and dropped. Callers that need it again should use the other overload with a shared
    // spread.
    return _volatility_score(atr, prices, MoveSpread(prices));
}

double _volatility_score(double atr, std::span<const double> prices, const MoveSpread& spread) {
    // Taking the last price first makes an empty list raise before the spread is worked out.
    const double scale = std::max(std::abs(_last_price(prices)), 1e-12);
    const double relative = std::max(spread(), atr) / scale;
    // Both limits are strict: at a price of 100 an ATR of 2 (0.02) or 0.4 (0.004) scores 0.0 if
    // the spread is no larger.
    if (relative > 0.02) return -0.15;
    if (relative < 0.004) return 0.1;
    return 0.0;
}

double _support_resistance_score(double latest, const Json& support, const Json& resistance, double volatility) {
    const double near = std::max({volatility * 0.25, std::abs(latest) * 0.0006, 0.000001});
    double score = 0.0;
    if (truthy(support) && std::abs(latest - _number_field(support, "price")) <= near) {
        // Each unit of strength adds 0.12 and the cap is reached at 5. Strength is read only for a
        // near level, so a distant one without it does not raise.
        score = score + std::min(0.6, _number_field(support, "strength") * 0.12);
    }
    if (truthy(resistance) && std::abs(latest - _number_field(resistance, "price")) <= near) {
        score = score - std::min(0.6, _number_field(resistance, "strength") * 0.12);
    }
    return _clamp(score, -1.0, 1.0);
}

double _market_meter_score(const Json& market_meter_profile) {
    if (!market_meter_profile.is_object()) return 0.0;
    const double score = meter_value(market_meter_profile, "score");
    const double confidence = meter_value(market_meter_profile, "confidence");
    // The floor on confidence keeps a weak meter audible: score 0.5 with confidence 0.1 gives 0.1,
    // not 0.05.
    return _clamp(score * std::max(0.2, confidence), -1.0, 1.0);
}

}  // namespace varnix
