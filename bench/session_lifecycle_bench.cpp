// The trade session's two UI-thread figures, with real files in a fresh storage root:
// - Stop -> "session_ended" durable on disk (the moment its line's disk sync returned), and Stop ->
//   the return of that append with the maintenance it runs under the journal lock (the summary
//   refresh and the backup of the complete session), each beside two floors: the round's bare
//   append and fsync of a small record of the session plus one summary rebuild of it, taken before
//   the Stop (floor_us, vs_floor), and the bare append and fsync of the very "session_ended" line
//   plus one summary rebuild on the journal that the Stop's refresh read, taken after it
//   (same_record_floor_us);
// - Start -> worker started (the moment the worker thread runs), beside the durable
//   "session_started" append plus the settings save, the append made as the start makes it: the
//   start's own record (under a fresh session id), the journal file, the sync and the maintenance
//   (same_record_floor_us). The first print's end point (the worker's first trading work) and floor
//   (a small record of one fixed session) stay beside it (vs_floor). The goal's figure is
//   running_vs_same_record_floor. The start's time is broken down: each event written (type,
//   thread, ms; in the label), the commit with its settings save, the journal append, the thread's
//   start and the rest; the events the start writes on the UI thread before its worker, each
//   synced there as the operational log's rules ask, are printed with the same lines' bare
//   appends and the figure without either. Three runs: the test host (0), the program's Qt window
//   expanded again before each Start (1) and left compact between Starts (2).
// Each prints its mean with the floor measured in the same run (vs_floor); nothing asserts a time.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/app_paths.hpp"
#include "foundation/json_line.hpp"
#include "foundation/line_append.hpp"
#include "foundation/operational_logger.hpp"
#include "foundation/runtime_identity.hpp"
#include "foundation/test_scaffold.hpp"
#include "journal/journal_append.hpp"
#include "journal/journal_store.hpp"
#include "journal/session_files.hpp"
#include "trading/session/cycle_journal.hpp"
#include "window/gui_status_controls.hpp"
#include "window/qt/trading_window.hpp"
#include "window/session_lifecycle.hpp"
#include "window/test_window_host.hpp"
#include "window/trade_plan_settings.hpp"
#include "window/trading_gui.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

// The window is the test host, or with `on_window` the program's own Qt window (offscreen, shown,
// its form and its operations bound as the program binds them).
struct Bench {
    testing_support::TempFolder data;
    testing_support::ScopedEnv root{"VARNIX_APP_DATA_DIR", data.path().string()};
    test::TestWindowHost host;
    std::unique_ptr<QWidget> window;
    std::shared_ptr<TradingGUI> gui;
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
    // The Start path: each event written with its thread and moments, the "session_started"
    // append's moments, and when the worker was created and first ran.
    struct EventSpan {
        std::string type;
        bool ui = true;
        double begin = 0, end = 0;
    };
    const std::thread::id ui_thread = std::this_thread::get_id();
    std::atomic<bool> start_measuring{false};
    std::mutex spans_mutex;
    std::vector<EventSpan> spans;
    std::atomic<double> started_append_begin{0}, started_append_end{0}, started_durable{0}, started_maintenance{0};
    std::atomic<double> thread_created_at{0}, worker_running_at{0};
    // The first "session_started" record the start handed to the journal, before the append built it.
    Json started_record;
    void add(std::atomic<double>& total, double seconds) {
        double seen = total.load();
        while (!total.compare_exchange_weak(seen, seen + seconds)) {
        }
    }

    explicit Bench(bool on_window = false) {
        if (on_window) {
            window = std::make_unique<QWidget>(nullptr, Qt::Window);
            gui = create_trading_gui(window.get(), nullptr, "kelda", nullptr).shared_from_this();
            window->show();
            QCoreApplication::processEvents();
        } else {
            gui = std::make_shared<TradingGUI>(host, nullptr, "kelda");
        }
        auto journal = default_cycle_journal_dependencies();
        journal.append_trade_journal_entry = [this, real = journal.append_trade_journal_entry](
                                                 Json&& record, const LoggedWindow& w, bool maintenance, Json& d) {
            const bool started = record.value("journal_event", "") == "session_started";
            const bool ended = record.value("journal_event", "") == "session_ended";
            if (started && started_record.is_null()) started_record = record;
            const double append_begin = now();
            Json entry = real(std::move(record), w, maintenance, d);
            if (started && start_measuring.load()) {
                started_append_begin = append_begin;
                started_append_end = now();
                started_durable = d.value("durable_append_duration_seconds", 0.0);
                started_maintenance = d.value("maintenance_duration_seconds", 0.0);
            }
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
            const double end = now();
            if (measuring.load()) {
                ++events;
                add(event_seconds, end - begin);
            }
            if (start_measuring.load()) {
                std::lock_guard guard(spans_mutex);
                spans.push_back({std::string(type), std::this_thread::get_id() == ui_thread, begin, end});
            }
        };
        // The worker has started when its thread runs: the body's first step, before anything of
        // the trading loop.
        d.thread_factory = [this, real = d.thread_factory](std::function<void()> body, bool daemon,
                                                           const std::string& name) {
            thread_created_at = now();
            return real(
                [this, body = std::move(body)] {
                    worker_running_at = now();
                    body();
                },
                daemon, name);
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
    // Empty when the session ended; else what kept it (the bench then stops with that error).
    std::string stop() {
        stop_trading(*gui);
        if (window) {
            // The program's pump runs what the session queued for the window, its restoration
            // included, on this (the UI) thread; a worker still registered after 30 s ends the run.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (gui->trading_thread.load() && std::chrono::steady_clock::now() < deadline) {
                QCoreApplication::processEvents();
                check_queue(*gui);
            }
            if (gui->trading_thread.load()) {
                const QWidget* modal = QApplication::activeModalWidget();
                return "the worker stayed registered 30 s after Stop" +
                       (modal != nullptr ? "; a modal window was open: " + modal->windowTitle().toStdString()
                                         : std::string());
            }
            QCoreApplication::processEvents();
            check_queue(*gui);
            return {};
        }
        if (const auto worker = gui->trading_thread.load()) worker->join(20);
        while (gui->trading_thread.load()) std::this_thread::yield();
        while (gui->queue.get_nowait()) {
        }
        return {};
    }
    ~Bench() {
        set_journal_append_observer({});
        if (window) {
            window.reset();
            QCoreApplication::processEvents();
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

// The Start round: the first print's floor (a small record of one fixed session plus the settings
// save), then the floor the goal names (the start's own "session_started" record, under a fresh
// session id so that its summary refresh covers one record as the start's does, appended to the
// journal with the maintenance the start runs, plus the settings save), then the start.
// With the argument 1 the start runs on the program's Qt window, its form collapsed by each start
// and expanded again between rounds, as a first Start from the full form finds it; with 2 on the
// same window left compact between rounds, as the Starts after a session find it.
void StartToWorkerStarted(benchmark::State& state) {
    const bool on_window = state.range(0) >= 1;
    const bool expand_between = state.range(0) == 1;
    Bench b(on_window);
    // One start outside the figures hands over the record the start appends.
    b.start();
    if (const auto kept = b.stop(); !kept.empty()) {
        state.SkipWithError(kept.c_str());
        return;
    }
    const Json record = {{"journal_event", "session_started"}, {"trade_session_id", "0123456789abcdef0123456789abcdef"},
                         {"action", "started"}};
    const auto journal_append = default_cycle_journal_dependencies().append_trade_journal_entry;
    const auto event_log = logs_path({std::string(OPERATIONAL_LOG_FILE)});
    const auto bare_event_path = b.data / "bare_event_floor.jsonl";
    DurableLineAppender bare_appender;
    double ui_event_bare = 0;
    std::int64_t runs = 0;
    double total = 0, to_running = 0, to_return = 0;
    double floors = 0, same_floors = 0, floor_append = 0, floor_durable = 0, floor_save = 0;
    double commit = 0, append = 0, durable = 0, maintenance = 0, thread_start = 0, ui_events = 0;
    // Per event type and thread, in the order first written: total seconds and count.
    struct EventTotal {
        std::string type, thread;
        double seconds = 0;
        int count = 0;
    };
    std::vector<EventTotal> event_ms;
    for (auto _ : state) {
        state.PauseTiming();
        const double floor_begin = Bench::now();
        append_trade_journal_entry(record, *b.gui);
        save_settings(*b.gui);
        floors += Bench::now() - floor_begin;
        Json same = b.started_record;
        same["trade_session_id"] = new_session_id();
        Json diagnostics = Json::object();
        const double same_begin = Bench::now();
        journal_append(std::move(same), *b.gui, true, diagnostics);
        const double same_appended = Bench::now();
        save_settings(*b.gui);
        const double same_end = Bench::now();
        same_floors += same_end - same_begin;
        floor_append += same_appended - same_begin;
        floor_durable += diagnostics.value("durable_append_duration_seconds", 0.0);
        floor_save += same_end - same_appended;
        {
            std::lock_guard guard(b.spans_mutex);
            b.spans.clear();
        }
        if (expand_between && has_gui_method("expand_gui")) gui_method(*b.gui, "expand_gui");
        b.worker_running_at = 0;
        b.entered = false;
        std::error_code no_log;
        const auto log_size_before = std::filesystem::file_size(event_log, no_log);
        state.ResumeTiming();
        const auto begin_clock = std::chrono::steady_clock::now();
        const double begin = Bench::now();
        b.measuring = true;
        b.start_measuring = true;
        start_call(*b.gui);
        const double returned = Bench::now();
        while (!b.entered.load()) std::this_thread::yield();
        b.measuring = false;
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin_clock).count();
        state.PauseTiming();
        b.start_measuring = false;
        const double running = b.worker_running_at.load();
        to_running += running - begin;
        to_return += returned - begin;
        append += b.started_append_end.load() - b.started_append_begin.load();
        durable += b.started_durable.load();
        maintenance += b.started_maintenance.load();
        thread_start += running - b.thread_created_at.load();
        {
            std::lock_guard guard(b.spans_mutex);
            double first_event = b.started_append_begin.load();
            for (const auto& span : b.spans) {
                if (span.ui && span.begin < running) {
                    first_event = std::min(first_event, span.begin);
                    ui_events += span.end - span.begin;
                }
                const std::string thread = span.ui ? "ui" : "worker";
                auto found = std::find_if(event_ms.begin(), event_ms.end(), [&](const EventTotal& t) {
                    return t.type == span.type && t.thread == thread;
                });
                if (found == event_ms.end()) found = event_ms.insert(event_ms.end(), {span.type, thread});
                found->seconds += span.end - span.begin;
                ++found->count;
            }
            // Start -> its first event or journal append: the checks, the commit with its settings
            // save and the run's binding.
            commit += first_event - begin;
            // The very lines of the events written on the UI thread before the worker ran (the
            // first ones of this round in the log: the worker writes only after it runs), each
            // appended bare with its open, write, flush, disk sync and close: what the log's rule
            // alone costs the start.
            const auto ui_count = static_cast<std::size_t>(std::count_if(
                b.spans.begin(), b.spans.end(), [&](const Bench::EventSpan& span) { return span.ui && span.begin < running; }));
            std::ifstream log(event_log, std::ios::binary);
            log.seekg(static_cast<std::streamoff>(no_log ? 0 : log_size_before));
            std::string line;
            for (std::size_t i = 0; i < ui_count && std::getline(log, line); ++i) {
                line.push_back('\n');
                const double bare_begin = Bench::now();
                bare_appender.append(bare_event_path, line);
                ui_event_bare += Bench::now() - bare_begin;
            }
        }
        if (const auto kept = b.stop(); !kept.empty()) {
            state.SkipWithError(kept.c_str());
            break;
        }
        state.ResumeTiming();
        ++runs;
    }
    b.report(state, runs);
    const double n = static_cast<double>(runs);
    state.counters["floor_us"] = floors / n * 1e6;
    // Start -> the worker's first trading work, beside the small fixed-session record's floor (the
    // figure as first printed).
    state.counters["vs_floor"] = total / floors;
    state.counters["same_record_floor_us"] = same_floors / n * 1e6;
    state.counters["floor_append_ms"] = floor_append / n * 1e3;
    state.counters["floor_durable_ms"] = floor_durable / n * 1e3;
    state.counters["floor_settings_save_ms"] = floor_save / n * 1e3;
    // The goal's figure: Start -> the worker thread running, beside the start's own record's floor.
    state.counters["to_running_ms"] = to_running / n * 1e3;
    state.counters["running_vs_same_record_floor"] = to_running / same_floors;
    state.counters["to_first_work_vs_same_record_floor"] = total / same_floors;
    state.counters["start_returned_ms"] = to_return / n * 1e3;
    // Where Start -> worker running goes, on the UI thread in this order.
    state.counters["commit_and_settings_ms"] = commit / n * 1e3;
    state.counters["started_append_ms"] = append / n * 1e3;
    state.counters["started_durable_ms"] = durable / n * 1e3;
    state.counters["started_maintenance_ms"] = maintenance / n * 1e3;
    state.counters["ui_events_ms"] = ui_events / n * 1e3;
    state.counters["thread_start_ms"] = thread_start / n * 1e3;
    state.counters["rest_ms"] = (to_running - commit - append - ui_events - thread_start) / n * 1e3;
    // The events the start writes on the UI thread before its worker, each one open, append, flush,
    // disk sync and close on the caller's thread: the figure without their whole time.
    state.counters["running_less_ui_events_vs_same_record_floor"] = (to_running - ui_events) / same_floors;
    // The same lines appended bare (open, write, flush, sync, close): the part of the events the
    // log's rule prescribes, and the figure with only that part taken out.
    state.counters["ui_event_bare_appends_ms"] = ui_event_bare / n * 1e3;
    state.counters["running_less_ui_event_bare_appends_vs_same_record_floor"] = (to_running - ui_event_bare) / same_floors;
    std::string events_line;
    for (const auto& total_of : event_ms) {
        events_line += " " + total_of.type + "@" + total_of.thread + "=" + std::to_string(total_of.seconds / n * 1e3) +
                       "ms(x" + std::to_string(static_cast<double>(total_of.count) / n).substr(0, 4) + ")";
    }
    state.SetLabel("events:" + events_line);
}

BENCHMARK(StopToDurableSessionEnd)->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(StartToWorkerStarted)->Arg(0)->Arg(1)->Arg(2)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varnix

// The benchmarks run on the thread of the Qt application, the program's UI thread.
int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
