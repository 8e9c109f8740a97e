// Latency figures shared by the browser benchmarks: each call is timed on the monotonic clock and
// reported as median and p99 beside a floor measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "tests/support/chromium_environment.hpp"

namespace varnix::bench {

// Microseconds per call, by figure name.
inline std::map<std::string, std::vector<double>>& samples() {
    static std::map<std::string, std::vector<double>> all;
    return all;
}

inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

inline double median(const std::string& name) { return percentile(samples()[name], 0.5); }

template <class F>
void measure(benchmark::State& state, const std::string& name, F call) {
    auto& out = samples()[name];
    out.clear();
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        call();
        out.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    state.counters["median_us"] = percentile(out, 0.5);
    state.counters["p99_us"] = percentile(out, 0.99);
}

// Times one call into the figure `name`, for benchmarks that interleave several calls.
template <class F>
void timed(const std::string& name, F&& call) {
    const auto t0 = std::chrono::steady_clock::now();
    call();
    samples()[name].push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
}

inline void print_latency_table(std::initializer_list<const char*> names) {
    std::printf("\n%-14s %10s %10s\n", "call", "median_us", "p99_us");
    for (const char* name : names) {
        std::printf("%-14s %10.1f %10.1f\n", name, median(name), percentile(samples()[name], 0.99));
    }
}

// A goal of 0 prints the ratio alone.
inline void print_ratio(const std::string& name, const std::string& floor, double goal) {
    const double base = median(floor);
    const double ratio = base > 0 ? median(name) / base : 0.0;
    if (goal > 0) {
        std::printf("%s / %s: %.2fx (goal <= %.2f)\n", name.c_str(), floor.c_str(), ratio, goal);
    } else {
        std::printf("%s / %s: %.2fx\n", name.c_str(), floor.c_str(), ratio);
    }
}

// Starts the one headless Chromium of the program, runs `prepare`, the registered benchmarks and
// `report`, and always ends the browser. Returns the process exit code.
inline int run_browser_benchmarks(int argc, char** argv, const char* program, const std::function<void()>& prepare,
                                  const std::function<void()>& report) {
    test::ChromiumEnvironment::start();
    int rc = 0;
    try {
        test::ChromiumEnvironment::browser();  // fails here if the browser did not start
        prepare();
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        report();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", program, e.what());
        rc = 1;
    }
    test::ChromiumEnvironment::stop();
    return rc;
}

}  // namespace varnix::bench
