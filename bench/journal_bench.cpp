// The trade journal's costs beside their floors, measured in the same run:
//   - building the record of a full cycle (120 balance observations, 60 reconciliation observations,
//     a trace of 2,000 samples) against one deep copy of that cycle's JSON form (goal <= 1.5x);
//   - the journal line of that record against nlohmann's own compact dump() (goal <= 1.3x);
//   - reading a 100,000-line journal against a bare split into lines and one nlohmann::json::parse
//     per line (goal <= 1.5x);
//   - durable appends against a bare open, write, flush, fsync and close of the same bytes on the
//     same file system (goal >= 0.9x the rate, that is <= 1.11x the time);
//   - one session's summary rebuild from that journal against a bare read_json_lines of it
//     (goal <= 1.5x);
//   - the legacy import when nothing changed against one stat per candidate and one read of the
//     manifest (goal <= 2x).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/latency.hpp"
#include "foundation/logged_window.hpp"
#include "journal/journal_append.hpp"
#include "journal/journal_record.hpp"
#include "journal/legacy_migration.hpp"
#include "journal/session_files.hpp"
#include "journal/journal_store.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using varnix::bench::measure;

// The balances climb by a cent and the clock by a quarter second per item, so the numbers differ
// from item to item while the texts stay the same. With 120 items from 999.0 the last one holds
// 1000.19 at 5029.75. Each index divisible by three is untrusted, which makes 40 of those 120, so
// both values of the flag occur.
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

// The totals are derived from `count` so that they agree with the samples: for 2,000 samples the
// last `local_time` is 5099.95, which is 99.95 s after the first and equals `observed_seconds`,
// and the raw count is 2,012. The sine keeps prices within 0.0001 of 1.085 and gives them long
// fractions, so writing them as text costs more than writing round numbers.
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
    // `samples` is moved into the result, which spares a second copy of the whole array; it must
    // not be read after this statement.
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

// The settled cycle that both the record build and the deep copy work on. Most of its bulk is in
// the 2,000 trace samples, so a change to the sizes here moves both sides of that ratio and makes
// the figures incomparable with earlier runs.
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
    // Sixty more top-level keys beside the 19 above, half numbers and half texts: `plain_key_2` is
    // 0.5 and `plain_key_3` is "text". An `ordered_json` object finds a key by scanning its
    // members in order, so a wide object makes lookups dearer. Both arms are wrapped in `json`
    // because a double and a string literal have no common type for the conditional.
    for (int i = 0; i < 60; ++i) {
        cycle["plain_key_" + std::to_string(i)] = i % 2 == 0 ? json(0.25 * i) : json("text");
    }
    return cycle;
}

// Built on the first call and shared by reference afterwards. That first call falls inside a timed
// lambda, but benchmarks under `MinTime` start with a short trial run, and `measure` clears its
// samples at the start of every run, so the cost of building does not reach the reported median.
const json& cycle() {
    static const json value = full_cycle();
    return value;
}

const varnix::LoggedWindowRecord& window() {
    static const varnix::LoggedWindowRecord gui(json{{"trade_session_id", "s"}, {"current_balance", 1000.92},
                                                     {"trade_style", "Oscillate"}, {"martingale_steps", 0}});
    return gui;
}

// Its initialiser calls `cycle()` and `window()`, so the three values are built in the right order
// whichever benchmark runs first, including when a filter leaves the build benchmark out.
const json& entry() {
    static const json value = varnix::build_trade_journal_entry(cycle(), window());
    return value;
}

// Under the build tree, like the other file benches.
const fs::path& journal_file() {
    // The path is fixed at the first call, so a later change of working directory cannot make the
    // readers or the clean-up look elsewhere. The process id keeps two runs in the same folder
    // apart.
    static const fs::path path = fs::current_path() / ("journal-bench-" + std::to_string(::getpid()) + ".jsonl");
    return path;
}

const fs::path& bench_root() {
    static const fs::path path = fs::current_path() / ("journal-bench-root-" + std::to_string(::getpid()));
    return path;
}

// The session whose summary the bench rebuilds holds one record in a hundred.
constexpr const char* kRebuiltSession = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

// Writes 100,000 lines when called from `main`, of which 1,000 (indices 0, 100, 200 and so on)
// belong to `kRebuiltSession`. Outcome and profit go together: indices divisible by three are
// losses of -1.0, the others wins of 0.92. The stream closes on return, so the file is complete
// before `main` copies it.
void write_journal(int lines) {
    std::ofstream out(journal_file(), std::ios::binary);
    for (int i = 0; i < lines; ++i) {
        const json record = {{"trade_session_id", i % 100 == 0 ? kRebuiltSession : "0f3c2a9d5e7b41c68a2d9e0f1b3c5d7e"},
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

// The record is a temporary that dies inside the timed call, so its release is counted. The deep
// copy's local dies there too, which keeps the two sides comparable.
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

// Reading the file is part of the floor, as it is part of the reader it is compared with. The
// records stay in the vector until the call ends, so memory for all of them is held, and released,
// within the measured time.
void BM_split_and_parse(benchmark::State& state) {
    measure(state, "split_parse", [] {
        std::ifstream in(journal_file(), std::ios::binary);
        // The empty braces make the end-of-stream iterator, so the string takes everything up to
        // the end of the file.
        std::string content((std::istreambuf_iterator<char>(in)), {});
        std::vector<nlohmann::json> records;
        std::size_t start = 0;
        // A final newline yields no extra record: for two lines of two characters, six bytes in
        // all, `start` goes 0, 3, 6 and the loop ends. A last line without a newline runs to the
        // end of the content. An empty line in the middle would make `parse` throw;
        // `write_journal` writes one record for each line.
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

void BM_durable_append(benchmark::State& state) {
    static const json boundary = {{"journal_event", "trade_submitted"}, {"trade_session_id", "s"}, {"timings", json::object()}};
    varnix::JournalAppendOptions options;
    options.storage_root = bench_root();
    // Maintenance is switched off because the bare append has no counterpart to it.
    options.perform_maintenance = false;
    measure(state, "durable_append",
            [&] { benchmark::DoNotOptimize(varnix::append_trade_journal_entry(boundary, window(), options)); });
}

void BM_bare_append(benchmark::State& state) {
    // The same bytes the append writes for one record, but a fresh build of them is not the floor's cost.
    const std::string line = varnix::_journal_line(varnix::build_trade_journal_entry(
        {{"journal_event", "trade_submitted"}, {"trade_session_id", "s"}, {"timings", json::object()}}, window()));
    const fs::path target = bench_root() / "bare.jsonl";
    measure(state, "bare_append", [&] {
        // The file is opened anew for each record, since opening and closing belong to the floor.
        // `O_CREAT` makes the file but not its folder, so `main` must have created the bench root
        // first.
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        // A short write counts as a failure, and `fsync` is reached only after a full one, so a
        // sample never passes off less work as a complete append.
        if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fsync(fd) != 0) {
            state.SkipWithError("bare append failed");
        }
        ::close(fd);
    });
}

// No root is passed: the journal is found through `VARNIX_APP_DATA_DIR`, which `main` has to set
// before the benchmarks run. The floor reads `journal_file()`, the file that journal was copied
// from.
void BM_session_summary_rebuild(benchmark::State& state) {
    measure(state, "summary_rebuild", [] {
        benchmark::DoNotOptimize(
            varnix::refresh_session_summary(kRebuiltSession, std::nullopt, {}));
    });
}

void BM_bare_read_of_the_journal(benchmark::State& state) {
    measure(state, "bare_read", [] { benchmark::DoNotOptimize(varnix::read_json_lines(journal_file())); });
}

void BM_unchanged_legacy_import(benchmark::State& state) {
    measure(state, "legacy_import", [] { benchmark::DoNotOptimize(varnix::migrate_legacy_trade_journals(bench_root())); });
}

// The candidate list is worked out before the timing, so the floor holds only the `stat` calls and
// the manifest read. The results of `stat` are not looked at, because a missing candidate also
// costs one call.
void BM_stat_candidates_and_read_manifest(benchmark::State& state) {
    const auto candidates = varnix::legacy_trade_journal_paths(bench_root());
    const fs::path manifest = bench_root() / "Data" / "trade_journal_migrations.json";
    measure(state, "stat_and_manifest", [&] {
        // The keyword `struct` is needed, as the function `stat` hides the type of the same name.
        struct stat info {};
        for (const auto& candidate : candidates) benchmark::DoNotOptimize(::stat(candidate.c_str(), &info));
        benchmark::DoNotOptimize(varnix::read_json_document(manifest));
    });
}

BENCHMARK(BM_build_trade_journal_entry)->MinTime(1.0);
BENCHMARK(BM_deep_copy_of_cycle)->MinTime(1.0);
BENCHMARK(BM_json_line)->MinTime(1.0);
BENCHMARK(BM_library_dump)->MinTime(1.0);
// A fixed count gives one run of five samples, as each call goes through the whole journal.
// `percentile` then takes index 2 of the sorted five for the median, and index 3 (0.99 * 4, cut
// down) for the p99, which is the second slowest and not the slowest.
BENCHMARK(BM_read_json_lines)->Iterations(5);
BENCHMARK(BM_split_and_parse)->Iterations(5);
// An append spends much of its time waiting for the disk, which uses little processor time.
// Without `UseRealTime` the minimum of two seconds would be counted in processor time and the run
// would last far longer.
BENCHMARK(BM_durable_append)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_bare_append)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_session_summary_rebuild)->Iterations(5);
BENCHMARK(BM_bare_read_of_the_journal)->Iterations(5);
BENCHMARK(BM_unchanged_legacy_import)->MinTime(1.0);
BENCHMARK(BM_stat_candidates_and_read_manifest)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
    write_journal(100000);
    // The summary rebuild reads this journal as the per-user root's; the import finds one legacy
    // journal there, imported once before the measurement so that nothing has changed.
    fs::create_directories(bench_root() / "Data");
    ::setenv("VARNIX_APP_DATA_DIR", bench_root().c_str(), 1);
    // `copy_file` creates no folders and throws when the target exists, so it relies on the folder
    // made above and on a root that is new for this process.
    fs::copy_file(journal_file(), varnix::trade_journal_path(bench_root()));
    fs::create_directories(bench_root() / "trade_logs");
    // The stream is a temporary that closes at the end of the statement, so the line is in the
    // file before the import below reads it.
    std::ofstream(bench_root() / "trade_logs" / "trade_journal.jsonl")
        << "{\"timestamp\": \"2024-01-01T00:00:00+00:00\", \"trade_session_id\": \"legacy\"}\n";
    varnix::migrate_legacy_trade_journals(bench_root());
    std::printf("journal of 100,000 lines: %.1f MB\n", static_cast<double>(fs::file_size(journal_file())) / 1e6);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // With the error code a failed removal does not throw, so the figures below are still printed.
    // They come from samples held in memory and need none of the removed files.
    std::error_code ignored;
    fs::remove(journal_file(), ignored);
    fs::remove_all(bench_root(), ignored);

    // A benchmark left out by a filter has no samples, and its median prints as 0.
    std::printf("\nmedians (us): build %.1f, copy %.1f, json_line %.1f, dump %.1f, read %.0f, split+parse %.0f\n",
                varnix::bench::median("build_entry"), varnix::bench::median("copy_cycle"),
                varnix::bench::median("json_line"), varnix::bench::median("dump"),
                varnix::bench::median("read_lines"), varnix::bench::median("split_parse"));
    // Each ratio divides median by median, so 150 us over a floor of 100 us prints 1.50x. A missed
    // goal shows only in the text; the exit code stays 0.
    varnix::bench::print_ratio("build_entry", "copy_cycle", 1.5);
    varnix::bench::print_ratio("json_line", "dump", 1.3);
    varnix::bench::print_ratio("read_lines", "split_parse", 1.5);
    std::printf("medians (us): durable append %.1f, bare append %.1f, summary rebuild %.0f, bare read %.0f, "
                "unchanged import %.1f, stat+manifest %.1f\n",
                varnix::bench::median("durable_append"), varnix::bench::median("bare_append"),
                varnix::bench::median("summary_rebuild"), varnix::bench::median("bare_read"),
                varnix::bench::median("legacy_import"), varnix::bench::median("stat_and_manifest"));
    // The goal is a rate but `print_ratio` takes a limit on time, hence the reciprocal, printed as
    // 1.11: a bare append of 900 us allows the durable one 1,000 us.
    varnix::bench::print_ratio("durable_append", "bare_append", 1.0 / 0.9);
    varnix::bench::print_ratio("summary_rebuild", "bare_read", 1.5);
    varnix::bench::print_ratio("legacy_import", "stat_and_manifest", 2.0);
    return 0;
}
