// The whole-runtime evidence report over a data folder of 100,000 journal lines (50 sessions of
// one runtime), 100,000 operational events and 50 session backups, beside a floor measured in the
// same run: one read and parse of every source. Goal: the report, written, within 5x the floor.
// Prints both medians, the ratio and the process's peak memory.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/median_timing.hpp"
#include "evidence/runtime_evidence.hpp"
#include "foundation/json_line.hpp"

namespace {

namespace fs = std::filesystem;
using varnix::evidence::Json;

// Both totals divide evenly by the 50 sessions: 2,000 journal lines and 2,000 events for each.
// build_data_folder relies on this, since a remainder would drop journal lines and give the last
// events a session number that has no journal.
constexpr int kSessions = 50;
constexpr int kJournalLines = 100000;
constexpr int kEvents = 100000;
constexpr const char* kRuntime = "0123456789abcdef0123456789abcdef";

// The path is fixed by the first call and shared by the builder, both benchmarks and main. The
// process id in it keeps two runs started in one directory apart.
const fs::path& bench_root() {
    static const fs::path path = fs::current_path() / ("runtime-evidence-bench-" + std::to_string(::getpid()));
    return path;
}

// Width 32 plus the terminator fills the buffer exactly. Counting from 1 keeps the id of session 0
// from being all zeros; session 9 ends in 0a.
std::string session_id(int session) {
    char text[33];
    std::snprintf(text, sizeof text, "%032x", session + 1);
    return text;
}

// One step of the argument is one second after 06:00:00, so at(3725) gives 07:02:05.
std::string at(int minute) {
    char text[40];
    std::snprintf(text, sizeof text, "2026-03-01T%02d:%02d:%02d+00:00", 6 + minute / 3600, minute / 60 % 60, minute % 60);
    return text;
}

// The two ends are tested before the parity, because the last index, 1999, is odd and would
// otherwise become trade_submitted. A session of 2,000 lines thus holds one start, 999
// submissions, 999 completed cycles and one end.
Json journal_line(int session, int index, int per_session) {
    const char* event = index == 0                 ? "session_started"
                        : index == per_session - 1 ? "session_ended"
                        : index % 2 == 1           ? "trade_submitted"
                                                   : "cycle_completed";
    // The line's number in the whole journal: session 3, index 5 gives 6005 and trade_id T6005. It
    // also drives the timestamp, so session_started_at equals the timestamp of that session's
    // index 0.
    const int tick = session * per_session + index;
    Json record = {{"journal_event", event},
                   {"trade_session_id", session_id(session)},
                   {"runtime_id", kRuntime},
                   {"run_id", kRuntime},
                   {"lifecycle_schema_version", 2},
                   {"runtime_started_at", at(0)},
                   {"timestamp", at(tick)},
                   {"session_started_at", at(session * per_session)},
                   {"cycle_index", index / 2},
                   {"trade_id", "T" + std::to_string(tick)},
                   {"amount", 1.5},
                   {"asset", "EUR/USD OTC"},
                   {"direction", tick % 2 == 0 ? "call" : "put"}};
    // The std::string makes this compare text; two const char pointers would compare addresses.
    // Every third tick is a loss: ticks 2 and 4 win, tick 6 loses.
    if (std::string(event) == "cycle_completed") {
        record["outcome"] = tick % 3 == 0 ? "loss" : "win";
        record["price_trace_quality"] = "good";
        record["price_samples"] = Json::array({1.08512, 1.08514, 1.0852});
    }
    if (std::string(event) == "session_ended") record["stop_reason"] = "target_profit";
    return record;
}

// Each record is written twice, as a journal line and inside its session's backup, so the report
// meets the same evidence in two sources. Both streams close on return, which flushes them before
// a benchmark reads the files.
void build_data_folder() {
    const fs::path data = bench_root() / "Data";
    fs::create_directories(data / "Backups");
    // An ofstream does not create missing parent folders, so both trees must exist before the
    // files are opened.
    fs::create_directories(bench_root() / "Logs");
    const int per_session = kJournalLines / kSessions;
    std::ofstream journal(data / "trade_journal.jsonl", std::ios::binary);
    for (int session = 0; session < kSessions; ++session) {
        Json records = Json::array();
        for (int index = 0; index < per_session; ++index) {
            Json record = journal_line(session, index, per_session);
            // The line must be written before the record is moved into the backup array, which
            // leaves it without its content.
            journal << varnix::json_line(record) << '\n';
            records.push_back(std::move(record));
        }
        varnix::write_json_atomic(data / "Backups" / ("session-" + session_id(session) + ".json"),
                                  Json{{"summary", Json::object()}, {"records", std::move(records)}});
    }
    std::ofstream log(bench_root() / "Logs" / "operational_log.jsonl", std::ios::binary);
    const int events_per_session = kEvents / kSessions;
    for (int i = 0; i < kEvents; ++i) {
        const int session = i / events_per_session;
        const bool runtime_level = i % events_per_session == 0;
        log << varnix::json_line({{"timestamp", at(i)},
                                  {"level", "INFO"},
                                  {"event_type", runtime_level ? "runtime_phase" : "trade_cycle_phase_completed"},
                                  {"phase", "trading"},
                                  {"runtime_id", kRuntime},
                                  {"run_id", kRuntime},
                                  {"runtime_started_at", at(0)},
                                  {"trade_session_id", runtime_level ? Json() : Json(session_id(session))},
                                  {"data", {{"cycle", i % 40}, {"elapsed", 0.25}}}})
            << '\n';
    }
}

using varnix::bench::measure;

void BM_runtime_report(benchmark::State& state) {
    varnix::evidence::RuntimeEvidenceRequest request;
    request.storage_root = bench_root();
    // main takes the size of the file at this path, so the two must stay the same.
    request.output = bench_root() / "out" / "latest_runtime_evidence.json";
    measure(state, "report", [&] {
        const auto result = varnix::evidence::generate_runtime_evidence(request);
        benchmark::DoNotOptimize(result.report.size());
    });
}

void BM_read_every_source_once(benchmark::State& state) {
    measure(state, "floor", [&] {
        const auto journal = varnix::evidence::_read_json_lines(bench_root() / "Data" / "trade_journal.jsonl");
        const auto backups = varnix::evidence::read_session_backups(bench_root() / "Data" / "Backups");
        const auto events = varnix::evidence::_read_json_lines(bench_root() / "Logs" / "operational_log.jsonl");
        // Using all three sizes keeps the compiler from dropping a read whose result nobody needs.
        benchmark::DoNotOptimize(journal.size() + backups.size() + events.size());
    });
}

// A fixed count stops the library from repeating a slow run to fill its minimum time.
BENCHMARK(BM_read_every_source_once)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_runtime_report)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    build_data_folder();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double floor = varnix::bench::median_of("floor");
    const double report = varnix::bench::median_of("report");
    std::error_code ignored;
    // With the error_code overload a report that was not written does not throw here, so the
    // timings are still printed and the folder is still removed.
    const auto written = fs::file_size(bench_root() / "out" / "latest_runtime_evidence.json", ignored);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("\nruntime report %.0f ms, floor (one read and parse of every source) %.0f ms: %.2fx (goal <= 5x)\n",
                report, floor, floor > 0 ? report / floor : 0.0);
    // Linux gives ru_maxrss in kilobytes, hence the 1024. The peak is that of the whole process,
    // building the data folder and the floor included.
    std::printf("report file %.1f MB; peak memory %.0f MB\n", static_cast<double>(written) / 1e6,
                static_cast<double>(usage.ru_maxrss) / 1024.0);
    fs::remove_all(bench_root(), ignored);
    return 0;
}
