// Cost of one market-data read over the raw CDP round trip, on one headless Chromium and the fake
// platform.
//
// Figures (median and p99 over 1000 calls each):
//   round trip     Runtime.evaluate of "1" through the CDP client: the floor
//   chart read     read_chart_quote_data (selector argument, one script run, record parse)
// Goal: the chart read within 2x of the round trip measured in the same run (one round trip).
#include <cstdio>
#include <string>

#include "bench/latency.hpp"

#include "browser/pageclient/varnix_page.hpp"
#include "page/market_data.hpp"
#include "page/page_components.hpp"
#include "tests/fake_platform/fake_platform_server.hpp"
#include "tests/support/chromium_environment.hpp"

namespace {

using varnix::bench::measure;
constexpr int ITERATIONS = 1000;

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
    const int rc = varnix::bench::run_browser_benchmarks(
        argc, argv, "chart_quote_read_bench",
        [&] {
            auto tab = varnix::test::ChromiumEnvironment::tab();
            varnix::test::load_fake_platform(tab, server.trade_url());
            varnix::test::call_platform(tab, "reset",
                                        Json::array({Json{{"feed", "paused"}, {"tradesTab", "closed"}}}));
        },
        [] {
            varnix::bench::print_latency_table({"round trip", "chart read"});
            varnix::bench::print_ratio("chart read", "round trip", 2.00);
        });
    server.stop();
    return rc;
}
