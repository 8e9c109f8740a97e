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

#include "bench/signalmesh_chain.hpp"

namespace {

using json = nlohmann::ordered_json;
using namespace varnix;
using namespace varnix::bench;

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

void BM_Chain(benchmark::State& state) {
    const int length = static_cast<int>(state.range(0));
    const json trace = trace_of(length);
    const json meter = {{"score", 0.3}, {"confidence", 0.7}};
    time_each(state, chain_us[length], [&] { return chain(trace, meter); });
}

void BM_Floor(benchmark::State& state) {
    std::vector<double> prices;
    for (int i = 0; i < 170; ++i) prices.push_back(price_at(i));
    time_each(state, floor_us, [&] { return floor_pass(prices); });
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
    print_growth("chain", chain_us);
    return 0;
}
