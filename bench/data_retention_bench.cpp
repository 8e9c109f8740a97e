// Start-up retention on large journals: time per run beside the floor of reading the same file
// line by line twice (the two passes retention must make), and the peak heap of a run as the
// journal grows tenfold. The heap must stay flat: retention holds no line it is not looking at.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <string>
#include <unistd.h>

#include "foundation/data_retention.hpp"
#include "foundation/json_line.hpp"

namespace {

// Live and peak heap bytes of this process, counted by the global allocation functions below.
std::atomic<std::size_t> g_live{0};
// Rises only in note_allocation; BM_RetentionRun sets it back to the live count before each run.
std::atomic<std::size_t> g_peak{0};

// fetch_add returns the count before the addition, so adding size again gives the live total with
// this block. A failed exchange reloads peak, so the loop ends once this total is stored or
// another thread has recorded one at least as high.
void note_allocation(std::size_t size) {
    const std::size_t live = g_live.fetch_add(size) + size;
    std::size_t peak = g_peak.load();
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
}

}  // namespace

// Each block carries its size in front so the delete side can count it.
void* operator new(std::size_t size) {
    // The header takes a full alignof(std::max_align_t), not just sizeof(std::size_t), so that the
    // pointer handed out keeps malloc's alignment.
    void* block = std::malloc(size + alignof(std::max_align_t));
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    *static_cast<std::size_t*>(block) = size;
    // Only the requested size counts: where that alignment is 16, a request for 100 bytes takes
    // 116 from malloc and adds 100.
    note_allocation(size);
    return static_cast<char*>(block) + alignof(std::max_align_t);
}
void operator delete(void* pointer) noexcept {
    // Deleting null is legal, and there is no header in front of it to read.
    if (pointer == nullptr) {
        return;
    }
    void* block = static_cast<char*>(pointer) - alignof(std::max_align_t);
    // The size must be read before free, as it lives inside the block.
    g_live.fetch_sub(*static_cast<std::size_t*>(block));
    std::free(block);
}
void operator delete(void* pointer, std::size_t) noexcept { operator delete(pointer); }
// The array forms go through the same pair, so their blocks carry the header too.
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete[](void* pointer) noexcept { operator delete(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { operator delete(pointer); }

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The process id keeps benches running at the same time out of each other's files.
const fs::path& bench_root() {
    static const fs::path root = fs::temp_directory_path() / ("varnix-retention-bench-" + std::to_string(::getpid()));
    return root;
}

// A journal of `lines` lines: the older 60 % past the retention period, the rest recent.
const fs::path& journal_source(std::int64_t lines) {
    static std::map<std::int64_t, fs::path> made;
    // The first request for a size inserts an empty path, which marks the journal as not yet
    // written. Map nodes do not move, so returned references survive later insertions.
    auto& path = made[lines];
    if (path.empty()) {
        path = bench_root() / ("journal-" + std::to_string(lines) + ".jsonl");
        fs::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary);
        // Multiplying first matters in integer arithmetic, where 6 / 10 alone is 0; 100000 lines
        // give 60000 old ones.
        const std::int64_t old_lines = lines * 6 / 10;
        for (std::int64_t i = 0; i < lines; ++i) {
            out << varnix::json_line(Json{{"timestamp", i < old_lines ? "2020-01-01T00:00:00+00:00" : "2026-05-30T00:00:00+00:00"},
                                          {"event", "cycle_completed"},
                                          {"index", i}})
                << '\n';
        }
    }
    return path;
}

// At 100000 lines the 40000 recent ones pass the journal cap: their timestamp and event texts
// alone, 40 bytes a line, make 1600000 bytes against 1048576.
Json bench_policy() {
    return Json{{"enabled", true},
                {"operational_log_retention_days", 90},
                {"operational_log_max_bytes", 134217728},
                {"text_log_max_bytes", 16777216},
                {"trade_journal_retention_days", 365},
                {"trade_journal_max_bytes", 1 << 20},  // a small cap keeps the trailing reader busy
                {"journal_minimum_records", 1000},
                {"session_backup_retention_days", 365},
                {"session_backup_max_count", 100},
                {"session_summary_retention_days", 730},
                {"archive_retention_days", 730},
                {"archive_max_bytes", 1073741824}};
}

std::map<std::int64_t, std::size_t> g_peak_by_lines;
// Mean seconds per run, by journal lines: retention and its reading floor.
std::map<std::int64_t, double> g_run_seconds;
std::map<std::int64_t, double> g_floor_seconds;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_RetentionRun(benchmark::State& state) {
    const std::int64_t lines = state.range(0);
    const fs::path& source = journal_source(lines);
    const fs::path root = bench_root() / "root";
    // A fixed clock keeps the ages constant on any day: the recent lines are two days old, the
    // others over six years, against 365 days of retention.
    const auto now = *varnix::parse_iso_datetime("2026-06-01T00:00:00+00:00");
    std::size_t peak = 0;
    double run_seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Each run starts from a fresh copy, so nothing the previous run left in the root affects
        // it.
        fs::remove_all(root);
        fs::create_directories(root / "Data");
        fs::copy_file(source, root / "Data" / "trade_journal.jsonl");
        // Subtracting what was already live leaves only the run's own growth. Resetting the peak
        // drops earlier highs, such as those from writing the journal.
        const std::size_t baseline = g_live.load();
        g_peak.store(baseline);
        state.ResumeTiming();
        const auto started = std::chrono::steady_clock::now();
        const Json report = varnix::run_developer_data_retention(root, now, bench_policy());
        run_seconds += seconds_since(started);
        state.PauseTiming();
        peak = std::max(peak, g_peak.load() - baseline);
        // A run that archived nothing skipped the work being measured, so its time would mislead.
        if (!report["errors"].empty() || report["archive_path"].is_null()) {
            state.SkipWithError("retention did not archive");
        }
        state.ResumeTiming();
    }
    g_peak_by_lines[lines] = peak;
    g_run_seconds[lines] = run_seconds / static_cast<double>(state.iterations());
    state.counters["peak_heap_bytes"] = static_cast<double>(peak);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(fs::file_size(source)));
}

// The floor: both passes' reading of the same file, with nothing decided per line.
void BM_TwoLinePassesFloor(benchmark::State& state) {
    // Fetched before the clock starts, so writing the journal is not timed.
    const fs::path& source = journal_source(state.range(0));
    std::size_t bytes = 0;
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (int pass = 0; pass < 2; ++pass) {
            std::ifstream in(source, std::ios::binary);
            std::string line;
            while (std::getline(in, line)) {
                // getline strips the newline; the 1 puts it back in the count.
                bytes += line.size() + 1;
            }
        }
    }
    benchmark::DoNotOptimize(bytes);
    g_floor_seconds[state.range(0)] = seconds_since(started) / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(fs::file_size(source)));
}

// Both benchmarks use the same line counts because main pairs their results by that key.
BENCHMARK(BM_TwoLinePassesFloor)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RetentionRun)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // find adds no entry, so a benchmark that was filtered out just leaves its summary line
    // unprinted.
    const auto small = g_peak_by_lines.find(100000);
    const auto large = g_peak_by_lines.find(1000000);
    if (small != g_peak_by_lines.end() && large != g_peak_by_lines.end() && small->second > 0) {
        std::printf("retention peak heap: %zu bytes at 100000 lines, %zu bytes at 1000000 lines, ratio %.2f "
                    "(flat is 1.0; the file grew 10x)\n",
                    small->second, large->second, static_cast<double>(large->second) / static_cast<double>(small->second));
    }
    for (const auto& [lines, seconds] : g_run_seconds) {
        const auto floor = g_floor_seconds.find(lines);
        if (floor != g_floor_seconds.end() && floor->second > 0) {
            std::printf("retention at %lld lines: %.3f s per run, %.1fx the floor of reading the file twice (%.3f s)\n",
                        static_cast<long long>(lines), seconds, seconds / floor->second, floor->second);
        }
    }
    // The error_code overload keeps a failed clean-up from throwing.
    std::error_code ignored;
    fs::remove_all(bench_root(), ignored);
    return 0;
}
