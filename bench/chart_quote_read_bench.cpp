// Cost of one market-data read over the raw CDP round trip, on one headless Chromium and the fake
// platform.
//
// Figures (median and p99 over 1000 calls each):
//   round trip     Runtime.evaluate of "1" through the CDP client: the floor
//   chart read     read_chart_quote_data (selector argument, one script run, record parse)
// Goal: the chart read within 2x of the round trip measured in the same run (one round trip).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "browser/pageclient/varnix_page.hpp"
#include "page/market_data.hpp"
#include "page/page_components.hpp"
#include "tests/fake_platform/fake_platform_server.hpp"
#include "tests/support/chromium_environment.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int ITERATIONS = 1000;

std::map<std::string, std::vector<double>> samples;  // microseconds per call

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

template <class F>
void measure(benchmark::State& state, const std::string& name, F call) {
    auto& out = samples[name];
    out.clear();
    for (auto _ : state) {
        const auto t0 = Clock::now();
        call();
        out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    state.counters["median_us"] = percentile(out, 0.5);
    state.counters["p99_us"] = percentile(out, 0.99);
}

void BM_RoundTrip(benchmark::State& state) {
    auto tab = varnix::test::ChromiumEnvironment::tab();
    measure(state, "round trip", [&] { benchmark::DoNotOptimize(tab.evaluate("1")); });
}

void BM_ChartRead(benchmark::State& state) {
    auto& browser = varnix::test::ChromiumEnvironment::browser();
    measure(state, "chart read", [&] {
        auto data = varnix::read_chart_quote_data(browser);
        if (!data || !data->chartPrice) state.SkipWithError("chart read returned no price");
        benchmark::DoNotOptimize(data);
    });
}

BENCHMARK(BM_RoundTrip)->Iterations(ITERATIONS)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChartRead)->Iterations(ITERATIONS)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    using Json = nlohmann::ordered_json;
    auto client = std::make_shared<varnix::PageClientComponent>();
    client->execute = [](varnix::BrowserSession& browser, std::string_view script, const Json& argument) {
        return varnix::VarnixPage(browser).execute(script, {varnix::cdp::CallArgument(argument)});
    };
    varnix::PageComponents components;
    components.client = client;
    varnix::register_page_components(components);

    varnix::test::FakePlatformServer server;
    server.start();
    varnix::test::ChromiumEnvironment::start();
    int rc = 0;
    try {
        auto tab = varnix::test::ChromiumEnvironment::tab();
        varnix::test::load_fake_platform(tab, server.trade_url());
        varnix::test::call_platform(tab, "reset", Json::array({Json{{"feed", "paused"}, {"tradesTab", "closed"}}}));
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        std::printf("\n%-12s %10s %10s\n", "call", "median_us", "p99_us");
        for (const char* name : {"round trip", "chart read"}) {
            std::printf("%-12s %10.1f %10.1f\n", name, percentile(samples[name], 0.5),
                        percentile(samples[name], 0.99));
        }
        const double floor = percentile(samples["round trip"], 0.5);
        std::printf("chart read / round trip: %.2fx (goal <= 2.00)\n",
                    floor > 0 ? percentile(samples["chart read"], 0.5) / floor : 0.0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "chart_quote_read_bench: %s\n", e.what());
        rc = 1;
    }
    varnix::test::ChromiumEnvironment::stop();
    server.stop();
    return rc;
}
