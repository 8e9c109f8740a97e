// The stability monitor on its hot path: `record` of one quote into a full window (500 samples,
// history filling) beside a floor doing the same snapshot arithmetic on plain doubles (no records,
// no lock, no copies); the exact deviation of 500 values beside a two-pass one; and the copy time
// and memory of a full history (7,200 entries).
// Goals: record median <= 250 us and <= 2x the floor; exact deviation <= 60 us; history copy
// <= 20 ms holding <= 40 MB.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <span>
#include <vector>

#include "analysis/steadiness/market_stability.hpp"
#include "foundation/number_rules.hpp"

namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
// At 0.05 s between quotes, 500 samples span 499 * 0.05 = 24.95 s.
constexpr int kWindow = 500;

// Both the monitor's quotes and the floor's window take their prices from here, so the two timings
// work on the same series.
double price_at(int i) { return 1.08500 + 0.0002 * std::sin(i * 0.37) + 0.00001 * (i % 7); }

// The time step matches the one used in `BM_FloorArithmetic`; change both together or the
// comparison no longer runs on equal input.
json quote_at(int i) {
    return json{{"price", price_at(i)},       {"local_time", 1000.0 + 0.05 * i}, {"chart_symbol", "EUR/USD OTC"},
                {"captured_at", 1.7e12 + i}, {"broker_time", "12:00:00"},      {"broker_zone", "UTC+2"},
                {"price_source", "chart_quote"}, {"usable", true},             {"price_text", "1.08512"}};
}

// Holds raw timings and sorts them only when a percentile is asked for, so recording stays a plain
// append.
struct Figures {
    std::vector<double> values;
    double median() const { return at(0.5); }
    double p99() const { return at(0.99); }
    // The index is rounded down without interpolation: for 3000 values, p = 0.5 reads sorted index
    // 1499 and p = 0.99 reads index 2969. An empty set gives 0.
    double at(double p) const {
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
    }
};

// The benchmarks fill these results and `main` reads them after the run.
Figures record_figures, floor_figures, exact_figures, two_pass_figures;
double history_copy_ms = 0.0;
double history_megabytes = 0.0;

// The result of `call` is not kept here, so callers wrap their work in `DoNotOptimize` to stop the
// compiler from removing it.
template <class F>
double micros(F&& call) {
    const auto t0 = Clock::now();
    call();
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// The snapshot's arithmetic over plain numbers.
double floor_snapshot(const std::vector<std::pair<double, double>>& window) {
    // The window needs at least two entries, since everything below works on n - 1 changes.
    // Sorting a copy leaves the caller's window untouched and makes the copy part of the timed
    // work.
    std::vector<std::pair<double, double>> ordered = window;
    // A stable sort keeps quotes with equal times in arrival order, which decides the sign of the
    // change between them.
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const std::size_t n = ordered.size();
    // One scale for all changes makes them add up to the scaled net move. The 1e-12 minimum
    // prevents division by zero when both end prices are zero.
    const double scale = std::max({std::fabs(ordered.front().second), std::fabs(ordered.back().second), 1e-12});
    std::vector<double> changes(n - 1);
    std::vector<double> distances(n - 1);
    for (std::size_t k = 1; k < n; ++k) {
        changes[k - 1] = (ordered[k].second - ordered[k - 1].second) / scale;
        distances[k - 1] = std::fabs(changes[k - 1]);
    }
    const double path = varnix::compensated_sum(distances);
    const double observed = ordered.back().first - ordered.front().first;
    const double rate = path / std::max(observed, 1e-9);
    // The first two thirds form the baseline: 500 entries give 499 changes, split into 332 and
    // 167. The minimum of 1 keeps the baseline from being empty.
    const std::size_t split = std::max<std::size_t>(1, 2 * (n - 1) / 3);
    const double all = varnix::exact_population_stdev(changes);
    const double baseline = varnix::exact_population_stdev(std::span<const double>(changes.data(), split));
    const double recent =
        varnix::exact_population_stdev(std::span<const double>(changes.data() + split, changes.size() - split));
    // The small term on both sides turns two flat parts into a ratio of 1 instead of 0 / 0.
    const double ratio = (recent + 1e-12) / (baseline + 1e-12);
    int flips = 0;
    int previous = 0;
    for (const double r : changes) {
        // A zero change is skipped without clearing `previous`, so up, flat, down still counts as
        // one flip.
        if (r == 0.0) continue;
        const int sign = r > 0 ? 1 : -1;
        if (previous != 0 && sign != previous) ++flips;
        previous = sign;
    }
    // The net move is divided by `scale` because `path` is already scaled. Up 3 and then down 1
    // gives 2 / 4 = 0.5, while a move in one direction gives about 1.
    const double efficiency = std::fabs(ordered.back().second - ordered.front().second) / scale / std::max(path, 1e-12);
    // Every intermediate figure enters the result, so none of the arithmetic can be dropped as
    // unused.
    return 0.25 * (1 - std::min(1.0, rate / 0.002)) + 0.3 * (1 - std::min(1.0, all / 0.0012)) +
           0.2 * std::min(1.0, efficiency) + 0.15 * flips + 0.1 * std::min(1.0, ratio);
}

void BM_RecordIntoFullWindow(benchmark::State& state) {
    varnix::MarketStabilityMonitor monitor;
    int i = 0;
    // The window is filled before timing starts. `i` then carries on from 500, so the timed quotes
    // continue the same time sequence.
    for (; i < kWindow; ++i) monitor.record(quote_at(i));
    for (auto _ : state) {
        // The quote is built outside `micros`, which leaves only `record` in the figure.
        const json quote = quote_at(i++);
        record_figures.values.push_back(micros([&] { benchmark::DoNotOptimize(monitor.record(quote)); }));
    }
}

void BM_FloorArithmetic(benchmark::State& state) {
    std::vector<std::pair<double, double>> window;
    int i = 0;
    for (; i < kWindow; ++i) window.emplace_back(1000.0 + 0.05 * i, price_at(i));
    for (auto _ : state) {
        // Dropping the oldest entry and adding a new one keeps the window at 500, and both steps
        // stay outside the timed part.
        window.erase(window.begin());
        window.emplace_back(1000.0 + 0.05 * i, price_at(i));
        ++i;
        floor_figures.values.push_back(micros([&] { benchmark::DoNotOptimize(floor_snapshot(window)); }));
    }
}

void BM_Deviation(benchmark::State& state) {
    std::vector<double> values;
    for (int i = 0; i < kWindow; ++i) values.push_back(price_at(i));
    for (auto _ : state) {
        // Both methods run on the same values within one iteration, so slow phases of the machine
        // tend to affect the two figures alike.
        exact_figures.values.push_back(
            micros([&] { benchmark::DoNotOptimize(varnix::exact_population_stdev(values)); }));
        two_pass_figures.values.push_back(micros([&] {
            const double mean = std::accumulate(values.begin(), values.end(), 0.0) / kWindow;
            double squares = 0.0;
            for (const double v : values) squares += (v - mean) * (v - mean);
            benchmark::DoNotOptimize(std::sqrt(squares / kWindow));
        }));
    }
}

void BM_FullHistoryCopy(benchmark::State& state) {
    // `uordblks` counts the bytes in use by the allocator. The monitor is created on the heap
    // after this reading so that the object itself is included in the difference.
    const std::size_t before = mallinfo2().uordblks;
    auto monitor = std::make_unique<varnix::MarketStabilityMonitor>(60.0, 500, 0.0, 7200);
    // The loop count equals the 7200 passed to the constructor; keep the two in step.
    for (int i = 0; i < 7200; ++i) monitor->record(quote_at(i));
    history_megabytes = static_cast<double>(mallinfo2().uordblks - before) / 1e6;
    Figures copies;
    for (auto _ : state) {
        json copy;  // released outside the timed part: the figure is the copy
        copies.values.push_back(micros([&] { copy = monitor->history(); }));
        benchmark::DoNotOptimize(copy);
    }
    history_copy_ms = copies.median() / 1000.0;
}

// A fixed iteration count spares the library its search for one, which would call the body several
// times and append extra samples to the shared figures. With 3000 samples, 30 lie above the p99
// index.
BENCHMARK(BM_RecordIntoFullWindow)->Iterations(3000);
BENCHMARK(BM_FloorArithmetic)->Iterations(3000);
BENCHMARK(BM_Deviation)->Iterations(3000);
BENCHMARK(BM_FullHistoryCopy)->Iterations(10);

}  // namespace

// The table is printed after the run because the percentiles need the complete sample sets, which
// the library's own report does not hold.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\n%-34s %10s %10s\n", "figure", "median_us", "p99_us");
    std::printf("%-34s %10.1f %10.1f\n", "record into a full window", record_figures.median(), record_figures.p99());
    std::printf("%-34s %10.1f %10.1f\n", "floor: same arithmetic, doubles", floor_figures.median(), floor_figures.p99());
    std::printf("%-34s %10.2f   (goal <= 2, median <= 250 us)\n", "ratio record / floor",
                record_figures.median() / floor_figures.median());
    std::printf("%-34s %10.1f %10.1f\n", "exact deviation of 500", exact_figures.median(), exact_figures.p99());
    std::printf("%-34s %10.1f %10.1f\n", "two-pass deviation of 500", two_pass_figures.median(), two_pass_figures.p99());
    std::printf("%-34s %10.1f   (goal exact <= 60 us)\n", "ratio exact / two-pass",
                exact_figures.median() / two_pass_figures.median());
    std::printf("%-34s %10.2f ms (goal <= 20 ms)\n", "history() of 7,200 entries", history_copy_ms);
    std::printf("%-34s %10.1f MB (goal <= 40 MB)\n", "memory of the full monitor", history_megabytes);
    return 0;
}
