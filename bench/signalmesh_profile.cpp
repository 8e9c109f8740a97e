// The whole confluence analysis on one trace (the profile with its setup confidence, regime,
// category summary and market quality) beside the first-half price chain alone on the same prices
// in the same run. Goals on 170 prices (a 60 s context window at 0.35 s; during a payout pause it
// runs after every admitted quote, twice per entry check): median <= 1 ms and <= 2x the chain.
// The times at 4x and 16x the length show the growth.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "analysis/signalmesh/confluence_profile.hpp"
#include "bench/signalmesh_chain.hpp"

namespace {

using namespace varnix;
using namespace varnix::bench;

std::map<int, std::vector<double>> profile_us;
std::vector<double> chain_us;

const json meter = {{"score", 0.3}, {"confidence", 0.7}, {"direction", "call"}};
const json history = json::array({json{{"score", 0.2}, {"confidence", 0.5}, {"direction", "call"},
                                       {"regime", "trend_following"}, {"sample_count", 170}}});

void BM_Profile(benchmark::State& state) {
    const int length = static_cast<int>(state.range(0));
    const json trace = trace_of(length);
    time_each(state, profile_us[length], [&] { return analyze_technical_confluence(trace, meter, history); });
}

void BM_Chain(benchmark::State& state) {
    const json trace = trace_of(170);
    time_each(state, chain_us, [&] { return chain(trace, meter); });
}

BENCHMARK(BM_Profile)->Arg(170)->Arg(680)->Arg(2720)->Iterations(2000);
BENCHMARK(BM_Chain)->Iterations(2000);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double base = median(profile_us[170]);
    const double chain = median(chain_us);
    std::printf("\n%-40s %12s\n", "figure", "median_us");
    std::printf("%-40s %12.1f   (goal <= 1000 us)\n", "profile on 170 prices", base);
    std::printf("%-40s %12.1f\n", "first-half chain on 170 prices", chain);
    std::printf("%-40s %12.2f   (goal <= 2.0)\n", "ratio profile / chain", base / std::max(chain, 1e-9));
    print_growth("profile", profile_us);
    return 0;
}
