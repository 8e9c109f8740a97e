// The post-expiry liveness proof and Stop during extended page-unavailable recovery on the fake
// platform. Floors measured in the same run: two raw liveness snapshots (the proof on a live page,
// goal <= 1.3x); the 0.25 s wait step (the time from Stop to the return of the extended recovery
// while it waits for its next slot, goal <= 0.3 s). On a frozen page the proof's total is printed
// (about 1.25 s of confirmation reads).
#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench/fake_platform_bench.hpp"
#include "page/liveness.hpp"
#include "recovery/page_unavailable_recovery.hpp"
#include "recovery/recovery_operations.hpp"
#include "recovery/settlement_freshness.hpp"
#include "recovery/testing/recovery_test_window.hpp"
#include "trading/session/submitted_trade_identity.hpp"
#include "trading/session/trade_integrity.hpp"
#include "trading/tradeworks/chart_quote_admission.hpp"

namespace {

using namespace varnix;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

test::RecoveryTestWindow* window = nullptr;
cdp::Tab* page_tab = nullptr;

SettlementCycle post_expiry_cycle() {
    SettlementCycle cycle(Json{{"trade_id", "T"},
                               {"expected_expiry_monotonic", 1.0},
                               {"phase", "settlement"},
                               {"lifecycle_phase", LIFECYCLE_POST_EXPIRY_SETTLEMENT}});
    cycle.set("settlement_freshness", Json{{"epoch", 0}});
    return cycle;
}

void BM_two_raw_snapshots(benchmark::State& state) {
    auto& browser = test::ChromiumEnvironment::browser();
    test::call_platform(*page_tab, "startFeed", Json::array({{{"intervalMs", 20}}}));
    bench::measure(state, "raw_snapshots", [&] {
        benchmark::DoNotOptimize(capture_page_liveness_snapshot(browser));
        benchmark::DoNotOptimize(capture_page_liveness_snapshot(browser));
    });
}

void BM_liveness_proof_live(benchmark::State& state) {
    test::call_platform(*page_tab, "startFeed", Json::array({{{"intervalMs", 20}}}));
    bench::measure(state, "liveness_proof", [&] {
        auto cycle = post_expiry_cycle();
        benchmark::DoNotOptimize(establish_post_expiry_freshness(*window, &cycle));
    });
}

void frozen_proof_total() {
    test::call_platform(*page_tab, "stopFeed");
    page_tab->evaluate("window.FakePlatform.freezeClock(true)");
    auto cycle = post_expiry_cycle();
    const auto start = Clock::now();
    establish_post_expiry_freshness(*window, &cycle);
    const double total = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("frozen page: %s after %.3f s (%zu confirmation reads)\n",
                cycle.get("page_liveness").value("status", "?").c_str(), total,
                cycle.get("page_liveness").value("confirmation_checks", Json::array()).size());
    page_tab->evaluate("window.FakePlatform.freezeClock(false)");
}

// Stop pressed while the extended recovery waits for its next slot: seconds until it returns.
double stop_latency(bool wake) {
    window->controller = std::make_unique<PageUnavailableRecoveryController>();
    window->page.reset();
    window->stop_requested_flag = false;
    window->controller->confirm("bench:page:1");
    window->page.recovery_active = true;
    Clock::time_point returned;
    std::thread worker([&] {
        run_extended_page_unavailable_recovery(*window);
        returned = Clock::now();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + std::rand() % 200));
    const auto stopped = Clock::now();
    window->stop_requested_flag = true;
    if (wake) window->page.wake();
    worker.join();
    return std::chrono::duration<double>(returned - stopped).count();
}

void print_trials(const char* name, bool wake) {
    std::vector<double> trials;
    for (int i = 0; i < 20; ++i) trials.push_back(stop_latency(wake));
    std::sort(trials.begin(), trials.end());
    std::printf("%-28s median %.3f s  max %.3f s  (goal <= 0.300 s, floor: the 0.25 s step)\n", name,
                trials[trials.size() / 2], trials.back());
}

BENCHMARK(BM_two_raw_snapshots)->Iterations(30)->UseRealTime();
BENCHMARK(BM_liveness_proof_live)->Iterations(30)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    std::unique_ptr<test::RecoveryTestWindow> owned;
    return bench::run_fake_platform_benchmarks(
        argc, argv, "page_liveness",
        [&](const cdp::Tab& tab) {
            static cdp::Tab kept = tab;
            page_tab = &kept;
            owned = std::make_unique<test::RecoveryTestWindow>();
            window = owned.get();
            test::configure_recovery_for(*window);
            ConnectionRecoveryDependencies real;
            real.normalize_react_chart_quote_sample = [](const Json& candidate, const std::optional<std::string>& asset) {
                return normalize_react_chart_quote_sample(candidate, asset ? Json(*asset) : Json(nullptr));
            };
            real.page_availability_probe = [](BrowserSession&, bool, const Json&, std::optional<double>) {
                return Json{{"status", "target_application_unavailable"}};
            };
            configure_connection_recovery_dependencies(real);
            bind_settlement_freshness_operations(window->operations);
            window->stream = std::make_unique<SessionMarketObservationStream>();
            window->stream->reset("session-1");
            window->stream->ensure_current_asset("EURUSD");
            window->observation_asset = "EURUSD";
        },
        [] {
            std::printf("\n%-16s %12s %12s\n", "call", "median_us", "p90_us");
            for (const char* name : {"raw_snapshots", "liveness_proof"}) {
                std::printf("%-16s %12.1f %12.1f\n", name, bench::median(name),
                            bench::percentile(bench::samples()[name], 0.9));
            }
            bench::print_ratio("liveness_proof", "raw_snapshots", 1.3);
            frozen_proof_total();
            print_trials("stop with wake:", true);
            print_trials("stop, flag only:", false);
        });
}
