// Cost of one market-data read over the raw CDP round trip, on one headless Chromium and the fake
// platform.
//
// Figures (median and p99 over 1000 calls each, the three calls interleaved in every iteration so
// that a change in machine load touches them alike):
//   round trip     Runtime.evaluate of "1" through the CDP client: the floor
//   script call    a trivial in-page function through the page client (Runtime.callFunctionOn)
//   chart read     read_chart_quote_data (selector argument, one script run, record parse)
// Goal: the chart read within 2x of the round trip measured in the same run (one round trip).
//
// Where the time went: the read's record used to cross the protocol as a deep-serialised object
// tree, which cost more than the round trip itself; it now travels as one JSON text and is parsed
// here. What remains above the floor is the program's own run in the page and its source sent
// with every call.
#include <chrono>
#include <cstdio>
#include <string>

#include "bench/fake_platform_bench.hpp"
#include "bench/latency.hpp"

#include "browser/pageclient/varnix_page.hpp"
#include "page/market_data.hpp"
#include "tests/support/chromium_environment.hpp"

namespace {

using varnix::bench::samples;
using varnix::bench::timed;
constexpr int ITERATIONS = 1000;

void BM_ChartReadOverRoundTrip(benchmark::State& state) {
    auto tab = varnix::test::ChromiumEnvironment::tab();
    auto& browser = varnix::test::ChromiumEnvironment::browser();
    for (const char* name : {"round trip", "script call", "chart read"})
        samples()[name].clear();
    for (auto _ : state) {
        timed("round trip", [&] { benchmark::DoNotOptimize(tab.evaluate("1")); });
        timed("script call", [&] { benchmark::DoNotOptimize(varnix::VarnixPage(browser).execute("return 1;")); });
        timed("chart read", [&] {
            auto data = varnix::read_chart_quote_data(browser);
            if (!data || !data->chartPrice) state.SkipWithError("chart read returned no price");
            benchmark::DoNotOptimize(data);
        });
    }
    state.counters["floor_median_us"] = varnix::bench::median("round trip");
    state.counters["read_median_us"] = varnix::bench::median("chart read");
}

BENCHMARK(BM_ChartReadOverRoundTrip)->Iterations(ITERATIONS)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return varnix::bench::run_fake_platform_benchmarks(
        argc, argv, "chart_quote_read_bench",
        [](const varnix::cdp::Tab&) {},
        [] {
            varnix::bench::print_latency_table({"round trip", "script call", "chart read"});
            varnix::bench::print_ratio("script call", "round trip", 2.00);
            varnix::bench::print_ratio("chart read", "round trip", 2.00);
        });
}
