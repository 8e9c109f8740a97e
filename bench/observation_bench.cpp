// Speed and memory of the session observation records: `record` of one admitted sample into a full
// stream, `within_time_window` over a full stream, and the memory of a full stream and of a full
// price-source comparison store. Each figure is printed at 1x, 2x and 4x the default fill, beside a
// floor measured in the same run (a plain std::deque push/pop and a binary search over a sorted
// vector), so growth and overhead are visible as ratios.
//
// Memory is counted by this program's own operator new (live bytes), so it works in every build; the
// same counter gives the heap allocations per `record` call.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <new>
#include <vector>

#include "observation/price_source_comparison_stream.hpp"
#include "observation/session_market_observation_stream.hpp"

namespace {

std::atomic<long long> g_live_bytes{0};
std::atomic<long long> g_allocations{0};
constexpr std::size_t kHeader = 16;  // keeps the default new alignment

}  // namespace

// GCC pairs the replaced operator delete's free() with the replaced operator new as a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    void* raw = std::malloc(size + kHeader);
    if (!raw)
        throw std::bad_alloc();
    *static_cast<std::size_t*>(raw) = size;
    g_live_bytes += static_cast<long long>(size);
    ++g_allocations;
    return static_cast<char*>(raw) + kHeader;
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void operator delete(void* p) noexcept {
    if (!p)
        return;
    void* raw = static_cast<char*>(p) - kHeader;
    g_live_bytes -= static_cast<long long>(*static_cast<std::size_t*>(raw));
    std::free(raw);
}
void operator delete[](void* p) noexcept {
    operator delete(p);
}
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    operator delete(p);
}

namespace {

using varnix::Json;

constexpr std::int64_t kStreamFill = varnix::DEFAULT_MAX_OBSERVATIONS;
constexpr std::int64_t kStoreFill = varnix::DEFAULT_MAX_PRICE_SOURCE_COMPARISONS;

// A realistic chart-quote price sample, with the comparison record that travels with it.
Json chart_sample(double t, std::int64_t marker) {
    Json raw = {
        {"activeTabId", "closed-trades-tab"},
        {"price", 1.08421},
        {"priceText", "1.08421"},
        {"pendingCandidate",
         {{"nodeFound", true},
          {"originalText", "1.08421"},
          {"numericPrice", 1.08421},
          {"valueState", "numeric"},
          {"readable", true},
          {"unavailableReason", nullptr}}},
        {"chartPrice", 1.08421},
        {"chartSymbol", "EURUSD_otc"},
        {"reactCandidate",
         {{"rawQuoteValue", 1.08421},
          {"rawQuoteValueType", "number"},
          {"rawQuotePropertyPresent", true},
          {"rawValueState", "numeric"},
          {"normalizedNumericPrice", 1.08421},
          {"readable", true},
          {"unavailableReason", nullptr},
          {"chartSymbol", "EURUSD_otc"},
          {"symbolState", "string"},
          {"symbolUnavailableReason", nullptr},
          {"chartIdentity",
           {{"canvas_count", 1},
            {"selected_canvas_index", 0},
            {"canvas", {{"found", true}, {"tag_name", "CANVAS"}, {"id", nullptr}, {"connected", true}}},
            {"document_visibility_state", "visible"}}},
          {"storeMetadata",
           {{"canvas_found", true},
            {"fiber_found", true},
            {"store_found", true},
            {"state_found", true},
            {"chart_found", true},
            {"quote_found", true},
            {"chart_id", "chart-1"},
            {"quote_own_property_names", {"price", "time", "symbol"}}}},
          {"quoteUpdateMetadata",
           {{"time", {{"value", marker}, {"valueState", "numeric"}, {"valueType", "number"}}}}},
          {"quoteUpdateMetadataReason", nullptr},
          {"quoteUpdateIdentity", marker},
          {"quoteUpdateIdentityState", "numeric"}}},
        {"chartQuoteUpdateIdentity", marker},
        {"capturedAt", 1765000000000 + marker},
        {"capturedPerformanceNow", 12345.678}};
    Json comparison =
        varnix::apply_selected_price(varnix::build_price_source_comparison(raw, {{"result", "returned"}}),
                                     {"chart_quote", "chart_quote", 1.08421, true});
    return {{"price", 1.08421 + (marker % 7) * 1e-5},
            {"price_text", "1.08421"},
            {"broker_time", "12:34:56"},
            {"broker_zone", "UTC+2"},
            {"market_meter", 57},
            {"active_tab_id", "closed-trades-tab"},
            {"price_source", "chart_quote"},
            {"chart_symbol", "EURUSD_otc"},
            {"chart_symbol_canonical", "EURUSD_OTC"},
            {"expected_asset_canonical", "EURUSD_OTC"},
            {"chart_identity_status", "aligned"},
            {"captured_at", 1765000000000 + marker},
            {"local_time", t},
            {"usable", true},
            {"quote_update_identity", marker},
            {"price_source_comparison", comparison}};
}

const varnix::ObservationContext kContext{"EUR/USD OTC", "idle", "session_market_observer", nullptr};

std::unique_ptr<varnix::SessionMarketObservationStream> full_stream(std::int64_t capacity) {
    auto stream =
        std::make_unique<varnix::SessionMarketObservationStream>(varnix::ObservationStreamLimits{capacity});
    stream->reset("3f1c8e5a-2b7d-4c19-9a0e-6d5b4f3a2c1e");
    for (std::int64_t i = 0; i < capacity; ++i)
        stream->record(chart_sample(static_cast<double>(i), i), kContext);
    return stream;
}

// record of one admitted sample into a full stream (every call evicts the oldest).
void BM_StreamRecord(benchmark::State& state) {
    const std::int64_t capacity = kStreamFill * state.range(0);
    auto stream = full_stream(capacity);
    // A producer hands over a sample it has just built, so the sample is warm in cache; a few are
    // cycled so no two calls in a row see the same object. (Cycling through a thousand ~10 KB
    // samples measured cache misses on the input rather than the cost of recording.)
    std::vector<Json> samples;
    for (int i = 0; i < 4; ++i) samples.push_back(chart_sample(0, 0));
    // The changing values are set in place, so the loop times `record` and not key look-ups here.
    std::vector<std::pair<Json*, Json*>> changing;
    for (Json& s : samples) changing.emplace_back(&s["local_time"], &s["quote_update_identity"]);
    std::int64_t i = capacity;
    const long long allocations_before = g_allocations.load();
    for (auto _ : state) {
        const std::size_t k = static_cast<std::size_t>(i) & 3;
        *changing[k].first = static_cast<double>(i);
        *changing[k].second = i;
        benchmark::DoNotOptimize(stream->record(samples[k], kContext));
        ++i;
    }
    state.counters["fill"] = static_cast<double>(capacity);
    // Heap allocations per call, the caller's copy of the result included.
    state.counters["allocs_per_call"] = static_cast<double>(g_allocations.load() - allocations_before) /
                                        static_cast<double>(state.iterations());
}
BENCHMARK(BM_StreamRecord)->Arg(1)->Arg(2)->Arg(4);

// Floor: a bounded FIFO push/pop of a small struct.
void BM_FloorDequePushPop(benchmark::State& state) {
    struct Row {
        double t;
        std::int64_t s;
    };
    std::deque<Row> q(static_cast<std::size_t>(kStreamFill * state.range(0)));
    std::int64_t i = 0;
    for (auto _ : state) {
        q.push_back({static_cast<double>(i), i});
        q.pop_front();
        benchmark::DoNotOptimize(q.back());
        ++i;
    }
}
BENCHMARK(BM_FloorDequePushPop)->Arg(1)->Arg(2)->Arg(4);

// A 60-second window (60 observations at one a second) anywhere in a full stream.
void BM_WithinTimeWindow(benchmark::State& state) {
    const std::int64_t capacity = kStreamFill * state.range(0);
    auto stream = full_stream(capacity);
    std::int64_t i = 0;
    std::size_t found = 0;
    for (auto _ : state) {
        const double start = static_cast<double>((i * 7919) % (capacity - 60));
        auto window = stream->within_time_window(start, start + 59.0);
        found = window.size();
        benchmark::DoNotOptimize(window);
        ++i;
    }
    state.counters["fill"] = static_cast<double>(capacity);
    state.counters["k"] = static_cast<double>(found);
}
BENCHMARK(BM_WithinTimeWindow)->Arg(1)->Arg(2)->Arg(4);

// Floor: binary search in a sorted vector of the same size.
void BM_FloorBinarySearch(benchmark::State& state) {
    const std::int64_t capacity = kStreamFill * state.range(0);
    std::vector<double> times(static_cast<std::size_t>(capacity));
    for (std::int64_t i = 0; i < capacity; ++i) times[static_cast<std::size_t>(i)] = static_cast<double>(i);
    std::int64_t i = 0;
    for (auto _ : state) {
        const double start = static_cast<double>((i * 7919) % (capacity - 60));
        benchmark::DoNotOptimize(std::lower_bound(times.begin(), times.end(), start));
        ++i;
    }
}
BENCHMARK(BM_FloorBinarySearch)->Arg(1)->Arg(2)->Arg(4);

void BM_StreamMemory(benchmark::State& state) {
    const std::int64_t capacity = kStreamFill * state.range(0);
    long long bytes = 0;
    for (auto _ : state) {
        const long long before = g_live_bytes.load();
        auto stream = full_stream(capacity);
        bytes = g_live_bytes.load() - before;
        benchmark::DoNotOptimize(stream);
    }
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["bytes_per_observation"] = static_cast<double>(bytes) / static_cast<double>(capacity);
}
BENCHMARK(BM_StreamMemory)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ComparisonStoreMemory(benchmark::State& state) {
    const std::int64_t capacity = kStoreFill * state.range(0) / 4;  // 0.25x, 0.5x, 1x of the capacity
    const Json comparison = chart_sample(0, 0)["price_source_comparison"];
    varnix::ComparisonContext context;
    context.expected_asset = "EUR/USD OTC";
    context.observation_epoch = 1;
    context.phase = "idle";
    context.provenance = "session_market_observer";
    context.read_started_monotonic = 1.0;
    context.read_completed_monotonic = 1.001;
    context.read_started_at = "2026-12-15T19:20:23.123456+00:00";
    context.read_completed_at = "2026-12-15T19:20:23.124456+00:00";
    long long bytes = 0;
    for (auto _ : state) {
        const long long before = g_live_bytes.load();
        auto store = std::make_unique<varnix::PriceSourceComparisonStream>(Json(capacity));
        store->reset("3f1c8e5a-2b7d-4c19-9a0e-6d5b4f3a2c1e");
        for (std::int64_t i = 0; i < capacity; ++i) store->record(comparison, context);
        bytes = g_live_bytes.load() - before;
        benchmark::DoNotOptimize(store);
    }
    state.counters["records"] = static_cast<double>(capacity);
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["bytes_per_record"] = static_cast<double>(bytes) / static_cast<double>(capacity);
}
BENCHMARK(BM_ComparisonStoreMemory)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
