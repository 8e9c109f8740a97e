// Price-trace analysis over n samples (goal: 10,000 samples under 2 ms, growing linearly).
// The floor is one plain pass that reads every sample's price and time from the same records,
// so the ratio shows what the statistics cost beyond touching the data.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "trading/tradeworks/price_trace_analysis.hpp"

namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

json make_samples(std::int64_t n) {
    json samples = json::array();
    for (std::int64_t i = 0; i < n; ++i) {
        const double price = 1.08500 + 0.0001 * std::sin(static_cast<double>(i) * 0.37) + 0.000001 * (i % 7);
        samples.push_back({{"price", price},
                           {"local_time", 1000.0 + 0.05 * static_cast<double>(i)},
                           {"market_meter", 55.0},
                           {"chart_symbol", "EUR/USD OTC"},
                           {"price_source", "chart_quote"},
                           {"usable", true},
                           {"price_text", "1.08512"}});
    }
    return samples;
}

double floor_seconds(const json& samples) {
    double best = 1e9;
    for (int run = 0; run < 20; ++run) {
        const auto start = Clock::now();
        double sum = 0.0;
        for (const auto& sample : samples) {
            sum += sample["price"].get<double>() + sample["local_time"].get<double>();
            sum += static_cast<double>(sample["price_text"].get_ref<const std::string&>().size());
        }
        benchmark::DoNotOptimize(sum);
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

void BM_AnalyzePriceTrace(benchmark::State& state) {
    const json samples = make_samples(state.range(0));
    const double floor = floor_seconds(samples);
    double analysed = 0.0;
    std::int64_t runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        json input = samples;  // the sampler hands its list over by move; copying is not the cost measured
        state.ResumeTiming();
        const auto start = Clock::now();
        json stats = varnix::analyze_price_trace_samples(std::move(input));
        analysed += std::chrono::duration<double>(Clock::now() - start).count();
        ++runs;
        benchmark::DoNotOptimize(stats);
        state.PauseTiming();
        stats = json();  // freeing the kept samples is the caller's cost, not the analysis's
        state.ResumeTiming();
    }
    state.SetComplexityN(state.range(0));
    state.counters["floor_us"] = floor * 1e6;
    state.counters["vs_floor"] = runs > 0 ? (analysed / static_cast<double>(runs)) / floor : 0.0;
}
BENCHMARK(BM_AnalyzePriceTrace)
    ->RangeMultiplier(10)
    ->Range(100, 10000)
    ->Arg(20000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
