// The confluence engine's first-half price chain and the synthetic trace its benchmarks run on.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/signalmesh/confluence_values.hpp"
#include "analysis/signalmesh/context_signals.hpp"
#include "analysis/signalmesh/price_indicators.hpp"
#include "analysis/signalmesh/price_levels.hpp"
#include "analysis/signalmesh/trend_signals.hpp"

namespace varnix::bench {

using json = nlohmann::ordered_json;

// The price depends on the index alone, so every run measures the same trace. A slow wave of about
// 30 samples carries a faster one of about 3.7 samples, and a five-step ramp adds at most 0.00004.
// Together they keep the price between about 1.0845 and 1.0856.
inline double price_at(int i) { return 1.08500 + 0.0004 * std::sin(i * 0.21) + 0.00007 * std::sin(i * 1.7) + 0.00001 * (i % 5); }

// Pass a length of at least 1 for `chain`, which reads the last extracted price.
inline json trace_of(int length) {
    json samples = json::array();
    for (int i = 0; i < length; ++i) {
        // At 0.35 s per sample, 170 samples span 169 * 0.35 = 59.15 s. Only the price and the time
        // vary between samples; `price_text` stays fixed.
        samples.push_back(json{{"price", price_at(i)}, {"local_time", 1000.0 + 0.35 * i}, {"price_text", "1.08500"},
                               {"usable", true}});
    }
    return json{{"samples", std::move(samples)}, {"entry_price", price_at(0)}, {"exit_price", price_at(length - 1)}};
}

// The order follows the data: prices feed the indicators, pivots feed swings, swings feed the
// levels and the structure, and the levels feed the breakout. The nine scores are summed into one
// result so that a caller can consume the output of every scoring stage at once.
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

// Microseconds of each call of `f` over the benchmark's iterations, appended to `out`.
template <class F>
void time_each(benchmark::State& state, std::vector<double>& out, F&& f) {
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(f());
        // The second clock reading is taken before `push_back` runs, so growth of `out` is not
        // timed.
        out.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
}

// Taking the vector by value leaves the caller's samples in recorded order. An even count yields
// the upper middle value, so 1, 2, 3, 4 gives 3, and an empty vector gives 0.
inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// The medians at 4x and 16x the base length of 170 prices, against the base median.
inline void print_growth(const char* what, const std::map<int, std::vector<double>>& by_length) {
    // `at` throws for a length that has no entry, so the runs for 170, 680 and 2720 must come
    // first. Linear growth would print about x4.0 and x16.0.
    const double base = median(by_length.at(170));
    for (const int length : {680, 2720}) {
        const double t = median(by_length.at(length));
        std::printf("%-40s %12.1f   (x%.1f for x%d the length)\n",
                    (std::string(what) + " on " + std::to_string(length) + " prices").c_str(), t, t / base, length / 170);
    }
}

}  // namespace varnix::bench
