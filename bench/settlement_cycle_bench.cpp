// The cycle record against plain JSON (goals: a keyed write and read of an owned key with two
// views within 3x of the same on a plain ordered_json record; clone() within 2x and snapshot()
// within 1.5x of a deep copy of the record's plain snapshot). Each figure is printed beside its
// floor measured in the same run, for a full cycle: all five sections filled, 120 balance
// observations.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

#include "trading/session/settlement_cycle_fixture.hpp"

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Best nanoseconds per call over a few timed batches.
double best_ns(const std::function<void()>& call, int batch) {
    double best = 1e18;
    for (int run = 0; run < 15; ++run) {
        const auto start = Clock::now();
        for (int i = 0; i < batch; ++i) {
            call();
        }
        best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - start).count() / batch);
    }
    return best;
}

// The figures of the last run of each benchmark, printed once at the end.
struct Figures {
    double keyed_floor_ns = 0, keyed_ns = 0;
    double copy_floor_ns = 0, snapshot_ns = 0, clone_ns = 0;
};
Figures figures;

// closed_card_evidence is shown by the cycle and by its controller section.
const Json kEvidence = {{"asset", "EUR/USD"}, {"order_id", "77"}};

void BM_KeyedWriteAndRead(benchmark::State& state) {
    varnix::SettlementCycle cycle = varnix::testing_support::full_settlement_cycle();
    Json plain = cycle.snapshot();
    const auto plain_call = [&] {
        plain["closed_card_evidence"] = kEvidence;
        Json read = plain.at("closed_card_evidence");
        benchmark::DoNotOptimize(read);
    };
    const auto cycle_call = [&] {
        cycle.set("closed_card_evidence", kEvidence);
        Json read = cycle.at("closed_card_evidence");
        benchmark::DoNotOptimize(read);
    };
    const double floor = best_ns(plain_call, 2000);
    for (auto _ : state) {
        cycle_call();
    }
    const double figure = best_ns(cycle_call, 2000);
    state.counters["floor_ns"] = floor;
    state.counters["figure_ns"] = figure;
    state.counters["vs_floor"] = figure / floor;
    figures.keyed_floor_ns = floor;
    figures.keyed_ns = figure;
}
BENCHMARK(BM_KeyedWriteAndRead)->Unit(benchmark::kNanosecond);

void BM_CopyRecord(benchmark::State& state) {
    const varnix::SettlementCycle cycle = varnix::testing_support::full_settlement_cycle();
    const Json plain = cycle.snapshot();
    const auto deep_copy = [&] {
        Json copy = plain;
        benchmark::DoNotOptimize(copy);
    };
    const auto snapshot = [&] {
        Json copy = cycle.snapshot();
        benchmark::DoNotOptimize(copy);
    };
    const auto clone = [&] {
        varnix::SettlementCycle copy = cycle.clone();
        benchmark::DoNotOptimize(copy);
    };
    const double floor = best_ns(deep_copy, 50);
    for (auto _ : state) {
        clone();
    }
    const double snapshot_ns = best_ns(snapshot, 50);
    const double clone_ns = best_ns(clone, 50);
    state.counters["floor_us"] = floor / 1000;
    state.counters["snapshot_vs_floor"] = snapshot_ns / floor;
    state.counters["clone_vs_floor"] = clone_ns / floor;
    figures.copy_floor_ns = floor;
    figures.snapshot_ns = snapshot_ns;
    figures.clone_ns = clone_ns;
}
BENCHMARK(BM_CopyRecord)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const Figures& f = figures;
    std::printf("\nkeyed write+read of closed_card_evidence: %.0f ns; plain ordered_json (floor) %.0f ns; "
                "ratio %.2fx (goal <= 3)\n",
                f.keyed_ns, f.keyed_floor_ns, f.keyed_ns / f.keyed_floor_ns);
    std::printf("deep copy of the plain snapshot (floor): %.1f us\n", f.copy_floor_ns / 1000);
    std::printf("snapshot(): %.1f us; ratio %.2fx (goal <= 1.5)\n", f.snapshot_ns / 1000,
                f.snapshot_ns / f.copy_floor_ns);
    std::printf("clone(): %.1f us; ratio %.2fx (goal <= 2)\n", f.clone_ns / 1000, f.clone_ns / f.copy_floor_ns);
    return 0;
}
