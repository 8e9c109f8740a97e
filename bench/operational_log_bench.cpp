// The operational log's cost per event beside its floor. Every event is one append, flush and
// disk sync; the floor is a bare loop of write + fsync of the same line bytes on the same disk,
// measured in the same run. Serialisation, locking and the open/close per event should be noise
// beside the sync: the goal is a ratio of at least 0.9.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "foundation/json_line.hpp"
#include "foundation/operational_logger.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Under the working directory (the build tree), not /tmp: a memory-backed /tmp would make the sync
// free and measure nothing.
const fs::path& bench_folder() {
    static const fs::path folder = fs::current_path() / ("operational-log-bench-" + std::to_string(::getpid()));
    return folder;
}

// A payload of the size the trade cycle writes: a few identity fields and a nested record.
const ordered_json& payload() {
    static const ordered_json data = {
        {"cycle_index", 12},
        {"trade_id", "0f3c2a9d5e7b41c68a2d9e0f1b3c5d7e:12"},
        {"direction", "call"},
        {"stake", 2.5},
        {"payout_percentage", 0.92},
        {"timings", {{"entry_gate", 0.412}, {"place_trade", 0.238}, {"wait_for_close_window", 60.004}}},
        {"note", "r\xC3\xA9sultat confirm\xC3\xA9"},
    };
    return data;
}

void BM_log_app_event(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(varnix::log_app_event("trade_cycle_phase_completed", "resolve_result", payload()));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_bare_write_fsync(benchmark::State& state) {
    // The same bytes the log writes for one event.
    std::string line = varnix::json_line(varnix::write_operational_event(
        "trade_cycle_phase_completed", "resolve_result", payload(), nullptr, "INFO", bench_folder() / "probe.jsonl"));
    line.push_back('\n');
    const fs::path target = bench_folder() / "bare.jsonl";
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        state.SkipWithError("cannot open the floor's file");
        return;
    }
    for (auto _ : state) {
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fsync(fd) != 0) {
            state.SkipWithError("write or fsync failed");
            break;
        }
    }
    ::close(fd);
    state.SetItemsProcessed(state.iterations());
}

// Wall-clock time (the sync is waiting, not computing); several repetitions each, interleaved
// (see main); the medians make the ratio.
BENCHMARK(BM_log_app_event)->UseRealTime()->MinTime(1.0)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_bare_write_fsync)->UseRealTime()->MinTime(1.0)->Repetitions(5)->ReportAggregatesOnly(true);

class MedianCollector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                const auto found = run.counters.find("items_per_second");
                if (found != run.counters.end()) {
                    medians[run.run_name.function_name] = found->second.value;
                }
                // CPU per item in microseconds: what the writer adds on top of the sync's own cost.
                cpu_micros[run.run_name.function_name] =
                    run.GetAdjustedCPUTime() * 1e6 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> medians;
    std::map<std::string, double> cpu_micros;
};

}  // namespace

int main(int argc, char** argv) {
    fs::create_directories(bench_folder());
    ::setenv("VARNIX_APP_DATA_DIR", (bench_folder() / "root").c_str(), 1);
    // Interleave the repetitions of the two, so load on a shared machine hits both alike.
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    MedianCollector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(bench_folder(), ignored);

    const double logged = reporter.medians["BM_log_app_event"];
    const double floor = reporter.medians["BM_bare_write_fsync"];
    if (logged > 0 && floor > 0) {
        std::printf("log_app_event: %.0f events/s, %.1f us CPU per event\n"
                    "bare write+fsync: %.0f lines/s, %.1f us CPU per line\n"
                    "ratio: %.3f (goal >= 0.9)\n",
                    logged, reporter.cpu_micros["BM_log_app_event"], floor,
                    reporter.cpu_micros["BM_bare_write_fsync"], logged / floor);
    }
    return 0;
}
