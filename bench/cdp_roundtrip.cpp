// Round-trip cost of the CDP client against one headless Chromium on a local page.
//
// Figures (median and p99 over 2000 calls each):
//   wire floor     Runtime.evaluate over a bare WebSocket to the page, no client around it
//   evaluate       the same through the client (connection, registry, reader thread, session)
//   text read      an element's text by selector: one in-page call that finds and reads
//   click          a native click on a button found by selector
// Goals: text read within 1.3x of the client's evaluate; the client adds < 50 us over the wire floor.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "browser/cdp/browser.hpp"
#include "browser/cdp/transport.hpp"
#include "tests/support/chromium_environment.hpp"
#include "tests/support/local_http_server.hpp"

namespace {

using varnix::cdp::Locator;
using Clock = std::chrono::steady_clock;

constexpr int ITERATIONS = 2000;

std::map<std::string, std::vector<double>> samples;  // microseconds per call

varnix::test::LocalHttpServer* server = nullptr;

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
    return v[i];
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

varnix::cdp::Tab page_tab() {
    auto tab = varnix::test::ChromiumEnvironment::tab();
    if (tab.url() != server->url("/bench.html")) tab.get(server->url("/bench.html"));
    return tab;
}

void BM_WireFloor(benchmark::State& state) {
    auto tab = page_tab();
    const auto& endpoint = varnix::test::ChromiumEnvironment::browser().endpoint();
    auto ws = varnix::cdp::connect_websocket("127.0.0.1", endpoint.port, "/devtools/page/" + tab.target_id(),
                                             std::chrono::milliseconds(5000));
    long id = 1000000;
    measure(state, "wire floor", [&] {
        const long my = ++id;
        ws->send(R"({"id":)" + std::to_string(my) +
                 R"(,"method":"Runtime.evaluate","params":{"expression":"1","returnByValue":true}})");
        const std::string tag = R"("id":)" + std::to_string(my) + ",";
        while (true) {
            auto m = ws->receive();
            if (!m || m->find(tag) != std::string::npos) break;
        }
    });
    ws->close();
}

void BM_ClientEvaluate(benchmark::State& state) {
    auto tab = page_tab();
    measure(state, "evaluate", [&] { benchmark::DoNotOptimize(tab.evaluate("1")); });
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

BENCHMARK(BM_WireFloor)->Iterations(ITERATIONS)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClientEvaluate)->Iterations(ITERATIONS)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TextRead)->Iterations(ITERATIONS)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Click)->Iterations(ITERATIONS)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    varnix::test::LocalHttpServer http;
    http.set_page("/bench.html", R"(<!doctype html><body><span id="price">1.23456</span>
        <button id="buy" onclick="window.n = (window.n || 0) + 1">buy</button></body>)");
    http.start();
    server = &http;
    varnix::test::ChromiumEnvironment::start();
    int rc = 0;
    try {
        varnix::test::ChromiumEnvironment::browser();  // fails here if the browser did not start
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        const double wire = percentile(samples["wire floor"], 0.5);
        const double eval = percentile(samples["evaluate"], 0.5);
        const double text = percentile(samples["text read"], 0.5);
        const double click = percentile(samples["click"], 0.5);
        std::printf("\n%-12s %10s %10s\n", "call", "median_us", "p99_us");
        for (const char* name : {"wire floor", "evaluate", "text read", "click"}) {
            std::printf("%-12s %10.1f %10.1f\n", name, percentile(samples[name], 0.5), percentile(samples[name], 0.99));
        }
        std::printf("\nclient overhead over the wire floor: %.1f us per call (goal < 50)\n", eval - wire);
        std::printf("text read / evaluate: %.2fx (goal <= 1.30)\n", eval > 0 ? text / eval : 0.0);
        std::printf("click / evaluate: %.2fx\n", eval > 0 ? click / eval : 0.0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cdp_roundtrip: %s\n", e.what());
        rc = 1;
    }
    varnix::test::ChromiumEnvironment::stop();
    http.stop();
    return rc;
}
