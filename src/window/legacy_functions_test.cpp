/*
 * Tests the input validators and the market monitor, checks that the older module's names are the
 * same functions, and runs close_system against real processes. The monitor cases with a callback
 * share run_monitor, which starts the loop on a thread, waits for enough counted reads and
 * comparisons, then sets the stop signal and joins before the case looks at what was collected.
 * The process case starts sleepers under chosen names, so it needs /bin/bash and /bin/sleep.
 */
#include "window/legacy_functions.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "foundation/test_scaffold.hpp"
#include "platform/process_run.hpp"
#include "window/test_window_host.hpp"
#include "window/ui_runtime.hpp"

extern char** environ;

#include <atomic>
#include <thread>
#include <vector>

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

// The cap is inclusive, an absent or zero cap means none, and text that is no number is refused
// without a warning.
TEST(ValidateProfit, RefusesAboveTheCapWithItsWarning) {
    const struct {
        std::string text;
        std::optional<double> limit;
        bool accepted;
        bool warned;
    } cases[] = {
        {"5.01", 5.0, false, true}, {"5", 5.0, true, false},   {"", 5.0, true, false},
        {"abc", 5.0, false, false}, {"900", std::nullopt, true, false}, {"900", 0.0, true, false},
        {"201", 200.0, false, true},
    };
    for (const auto& c : cases) {
        std::vector<std::string> warnings;
        const bool accepted = validate_profit(c.text, c.limit, "Target Profit",
                                              [&](const std::string& title, const std::string& message) {
                                                  warnings.push_back(title + "|" + message);
                                              });
        EXPECT_EQ(accepted, c.accepted) << c.text;
        EXPECT_EQ(!warnings.empty(), c.warned) << c.text;
        if (c.text == "5.01") {
            EXPECT_EQ(warnings.at(0),
                      "Invalid Input|Target Profit per session cannot be over $5 on this plan. Visit the link below "
                      "for more info on Varnix plans and their features.");
        }
    }
    EXPECT_TRUE(on_validate_number(""));
    EXPECT_TRUE(on_validate_number("1.5"));
    EXPECT_FALSE(on_validate_number("1.5x"));
}

// Passes the monitor's filter as it stands; cases spoil one field. Two quotes of the same time
// share an identity, even at different prices.
Json quote(const std::string& time, double price = 1.1) {
    return {{"chart_symbol", "EURUSD"}, {"local_time", time}, {"price", price}, {"price_source", "chart_quote"}};
}

// Runs the monitor on its own thread for `passes` passes of the fastest interval.
struct MonitorRun {
    StopSignal stop;
    // The monitor thread fills these vectors without a lock, so they may be read only after
    // run_monitor has joined it.
    std::vector<Json> handed;
    std::vector<Json> comparisons;
    // The counters are atomic because the test thread polls them while the monitor counts.
    std::atomic<int> reads{0};
    std::atomic<int> compared{0};
};

// A direct read that a case counts itself adds two, one in `reads` and one in `compared`, so a
// target of 4 can be met after two passes.
void run_monitor(MonitorRun& run, MarketMonitorOptions options, int passes) {
    options.sample_interval = 0.0;  // floored to 0.05 s
    // The options are this function's own copy, so the recorder set here does not reach the
    // caller's.
    if (!options.comparison_callback) {
        options.comparison_callback = [&run](const Json& record, const ComparisonContext& context) {
            Json entry = record;
            entry["_phase"] = context.phase;
            entry["_provenance"] = context.provenance;
            run.comparisons.push_back(entry);
            ++run.compared;
        };
    }
    std::thread monitor([&] {
        // No browser is passed: the cases supply quotes through the two hooks, or hold the lock so
        // that nothing is read.
        _monitor_market_data_until_stopped(nullptr, run.stop, [&run](const Json& s) { run.handed.push_back(s); },
                                           options);
    });
    // Passes are counted by reads or comparisons; wait for enough of them, then stop.
    for (int i = 0; i < 2000 && run.compared + run.reads < passes; ++i) {
        // At most 2000 waits of 5 ms, about 10 s, so a monitor that does not count cannot hang the
        // test.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run.stop.set();
    monitor.join();
}

TEST(MarketMonitor, ARepeatedSupplierQuoteIsHandedOnOnce) {
    MonitorRun run;
    MarketMonitorOptions options;
    options.session_sample_supplier = [&run] {
        // The supplier counts its own calls, since no direct read will add to `compared` here.
        ++run.reads;
        return quote("12:00:01");
    };
    // A repeat from the supplier ends the pass before this reader. If it were reached, a
    // comparison would be recorded and the last check would fail.
    options.read_sample = [](const Json&) -> std::pair<Json, Json> { return {nullptr, nullptr}; };
    run_monitor(run, options, 4);
    ASSERT_EQ(run.handed.size(), 1u);
    EXPECT_EQ(run.handed[0]["local_time"], "12:00:01");
    EXPECT_TRUE(run.comparisons.empty());  // nothing read directly
}

TEST(MarketMonitor, AHeldDriverLockRecordsTheGapEachPass) {
    MonitorRun run;
    std::recursive_mutex lock;
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    // A recursive mutex refuses try_lock only while a different thread owns it, so this thread
    // keeps it for the whole run.
    std::thread holder([&] {
        std::lock_guard guard(lock);
        held = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!held) std::this_thread::yield();
    MarketMonitorOptions options;
    options.driver_access_lock = &lock;
    options.read_sample = [&run](const Json&) -> std::pair<Json, Json> {
        ++run.reads;
        return {quote("x"), nullptr};
    };
    run_monitor(run, options, 3);
    // Released only after the monitor has been joined, so each of its passes met a held lock.
    release = true;
    holder.join();
    EXPECT_EQ(run.reads, 0);
    EXPECT_TRUE(run.handed.empty());
    ASSERT_GE(run.comparisons.size(), 3u);
    for (const auto& record : run.comparisons) {
        EXPECT_EQ(record["_phase"], "paused");
        EXPECT_EQ(record["_provenance"], "percentage_dialog_monitor");
        EXPECT_EQ(record.dump().find("driver_access_unavailable") != std::string::npos, true) << record.dump();
    }
}

TEST(MarketMonitor, UnusableSamplesAreNeverHandedOn) {
    // Each sample breaks one rule of the filter: marked unusable, no price, another price source.
    Json unusable = quote("1");
    unusable["usable"] = false;
    Json priceless = quote("2");
    priceless.erase("price");
    Json other_source = quote("3");
    other_source["price_source"] = "pending_trades";
    for (const Json& sample : {unusable, priceless, other_source}) {
        // A new run for each sample, because a StopSignal once set stays set.
        MonitorRun run;
        MarketMonitorOptions options;
        options.read_sample = [&run, sample](const Json&) -> std::pair<Json, Json> {
            ++run.reads;
            return {sample, nullptr};
        };
        run_monitor(run, options, 3);
        EXPECT_TRUE(run.handed.empty()) << sample.dump();
    }
}

TEST(MarketMonitor, TheSameQuoteThroughSupplierAndReadIsConsumedOnce) {
    MonitorRun run;
    MarketMonitorOptions options;
    int supplied = 0;
    // The first pass gets quote 7 from the supplier. Later passes get null, which sends them to
    // the direct reader, and that returns the same quote.
    options.session_sample_supplier = [&supplied]() -> Json { return supplied++ == 0 ? quote("7") : Json(nullptr); };
    options.read_sample = [&run](const Json&) -> std::pair<Json, Json> {
        ++run.reads;
        return {quote("7"), nullptr};
    };
    run_monitor(run, options, 4);
    EXPECT_EQ(run.handed.size(), 1u);
    EXPECT_EQ(market_sample_identity(quote("7")), (std::pair<std::string, std::string>{"EURUSD", "7"}));
    EXPECT_FALSE(market_sample_identity(Json{{"price", 1}}));
}

TEST(MarketMonitor, WithoutACallbackItReturnsAtOnce) {
    StopSignal stop;
    // The missing callback is tested before the loop, so the call returns although nobody sets the
    // signal.
    _monitor_market_data_until_stopped(nullptr, stop, nullptr);
    EXPECT_FALSE(stop.is_set());
}

}  // namespace
}  // namespace varnix

#include "window/module_functions.hpp"

namespace varnix {
namespace {

// Equal addresses show that the old names are the functions themselves and not wrappers around
// them.
TEST(ModuleFunctions, TheOldNamesAreTheHomeFunctions) {
    EXPECT_EQ(&module_functions::validate_profit, &validate_profit);
    EXPECT_EQ(&module_functions::enter_trade, &enter_trade);
}

}  // namespace
}  // namespace varnix

namespace varnix {
namespace {

// /bin/sleep 60 under another program name; the caller ends it.
pid_t spawn_named(const char* name) {
    pid_t pid = 0;
    // The first argument carries the chosen name while the program run stays /bin/sleep.
    char* argv[] = {const_cast<char*>(name), const_cast<char*>("60"), nullptr};
    EXPECT_EQ(::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
    return pid;
}

// Signal 0 only probes. An ended child that nobody waited for still answers, so a false here also
// means that it was reaped.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// A per-plan program of another run, or of another user, has the same name as ours: only the one
// this program started may end.
TEST(CloseSystem, EndsOnlyThePerPlanProgramsThisProgramStarted) {
    testing_support::TempFolder folder;
    testing_support::ScopedEnv cancelled{"VARNIX_STARTUP_CANCELLED", std::nullopt};
    // Not our child: started by a shell that ends at once, so the process belongs to another parent.
    const std::string pid_file = (folder / "foreign.pid").string();
    // The background subshell is replaced by the sleeper through exec, so the pid that $! gives is
    // the sleeper's own.
    const std::string script = "(exec -a varnix_zimra.exe /bin/sleep 60) & echo $! > '" + pid_file + "'";
    pid_t shell = 0;
    char* shell_argv[] = {const_cast<char*>("bash"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()), nullptr};
    ASSERT_EQ(::posix_spawn(&shell, "/bin/bash", nullptr, nullptr, shell_argv, environ), 0);
    int status = 0;
    // Once the shell has ended, the pid file is written and the sleeper has lost its parent.
    ASSERT_EQ(::waitpid(shell, &status, 0), shell);
    pid_t foreign = 0;
    std::ifstream(pid_file) >> foreign;
    ASSERT_GT(foreign, 0);
    ASSERT_TRUE(alive(foreign));

    const pid_t own_kelda = spawn_named("varnix_kelda.exe");
    // A full path in capitals: the name is expected to match by its last part and without regard
    // to case.
    const pid_t own_zimra = spawn_named("/opt/varnix/VARNIX_ZIMRA.EXE");
    const pid_t own_other = spawn_named("sleep");
    // The pids are expected in ascending order, and either child may have the lower one.
    EXPECT_EQ(own_child_processes_named(PLAN_EXECUTABLE_NAMES), (std::vector<int>{std::min(own_kelda, own_zimra),
                                                                                  std::max(own_kelda, own_zimra)}));

    test::TestWindowHost host;
    close_system(host, nullptr);
    EXPECT_FALSE(alive(own_kelda));
    EXPECT_FALSE(alive(own_zimra));
    // Each survivor misses one condition: own_other is a child under an unlisted name, foreign has
    // a listed name but another parent.
    EXPECT_TRUE(alive(own_other));
    EXPECT_TRUE(alive(foreign));
    EXPECT_EQ(host.calls, (std::vector<std::string>{"destroy", "quit"}));
    EXPECT_STREQ(std::getenv("VARNIX_STARTUP_CANCELLED"), "1");

    // Both would otherwise sleep on for up to 60 s. Only own_other is waited for, since foreign is
    // not a child of this process.
    for (const pid_t pid : {own_other, foreign}) ::kill(pid, SIGKILL);
    ::waitpid(own_other, &status, 0);
}

}  // namespace
}  // namespace varnix
