// The post-expiry liveness proof and Stop during extended page-unavailable recovery on the fake
// platform. Floors measured in the same run: the raw liveness reads the assessment's rule asks for
// (the proof on a live page, goal <= 1.3x): two snapshots back to back and, while the page shows
// no change since the first, a confirmation snapshot 0.25 s later (up to five), which a live page
// whose quote did not tick between two immediate reads needs; the 0.25 s wait step (the time from
// Stop to the return of the extended recovery while it waits for its next slot, goal <= 0.3 s).
// On a frozen page the proof's total is printed (about 1.25 s of confirmation reads). A snapshot, a
// read of the finance row and a box read (the floor: the page's own layout) beside a Closed list
// of 1,000 trades, each against the same beside 10 (goal <= 1.2x): a long session's list on the
// page must not make each of its reads dearer.
#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/fake_platform_bench.hpp"
#include "browser/historyview/historyview.hpp"
#include "browser/historyview/historyview_internal.hpp"
#include "page/liveness.hpp"
#include "page/trade_history.hpp"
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

// Whether a run needed a confirmation decides most of its time (0.25 s against a few ms), and the
// page decides that, so each figure is also kept per mode.
void by_mode(const std::string& name, bool confirmed, Clock::time_point started) {
    bench::samples()[name + (confirmed ? " (confirmed)" : " (direct)")].push_back(
        std::chrono::duration<double, std::micro>(Clock::now() - started).count());
}

double mean_of(const std::vector<double>& values) {
    double sum = 0.0;
    for (double v : values) sum += v;
    return values.empty() ? 0.0 : sum / static_cast<double>(values.size());
}

// Raw reads in the assessment's order: before and after back to back, then, while nothing has
// changed since before, the confirmation delay and one more snapshot (at most the default checks).
void BM_raw_liveness_reads(benchmark::State& state) {
    auto& browser = test::ChromiumEnvironment::browser();
    test::call_platform(*page_tab, "startFeed", Json::array({{{"intervalMs", 20}}}));
    int confirmations = 0;
    bench::measure(state, "raw_liveness_reads", [&] {
        const auto started = Clock::now();
        const int earlier = confirmations;
        const Json before = capture_page_liveness_snapshot(browser);
        Json latest = capture_page_liveness_snapshot(browser);
        for (int check = 1; check <= DEFAULT_CONFIRMATION_CHECKS &&
                            compare_page_liveness_snapshots(before, latest)["status"] == "potentially_stale";
             ++check) {
            std::this_thread::sleep_for(std::chrono::duration<double>(DEFAULT_CONFIRMATION_DELAY_SECONDS));
            latest = capture_page_liveness_snapshot(browser);
            ++confirmations;
        }
        benchmark::DoNotOptimize(latest);
        by_mode("raw_liveness_reads", confirmations > earlier, started);
    });
    state.counters["confirmations"] = confirmations;
}

void BM_liveness_proof_live(benchmark::State& state) {
    test::call_platform(*page_tab, "startFeed", Json::array({{{"intervalMs", 20}}}));
    int confirmations = 0;
    int proofs = 0;
    bench::measure(state, "liveness_proof", [&] {
        const auto started = Clock::now();
        auto cycle = post_expiry_cycle();
        proofs += establish_post_expiry_freshness(*window, &cycle) ? 1 : 0;
        const auto checks = cycle.get("page_liveness").value("confirmation_checks", Json::array()).size();
        confirmations += static_cast<int>(checks);
        by_mode("liveness_proof", checks > 0, started);
    });
    state.counters["confirmations"] = confirmations;
    state.counters["proofs"] = proofs;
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

constexpr const char* CLOSED_CARDS = "document.querySelectorAll('.deals-list--closed .deals-list__item').length";

// The page's Closed list holds at least `count` trades: placed and closed on the platform's
// server in one page call, then shown by the page's next look at its account.
void fill_closed_list(int count) {
    page_tab->evaluate(std::string("(() => { const FP = window.FakePlatform; let have = ") + CLOSED_CARDS + ";"
                       " for (; have < " + std::to_string(count) + "; ++have) {"
                       "   const view = FP.serverCall('POST', '/fake/trades', {card: FP.newTrade({}, null)});"
                       "   FP.serverCall('POST', '/fake/trades/close', {orderId: view.orderId,"
                       "     card: FP.closedTrade(FP.newTrade({orderId: view.orderId}, null), {result: 'win'})});"
                       " } return have; })()");
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (page_tab->evaluate(CLOSED_CARDS).get<int>() < count) {
        if (Clock::now() > deadline) throw std::runtime_error("the Closed list did not fill");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// One liveness snapshot (the balance and the chart), and one read of the finance row (the
// newest trade's stake, payout and profit, as a cycle reads it before and after its order), beside
// a Closed list of `range(0)` trades: a long session's list must not make each read dearer.
void BM_reads_beside_closed_trades(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    // The feed at its own pace, as in a session (the proofs above run it fast).
    test::call_platform(*page_tab, "startFeed", Json::array({{{"intervalMs", 500}}}));
    fill_closed_list(count);
    auto& browser = test::ChromiumEnvironment::browser();
    const std::string beside = " beside " + std::to_string(count) + " closed";
    // Each read after the same pause, so that each finds what the page's ticks changed meanwhile.
    const auto timed = [&](const std::string& read, const auto& body) {
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        const auto started = Clock::now();
        body();
        bench::samples()[read + beside].push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - started).count());
    };
    bench::measure(state, "reads" + beside, [&] {
        timed("snapshot", [&] { benchmark::DoNotOptimize(capture_page_liveness_snapshot(browser)); });
        // The floor of the snapshot's growth: one box read, which makes the browser lay out what
        // the page changed since the last read (its feed ticks), as the snapshot's visibility checks do.
        timed("raw box read", [&] {
            benchmark::DoNotOptimize(page_tab->evaluate("document.querySelector('canvas').getBoundingClientRect().width"));
        });
        timed("finance row", [&] { benchmark::DoNotOptimize(read_current_trade_finance(browser, 1.0)); });
        // The Trades section's facts and the divider tab's state, as each settlement checks them.
        namespace detail = historyview::historyview_detail;
        timed("tab state",
              [&] { benchmark::DoNotOptimize(detail::_trade_history_navigation_state(browser, "closed")); });
        timed("divider tab",
              [&] { benchmark::DoNotOptimize(detail::_trade_divider_tab_active(browser, "closed")); });
        // The floor of the two above: a program that does nothing, with the same arguments.
        timed("empty program", [&] { benchmark::DoNotOptimize(detail::run_page_program(browser, "return 1;", {})); });
    });
    state.counters["closed_cards"] = page_tab->evaluate(CLOSED_CARDS).get<int>();
}

BENCHMARK(BM_raw_liveness_reads)->Iterations(30)->UseRealTime();
BENCHMARK(BM_liveness_proof_live)->Iterations(30)->UseRealTime();
BENCHMARK(BM_reads_beside_closed_trades)->Arg(10)->Arg(1000)->Iterations(30)->UseRealTime();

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
            // The snapshot reads the Closed list's newest row through the trade-history backend.
            PageComponents components;
            components.client = make_page_client_component();
            components.trade_history = historyview::make_trade_history_component();
            register_page_components(components);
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
            std::printf("\n%-20s %12s %12s\n", "call", "median_us", "p90_us");
            for (const char* name : {"raw_liveness_reads", "liveness_proof"}) {
                std::printf("%-20s %12.1f %12.1f\n", name, bench::median(name),
                            bench::percentile(bench::samples()[name], 0.9));
            }
            bench::print_ratio("liveness_proof", "raw_liveness_reads", 1.3);
            for (const char* mode : {" (direct)", " (confirmed)"}) {
                const std::string proof = std::string("liveness_proof") + mode;
                const std::string raw = std::string("raw_liveness_reads") + mode;
                if (bench::samples()[proof].empty() || bench::samples()[raw].empty()) continue;
                const double floor = bench::median(raw);
                std::printf("%-32s runs %2zu / %2zu, median %10.1f / %10.1f us: %.2fx\n", mode,
                            bench::samples()[proof].size(), bench::samples()[raw].size(), bench::median(proof), floor,
                            floor > 0 ? bench::median(proof) / floor : 0.0);
            }
            const double mean_floor = mean_of(bench::samples()["raw_liveness_reads"]);
            std::printf("means: %.1f / %.1f us: %.2fx\n", mean_of(bench::samples()["liveness_proof"]), mean_floor,
                        mean_floor > 0 ? mean_of(bench::samples()["liveness_proof"]) / mean_floor : 0.0);
            for (const char* read :
                 {"snapshot", "raw box read", "finance row", "tab state", "divider tab", "empty program"}) {
                const std::string name = read;
                std::printf("%-12s beside 10 closed %10.1f us, beside 1000 closed %10.1f us\n", read,
                            bench::median(name + " beside 10 closed"), bench::median(name + " beside 1000 closed"));
                bench::print_ratio(name + " beside 1000 closed", name + " beside 10 closed", 1.2);
            }
            frozen_proof_total();
            print_trials("stop with wake:", true);
            print_trials("stop, flag only:", false);
        });
}
