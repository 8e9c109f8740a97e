// The demo-page guard on the target page against its floor: one raw Runtime.evaluate of
// location.href on the fake platform, which is all the guard needs of the page there. The two
// alternate in every iteration, so machine load touches them alike (goal: at most 1.2 times the
// floor).
#include <memory>
#include <string>

#include "bench/fake_platform_bench.hpp"
#include "bench/latency.hpp"
#include "foundation/target_site.hpp"
#include "window/gui_runtime_flow.hpp"
#include "window/test_window_host.hpp"
#include "window/trading_gui.hpp"

namespace {

std::string g_trade_url;

void BM_DemoGuardOverRawLocation(benchmark::State& state) {
    auto tab = varnix::test::ChromiumEnvironment::tab();
    varnix::test::TestWindowHost host;
    // The bench's browser belongs to the program: the window only borrows it.
    auto gui = std::make_shared<varnix::TradingGUI>(
        host,
        std::shared_ptr<varnix::BrowserSession>(&varnix::test::ChromiumEnvironment::browser(),
                                                [](varnix::BrowserSession*) {}),
        "kelda");
    gui->demo_target = varnix::TargetSite(g_trade_url, g_trade_url);
    for (const char* name : {"raw location", "demo guard"}) varnix::bench::samples()[name].clear();
    for (auto _ : state) {
        varnix::bench::timed("raw location", [&] { benchmark::DoNotOptimize(tab.evaluate("location.href")); });
        varnix::bench::timed("demo guard", [&] {
            if (!varnix::enforce_demo_trade_mode(*gui)) state.SkipWithError("the guard refused the target page");
        });
    }
}
BENCHMARK(BM_DemoGuardOverRawLocation)->Iterations(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return varnix::bench::run_fake_platform_benchmarks(
        argc, argv, "demo_guard_bench",
        [](const varnix::cdp::Tab& tab) { g_trade_url = tab.evaluate("location.href").get<std::string>(); },
        [] {
            varnix::bench::print_latency_table({"raw location", "demo guard"});
            varnix::bench::print_ratio("demo guard", "raw location", 1.20);
        });
}
