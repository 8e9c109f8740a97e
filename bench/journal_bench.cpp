// The trade journal's costs beside their floors, measured in the same run:
//   - building the record of a full cycle (120 balance observations, 60 reconciliation observations,
//     a trace of 2,000 samples) against one deep copy of that cycle's JSON form (goal <= 1.5x);
//   - the journal line of that record against nlohmann's own compact dump() (goal <= 1.3x);
//   - reading a 100,000-line journal against a bare split into lines and one nlohmann::json::parse
//     per line (goal <= 1.5x).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/latency.hpp"
#include "foundation/logged_window.hpp"
#include "journal/journal_record.hpp"
#include "journal/journal_store.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using varnix::bench::measure;

json observations(int count, double from) {
    json list = json::array();
    for (int i = 0; i < count; ++i) {
        list.push_back({{"balance", from + 0.01 * i},
                        {"monotonic", 5000.0 + 0.25 * i},
                        {"observed_at", "2024-06-01T12:00:00.250000+00:00"},
                        {"source", "finance_row"},
                        {"trusted", i % 3 != 0}});
    }
    return list;
}

json trace(int count) {
    json samples = json::array();
    for (int i = 0; i < count; ++i) {
        samples.push_back({{"price", 1.085 + 0.0001 * std::sin(i * 0.37)},
                           {"local_time", 5000.0 + 0.05 * i},
                           {"market_meter", 55.0},
                           {"chart_symbol", "EUR/USD OTC"},
                           {"price_source", "chart_quote"},
                           {"chart_identity_status", "aligned"},
                           {"price_text", "1.08512"}});
    }
    return {{"quality", "good"},
            {"usable", true},
            {"sample_count", count},
            {"raw_observation_count", count + 12},
            {"observed_seconds", 0.05 * (count - 1)},
            {"samples", std::move(samples)},
            {"sampling_source", "react_chart_quote"},
            {"sampling_diagnostic_counts", {{"iterations", count}, {"readable_reads", count}}},
            {"sampling_diagnostics", json::array({{{"phase", "regular"}, {"result", "kept"}}})},
            {"decimated", false}};
}

json full_cycle() {
    json identity = json::object();
    for (const char* key : {"trade_id", "asset", "direction", "duration_raw", "submitted_at", "expected_expiry",
                            "selection_key"}) {
        identity[key] = "value";
    }
    for (const char* key : {"stake", "payout_percentage", "duration_seconds", "submitted_monotonic",
                            "expected_expiry_monotonic", "pre_trade_balance", "expected_win_balance",
                            "expected_draw_balance", "expected_loss_balance", "expected_profit",
                            "scheduled_duration_seconds", "click_return_monotonic"}) {
        identity[key] = 1.5;
    }
    json cycle = {
        {"trade_session_id", "0f3c2a9d5e7b41c68a2d9e0f1b3c5d7e"},
        {"cycle_index", 12},
        {"submitted_trade_identity", identity},
        {"outcome", "win"},
        {"trade_result_payout", 1.92},
        {"click_evidence", {{"requested", true}, {"status", "succeeded"}, {"raw_result", {{"node", 1}}}}},
        {"history_baseline", {{"fingerprint", "fp"}, {"available", true}}},
        {"settlement_controller", {{"state", "verified"}, {"attempts", 2}, {"closed_card_attempt_history",
                                                                             observations(5, 1.0)}}},
        {"settlement_freshness", {{"epoch", 4}, {"balance_trade_id", "T"}}},
        {"post_placement_balance_collection", {{"readings", {999.0, 999.0}}, {"stable", true}}},
        {"page_liveness", {{"status", "active"}, {"initial_comparison", {{"unchanged_signals", {"a"}}}}}},
        {"trade_evidence_snapshot", {{"history_baseline_fingerprint", "fp"}}},
        {"balance_observations", observations(120, 999.0)},
        {"balance_reconciliation_observations", observations(60, 1000.0)},
        {"market_condition_pre_entry", {{"score", 72.5}, {"classification", "Stable"},
                                        {"measurements", {{"choppiness", 0.3}, {"trend_strength", 0.5}}}}},
        {"market_condition_during_trade", {{"score", 65.0}, {"classification", "Moderate"}}},
        {"price_trace", trace(2000)},
        {"session_observation_evidence", {{"observations", observations(20, 1.0)}}},
        {"timings", {{"place_trade", 0.238}, {"wait_for_close_window", 60.004}}},
    };
    for (int i = 0; i < 60; ++i) {
        cycle["plain_key_" + std::to_string(i)] = i % 2 == 0 ? json(0.25 * i) : json("text");
    }
    return cycle;
}

const json& cycle() {
    static const json value = full_cycle();
    return value;
}

const varnix::LoggedWindowRecord& window() {
    static const varnix::LoggedWindowRecord gui(json{{"trade_session_id", "s"}, {"current_balance", 1000.92},
                                                     {"trade_style", "Oscillate"}, {"martingale_steps", 0}});
    return gui;
}

const json& entry() {
    static const json value = varnix::build_trade_journal_entry(cycle(), window());
    return value;
}

// Under the build tree, like the other file benches.
const fs::path& journal_file() {
    static const fs::path path = fs::current_path() / ("journal-bench-" + std::to_string(::getpid()) + ".jsonl");
    return path;
}

void write_journal(int lines) {
    std::ofstream out(journal_file(), std::ios::binary);
    for (int i = 0; i < lines; ++i) {
        const json record = {{"trade_session_id", "0f3c2a9d5e7b41c68a2d9e0f1b3c5d7e"},
                             {"journal_event", "cycle_completed"},
                             {"cycle_index", i},
                             {"timestamp", "2024-06-01T12:00:00.250000+00:00"},
                             {"asset", "EUR/USD OTC"},
                             {"direction", i % 2 ? "call" : "put"},
                             {"amount", 1.0 + 0.01 * (i % 50)},
                             {"payout_percentage", 0.92},
                             {"outcome", i % 3 ? "win" : "loss"},
                             {"realized_trade_profit", i % 3 ? 0.92 : -1.0},
                             {"balance", 1000.0 + 0.01 * i},
                             {"pre_entry_stability_score", 72.5},
                             {"pre_entry_stability_classification", "Stable"},
                             {"martingale_step", i % 4},
                             {"result_verified", true},
                             {"stop_reason", nullptr},
                             {"timings", {{"place_trade", 0.238}, {"wait_for_close_window", 60.004}}}};
        out << varnix::_journal_line(record);
    }
}

void BM_build_trade_journal_entry(benchmark::State& state) {
    measure(state, "build_entry", [] { benchmark::DoNotOptimize(varnix::build_trade_journal_entry(cycle(), window())); });
}

void BM_deep_copy_of_cycle(benchmark::State& state) {
    measure(state, "copy_cycle", [] {
        json copy = cycle();
        benchmark::DoNotOptimize(copy);
    });
}

void BM_json_line(benchmark::State& state) {
    measure(state, "json_line", [] { benchmark::DoNotOptimize(varnix::json_line(entry())); });
}

void BM_library_dump(benchmark::State& state) {
    measure(state, "dump", [] { benchmark::DoNotOptimize(entry().dump()); });
}

void BM_read_json_lines(benchmark::State& state) {
    measure(state, "read_lines", [] { benchmark::DoNotOptimize(varnix::_read_json_lines(journal_file())); });
}

void BM_split_and_parse(benchmark::State& state) {
    measure(state, "split_parse", [] {
        std::ifstream in(journal_file(), std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), {});
        std::vector<nlohmann::json> records;
        std::size_t start = 0;
        while (start < content.size()) {
            std::size_t end = content.find('\n', start);
            if (end == std::string::npos) end = content.size();
            records.push_back(nlohmann::json::parse(content.begin() + static_cast<std::ptrdiff_t>(start),
                                                    content.begin() + static_cast<std::ptrdiff_t>(end)));
            start = end + 1;
        }
        benchmark::DoNotOptimize(records);
    });
}

BENCHMARK(BM_build_trade_journal_entry)->MinTime(1.0);
BENCHMARK(BM_deep_copy_of_cycle)->MinTime(1.0);
BENCHMARK(BM_json_line)->MinTime(1.0);
BENCHMARK(BM_library_dump)->MinTime(1.0);
BENCHMARK(BM_read_json_lines)->Iterations(5);
BENCHMARK(BM_split_and_parse)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    write_journal(100000);
    std::printf("journal of 100,000 lines: %.1f MB\n", static_cast<double>(fs::file_size(journal_file())) / 1e6);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove(journal_file(), ignored);

    std::printf("\nmedians (us): build %.1f, copy %.1f, json_line %.1f, dump %.1f, read %.0f, split+parse %.0f\n",
                varnix::bench::median("build_entry"), varnix::bench::median("copy_cycle"),
                varnix::bench::median("json_line"), varnix::bench::median("dump"),
                varnix::bench::median("read_lines"), varnix::bench::median("split_parse"));
    varnix::bench::print_ratio("build_entry", "copy_cycle", 1.5);
    varnix::bench::print_ratio("json_line", "dump", 1.3);
    varnix::bench::print_ratio("read_lines", "split_parse", 1.5);
    return 0;
}
