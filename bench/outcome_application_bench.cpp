// Outcome application of a verified cycle (goal: within 1x of one snapshot() of the same cycle: it
// reads no page and copies no record beyond the selected state). The cycle is the full settled
// record of the session fixture with its three projected states; the floor is its snapshot().
#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench/floor_timing.hpp"
#include "trading/session/outcome_application.hpp"
#include "trading/session/settlement_cycle_fixture.hpp"

namespace {

using Json = nlohmann::ordered_json;

Json projected_state(const char* outcome, double balance, double stake) {
    return Json{{"outcome", outcome},       {"profit", 0.0},          {"current_balance", balance},
                {"trade_amount", stake},    {"num_losses", 0},        {"num_cons_losses", 0},
                {"martingale_steps", 0},    {"total_profit", 0.0},    {"total_loss", 0.0},
                {"trade_type", "put"},      {"is_auto_paused", false}, {"is_auto_stopped", false},
                {"requires_pause_status", false}};
}

varnix::SettlementCycle verified_cycle() {
    varnix::SettlementCycle cycle = varnix::testing_support::full_settlement_cycle();
    cycle.update(Json{{"precomputed_outcomes", Json{{"loss", projected_state("loss", 97.5, 5.22)},
                                                    {"win", projected_state("win", 102.3, 2.5)},
                                                    {"draw", projected_state("draw", 100.0, 2.5)}}},
                      {"trade_result", Json{{"outcome", "win"}, {"verified", true}}},
                      {"outcome", "win"},
                      {"result_verified", true},
                      {"profit", 2.3},
                      {"accounting_applied", false}});
    return cycle;
}

double snapshot_floor = 0;

void BM_UpdateInternalStatePhase(benchmark::State& state) {
    varnix::SettlementCycle cycle = verified_cycle();
    snapshot_floor = varnix::bench::best_mean([&] { benchmark::DoNotOptimize(cycle.snapshot()); }, 200);
    varnix::MoneyWindow window;
    window.current_balance = 100.0;
    window.starting_trade_capital = 100.0;
    window.trade_percent = 0.92;
    varnix::bench::report_against_floor(state, snapshot_floor, [&] {
        cycle.set("accounting_applied", false);
        varnix::update_internal_state_phase(window, cycle);
    });
}
BENCHMARK(BM_UpdateInternalStatePhase)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("update_internal_state_phase against one snapshot() of the cycle (goal <= 1.0x): see vs_floor; "
                "floor %.1f us\n",
                snapshot_floor * 1e6);
    return 0;
}
