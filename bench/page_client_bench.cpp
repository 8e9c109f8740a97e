// Cost of the page client over the raw CDP round trip, on one headless Chromium and a local page.
//
// Figures (median and p99 over 2000 calls each):
//   round trip     Runtime.evaluate of "1" through the CDP client: the floor
//   page text      VarnixPage::text of a named selector (tab resolved, locator, lookup, read)
//   page execute   VarnixPage::execute of a small script with one JSON argument
// Goal: both page-client calls within 1.3x of the round trip measured in the same run.
#include <cstdio>
#include <string>

#include "bench/latency.hpp"

#include "browser/pageclient/varnix_page.hpp"
#include "tests/support/chromium_environment.hpp"
#include "tests/support/local_http_server.hpp"

namespace {

using varnix::bench::measure;
constexpr int ITERATIONS = 2000;

varnix::test::LocalHttpServer* server = nullptr;

void open_page() {
    auto tab = varnix::test::ChromiumEnvironment::tab();
    if (tab.url() != server->url("/bench.html")) tab.get(server->url("/bench.html"));
}

void BM_RoundTrip(benchmark::State& state) {
    open_page();
    auto tab = varnix::test::ChromiumEnvironment::tab();
    measure(state, "round trip", [&] { benchmark::DoNotOptimize(tab.evaluate("1")); });
}

void BM_PageText(benchmark::State& state) {
    open_page();
    const varnix::VarnixPage page(varnix::test::ChromiumEnvironment::browser());
    measure(state, "page text", [&] { benchmark::DoNotOptimize(page.text("balance_value")); });
}

void BM_PageExecute(benchmark::State& state) {
    open_page();
    const varnix::VarnixPage page(varnix::test::ChromiumEnvironment::browser());
    measure(state, "page execute", [&] {
        benchmark::DoNotOptimize(page.execute("return arguments[0] + 1;", {nlohmann::ordered_json(41)}));
    });
}

BENCHMARK(BM_RoundTrip)->Iterations(ITERATIONS)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageText)->Iterations(ITERATIONS)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageExecute)->Iterations(ITERATIONS)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    varnix::test::LocalHttpServer http;
    http.set_page("/bench.html", R"(<!doctype html><body>
        <div class="balance-info-block__balance"><span>10,502.35</span></div></body>)");
    http.start();
    server = &http;
    const int rc = varnix::bench::run_browser_benchmarks(
        argc, argv, "page_client_bench", [] {},
        [] {
            varnix::bench::print_latency_table({"round trip", "page text", "page execute"});
            varnix::bench::print_ratio("page text", "round trip", 1.30);
            varnix::bench::print_ratio("page execute", "round trip", 1.30);
        });
    http.stop();
    return rc;
}
