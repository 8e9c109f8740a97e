// Market analysis of a large journal file beside the floor of parsing the same file, in the same
// run: the analysis is linear and light, so it should cost little more than the parse. The
// per-record cost is printed at 1,000, 10,000 and 100,000 records and should stay flat.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

#include "analysis/marketgauge/market_performance_analyzer.hpp"
#include "foundation/json_line.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The process id in the name keeps two runs at the same time apart. The path is fixed on the first
// call and nothing is created here: journal() makes the directory and main removes it.
const fs::path& bench_root() {
    static const fs::path root =
        fs::temp_directory_path() / ("varnix-market-analysis-bench-" + std::to_string(::getpid()));
    return root;
}

// One completed cycle of about 2 KB, shaped as the journal writes it.
Json cycle_record(std::int64_t i) {
    // Seven outcomes repeat with the record index: four wins, two losses and one draw per round.
    static const char* outcomes[] = {"win", "loss", "win", "draw", "loss", "win", "win"};
    // 37 shares no factor with 80, so 80 records in a row visit each score from 20 to 99 once.
    // Record 1 gets 57 and is "Unstable"; record 2 gets 20 + 74 = 94 and is "Stable".
    const double score = 20.0 + static_cast<double>((i * 37) % 80);
    Json samples = Json::array();
    for (int k = 0; k < 12; ++k) {
        samples.push_back({{"price", 1.08 + 0.0001 * k}, {"local_time", 1000.0 + k}, {"price_source", "chart_quote"}});
    }
    // Records group into sessions of 500, so 1,000 records fill session-0 and session-1, each with
    // cycle_index 0 to 499. Trade ids never repeat within a journal. Adding 100000 to the index
    // keeps the fraction of trade_placed_recorded_at at six digits for the sizes used here.
    Json record = {
        {"journal_event", "cycle_completed"},
        {"timestamp", "2024-05-01T10:00:00+00:00"},
        {"trade_session_id", "session-" + std::to_string(i / 500)},
        {"trade_id", "trade-" + std::to_string(i)},
        {"cycle_index", i % 500},
        {"outcome", outcomes[i % 7]},
        {"asset", "EURUSD_OTC"},
        {"amount", 10.0},
        {"payout", 19.2},
        {"trade_result_payout", i % 7 == 1 ? 0.0 : 19.2},
        {"trade_result_profit", nullptr},
        {"realized_trade_profit", nullptr},
        {"martingale_step", i % 3},
        {"pre_entry_stability_score", score},
        {"pre_entry_stability_classification", score >= 70 ? "Stable" : "Unstable"},
        {"pre_entry_volatility", 0.0001 * static_cast<double>(i % 11)},
        {"pre_entry_direction_change_frequency", 0.3},
        {"pre_entry_choppiness", 0.5},
        {"pre_entry_price_movement_magnitude", 0.0004},
        {"pre_entry_price_movement_rate", 0.00002},
        {"pre_entry_directional_consistency", 0.6},
        {"pre_entry_trend_strength", 0.4},
        {"market_condition_pre_entry",
         {{"score", score}, {"classification", "Moderate"}, {"timestamp", 1000.0},
          {"recorded_at", "2024-05-01T10:00:00+00:00"},
          {"measurements", {{"short_term_volatility", 0.0001}, {"choppiness", 0.5}, {"trend_strength", 0.4}}}}},
        {"price_samples", samples},
        {"trade_placed_recorded_at", "2024-05-01T10:00:00." + std::to_string(100000 + i) + "+00:00"},
        {"submitted_trade_identity", {{"trade_id", "trade-" + std::to_string(i)}, {"direction", "call"}}},
    };
    return record;
}

// Writes the journal for a size on first request and returns the same path afterwards. The
// reference stays valid as other sizes are added, because std::map does not move its elements.
const fs::path& journal(std::int64_t records) {
    static std::map<std::int64_t, fs::path> made;
    fs::path& path = made[records];
    // An empty path means the lookup above has just inserted this size, so its file is still to be
    // written.
    if (path.empty()) {
        path = bench_root() / ("journal-" + std::to_string(records) + ".jsonl");
        fs::create_directories(path.parent_path());
        // The stream closes at the end of this block, so the whole file is flushed before a caller
        // can read it.
        std::ofstream out(path, std::ios::binary);
        for (std::int64_t i = 0; i < records; ++i) {
            out << varnix::json_line(cycle_record(i)) << '\n';
        }
    }
    return path;
}

// Best seconds per run, by records: the analysis and its parse-only floor. The two are timed in
// turn inside each iteration, so both see the same load on a shared machine.
std::map<std::int64_t, double> g_analysis_seconds;
std::map<std::int64_t, double> g_parse_seconds;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_AnalyzeJsonlBesideParse(benchmark::State& state) {
    const std::int64_t records = state.range(0);
    // Fetched before the loop, so writing the file never counts towards a timing.
    const fs::path& path = journal(records);
    const varnix::MarketConditionPerformanceAnalyzer analyzer;
    // The start value exceeds any real timing, so the first iteration replaces it. Keeping the
    // minimum drops runs slowed by other load.
    double best_parse = 1e300;
    double best_analysis = 1e300;
    for (auto _ : state) {
        auto started = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(varnix::read_json_lines(path).size());
        best_parse = std::min(best_parse, seconds_since(started));
        started = std::chrono::steady_clock::now();
        // The result outlives the clock reading on the next line, so freeing it is not timed.
        const Json analysis = analyzer.analyze_jsonl(path);
        best_analysis = std::min(best_analysis, seconds_since(started));
        // Each record is a completed cycle with its own trade id, so the count must equal the
        // number written. The check sits outside both timed spans.
        if (analysis["completed_trade_count"] != records) {
            state.SkipWithError("wrong trade count");
        }
    }
    g_parse_seconds[records] = best_parse;
    g_analysis_seconds[records] = best_analysis;
}

// Three fixed iterations bound the time spent on the largest file. The library's own time covers
// parse and analysis together, so the ratio comes from the figures main prints.
BENCHMARK(BM_AnalyzeJsonlBesideParse)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const auto& [records, seconds] : g_analysis_seconds) {
        const auto parse = g_parse_seconds.find(records);
        // Skips a size without a usable floor, which would otherwise be a division by zero below.
        if (parse == g_parse_seconds.end() || parse->second <= 0) {
            continue;
        }
        // For 10,000 records, 0.05 s of analysis and 0.04 s of parsing print as 5.00 us, 1.25x and
        // 4.00 us.
        std::printf("analysis of %lld records: %.2f us per record, %.2fx the parse-only floor (%.2f us per record; goal <= 1.5x)\n",
                    static_cast<long long>(records), seconds * 1e6 / static_cast<double>(records),
                    seconds / parse->second, parse->second * 1e6 / static_cast<double>(records));
    }
    // A benchmark filter can leave a size out, so both ends are looked up without inserting them,
    // and the line is printed only when both ran.
    const auto small = g_analysis_seconds.find(1000);
    const auto large = g_analysis_seconds.find(100000);
    if (small != g_analysis_seconds.end() && large != g_analysis_seconds.end() && small->second > 0) {
        std::printf("per-record cost at 100000 over 1000 records: %.2fx (flat is 1.0; goal <= 1.5x)\n",
                    (large->second / 100000.0) / (small->second / 1000.0));
    }
    // With an error code, a failed cleanup does not throw and the exit status stays 0.
    std::error_code ignored;
    fs::remove_all(bench_root(), ignored);
    return 0;
}
