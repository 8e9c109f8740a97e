// Round-trip cost of the CDP client against one headless Chromium on a local page.
//
// Figures (median and p99 over 2000 calls each):
//   wire floor     Runtime.evaluate over a bare WebSocket to the page target, no client around it
//   browser floor  the same over a bare WebSocket to the browser endpoint on a flat session
//                  (sessionId), the route the client takes, so Chromium's routing is in the floor
//   evaluate       the same through the client (connection, registry, reader thread, session)
//   text read      an element's text by selector: one in-page call that finds and reads
//   click          a native click on a button found by selector
// The two floors and the client's evaluate are measured interleaved, call by call, in rotating
// order, so a machine whose load changes during the run shifts all three alike.
// Goals: text read within 1.3x of the client's evaluate; the client adds < 50 us over the floor of
// its own route (the browser floor).
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bare_cdp.hpp"
#include "bench/latency.hpp"

#include "browser/cdp/browser.hpp"
#include "browser/cdp/transport.hpp"
#include "tests/support/chromium_environment.hpp"
#include "tests/support/local_http_server.hpp"

namespace {

using varnix::bench::measure;
using varnix::cdp::Locator;

constexpr int ITERATIONS = 2000;

varnix::test::LocalHttpServer* server = nullptr;

varnix::cdp::Tab page_tab() {
    auto tab = varnix::test::ChromiumEnvironment::tab();
    if (tab.url() != server->url("/bench.html")) tab.get(server->url("/bench.html"));
    return tab;
}

void BM_RoundTrips(benchmark::State& state) {
    auto tab = page_tab();
    const auto& endpoint = varnix::test::ChromiumEnvironment::browser().endpoint();
    varnix::bench::BareSession page_ws(endpoint.port, endpoint.browser_path, tab.target_id(), false);
    varnix::bench::BareSession browser_ws(endpoint.port, endpoint.browser_path, tab.target_id(), true);
    auto& wire = varnix::bench::samples()["wire floor"];
    auto& browser = varnix::bench::samples()["browser floor"];
    auto& client = varnix::bench::samples()["evaluate"];
    wire.clear();
    browser.clear();
    client.clear();
    const auto timed = [](std::vector<double>& out, auto call) {
        const auto t0 = std::chrono::steady_clock::now();
        call();
        out.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    };
    int turn = 0;
    for (auto _ : state) {
        // Each takes each place in turn, so none is favoured by coming after the others.
        for (int k = 0; k < 3; ++k) {
            switch ((turn + k) % 3) {
                case 0: timed(wire, [&] { page_ws.evaluate_one(); }); break;
                case 1: timed(browser, [&] { browser_ws.evaluate_one(); }); break;
                default: timed(client, [&] { benchmark::DoNotOptimize(tab.evaluate("1")); }); break;
            }
        }
        ++turn;
    }
    state.counters["wire_median_us"] = varnix::bench::percentile(wire, 0.5);
    state.counters["browser_median_us"] = varnix::bench::percentile(browser, 0.5);
    state.counters["client_median_us"] = varnix::bench::percentile(client, 0.5);
}

void BM_TextRead(benchmark::State& state) {
    auto tab = page_tab();
    const auto locator = Locator::css("#price");
    measure(state, "text read", [&] { benchmark::DoNotOptimize(tab.read_text(locator)); });
}

void BM_Click(benchmark::State& state) {
    auto tab = page_tab();
    const auto locator = Locator::css("#buy");
    measure(state, "click", [&] { tab.find_first(locator)->click(); });
}

BENCHMARK(BM_RoundTrips)->Iterations(ITERATIONS)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TextRead)->Iterations(ITERATIONS)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Click)->Iterations(ITERATIONS)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    varnix::test::LocalHttpServer http;
    http.set_page("/bench.html", R"(<!doctype html><body><span id="price">1.23456</span>
        <button id="buy" onclick="window.n = (window.n || 0) + 1">buy</button></body>)");
    http.start();
    server = &http;
    const int rc = varnix::bench::run_browser_benchmarks(argc, argv, "cdp_roundtrip", [] {}, [] {
        using varnix::bench::median;
        varnix::bench::print_latency_table({"wire floor", "browser floor", "evaluate", "text read", "click"});
        std::printf("\nbrowser routing (browser floor - wire floor): %.1f us per call\n",
                    median("browser floor") - median("wire floor"));
        std::printf("client overhead over the browser floor: %.1f us per call (goal < 50)\n",
                    median("evaluate") - median("browser floor"));
        std::printf("client overhead over the wire floor: %.1f us per call\n",
                    median("evaluate") - median("wire floor"));
        const double floor = median("browser floor");
        std::printf("evaluate / browser floor: %.2fx\n", floor > 0 ? median("evaluate") / floor : 0.0);
        varnix::bench::print_ratio("text read", "evaluate", 1.30);
        const double eval = median("evaluate");
        std::printf("click / evaluate: %.2fx\n", eval > 0 ? median("click") / eval : 0.0);
    });
    http.stop();
    return rc;
}
