// Cost of the trading loop's own work around each order, on one headless Chromium and the fake
// platform, with 3-second orders: a real trading window runs a session of CYCLES orders while the
// bench counts the page operations each cycle makes outside its wait to expiry.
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
//                    each outcome; every worker sleep outside the wait, as the bench's clock counts
//                    them, is shown beside it as a cross-check
//   page floor       the sum over the page operations the cycle made of their raw CDP floors,
//                    each measured in this run (a balance, panel or payout read: one
//                    Runtime.evaluate; the stake typed: focus, Input.insertText and a read; the
//                    press: mouse press and release sent back to back; the Closed tab and the
//                    configuration resync: one evaluate each); the resync's time is also shown
//   critical path    the bookkeeping between the press and the first in-trade sample
//                    (`sampling_started_after_submission_seconds`), median over the cycles
//   journal floor    one bare append and fsync of the "trade_submitted" record, best of 20
//   where it goes    per cycle, medians: each phase's time from the record's timings; the
//                    operational-log events written outside the wait (each one append with its own
//                    disk sync, as the log's rules ask) and their time; the Closed card reads and
//                    the share of them that is their prescribed polls
// Goals: cycle overhead <= 1.3x page floor; critical path <= 1.1x journal floor + 1 ms.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/latency.hpp"
#include "foundation/prescribed_pause.hpp"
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

template <class F>
double best_of(int rounds, F&& f) {
    double best = 1e9;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        f();
        best = std::min(best, seconds_since(start));
    }
    return best;
}

double median_of(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Counters {
    std::mutex mutex;
    std::map<std::string, int> calls;  // the current cycle's page operations outside the wait
    bool in_wait = false;
    double slept = 0;                  // the worker's sleeps outside the wait
    double card_seconds = 0;           // the current cycle's Closed card reads (they wait for the card)
    double card_polls = 0;             // the prescribed polls inside them
    int log_events = 0;                // the current cycle's operational-log events outside the wait
    double log_seconds = 0;
    void count(const std::string& name) {
        std::lock_guard lock(mutex);
        if (!in_wait) ++calls[name];
    }
};

// One bare append and fsync of `line` to a fresh file.
double bare_append(const std::filesystem::path& path, const std::string& line) {
    return best_of(20, [&] {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd < 0) return;
        if (::write(fd, line.data(), line.size()) < 0) std::perror("write");
        ::fsync(fd);
        ::close(fd);
    });
}

void append_durably(const std::filesystem::path& path, const std::string& line) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0) return;
    if (::write(fd, line.data(), line.size()) < 0) std::perror("write");
    ::fsync(fd);
    ::close(fd);
}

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
        TradingGuiClock clock = system_trading_gui_clock();
        const auto real_sleep = clock.sleep;
        clock.sleep = [&counters, real_sleep](double seconds) {
            {
                std::lock_guard lock(counters.mutex);
                if (!counters.in_wait) counters.slept += seconds;
            }
            real_sleep(seconds);
        };
        test::TestWindowHost host;
        auto& browser = test::ChromiumEnvironment::browser();
        auto gui = std::make_shared<TradingGUI>(host, std::shared_ptr<BrowserSession>(&browser, [](BrowserSession*) {}),
                                                "kelda", clock);
        gui->demo_target = TargetSite(server.trade_url(), server.trade_url());
        test::commit_kelda_session_values(*gui, 500.0, 400.0);

        // The page operations of the cycle, counted outside the wait.
        TradingCycleView& view = trading_cycle_view(*gui);
        auto& w = view.window;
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
        w.placement.enter_trade_on_demo_page = counted("press", w.placement.enter_trade_on_demo_page);
        const auto card_read = counted("read", w.settlement.read_expanded_trade_card_with_diagnostics);
        w.settlement.read_expanded_trade_card_with_diagnostics = [&counters, card_read](const std::string& tab,
                                                                                        double timeout) {
            const auto start = Clock::now();
            const double polls_before = prescribed_pause_tally();
            Json card = card_read(tab, timeout);
            std::lock_guard lock(counters.mutex);
            counters.card_seconds += seconds_since(start);
            counters.card_polls += prescribed_pause_tally() - polls_before;
            return card;
        };
        // Every operational-log event of the cycle outside the wait, with its time.
        const auto logged = [&counters](auto operation) {
            return [&counters, operation](auto&&... args) {
                const auto start = Clock::now();
                operation(std::forward<decltype(args)>(args)...);
                std::lock_guard lock(counters.mutex);
                if (counters.in_wait) return;
                ++counters.log_events;
                counters.log_seconds += seconds_since(start);
            };
        };
        w.loop.log_trade_cycle_event = logged(w.loop.log_trade_cycle_event);
        w.operations.log_trade_session_event = logged(w.operations.log_trade_session_event);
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
            { std::lock_guard lock(counters.mutex); counters.in_wait = true; }
            Json trace = sampler(options);
            { std::lock_guard lock(counters.mutex); counters.in_wait = false; }
            return trace;
        };
        w.placement.write_trade_journal = [&](SettlementCycle& cycle) { append_durably(journal, cycle.snapshot().dump() + "\n"); };

        struct CycleFigures {
            std::string outcome;
            double overhead = 0;         // from the record's timings
            double overhead_by_sleeps = 0;  // total - wait - every counted sleep
            double prescribed = 0;
            double card = 0;
            double card_polls = 0;
            int log_events = 0;
            double log_seconds = 0;
            Json timings;
            std::map<std::string, int> calls;
            double critical = 0;
        };
        // The first order wins, then losses and wins take turns.
        server.account().force_next_outcome("win");
        std::vector<CycleFigures> figures;
        double slept_at_cycle_start = 0;
        std::string submitted_line;
        TradingGUI::bind_operations(
            {{"write_trade_journal", [&](TradingGUI& window, GuiArgs& args) -> std::any {
                  auto& cycle = *std::any_cast<SettlementCycle*>(args.at(0));
                  const bool critical = args.size() > 1 && std::any_cast<bool>(args[1]);
                  const std::string line = cycle.snapshot().dump() + "\n";
                  if (critical) submitted_line = line;
                  append_durably(journal, line);
                  if (!critical && cycle.get("journal_event") == "cycle_completed") {
                      std::lock_guard lock(counters.mutex);
                      const Json timings = cycle.get("timings");
                      CycleFigures f;
                      f.outcome = cycle.get("outcome").is_string() ? cycle.get("outcome").get<std::string>() : "?";
                      f.overhead = trade_cycle_overhead_seconds(timings).value_or(0.0);
                      f.overhead_by_sleeps = timings.value("total_loop_time", 0.0) - timings.value("wait_time", 0.0) -
                                             (counters.slept - slept_at_cycle_start);
                      f.prescribed = timings.value("prescribed_wait_time", 0.0);
                      f.card = counters.card_seconds;
                      f.card_polls = counters.card_polls;
                      f.log_events = counters.log_events;
                      f.log_seconds = counters.log_seconds;
                      f.timings = timings;
                      counters.card_seconds = 0;
                      counters.card_polls = 0;
                      counters.log_events = 0;
                      counters.log_seconds = 0;
                      server.account().force_next_outcome(f.outcome == "win" ? "loss" : "win");
                      const Json trace = cycle.get("price_trace");
                      f.critical = trace.is_object() ? trace.value("sampling_started_after_submission_seconds", 0.0) : 0.0;
                      f.calls = counters.calls;
                      counters.calls.clear();
                      slept_at_cycle_start = counters.slept;
                      figures.push_back(f);
                      if (static_cast<int>(figures.size()) >= CYCLES) window.is_stopped = true;
                  }
                  return Json::object();
              }}});

        std::atomic<bool> done{false};
        std::thread worker([&] {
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
        const double journal_floor = bare_append(folder / "bare.jsonl", submitted_line.empty() ? "{}\n" : submitted_line);

        std::vector<double> overheads, by_sleeps, prescribed, floors, ratios, critical;
        std::map<std::string, std::vector<double>> overhead_of, ratio_of, card_of;
        for (const CycleFigures& f : figures) {
            double floor = 0;
            for (const auto& [name, n] : f.calls) {
                floor += n * (name == "type" ? raw_type : name == "press" ? raw_press : raw_read);
            }
            overheads.push_back(f.overhead);
            by_sleeps.push_back(f.overhead_by_sleeps);
            prescribed.push_back(f.prescribed);
            floors.push_back(floor);
            ratios.push_back(floor > 0 ? f.overhead / floor : 0);
            critical.push_back(f.critical);
            overhead_of[f.outcome].push_back(f.overhead);
            ratio_of[f.outcome].push_back(floor > 0 ? f.overhead / floor : 0);
            card_of[f.outcome].push_back(f.card);
        }
        std::printf("cycles measured        %zu (orders in the ledger: %zu)\n", figures.size(),
                    server.account().ledger().size());
        std::printf("raw floors (ms)        read %.3f  type %.3f  press %.3f\n", raw_read * 1e3, raw_type * 1e3,
                    raw_press * 1e3);
        if (!figures.empty()) {
            std::printf("page operations/cycle  ");
            for (const auto& [name, n] : figures.back().calls) std::printf("%s %d  ", name.c_str(), n);
            std::printf("\n");
        }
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
        std::printf("page floor (ms)        median %.2f\n", median_of(floors) * 1e3);
        std::printf("overhead vs floor      median %.2fx (goal <= 1.3x)\n", median_of(ratios));
        std::printf("resync (ms)            median %.2f\n", median_of(resync_seconds) * 1e3);
        std::printf("critical path (ms)     median %.3f\n", median_of(critical) * 1e3);
        std::printf("journal floor (ms)     %.3f  -> goal critical <= %.3f\n", journal_floor * 1e3,
                    (1.1 * journal_floor + 0.001) * 1e3);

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
            events.push_back(f.log_events);
            event_seconds.push_back(f.log_seconds);
        }
        std::printf("log events/cycle       median %.0f taking %.2f ms (each one append and disk sync)\n",
                    median_of(events), median_of(event_seconds) * 1e3);
        for (const auto& [outcome, values] : card_of) {
            std::vector<double> polls;
            for (const CycleFigures& f : figures) {
                if (f.outcome == outcome) polls.push_back(f.card_polls);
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
