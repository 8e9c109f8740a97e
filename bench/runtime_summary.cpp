// The summary of a full trade-session report of 1,000 trades with about 30 events each (journal
// records with their price traces and observation snapshots, their backup copies and derived
// arrays, operational events with the window snapshot), beside a floor measured in the same run:
// one canonical text of the whole full report. Goal: the summary within 10x the floor, and its
// written size under 20% of the written full report.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/median_timing.hpp"
#include "evidence/runtime_summary.hpp"
#include "foundation/json_line.hpp"

namespace {

using varnix::evidence::Json;

// Each trade adds 2 journal records and 28 events, so the report holds 2,000 records and 28,000
// events, all under one session id.
constexpr int kTrades = 1000;
constexpr const char* kSession = "0123456789abcdef0123456789abcdef";

// The argument counts seconds after 06:00:00: at(3670) gives 07:01:10.
std::string at(int second) {
    char text[40];
    std::snprintf(text, sizeof text, "2026-03-01T%02d:%02d:%02d.000000+00:00", 6 + second / 3600, second / 60 % 60,
                  second % 60);
    return text;
}

// The window snapshot every trade-session event carries (29 keys).
Json window_snapshot(int trade) {
    // The trade enters only through its remainder by 7, so trades 0 and 7 get equal snapshots and
    // the events of one trade all repeat the same one.
    Json snapshot = {{"balance", 1000.0 + trade % 7}, {"current_balance", 1000.0 + trade % 7},
                     {"is_running", true}, {"is_paused", false}, {"trade_capital", 500.0}, {"trade_amount", 1.0},
                     {"stack_method", "martingale"}, {"time_period", "00:01:00"}, {"trade_style", "slide"}};
    // The loop stops on the size, not on i: 9 named keys leave room for setting_0 to setting_19. A
    // new named key takes the place of one setting, and the total stays 29. Every third setting is
    // null.
    for (int i = 0; snapshot.size() < 29; ++i) snapshot["setting_" + std::to_string(i)] = i % 3 == 0 ? Json() : Json(i);
    return snapshot;
}

// The card depends on the trade alone, so its copies in the events and in the cycle_completed
// record are equal. It closes 60 s after it opens: trade 2 runs from 06:03:00 to 06:04:00.
Json closed_card(int trade) {
    return {{"card_id", "card-" + std::to_string(trade)}, {"asset", "EUR/USD OTC"}, {"direction", "call"},
            {"stake", 1.0}, {"payout", 0.92}, {"opened_at", at(trade * 90)}, {"closed_at", at(trade * 90 + 60)},
            {"open_price", 1.08512}, {"close_price", 1.08531}, {"profit", 0.92},
            {"text", "EUR/USD OTC  call  $1.00  +$0.92  closed  00:01:00 expiry  card attribution evidence"},
            {"matching", {{"stake", true}, {"direction", true}, {"expiry", true}, {"opened_within_seconds", 0.4}}}};
}

// The submitted record carries epoch 1, which is pending, and the completed one epoch 2, which is
// proven.
Json freshness(int trade, int epoch) {
    return {{"epoch", epoch}, {"owner", {{"trade_id", "T" + std::to_string(trade)}, {"cycle_index", trade}}},
            {"retired_reads", epoch}, {"status", epoch > 1 ? "proven" : "pending"}};
}

// What a completed cycle's journal record carries beside its state: the price trace sampled every
// second until expiry, the session observation snapshot and the pre-entry market condition.
Json trade_evidence(int trade) {
    Json samples = Json::array();
    // One sample a second from the card's opening, seconds 0 to 59, which ends just before
    // closed_at.
    for (int i = 0; i < 60; ++i) {
        samples.push_back({{"price", 1.0851 + 0.00001 * (i % 9)}, {"sampled_at", at(trade * 90 + i)}, {"sequence", i},
                           {"price_source", "chart_quote"}, {"usable", true}});
    }
    Json rows = Json::array();
    // The rows cover the 25 seconds before the opening: for trade 1 they run from 06:01:05 to
    // 06:01:29. Their number must match retained_record_count below.
    for (int i = 0; i < 25; ++i) {
        rows.push_back({{"observed_at", at(trade * 90 - 25 + i)}, {"price", 1.085 + 0.00001 * i}, {"market_meter", 55 + i % 5},
                        {"source", "passive_observer"}});
    }
    return {{"price_samples", std::move(samples)},
            {"price_trace_quality", "good"},
            {"session_observation_evidence",
             {{"schema_version", 1}, {"retained_record_count", 25}, {"chronological_rows", std::move(rows)}}},
            {"market_condition", {{"stability_score", 71.5}, {"stability_class", "stable"}, {"whipsaw", false}}}};
}

Json journal_record(const char* event, int trade, int second, Json extra) {
    Json record = {{"journal_event", event}, {"trade_session_id", kSession}, {"runtime_id", "r"},
                   {"timestamp", at(second)}, {"trade_id", "T" + std::to_string(trade)}, {"cycle_index", trade},
                   {"amount", 1.0}, {"asset", "EUR/USD OTC"}, {"direction", "call"}};
    // The extra fields are merged last, so one with the same key as a common field replaces it.
    record.update(extra);
    return record;
}

// The trade's id and the snapshot go inside data, not beside it as in a journal record, and must
// be set before data is moved into the result. The caller's data has to be an object for the keyed
// writes to work.
Json event(const char* type, int trade, int second, Json data) {
    data["trade_id"] = "T" + std::to_string(trade);
    data["snapshot"] = window_snapshot(trade);
    return {{"event_type", type}, {"phase", "trade"}, {"level", "INFO"}, {"trade_session_id", kSession},
            {"runtime_id", "r"}, {"timestamp", at(second)}, {"data", std::move(data)}};
}

// A trade has a slot of 90 s: submission at 0, balance readings from 2 to 11, cycle phases from 12
// to 23, validation from 62 to 66 and completion at 70. The next trade therefore starts after the
// last event of this one.
Json full_report() {
    Json journal = Json::array();
    Json events = Json::array();
    for (int trade = 0; trade < kTrades; ++trade) {
        const int t0 = trade * 90;
        Json readings = Json::array();
        for (int i = 0; i < 12; ++i) readings.push_back({{"balance", 999.0}, {"sampled_at", at(t0 + i)}, {"sequence", i}});
        journal.push_back(journal_record("trade_submitted", trade, t0,
                                         {{"action", "wait"}, {"pre_trade_balance", 1000.0},
                                          {"post_placement_balance_readings", readings},
                                          {"settlement_freshness", freshness(trade, 1)}}));
        // Ten events whose balance cycles through 999.00, 999.01 and 999.02, so they are near
        // repeats rather than exact ones.
        for (int i = 0; i < 10; ++i) {
            events.push_back(event("balance_observed_during_trade", trade, t0 + 2 + i,
                                   {{"observation", {{"balance", 999.0 + (i % 3) * 0.01}, {"source", "finance_row"},
                                                     {"observed_at", at(t0 + 2 + i)}}}}));
        }
        for (int i = 0; i < 12; ++i) {
            // The twelve events pass through steps 0 to 3 three times while elapsed grows from 0
            // to 2.75.
            events.push_back(event("trade_cycle_phase_completed", trade, t0 + 12 + i,
                                   {{"step", i % 4}, {"elapsed", 0.25 * i}, {"cycle", {{"action", "wait"}, {"phase", "sampling"}}}}));
        }
        events.push_back(event("closed_validation_started", trade, t0 + 62, {{"purpose", "loss_confirmation"}}));
        // The same card appears twice in this event and twice in the next, which gives the summary
        // repeated content to deal with.
        events.push_back(event("closed_card_acquired", trade, t0 + 63,
                               {{"acquisition", {{"attempt", 1}, {"card", closed_card(trade)}}}, {"card", closed_card(trade)}}));
        events.push_back(event("closed_card_attributed", trade, t0 + 64,
                               {{"acquisition", {{"attempt", 1}, {"card", closed_card(trade)}}},
                                {"attribution", {{"status", "attributed"}, {"card", closed_card(trade)}}}}));
        events.push_back(event("closed_card_attempt_completed", trade, t0 + 64, {{"attempt", 1}}));
        // The figures agree with the trade: 1000.00 less the stake of 1.00 is 999.00, and the
        // stake returned with a profit of 0.92 makes 1000.92.
        events.push_back(event("settlement_validation_decision", trade, t0 + 65,
                               {{"decision", "settled"}, {"expected_balance", 1000.92}, {"observed_balance", 1000.92},
                                {"closed_card", closed_card(trade)}}));
        events.push_back(event("closed_validation_completed", trade, t0 + 66, {{"purpose", "loss_confirmation"}}));
        journal.push_back(journal_record("cycle_completed", trade, t0 + 70,
                                         {{"action", "continue"}, {"outcome", "win"}, {"result_verified", true},
                                          {"profit", 0.92}, {"balance", 1000.92}, {"closed_card_evidence", closed_card(trade)},
                                          {"settlement_freshness", freshness(trade, 2)}}));
        // back() is the cycle_completed record only right after its push. The evidence must also
        // be in place before the journal is copied below, or the copies would lack the price
        // traces.
        journal.back().update(trade_evidence(trade));
    }
    Json cycles = Json::array();
    for (const Json& record : journal) {
        // The lookup on a const record needs the key to exist; journal_record sets it on every
        // one.
        if (record["journal_event"] == "cycle_completed") cycles.push_back(record);
    }
    // The journal goes in three times and the completed cycles twice more, so each cycle_completed
    // record, with its 60 price samples, stands in the report five times. That is 300,000 samples
    // in all.
    return {{"report_schema_version", 4},
            {"evidence_level", "full"},
            {"evidence_scope", "trade_session"},
            {"report_kind", "latest_session"},
            {"report_metadata", {{"session_id", kSession}, {"trade_session_id", kSession}}},
            {"journal_records", journal},
            {"backup_records", journal},
            {"operational_events", events},
            {"diagnostic_records", Json::array()},
            {"trade_records", journal},
            {"settlement_records", cycles},
            {"price_trace_records", cycles}};
}

// Built on the first call and then shared by reference, so the floor and the summary work on the
// very same report.
const Json& report() {
    static const Json value = full_report();
    return value;
}

using varnix::bench::measure;

// The name given to measure is the key main asks median_of for; the two must match.
void BM_signature_of_the_full_report(benchmark::State& state) {
    measure(state, "floor", [] { benchmark::DoNotOptimize(varnix::evidence::_signature(report()).size()); });
}

void BM_runtime_summary(benchmark::State& state) {
    measure(state, "summary", [] { benchmark::DoNotOptimize(varnix::evidence::build_runtime_summary(report()).size()); });
}

// Three iterations for each, fixed, so that the library does not choose a count of its own for
// such long runs.
BENCHMARK(BM_signature_of_the_full_report)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_runtime_summary)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Builds the report before any benchmark starts; otherwise the first measured call would pay
    // for it.
    report();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double floor = varnix::bench::median_of("floor");
    const double summary = varnix::bench::median_of("summary");
    // Sizes as written: the full report indented, the summary compact.
    const std::size_t full_size = varnix::dump_json(report(), varnix::json_document_format()).size();
    // The summary is built once more here, outside the timing, only to get its size. The share
    // compares two formats, so a change to either one's spacing moves the percentage even when the
    // content stays the same.
    const std::size_t summary_size =
        varnix::dump_json(varnix::evidence::build_runtime_summary(report()), {std::nullopt, true, ",", ":"}).size();
    // With a floor of zero the ratio prints as 0.00x instead of dividing by it.
    std::printf("\nsummary of %d trades %.0f ms, floor (one canonical text of the full report) %.0f ms: %.2fx (goal <= 10x)\n",
                kTrades, summary, floor, floor > 0 ? summary / floor : 0.0);
    std::printf("summary %.1f MB of the full report's %.1f MB: %.1f%% (goal < 20%%)\n", summary_size / 1e6,
                full_size / 1e6, 100.0 * static_cast<double>(summary_size) / static_cast<double>(full_size));
    return 0;
}
