// The in-trade sampler on one headless Chromium and the fake platform with a live feed.
//
// Figures (median and p99):
//   round trip      Runtime.evaluate of "1" through the CDP client, 1000 calls: the floor
//   chart read      the facade's read_chart_quote_data alone, 1000 calls
//   paced bare trip the same after a 0.05 s idle pause over our bare transport (the browser alone)
//   paced trip      the round trip after a 0.05 s idle pause, 200 calls (the floor of a paced read)
//   paced call      a program as long as the chart program that reads nothing, through the same
//                   client path after the same pause, 200 calls (the floor of a program call)
//   paced chart     the chart read after the same pause, 200 calls
//   admission       admit_chart_quote_read of one record already read (our CPU share of a read)
//   sampler read    read_duration_seconds of each read the sampler logged (admission included)
//   final spacing   start-to-start time of consecutive final-window reads
//   our overhead    final spacing minus that read's duration minus the pause (0.05 s)
//   window ...      the same trade windows through a reader that times its parts: the program
//                   call (window call), the record of its answer (window record), the admission
//                   (window admission), all three (window reader), and what the logged read
//                   duration holds beyond them (window own: the clock text, the reader's clean-up)
// The report ends with where a sampler read goes, step by step from the warm round trip.
// Trade windows of 1 s run with the trade path's settings: interval 1.0, final window 0.7 s,
// final pause 0.05 s, an expiry on the monotonic clock.
// Goals: sampler read within 2x of the round trip; final spacing at most pause + read + 1 ms.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "bench/bare_cdp.hpp"
#include "bench/fake_platform_bench.hpp"
#include "bench/latency.hpp"

#include "page/market_data.hpp"
#include "page/page_components.hpp"
#include "resources/page_scripts.hpp"
#include "tests/support/chromium_environment.hpp"
#include "trading/tradeworks/chart_quote_admission.hpp"
#include "trading/tradeworks/price_sampler.hpp"

namespace {

using Json = nlohmann::ordered_json;
using varnix::bench::measure;
using varnix::bench::samples;
constexpr int ITERATIONS = 1000;
constexpr int PACED_ITERATIONS = 200;
constexpr int TRADE_WINDOWS = 30;
constexpr double FINAL_PAUSE = 0.05;

void BM_RoundTrip(benchmark::State& state) {
    auto tab = varnix::test::ChromiumEnvironment::tab();
    measure(state, "round trip", [&] { benchmark::DoNotOptimize(tab.evaluate("1")); });
}

void BM_ChartRead(benchmark::State& state) {
    auto& browser = varnix::test::ChromiumEnvironment::browser();
    measure(state, "chart read", [&] {
        auto data = varnix::read_chart_quote_data(browser);
        if (!data || !data->chartPrice)
            state.SkipWithError("chart read returned no price");
        benchmark::DoNotOptimize(data);
    });
}

// The same two calls spaced as the final window spaces its reads, so that they wake from the same
// idle pause the sampler's reads wake from.
template <class F>
void measure_paced(benchmark::State& state, const std::string& name, F call) {
    auto& out = samples()[name];
    out.clear();
    for (auto _ : state) {
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::duration<double>(FINAL_PAUSE));
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        call();
        out.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    state.counters["median_us"] = varnix::bench::percentile(out, 0.5);
}

void BM_PacedRoundTrip(benchmark::State& state) {
    auto tab = varnix::test::ChromiumEnvironment::tab();
    measure_paced(state, "paced trip", [&] { benchmark::DoNotOptimize(tab.evaluate("1")); });
}

// The same paced trip over our bare transport on a flat session: what the browser alone costs
// after the pause, with no client around it.
void BM_PacedBareTrip(benchmark::State& state) {
    auto tab = varnix::test::ChromiumEnvironment::tab();
    const auto& endpoint = varnix::test::ChromiumEnvironment::browser().endpoint();
    varnix::bench::BareSession bare(endpoint.port, endpoint.browser_path, tab.target_id(), true);
    measure_paced(state, "paced bare trip", [&] { bare.evaluate_one(); });
}

void BM_PacedChartRead(benchmark::State& state) {
    auto& browser = varnix::test::ChromiumEnvironment::browser();
    measure_paced(state, "paced chart",
                  [&] { benchmark::DoNotOptimize(varnix::read_chart_quote_data(browser)); });
}

// A program as long as the chart program that reads nothing, called after the same pause through
// the same client path (installed once, answered as JSON text): the floor of a program call.
void BM_PacedProgramCall(benchmark::State& state) {
    auto& browser = varnix::test::ChromiumEnvironment::browser();
    const std::size_t length = varnix::page_script_with_selection("read_chart_quote_data.js").size();
    std::string program = "return JSON.stringify({ empty: arguments[0] !== null });\n//";
    program.resize(length, ' ');
    const Json argument = varnix::chart_quote_program_argument();
    measure_paced(state, "paced call", [&] {
        benchmark::DoNotOptimize(varnix::client_component().execute(browser, program, argument));
    });
}

// The sampler's own share of a read: admission of one record the page already gave.
void BM_Admission(benchmark::State& state) {
    auto& browser = varnix::test::ChromiumEnvironment::browser();
    auto [data, diagnostics] = varnix::read_chart_quote_data_with_diagnostics(browser);
    if (!data) {
        state.SkipWithError("chart read returned no record");
        return;
    }
    const Json raw = varnix::to_json(*data);
    const Json read_diagnostics = varnix::to_json(diagnostics);
    measure(state, "admission", [&] {
        auto admitted = varnix::admit_chart_quote_read(raw, read_diagnostics, "EURUSD");
        benchmark::DoNotOptimize(admitted);
    });
}

// One second of a trade's window, its last 0.7 s read at the final pause.
varnix::PriceSamplerOptions trade_window_options() {
    varnix::PriceSamplerOptions options;
    options.duration_seconds = 1.0;
    options.sample_interval = 1.0;
    options.final_window_seconds = 0.7;
    options.final_sample_interval = FINAL_PAUSE;
    options.expected_expiry_monotonic = varnix::monotonic_seconds() + 1.0;
    options.expected_asset = "EURUSD";
    return options;
}

void BM_TradeWindow(benchmark::State& state) {
    auto& browser = varnix::test::ChromiumEnvironment::browser();
    auto& reads = samples()["sampler read"];
    auto& spacings = samples()["final spacing"];
    auto& overheads = samples()["our overhead"];
    reads.clear();
    spacings.clear();
    overheads.clear();
    for (auto _ : state) {
        varnix::PriceSamplerOptions options = trade_window_options();
        const Json trace = varnix::sample_price_and_market_meter_during_trade(browser, options);
        if (trace["sampling_diagnostic_counts"]["readable_reads"] !=
            trace["sampling_diagnostic_counts"]["price_read_attempts"]) {
            state.SkipWithError("a sampler read was not readable");
        }
        const Json* previous = nullptr;
        for (const Json& entry : trace["sampling_diagnostics"]) {
            if (entry["result"] != "readable")
                continue;
            reads.push_back(entry["read_duration_seconds"].get<double>() * 1e6);
            if (entry["phase"] == "final_window" && previous != nullptr &&
                (*previous)["phase"] == "final_window") {
                const double spacing = entry["read_started_monotonic"].get<double>() -
                                       (*previous)["read_started_monotonic"].get<double>();
                spacings.push_back(spacing * 1e6);
                overheads.push_back(
                    (spacing - (*previous)["read_duration_seconds"].get<double>() - FINAL_PAUSE) * 1e6);
            }
            previous = &entry;
        }
    }
    state.counters["sampler_read_median_us"] = varnix::bench::percentile(reads, 0.5);
    state.counters["final_spacing_median_us"] = varnix::bench::percentile(spacings, 0.5);
}

// The same windows through a reader that times its own parts: the page's program call, the
// record made from its answer, and the admission, each inside the sampler's own pacing.
void BM_TradeWindowParts(benchmark::State& state) {
    auto& browser = varnix::test::ChromiumEnvironment::browser();
    for (const char* name : {"window call", "window record", "window admission", "window reader", "window own"})
        samples()[name].clear();
    for (auto _ : state) {
        varnix::PriceSamplerOptions options = trade_window_options();
        const varnix::PriceSampleReader reader = [&] {
            const auto t0 = std::chrono::steady_clock::now();
            auto [data, diagnostics] = varnix::read_chart_quote_data_with_diagnostics(browser);
            const auto t1 = std::chrono::steady_clock::now();
            const Json raw = data ? varnix::to_json(*data) : Json(nullptr);
            const Json read_diagnostics = varnix::to_json(diagnostics);
            const auto t2 = std::chrono::steady_clock::now();
            auto admitted = varnix::admit_chart_quote_read(raw, read_diagnostics, options.expected_asset);
            const auto t3 = std::chrono::steady_clock::now();
            const auto us = [](auto a, auto b) { return std::chrono::duration<double, std::micro>(b - a).count(); };
            samples()["window call"].push_back(us(t0, t1));
            samples()["window record"].push_back(us(t1, t2));
            samples()["window admission"].push_back(us(t2, t3));
            samples()["window reader"].push_back(us(t0, t3));
            return admitted;
        };
        auto& reader_times = samples()["window reader"];
        const std::size_t first_read = reader_times.size();
        const Json trace = varnix::sample_price_and_market_meter_during_trade(reader, options);
        // Each logged read against the reader's own time for it: what the sampler adds inside a read.
        std::size_t k = first_read;
        for (const Json& entry : trace["sampling_diagnostics"]) {
            if (entry["result"] == "skipped_after_expiry") continue;
            if (k >= reader_times.size()) break;
            samples()["window own"].push_back(entry["read_duration_seconds"].get<double>() * 1e6 - reader_times[k++]);
        }
    }
}

BENCHMARK(BM_RoundTrip)->Iterations(ITERATIONS)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChartRead)->Iterations(ITERATIONS)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PacedRoundTrip)->Iterations(PACED_ITERATIONS)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PacedBareTrip)->Iterations(PACED_ITERATIONS)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PacedProgramCall)->Iterations(PACED_ITERATIONS)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PacedChartRead)->Iterations(PACED_ITERATIONS)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Admission)->Iterations(ITERATIONS)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TradeWindow)->Iterations(TRADE_WINDOWS)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TradeWindowParts)->Iterations(TRADE_WINDOWS)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return varnix::bench::run_fake_platform_benchmarks(
        argc, argv, "price_sampler_bench",
        [](const varnix::cdp::Tab& tab) {
            varnix::test::call_platform(tab, "startFeed",
                                        Json::array({Json{{"seed", 3}, {"intervalMs", 500}}}));
        },
        [] {
            varnix::bench::print_latency_table({"round trip", "chart read", "paced bare trip", "paced trip", "paced call", "paced chart",
                                                "admission", "sampler read", "final spacing",
                                                "our overhead", "window call", "window record", "window admission",
                                                "window reader", "window own"});
            varnix::bench::print_ratio("sampler read", "round trip", 2.00);
            varnix::bench::print_ratio("sampler read", "paced trip", 2.00);
            varnix::bench::print_ratio("sampler read", "paced bare trip", 2.00);
            varnix::bench::print_ratio("paced trip", "paced bare trip", 0.0);
            varnix::bench::print_ratio("paced chart", "paced trip", 2.00);
            varnix::bench::print_ratio("sampler read", "paced chart", 0.0);
            // Where a sampler read goes, from the warm round trip up (medians; each step is the
            // difference of two figures above, so the steps add up to about the read).
            const auto m = [](const char* name) { return varnix::bench::median(name); };
            const double ours_own = m("window own");
            const struct {
                const char* what;
                double us;
            } steps[] = {
                {"round trip, warm (the floor of the first ratio)", m("round trip")},
                {"+ waking from the pause (paced trip - round trip)", m("paced trip") - m("round trip")},
                {"+ a long program's call (paced call - paced trip)", m("paced call") - m("paced trip")},
                {"+ the chart program in the page, its answer (window call - paced call)",
                 m("window call") - m("paced call")},
                {"+ the answer's record (window record)", m("window record")},
                {"+ admission (window admission)", m("window admission")},
                {"+ the sampler's own and the reader's clean-up (window own)", ours_own},
            };
            std::printf("\nwhere a sampler read goes (us):\n");
            double total = 0.0;
            for (const auto& step : steps) {
                std::printf("  %-74s %8.1f\n", step.what, step.us);
                total += step.us;
            }
            std::printf("  %-74s %8.1f (sampler read %.1f)\n", "= the steps", total, m("sampler read"));
            const double ours = m("window record") + m("window admission") + ours_own;
            std::printf("ours (record, admission, the sampler's own): %.1f us, %.1f%% of the read\n", ours,
                        m("sampler read") > 0 ? 100.0 * ours / m("sampler read") : 0.0);
            const double budget = FINAL_PAUSE * 1e6 + varnix::bench::median("sampler read") + 1000.0;
            std::printf("final spacing median %.1f us; goal <= pause + read + 1 ms = %.1f us\n",
                        varnix::bench::median("final spacing"), budget);
            std::printf("our overhead median %.1f us, p99 %.1f us (goal <= 1000 us)\n",
                        varnix::bench::median("our overhead"),
                        varnix::bench::percentile(samples()["our overhead"], 0.99));
        });
}
