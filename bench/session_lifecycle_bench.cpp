// The trade session's two UI-thread figures, with real files in a fresh storage root:
// - Stop -> "session_ended" durable on disk (the moment its line's disk sync returned), and Stop ->
//   the return of that append with the maintenance it runs under the journal lock (the summary
//   refresh and the backup of the complete session), each beside two floors: the round's bare
//   append and fsync of a small record of the session plus one summary rebuild of it, taken before
//   the Stop (floor_us, vs_floor), and the bare append and fsync of the very "session_ended" line
//   plus one summary rebuild on the journal that the Stop's refresh read, taken after it
//   (same_record_floor_us);
// - Start -> worker started, beside the durable "session_started" append plus the settings save.
// Each prints its mean with the floor measured in the same run (vs_floor); nothing asserts a time.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/app_paths.hpp"
#include "foundation/json_line.hpp"
#include "foundation/line_append.hpp"
#include "foundation/test_scaffold.hpp"
#include "journal/journal_append.hpp"
#include "journal/journal_store.hpp"
#include "journal/session_files.hpp"
#include "trading/session/cycle_journal.hpp"
#include "window/session_lifecycle.hpp"
#include "window/test_window_host.hpp"
#include "window/trade_plan_settings.hpp"
#include "window/trading_gui.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

struct Bench {
    testing_support::TempFolder data;
    testing_support::ScopedEnv root{"VARNIX_APP_DATA_DIR", data.path().string()};
    test::TestWindowHost host;
    std::shared_ptr<TradingGUI> gui = std::make_shared<TradingGUI>(host, nullptr, "kelda");
    std::atomic<bool> entered{false};
    // When the last "session_ended" line's disk sync returned, when its summary document and its
    // backup were written (all under the journal lock), and when its append returned.
    std::atomic<double> ended_durable_at{0}, ended_refreshed_at{0}, ended_backup_at{0}, ended_returned_at{0};
    // The last "session_ended" record as appended.
    Json ended_record;
    // Where the measured path spends its time: the operational events written (each synced), the
    // journal appends and the maintenance inside them.
    std::atomic<bool> measuring{false};
    std::atomic<int> events{0};
    std::atomic<double> event_seconds{0}, append_seconds{0}, maintenance_seconds{0};
    void add(std::atomic<double>& total, double seconds) {
        double seen = total.load();
        while (!total.compare_exchange_weak(seen, seen + seconds)) {
        }
    }

    Bench() {
        auto journal = default_cycle_journal_dependencies();
        journal.append_trade_journal_entry = [this, real = journal.append_trade_journal_entry](
                                                 const Json& record, const LoggedWindow& w, bool maintenance, Json& d) {
            Json entry = real(record, w, maintenance, d);
            const bool ended = record.value("journal_event", "") == "session_ended";
            if (ended) {
                ended_returned_at = now();
                ended_record = entry;
            }
            if (measuring.load()) {
                add(append_seconds, d.value("durable_append_duration_seconds", 0.0));
                add(maintenance_seconds, d.value("maintenance_duration_seconds", 0.0));
            }
            // The Stop figure ends here; what the worker does afterwards is not on its path.
            if (ended) measuring = false;
            return entry;
        };
        configure_cycle_journal_dependencies(journal);
        set_journal_append_observer([this](JournalAppendMoment moment, const Json& record) {
            if (record.value("journal_event", "") != "session_ended") return;
            const double at = now();
            switch (moment) {
                case JournalAppendMoment::durable: ended_durable_at = at; break;
                case JournalAppendMoment::summary_refreshed: ended_refreshed_at = at; break;
                case JournalAppendMoment::session_backup_written: ended_backup_at = at; break;
            }
        });
        auto d = default_lifecycle_dependencies();
        d.event_logger = [this, real = d.event_logger](TradingGUI& g, std::string_view type, std::string_view phase,
                                                       const Json& data, std::string_view level, const Json& identity) {
            const double begin = now();
            real(g, type, phase, data, level, identity);
            if (measuring.load()) {
                ++events;
                add(event_seconds, now() - begin);
            }
        };
        d.start_session_market_observation = [](TradingGUI&) {};
        d.stop_session_market_observation = [](TradingGUI&, const std::string&) {};
        d.get_starting_trade_capital = [](TradingGUI&) { return std::optional<double>(); };
        d.get_market_stability_history = [](TradingGUI&) { return Json::array(); };
        configure_lifecycle_dependencies(d);
        // The worker body waits for Stop, as a session between orders does.
        TradingGUI::bind_operations({{"execute_trade", [this](TradingGUI& g, GuiArgs&) -> std::any {
                                          entered = true;
                                          while (g.is_running.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
                                          return std::string();
                                      }}});
    }
    ~Bench() { set_journal_append_observer({}); }
    static double now() {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    void start() {
        entered = false;
        start_call(*gui);
        while (!entered.load()) std::this_thread::yield();
    }
    void report(benchmark::State& state, std::int64_t runs) {
        const double n = static_cast<double>(runs);
        state.counters["events_per_run"] = events.load() / n;
        state.counters["events_ms"] = event_seconds.load() / n * 1e3;
        state.counters["append_ms"] = append_seconds.load() / n * 1e3;
        state.counters["maintenance_ms"] = maintenance_seconds.load() / n * 1e3;
    }
    void stop() {
        stop_trading(*gui);
        if (const auto worker = gui->trading_thread.load()) worker->join(20);
        while (gui->trading_thread.load()) std::this_thread::yield();
        while (gui->queue.get_nowait()) {
        }
    }
};

// Each round measures its floor just before the operation, on the journal as the operation finds
// it: the journal grows by a session a round, and every summary rebuild reads all of it. The second
// floor follows the operation, with the record the operation appended and the journal its summary
// refresh read.
void StopToDurableSessionEnd(benchmark::State& state) {
    Bench b;
    const auto path = b.data / "floor.jsonl";
    const auto same_record_path = b.data / "same_record_floor.jsonl";
    DurableLineAppender appender;
    std::int64_t runs = 0;
    double to_durable = 0, to_return = 0;
    double floors = 0, same_record_floors = 0;
    double refresh = 0, backup = 0, after_backup = 0, backup_serialise = 0;
    for (auto _ : state) {
        state.PauseTiming();
        b.start();
        const std::string session = *b.gui->trade_session_id;
        const Json record = {{"journal_event", "session_ended"}, {"trade_session_id", session}, {"action", "break"}};
        const std::string line = json_line(record) + "\n";
        const double floor_begin = Bench::now();
        appender.append(path, line);
        refresh_session_summary(session);
        floors += Bench::now() - floor_begin;
        state.ResumeTiming();
        const double begin = Bench::now();
        b.measuring = true;
        b.stop();
        b.measuring = false;
        state.PauseTiming();
        to_durable += b.ended_durable_at.load() - begin;
        to_return += b.ended_returned_at.load() - begin;
        refresh += b.ended_refreshed_at.load() - b.ended_durable_at.load();
        backup += b.ended_backup_at.load() - b.ended_refreshed_at.load();
        after_backup += b.ended_returned_at.load() - b.ended_backup_at.load();
        // The backup's indented text alone, from the file it wrote: the rest of its time is the
        // temporary's creation, write and disk sync, the rename and the folder's sync.
        const Json written_backup = *read_json_document(b.data / "Data" / "Backups" / ("session-" + session + ".json"));
        const double serialise_begin = Bench::now();
        benchmark::DoNotOptimize(json_document(written_backup).size());
        backup_serialise += Bench::now() - serialise_begin;
        const std::string ended_line = _journal_line(b.ended_record);
        const double same_begin = Bench::now();
        appender.append(same_record_path, ended_line);
        refresh_session_summary(session);
        same_record_floors += Bench::now() - same_begin;
        state.ResumeTiming();
        ++runs;
    }
    b.report(state, runs);
    const double n = static_cast<double>(runs);
    state.counters["floor_us"] = floors / n * 1e6;
    state.counters["same_record_floor_us"] = same_record_floors / n * 1e6;
    state.counters["to_durable_ms"] = to_durable / n * 1e3;
    state.counters["to_return_ms"] = to_return / n * 1e3;
    // Inside the append, after the durable write: the summary refresh, the backup (an indented
    // rewrite of the session's summary and records, synced with its folder), then the rest.
    state.counters["refresh_ms"] = refresh / n * 1e3;
    state.counters["backup_ms"] = backup / n * 1e3;
    state.counters["backup_serialise_ms"] = backup_serialise / n * 1e3;
    state.counters["backup_files_and_syncs_ms"] = (backup - backup_serialise) / n * 1e3;
    state.counters["after_backup_ms"] = after_backup / n * 1e3;
    // Stop -> the append's return, maintenance included (the figure as first printed).
    state.counters["vs_floor"] = to_return / floors;
    // Stop -> "session_ended" durable on disk: the figure the goal names.
    state.counters["durable_vs_floor"] = to_durable / floors;
    // What the backup inside the lock hold costs the figure: the same end point without it.
    state.counters["return_less_backup_vs_floor"] = (to_return - backup) / floors;
    state.counters["durable_vs_same_record_floor"] = to_durable / same_record_floors;
    state.counters["return_vs_same_record_floor"] = to_return / same_record_floors;
}

void StartToWorkerStarted(benchmark::State& state) {
    Bench b;
    const Json record = {{"journal_event", "session_started"}, {"trade_session_id", "0123456789abcdef0123456789abcdef"},
                         {"action", "started"}};
    std::int64_t runs = 0;
    double total = 0;
    double floors = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const double floor_begin = Bench::now();
        append_trade_journal_entry(record, *b.gui);
        save_settings(*b.gui);
        floors += Bench::now() - floor_begin;
        state.ResumeTiming();
        const auto begin = std::chrono::steady_clock::now();
        b.measuring = true;
        b.start();
        b.measuring = false;
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        ++runs;
        state.PauseTiming();
        b.stop();
        state.ResumeTiming();
    }
    b.report(state, runs);
    state.counters["floor_us"] = floors / static_cast<double>(runs) * 1e6;
    state.counters["vs_floor"] = total / floors;
}

BENCHMARK(StopToDurableSessionEnd)->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(StartToWorkerStarted)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varnix

BENCHMARK_MAIN();
