// The integrity rules against floors measured in the same run:
// - matching one expanded Closed card, its fingerprint included, against the SHA-256 of that
//   card's canonical text alone (goal: at most 3x); writing the verdict out as its record, which
//   the caller does once when it keeps the attribution, is shown beside it against the same floor;
// - settlement validation of a full cycle (120 balance observations, 60 reconciliation
//   observations) against one deep copy of that cycle's snapshot (goal: at most 1x: the rules read
//   the record and never copy it).
// `vs_floor` is the mean over the benchmark's iterations against the floor's best round; the match
// is also timed like its floor, best of the same rounds (`vs_floor_best`), which a busy machine
// distorts less.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "bench/floor_timing.hpp"
#include "trading/session/closed_card_fixture.hpp"
#include "trading/session/closed_card_matching.hpp"
#include "trading/session/settlement_cycle_fixture.hpp"
#include "trading/session/settlement_cycle.hpp"
#include "trading/session/trade_integrity.hpp"

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

using varnix::bench::best_mean;

// The sample card with the order number a page shows, against its order.
Json expectation() { return varnix::testing_support::sample_closed_card_expectation(); }
Json card() {
    Json k = varnix::testing_support::sample_closed_card();
    k["order_id"] = "1001";
    k["fingerprint"] = "row-1001";
    return k;
}

void BM_MatchExpandedClosedTradeCard(benchmark::State& state) {
    const Json e = expectation();
    const Json k = card();
    const Json previous = {{"closed_card_fingerprint", std::string(64, 'a')}, {"order_id", "1000"}, {"fingerprint", "row-1000"}};
    const std::string text = varnix::closed_card_canonical_text(k);
    const double floor = best_mean([&] { benchmark::DoNotOptimize(varnix::sha256_hex(text)); }, 20000);
    if (!varnix::match_expanded_closed_trade_card(e, k, previous).matched)
        state.SkipWithError("the benchmark card does not match");
    std::int64_t runs = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        varnix::ClosedCardAttribution r = varnix::match_expanded_closed_trade_card(e, k, previous);
        benchmark::DoNotOptimize(r);
        ++runs;
    }
    const double mean = std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(runs);
    state.counters["floor_us"] = floor * 1e6;
    state.counters["vs_floor"] = mean / floor;
    const double best = best_mean(
        [&] {
            varnix::ClosedCardAttribution r = varnix::match_expanded_closed_trade_card(e, k, previous);
            benchmark::DoNotOptimize(r);
        },
        20000);
    state.counters["vs_floor_best"] = best / floor;
}
BENCHMARK(BM_MatchExpandedClosedTradeCard)->Unit(benchmark::kMicrosecond);

// For the record: writing the verdict out as its record, done when the attribution is kept.
void BM_AttributionRecord(benchmark::State& state) {
    const Json e = expectation();
    const Json k = card();
    const varnix::ClosedCardAttribution attribution = varnix::match_expanded_closed_trade_card(e, k);
    const std::string text = varnix::closed_card_canonical_text(k);
    const double floor = best_mean([&] { benchmark::DoNotOptimize(varnix::sha256_hex(text)); }, 20000);
    std::int64_t runs = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        Json record = attribution.as_dict();
        benchmark::DoNotOptimize(record);
        ++runs;
    }
    const double mean = std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(runs);
    state.counters["floor_us"] = floor * 1e6;
    state.counters["vs_floor"] = mean / floor;
}
BENCHMARK(BM_AttributionRecord)->Unit(benchmark::kMicrosecond);

// The full cycle of the cycle-record fixture, with its reconciliation observations, settled as a
// win whose balance was read fresh after expiry and whose card was attributed to it.
varnix::SettlementCycle full_cycle() {
    varnix::SettlementCycle cycle = varnix::testing_support::full_settlement_cycle(120);
    Json reconciliation = Json::array();
    for (int i = 0; i < 60; ++i)
        reconciliation.push_back({{"balance", 102.3},
                                  {"expected_balance", 102.3},
                                  {"delta", 0.0},
                                  {"monotonic", 131.0 + 0.1 * i},
                                  {"status", "matched"},
                                  {"trade_id", "s1:3"}});
    cycle.set("balance_reconciliation_observations", std::move(reconciliation));
    cycle.set("lifecycle_phase", "POST_EXPIRY_SETTLEMENT");
    cycle.section("settlement_freshness")->set("balance_freshness_provenance", "post_refresh_balance_read");
    cycle.section("settlement_controller")->set("closed_card_trade_id", "s1:3");
    cycle.set("closed_card_attribution", Json{{"matched", true}, {"outcome", "win"}, {"fingerprint", "card-77"}});
    return cycle;
}

void BM_AssessSettlementValidation(benchmark::State& state) {
    const varnix::SettlementCycle cycle = full_cycle();
    const Json snapshot = cycle.snapshot();
    const double floor = best_mean(
        [&] {
            Json copy = snapshot;
            benchmark::DoNotOptimize(copy);
        },
        500);
    if (varnix::assess_settlement_validation(cycle, 102.3, "matched")["validated"] != true)
        state.SkipWithError("the benchmark cycle does not validate");
    std::int64_t runs = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        Json decision = varnix::assess_settlement_validation(cycle, 102.3, "matched");
        benchmark::DoNotOptimize(decision);
        ++runs;
    }
    const double mean = std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(runs);
    state.counters["floor_us"] = floor * 1e6;
    state.counters["vs_floor"] = mean / floor;
}
BENCHMARK(BM_AssessSettlementValidation)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
