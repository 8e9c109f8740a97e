// Cost of the trading loop's own work around each order, on one headless Chromium and the fake
// platform, with 3-second orders: a real trading window runs a session of CYCLES orders while the
// bench counts what each cycle does in its own time: from "trade_cycle_started" to the record's
// total, less the whole wait-to-expiry phase (the time `wait_time` covers).
//
// The orders settle as wins and losses in turn (the platform forces each outcome), so a win is
// proven by the balance alone and a loss by its Closed card.
//
// Figures:
//   cycle overhead   total_loop_time - wait_time - the waits the rules prescribe (the balance
//                    stability polls and quiet times, the reconciliation poll, the card recovery
//                    poll, the page-liveness confirmations, the polls of the Closed card read), as
//                    the cycle record's own timings give them
//                    (trade_cycle_overhead_seconds), per cycle, median over the cycles and over
//                    each outcome; every worker sleep outside the sampler, as the bench's clock
//                    counts them, is shown beside it as a cross-check
//   page floor       the sum of the raw CDP floors of the page operations the cycle made in its
//                    own time, each measured in this run: every CDP command the worker awaited
//                    (the connection's per-thread tally), a Runtime call at one bare
//                    Runtime.evaluate, Input.insertText and Target.getTargetInfo at their bare
//                    command, a mouse event at half a bare press and release on the call button.
//                    The old floor (13 wrapped operations counted anywhere outside the sampler,
//                    the press as two pointer moves) is printed beside it
//   breakdown        per cycle, medians: operational-log events (each one append with its own
//                    disk sync, as the log's rules ask) and their time, journal appends, CDP round
//                    trips (count and time waited), the rest; and the overhead without the
//                    prescribed durable writes beside the strict one
//   critical path    the bookkeeping between the press and the first in-trade sample
//                    (`sampling_started_after_submission_seconds`), median over the cycles, and
//                    in pieces (press -> append, the append, append -> sampler, sampler start);
//                    the "trade_submitted" record goes through the program's own journal write
//                    (its record, its line, its durable appender, the session's journal file),
//                    whose pieces are printed too (up to the durable write, the durable write,
//                    after it); the other records keep the bench's bare append of their snapshot
//   journal floor    one bare append and fsync of the "trade_submitted" line the program wrote,
//                    best of 20 back to back; the critical path is also set against their median
//                    (the figure is a median too) and against a lone bare append (a quiet 50 ms,
//                    a raw press, then the append, as in the cycle: this disk answers a sync that
//                    follows another within a moment faster than one standing alone)
//   own time table   per outcome, the cycle's own time cut at every phase boundary (and around the
//                    typing, the press and the "trade_submitted" append), each stretch in kinds that
//                    sum to it: prescribed pauses, awaited CDP commands, log events, journal appends,
//                    other worker sleeps, UI hand-overs, and the rest beside the worker's CPU time;
//                    checked against the record's total - wait_time and its overhead
//   record copies    on the last completed record: the whole snapshot a cycle event once took, the
//                    summary's keys it takes now, and the other copies of the record
//   where it goes    each phase's time from the record's timings; the log events of one cycle
//                    of each outcome; the Closed card reads and the share of them that is their
//                    prescribed polls
// Goals: cycle overhead <= 1.3x page floor; critical path <= 1.1x journal floor + 1 ms.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "bench/latency.hpp"
#include "bench/raw_press.hpp"
#include "foundation/prescribed_pause.hpp"
#include "browser/cdp/connection.hpp"
#include "foundation/cycle_summary.hpp"
#include "journal/journal_append.hpp"
#include "journal/journal_store.hpp"
#include "browser/historyview/historyview.hpp"
#include "browser/pageclient/page_client_component.hpp"
#include "browser/sessionlink/sessionlink.hpp"
#include "browser/tradeform/tradeform.hpp"
#include "page/page_components.hpp"
#include "page/trade_configuration.hpp"
#include "tests/fake_platform/fake_platform_server.hpp"
#include "tests/support/chromium_environment.hpp"
#include "trading/session/submitted_trade_identity.hpp"
#include "window/trading_page_components.hpp"
#include "window/page_recovery_dependencies.hpp"
#include "window/recovery_view.hpp"
#include "window/test_window_host.hpp"
#include "window/trading_loop_page_doubles.hpp"
#include "window/trading_cycle_view.hpp"
#include "window/trading_gui.hpp"

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
constexpr int CYCLES = 6;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

Json evaluate(const varnix::cdp::Tab& tab, const std::string& expression) {
    return tab.session().send("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
}

// Best of `rounds` runs of `f`; when `f` gives a time, that time (the part it measured) is taken.
template <class F>
double best_of(int rounds, F&& f) {
    double best = 1e9;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        if constexpr (std::is_same_v<decltype(f()), double>) {
            best = std::min(best, f());
        } else {
            f();
            best = std::min(best, seconds_since(start));
        }
    }
    return best;
}

double median_of(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

using MethodTallies = std::map<std::string, varnix::cdp::CommandTally::Method, std::less<>>;

// `later` - `earlier`, method by method.
MethodTallies tally_difference(const MethodTallies& later, const MethodTallies& earlier) {
    MethodTallies out;
    for (const auto& [method, t] : later) {
        varnix::cdp::CommandTally::Method d = t;
        if (const auto found = earlier.find(method); found != earlier.end()) {
            d.sent -= found->second.sent;
            d.awaited -= found->second.awaited;
            d.waited_seconds -= found->second.waited_seconds;
        }
        if (d.sent != 0 || d.awaited != 0) out[method] = d;
    }
    return out;
}

void add_tallies(MethodTallies& into, const MethodTallies& more) {
    for (const auto& [method, t] : more) {
        auto& d = into[method];
        d.sent += t.sent;
        d.awaited += t.awaited;
        d.waited_seconds += t.waited_seconds;
    }
}

// The cycle's own time is what its record counts outside `wait_time`: from "trade_cycle_started" to
// the record's total, less the whole wait-to-expiry phase (the sampler up to the settlement
// evidence). Everything below is counted over that time only ("in_own_time"); the figures the bench
// printed before (page operations counted outside the sampler alone, loop head and post-sampler
// part of the wait included) are kept beside them ("old_").
// What one cycle's own time holds, counted as it runs and taken whole when the cycle ends.
struct CycleCounts {
    std::map<std::string, int> calls;      // the cycle's page operations in its own time
    std::map<std::string, int> old_calls;  // ... counted as before: anywhere outside the sampler
    double card_seconds = 0;               // its Closed card reads (they wait for the card)
    double card_polls = 0;                 // the prescribed polls inside them
    double card_trip_seconds = 0;          // the CDP round trips inside them
    int log_events = 0;                    // its operational-log events in its own time
    double log_seconds = 0;
    int old_log_events = 0;                // ... counted as before: anywhere outside the sampler
    double old_log_seconds = 0;
    int journal_appends = 0;               // the journal appends in its own time
    double journal_seconds = 0;
    MethodTallies trips;                   // the worker's CDP commands in its own time
    std::vector<std::string> event_types;  // the log events of its own time, in order
};

struct Counters {
    std::mutex mutex;
    CycleCounts cycle;  // the current cycle's
    bool in_sampler = false;
    bool in_cycle = false;
    bool in_wait_phase = false;
    double slept = 0;                  // the worker's sleeps outside the sampler
    MethodTallies segment_start;       // the worker's tally when the current own-time stretch began
    // The critical path's marks, per cycle: the press returned, the "trade_submitted" append began
    // and ended, the sampler was called.
    Clock::time_point pressed, append_started, append_ended, sampler_called;
    // The program's durable write inside the "trade_submitted" journal write: its end and length.
    bool in_critical_append = false;
    Clock::time_point durable_ended;
    double durable_seconds = 0;
    bool in_own_time() const { return in_cycle && !in_wait_phase; }
    void count(const std::string& name) {
        std::lock_guard lock(mutex);
        if (!in_sampler) ++cycle.old_calls[name];
        if (in_own_time()) ++cycle.calls[name];
    }
    // On the worker thread: a stretch of the cycle's own time begins or ends.
    void begin_own_time() { segment_start = varnix::cdp::command_tally().methods; }
    void end_own_time() { add_tallies(cycle.trips, tally_difference(varnix::cdp::command_tally().methods, segment_start)); }
};

// One bare append and fsync of `line` to a fresh file: the best of 20, and their median in
// `median` (the spread of the disk sync itself on this machine).
double bare_append(const std::filesystem::path& path, const std::string& line, double& median) {
    std::vector<double> times;
    for (int i = 0; i < 20; ++i) {
        const auto start = Clock::now();
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd < 0) continue;
        if (::write(fd, line.data(), line.size()) < 0) std::perror("write");
        ::fsync(fd);
        ::close(fd);
        times.push_back(seconds_since(start));
    }
    if (times.empty()) return 0;
    std::sort(times.begin(), times.end());
    median = times[times.size() / 2];
    return times.front();
}

void append_durably(const std::filesystem::path& path, const std::string& line) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0) return;
    if (::write(fd, line.data(), line.size()) < 0) std::perror("write");
    ::fsync(fd);
    ::close(fd);
}

// The journal append of one record, counted when it falls in the cycle's own time.
void append_counted(Counters& counters, const std::filesystem::path& path, const std::string& line) {
    const auto start = Clock::now();
    append_durably(path, line);
    const double spent = seconds_since(start);
    std::lock_guard lock(counters.mutex);
    if (!counters.in_own_time()) return;
    ++counters.cycle.journal_appends;
    counters.cycle.journal_seconds += spent;
}

// The worker thread's CPU time so far.
double thread_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// What one stretch of a cycle's own time holds, between two marks on the worker thread. The
// measured kinds do not nest, so what is left ("rest") is the worker's own work and the waits no
// kind names; `cpu_rest` is the worker's CPU time outside the log and journal calls.
struct Stretch {
    double wall = 0;
    double prescribed = 0;   // the pauses the rules prescribe (the window's and the page's)
    double cdp = 0;          // awaited CDP commands, less the in-page prescribed polls they hold
    double cdp_count = 0;
    double log = 0;          // operational-log events (each synced)
    double log_count = 0;
    double journal = 0;      // journal appends (each synced)
    double other_sleeps = 0; // worker sleeps that are not prescribed
    double ui = 0;           // calls the worker handed to the UI thread, post to done
    double ui_count = 0;
    double cpu = 0;          // the worker's CPU time over the stretch
    double cpu_rest = 0;     // ... outside the log and journal calls
    double log_cpu = 0;      // ... inside the log calls
    double rest() const { return wall - prescribed - cdp - log - journal - other_sleeps - ui; }
    void add(const Stretch& o) {
        wall += o.wall; prescribed += o.prescribed; cdp += o.cdp; cdp_count += o.cdp_count; log += o.log;
        log_count += o.log_count; journal += o.journal; other_sleeps += o.other_sleeps; ui += o.ui;
        ui_count += o.ui_count; cpu += o.cpu; cpu_rest += o.cpu_rest; log_cpu += o.log_cpu;
    }
};

// A cycle's own time cut at every phase boundary, on the worker thread: from the cycle's clock
// start to its total, the wait to expiry (`wait_time`) left out.
class CycleLedger {
public:
    // Running totals the wrappers add to (any thread; only the worker's count).
    struct Totals {
        double log = 0, log_cpu = 0, log_count = 0, journal = 0, journal_cpu = 0, sleeps = 0, ui = 0, ui_count = 0,
               in_page_polls = 0;
    };

    explicit CycleLedger(const double& window_prescribed) : window_prescribed_(window_prescribed) {}

    void set_worker() { worker_ = std::this_thread::get_id(); }
    bool on_worker() const { return std::this_thread::get_id() == worker_; }
    bool running() const { return running_; }
    template <class F>
    void add(F&& f) {
        if (!on_worker() || !running_) return;
        std::lock_guard lock(mutex_);
        f(totals_);
    }
    void add_ui(double seconds) {
        std::lock_guard lock(mutex_);
        if (!running_) return;
        totals_.ui += seconds;
        ++totals_.ui_count;
    }
    // The cycle's clock starts.
    void start() {
        if (!on_worker()) return;
        stretches_.clear();
        running_ = true;
        mark();
    }
    // The stretch since the last mark ends here, under `name`.
    void close(const std::string& name) {
        if (!on_worker() || !running_) return;
        stretches_.emplace_back(name, since_mark());
        mark();
    }
    // The time since the last mark is not the cycle's own (the wait to expiry).
    void skip() {
        if (!on_worker() || !running_) return;
        mark();
    }
    std::vector<std::pair<std::string, Stretch>> finish(const std::string& name) {
        close(name);
        running_ = false;
        return std::exchange(stretches_, {});
    }

private:
    struct Mark {
        Clock::time_point at;
        double cpu = 0, pauses = 0, window_prescribed = 0;
        MethodTallies trips;
        Totals totals;
    };
    Mark now() {
        Mark m;
        m.at = Clock::now();
        m.cpu = thread_cpu_seconds();
        m.pauses = varnix::prescribed_pause_tally();
        m.window_prescribed = window_prescribed_;
        m.trips = varnix::cdp::command_tally().methods;
        std::lock_guard lock(mutex_);
        m.totals = totals_;
        return m;
    }
    void mark() { mark_ = now(); }
    Stretch since_mark() {
        const Mark m = now();
        Stretch s;
        s.wall = std::chrono::duration<double>(m.at - mark_.at).count();
        const double window_pauses = m.window_prescribed - mark_.window_prescribed;
        s.prescribed = window_pauses + (m.pauses - mark_.pauses);
        double waited = 0;
        for (const auto& [method, t] : tally_difference(m.trips, mark_.trips)) {
            waited += t.waited_seconds;
            s.cdp_count += static_cast<double>(t.awaited);
        }
        // The Closed card read's settle wait happens in the page, inside an awaited command, and
        // is credited to the page's prescribed pauses: it is not counted twice.
        s.cdp = std::max(0.0, waited - (m.totals.in_page_polls - mark_.totals.in_page_polls));
        s.log = m.totals.log - mark_.totals.log;
        s.log_count = m.totals.log_count - mark_.totals.log_count;
        s.journal = m.totals.journal - mark_.totals.journal;
        // The window's prescribed pauses sleep through the worker's clock too.
        s.other_sleeps = std::max(0.0, (m.totals.sleeps - mark_.totals.sleeps) - window_pauses);
        s.ui = m.totals.ui - mark_.totals.ui;
        s.ui_count = m.totals.ui_count - mark_.totals.ui_count;
        s.cpu = m.cpu - mark_.cpu;
        s.log_cpu = m.totals.log_cpu - mark_.totals.log_cpu;
        s.cpu_rest = s.cpu - (m.totals.log_cpu - mark_.totals.log_cpu) - (m.totals.journal_cpu - mark_.totals.journal_cpu);
        return s;
    }

    const double& window_prescribed_;
    std::thread::id worker_;
    std::atomic<bool> running_{false};
    std::mutex mutex_;
    Totals totals_;
    Mark mark_;
    std::vector<std::pair<std::string, Stretch>> stretches_;
};

// The test host, with the calls the worker hands to the UI thread timed from post to done (the
// worker waits that long on a blocking hand-over).
class TimedWindowHost : public varnix::test::TestWindowHost {
public:
    CycleLedger* ledger = nullptr;
    void post_to_ui(std::function<void()> call) override {
        if (ledger == nullptr || !ledger->on_worker() || !ledger->running()) {
            TestWindowHost::post_to_ui(std::move(call));
            return;
        }
        const auto posted = Clock::now();
        TestWindowHost::post_to_ui([this, posted, call = std::move(call)] {
            call();
            ledger->add_ui(seconds_since(posted));
        });
    }
};

}  // namespace

int main() {
    using namespace varnix;
    // The session's logs and reports go to a data folder of the run's own, on the same disk as the
    // build tree (a memory-backed /tmp would make the log's disk syncs free), never the user's.
    const std::filesystem::path data_root =
        std::filesystem::current_path() / ("trading-cycle-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(data_root);
    ::setenv("VARNIX_APP_DATA_DIR", data_root.c_str(), 1);
    register_trading_page_components();
    ConnectionRecoveryDependencies recovery = page_connection_recovery_dependencies();
    recovery.check_internet_connection = [](bool) { return true; };
    configure_connection_recovery_dependencies(recovery);
    configure_connection_recovery_dependencies(trading_window_recovery_dependencies());
    bind_connection_recovery_onto_trading_gui();
    test::FakePlatformServer server;
    server.start();
    test::ChromiumEnvironment::start();
    int rc = 0;
    try {
        auto tab = test::ChromiumEnvironment::tab();
        test::load_fake_platform(tab, server.trade_url());
        const Json frames = Json::array({Json{{"label", "S3"}, {"seconds", 3}}, Json{{"label", "S30"}, {"seconds", 30}}});
        server.account().set_balance(1000.0);
        test::call_platform(
            tab, "reset",
            Json::array({Json{{"feed", "paused"},
                              {"keepAccount", true},
                              {"pair", "EURUSD"},
                              {"assetRows", Json::array({Json{{"symbol", "EURUSD"},
                                                              {"label", "EUR/USD"},
                                                              {"payout", 92},
                                                              {"timeframes", frames}}})}}}));

        const std::filesystem::path folder = std::filesystem::temp_directory_path() / "varnix_trading_cycle_bench";
        std::filesystem::create_directories(folder);
        const std::filesystem::path journal = folder / "journal.jsonl";
        std::filesystem::remove(journal);

        Counters counters;
        std::unique_ptr<CycleLedger> ledger;  // made once the window's values exist
        TradingGuiClock clock = system_trading_gui_clock();
        const auto real_sleep = clock.sleep;
        clock.sleep = [&counters, &ledger, real_sleep](double seconds) {
            {
                std::lock_guard lock(counters.mutex);
                if (!counters.in_sampler) counters.slept += seconds;
            }
            const auto start = Clock::now();
            real_sleep(seconds);
            if (ledger) ledger->add([spent = seconds_since(start)](CycleLedger::Totals& t) { t.sleeps += spent; });
        };
        TimedWindowHost host;
        auto& browser = test::ChromiumEnvironment::browser();
        auto gui = std::make_shared<TradingGUI>(host, std::shared_ptr<BrowserSession>(&browser, [](BrowserSession*) {}),
                                                "kelda", clock);
        gui->demo_target = TargetSite(server.trade_url(), server.trade_url());
        test::commit_kelda_session_values(*gui, 500.0, 400.0);

        // The page operations of the cycle, counted outside the wait.
        TradingCycleView& view = trading_cycle_view(*gui);
        auto& w = view.window;
        ledger = std::make_unique<CycleLedger>(w.prescribed_wait_seconds);
        host.ledger = ledger.get();
        const auto counted = [&counters](const std::string& name, auto operation) {
            return [&counters, name, operation](auto&&... args) {
                counters.count(name);
                return operation(std::forward<decltype(args)>(args)...);
            };
        };
        w.operations.read_account_balance = counted("read", w.operations.read_account_balance);
        w.operations.read_trade_configuration_state = counted("read", w.operations.read_trade_configuration_state);
        w.operations.read_broker_payout_percentage = counted("read", w.operations.read_broker_payout_percentage);
        w.placement.get_current_trade_amount = counted("read", w.placement.get_current_trade_amount);
        w.placement.wait_for_trade_amount_value = counted("read", w.placement.wait_for_trade_amount_value);
        w.placement.ensure_closed_trades_view = counted("read", w.placement.ensure_closed_trades_view);
        w.placement.enter_trade_amount = counted("type", w.placement.enter_trade_amount);
        const auto press = counted("press", w.placement.enter_trade_on_demo_page);
        w.placement.enter_trade_on_demo_page = [&counters, &ledger, press](const std::string& direction) {
            ledger->close("place: the press's set-up");
            auto result = press(direction);
            ledger->close("place: the press");
            std::lock_guard lock(counters.mutex);
            counters.pressed = Clock::now();
            return result;
        };
        const auto typing = w.placement.enter_trade_amount;
        w.placement.enter_trade_amount = [&ledger, typing](double amount) {
            ledger->close("place: up to the typing");
            typing(amount);
            ledger->close("place: the typing");
        };
        const auto card_read = counted("read", w.settlement.read_expanded_trade_card_with_diagnostics);
        w.settlement.read_expanded_trade_card_with_diagnostics = [&counters, &ledger, card_read](const std::string& tab,
                                                                                        double timeout) {
            const auto start = Clock::now();
            const double polls_before = prescribed_pause_tally();
            const MethodTallies trips_before = cdp::command_tally().methods;
            Json card = card_read(tab, timeout);
            std::lock_guard lock(counters.mutex);
            counters.cycle.card_seconds += seconds_since(start);
            counters.cycle.card_polls += prescribed_pause_tally() - polls_before;
            ledger->add([polls = prescribed_pause_tally() - polls_before](CycleLedger::Totals& t) { t.in_page_polls += polls; });
            for (const auto& [method, t] : tally_difference(cdp::command_tally().methods, trips_before)) {
                counters.cycle.card_trip_seconds += t.waited_seconds;
            }
            return card;
        };
        // Every operational-log event of the cycle outside the wait, with its time.
        const auto logged = [&counters, &ledger](auto operation) {
            return [&counters, &ledger, operation](auto type, auto&&... args) {
                const auto start = Clock::now();
                const double cpu_start = thread_cpu_seconds();
                operation(type, std::forward<decltype(args)>(args)...);
                const double spent = seconds_since(start);
                ledger->add([spent, cpu = thread_cpu_seconds() - cpu_start](CycleLedger::Totals& t) {
                    t.log += spent;
                    t.log_cpu += cpu;
                    ++t.log_count;
                });
                std::lock_guard lock(counters.mutex);
                if (counters.in_own_time()) counters.cycle.event_types.emplace_back(type);
                if (!counters.in_sampler) {
                    ++counters.cycle.old_log_events;
                    counters.cycle.old_log_seconds += spent;
                }
                if (counters.in_own_time()) {
                    ++counters.cycle.log_events;
                    counters.cycle.log_seconds += spent;
                }
            };
        };
        // Each phase's end is marked by its "trade_cycle_phase_completed" event (the event in its
        // phase); the held-back events after expiry begin once the wait is over.
        const auto cycle_event = logged(w.loop.log_trade_cycle_event);
        w.loop.log_trade_cycle_event = [&ledger, cycle_event](std::string_view type, const SettlementCycle& cycle,
                                                              std::string_view phase, const Json& data,
                                                              std::string_view level) {
            const bool phase_end = type == "trade_cycle_phase_completed";
            const bool held_back = phase_end && data.is_object() && data.value("deferred_until_post_expiry", false);
            if (held_back && phase == "place_trade") ledger->skip();
            cycle_event(type, cycle, phase, data, level);
            if (phase_end && !held_back) {
                ledger->close(phase == "wait_for_close_window" ? std::string("post-expiry phase events")
                                                               : "phase " + std::string(phase));
            }
        };
        // The cycle's own time starts once "trade_cycle_started" is written (the cycle's clock
        // starts right after it) and ends when its record takes its total.
        const auto session_event = logged(w.operations.log_trade_session_event);
        w.operations.log_trade_session_event = [&counters, &ledger, session_event](
                                                   std::string_view type, std::string_view phase, const Json& data,
                                                   std::string_view level) {
            session_event(type, phase, data, level);
            if (type == "trade_cycle_started") {
                ledger->start();
                std::lock_guard lock(counters.mutex);
                counters.in_cycle = true;
                counters.begin_own_time();
            }
        };
        const auto timings_line = w.loop.log_trade_cycle_timings;
        std::vector<std::pair<std::string, Stretch>> last_stretches;
        w.loop.log_trade_cycle_timings = [&counters, &ledger, &last_stretches, timings_line](const SettlementCycle& cycle) {
            last_stretches = ledger->finish("the record's total");
            {
                std::lock_guard lock(counters.mutex);
                if (counters.in_own_time()) counters.end_own_time();
                counters.in_cycle = false;
            }
            if (timings_line) timings_line(cycle);
        };
        const auto evidence = w.loop.collect_trade_settlement_evidence;
        w.loop.collect_trade_settlement_evidence = [&counters, evidence](SettlementCycle& cycle) {
            {
                std::lock_guard lock(counters.mutex);
                counters.in_wait_phase = false;
                if (counters.in_cycle) counters.begin_own_time();
            }
            evidence(cycle);
        };
        std::vector<double> resync_seconds;
        const auto sync = w.placement.sync_trade_configuration;
        w.placement.sync_trade_configuration = [&](std::string_view phase, SettlementCycle* cycle) {
            // Its page operation: one read of the configuration.
            if (phase == "trading_loop") counters.count("read");
            const auto start = Clock::now();
            Json result = sync(phase, cycle);
            if (phase == "trading_loop") resync_seconds.push_back(seconds_since(start));
            return result;
        };
        const auto sampler = w.loop.sample_price_and_market_meter_during_trade;
        w.loop.sample_price_and_market_meter_during_trade = [&](PriceSamplerOptions& options) {
            ledger->close("precompute, up to the sampler");
            {
                std::lock_guard lock(counters.mutex);
                if (counters.in_own_time()) counters.end_own_time();
                counters.in_wait_phase = true;
                counters.in_sampler = true;
                counters.sampler_called = Clock::now();
            }
            Json trace = sampler(options);
            { std::lock_guard lock(counters.mutex); counters.in_sampler = false; }
            return trace;
        };
        w.placement.write_trade_journal = [&](SettlementCycle& cycle) {
            append_counted(counters, journal, cycle.snapshot().dump() + "\n");
        };

        struct CycleFigures {
            std::string outcome;
            double overhead = 0;         // from the record's timings
            double overhead_by_sleeps = 0;  // total - wait - every counted sleep
            double prescribed = 0;
            CycleCounts cycle;           // what its own time held
            Json timings;
            double critical = 0;
            // The critical path in pieces: press return -> the append's start (the record's
            // copy and serialisation included), the append, its end -> the sampler's call, the
            // sampler's call -> its first sample's clock.
            double before_append = 0, append = 0, after_append = 0, in_sampler_start = 0;
            // The program's journal write in pieces: its call -> the durable write (the record,
            // its line), the durable write (open, write, flush, sync, close), its end -> the return.
            double to_durable = 0, durable = 0, after_durable = 0;
            Json critical_timings;
            std::vector<std::pair<std::string, Stretch>> stretches;  // its own time, phase by phase
        };
        // The first order wins, then losses and wins take turns.
        server.account().force_next_outcome("win");
        std::vector<CycleFigures> figures;
        double slept_at_cycle_start = 0;
        std::string submitted_line;
        Json last_completed;  // the last completed cycle's record, for the copy figures
        // The "trade_submitted" record goes through the program's own journal write (its record,
        // its line, its durable appender, into the session's journal file), as the critical path
        // holds it; the other records keep the bench's bare append of their snapshot.
        const std::optional<GuiOperation> program_journal = TradingGUI::operation("write_trade_journal");
        if (!program_journal) throw std::runtime_error("the window binds no write_trade_journal");
        set_journal_append_observer([&counters](JournalAppendMoment moment, const Json&) {
            if (moment != JournalAppendMoment::durable) return;
            std::lock_guard lock(counters.mutex);
            if (counters.in_critical_append) counters.durable_ended = Clock::now();
        });
        TradingGUI::bind_operations(
            {{"write_trade_journal", [&](TradingGUI& window, GuiArgs& args) -> std::any {
                  const bool critical = args.size() > 1 && std::any_cast<bool>(args[1]);
                  if (critical) {
                      ledger->close("place: press return -> the journal write");
                      {
                          std::lock_guard lock(counters.mutex);
                          counters.append_started = Clock::now();
                          counters.in_critical_append = true;
                      }
                      std::any result = (*program_journal)(window, args);
                      // The record written: the plain copy of the order's record.
                      const Json* record = std::any_cast<Json*>(args.at(0));
                      const Json timings = record->value("critical_path_timings", Json(nullptr));
                      const double durable =
                          timings.is_object() ? timings.value("minimal_durable_submission_append_seconds", 0.0) : 0.0;
                      ledger->add([durable](CycleLedger::Totals& t) { t.journal += durable; });
                      ledger->close("the \"trade_submitted\" journal write");
                      {
                          std::lock_guard lock(counters.mutex);
                          counters.append_ended = Clock::now();
                          counters.in_critical_append = false;
                          counters.durable_seconds = durable;
                          if (counters.in_own_time()) {
                              ++counters.cycle.journal_appends;
                              counters.cycle.journal_seconds += durable;
                          }
                      }
                      return result;
                  }
                  auto& cycle = *std::any_cast<SettlementCycle*>(args.at(0));
                  append_counted(counters, journal, cycle.snapshot().dump() + "\n");
                  if (!critical && cycle.get("journal_event") == "cycle_completed") {
                      std::lock_guard lock(counters.mutex);
                      const Json timings = cycle.get("timings");
                      CycleFigures f;
                      f.outcome = cycle.get("outcome").is_string() ? cycle.get("outcome").get<std::string>() : "?";
                      f.overhead = trade_cycle_overhead_seconds(timings).value_or(0.0);
                      f.overhead_by_sleeps = timings.value("total_loop_time", 0.0) - timings.value("wait_time", 0.0) -
                                             (counters.slept - slept_at_cycle_start);
                      f.prescribed = timings.value("prescribed_wait_time", 0.0);
                      f.cycle = std::exchange(counters.cycle, {});
                      f.stretches = std::exchange(last_stretches, {});
                      last_completed = cycle.snapshot();
                      f.timings = timings;
                      server.account().force_next_outcome(f.outcome == "win" ? "loss" : "win");
                      const Json trace = cycle.get("price_trace");
                      f.critical = trace.is_object() ? trace.value("sampling_started_after_submission_seconds", 0.0) : 0.0;
                      const auto span = [](Clock::time_point a, Clock::time_point b) {
                          return std::chrono::duration<double>(b - a).count();
                      };
                      f.before_append = span(counters.pressed, counters.append_started);
                      f.append = span(counters.append_started, counters.append_ended);
                      f.after_append = span(counters.append_ended, counters.sampler_called);
                      f.durable = counters.durable_seconds;
                      f.to_durable = span(counters.append_started, counters.durable_ended) - f.durable;
                      f.after_durable = span(counters.durable_ended, counters.append_ended);
                      f.critical_timings = cycle.get("critical_path_timings");
                      f.in_sampler_start = f.critical - span(counters.pressed, counters.sampler_called);
                      slept_at_cycle_start = counters.slept;
                      figures.push_back(f);
                      if (static_cast<int>(figures.size()) >= CYCLES) window.is_stopped = true;
                  }
                  return Json::object();
              }}});

        std::atomic<bool> done{false};
        std::thread worker([&] {
            ledger->set_worker();
            try {
                gui_method(*gui, "execute_trade");
            } catch (const std::exception& error) {
                std::fprintf(stderr, "session failed: %s\n", error.what());
            }
            done = true;
        });
        const auto deadline = Clock::now() + std::chrono::seconds(120);
        // The UI thread answers a posted call as soon as it arrives, as the window's event loop does.
        while (!done && Clock::now() < deadline) {
            host.wait_for_posted(std::chrono::milliseconds(5));
            host.pump();
        }
        gui->is_stopped = true;
        worker.join();

        const std::size_t session_orders = server.account().ledger().size();
        // The raw floors, in the same run.
        const double raw_read = best_of(30, [&] { evaluate(tab, "document.querySelector('.balance-info-block__balance span').textContent"); });
        const double raw_type = best_of(30, [&] {
            evaluate(tab, "(() => { const i = document.querySelector('.value__val input'); if (i) { i.focus(); i.select(); } })()");
            tab.session().send("Input.insertText", {{"text", "1"}});
            evaluate(tab, "document.querySelector('.value__val input') ? 1 : 0");
        });
        const double raw_press = best_of(30, [&] {
            auto a = tab.session().send_async("Input.dispatchMouseEvent",
                                              {{"type", "mouseMoved"}, {"x", 1}, {"y", 1}, {"button", "none"}});
            auto b = tab.session().send_async("Input.dispatchMouseEvent",
                                              {{"type", "mouseMoved"}, {"x", 2}, {"y", 2}, {"button", "none"}});
            a.wait();
            b.wait();
        });
        const double raw_insert = best_of(30, [&] {
            evaluate(tab, "(() => { const i = document.querySelector('.value__val input'); if (i) { i.focus(); i.select(); } })()");
            const auto start = Clock::now();
            tab.session().send("Input.insertText", {{"text", "1"}});
            return seconds_since(start);
        });
        const double raw_target = best_of(30, [&] { tab.session().send("Target.getTargetInfo"); });
        // The press the cycle makes is a press on the call button, which the page answers by
        // placing an order: its raw floor is that press, not a pointer move (a few fake orders
        // after the session; the mouse-move pair stays printed as the old figure).
        const varnix::bench::RawCallPress raw_call_press(tab);
        const double raw_button_press = best_of(5, [&] { raw_call_press(); });
        // The program's own balance read beside the raw one: what one read costs through the page
        // layers, the same page and browser.
        const double client_read = best_of(30, [&] { (void)w.operations.read_account_balance(1.0, 1); });
        // The bare append writes the last "trade_submitted" line the program wrote, read back from
        // its journal file after the session.
        {
            std::ifstream in(trade_journal_path());
            for (std::string text; std::getline(in, text);) {
                if (text.find("\"journal_event\": \"trade_submitted\"") != std::string::npos) submitted_line = text + "\n";
            }
        }
        double journal_median = 0;
        const double journal_floor =
            bare_append(folder / "bare.jsonl", submitted_line.empty() ? "{}\n" : submitted_line, journal_median);
        // The same bare append standing alone, as the cycle's does: a quiet 50 ms after the last
        // disk sync, then a raw press on the call button, then the append (the twenty back to back
        // above each follow a sync of a moment before, which this disk answers faster).
        std::vector<double> lone_appends;
        for (int i = 0; i < 12; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            raw_call_press();
            const auto start = Clock::now();
            append_durably(folder / "bare_lone.jsonl", submitted_line.empty() ? "{}\n" : submitted_line);
            lone_appends.push_back(seconds_since(start));
        }
        const double lone_append = median_of(lone_appends);
        // The raw CDP floor of one awaited command of `method`: a press and its release go back to
        // back, so each is half the pair; a command never awaited (a release) costs the caller nothing.
        const auto raw_of = [&](const std::string& method) {
            if (method == "Input.dispatchMouseEvent") return raw_button_press / 2;
            if (method == "Input.insertText") return raw_insert;
            if (method == "Target.getTargetInfo") return raw_target;
            return raw_read;
        };

        std::vector<double> overheads, by_sleeps, prescribed, floors, ratios, critical, old_floors, old_ratios;
        std::vector<double> trip_counts, trip_seconds, journal_counts, journal_seconds, log_counts, log_seconds, rests;
        std::vector<double> unsynced, unsynced_ratios, card_owns, card_trips;
        std::map<std::string, std::vector<double>> overhead_of, ratio_of, card_of;
        std::map<std::string, std::vector<double>> awaited_of, waited_of;
        for (const CycleFigures& f : figures) {
            // As the bench counted it before: the wrapped page operations, one raw floor each.
            double old_floor = 0;
            for (const auto& [name, n] : f.cycle.old_calls) {
                old_floor += n * (name == "type" ? raw_type : name == "press" ? raw_press : raw_read);
            }
            // Every CDP command the cycle awaited in its own time, each at its raw floor.
            double floor = 0;
            double trips = 0;
            double waited = 0;
            for (const auto& [method, t] : f.cycle.trips) {
                floor += static_cast<double>(t.awaited) * raw_of(method);
                trips += static_cast<double>(t.awaited);
                waited += t.waited_seconds;
            }
            for (const auto& [method, t] : f.cycle.trips) {
                awaited_of[method].push_back(static_cast<double>(t.awaited));
                waited_of[method].push_back(t.waited_seconds);
            }
            overheads.push_back(f.overhead);
            by_sleeps.push_back(f.overhead_by_sleeps);
            prescribed.push_back(f.prescribed);
            floors.push_back(floor);
            ratios.push_back(floor > 0 ? f.overhead / floor : 0);
            old_floors.push_back(old_floor);
            old_ratios.push_back(old_floor > 0 ? f.overhead / old_floor : 0);
            critical.push_back(f.critical);
            overhead_of[f.outcome].push_back(f.overhead);
            ratio_of[f.outcome].push_back(floor > 0 ? f.overhead / floor : 0);
            card_of[f.outcome].push_back(f.cycle.card_seconds);
            trip_counts.push_back(trips);
            trip_seconds.push_back(waited);
            journal_counts.push_back(f.cycle.journal_appends);
            journal_seconds.push_back(f.cycle.journal_seconds);
            log_counts.push_back(f.cycle.log_events);
            log_seconds.push_back(f.cycle.log_seconds);
            // The Closed card read's own work is its time less its prescribed polls; its round trips
            // are inside that time and counted there.
            const double card_own = f.cycle.card_seconds - f.cycle.card_polls;
            rests.push_back(f.overhead - f.cycle.log_seconds - f.cycle.journal_seconds - (waited - f.cycle.card_trip_seconds) - card_own);
            card_owns.push_back(card_own);
            card_trips.push_back(f.cycle.card_trip_seconds);
            std::printf("cycle %-4s overhead %.2f ms | round trips %.0f in %.2f ms | log %d in %.2f ms | journal %d in"
                        " %.2f ms | Closed card %.2f ms (polls %.2f ms, round trips %.2f ms) | floor %.2f ms\n",
                        f.outcome.c_str(), f.overhead * 1e3, trips, waited * 1e3, f.cycle.log_events, f.cycle.log_seconds * 1e3,
                        f.cycle.journal_appends, f.cycle.journal_seconds * 1e3, f.cycle.card_seconds * 1e3, f.cycle.card_polls * 1e3,
                        f.cycle.card_trip_seconds * 1e3, floor * 1e3);
            const double durable = f.cycle.log_seconds + f.cycle.journal_seconds;
            unsynced.push_back(f.overhead - durable);
            unsynced_ratios.push_back(floor > 0 ? (f.overhead - durable) / floor : 0);
        }
        std::printf("cycles measured        %zu (orders in the ledger: %zu)\n", figures.size(), session_orders);
        std::printf("raw floors (ms)        read %.3f  type %.3f  press %.3f (pointer moves; on the call button: %.3f)"
                    "  insertText %.3f  getTargetInfo %.3f  (the program's balance read: %.3f)\n",
                    raw_read * 1e3, raw_type * 1e3, raw_press * 1e3, raw_button_press * 1e3, raw_insert * 1e3,
                    raw_target * 1e3, client_read * 1e3);
        if (!figures.empty()) {
            std::printf("page operations/cycle  ");
            for (const auto& [name, n] : figures.back().cycle.calls) std::printf("%s %d  ", name.c_str(), n);
            std::printf("(old count, loop head and wait included: ");
            for (const auto& [name, n] : figures.back().cycle.old_calls) std::printf("%s %d ", name.c_str(), n);
            std::printf(")\n");
        }
        std::printf("CDP commands/cycle     median awaited by method: ");
        for (const auto& [method, counts] : awaited_of) {
            std::printf("%s %.0f in %.2f ms  ", method.c_str(), median_of(counts), median_of(waited_of[method]) * 1e3);
        }
        std::printf("\n");
        std::printf("outcomes               ");
        for (const CycleFigures& f : figures) std::printf("%s ", f.outcome.c_str());
        std::printf("\n");
        std::printf("prescribed waits (ms)  median %.2f (from the records' timings)\n", median_of(prescribed) * 1e3);
        std::printf("cycle overhead (ms)    median %.2f (by every counted sleep: %.2f)\n", median_of(overheads) * 1e3,
                    median_of(by_sleeps) * 1e3);
        for (const auto& [outcome, values] : overhead_of) {
            std::printf("  %-5s overhead (ms)  median %.2f  vs floor %.2fx  Closed card reads %.2f ms\n",
                        outcome.c_str(), median_of(values) * 1e3, median_of(ratio_of[outcome]),
                        median_of(card_of[outcome]) * 1e3);
        }
        std::printf("page floor (ms)        median %.2f (every awaited CDP command of the cycle's own time at its raw floor;"
                    " old floor, 13 wrapped operations counted outside the sampler: %.2f)\n",
                    median_of(floors) * 1e3, median_of(old_floors) * 1e3);
        std::printf("overhead vs floor      median %.2fx (goal <= 1.3x; against the old floor %.2fx)\n", median_of(ratios),
                    median_of(old_ratios));
        std::printf("  without the durable writes the rules prescribe (log events and journal appends, each synced):"
                    " %.2f ms, %.2fx the floor\n",
                    median_of(unsynced) * 1e3, median_of(unsynced_ratios));
        std::printf("overhead breakdown     medians per cycle: log events %.0f in %.2f ms | journal appends %.0f in %.2f ms"
                    " | CDP round trips %.0f in %.2f ms | the rest %.2f ms\n"
                    "                       (a loss's Closed card read is counted apart: its time less its prescribed"
                    " polls, %.2f ms, holds its round trips, %.2f ms with the in-page wait that stands in for polls)\n",
                    median_of(log_counts), median_of(log_seconds) * 1e3, median_of(journal_counts),
                    median_of(journal_seconds) * 1e3, median_of(trip_counts), median_of(trip_seconds) * 1e3,
                    median_of(rests) * 1e3, median_of(card_owns) * 1e3, median_of(card_trips) * 1e3);
        std::printf("resync (ms)            median %.2f\n", median_of(resync_seconds) * 1e3);
        std::printf("critical path (ms)     median %.3f\n", median_of(critical) * 1e3);
        {
            std::vector<double> before, append, after, inside, bookkeeping;
            for (const CycleFigures& f : figures) {
                before.push_back(f.before_append);
                append.push_back(f.append);
                after.push_back(f.after_append);
                inside.push_back(f.in_sampler_start);
                bookkeeping.push_back(f.critical - f.append);
            }
            std::printf("  in pieces (ms)       press -> append %.3f | append %.3f | append -> sampler %.3f |"
                        " sampler -> first sample clock %.3f\n",
                        median_of(before) * 1e3, median_of(append) * 1e3, median_of(after) * 1e3,
                        median_of(inside) * 1e3);
            std::printf("  without its append   %.3f ms (the goal allows 1 ms beside 1.1x the bare append)\n",
                        median_of(bookkeeping) * 1e3);
            std::vector<double> to_durable, durable, after_durable, unsynced;
            for (const CycleFigures& f : figures) {
                to_durable.push_back(f.to_durable);
                durable.push_back(f.durable);
                after_durable.push_back(f.after_durable);
                unsynced.push_back(f.critical - f.durable);
            }
            std::printf("  the journal write    its call -> the durable write (record, line) %.3f | the durable write"
                        " %.3f | durable -> its return %.3f\n",
                        median_of(to_durable) * 1e3, median_of(durable) * 1e3, median_of(after_durable) * 1e3);
            std::printf("  without the durable write %.3f ms\n", median_of(unsynced) * 1e3);
            if (!figures.empty()) {
                std::printf("  critical_path_timings of the last record: %s\n",
                            figures.back().critical_timings.dump().substr(0, 400).c_str());
            }
        }
        std::printf("journal floor (ms)     %.3f  -> goal critical <= %.3f (the bare appends' median: %.3f)\n",
                    journal_floor * 1e3, (1.1 * journal_floor + 0.001) * 1e3, journal_median * 1e3);
        // The figure is a median over the cycles; against a floor of the same kind, the median of
        // the bare appends, beside the best of 20 the goal was first put against.
        std::printf("critical path vs goal  median %.3f ms: %.2fx of 1.1x best-of-20 bare append + 1 ms (%.3f);"
                    " %.2fx of 1.1x median bare append + 1 ms (%.3f)\n",
                    median_of(critical) * 1e3, median_of(critical) / (1.1 * journal_floor + 0.001),
                    (1.1 * journal_floor + 0.001) * 1e3, median_of(critical) / (1.1 * journal_median + 0.001),
                    (1.1 * journal_median + 0.001) * 1e3);
        std::printf("  beside a lone bare append (after a quiet 50 ms and a raw press, median of 12: %.3f ms):"
                    " %.2fx of 1.1x it + 1 ms (%.3f); the durable write in the cycle against it %.2fx\n",
                    lone_append * 1e3, median_of(critical) / (1.1 * lone_append + 0.001), (1.1 * lone_append + 0.001) * 1e3,
                    lone_append > 0 ? median_of([&] {
                        std::vector<double> d;
                        for (const CycleFigures& f : figures) d.push_back(f.durable);
                        return d;
                    }()) / lone_append : 0.0);

        // The cycle's own time, stretch by stretch, in kinds that sum to it (means over each
        // outcome's cycles, so that the rows add up).
        for (const char* outcome : {"win", "loss"}) {
            std::vector<std::string> order;
            std::map<std::string, Stretch> sums;
            Stretch total;
            double cycles = 0, record_own = 0, record_overhead = 0;
            for (const CycleFigures& f : figures) {
                if (f.outcome != outcome) continue;
                ++cycles;
                record_own += f.timings.value("total_loop_time", 0.0) - f.timings.value("wait_time", 0.0);
                record_overhead += f.overhead;
                for (const auto& [name, stretch] : f.stretches) {
                    if (!sums.count(name)) order.push_back(name);
                    sums[name].add(stretch);
                    total.add(stretch);
                }
            }
            if (cycles == 0) continue;
            std::printf("own time, %s (ms, mean of %.0f)  wall | prescribed | CDP awaited (n) | log events (n, CPU) | journal |"
                        " other sleeps | UI hand-overs (n) | rest (worker CPU outside log/journal)\n",
                        outcome, cycles);
            const auto row = [cycles](const std::string& name, const Stretch& x) {
                std::printf("  %-42s %7.2f | %7.2f | %6.2f (%4.1f) | %6.2f (%4.1f, %5.2f) | %5.2f | %5.2f | %5.2f (%3.1f) | %6.2f (%5.2f)\n",
                            name.c_str(), x.wall / cycles * 1e3, x.prescribed / cycles * 1e3, x.cdp / cycles * 1e3,
                            x.cdp_count / cycles, x.log / cycles * 1e3, x.log_count / cycles, x.log_cpu / cycles * 1e3, x.journal / cycles * 1e3,
                            x.other_sleeps / cycles * 1e3, x.ui / cycles * 1e3, x.ui_count / cycles,
                            x.rest() / cycles * 1e3, x.cpu_rest / cycles * 1e3);
            };
            for (const std::string& name : order) row(name, sums[name]);
            row("total", total);
            std::printf("  check: the stretches' wall %.2f ms against the record's total - wait_time %.2f ms; less"
                        " prescribed %.2f ms against the record's overhead %.2f ms\n",
                        total.wall / cycles * 1e3, record_own / cycles * 1e3, (total.wall - total.prescribed) / cycles * 1e3,
                        record_overhead / cycles * 1e3);
        }

        // What the record's copies cost, on the last completed cycle's record: each cycle event
        // copies the record (the summary's keys, or before the whole record), the "trade_submitted"
        // append copies it twice more (a copy to stamp, then its line).
        if (last_completed.is_object()) {
            const SettlementCycle record(last_completed);
            std::size_t sink = 0;
            const auto median_us = [](auto f) {
                std::vector<double> times;
                for (int i = 0; i < 50; ++i) {
                    const auto start = Clock::now();
                    f();
                    times.push_back(seconds_since(start));
                }
                return median_of(times) * 1e6;
            };
            const double whole = median_us([&] { sink += record.snapshot().size(); });
            const double keys = median_us([&] {
                sink += cycle_summary_source([&record](std::string_view key, std::span<const std::string_view> fields) {
                            return record.find_fields(key, fields);
                        }).size();
            });
            const double summary = median_us([&] { sink += summarize_cycle(record.snapshot()).size(); });
            const double rebuilt = median_us([&] { sink += SettlementCycle(record.snapshot()).size(); });
            const double line = median_us([&] { sink += record.snapshot().dump().size(); });
            std::printf("record copies (us)     median of 50 on a completed record (%zu keys, %zu bytes): whole snapshot %.1f"
                        " | the summary's keys %.1f | summary of a whole snapshot %.1f | a SettlementCycle from a"
                        " snapshot %.1f | snapshot and its JSON text %.1f%s\n",
                        last_completed.size(), last_completed.dump().size(), whole, keys, summary, rebuilt, line,
                        sink == 0 ? " (empty)" : "");
        }

        // Where the overhead goes.
        std::printf("phase times (ms)       ");
        for (const char* key : {"place_time", "precompute_time", "resolve_result_time", "closed_card_recovery_time",
                                "update_internal_state_time", "sync_broker_config_time", "stop_or_continue_time"}) {
            std::vector<double> values;
            for (const CycleFigures& f : figures) {
                if (f.timings.is_object() && f.timings.contains(key) && f.timings[key].is_number()) {
                    values.push_back(f.timings[key].get<double>());
                }
            }
            if (!values.empty()) std::printf("%s %.2f  ", key, median_of(values) * 1e3);
        }
        std::printf("\n");
        std::vector<double> events, event_seconds;
        for (const CycleFigures& f : figures) {
            events.push_back(f.cycle.old_log_events);
            event_seconds.push_back(f.cycle.old_log_seconds);
        }
        std::printf("log events/cycle       median %.0f taking %.2f ms (each one append and disk sync; counted as before,"
                    " loop head and wait included; in the cycle's own time: %.0f in %.2f ms)\n",
                    median_of(events), median_of(event_seconds) * 1e3, median_of(log_counts),
                    median_of(log_seconds) * 1e3);
        for (const char* outcome : {"win", "loss"}) {
            for (auto f = figures.rbegin(); f != figures.rend(); ++f) {
                if (f->outcome != outcome) continue;
                std::printf("  %-5s log events     ", outcome);
                for (const std::string& type : f->cycle.event_types) std::printf("%s ", type.c_str());
                std::printf("\n");
                break;
            }
        }
        for (const auto& [outcome, values] : card_of) {
            std::vector<double> polls;
            for (const CycleFigures& f : figures) {
                if (f.outcome == outcome) polls.push_back(f.cycle.card_polls);
            }
            if (median_of(values) > 0) {
                std::printf("  %-5s Closed card reads %.2f ms, of them prescribed polls %.2f ms\n", outcome.c_str(),
                            median_of(values) * 1e3, median_of(polls) * 1e3);
            }
        }
        gui.reset();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "trading_cycle_bench: %s\n", error.what());
        rc = 1;
    }
    test::ChromiumEnvironment::stop();
    server.stop();
    std::error_code ignored;
    std::filesystem::remove_all(data_root, ignored);
    return rc;
}
