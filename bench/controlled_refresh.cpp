// The controlled refresh and the connection-stability gate on the fake platform. Floors measured
// in the same run: a raw reload through the CDP client followed by a poll of the trade-panel texts
// every 50 ms (the refresh, goal <= 1.2x); one panel read and two raw liveness snapshots (one
// health observation with the connectivity answer injected, goal <= 1.5x); an atomic load (the
// gate while the monitor lets orders through: one flag test).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "bench/fake_platform_bench.hpp"
#include "page/controls.hpp"
#include "page/liveness.hpp"
#include "recovery/connection_stability.hpp"
#include "recovery/controlled_refresh.hpp"
#include "recovery/testing/recovery_test_window.hpp"

namespace {

using namespace varnix;
using Json = nlohmann::ordered_json;

// A function body: the trade panel's payout and time texts both shown.
constexpr const char* PANEL_TEXTS_READY = R"(
  const payout = document.querySelector('.value__val-start');
  const time = document.querySelector('.block--expiration-inputs .value__val');
  return Boolean(payout && payout.textContent.trim() && time && time.textContent.trim());
)";

test::RecoveryTestWindow* window = nullptr;

void wait_ready(const cdp::Tab& tab) {
    for (int i = 0; i < 400; ++i) {
        try {
            if (tab.evaluate("document.documentElement.dataset.platformReady === 'true'") == true) return;
        } catch (const std::exception&) {
            // The document is being replaced.
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

void BM_raw_reload_and_poll(benchmark::State& state) {
    const auto tab = test::ChromiumEnvironment::tab();
    bench::measure(state, "raw_reload", [&] {
        tab.reload();
        for (int polls = 0; polls < 200; ++polls) {
            try {
                if (tab.run_script(PANEL_TEXTS_READY).value == true) break;
            } catch (const std::exception&) {
                // The document is being replaced.
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    wait_ready(tab);
}

void BM_controlled_refresh(benchmark::State& state) {
    const auto tab = test::ChromiumEnvironment::tab();
    bench::measure(state, "refresh", [&] {
        refresh_varnix_after_failed_check(*window, "place_trade", "bench", 5.0);
    });
    wait_ready(tab);
}

void BM_panel_and_two_snapshots(benchmark::State& state) {
    auto& browser = test::ChromiumEnvironment::browser();
    bench::measure(state, "raw_observation", [&] {
        wait_for_trade_configuration_ready(browser, 1.0);
        benchmark::DoNotOptimize(capture_page_liveness_snapshot(browser));
        benchmark::DoNotOptimize(capture_page_liveness_snapshot(browser));
    });
}

void BM_health_observation(benchmark::State& state) {
    bench::measure(state, "observation", [&] {
        // One retained failure keeps the monitor blocking, so each call observes.
        window->monitor->reset();
        window->monitor->record_failure("bench");
        benchmark::DoNotOptimize(observe_connection_stability_health(*window));
    });
    window->monitor->reset();
}

std::atomic<bool> flag{false};

void BM_atomic_load(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(flag.load());
}

void BM_gate_open(benchmark::State& state) {
    window->monitor->reset();
    for (auto _ : state) benchmark::DoNotOptimize(wait_for_connection_stability_before_new_trade(*window));
}

BENCHMARK(BM_raw_reload_and_poll)->Iterations(15)->UseRealTime();
BENCHMARK(BM_controlled_refresh)->Iterations(15)->UseRealTime();
BENCHMARK(BM_panel_and_two_snapshots)->Iterations(40)->UseRealTime();
BENCHMARK(BM_health_observation)->Iterations(40)->UseRealTime();
BENCHMARK(BM_atomic_load);
BENCHMARK(BM_gate_open);

}  // namespace

int main(int argc, char** argv) {
    std::unique_ptr<test::RecoveryTestWindow> owned;
    return bench::run_fake_platform_benchmarks(
        argc, argv, "controlled_refresh",
        [&](const cdp::Tab&) {
            owned = std::make_unique<test::RecoveryTestWindow>();
            // A long healthy span: every observation stays inside the held gate.
            owned->monitor = std::make_unique<ConnectionStabilityMonitor>(ConnectionStabilityPolicy{90.0, 1, 1e9, 0.1});
            window = owned.get();
            test::configure_recovery_for(*window);
        },
        [] {
            std::printf("\n%-16s %12s %12s\n", "call", "median_us", "p90_us");
            for (const char* name : {"raw_reload", "refresh", "raw_observation", "observation"}) {
                std::printf("%-16s %12.1f %12.1f\n", name, bench::median(name),
                            bench::percentile(bench::samples()[name], 0.9));
            }
            bench::print_ratio("refresh", "raw_reload", 1.2);
            bench::print_ratio("observation", "raw_observation", 1.5);
            std::printf("gate while open: see BM_gate_open beside BM_atomic_load (ns per call)\n");
        });
}
