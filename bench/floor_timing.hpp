// The timing helpers of the benchmarks that compare an operation with a floor measured in the same
// run: the floor as the best mean over a few rounds, and the operation as the benchmark's body,
// reported beside it as `floor_us` and `vs_floor`.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <type_traits>

namespace varnix::bench {

// Best mean of `f` over a few rounds of `count` calls, in seconds.
template <class F>
double best_mean(F&& f, int count) {
    using Clock = std::chrono::steady_clock;
    double best = 1e9;
    for (int round = 0; round < 7; ++round) {
        const auto start = Clock::now();
        for (int i = 0; i < count; ++i) f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count() / count);
    }
    return best;
}

// Runs `call` as the benchmark's body (its result, if any, kept from the optimiser) and reports
// its mean beside the floor.
template <class F>
void report_against_floor(benchmark::State& state, double floor, F&& call) {
    using Clock = std::chrono::steady_clock;
    std::int64_t runs = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        if constexpr (std::is_void_v<decltype(call())>) {
            call();
        } else {
            auto result = call();
            benchmark::DoNotOptimize(result);
        }
        ++runs;
    }
    const double mean = std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(runs);
    state.counters["floor_us"] = floor * 1e6;
    state.counters["vs_floor"] = mean / floor;
}

}  // namespace varnix::bench
