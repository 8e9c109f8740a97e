/*
 * Turns swing records, price levels and indicator values into signed scores and small JSON
 * records. The functions do not call one another: the record from _structure reaches _trend_score
 * only when a caller passes it in. Each part of a score is scaled and clamped before it is added,
 * so one extreme input cannot drown the rest. The price-based functions call _last_price first
 * among their price reads, and that call is what stops an empty list.
 */
#include "analysis/signalmesh/trend_signals.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "analysis/signalmesh/confluence_values.hpp"
#include "analysis/signalmesh/price_levels.hpp"
#include "foundation/values.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

Json breakout(double score, const char* type) { return Json{{"score", score}, {"type", type}}; }

}  // namespace

Json _structure(const Json& swings, std::span<const double> prices) {
    // Pointers into `swings`, kept in input order, so back() is the latest swing only if the
    // caller lists swings oldest first.
    std::vector<const Json*> highs;
    std::vector<const Json*> lows;
    if (swings.is_array()) {
        for (const Json& swing : swings) {
            const Json& kind = _field(swing, "kind");
            if (kind == "high") highs.push_back(&swing);
            else if (kind == "low") lows.push_back(&swing);
        }
    }
    // Needs two highs and two lows. An equal pair is neither higher nor lower, so highs 2.0, 2.0
    // with rising lows leave the trend at 0.
    double trend = 0.0;
    if (highs.size() >= 2 && lows.size() >= 2) {
        const double last_high = _number_field(*highs.back(), "price");
        const double previous_high = _number_field(*highs[highs.size() - 2], "price");
        const double last_low = _number_field(*lows.back(), "price");
        const double previous_low = _number_field(*lows[lows.size() - 2], "price");
        const bool higher_high = last_high > previous_high;
        const bool lower_high = last_high < previous_high;
        const bool higher_low = last_low > previous_low;
        const bool lower_low = last_low < previous_low;
        if (higher_high && higher_low) trend = 0.8;
        else if (lower_high && lower_low) trend = -0.8;
        else if (higher_high && lower_low) trend = 0.2;
        else if (lower_high && higher_low) trend = -0.2;
    }
    Json last_swing_high = highs.empty() ? Json(nullptr) : Json(_as_float(_field(*highs.back(), "price")));
    Json last_swing_low = lows.empty() ? Json(nullptr) : Json(_as_float(_field(*lows.back(), "price")));
    const double latest = _last_price(prices);
    double bos = 0.0;
    double choch = 0.0;
    if (!last_swing_high.is_null() && latest > last_swing_high.get<double>()) {
        bos = 0.7;
        if (trend < 0) choch = 0.8;
    }
    // Runs after the upward test and overwrites bos, so when the last low lies above the last high
    // and the price is between them, the downward break wins.
    if (!last_swing_low.is_null() && latest < last_swing_low.get<double>()) {
        bos = -0.7;
        if (trend > 0) choch = -0.8;
    }
    // A falling trend broken upward gives -0.8 + 0.7 + 0.8 = 0.7; a rising one gives 0.8 + 0.7 =
    // 1.5, clamped to 1.
    return Json{{"score", _clamp((trend + bos) + choch, -1.0, 1.0)},
                {"bos", bos},
                {"choch", choch},
                {"last_swing_high", std::move(last_swing_high)},
                {"last_swing_low", std::move(last_swing_low)}};
}

Json _breakout(std::span<const double> prices, const Json& support, const Json& resistance, double volatility) {
    const double latest = _last_price(prices);
    const auto recent = prices.last(std::min<std::size_t>(8, prices.size()));
    const auto [recent_low, recent_high] = std::minmax_element(recent.begin(), recent.end());
    // The margin a price must clear beyond a level. At price 100 and volatility 0.2 it is
    // max(0.07, 0.04, 0.000001) = 0.07.
    const double buffer = std::max({volatility * 0.35, std::abs(latest) * 0.0004, 0.000001});
    // `recent` includes the latest price, so the last test asks whether the price is still within
    // one buffer of that high. Being first, the bullish case wins when both hold.
    if (truthy(resistance) && latest >= _number_field(resistance, "price") + buffer && latest >= *recent_high - buffer) {
        return breakout(0.85, "bullish_breakout");
    }
    if (truthy(support) && latest <= _number_field(support, "price") - buffer && latest <= *recent_low + buffer) {
        return breakout(-0.85, "bearish_breakout");
    }
    return breakout(0.0, "none");
}

double _trend_score(std::span<const double> prices, double volatility, std::optional<double> fast_ema,
                    std::optional<double> slow_ema, const Json& structure) {
    const double latest = _last_price(prices);
    const double slope = _slope(prices);
    const double scale = std::max({std::abs(latest), volatility, 1e-12});
    const double slope_score = _clamp(slope / scale * 8.0, -1.0, 1.0);
    // With either average missing this part counts as 0 and its weight is not shared out.
    const double ema_score = fast_ema && slow_ema ? _clamp((*fast_ema - *slow_ema) / scale * 4.0, -1.0, 1.0) : 0.0;
    const double first = prices.front();
    // A single price would give zero steps; the floor of 1 avoids dividing by zero.
    const double steps = std::max(1.0, static_cast<double>(prices.size()) - 1.0);
    const double drift = (latest - first) / steps;
    const double drift_score = _clamp(drift / std::max(std::abs(first), 1e-12) * 75.0, -1.0, 1.0);
    const double structure_score = _number_field(structure, "score");
    // The weights add up to 1.05, so the outer clamp is needed.
    return _clamp(0.35 * slope_score + 0.35 * ema_score + 0.15 * drift_score + 0.2 * structure_score, -1.0, 1.0);
}

double _momentum_score(std::optional<double> rsi, std::optional<double> macd_hist, double percent_b) {
    double score = 0.0;
    if (rsi) {
        // The sign flips at the extremes: 69.9 adds the capped 0.25, 70 adds 0, and 75 subtracts 5
        // / 80 = 0.0625.
        if (*rsi >= 70) score = score - std::min(0.35, (*rsi - 70) / 80.0);
        else if (*rsi <= 30) score = score + std::min(0.35, (30 - *rsi) / 80.0);
        else score = score + _clamp((*rsi - 50.0) / 35.0, -0.25, 0.25);
    }
    if (macd_hist) score = score + _clamp(*macd_hist * 4.0, -0.4, 0.4);
    score = score + _clamp((percent_b - 0.5) * 0.7, -0.2, 0.2);
    return _clamp(score, -1.0, 1.0);
}

}  // namespace varnix
