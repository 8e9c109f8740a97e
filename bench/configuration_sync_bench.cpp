// Cost of a configuration sync pass and of selecting a period, each against the page reads or the
// facade call it rests on, on one headless Chromium and the fake platform.
//
// Figures (median and p99 over 100 calls each; a program call and its floor alternate in every
// iteration, so that a change in machine load touches them alike):
//   raw reads      the facade's read of the trade configuration and one of the time control's text
//   sync pass      sync_trade_configuration on a page that already qualifies (payout and M1 shown)
//   raw select     the facade's select_timeframe_label for the period's labels
//   select period  _select_timeframe_by_period (the same click, the label normalised)
// Goals: sync pass <= 1.3x raw reads; select period <= 1.3x raw select.
#include <string>

#include "bench/fake_platform_bench.hpp"
#include "bench/latency.hpp"

#include "browser/tradeform/tradeform.hpp"
#include "page/trade_configuration.hpp"
#include "trading/session/trade_configuration_sync.hpp"

namespace {

using Json = nlohmann::ordered_json;
using varnix::bench::samples;
using varnix::bench::timed;
constexpr int ITERATIONS = 100;

void BM_QualifiedSyncPass(benchmark::State& state) {
    auto& browser = varnix::test::ChromiumEnvironment::browser();
    for (const char* name : {"raw reads", "sync pass"}) samples()[name].clear();
    varnix::TradeSessionPayoutState gate(0.92);
    varnix::TradeConfigurationSyncRequest request;
    request.bot_plan = "kelda";
    request.default_payout = 0.92;
    request.default_period = "M1";
    request.current_trade_payout = 0.92;
    request.current_period = "M1";
    request.table = varnix::standard_time_periods();
    request.payout_gate = &gate;
    const varnix::PayoutDecisionDialogs no_dialogs;
    for (auto _ : state) {
        timed("raw reads", [&] {
            benchmark::DoNotOptimize(varnix::read_trade_configuration_state(browser, varnix::TRADE_CONFIGURATION_TIMEOUT));
            benchmark::DoNotOptimize(varnix::current_trade_time_text(browser));
        });
        timed("sync pass", [&] {
            const auto result = varnix::sync_trade_configuration(browser, no_dialogs, request);
            if (result.status != varnix::ConfigurationSyncStatus::QUALIFIED) state.SkipWithError("not qualified");
        });
    }
    state.counters["floor_median_us"] = varnix::bench::median("raw reads");
    state.counters["sync_median_us"] = varnix::bench::median("sync pass");
}

void BM_SelectPeriod(benchmark::State& state) {
    auto& browser = varnix::test::ChromiumEnvironment::browser();
    for (const char* name : {"raw select", "select period"}) samples()[name].clear();
    const varnix::PeriodTable& table = varnix::standard_time_periods();
    int step = 0;
    for (auto _ : state) {
        // Each call clicks a period the page does not show yet.
        const bool even = step++ % 2 == 0;
        timed("raw select", [&] {
            benchmark::DoNotOptimize(varnix::select_timeframe_label(
                browser, even ? std::set<std::string>{"M5", "00:05:00"} : std::set<std::string>{"M3", "00:03:00"}));
        });
        timed("select period", [&] {
            if (!varnix::_select_timeframe_by_period(browser, even ? "M1" : "M30", table)) {
                state.SkipWithError("nothing selected");
            }
        });
    }
    state.counters["floor_median_us"] = varnix::bench::median("raw select");
    state.counters["select_median_us"] = varnix::bench::median("select period");
}

BENCHMARK(BM_QualifiedSyncPass)->Iterations(ITERATIONS)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SelectPeriod)->Iterations(ITERATIONS)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return varnix::bench::run_fake_platform_benchmarks(
        argc, argv, "configuration_sync_bench",
        [](const varnix::cdp::Tab&) {
            varnix::PageComponents components;
            components.client = varnix::make_page_client_component();
            components.trade_configuration = std::make_shared<const varnix::TradeConfigurationComponent>(
                varnix::tradeform::make_trade_configuration_component());
            varnix::register_page_components(components);
        },
        [] {
            varnix::bench::print_latency_table({"raw reads", "sync pass", "raw select", "select period"});
            varnix::bench::print_ratio("sync pass", "raw reads", 1.30);
            varnix::bench::print_ratio("select period", "raw select", 1.30);
        });
}
