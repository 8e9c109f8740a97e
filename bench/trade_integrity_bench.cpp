// The integrity rules against floors measured in the same run:
// - matching one expanded Closed card, its fingerprint included, against the SHA-256 of that
//   card's canonical text alone (goal: at most 3x); writing the verdict out as its record, which
//   the caller does once when it keeps the attribution, is shown beside it against the same floor;
// - settlement validation of a full cycle (120 balance observations, 60 reconciliation
//   observations) against one deep copy of that cycle's snapshot (goal: at most 1x: the rules read
//   the record and never copy it).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "trading/session/closed_card_matching.hpp"
#include "trading/session/settlement_cycle.hpp"
#include "trading/session/submitted_trade_identity.hpp"
#include "trading/session/trade_integrity.hpp"

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Best mean of `f` over a few rounds of `count` calls, in seconds.
template <class F>
double best_mean(F&& f, int count) {
    double best = 1e9;
    for (int round = 0; round < 7; ++round) {
        const auto start = Clock::now();
        for (int i = 0; i < count; ++i)
            f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count() / count);
    }
    return best;
}

Json expectation() {
    return {{"schema_version", 1},
            {"asset", "EUR/USD"},
            {"direction", "call"},
            {"stake", 1.0},
            {"expiry", "00:01:00"},
            {"timeframe_seconds", 60.0},
            {"payout_percentage", 0.92},
            {"broker_balance", 100.0},
            {"submission_recorded_at", "2026-03-02T12:00:13.204118+00:00"},
            {"expected_expiry_recorded_at", "2026-03-02T12:01:13.204118+00:00"},
            {"timeframe", 60.0},
            {"timeframe_raw", "00:01:00"},
            {"timeframe_source", "submitted_trade_identity.duration_raw"}};
}

Json card() {
    return {{"tab", "closed"},
            {"expanded", true},
            {"card_present", true},
            {"asset", "EUR/USD"},
            {"payout_percent", "+92%"},
            {"stake", "$1"},
            {"displayed_payout", "$1.92"},
            {"displayed_profit", "$0.92"},
            {"direction", "Call"},
            {"open_time", "11:59:45"},
            {"closing_time", "12:00:45"},
            {"timeframe", "00:01:00"},
            {"order_id", "1001"},
            {"fingerprint", "row-1001"},
            {"detail_text", "Forecast Call Open time: 11:59:45 Closing time: 12:00:45 00:01:00 Open price: 1.08512 "
                            "Closing price: 1.08530 Order: 1001"},
            {"broker_page_clock", "12:00:00"},
            {"broker_local_clock_relationship",
             varnix::establish_broker_local_clock_relationship("12:00:00", "2026-03-02T12:00:30+00:00")}};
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
}
BENCHMARK(BM_MatchExpandedClosedTradeCard)->Unit(benchmark::kMicrosecond);

// For the record: writing the verdict out as its record, done when the attribution is kept.
void BM_AttributionRecord(benchmark::State& state) {
    const varnix::ClosedCardAttribution attribution = varnix::match_expanded_closed_trade_card(expectation(), card());
    const std::string text = varnix::closed_card_canonical_text(card());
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

varnix::SettlementCycle full_cycle() {
    Json balances = Json::array();
    for (int i = 0; i < 120; ++i)
        balances.push_back({{"balance", 100.0 - (i > 3 ? 10.0 : 0.0)},
                            {"monotonic", 1000.0 + 0.25 * i},
                            {"observed_at", "2026-03-02T12:00:13.204118+00:00"},
                            {"source", "balance_value"},
                            {"phase", i < 60 ? "active_trade" : "post_expiry"},
                            {"trade_id", "t1"}});
    Json reconciliation = Json::array();
    for (int i = 0; i < 60; ++i)
        reconciliation.push_back({{"balance", 90.0},
                                  {"expected_balance", 90.0},
                                  {"delta", 0.0},
                                  {"monotonic", 1060.0 + 0.1 * i},
                                  {"status", "matched"},
                                  {"trade_id", "t1"}});
    varnix::SettlementCycle cycle(Json{
        {"trade_id", "t1"},
        {"cycle_index", 7},
        {"action", "continue"},
        {"phase", "settlement_verification"},
        {"lifecycle_phase", "POST_EXPIRY_SETTLEMENT"},
        {"trade_evidence_snapshot", {{"schema_version", 1}, {"asset", "EUR/USD"}, {"history_baseline_fingerprint", "h0"}}},
        {"balance_observations", balances},
        {"balance_reconciliation_observations", reconciliation},
        {"placement_deduction_observed", true},
        {"placement_deduction_evidence", {{"trade_id", "t1"}, {"balance", 90.0}, {"monotonic_timestamp", 1001.0}}},
        {"post_placement_balance_status", "stake_deducted"},
        {"active_configuration_before", {{"asset", "EUR/USD"}, {"expiry", "00:01:00"}, {"payout", 0.92}}},
        {"active_configuration_after", {{"asset", "EUR/USD"}, {"expiry", "00:01:00"}, {"payout", 0.92}}},
        {"trade_integrity", {{"state", "coherent"}, {"reason", "stake_deducted"}}},
        {"settlement_freshness",
         {{"epoch", 2},
          {"latest_proven_live_monotonic", 1065.0},
          {"post_expiry_confirmed", true},
          {"current_epoch_stale", false},
          {"balance_epoch", 2},
          {"balance_observed_monotonic", 1066.0},
          {"balance_freshness_provenance", "post_refresh_balance_read"},
          {"balance_trade_id", "t1"}}},
        {"settlement_controller",
         {{"state", "closed_validation"},
          {"closed_card_attribution", {{"matched", true}, {"reason", "closed_card_strongly_attributed"}, {"outcome", "loss"}}},
          {"closed_card_trade_id", "t1"}}},
    });
    varnix::SubmittedTradeIdentity::Fields f;
    f.trade_id = "t1";
    f.asset = "EUR/USD";
    f.direction = "call";
    f.stake = 10.0;
    f.payout_percentage = 0.92;
    f.duration_raw = "00:01:00";
    f.duration_seconds = 60.0;
    f.submitted_at = "2026-03-02T12:00:13.204118+00:00";
    f.submitted_monotonic = 1000.0;
    f.expected_expiry = "2026-03-02T12:01:13.204118+00:00";
    f.expected_expiry_monotonic = 1060.0;
    f.pre_trade_balance = 100.0;
    f.expected_win_balance = 109.2;
    f.expected_draw_balance = 100.0;
    f.expected_loss_balance = 90.0;
    f.expected_profit = 9.2;
    f.selection_key = "M1";
    f.scheduled_duration_seconds = 60.0;
    f.click_return_monotonic = 1000.0;
    cycle.set("submitted_trade_identity", varnix::SubmittedTradeIdentity(f));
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
    if (varnix::assess_settlement_validation(cycle, 90.0, "matched")["validated"] != true)
        state.SkipWithError("the benchmark cycle does not validate");
    std::int64_t runs = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        Json decision = varnix::assess_settlement_validation(cycle, 90.0, "matched");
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
