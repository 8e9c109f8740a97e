// The confluence engine's first-half price chain and the synthetic trace its benchmarks run on.
#pragma once

#include <cmath>

#include <nlohmann/json.hpp>

#include "analysis/signalmesh/confluence_values.hpp"
#include "analysis/signalmesh/context_signals.hpp"
#include "analysis/signalmesh/price_indicators.hpp"
#include "analysis/signalmesh/price_levels.hpp"
#include "analysis/signalmesh/trend_signals.hpp"

namespace varnix::bench {

using json = nlohmann::ordered_json;

inline double price_at(int i) { return 1.08500 + 0.0004 * std::sin(i * 0.21) + 0.00007 * std::sin(i * 1.7) + 0.00001 * (i % 5); }

inline json trace_of(int length) {
    json samples = json::array();
    for (int i = 0; i < length; ++i) {
        samples.push_back(json{{"price", price_at(i)}, {"local_time", 1000.0 + 0.35 * i}, {"price_text", "1.08500"},
                               {"usable", true}});
    }
    return json{{"samples", std::move(samples)}, {"entry_price", price_at(0)}, {"exit_price", price_at(length - 1)}};
}

inline double chain(const json& trace, const json& meter) {
    const auto prices = _extract_prices(trace);
    const double volatility = _stdev(prices);
    const double atr = _atr(prices);
    const double fast = _ema(prices, 5);
    const double slow = _ema(prices, 13);
    const double rsi = _rsi(prices);
    const auto macd = _macd(prices);
    const auto bands = _bollinger(prices);
    const json pivots = _pivots(prices);
    const json swings = _swings(pivots, prices);
    const auto [support, resistance] = _levels(swings, prices, volatility);
    const json structure = _structure(swings, prices);
    const json breakout = _breakout(prices, support, resistance, volatility);
    const double latest = prices.back();
    const json patterns = _patterns(prices, volatility);
    return _trend_score(prices, volatility, fast, slow, structure) + _momentum_score(rsi, macd.histogram, bands.percent_b) +
           breakout["score"].get<double>() + _support_resistance_score(latest, support, resistance, volatility) +
           _pattern_score(patterns) +
           _mean_reversion_score(bands.percent_b, rsi, support, resistance, latest, volatility) +
           _ichimoku_score(prices) + _volatility_score(volatility, atr, prices) + _market_meter_score(meter);
}

}  // namespace varnix::bench
