// Round-trip cost of the CDP client against one headless Chromium on a local page.
//
// Figures (median and p99 over 2000 calls each):
//   wire floor     Runtime.evaluate over a bare WebSocket to the page, no client around it
//   evaluate       the same through the client (connection, registry, reader thread, session)
//   text read      an element's text by selector: one in-page call that finds and reads
//   click          a native click on a button found by selector
// Goals: text read within 1.3x of the client's evaluate; the client adds < 50 us over the wire floor.
#include <cstdio>
#include <string>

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
    const int rc = varnix::bench::run_browser_benchmarks(argc, argv, "cdp_roundtrip", [] {}, [] {
        using varnix::bench::median;
        varnix::bench::print_latency_table({"wire floor", "evaluate", "text read", "click"});
        std::printf("\nclient overhead over the wire floor: %.1f us per call (goal < 50)\n",
                    median("evaluate") - median("wire floor"));
        varnix::bench::print_ratio("text read", "evaluate", 1.30);
        const double eval = median("evaluate");
        std::printf("click / evaluate: %.2fx\n", eval > 0 ? median("click") / eval : 0.0);
    });
    http.stop();
    return rc;
}
