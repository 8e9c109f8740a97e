// Cost of the page client over the raw CDP round trip, on one headless Chromium and a local page.
//
// Figures (median and p99 over 2000 calls each):
//   round trip     Runtime.evaluate of "1" through the CDP client: the floor
//   page text      VarnixPage::text of a named selector (tab resolved, locator, lookup, read)
//   page execute   VarnixPage::execute of a small script with one JSON argument
// Goal: both page-client calls within 1.3x of the round trip measured in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "browser/pageclient/varnix_page.hpp"
#include "tests/support/chromium_environment.hpp"
#include "tests/support/local_http_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int ITERATIONS = 2000;

std::map<std::string, std::vector<double>> samples;  // microseconds per call
varnix::test::LocalHttpServer* server = nullptr;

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
    varnix::test::ChromiumEnvironment::start();
    int rc = 0;
    try {
        varnix::test::ChromiumEnvironment::browser();
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        std::printf("\n%-14s %10s %10s\n", "call", "median_us", "p99_us");
        for (const char* name : {"round trip", "page text", "page execute"}) {
            std::printf("%-14s %10.1f %10.1f\n", name, percentile(samples[name], 0.5),
                        percentile(samples[name], 0.99));
        }
        const double floor = percentile(samples["round trip"], 0.5);
        for (const char* name : {"page text", "page execute"}) {
            std::printf("%s / round trip: %.2fx (goal <= 1.30)\n", name,
                        floor > 0 ? percentile(samples[name], 0.5) / floor : 0.0);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "page_client_bench: %s\n", e.what());
        rc = 1;
    }
    varnix::test::ChromiumEnvironment::stop();
    http.stop();
    return rc;
}
