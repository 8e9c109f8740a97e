// The observation bridge's stream queries over a full stream (20,000 chart quotes 0.3 s apart):
// the special-trace reuse for a 6 s window at 0.35 s and the Oscillate decision for T = 3600 s,
// each beside the stream's own within_time_window for the same window, measured in the same run
// (goals: reuse <= 2x its query; the Oscillate decision <= 3x its query and under 5 ms). Then the
// loop hook while the observer stays suspended for one reason (goal: no page read, under 5 us).
// Beside each, for scale, the sample records the operation must hand back: the query plus one
// reused sample record per quote (with its price text for the Oscillate window), built and dropped.
#include <cstdio>

#include "bench/floor_timing.hpp"
#include "observation/session_market_observation_stream.hpp"
#include "recovery/observation_bridge.hpp"
#include "recovery/observation_bridge_values.hpp"
#include "recovery/testing/observation_test_window.hpp"
#include "trading/session/settlement_cycle.hpp"

namespace {

using namespace varnix;
using Json = nlohmann::ordered_json;

constexpr double NOW = 100000.0;
constexpr int OBSERVATIONS = 20000;
constexpr double SPACING = 0.3;

test::ObservationTestWindow& full_window() {
    static test::ObservationTestWindow* window = [] {
        auto* w = new test::ObservationTestWindow();
        w->clock = NOW;
        w->fresh_stream();
        set_session_market_observation_asset(*w, "EURUSD");
        double price = 1.1;
        std::uint32_t seed = 7;
        for (int i = OBSERVATIONS - 1; i >= 0; --i) {
            seed = seed * 1664525u + 1013904223u;
            price += (static_cast<double>(seed >> 8) / 16777216.0 - 0.48) * 0.0001;
            const Json sample{{"price", price}, {"price_source", "chart_quote"}, {"chart_symbol", "EURUSD"},
                              {"local_time", NOW - 0.05 - i * SPACING}, {"market_meter", 50}};
            w->stream->record(sample);
        }
        return w;
    }();
    return *window;
}

double query_floor(double seconds) {
    auto& w = full_window();
    return bench::best_mean([&] { benchmark::DoNotOptimize(w.stream->within_time_window(NOW - seconds, NOW)); }, 20);
}

void BM_reuse_query(benchmark::State& state) {
    auto& w = full_window();
    for (auto _ : state) benchmark::DoNotOptimize(w.stream->within_time_window(NOW - 6.0, NOW));
}

void BM_special_trace_reuse(benchmark::State& state) {
    auto& w = full_window();
    const double floor = query_floor(6.0);
    if (get_special_session_observation_trace(w, 6.0, 0.35).is_null()) state.SkipWithError("no reuse");
    bench::report_against_floor(state, floor, [&] { return get_special_session_observation_trace(w, 6.0, 0.35); });
}

void BM_oscillate_query(benchmark::State& state) {
    auto& w = full_window();
    for (auto _ : state) benchmark::DoNotOptimize(w.stream->within_time_window(NOW - 3600.0, NOW));
}

void BM_oscillate_decision(benchmark::State& state) {
    auto& w = full_window();
    const double floor = query_floor(3600.0);
    SettlementCycle cycle(Json{{"placement_duration_seconds", 3600}, {"direction_decision_anchor_monotonic", NOW}});
    const auto first = get_oscillate_recent_price_history_trace(w, cycle);
    if (!first.failure_reason.is_null()) state.SkipWithError(first.failure_reason.dump().c_str());
    bench::report_against_floor(state, floor, [&] { return get_oscillate_recent_price_history_trace(w, cycle); });
    state.counters["under_5ms"] = state.counters["floor_us"] * state.counters["vs_floor"] < 5000.0;
}

// The observer suspended for one reason: each call files nothing new and reads no page (the window
// has no browser, so a read would fail and count as an error).
void BM_loop_hook_suspended(benchmark::State& state) {
    static test::ObservationTestWindow w;
    w.fresh_stream();
    start_session_market_observation(w);
    w.active_balance_lifecycle = true;
    update_session_market_observation_state(w);
    for (auto _ : state) benchmark::DoNotOptimize(update_session_market_observation_state(w));
    const Json diagnostics = get_session_market_observation_diagnostics(w);
    state.counters["reads"] = diagnostics["successful_sample_count"].get<double>() +
                              diagnostics["read_error_count"].get<double>();
    state.counters["markers"] = static_cast<double>(w.comparisons->size());
}

// The query and the sample records built from its answer (what any reuse must at least do).
void sample_records(benchmark::State& state, double seconds, bool with_price_text) {
    auto& w = full_window();
    for (auto _ : state) {
        Json samples = Json::array();
        for (const auto& o : w.stream->within_time_window(NOW - seconds, NOW))
            samples.push_back(observation_bridge::stream_sample(o, with_price_text));
        benchmark::DoNotOptimize(samples);
    }
}
void BM_reuse_sample_records(benchmark::State& state) { sample_records(state, 6.0, false); }
void BM_oscillate_sample_records(benchmark::State& state) { sample_records(state, 3600.0, true); }

BENCHMARK(BM_reuse_query)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_reuse_sample_records)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_special_trace_reuse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_oscillate_query)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_oscillate_sample_records)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_oscillate_decision)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_loop_hook_suspended)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
