// Start-up speed of the real program on the end-to-end road (tests/e2e/harness.hpp): from the
// process start to the launcher shown, and from the plan press to the browser showing the target
// page, less the 8 s the browser launch lets the page settle. Floor: starting and ending /bin/true.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "browser/browserlife/browserlife.hpp"
#include "tests/e2e/harness.hpp"

namespace varnix::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Samples in milliseconds, one appended by each iteration that completes. They outlive the
// benchmark functions so that main can take medians from them after the run.
std::vector<double> g_launcher_ms;
std::vector<double> g_target_ms;
std::vector<double> g_floor_ms;

// Built on the first call and shared by the launcher and plan benchmarks. `shared` must come
// before `prepared`, whose initialiser writes the config file under its storage root; as a static
// it runs once, before any caller gets the road and can start the program.
Road& road() {
    static Road shared("startup_bench", /*sign_in_required=*/false);
    static bool prepared = [] {
        std::filesystem::create_directories(shared.storage_root() / "Config");
        std::ofstream(shared.storage_root() / "Config" / "instruction_config.json") << R"({"do_not_show_again": true})";
        return true;
    }();
    (void)prepared;
    return shared;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's samples in order. The index rounds down: 5 samples
// give v[2], the true middle, while 4 give v[2], the upper of the two middle ones. With no samples
// the result is 0.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Ends the program before its browsers, then waits up to 10 s for the browser processes to go, so
// that they do not run into the next iteration's timing.
void stop_run(Road& r, ChildProcess& varnix) {
    varnix.kill_now();
    r.kill_browsers();
    wait_until([&] { return r.browser_processes().empty(); }, seconds(10));
}

void BM_process_floor(benchmark::State& state) {
    for (auto _ : state) {
        const auto t0 = Clock::now();
        ChildProcess process({"/bin/true"}, {}, "/dev/null");
        process.wait_for_exit(seconds(10));
        g_floor_ms.push_back(ms_since(t0));
        // SetIterationTime expects seconds: a sample of 2.5 ms is passed as 0.0025.
        state.SetIterationTime(g_floor_ms.back() / 1000);
    }
}

void BM_process_start_to_launcher(benchmark::State& state) {
    Road& r = road();
    for (auto _ : state) {
        // Taken before the start call, so creating the process counts; stop_run comes after the
        // sample and does not.
        const auto t0 = Clock::now();
        auto varnix = r.start_varnix("launcher_bench");
        if (!r.x().wait_for_window("Varnix Launcher", seconds(60))) {
            state.SkipWithError("the launcher did not show");
            stop_run(r, *varnix);
            break;
        }
        g_launcher_ms.push_back(ms_since(t0));
        state.SetIterationTime(g_launcher_ms.back() / 1000);
        stop_run(r, *varnix);
    }
}

// The browser shows the target page when the launch hands its session over ("browser_ready").
void BM_plan_press_to_target_page(benchmark::State& state) {
    Road& r = road();
    for (auto _ : state) {
        state.PauseTiming();
        // Iterations share one storage root. Without the removal, the log could still hold the
        // previous launch's "browser_ready" when this one is awaited.
        std::filesystem::remove(r.storage_root() / "Logs" / "operational_log.jsonl");
        auto varnix = r.start_varnix("plan_bench");
        const auto launcher = r.x().wait_for_window("Varnix Launcher", seconds(60));
        std::optional<std::pair<int, int>> button;
        // The predicate stores each search result in `button`, so the point that ends the wait is
        // the one clicked below. A missing launcher skips the search and ends in the same error
        // branch.
        if (launcher) wait_until([&] { return (button = r.x().find_colour(*launcher, 0x0F6B86)).has_value(); }, seconds(10));
        if (!button) {
            state.SkipWithError("no plan button");
            stop_run(r, *varnix);
            break;
        }
        state.ResumeTiming();
        const auto t0 = Clock::now();
        r.x().click(button->first, button->second);
        if (!r.wait_for_event("startup_stage_completed", seconds(120), "browser_ready")) {
            state.SkipWithError("the browser did not show the target page");
            stop_run(r, *varnix);
            break;
        }
        // With a settle time of 8 s, 9200 ms measured is kept as 1200 ms.
        g_target_ms.push_back(ms_since(t0) - INITIAL_TARGET_SETTLE_SECONDS * 1000.0);
        state.SetIterationTime(g_target_ms.back() / 1000);
        stop_run(r, *varnix);
    }
}

BENCHMARK(BM_process_floor)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_process_start_to_launcher)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_plan_press_to_target_page)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varnix::e2e

int main(int argc, char** argv) {
    using namespace varnix::e2e;
    std::string reason;
    // Comes before any benchmark starts a process; a failure exits with 1 and no figures.
    if (!isolate_network(&reason)) {
        std::fprintf(stderr, "startup_bench: no private network for the connectivity check: %s\n", reason.c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A benchmark that was filtered out, or skipped before its first sample, shows 0.0 here.
    std::printf("\n%-44s %10s\n", "figure", "median_ms");
    std::printf("%-44s %10.1f\n", "floor: start and end /bin/true", median(g_floor_ms));
    std::printf("%-44s %10.1f\n", "process start to launcher shown", median(g_launcher_ms));
    std::printf("%-44s %10.1f\n", "plan press to target page (less 8 s settle)", median(g_target_ms));
    return 0;
}
