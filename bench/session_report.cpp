// The end-of-session report step for a session of 500 trades with a full stability history (7,200
// entries), beside the floor of reading that session's journal records alone, in the same run.
// Goals: the whole step under 1 s (finalisation waits for it); build and format under 10 ms.
// The conditions go to a real historical store file (SQLite) under a fresh session id in every
// round, so each round writes every row as a session's end does.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "analysis/daybrief/market_session_report.hpp"
#include "analysis/daybrief/session_report_step.hpp"
#include "analysis/marketarchive/historical_store.hpp"
#include "analysis/marketgauge/market_performance_analyzer.hpp"
#include "analysis/steadiness/market_stability.hpp"
#include "journal/journal_store.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr int kTrades = 500;
const std::string kSession = "0123456789abcdef0123456789abcdef";

// The process id in the name keeps two runs at once apart. The path is fixed on first use, and
// main removes the whole directory at the end.
const fs::path& bench_root() {
    static const fs::path root = fs::temp_directory_path() / ("varnix-session-report-bench-" + std::to_string(::getpid()));
    return root;
}

// Every field follows from the session and i alone, so each run analyses the same data.
Json cycle_record(const std::string& session, int i) {
    // Indexes 1 and 4 are the losses; the profit below tests the same two remainders, so a
    // reordering here must be repeated there.
    static const char* outcomes[] = {"win", "loss", "win", "draw", "loss", "win", "win"};
    // 37 and 80 share no factor, so the scores pass through all 80 values from 20 to 99 before
    // repeating. Trade 2 gives 74, a score of 94 and "Stable"; trade 3 gives 111 % 80 = 31, a
    // score of 51 and "Unstable".
    const double score = 20.0 + static_cast<double>((i * 37) % 80);
    Json samples = Json::array();
    for (int k = 0; k < 12; ++k) {
        samples.push_back({{"price", 1.08 + 0.0001 * k}, {"local_time", 1000.0 + k}, {"price_source", "chart_quote"}});
    }
    return {
        {"journal_event", "cycle_completed"},
        {"timestamp", "2026-10-06T10:00:00+00:00"},
        {"trade_session_id", session},
        {"trade_id", session + "-" + std::to_string(i)},
        {"cycle_index", i},
        {"outcome", outcomes[i % 7]},
        {"amount", 10.0},
        {"realized_trade_profit", i % 7 == 1 || i % 7 == 4 ? -10.0 : 9.2},
        {"martingale_step", i % 3},
        {"pre_entry_stability_score", score},
        {"pre_entry_stability_classification", score >= 70 ? "Stable" : "Unstable"},
        {"pre_entry_volatility", 0.0001 * static_cast<double>(i % 11)},
        {"pre_entry_choppiness", 0.5},
        {"pre_entry_trend_strength", 0.4},
        {"market_condition_pre_entry", {{"score", score}, {"classification", "Moderate"}, {"timestamp", 1000.0}}},
        {"price_samples", samples},
        {"trade_placed_recorded_at", "2026-10-06T10:00:00." + std::to_string(100000 + i) + "+00:00"},
    };
}

// The journal of this session and of two earlier ones, as the journal store writes it.
const fs::path& journal() {
    // The static initialiser writes the file once. The text is appended, so a second pass would
    // double every trade and break the total checked in the benchmark.
    static const fs::path path = [] {
        const fs::path p = bench_root() / "trade_journal.jsonl";
        fs::create_directories(p.parent_path());
        std::string text;
        // The measured session comes last, behind 1,000 records of the other two, so a read has to
        // tell 500 wanted records from 1,500.
        for (const std::string& session : {std::string("earlier-1"), std::string("earlier-2"), kSession}) {
            for (int i = 0; i < kTrades; ++i) {
                text += varnix::_journal_line(cycle_record(session, i));
            }
        }
        varnix::_append_journal_text(p, text);
        return p;
    }();
    return path;
}

const Json& history() {
    static const Json entries = [] {
        varnix::MarketStabilityMonitor monitor;
        // Feeds 100 samples more than a full history holds; main prints the size the monitor
        // really kept.
        for (int i = 0; i < 7300; ++i) {
            // A swing of 0.0002 to 0.0010 whose sign follows i % 7, plus a ramp that restarts
            // every 400 samples. For i = 8: +0.0002 * 4 + 0.00008 = 0.00088, a price of 1.10088.
            const double wobble = (i % 7 < 3 ? 1.0 : -1.0) * 0.0002 * (1 + i % 5) + 0.00001 * (i % 400);
            monitor.record(Json{{"price", 1.1 + wobble}, {"local_time", 1000.0 + i}, {"asset", "EURUSD"}});
        }
        return monitor.history();
    }();
    return entries;
}

// The store the session's conditions go to, beside the journal.
bool persist_conditions(const Json& history) {
    // The counter is shared by the separately timed stage and the whole step, so one iteration
    // stores two sessions, the first as "-1" and "-2".
    static int round = 0;
    // Constructed on each call, so the store's construction counts in both the persist and the
    // step times.
    const varnix::HistoricalMarketPerformanceStore store(bench_root() / "market_performance.sqlite3");
    return store.persist_session_conditions(Json(kSession + "-" + std::to_string(++round)), history);
}

// Moves the entries into the JSON array the analyser takes; that array is what this stage costs
// beyond the read-only floor.
Json read_session() {
    Json records = Json::array();
    for (auto& record : varnix::read_trade_journal_entries(kSession, std::nullopt, journal())) {
        records.push_back(std::move(record));
    }
    return records;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The huge starting values let the first measurement win each std::min.
struct Best {
    double read = 1e300, analyse = 1e300, persist = 1e300, build = 1e300, format = 1e300, step = 1e300,
           floor = 1e300;
};
Best g_best;

// Times each stage alone, handing its result to the next outside the timed span, then times the
// whole step over the same data through seams.
void BM_SessionReportStep(benchmark::State& state) {
    const Json& entries = history();
    // Called for its effect: the journal is written here, before any timing starts.
    journal();
    for (auto _ : state) {
        auto t = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(varnix::read_trade_journal_entries(kSession, std::nullopt, journal()).size());
        g_best.floor = std::min(g_best.floor, seconds_since(t));

        t = std::chrono::steady_clock::now();
        const Json records = read_session();
        g_best.read = std::min(g_best.read, seconds_since(t));
        t = std::chrono::steady_clock::now();
        const Json analysis = varnix::MarketConditionPerformanceAnalyzer().analyze_records(records);
        g_best.analyse = std::min(g_best.analyse, seconds_since(t));
        t = std::chrono::steady_clock::now();
        if (!persist_conditions(entries)) state.SkipWithError("the conditions were not stored");
        g_best.persist = std::min(g_best.persist, seconds_since(t));
        t = std::chrono::steady_clock::now();
        const Json report = varnix::build_market_stability_performance_report(entries, analysis);
        g_best.build = std::min(g_best.build, seconds_since(t));
        t = std::chrono::steady_clock::now();
        const auto lines = varnix::format_market_stability_performance_report(report);
        g_best.format = std::min(g_best.format, seconds_since(t));
        // A total of 500 also shows that the two earlier sessions were left out.
        if (report["trading_performance"]["total_trades"] != kTrades || lines.size() != 24) {
            state.SkipWithError("wrong report");
        }

        varnix::MarketReportStepSeams seams;
        // The step visits matching records one by one, where the separate read stage collects them
        // all first.
        seams.read_session_journal_records = [](const varnix::RecordVisitor& visitor) {
            varnix::_visit_session_lines(journal(), kSession, visitor.wanted,
                                         [&](varnix::SessionLine& line) { visitor.visit(line.record); });
        };
        // Returns by value, so the step's time includes a deep copy of the history.
        seams.get_market_stability_history = [&] { return entries; };
        // The step's own session id is ignored: it is the same in every iteration, and
        // persist_conditions numbers its own.
        seams.persist_historical_session_conditions = [](const std::string&, const Json& h) {
            return persist_conditions(h);
        };
        std::size_t printed_lines = 0;
        // Lines are counted instead of printed, which keeps terminal output out of the timing and
        // gives the check below its number.
        seams.console_session_status = [&](const std::string&) { ++printed_lines; };
        seams.log_trade_session_event = [](std::string_view, std::string_view, const Json& data) {
            benchmark::DoNotOptimize(data.size());
        };
        bool printed = false;
        t = std::chrono::steady_clock::now();
        const auto stepped = varnix::print_market_stability_performance_report(kSession, printed, seams);
        g_best.step = std::min(g_best.step, seconds_since(t));
        if (!stepped || printed_lines != 24) {
            state.SkipWithError("the step did not report");
        }
    }
}

// The fixed count bounds the rows written to the store and matches the "best of 5" that main
// prints.
BENCHMARK(BM_SessionReportStep)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Keeps the ratios below from dividing by zero.
    const double floor = g_best.floor > 0 ? g_best.floor : 1e-9;
    std::printf("session of %d trades, stability history of %zu entries (best of 5):\n", kTrades, history().size());
    const std::pair<const char*, double> stages[] = {
        {"read journal records", g_best.read},       {"analyse", g_best.analyse},
        {"persist conditions (SQLite)", g_best.persist}, {"build report", g_best.build},
        {"format 24 lines", g_best.format},
    };
    for (const auto& [name, seconds] : stages) {
        std::printf("  %-32s %9.3f ms  %6.2fx the read-only floor\n", name, seconds * 1e3, seconds / floor);
    }
    std::printf("  read-only floor                  %9.3f ms\n", floor * 1e3);
    std::printf("whole step: %.3f ms, %.2fx the floor (goal < 1000 ms)\n", g_best.step * 1e3, g_best.step / floor);
    // Adds two separate minima, which may come from different iterations.
    std::printf("build + format: %.3f ms (goal < 10 ms)\n", (g_best.build + g_best.format) * 1e3);
    // With an error code, a failed removal does not throw after the figures are printed.
    std::error_code ignored;
    fs::remove_all(bench_root(), ignored);
    return 0;
}
