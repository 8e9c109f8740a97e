// The observation bridge's stream queries over a full stream (20,000 chart quotes 0.3 s apart):
// the special-trace reuse for a 6 s window at 0.35 s and the Oscillate decision for T = 3600 s,
// each beside the stream's own within_time_window for the same window, measured in the same run
// (goals: reuse <= 2x its query; the Oscillate decision <= 3x its query and under 5 ms). Then the
// loop hook while the observer stays suspended for one reason (goal: no page read, under 5 us).
// Beside each, for scale, the sample records the operation must hand back: the query plus one
// reused sample record per quote (with its price text for the Oscillate window), built and dropped.
//
// The reuse is printed twice: the operation's trace as every caller takes it (its samples the
// stream's quotes), and beside it, for scale, that trace turned into its JSON record (every sample
// record built, as where the trace is journalled). Then each real caller with
// its reading of the trace: the whipsaw glue (the detector's feed, the eight cycle keys and the
// journalled trace) and the Confluence entry gate (meter profile, context, both analyses, the
// journal record). Their floor is the query plus the same use of a trace collected beforehand.
#include <algorithm>
#include <cstdio>
#include <string_view>

#include "bench/floor_timing.hpp"
#include "observation/session_market_observation_stream.hpp"
#include "recovery/observation_bridge.hpp"
#include "recovery/observation_bridge_values.hpp"
#include "recovery/testing/observation_test_window.hpp"
#include "trading/cycle/direction_window.hpp"
#include "trading/cycle/entry_gate_phase.hpp"
#include "trading/session/settlement_cycle.hpp"
#include "trading/tradeworks/market_trace.hpp"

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

void BM_special_trace_reuse_as_json(benchmark::State& state) {
    auto& w = full_window();
    const double floor = query_floor(6.0);
    if (get_special_session_observation_trace(w, 6.0, 0.35).is_null()) state.SkipWithError("no reuse");
    bench::report_against_floor(state, floor,
                                [&] { return get_special_session_observation_trace(w, 6.0, 0.35).to_json(); });
}

// Reports the caller's figure: `with_trace` (collection and use) against the query plus the
// use of a trace collected beforehand (`use_ready`, less `copy_ready`: the handing back of that
// trace, which the real collection does not pay).
template <class WithTrace, class UseReady, class CopyReady>
void report_caller(benchmark::State& state, WithTrace with_trace, UseReady use_ready, CopyReady copy_ready) {
    const double query = query_floor(6.0);
    const double use = bench::best_mean(use_ready, 200);
    const double copy = bench::best_mean(copy_ready, 200);
    const double floor = query + std::max(0.0, use - copy);
    bench::report_against_floor(state, floor, with_trace);
    state.counters["query_us"] = query * 1e6;
    state.counters["use_us"] = (use - copy) * 1e6;
    state.counters["vs_query"] = state.counters["vs_floor"] * floor / query;
}

// What the whipsaw gate does with its trace: the detector's feed (a fresh detector each time, so
// the same quotes count every round), the cycle keys and the journalled JSON form.
Json whipsaw_use(test::ObservationTestWindow& w, const MarketTrace& trace) {
    w.detector.reset();
    Json record = Json::object();
    const Json assessment = assess_whipsaw_protection(w, trace);
    apply_whipsaw_assessment_to_cycle(record, assessment);
    record["price_trace"] = trace.to_json();
    return record;
}

void BM_reuse_with_whipsaw_glue(benchmark::State& state) {
    auto& w = full_window();
    w.style = "Oscillate";
    w.switch_table = test::whipsaw_switches_on();
    const MarketTrace ready = collect_special_market_trace(w, 6.0, 0.35, "WHIPSAW", "whipsaw_observer");
    if (!ready.has_quotes()) state.SkipWithError("no reuse");
    report_caller(
        state,
        [&] { return whipsaw_use(w, collect_special_market_trace(w, 6.0, 0.35, "WHIPSAW", "whipsaw_observer")); },
        [&] { benchmark::DoNotOptimize(whipsaw_use(w, MarketTrace(ready))); },
        [&] { benchmark::DoNotOptimize(MarketTrace(ready)); });
    w.style = "Oscillate";
    w.switch_table = DeveloperSwitches{};
}

// The Confluence entry gate over the bridge's own operations, Manual 6 s (its context 24 s, emptied
// before each gate so that every round adds the same quotes).
struct ConfluenceGate {
    DirectionWindow window;
    explicit ConfluenceGate(test::ObservationTestWindow& w) {
        window.trade_style = "Confluence";
        window.trade_amount = 1.0;
        window.confluence_auto_mode = false;
        window.monotonic = [] { return NOW; };
        bind_observation_bridge_direction_operations(window.operations, w);
    }
    Json run(test::ObservationTestWindow& w) {
        w.context = Json::array();
        window.technical_confluence_history = Json::array();
        return entry_gate_phase(window);
    }
};

void BM_reuse_with_confluence_gate(benchmark::State& state) {
    auto& w = full_window();
    w.style = "Confluence";
    w.auto_mode = false;
    w.observation_seconds = 6.0;
    ConfluenceGate real(w);
    ConfluenceGate ready_gate(w);
    const MarketTrace ready = collect_special_market_trace(w, 6.0, 0.35, "CONFLUENCE", "confluence_observer");
    if (!ready.has_quotes()) state.SkipWithError("no reuse");
    ready_gate.window.operations.collect_special_market_trace = [&](double, double, std::string_view,
                                                                    std::string_view) { return ready; };
    const Json gate = real.run(w);
    if (!gate.contains("price_trace") || gate["price_trace"]["samples"].size() < 18) state.SkipWithError("no trace");
    report_caller(
        state, [&] { return real.run(w); }, [&] { benchmark::DoNotOptimize(ready_gate.run(w)); },
        [&] { benchmark::DoNotOptimize(MarketTrace(ready)); });
    w.style = "Oscillate";
    w.auto_mode = true;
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
BENCHMARK(BM_special_trace_reuse_as_json)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_reuse_with_whipsaw_glue)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_reuse_with_confluence_gate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_oscillate_query)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_oscillate_sample_records)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_oscillate_decision)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_loop_hook_suspended)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
