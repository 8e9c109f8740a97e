// The next-direction projection and the entry gate against their floors, measured in the same run:
// - project_next_trade_direction for the loss, win and draw states of one order (Oscillate, the
//   trade-result strategy) against the three outcome-rule calls it makes, made alone (goal: at
//   most 1.2x: the projection copies neither the states nor the cycle);
// - entry_gate_phase as shipped (whipsaw protection off) against one read of the window's flag and
//   a copy of the record it returns (goal: at most 1x: it reads no page).
// Besides the mean over the benchmark's iterations against the floor's best round (`vs_floor`),
// each operation is also timed like its floor, best of the same rounds (`vs_floor_best`), which a
// busy machine distorts less.
// The gate times itself into `entry_gate_time`: two reads of the steady clock that the floor does
// not make. They are timed alone (`clock_reads_us`) and the gate is shown without them beside the
// same floor (`vs_floor_best_without_clock_reads`).
// The record the gate returns holds that time, which the floor's copy only copies. A second floor
// also produces it: the flag read and the copy between two clock reads, their difference written
// where the record keeps it (`floor_with_time_us`, `vs_floor_with_time`, `vs_floor_with_time_best`).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "bench/floor_timing.hpp"
#include "analysis/directionpick/direction_rules.hpp"
#include "trading/cycle/direction_window.hpp"
#include "trading/cycle/entry_gate_phase.hpp"
#include "trading/cycle/next_direction.hpp"

namespace {

using Json = nlohmann::ordered_json;

using varnix::bench::best_mean;
using varnix::bench::report_against_floor;

Json outcome_state(const char* outcome) {
    return Json{{"outcome", outcome},   {"profit", 0.0},          {"current_balance", 49.0},
                {"trade_amount", 2.0},  {"num_losses", 1},        {"num_cons_losses", 1},
                {"martingale_steps", 1}, {"total_profit", 0.0},   {"total_loss", 1.0},
                {"trade_type", "call"}, {"is_auto_paused", false}, {"is_auto_stopped", false},
                {"requires_pause_status", false}, {"pause_mode", nullptr}, {"market_meter_direction", nullptr},
                {"market_meter_profile", nullptr}, {"price_trace", nullptr}, {"stop_reason", nullptr}};
}

// Filled in place: a direction window is bound to its values and is not copied.
void fill_bench_window(varnix::DirectionWindow& window) {
    window.trade_style = "Oscillate";
    window.direction_strategy = "Trade Result";
    window.uniform = [] { return 0.25; };
    window.operations.normalize_direction_strategy = [](const Json&) { return std::string("trade_result"); };
    window.operations.whipsaw_protection_is_enabled = [] { return false; };
    window.trade_amount = 1.0;
}

void BM_ProjectNextTradeDirection(benchmark::State& state) {
    varnix::DirectionWindow window;
    fill_bench_window(window);
    Json states[] = {outcome_state("loss"), outcome_state("win"), outcome_state("draw")};
    const Json current = "call";
    const varnix::UniformSource uniform = window.uniform;
    const double floor = best_mean(
        [&] {
            for (Json& s : states) benchmark::DoNotOptimize(varnix::next_direction_from_trade_outcome_popup(current, s, uniform));
        },
        20000);
    const auto project = [&] {
        for (Json& s : states) varnix::project_next_trade_direction(window, s, current);
        benchmark::DoNotOptimize(states);
    };
    report_against_floor(state, floor, project);
    state.counters["vs_floor_best"] = best_mean(project, 20000) / floor;
}
BENCHMARK(BM_ProjectNextTradeDirection)->Unit(benchmark::kMicrosecond);

void BM_EntryGateAsShipped(benchmark::State& state) {
    varnix::DirectionWindow window;
    fill_bench_window(window);
    const Json returned = varnix::entry_gate_phase(window);
    const double floor = best_mean(
        [&] {
            benchmark::DoNotOptimize(window.operations.whipsaw_protection_is_enabled());
            Json copy = returned;
            benchmark::DoNotOptimize(copy);
        },
        20000);
    const auto gate = [&] {
        Json record = varnix::entry_gate_phase(window);
        benchmark::DoNotOptimize(record);
    };
    // `timings` is the record's last key and `entry_gate_time` its only entry.
    const double floor_with_time = best_mean(
        [&] {
            const auto started = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(window.operations.whipsaw_protection_is_enabled());
            Json copy = returned;
            copy.back().front() = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            benchmark::DoNotOptimize(copy);
        },
        20000);
    report_against_floor(state, floor, gate);
    const double best = best_mean(gate, 20000);
    state.counters["vs_floor_best"] = best / floor;
    state.counters["floor_with_time_us"] = floor_with_time * 1e6;
    state.counters["vs_floor_with_time"] = state.counters["vs_floor"] * floor / floor_with_time;
    state.counters["vs_floor_with_time_best"] = best / floor_with_time;
    const double clock_reads = best_mean(
        [] {
            benchmark::DoNotOptimize(std::chrono::steady_clock::now());
            benchmark::DoNotOptimize(std::chrono::steady_clock::now());
        },
        20000);
    state.counters["clock_reads_us"] = clock_reads * 1e6;
    state.counters["vs_floor_best_without_clock_reads"] = (best - clock_reads) / floor;
}
BENCHMARK(BM_EntryGateAsShipped)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
