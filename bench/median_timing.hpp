// The timing helpers of the benchmarks that run a long operation a few times: each run is timed in
// milliseconds into a named figure, and figures are compared by their medians.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace varnix::bench {

// Milliseconds per run, by figure name.
inline std::vector<double>& figures(const std::string& name) {
    static std::map<std::string, std::vector<double>> all;
    return all[name];
}

inline double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

inline double median_of(const std::string& name) { return median(figures(name)); }

// Runs `call` as the benchmark's body, each run timed into the figure `name`.
template <class F>
void measure(benchmark::State& state, const std::string& name, F call) {
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        call();
        figures(name).push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
}

}  // namespace varnix::bench
