// The market meter's reader, close-window sampler and profile, on one headless Chromium and the
// fake platform, each beside a floor measured in the same run.
//
// Figures:
//   raw read       Runtime.evaluate returning the meter element's text: the floor of a reading
//   meter read     read_market_meter_percentage (page facade, page client, number from the text)
//   read spacing   time between consecutive reads inside the sampler (interval 0.05 s, 2 s window)
//   one pass       mean and population standard deviation of 2,000 readings in one loop
//   profile        analyze_market_meter_samples of the same 2,000 readings (the returned record is
//                  freed outside the timing, as the caller frees it later)
// Goals: meter read <= 1.3x raw read; read spacing <= poll interval + one raw read + 1 ms;
// profile <= 2x one pass.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <random>
#include <string>

#include "analysis/directionpick/market_meter.hpp"
#include "analysis/directionpick/market_meter_sampler.hpp"
#include "bench/fake_platform_bench.hpp"
#include "bench/latency.hpp"
#include "tests/support/chromium_environment.hpp"

namespace {

using Json = nlohmann::ordered_json;
using varnix::bench::samples;

constexpr double SAMPLE_INTERVAL = 0.05;

double now_us() {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

template <class F>
void timed(const char* name, F&& call) {
    const double t0 = now_us();
    call();
    samples()[name].push_back(now_us() - t0);
}

void BM_MeterReadOverRawRead(benchmark::State& state) {
    auto tab = varnix::test::ChromiumEnvironment::tab();
    auto& browser = varnix::test::ChromiumEnvironment::browser();
    for (const char* name : {"raw read", "meter read"}) samples()[name].clear();
    for (auto _ : state) {
        timed("raw read", [&] {
            benchmark::DoNotOptimize(tab.evaluate("document.querySelector('.pb__number-start')?.textContent ?? null"));
        });
        timed("meter read", [&] {
            if (!varnix::read_market_meter_percentage(browser)) state.SkipWithError("no meter reading");
        });
    }
}
BENCHMARK(BM_MeterReadOverRawRead)->Iterations(1000)->Unit(benchmark::kMicrosecond);

void BM_SamplerSpacing(benchmark::State& state) {
    auto& browser = varnix::test::ChromiumEnvironment::browser();
    samples()["read spacing"].clear();
    for (auto _ : state) {
        std::vector<double> read_at;
        // Every read the sampler makes is timed on the way into the page client.
        const auto real_read = varnix::client_component().read_market_meter_text;
        auto client = varnix::make_page_client_component();
        client->read_market_meter_text = [&](varnix::BrowserSession& b) {
            read_at.push_back(now_us());
            return real_read(b);
        };
        varnix::PageComponents components;
        components.client = client;
        varnix::register_page_components(components);
        varnix::sample_market_meter_profile_during_close_window(browser, 2.0, SAMPLE_INTERVAL);
        components.client = varnix::make_page_client_component();
        varnix::register_page_components(components);
        // The final read follows the deadline, not the schedule.
        for (std::size_t i = 1; i + 1 < read_at.size(); ++i)
            samples()["read spacing"].push_back(read_at[i] - read_at[i - 1]);
    }
}
BENCHMARK(BM_SamplerSpacing)->Iterations(3)->Unit(benchmark::kMillisecond);

Json readings_2000() {
    std::mt19937 generator(7);
    std::uniform_real_distribution<double> meter(5.0, 95.0);
    Json readings = Json::array();
    for (int i = 0; i < 2000; ++i) readings.push_back(std::round(meter(generator) * 10.0) / 10.0);
    return readings;
}

void BM_ProfileOverOnePass(benchmark::State& state) {
    const Json readings = readings_2000();
    for (const char* name : {"one pass", "profile"}) samples()[name].clear();
    for (auto _ : state) {
        timed("one pass", [&] {
            // Welford's running mean and squared deviations over the same list.
            double mean = 0.0, m2 = 0.0;
            std::size_t n = 0;
            for (const Json& item : readings) {
                const double v = item.get<double>();
                ++n;
                const double delta = v - mean;
                mean += delta / static_cast<double>(n);
                m2 += delta * (v - mean);
            }
            benchmark::DoNotOptimize(mean);
            benchmark::DoNotOptimize(std::sqrt(m2 / static_cast<double>(n)));
        });
        // The caller frees the returned record later; that is not part of the profiling.
        std::optional<Json> profile;
        timed("profile", [&] { profile.emplace(varnix::analyze_market_meter_samples(readings)); });
        benchmark::DoNotOptimize(profile);
    }
}
BENCHMARK(BM_ProfileOverOnePass)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return varnix::bench::run_fake_platform_benchmarks(
        argc, argv, "market_meter_bench", [](const varnix::cdp::Tab&) {},
        [] {
            varnix::bench::print_latency_table({"raw read", "meter read", "read spacing", "one pass", "profile"});
            varnix::bench::print_ratio("meter read", "raw read", 1.30);
            const double bound = SAMPLE_INTERVAL * 1e6 + varnix::bench::median("raw read") + 1000.0;
            std::printf("read spacing: %.1f us (goal <= poll interval + raw read + 1 ms = %.1f us)\n",
                        varnix::bench::median("read spacing"), bound);
            varnix::bench::print_ratio("profile", "one pass", 2.00);
        });
}
