// The confluence engine's price chain on one trace: price extraction, every indicator, pivots,
// swings and levels, and all trend, structure, pattern and context signals, beside a floor doing
// one pass for a plain mean, a two-pass deviation and one EMA over the same prices.
// Goal: the chain's median <= 0.3 ms on 170 prices (a 60 s context window at 0.35 s); the times at
// 4x and 16x the length show the growth, which stays near linear on realistic traces.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "analysis/signalmesh/confluence_values.hpp"
#include "analysis/signalmesh/context_signals.hpp"
#include "analysis/signalmesh/price_indicators.hpp"
#include "analysis/signalmesh/price_levels.hpp"
#include "analysis/signalmesh/trend_signals.hpp"

namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using namespace varnix;

double price_at(int i) { return 1.08500 + 0.0004 * std::sin(i * 0.21) + 0.00007 * std::sin(i * 1.7) + 0.00001 * (i % 5); }

json trace_of(int length) {
    json samples = json::array();
    for (int i = 0; i < length; ++i) {
        samples.push_back(json{{"price", price_at(i)}, {"local_time", 1000.0 + 0.35 * i}, {"price_text", "1.08500"},
                               {"usable", true}});
    }
    return json{{"samples", std::move(samples)}, {"entry_price", price_at(0)}, {"exit_price", price_at(length - 1)}};
}

double chain(const json& trace, const json& meter) {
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

double floor_pass(const std::vector<double>& prices) {
    double sum = 0.0;
    for (const double p : prices) sum += p;
    const double mean = sum / static_cast<double>(prices.size());
    double squares = 0.0;
    for (const double p : prices) squares += (p - mean) * (p - mean);
    double ema = prices.front();
    for (const double p : prices) ema = (p - ema) * (2.0 / 6.0) + ema;
    return mean + std::sqrt(squares / static_cast<double>(prices.size())) + ema;
}

std::map<int, std::vector<double>> chain_us;
std::vector<double> floor_us;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

void BM_Chain(benchmark::State& state) {
    const int length = static_cast<int>(state.range(0));
    const json trace = trace_of(length);
    const json meter = {{"score", 0.3}, {"confidence", 0.7}};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(chain(trace, meter));
        chain_us[length].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
}

void BM_Floor(benchmark::State& state) {
    std::vector<double> prices;
    for (int i = 0; i < 170; ++i) prices.push_back(price_at(i));
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(floor_pass(prices));
        floor_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
}

BENCHMARK(BM_Chain)->Arg(170)->Arg(680)->Arg(2720)->Iterations(2000);
BENCHMARK(BM_Floor)->Iterations(2000);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double base = median(chain_us[170]);
    const double floor = median(floor_us);
    std::printf("\n%-40s %12s\n", "figure", "median_us");
    std::printf("%-40s %12.1f   (goal <= 300 us)\n", "chain on 170 prices", base);
    std::printf("%-40s %12.2f\n", "floor: mean, two-pass deviation, EMA", floor);
    std::printf("%-40s %12.1f\n", "ratio chain / floor", base / std::max(floor, 1e-9));
    for (const int length : {680, 2720}) {
        const double t = median(chain_us[length]);
        std::printf("%-40s %12.1f   (x%.1f for x%d the length)\n",
                    (std::string("chain on ") + std::to_string(length) + " prices").c_str(), t, t / base, length / 170);
    }
    return 0;
}
