/*
 * Drives a TradingGUI through statuses, its task queue, closing, notices and terminal tests, with
 * a TestWindowHost in place of a real window. The test thread plays the UI: work that a worker
 * posts or the queue holds runs when the test pumps the host or fires its timers, so a test starts
 * its worker, pumps until it is done and then joins it. BoundDouble swaps one named operation for
 * a lambda, which shows what the window asks of other parts. Results are read from the host's
 * recorded calls and buttons, the window's flags, the JSON event log and the trade journal. Tests
 * that close the window under a busy worker use a host whose waits take real time, because the
 * order of worker, journal and window is what they check.
 */
#include "window/trading_gui.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_exit.hpp"
#include "foundation/app_errors.hpp"
#include "foundation/app_paths.hpp"
#include "foundation/json_line.hpp"
#include "foundation/test_scaffold.hpp"
#include "journal/journal_record.hpp"
#include "journal/journal_store.hpp"
#include "platform/environment.hpp"
#include "trading/cycle/next_direction.hpp"
#include "trading/cycle/reconciliation_pause.hpp"
#include "trading/session/settlement_cycle.hpp"
#include "trading/session/settlement_cycle_fixture.hpp"
#include "window/bound_operation.hpp"
#include "window/gui_runtime_flow.hpp"
#include "window/gui_status_controls.hpp"
#include "window/session_lifecycle.hpp"
#include "window/test_window_host.hpp"
#include "window/trade_plan_settings.hpp"
#include "window/trading_cycle_view.hpp"
#include "window/ui_runtime.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;
using testing_support::ScopedEnv;
using testing_support::TempFolder;
using test::TestWindowHost;

// A clock whose waits only count: the controller's one-second waits run at once.
TradingGuiClock instant_clock(std::shared_ptr<std::atomic<double>> slept = std::make_shared<std::atomic<double>>(0)) {
    // Both lambdas hold the shared counter by value as a shared_ptr, so the count lives as long as
    // the clock or the caller needs it, and a caller that passes its own counter can read
    // afterwards how long the code under test believed it slept.
    TradingGuiClock clock;
    // Time moves by sleeping alone: after three sleeps of one second the reading is 3.0, though
    // less time than that has really passed. A deadline computed from this clock is therefore
    // reached by the polling loop's own sleeps. The counter is atomic because a worker may sleep
    // while the test thread reads it.
    clock.monotonic = [slept] { return slept->load(); };
    clock.sleep = [slept](double seconds) {
        slept->store(slept->load() + seconds);
        // The short real sleep gives up the processor, so a worker that polls through this clock
        // lets the test thread pump the host in between instead of spinning against it.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    };
    // A fixed pause in place of a varying one lets a test compare the counted sleep with an exact
    // number, as the terminal test does with 1.0.
    clock.human_seconds = [] { return 1.0; };
    return clock;
}

using BoundDouble = test::BoundOperation;

// Reads the log afresh on each call and keeps the file's order, so a test can call it before and
// after a step and compare the sizes. A record without an event_type is treated as having an empty
// one, so it matches none of the names asked for here.
std::vector<Json> events_named(const std::string& type) {
    std::vector<Json> out;
    const auto path = logs_path({"operational_log.jsonl"});
    // A log that does not exist yet means no event so far, not a failure: one worker polls for an
    // event that has still to be written, and another test takes a count before its first close
    // request.
    if (!std::filesystem::exists(path)) return out;
    for (const auto& line : read_json_lines(path)) {
        if (line.record.value("event_type", "") == type) out.push_back(line.record);
    }
    return out;
}

// Gives a test its own data folder, environment, host and counting clock. The members are built in
// the order they are declared and destroyed in reverse, after the test body's locals. A window
// held by a local pointer therefore goes before the host it was built on.
class TradingGuiTest : public ::testing::Test {
protected:
    TempFolder data;
    // Must stay below `data`, whose path it reads while it is being built. It points the
    // application's data folder at the temporary one, so the log and the journal hold what this
    // one test wrote.
    ScopedEnv data_root{"VARNIX_APP_DATA_DIR", data.path().string()};
    // Takes no value here, so a BOT_TYPE set in the shell that runs the tests does not decide
    // their outcome. The construction test then expects to find "real" in the environment, put
    // there by the window itself.
    ScopedEnv bot_type_env{"BOT_TYPE", std::nullopt};
    TestWindowHost host;
    // The same counter goes into the clock of each window that make() builds, so a test can assert
    // how long the window meant to pause without waiting for it.
    std::shared_ptr<std::atomic<double>> slept = std::make_shared<std::atomic<double>>(0);
    // The null second argument leaves the window without a browser session; the demo guard's test
    // depends on that. The plan name matters to tests that use plan limits or settings, and the
    // others take the default.
    std::shared_ptr<TradingGUI> make(const std::string& plan = "sova") {
        return std::make_shared<TradingGUI>(host, nullptr, plan, instant_clock(slept));
    }
};

// Guards the state a new window starts from. The flags stand in a table of named conditions, so
// one wrong value is reported under its own name and the remaining rows are still checked.
TEST_F(TradingGuiTest, ConstructionSetsEveryGroupsInitialValues) {
    auto gui = make("kelda");
    const TradingGUI& g = *gui;
    // Time-period table, in order, H2 included.
    std::vector<std::string> keys;
    // The keys are collected in the table's own order and compared as a vector, so a period added,
    // lost or moved fails here. The option list must have the same order.
    for (const auto& [key, row] : g.base_time_periods) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"S3", "S15", "S30", "M1", "M3", "M5", "M30", "H1", "H2", "H4"}));
    EXPECT_EQ(g.all_time_period_options, keys);
    EXPECT_EQ(g.time_periods, time_period_table_json(g.base_time_periods));
    // Index 8 is the ninth key, H2, and two hours are 2 x 3600 = 7200 seconds. Index 9 is H4 with
    // 4 x 3600 = 14400. Text and seconds are separate values in a row, so both have to be changed
    // together.
    EXPECT_EQ(g.base_time_periods[8].second, (TimePeriod{"02:00:00", 7200}));
    EXPECT_EQ(g.base_time_periods[9].second, (TimePeriod{"04:00:00", 14400}));

    // Each condition is worked out once, while the array is being built, and is true when the
    // field has its expected starting value. Fields that should start false or empty are therefore
    // negated inside the row.
    const struct {
        const char* field;
        bool value;
    } flags[] = {
        {"bot_type real", g.bot_type == "real"},
        {"trading_thread none", g.trading_thread.load() == nullptr},
        {"_browser_closed", !g._browser_closed},
        {"session values none", !g.balance && !g.current_balance && !g.starting_balance && !g.trade_amount &&
                                    !g.target_profit && g.trade_percent.is_null() && !g.stack_method && !g.time_period &&
                                    !g.trade_status && !g.trade_style && g.trade_type.is_null()},
        {"direction_strategy", g.direction_strategy == "price_movement"},
        {"histories empty", g.market_meter_history.empty() && g.technical_confluence_history.empty() &&
                                g.confluence_context_samples.empty()},
        {"observation built", g.market_stability_monitor && g.session_market_observations && g.whipsaw_detector &&
                                  g.session_market_observation_controller},
        {"observation interval", g.session_market_observation_interval_seconds == 1.0},
        {"platform checks", g.platform_safety_checks_enabled},
        {"connection pause", !g.connection_stability.pause_active && !g.connection_stability.pause_announced &&
                                 g.connection_stability.pause_incident == 0 &&
                                 g.connection_stability.recovery_attempts == 0 && !g.connection_stability.state() &&
                                 g.connection_stability.health_check_interval_seconds > 0},
        {"page recovery", !g.page_unavailable.recovery_active && !g.page_unavailable.pause_active &&
                              !g.page_unavailable.resume_requested && g.page_unavailable.incident_sequence == 0 &&
                              g.page_unavailable.recovery_state() == Json::object()},
        {"payout samples", g.percentage_pause_market_samples.empty() && g.percentage_pause_market_sample_count == 0},
        {"confluence", g.confluence_auto_mode && g.confluence_confidence_threshold == 0.6 &&
                           g.confluence_observation_seconds == 6.0 && g.confluence_fallback_streak == 0},
        {"slide whipsaw", !g.slide_whipsaw_reassessment_pending && g.slide_whipsaw_observation_cycles == 0},
        {"capital", !g.trade_capital && !g.starting_trade_capital && g.last_session_net_gain_loss == 0.0 &&
                        !g.response && g.max_martingale_amount == 0 && !g.target_balance},
        {"session", !g.trade_session_id && g._session_values_reset && g._session_finalization_started &&
                        !g._session_termination_reason && !g._stop_trading_requested && g.trade_cycle_index == 0 &&
                        g.completed_trade_count == 0 && g._completed_trade_ids.empty()},
        {"runtime", g.runtime_identity != nullptr && !g.runtime_id.empty()},
        {"flags false", !g.is_call && !g.is_running && !g.is_paused && !g.is_start && !g.is_stopped &&
                            !g.is_resumed && !g.is_auto_paused && !g.is_auto_paused_con && !g.is_auto_stopped &&
                            !g.is_idle && !g.is_active && !g.is_hold_pause && !g.is_result_recovery_paused &&
                            !g.is_trade_reconciliation_paused},
        {"variables", !g.keep_default && g.running && g.form_label_width == 18 && g.form_input_width == 16 &&
                          g.form_row_padx == std::pair{10, 10} && g.form_content_padx == std::pair{18, 10} &&
                          g.field_label_font == std::pair<std::string, int>{"Segoe UI", 9}},
        {"settings window", g.percentage_change_enabled_var.get() && g.session_run_mode_var.get() == "Single Session" &&
                                g.session_run_count_var.get() == "1"},
        {"counters", g.base_amount == 1 && g.default_time_period == "S3" && g.total_profit == 0 &&
                         g.num_losses == 0 && g.num_cons_losses == 0 && g.martingale_steps == 0},
        {"payout fraction", g.def_trade_percent > 0 && g.payout_alert_threshold == g.def_trade_percent},
    };
    for (const auto& f : flags) EXPECT_TRUE(f.value) << f.field;
    // Construction also writes the type to the process environment, so code that reads BOT_TYPE
    // from there agrees with the window's own field.
    EXPECT_EQ(environment_variable("BOT_TYPE"), "real");
    // The pump is armed 100 ms after construction.
    EXPECT_EQ(host.armed_timers(), std::vector<int>{GUI_QUEUE_POLL_MS});
}

// A plan can have a row and still no target: zimra's target is an empty optional, while the name
// "other" has no row at all. Code has to tell the two apart, because at() throws std::out_of_range
// for a plan without a row.
TEST_F(TradingGuiTest, ProfitLimitsPerPlan) {
    EXPECT_EQ(TradingGUI::PROFIT_LIMITS.at("sova").target_profit, 5.0);
    EXPECT_EQ(TradingGUI::PROFIT_LIMITS.at("kelda").target_profit, 200.0);
    EXPECT_FALSE(TradingGUI::PROFIT_LIMITS.at("zimra").target_profit);
    for (const auto& [plan, limit] : TradingGUI::PROFIT_LIMITS) EXPECT_FALSE(limit.martingale_profit) << plan;
    EXPECT_EQ(TradingGUI::PROFIT_LIMITS.count("other"), 0u);
}

// Operations looked up by name must behave as the direct call does, and a mistyped name must fail
// with its own exception type instead of being passed over. has_gui_method answers the same
// question without throwing.
TEST_F(TradingGuiTest, OperationsAreReachedByNameAndAnUnknownNameFails) {
    auto gui = make();
    gui_method(*gui, "trade_status_pause");
    EXPECT_TRUE(gui->is_paused);
    EXPECT_EQ(host.buttons[PAUSE_RESUME_BUTTON].caption, "Resume");
    EXPECT_THROW(gui_method(*gui, "no_such_operation"), UnknownGuiOperation);
    EXPECT_FALSE(has_gui_method("no_such_operation"));
    // Arguments travel in order; a wrong type fails clearly.
    EXPECT_EQ(std::any_cast<bool>(gui_method(*gui, "check_resume_status")), false);
    // The operation takes the name of a status flag, so the integer 3 is refused with
    // std::invalid_argument. The next line passes "is_active" and sets that flag.
    EXPECT_THROW(gui_method(*gui, "_set_trade_status", 3), std::invalid_argument);
    gui_method(*gui, "_set_trade_status", "is_active");
    EXPECT_TRUE(gui->is_active);
}

// The conversion to an integer drops the fraction, so 7.9 gives 7 and not 8. Text that is no
// number and a null both throw instead of turning into 0, so the caller has to handle a bad
// setting and cannot mistake it for a real zero.
TEST_F(TradingGuiTest, ConversionsLetTheirErrorsThrough) {
    EXPECT_EQ(_as_float(Json("2.5")), 2.5);
    EXPECT_EQ(_as_int(Json(7.9)), 7);
    EXPECT_THROW(_as_float(Json("abc")), std::invalid_argument);
    EXPECT_THROW(_as_int(Json(nullptr)), std::invalid_argument);
}

// --- status table ---

struct Seen {
    // One picture of what a status changes on the window. The fields are filled by position in
    // seen(), and five of them in a row are plain bools, so a changed order would still compile;
    // keep this list, seen() and the expected rows in step.
    bool on_top;
    bool start, call, put, stop, pause;
    std::string caption;
    // The defaulted comparison covers the fields together, so a single EXPECT_EQ checks the whole
    // row, and a field added here is compared without further work.
    bool operator==(const Seen&) const = default;
};

// Reads the buttons as they are at this moment, so it must be called after the status has been
// applied and before the next row enables the buttons again.
Seen seen(TestWindowHost& host) {
    auto& b = host.buttons;
    return {host.on_top,         b[START_TRADE_BUTTON].enabled, b[CALL_BUTTON].enabled,
            b[PUT_BUTTON].enabled, b[STOP_BUTTON].enabled,       b[PAUSE_RESUME_BUTTON].enabled,
            b[PAUSE_RESUME_BUTTON].caption};
}

// The selected option decides which buttons a status may touch. Resume with option 0 turns Start
// off and leaves Call and Put on; resume with option 1 turns Call and Put off and leaves Start on.
TEST_F(TradingGuiTest, EachStatusRefreshesTheWindowFromItsRow) {
    auto gui = make();
    const struct {
        void (*status)(TradingGUI&);
        int option;
        Seen expected;
    } rows[] = {
        {&trade_status_start, 0, {true, false, true, true, true, true, "Pause"}},
        {&trade_status_resume, 0, {true, false, true, true, true, true, "Pause"}},
        // A pending pause keeps the window on top and Stop available.
        {&trade_status_hold_pause, 0, {true, false, true, true, true, false, "Resume"}},
        {&trade_status_pause, 0, {true, false, true, true, true, true, "Resume"}},
        {&trade_status_stop, 0, {true, true, true, true, false, false, "Pause"}},
        {&trade_status_idle, 0, {false, false, true, true, false, false, "Resume"}},
        {&trade_status_active, 0, {true, true, true, true, false, false, "Pause"}},
        // Slide: the action buttons are Call and Put.
        {&trade_status_resume, 1, {true, true, false, false, true, true, "Pause"}},
        {&trade_status_stop, 1, {true, true, true, true, false, false, "Pause"}},
    };
    // One window goes through the rows in turn, so each row also starts from what the row before
    // left. Stop, Pause and the caption are not put back in between, which means a status has to
    // set them itself to match its row.
    for (const auto& row : rows) {
        // Every action button enabled first, so the row shows which it changed.
        for (auto* name : {START_TRADE_BUTTON, CALL_BUTTON, PUT_BUTTON}) host.buttons[name].enabled = true;
        gui->selected_option = row.option;
        row.status(*gui);
        // The pointer difference is the row's index, so a failure tells which row it was: 2 is the
        // pending pause, for example.
        EXPECT_EQ(seen(host), row.expected) << &row - rows;
    }
}

// A stop ends the losing streak, so the next session must not start with its counters: 3 losses, 2
// in a row and 4 martingale steps all go back to 0, and the automatic pause is dropped with them.
TEST_F(TradingGuiTest, TheStoppedStatusZeroesTheLossCountersAndTwoStatusesLeaveTheSecond) {
    auto gui = make();
    EXPECT_FALSE(gui->is_start || gui->is_paused || gui->is_resumed || gui->is_stopped || gui->is_idle);
    gui->num_losses = 3;
    gui->num_cons_losses = 2;
    gui->martingale_steps = 4;
    gui->is_auto_paused = true;
    trade_status_stop(*gui);
    EXPECT_EQ(gui->num_losses, 0);
    EXPECT_EQ(gui->num_cons_losses, 0);
    EXPECT_EQ(gui->martingale_steps, 0);
    EXPECT_FALSE(gui->is_auto_paused);
    trade_status_pause(*gui);
    trade_status_idle(*gui);
    // Counts the status flags that are set after a pause followed by idle. The sum must be 1: a
    // status that raised its own flag and left the earlier one up would give 2, and code that
    // tests the flags one by one would see two statuses at once.
    int set = 0;
    for (auto* f : {&gui->is_start, &gui->is_paused, &gui->is_hold_pause, &gui->is_resumed, &gui->is_stopped,
                    &gui->is_idle, &gui->is_active, &gui->is_auto_paused_con}) {
        set += f->load() ? 1 : 0;
    }
    EXPECT_EQ(set, 1);
    EXPECT_TRUE(gui->is_idle);
}

// The button's press goes to whichever recovery owns the pause, and that recovery's answer decides
// what happens. True means it takes over the resume, so the window stays paused; false means it
// declines, and the button resumes trading itself.
TEST_F(TradingGuiTest, PauseResumeHandsTheResumeToTheRecoveryThatOwnsThePause) {
    auto gui = make();
    trade_status_resume(*gui);
    toggle_pause_resume(*gui);
    EXPECT_TRUE(gui->is_paused) << "with no order open the pause is in force at once";

    int asked = 0;
    // Stands in for the real request under its registered name and counts the calls, so the test
    // can tell that the press was handed on and not merely ignored.
    BoundDouble page("request_page_unavailable_resume", [&asked](TradingGUI&, GuiArgs&) -> std::any {
        ++asked;
        return true;
    });
    gui->page_unavailable.pause_active = true;
    toggle_pause_resume(*gui);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(gui->is_paused);  // page recovery owns the resume

    gui->page_unavailable.pause_active = false;
    BoundDouble connection("request_connection_stability_resume",
                           [](TradingGUI&, GuiArgs&) -> std::any { return false; });
    gui->connection_stability.pause_active = true;
    toggle_pause_resume(*gui);
    EXPECT_TRUE(gui->is_resumed);  // refused: the button resumes itself
}

// --- the queue ---

TEST_F(TradingGuiTest, TheQueueRunsTasksInOrderAndLogsAFailureWithoutStopping) {
    // Checks the pump's contract: tasks run in the order they were put, one that throws is logged
    // and skipped, and the pass arms exactly one new timer afterwards.
    auto gui = make();
    host.fire_timers();  // the first pass, on an empty queue: it only re-arms
    EXPECT_EQ(host.armed_timers(), std::vector<int>{GUI_QUEUE_POLL_MS});

    std::vector<int> ran;
    // The tasks are put by another thread, as a trading worker would do, and run later on the test
    // thread when the timer fires. The join before that pass fixes which tasks are in the queue,
    // so `ran` needs no lock.
    std::thread worker([&] {
        gui->queue.put([&ran] { ran.push_back(1); });
        // The module and the name given with the task become "module_test.broken_task" in the log,
        // which is how a failure is traced to the code that queued it.
        gui->queue.put(GuiTask([] { throw std::runtime_error("task broke"); }, "module_test", "broken_task"));
        gui->queue.put([&ran] { ran.push_back(3); });
    });
    worker.join();
    host.fire_timers();
    EXPECT_EQ(ran, (std::vector<int>{1, 3}));
    // Still one timer after the failure. None would leave the window without a working queue, and
    // two would double the passes from then on.
    EXPECT_EQ(host.armed_timers(), std::vector<int>{GUI_QUEUE_POLL_MS});
    const auto failed = events_named("gui_task_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["phase"], "gui_task_queue");
    EXPECT_EQ(failed[0]["level"], "ERROR");
    const auto& d = failed[0]["data"];
    EXPECT_EQ(d["task_callback"], "module_test.broken_task");
    EXPECT_EQ(d["queue_poll_rescheduled"], true);
    EXPECT_EQ(d["session_run_continuation"], false);
    EXPECT_EQ(d["error_message"], "task broke");
    EXPECT_EQ(d["error_type"], "std::runtime_error");
    // The task carries no session run, so the field is written as null instead of being left out,
    // and the event keeps the same keys with or without a run.
    EXPECT_TRUE(d["session_run_id"].is_null());

    // After `running` becomes false the pass runs but does not re-arm.
    gui->running = false;
    gui->queue.put([&ran] { ran.push_back(4); });
    host.fire_timers();
    EXPECT_EQ(ran.back(), 4);
    EXPECT_TRUE(host.armed_timers().empty());
}

// A task that would have continued a session run cannot just be logged and dropped, since the run
// would then stop halfway. Its failure calls a named recovery, which receives the task's context
// as its first argument and so knows which run to pick up.
TEST_F(TradingGuiTest, AFailedContinuationTaskGoesToItsRecoveryWithItsContext) {
    auto gui = make();
    Json recovered;
    BoundDouble recovery("_recover_session_run_continuation_after_gui_task_failure",
                         [&recovered](TradingGUI&, GuiArgs& args) -> std::any {
                             // The cast throws std::bad_any_cast if the argument is not exactly a
                             // Json value, so this also fixes the type in which the context is
                             // handed over.
                             recovered = std::any_cast<Json>(args.at(0));
                             return {};
                         });
    GuiTask task([] { throw std::logic_error("no"); });
    task.context = {{"task_callback", "lifecycle.continue_run"}, {"runtime_id", "r1"}, {"session_run_id", "run-1"},
                    {"session_run_sequence", 2},                 {"trade_session_id", nullptr},
                    {"session_run_continuation", true},          {"lifecycle_phase", "session_run_continuation"}};
    gui->queue.put(std::move(task));
    host.fire_timers();
    // Still null if the recovery was not called; the assertion then stops the test before the keys
    // below are read.
    ASSERT_TRUE(recovered.is_object());
    EXPECT_EQ(recovered["session_run_id"], "run-1");
    const auto failed = events_named("gui_task_failed");
    ASSERT_EQ(failed.size(), 1u);
    // Phase and callback name come from the task's context here, not from the defaults used for an
    // ordinary task, so the log shows the step of the run that failed.
    EXPECT_EQ(failed[0]["phase"], "session_run_continuation");
    EXPECT_EQ(failed[0]["data"]["task_callback"], "lifecycle.continue_run");
    EXPECT_EQ(failed[0]["data"]["session_run_continuation"], true);
}

TEST_F(TradingGuiTest, AnAnonymousTaskIsNamedByItsPlaceAndLine) {
    // No name is given, so the identity is made from the place where the task was created.
    // rfind(prefix, 0) == 0 below means "starts with", and the second call must give the same
    // text, as the log would be hard to follow if one task had two names.
    const GuiTask task([] {});
    const std::string identity = _gui_task_identity(task);
    EXPECT_EQ(identity.rfind("trading_gui_test.", 0), 0u) << identity;
    EXPECT_NE(identity.find(":line "), std::string::npos) << identity;
    EXPECT_EQ(identity, _gui_task_identity(task));
}

// The host starts refusing timers after the first pass has already armed the next one, so that
// pass still runs its task. Only the re-arming after it fails, and the event of the failing task
// records this as queue_poll_rescheduled false.
TEST_F(TradingGuiTest, ARefusedTimerEndsThePumpWithAWarning) {
    auto gui = make();
    host.fire_timers();
    host.fail_timers = true;
    gui->queue.put(GuiTask([] { throw std::runtime_error("x"); }, "m", "t"));
    host.fire_timers();
    const auto failed = events_named("gui_task_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["data"]["queue_poll_rescheduled"], false);
}

// --- the synchronous hand-over ---

TEST_F(TradingGuiTest, AWorkersStatusChangeIsAppliedBeforeItsNextRead) {
    // A status change made by a worker is handed to the UI and the worker waits until it has been
    // applied, so its very next read of the flag sees it. Without that wait the worker could act
    // on the old status.
    auto gui = make();
    std::atomic<bool> done{false};
    bool paused_seen = false;
    std::string caption_seen;
    std::thread worker([&] {
        trade_status_pause(*gui);
        paused_seen = gui->is_paused.load();
        done = true;
    });
    // Pumping has to come before the join: the worker is waiting for the UI thread to run its
    // call, and joining at once would leave the two waiting for each other. `done` is set last, so
    // it also covers the read of the flag.
    ASSERT_TRUE(host.pump_until([&] { return done.load(); }));
    worker.join();
    EXPECT_TRUE(paused_seen);
    EXPECT_EQ(host.buttons[PAUSE_RESUME_BUTTON].caption, "Resume");
}

TEST_F(TradingGuiTest, AWorkerWaitingForTheUiGivesUpOnceTheWindowCloses) {
    // A worker that waits for the UI must not outlast the window. The test thread deliberately
    // does not pump, so the posted call stays queued and the closing flag is the one thing that
    // can release the worker.
    auto gui = make();
    std::atomic<bool> returned{false};
    std::atomic<bool> ran{false};
    std::chrono::steady_clock::time_point returned_at;
    std::thread worker([&] {
        gui->_run_on_ui([&] { ran = true; });
        returned_at = std::chrono::steady_clock::now();
        returned = true;
    });
    // The UI never pumps: the close comes first.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // Taken before the flag is raised, so the measured time covers the worker's whole reaction and
    // cannot come out too short.
    const auto closed_at = std::chrono::steady_clock::now();
    gui->_browser_closed = true;
    worker.join();
    EXPECT_TRUE(returned);
    // The posted call is dropped.
    host.pump();
    // The caller has already gone on when the queue is pumped, and what its call refers to may be
    // gone too. A call whose waiting ended at the close must therefore be dropped and not run
    // late.
    EXPECT_FALSE(ran);
    // Within a slice (and some slack for a loaded machine, never a multiple of it).
    EXPECT_LT(std::chrono::duration<double>(returned_at - closed_at).count(), 2.0);
}

// --- capital question ---

TEST_F(TradingGuiTest, TheCapitalQuestionIsAskedUntilAChoiceIsKept) {
    // Follows one window through several session starts, to tell an answer that is good for one
    // session from one that is kept. Cancel and closing the question both stop the session; OK
    // with the tick is remembered by the window.
    auto gui = make("sova");
    int stops = 0;
    BoundDouble stop("stop_trading", [&stops](TradingGUI&, GuiArgs&) -> std::any {
        ++stops;
        return {};
    });
    // Plays one session start on a worker thread, since the question has to be shown by the UI
    // while the trading side waits for the answer. Returns what the check returned; an empty
    // result means that no capital was agreed.
    const auto session = [&](std::optional<NoteAnswer> answer) {
        // Cleared at each start, so the 250.0 in a later session has to come from the kept choice
        // together with the starting balance and not from a capital left over from the session
        // before.
        gui->trade_capital.reset();
        gui->starting_balance = 250.0;
        gui->is_running = true;
        gui->_stop_trading_requested = false;
        // The first value of the answer is OK or Cancel, the second is the tick that keeps the
        // choice. An empty optional plays the question being closed by its window button.
        host.note_answers.push_back(answer);
        host.calls.clear();
        std::optional<double> result;
        std::atomic<bool> done{false};
        std::thread worker([&] {
            result = check_trade_capital(*gui);
            done = true;
        });
        EXPECT_TRUE(host.pump_until([&] { return done.load(); }));
        worker.join();
        return result;
    };
    // OK without the tick: the balance and the resumed status; asked again next time.
    EXPECT_EQ(session(NoteAnswer{true, false}), 250.0);
    EXPECT_TRUE(gui->is_resumed);
    EXPECT_TRUE(gui->is_running);
    EXPECT_EQ(host.calls.at(0), std::string("note ") + CAPITAL_QUESTION);
    // Cancel: stopped.
    EXPECT_FALSE(session(NoteAnswer{false, false}));
    EXPECT_FALSE(gui->is_running);
    // The stop is asked for once per refused question: once here after Cancel, and a second time
    // after the question is closed without an answer.
    EXPECT_EQ(stops, 1);
    // Closed by the window's button: counted as Cancel, so no session runs without a capital.
    EXPECT_FALSE(session(std::nullopt));
    EXPECT_FALSE(gui->is_running);
    EXPECT_TRUE(gui->_stop_trading_requested);
    EXPECT_EQ(stops, 2);
    EXPECT_TRUE(gui->is_idle);
    // OK with the tick: kept; the next session asks nothing.
    EXPECT_EQ(session(NoteAnswer{true, true}), 250.0);
    // The prepared answer is a Cancel, so a session that did ask would stop and return nothing.
    // Getting 250.0 with no recorded call shows that the question was skipped.
    EXPECT_EQ(session(NoteAnswer{false, false}), 250.0);
    EXPECT_TRUE(host.calls.empty());
    // The last session did not use its prepared answer, so the answer still waits in the host and
    // is removed here.
    host.note_answers.clear();
}

// The limit is strict: with a balance of 100.00 a capital of 100.00 goes on, and 100.01 stops the
// session.
TEST_F(TradingGuiTest, ACapitalAboveTheBalanceStopsWithTheCodedNotice) {
    auto gui = make("kelda");
    const struct {
        double capital;
        bool stopped;
    } cases[] = {{100.0, false}, {100.01, true}, {99.0, false}};
    for (const auto& c : cases) {
        gui->starting_balance = 100.0;
        gui->trade_capital = c.capital;
        gui->is_running = true;
        host.calls.clear();
        // The capital is returned even when the session is stopped, so a caller must look at
        // is_running and cannot take a returned value as leave to trade.
        EXPECT_EQ(check_trade_capital(*gui), c.capital);
        EXPECT_EQ(!gui->is_running, c.stopped) << c.capital;
        // Compares two truths, so the notice must appear exactly in the stopped case: a stop
        // without the notice fails, and so does a notice without a stop.
        EXPECT_EQ(host.calls == std::vector<std::string>{"VNX-016"}, c.stopped) << c.capital;
    }
}

TEST_F(TradingGuiTest, WaitUntilResumedAppliesTheResumedStatusAndEndsAtTheClose) {
    // The wait returns in two ways that leave different statuses behind: when nothing holds it the
    // window becomes resumed, and when the window closes it keeps the paused status, so the
    // closing path does not briefly look like trading.
    auto gui = make();
    wait_until_resumed(*gui);  // nothing paused: at once, still resumed
    EXPECT_TRUE(gui->is_resumed);

    trade_status_pause(*gui);
    std::atomic<bool> done{false};
    std::thread worker([&] {
        wait_until_resumed(*gui);
        done = true;
    });
    // Gives the worker time to enter the wait, then runs whatever it posted. `done` must still be
    // false after that, because neither a resume nor a close has happened.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    host.pump();
    EXPECT_FALSE(done);
    gui->_browser_closed = true;
    worker.join();
    EXPECT_TRUE(gui->is_paused);  // the close ended the wait, not a resume
}

// --- close ---

TEST_F(TradingGuiTest, CloseAsksThenShutsDownOnceAndHandsBackToTheLauncher) {
    // Written out in full instead of using the constants, so a change to the wording the user
    // reads shows up as a failure here.
    const std::string EXIT_QUESTION = "ask Close Trading Window / Close this trading window? Varnix closes the browser "
                                      "it opened and takes you back to the plan launcher.";
    // The launcher is shown before the window is destroyed. If no launcher is left there is
    // nothing to go back to, and the application quits as a further step after the same two calls.
    const struct {
        bool answer;
        bool launcher_left;
        std::vector<std::string> calls;
        bool closed;
    } cases[] = {
        {false, true, {EXIT_QUESTION}, false},
        {true, true, {EXIT_QUESTION, "show_launcher", "destroy"}, true},
        {true, false,
         {EXIT_QUESTION, "show_launcher", "destroy", "quit"}, true},
    };
    // Each case has a fresh host and window, but the cases share the fixture's data folder, so
    // their events add up in one log: one cancelled close and two confirmed ones below.
    for (const auto& c : cases) {
        TestWindowHost case_host;
        case_host.confirmation_answers = {c.answer};
        case_host.launcher_left = c.launcher_left;
        TradingGUI gui(case_host, nullptr, "sova", instant_clock());
        gui.close_request_handler();
        EXPECT_EQ(case_host.calls, c.calls);
        EXPECT_EQ(gui._browser_closed.load(), c.closed);
        EXPECT_EQ(!gui.running.load(), c.closed);
    }
    const auto cancelled = events_named("application_close_cancelled");
    ASSERT_EQ(cancelled.size(), 1u);
    EXPECT_EQ(cancelled[0]["phase"], "shutdown");
    EXPECT_EQ(events_named("application_close_confirmed").size(), 2u);
}

// Makes three close requests and expects two questions. The request that arrives while the first
// question is open must neither ask again nor use up the second prepared answer, or the later
// request would have none left.
TEST_F(TradingGuiTest, ACancelledCloseAsksAgainLaterAndARequestWhileAskingIsIgnored) {
    auto gui = make();
    host.confirmation_answers = {false, true};
    int nested = 0;
    host.during_confirmation = [&] {
        // The counter lets the nested request happen during the first question alone; the second
        // question is answered without interruption.
        if (nested++ == 0) gui->close_request_handler();  // ignored while the question is open
    };
    gui->close_request_handler();
    gui->close_request_handler();
    EXPECT_EQ(std::count_if(host.calls.begin(), host.calls.end(), [](const auto& c) { return c.rfind("ask", 0) == 0; }),
              2);
    EXPECT_TRUE(gui->_browser_closed);
}

// Closing twice must end the session once. The recorded line also fixes the order inside the
// close: the termination reason is already set when finish_trading_session runs, so the session's
// end is written with the right cause.
TEST_F(TradingGuiTest, TheShutdownRunsOnceAndFinalisesWithApplicationClosed) {
    auto gui = make();
    std::vector<std::string> order;
    BoundDouble finish("finish_trading_session", [&order](TradingGUI& g, GuiArgs& args) -> std::any {
        order.push_back("finish " + std::any_cast<std::string>(args.at(0)) + " restore=" +
                        (std::any_cast<bool>(args.at(1)) ? "yes" : "no") + " reason=" +
                        g._session_termination_reason.value_or("none"));
        return {};
    });
    // A session is open and a worker runs (it ends at the close).
    gui->_session_finalization_started = false;
    // Together with the finalization flag set to false above, this is what an open session looks
    // like to the close. A new window starts with that flag true, and the close would then have no
    // session to finish.
    gui->is_running = true;
    std::atomic<bool> stop{false};
    gui->trading_thread = std::make_shared<TradingThread>(
        [&] {
            while (!gui->_browser_closed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Reached after the worker has seen the closing flag. Finding it set after
            // close_browser shows that the close raised the flag first and then gave the worker
            // time to leave.
            stop = true;
        },
        "varnix-trading-loop");
    close_browser(*gui);
    close_browser(*gui);
    EXPECT_TRUE(stop);
    EXPECT_EQ(order, (std::vector<std::string>{"finish application_closed restore=no reason=application_closed"}));
    EXPECT_TRUE(gui->is_stopped);
    EXPECT_FALSE(gui->is_running);
    EXPECT_FALSE(gui->running);
    EXPECT_EQ(gui->trading_thread.load(), nullptr);
    EXPECT_EQ(gui->driver_session(), nullptr);
    EXPECT_EQ(events_named("browser_close_started").size(), 1u);
    EXPECT_EQ(events_named("browser_close_completed").size(), 1u);
}

// A host whose waits on the UI thread run its posted calls, as the Qt host's event loop does.
struct EventLoopHost : TestWindowHost {
    // Ignores the sleep function it is given and waits in real time, so the close's 3 seconds are
    // real in the tests that use this host and not counted by the instant clock. The pump comes
    // first, so a posted call is handled at each slice of the wait.
    void wait_keeping_ui(double seconds, const std::function<void(double)>&) override {
        pump();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
    // Records a flag and no "destroy" entry, so tests on this host look at `destroyed` and not at
    // the call list. The flag is atomic because a worker thread reads it while the UI thread sets
    // it.
    void destroy_window() override { destroyed = true; }
    std::atomic<bool> destroyed{false};
};

// A worker still busy with the page for `busy` after the close begins, as mid-order; `at_end`
// runs as it ends.
std::shared_ptr<TradingThread> worker_busy_after_close(TradingGUI& gui, std::chrono::milliseconds busy,
                                                       std::function<void()> at_end) {
    // The worker holds the window by reference, so the window has to stay alive until the thread
    // has ended. The callback is copied, but what it captured by reference must last equally long.
    return std::make_shared<TradingThread>(
        [&gui, busy, at_end] {
            while (!gui._browser_closed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // The busy time starts when the closing flag is seen and not when the thread starts,
            // so a value of 3500 ms ends about half a second after the close's 3 seconds, whenever
            // the close comes.
            std::this_thread::sleep_for(busy);
            at_end();
        },
        "varnix-trading-loop");
}

// The close on the UI thread gives a running worker its time to end, and the window's events
// go on meanwhile: a call posted to the UI during that wait runs before the close returns.
TEST_F(TradingGuiTest, TheCloseWaitsForTheWorkerWithoutHoldingUpTheUi) {
    // Three threads take part: the test thread closes the window, the trading worker waits for an
    // answer, and a third one posts a call to the UI during the close.
    EventLoopHost ui;
    TradingGUI gui(ui, nullptr, "sova", instant_clock());
    gui.is_running = true;
    std::atomic<bool> worker_ended{false};
    std::atomic<bool> answered{false};
    std::atomic<bool> answered_while_closing{false};
    // Busy until the UI has answered, within the close's 3 s: a UI held by the close never
    // answers, and the worker ends without it.
    gui.trading_thread = std::make_shared<TradingThread>(
        [&] {
            while (!gui._browser_closed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // The limit of 2.5 seconds lies within the close's 3, so a UI that does not answer
            // shows up as a failed expectation and not as a test that hangs.
            const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
            while (!answered.load() && std::chrono::steady_clock::now() < limit) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            worker_ended = true;
        },
        "varnix-trading-loop");
    std::thread desktop([&] {
        while (!gui._browser_closed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Posts well after the close has begun, so the call lands in the middle of the wait and is
        // not one that was already queued before it.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ui.post_to_ui([&] {
            // Must be stored before `answered`. The worker leaves as soon as it sees `answered`,
            // and reading worker_ended after that could find it already true although the UI had
            // answered in time.
            answered_while_closing = !worker_ended.load();
            answered = true;
        });
    });
    close_browser(gui);
    desktop.join();
    EXPECT_TRUE(worker_ended) << "the close gives the worker its time";
    EXPECT_TRUE(answered) << "the UI handled its events while the close waited";
    EXPECT_TRUE(answered_while_closing);
    EXPECT_EQ(gui.trading_thread.load(), nullptr);
}

// A worker still busy after the close's 3 s uses the window until it ends: the window is
// destroyed only after it, and answers meanwhile.
TEST_F(TradingGuiTest, TheWindowOutlivesALateWorker) {
    EventLoopHost ui;
    ui.confirmation_answers = {true};
    TradingGUI gui(ui, nullptr, "sova", instant_clock());
    gui.is_running = true;
    // Set by the worker as its last act, from the host's own flag, so it tells whether the window
    // was still there at the moment the worker ended and not merely at some time during the close.
    std::atomic<bool> window_there_at_the_end{false};
    gui.trading_thread = worker_busy_after_close(gui, std::chrono::milliseconds(3500),
                                                 [&] { window_there_at_the_end = !ui.destroyed.load(); });
    gui.close_request_handler();
    EXPECT_TRUE(window_there_at_the_end) << "the window went while its worker still ran";
    EXPECT_TRUE(ui.destroyed);
    EXPECT_EQ(gui.trading_thread.load(), nullptr);
}

// A run ended by a signal closes a window left open through its exit handler: a worker still
// writing the session's end past the close's 3 s finishes before the handler returns.
TEST_F(TradingGuiTest, TheExitHandlerWaitsForALateWorker) {
    // No question is involved here: the registered handler closes the window directly. It must
    // still wait for the worker, because once the handlers have returned the process may end and
    // cut off what the worker is writing.
    EventLoopHost ui;
    TradingGUI gui(ui, nullptr, "sova", instant_clock());
    register_exit_function(gui);
    gui.is_running = true;
    std::atomic<bool> worker_ended{false};
    gui.trading_thread = worker_busy_after_close(gui, std::chrono::milliseconds(3500), [&] { worker_ended = true; });
    run_process_exit_handlers();
    EXPECT_TRUE(worker_ended) << "the run would end under a worker still writing";
    EXPECT_EQ(events_named("browser_close_completed").size(), 1u);
}

// A session's worker still busy past the close's 3 s wait reads its session values after that
// wait: they are still its own, and the session ends once, after the worker, as the close asked.
TEST_F(TradingGuiTest, AWorkerHeldPastTheClosesWaitEndsItsOwnSession) {
    // Uses the real trading_loop and the real end of the session, with only the trade itself
    // replaced, because the point is which thread ends the session and when. The values are read
    // by the worker after the close's wait has run out.
    EventLoopHost ui;
    ui.confirmation_answers = {true};
    TradingGUI gui(ui, nullptr, "kelda", instant_clock());
    // Passes the call on to the real function with its two arguments, so that the session's end
    // really reaches the journal, where the test counts it.
    const BoundDouble finish("finish_trading_session", [](TradingGUI& g, GuiArgs& args) -> std::any {
        return finish_trading_session(g, std::any_cast<std::string>(args.at(0)), std::any_cast<bool>(args.at(1)));
    });
    const std::string session = "a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6";
    // Builds an open session by hand: an id, the active state, both guard flags lowered and a
    // balance. A reset that came too early would clear these values, and the worker would then
    // read something else.
    set_trade_session_id(gui, session);
    set_session_state(gui, "active");
    gui._session_finalization_started = false;
    gui._session_values_reset = false;
    gui.current_balance = 51.84;
    gui.is_running = true;
    // A local type, separate from the status table's type of the same name, which it hides inside
    // this test. It holds what the worker saw while it was still running.
    struct Seen {
        std::optional<std::string> id;
        std::optional<std::string> state;
        std::optional<double> balance;
        std::size_t ends = 0;
    };
    Seen seen;
    std::atomic<bool> worker_done{false};
    std::atomic<bool> answered_while_worker_ran{false};
    const BoundDouble body("execute_trade", [&](TradingGUI& g, GuiArgs&) -> std::any {
        // Busy until the close is past its wait and has closed the browser.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The event marks that the close has got past its wait and has closed the browser, so the
        // values read further down are late enough to matter. The 20-second limit keeps the loop
        // from running on if the event does not come.
        while (events_named("browser_close_completed").empty() && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Shared and not a plain local: the posted call may run after this body has given up
        // waiting and returned, and it must not write to a variable that no longer exists.
        const auto answered = std::make_shared<std::atomic<bool>>(false);
        ui.post_to_ui([&, answered] {
            answered_while_worker_ran = !worker_done.load();
            *answered = true;
        });
        // Still busy until the UI has answered (a loaded machine may take a while); a UI held by
        // the close never answers, and the worker ends without it.
        const auto answer_limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!answered->load() && std::chrono::steady_clock::now() < answer_limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Taken while the worker is still inside its trade. No journal entry may exist yet, since
        // an end written by the closing thread at this point would come before the work of the
        // session it ends.
        seen = Seen{current_trade_session_id(g), g.session_state, g.current_balance,
                    read_trade_journal_entries(session).size()};
        worker_done = true;
        // The loop receives this as the trade's result and goes on to its own end, which is where
        // the session is finished.
        return std::any(std::string("completed"));
    });
    gui.trading_thread = std::make_shared<TradingThread>([&gui] { trading_loop(gui); }, "varnix-trading-loop");
    gui.close_request_handler();

    EXPECT_TRUE(worker_done);
    EXPECT_EQ(seen.id, std::optional<std::string>(session)) << "the session was reset under its worker";
    EXPECT_EQ(seen.state, std::optional<std::string>("active"));
    EXPECT_EQ(seen.balance, std::optional<double>(51.84));
    EXPECT_EQ(seen.ends, 0u) << "the session ended before its worker";
    EXPECT_TRUE(answered_while_worker_ran) << "the UI stood still while the close waited";
    const auto journal = read_trade_journal_entries(session);
    // Exactly one entry: the close has handed the ending to the late worker, so neither the two of
    // them both write it nor does it get lost between them.
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].value("journal_event", ""), "session_ended");
    EXPECT_EQ(journal[0].value("stop_reason", ""), "application_closed");
    EXPECT_FALSE(gui.trade_session_id);
    EXPECT_EQ(gui.trading_thread.load(), nullptr);
    EXPECT_TRUE(ui.destroyed);
}

// --- close with an order open ---

Json open_order_record(const std::string& id, const char* direction, double stake, const char* expiry) {
    // Builds the journal record of a submitted order. The id stands both at the top and inside the
    // identity, and later records name the same id to settle it. The dates lie in 2099, so a
    // comparison with the present time finds the order not yet expired.
    return Json{{"journal_event", "trade_submitted"},
                {"trade_id", id},
                {"submitted_trade_identity",
                 Json{{"trade_id", id}, {"direction", direction}, {"stake", stake},
                      {"submitted_at", "2099-12-24T19:22:50.000000+01:00"}, {"expected_expiry", expiry}}}};
}

// A session's worker holding an open order: once Stop is requested it settles it (after `settle`)
// and journals its proven result, then ends.
std::shared_ptr<TradingThread> worker_settling_after_stop(TradingGUI& gui, const std::string& id,
                                                          std::chrono::milliseconds settle) {
    return std::make_shared<TradingThread>(
        [&gui, id, settle] {
            // Leaves the loop on Stop or on the browser's close, so the thread also ends in a test
            // that closes without asking for a wait.
            while (!gui._stop_trading_requested.load() && !gui._browser_closed.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::this_thread::sleep_for(settle);
            // A completed cycle with a verified result under the same id takes the order off the
            // open ones. With result_verified false the close would have no proven result to go
            // on.
            note_journalled_order(gui, Json{{"journal_event", "cycle_completed"}, {"trade_id", id}, {"result_verified", true}});
        },
        "varnix-trading-loop");
}

// The time shown is the one in the record's own offset with the fraction cut:
// 19:23:05.120000+01:00 reads 19:23:05. An order whose direction, stake and expiry are null still
// gets a line, as plain ORDER, so the count in the heading matches the lines below it.
TEST_F(TradingGuiTest, TheExitQuestionNamesTheOpenOrders) {
    const struct {
        std::vector<Json> orders;
        std::string message;
    } cases[] = {
        {{Json{{"direction", "call"}, {"stake", 1.0}, {"expected_expiry", "2099-12-24T19:23:05.120000+01:00"}}},
         "An order is still open:\n  CALL 1.00, expires at 19:23:05\n\nVarnix can wait until it has settled and its "
         "result is recorded, then close this window. If you close it now, Varnix looks for its result on the trading "
         "page's Closed list when a trading window next opens."},
        {{Json{{"direction", "put"}, {"stake", 2.5}, {"expected_expiry", "2099-12-24T19:23:05+00:00"}},
          Json{{"direction", nullptr}, {"stake", nullptr}, {"expected_expiry", nullptr}}},
         "2 orders are still open:\n  PUT 2.50, expires at 19:23:05\n  ORDER\n\nVarnix can wait until it has "
         "settled and its result is recorded, then close this window. If you close it now, Varnix looks for its "
         "result on the trading page's Closed list when a trading window next opens."},
    };
    // 18:00 UTC is before both expiries, 18:23:05 UTC for the first case and 19:23:05 UTC for the
    // second. The time is passed in, so the wording does not depend on when the test runs.
    const UtcTime before_expiry = *parse_iso_datetime("2099-12-24T18:00:00+00:00");
    for (const auto& c : cases) EXPECT_EQ(open_order_exit_message(c.orders, before_expiry), c.message);
}

// An order past its expiry whose result is not proven (paused for reconciliation) is not called
// open: the question says it expired, is not proven, and why.
TEST_F(TradingGuiTest, TheExitQuestionCallsAnExpiredUnprovenOrderNotProven) {
    // Half past seven lies between the two expiries, 19:23:05 and 19:40:00, so one order counts as
    // expired and the other as open by this single moment.
    const UtcTime now = *parse_iso_datetime("2099-12-24T19:30:00+00:00");
    const Json expired{{"direction", "call"},
                       {"stake", 1.0},
                       {"expected_expiry", "2099-12-24T19:23:05+00:00"},
                       {"unresolved_reason", "outcome_unresolved"}};
    const Json open{{"direction", "put"}, {"stake", 2.0}, {"expected_expiry", "2099-12-24T19:40:00+00:00"}};
    const struct {
        std::vector<Json> orders;
        std::string message;
    } cases[] = {
        {{expired},
         "An order has expired, but its result is not proven yet:\n  CALL 1.00, expired at 19:23:05, not proven "
         "(outcome_unresolved)\n\nVarnix can wait until its result is proven and recorded, then close this window. "
         "If you close it now, Varnix looks for its result on the trading page's Closed list when a trading window "
         "next opens."},
        {{expired, open},
         "2 orders have no recorded result yet:\n  CALL 1.00, expired at 19:23:05, not proven (outcome_unresolved)\n"
         "  PUT 2.00, expires at 19:40:00\n\nVarnix can wait until its result is proven and recorded, then close "
         "this window. If you close it now, Varnix looks for its result on the trading page's Closed list when a "
         "trading window next opens."},
    };
    for (const auto& c : cases) {
        const std::string message = open_order_exit_message(c.orders, now);
        EXPECT_EQ(message, c.message);
        // Holds for the mixed case as well: as soon as one order has expired without proof, the
        // heading speaks of orders without a recorded result, and the open one keeps its "expires
        // at" line.
        EXPECT_EQ(message.find("still open"), std::string::npos);
    }
}

// An order its ended session left unproven has no worker to settle it: the plain question.
TEST_F(TradingGuiTest, AnOrderWithoutASessionToSettleItGetsThePlainQuestion) {
    // No trading thread is set on this window. Waiting for the order could not end in a result, so
    // offering that choice would be misleading, and the ordinary question is asked although the
    // order is noted as open.
    host.confirmation_answers = {false};
    auto gui = make("kelda");
    note_journalled_order(*gui, open_order_record("s:1", "call", 1.0, "2099-12-24T19:23:05+00:00"));
    gui->close_request_handler();
    EXPECT_EQ(host.calls, (std::vector<std::string>{std::string("ask ") + EXIT_CONFIRM_TITLE + " / " +
                                                    EXIT_CONFIRM_MESSAGE}));
}

// Cancel keeps the window and asks again next time; Close Now closes at once with the order open.
TEST_F(TradingGuiTest, TheCloseWithAnOrderOpenAsksAboutItAndCanStayOrExitNow) {
    const struct {
        OpenOrderExitChoice answer;
        bool closed;
        const char* event;
    } cases[] = {
        {OpenOrderExitChoice::cancel, false, "application_close_cancelled"},
        {OpenOrderExitChoice::exit_now, true, "application_close_confirmed"},
    };
    for (const auto& c : cases) {
        TestWindowHost case_host;
        case_host.open_order_exit_answers = {c.answer};
        TradingGUI gui(case_host, nullptr, "kelda", instant_clock());
        // The log is shared by the cases of this test, so the count is taken first and one more
        // event is expected afterwards.
        const auto before = events_named(c.event).size();
        note_journalled_order(gui, open_order_record("s:1", "call", 1.0, "2099-12-24T19:23:05.120000+01:00"));
        // The session's worker, settling its order until the browser closes.
        gui.trading_thread = std::make_shared<TradingThread>(
            [&gui] {
                while (!gui._browser_closed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            },
            "varnix-trading-loop");
        gui.close_request_handler();
        ASSERT_FALSE(case_host.calls.empty());
        // The expected text is built from the same record through journalled_order_facts, so the
        // question has to describe the order as it was journalled. The next check looks for the
        // readable part on its own, in case both sides went wrong together.
        EXPECT_EQ(case_host.calls.front(),
                  std::string("ask open order ") + EXIT_CONFIRM_TITLE + " / " +
                      open_order_exit_message({journalled_order_facts(open_order_record(
                          "s:1", "call", 1.0, "2099-12-24T19:23:05.120000+01:00"))}));
        EXPECT_NE(case_host.calls.front().find("CALL 1.00, expires at 19:23:05"), std::string::npos);
        EXPECT_EQ(gui._browser_closed.load(), c.closed);
        EXPECT_EQ(std::count(case_host.calls.begin(), case_host.calls.end(), "destroy"), c.closed ? 1 : 0);
        // Neither Cancel nor Close Now may stop the session by way of a stop request. That belongs
        // to the third choice, waiting for the order.
        EXPECT_FALSE(gui._stop_trading_requested.load()) << "no wait was asked for";
        EXPECT_EQ(events_named(c.event).size(), before + 1);
        if (!c.closed) {
            // The question comes back at the next close.
            case_host.open_order_exit_answers = {OpenOrderExitChoice::cancel};
            gui.close_request_handler();
            EXPECT_EQ(std::count_if(case_host.calls.begin(), case_host.calls.end(),
                                    [](const auto& call) { return call.rfind("ask open order", 0) == 0; }),
                      2);
            // After Cancel the worker still runs and waits for the browser to close. Closing here
            // lets it end before the window it refers to is destroyed.
            close_browser(gui);
        }
        gui.trading_thread.store(nullptr);
    }
}

// While either close question is open the worker places no new order; Cancel lifts that. An order
// the worker was pressing as the close came is awaited to its record (or its drop) before the
// question is chosen, so the answer never closes the window on an order in flight.
struct PressingHost : TestWindowHost {
    void wait_keeping_ui(double seconds, const std::function<void(double)>& sleep) override {
        // Counted so the test can show that the close waits when a press is under way and asks at
        // once when there is none.
        ++waits;
        // The action is taken out before it runs, so it happens during the first wait alone and a
        // later slice of the same wait does not record or drop the order again.
        if (auto then = std::exchange(while_waiting, nullptr)) then();
        sleep(seconds);
    }
    std::function<void()> while_waiting;
    int waits = 0;
};

// The question has to match the order's real state at the moment it is asked. A press that ends in
// a record leads to the open-order question, one that is dropped leads to the plain one, and until
// then new presses are refused.
TEST_F(TradingGuiTest, TheCloseQuestionHoldsNewOrdersUntilItIsAnswered) {
    const auto record = open_order_record("s:1", "put", 2.0, "2099-12-24T19:23:05+00:00");
    enum class Press { none, recorded, dropped };
    const struct {
        const char* name;
        bool order_open_before;
        Press press_under_way;
        std::deque<bool> plain_answers;
        std::deque<OpenOrderExitChoice> open_order_answers;
        std::vector<std::string> asked;  // "plain" or "open order", in turn
        bool closed;
    } cases[] = {
        {"plain, cancelled", false, Press::none, {false}, {}, {"plain"}, false},
        {"open order, cancelled", true, Press::none, {}, {OpenOrderExitChoice::cancel}, {"open order"}, false},
        {"an order being pressed, then recorded", false, Press::recorded, {}, {OpenOrderExitChoice::exit_now},
         {"open order"}, true},
        {"an order being pressed, then dropped", false, Press::dropped, {true}, {}, {"plain"}, true},
    };
    for (const auto& c : cases) {
        PressingHost case_host;
        case_host.confirmation_answers = c.plain_answers;
        case_host.open_order_exit_answers = c.open_order_answers;
        TradingGUI gui(case_host, nullptr, "kelda", instant_clock());
        if (c.order_open_before) note_journalled_order(gui, record);
        if (c.press_under_way != Press::none) {
            // Marks order s:1 as being pressed before the close request arrives. The assertion
            // matters, since without an accepted press the close would find nothing to wait for.
            ASSERT_TRUE(gui.orders_in_flight.begin_press("s:1", Json{{"trade_id", "s:1"}, {"direction", "put"}}));
            case_host.while_waiting = [&] {
                // Runs while the close is waiting for s:1. The hold on new orders must already be
                // in force here, before a question is shown, or a second order could slip in
                // behind the first.
                EXPECT_FALSE(gui.orders_in_flight.begin_press("s:2", Json::object())) << c.name << ": a new press";
                if (c.press_under_way == Press::recorded) {
                    note_journalled_order(gui, record);
                } else {
                    gui.orders_in_flight.press_dropped("s:1");
                }
            };
        }
        std::vector<bool> held_while_asked;
        // The hook runs once for each question shown, of either kind, so the list ends with as
        // many entries as there were questions, and each of them must be true.
        case_host.during_confirmation = [&] { held_while_asked.push_back(gui.orders_in_flight.held()); };
        gui.trading_thread = std::make_shared<TradingThread>(
            [&gui] {
                while (!gui._browser_closed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            },
            "varnix-trading-loop");
        gui.close_request_handler();
        std::vector<std::string> asked;
        for (const auto& call : case_host.calls) {
            // This longer prefix has to be tested first, because "ask " also matches the start of
            // an open-order question.
            if (call.rfind("ask open order", 0) == 0) {
                asked.push_back("open order");
                EXPECT_NE(call.find("PUT 2.00"), std::string::npos) << c.name << ": " << call;
            } else if (call.rfind("ask ", 0) == 0) {
                asked.push_back("plain");
            }
        }
        EXPECT_EQ(asked, c.asked) << c.name;
        EXPECT_EQ(held_while_asked, std::vector<bool>(c.asked.size(), true)) << c.name;
        // The close waits exactly when a press was under way. With an order that is already
        // recorded there is nothing in flight, so the question comes without a wait.
        EXPECT_EQ(case_host.waits > 0, c.press_under_way != Press::none) << c.name;
        EXPECT_EQ(gui._browser_closed.load(), c.closed) << c.name;
        if (!c.closed) {
            EXPECT_FALSE(gui.orders_in_flight.held()) << c.name << ": orders stay held after Cancel";
            close_browser(gui);
        }
        gui.trading_thread.store(nullptr);
    }
}

// Waiting stops the session as Stop does; the window stays and answers until the worker has
// settled the order and ended, then the close goes on: the browser closed, the launcher back.
TEST_F(TradingGuiTest, TheCloseWaitsForTheOpenOrderWhenAskedThenCloses) {
    // The request returns with the window still open: choosing to wait sets the stop request and
    // the reason, and the rest happens from timers. That is why the state is checked once straight
    // after the request and again after pumping.
    EventLoopHost ui;
    ui.open_order_exit_answers = {OpenOrderExitChoice::wait_for_order};
    TradingGUI gui(ui, nullptr, "kelda", instant_clock());
    note_journalled_order(gui, open_order_record("s:1", "put", 1.0, "2099-12-24T19:23:05+00:00"));
    gui._session_finalization_started = false;  // a session is open
    gui.is_running = true;
    // Settles 300 ms after the stop request, which leaves time for the checks made between the
    // request and the close.
    gui.trading_thread = worker_settling_after_stop(gui, "s:1", std::chrono::milliseconds(300));
    gui.close_request_handler();
    EXPECT_TRUE(gui._stop_trading_requested.load()) << "the wait is Stop's";
    EXPECT_EQ(gui._session_termination_reason, std::optional<std::string>("application_closed"));
    EXPECT_FALSE(gui._browser_closed.load()) << "closed under the open order";
    EXPECT_FALSE(ui.destroyed);
    // Both are needed at each turn: pump_until runs posted calls, and firing the timers lets the
    // close look again whether the order has settled.
    ASSERT_TRUE(ui.pump_until([&] {
        ui.fire_timers();
        return ui.destroyed.load();
    }));
    EXPECT_EQ(open_order_count(gui), 0u) << "the window went before the order's result";
    EXPECT_TRUE(gui._browser_closed.load());
    EXPECT_EQ(events_named("application_close_waiting_for_open_orders").size(), 1u);
    EXPECT_EQ(events_named("application_close_open_orders_settled").size(), 1u);
    EXPECT_EQ(std::count(ui.calls.begin(), ui.calls.end(), "show_launcher"), 1);
}

// "Wait for the Order" ends in the order's recorded result or a stated reason: a session that
// ends first with the order unproven (here its balance contradicted) leaves the window open with a
// notice naming the order and why, and the next close is the plain one.
TEST_F(TradingGuiTest, TheCloseWaitEndedWithoutTheResultKeepsTheWindowAndSaysWhy) {
    // The session ends with a record that names the order but does not prove its result. The close
    // must treat this as an end of the waiting and not as success, so it keeps the window and
    // explains itself.
    EventLoopHost ui;
    ui.open_order_exit_answers = {OpenOrderExitChoice::wait_for_order};
    TradingGUI gui(ui, nullptr, "kelda", instant_clock());
    note_journalled_order(gui, open_order_record("s:1", "put", 1.0, "2099-12-24T19:23:05+00:00"));
    gui._session_finalization_started = false;
    gui.is_running = true;
    gui.trading_thread = std::make_shared<TradingThread>(
        [&gui] {
            while (!gui._stop_trading_requested.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // The flag is read after Stop has been requested, so the settlement side can already
            // tell that a close is waiting for this order.
            EXPECT_TRUE(gui.orders_in_flight.awaited()) << "the settlement is not told the order is awaited";
            note_journalled_order(gui, Json{{"journal_event", "cycle_completed"},
                                            {"trade_id", "s:1"},
                                            {"result_verified", false},
                                            {"trade_integrity_reason", "broker_balance_contradiction"}});
        },
        "varnix-trading-loop");
    gui.close_request_handler();
    // The notice appears from a timer pass some time after the worker's last record, so the test
    // keeps firing timers until an entry that starts with "notice " turns up.
    ASSERT_TRUE(ui.pump_until([&] {
        ui.fire_timers();
        return std::any_of(ui.calls.begin(), ui.calls.end(),
                           [](const auto& call) { return call.rfind("notice ", 0) == 0; });
    }));
    EXPECT_FALSE(ui.destroyed) << "the window closed on an unproven order";
    EXPECT_FALSE(gui._browser_closed.load());
    const auto notice = *std::find_if(ui.calls.begin(), ui.calls.end(),
                                      [](const auto& call) { return call.rfind("notice ", 0) == 0; });
    EXPECT_NE(notice.find(ORDER_RESULT_NOT_RECORDED_TITLE), std::string::npos) << notice;
    EXPECT_NE(notice.find("PUT 1.00, expires at 19:23:05"), std::string::npos) << notice;
    EXPECT_NE(notice.find("broker_balance_contradiction"), std::string::npos) << notice;
    EXPECT_NE(notice.find("left for the next start"), std::string::npos) << notice;
    // The hold on new orders belongs to the waiting close. It must be lifted when the waiting ends
    // without closing, or the window that stays open could place no order again.
    EXPECT_FALSE(gui.orders_in_flight.held());
    const auto ended = events_named("application_close_not_waiting_for_open_orders");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0]["data"].value("reason", ""), "session_ended");
    // The session is over: the next close asks the plain question.
    ui.confirmation_answers = {true};
    gui.close_request_handler();
    EXPECT_TRUE(ui.destroyed);
}

// Pause with no order open or being placed is in force at once: no order goes out from the press
// on, the window says paused and shows its popup; with an order open it waits for that order's
// result, then pauses by itself. Resume lets orders go out again.
TEST_F(TradingGuiTest, APauseWithNoOrderOpenIsInForceAtOnce) {
    // With no order open, a pause is in force at once. With one open it is held as pending and
    // takes effect after that order's result. New orders are refused from the press on in both
    // cases.
    for (const bool order_open : {false, true}) {
        TestWindowHost case_host;
        TradingGUI gui(case_host, nullptr, "kelda", instant_clock());
        if (order_open) note_journalled_order(gui, open_order_record("s:1", "call", 1.0, "2099-12-24T19:23:05+00:00"));
        toggle_pause_resume(gui);
        EXPECT_FALSE(gui.orders_in_flight.begin_press("s:2", Json::object())) << "an order during the pause";
        EXPECT_EQ(gui.is_paused.load(), !order_open);
        EXPECT_EQ(gui.is_hold_pause.load(), order_open);
        if (order_open) {
            // The result of the open order is what turns the pending pause into a real one; the
            // user does not press anything again.
            note_journalled_order(gui, Json{{"journal_event", "cycle_completed"}, {"trade_id", "s:1"}, {"result_verified", true}});
            case_host.fire_timers();  // the queue's pass, then the popup's
            case_host.fire_timers();
            EXPECT_TRUE(gui.is_paused.load()) << "the pause did not follow the order's result";
        } else {
            case_host.fire_timers();
        }
        // One popup in either case: with an order open it must not appear at the press and then
        // once more when the result arrives.
        EXPECT_EQ(std::count(case_host.calls.begin(), case_host.calls.end(), std::string("pause ") + DEFAULT_PAUSE_MESSAGE),
                  1)
            << order_open;
        toggle_pause_resume(gui);  // Resume
        EXPECT_FALSE(gui.orders_in_flight.held()) << order_open;
        gui.running = false;
    }
}

// A close request during the wait asks whether to exit now: Cancel goes on waiting, OK closes with
// the order still open.
TEST_F(TradingGuiTest, AnotherCloseDuringTheWaitCanEndIt) {
    // Both answers of the follow-up question are used on one waiting window: the first request
    // starts the wait, the second is cancelled and changes nothing, and the third ends the wait
    // with the order still open.
    EventLoopHost ui;
    ui.open_order_exit_answers = {OpenOrderExitChoice::wait_for_order};
    ui.confirmation_answers = {false, true};
    TradingGUI gui(ui, nullptr, "kelda", instant_clock());
    note_journalled_order(gui, open_order_record("s:1", "call", 1.0, "2099-12-24T19:23:05+00:00"));
    gui.is_running = true;
    // The worker ignores the stop request and waits for this flag, so the order cannot settle by
    // itself and the user's answer is what has to end the wait.
    std::atomic<bool> release{false};
    gui.trading_thread = std::make_shared<TradingThread>(
        [&] {
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        "varnix-trading-loop");
    gui.close_request_handler();
    gui.close_request_handler();  // Cancel: still waiting
    // A timer pass after the Cancel shows that the wait is still on and has not been ended by the
    // mere question.
    ui.fire_timers();
    EXPECT_FALSE(ui.destroyed);
    gui.close_request_handler();  // OK: now
    // Started before the timer pass that closes the window. That pass runs on the test thread and
    // waits for the worker, so another thread has to let the worker go once the browser has
    // closed.
    std::thread unblock([&] {
        // The worker ends at the browser's close, as a worker mid-order does.
        while (!gui._browser_closed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        release = true;
    });
    ui.fire_timers();
    unblock.join();
    EXPECT_TRUE(ui.destroyed);
    EXPECT_EQ(std::count_if(ui.calls.begin(), ui.calls.end(),
                            [](const auto& call) {
                                return call == std::string("ask ") + EXIT_CONFIRM_TITLE + " / " + EXIT_NOW_WHILE_WAITING_MESSAGE;
                            }),
              2);
    const auto ended = events_named("application_close_not_waiting_for_open_orders");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0]["data"].value("reason", ""), "user_insisted");
}

// An exit signal with an order open waits for it as the close's wait does; without one nothing waits.
TEST_F(TradingGuiTest, AnExitSignalWaitsForTheOpenOrder) {
    // The callback given to close_windows_after_open_orders runs when the waiting is over. A false
    // return means that nothing had to be waited for and the caller goes on by itself; a true
    // return means that the callback will be used.
    EventLoopHost ui;
    TradingGUI gui(ui, nullptr, "kelda", instant_clock());
    register_exit_function(gui);
    bool ended = false;
    EXPECT_FALSE(close_windows_after_open_orders([&] { ended = true; })) << "nothing open, nothing to wait for";
    note_journalled_order(gui, open_order_record("s:1", "call", 1.0, "2099-12-24T19:23:05+00:00"));
    gui.is_running = true;
    gui.trading_thread = worker_settling_after_stop(gui, "s:1", std::chrono::milliseconds(200));
    ASSERT_TRUE(close_windows_after_open_orders([&] { ended = true; }));
    // The signal stops the session at once, before a timer pass, so no further order is placed
    // while the open one settles.
    EXPECT_TRUE(gui._stop_trading_requested.load());
    ASSERT_TRUE(ui.pump_until([&] {
        ui.fire_timers();
        return ended;
    }));
    EXPECT_EQ(open_order_count(gui), 0u);
    EXPECT_EQ(events_named("application_exit_signal_waiting_for_open_orders").size(), 1u);
    run_process_exit_handlers();
}

// A second signal during that wait ends it at once, with the order still open.
TEST_F(TradingGuiTest, ASecondExitSignalEndsTheWaitAtOnce) {
    // The first signal starts the wait and the second one cuts it short. The order is still
    // counted as open afterwards, so the quick end does not pretend to have a result.
    EventLoopHost ui;
    TradingGUI gui(ui, nullptr, "kelda", instant_clock());
    register_exit_function(gui);
    note_journalled_order(gui, open_order_record("s:1", "put", 1.0, "2099-12-24T19:23:05+00:00"));
    gui.is_running = true;
    std::atomic<bool> release{false};
    gui.trading_thread = std::make_shared<TradingThread>(
        [&] {
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        "varnix-trading-loop");
    bool ended = false;
    ASSERT_TRUE(close_windows_after_open_orders([&] { ended = true; }));
    ui.fire_timers();
    EXPECT_FALSE(ended);
    // Takes effect at the next timer pass and not inside the call, which is why the timers are
    // fired once more before `ended` is checked.
    insist_on_closing();
    ui.fire_timers();
    EXPECT_TRUE(ended);
    EXPECT_EQ(open_order_count(gui), 1u);
    const auto not_waiting = events_named("application_close_not_waiting_for_open_orders");
    ASSERT_EQ(not_waiting.size(), 1u);
    EXPECT_EQ(not_waiting[0]["data"].value("reason", ""), "user_insisted");
    // The worker has to be let go and joined before the exit handlers run, because the handler
    // waits for a running worker, and this one would otherwise hold it up.
    release = true;
    gui.trading_thread.load()->join(5);
    run_process_exit_handlers();
}

// The close has a reason of its own, application_closed, but uses it only if none is set yet. What
// first ended the session is what the record should say.
TEST_F(TradingGuiTest, AnEarlierStopReasonIsKept) {
    auto gui = make();
    gui->_session_finalization_started = false;
    gui->_session_termination_reason = "interrupted";
    close_browser(*gui);
    EXPECT_EQ(gui->_session_termination_reason, "interrupted");
}

TEST_F(TradingGuiTest, TheExitHandlerClosesOnceEvenAfterTheWindowIsGone) {
    {
        // The window lives in this inner block alone: it registers its handler, closes and is
        // destroyed. The handler then runs without a window and must neither reach for it nor log
        // a second close.
        auto gui = make();
        register_exit_function(*gui);
        close_browser(*gui);
    }
    run_process_exit_handlers();
    EXPECT_EQ(events_named("exit_handler_registered").size(), 1u);
    EXPECT_EQ(events_named("browser_close_started").size(), 1u);
}

// The whipsaw assessment writes its keys into the order's record and nothing else: the frozen
// identity stays the identity and a section handle taken before stays live.
TEST_F(TradingGuiTest, TheWhipsawAssessmentKeepsTheIdentityAndTheLiveSections) {
    // Takes the identity, a section handle and a full snapshot before the assessment is applied,
    // and compares each of them afterwards. Replacing the record as a whole would leave the handle
    // pointing at old data.
    auto gui = make("kelda");
    TradingCycleView& view = trading_cycle_view(*gui);
    SettlementCycle cycle = testing_support::full_settlement_cycle(3);
    const auto identity = cycle.submitted_trade_identity();
    ASSERT_TRUE(identity);
    auto controller = cycle.section("settlement_controller");
    ASSERT_TRUE(controller);
    const Json before = cycle.snapshot();

    view.window.outcome.apply_whipsaw_assessment_to_cycle(
        cycle, Json{{"enabled", true}, {"state", "confirmed"}, {"classification", "choppy"}, {"choppy_streak", 2}});

    EXPECT_EQ(cycle.get("whipsaw_state"), "confirmed");
    EXPECT_EQ(cycle.get("whipsaw_classification"), "choppy");
    // Not passed in by the test but derived: an assessment that is enabled and in the state
    // "confirmed" suspends the martingale.
    EXPECT_EQ(cycle.get("martingale_suspended_by_whipsaw"), true);
    EXPECT_EQ(cycle.submitted_trade_identity(), identity) << "the identity is the same frozen object";
    // Writes through the handle taken before the assessment and reads back through the cycle. The
    // new state shows up there only if both still refer to the same section.
    controller->set("state", "after_assessment");
    EXPECT_EQ(cycle.get("settlement_controller")["state"], "after_assessment") << "the section handle is still live";
    for (const auto& [key, value] : before.items()) {
        // The test has just changed this section itself, so it would differ from the snapshot for
        // a reason that has nothing to do with the assessment.
        if (key == "settlement_controller") continue;
        EXPECT_EQ(cycle.get(key), value) << key;
    }
}

// A reconciliation pause holds from the moment the loop takes it: the loop's read-back of the
// window's flags (after each journal write) comes before the UI thread shows the pause, and must
// not take it back, or the loop resumes the unproven order by itself.
TEST_F(TradingGuiTest, AReconciliationPauseHoldsBeforeTheUiThreadShowsIt) {
    // No timer is fired and nothing is pumped between the pause and the read-back, so the flags
    // can hold only if the pause itself has already written them where the read-back looks.
    auto gui = make("kelda");
    TradingCycleView& view = trading_cycle_view(*gui);
    view.load_from_gui();
    SettlementCycle cycle = testing_support::full_settlement_cycle(3);
    pause_trade_reconciliation(view.window, cycle, "outcome_unresolved");
    view.refresh_live_flags();
    EXPECT_TRUE(view.window.is_trade_reconciliation_paused);
    EXPECT_TRUE(view.window.is_paused) << "the read-back took the pause back";
    EXPECT_TRUE(gui->is_paused.load());
}

// Page-unavailable recovery reaches the engine by name with the order in flight: the pause it
// enters parks that very order on the window, and the window's recovery view hands the parked
// order back to the Resume.
TEST_F(TradingGuiTest, PageRecoveryPausesAndFindsTheOrderInFlightThroughTheWindow) {
    // Starts with no parked order, enters the pause by name as the page recovery does, and then
    // finds the order again through the recovery view.
    auto gui = make("kelda");
    TradingCycleView& view = trading_cycle_view(*gui);
    view.load_from_gui();
    SettlementCycle cycle = testing_support::full_settlement_cycle(3);
    EXPECT_EQ(gui->recovery_window().pending_trade_reconciliation_cycle(), nullptr);
    // The cycle is passed as a pointer, so no copy of the order is made on the way through the
    // argument list. The reason given here ends up as the cycle's trade_integrity_reason.
    gui_method(*gui, "pause_trade_reconciliation", &cycle, std::string("page_unavailable_timeout"),
               Json{{"incident_id", "r:s:t:page:1"}});
    EXPECT_TRUE(view.window.is_trade_reconciliation_paused);
    EXPECT_EQ(cycle.get("trade_integrity_reason"), "page_unavailable_timeout");
    SettlementCycle* parked = gui->recovery_window().pending_trade_reconciliation_cycle();
    ASSERT_NE(parked, nullptr);
    // Writes through the parked pointer and reads through the local cycle. Equal text could also
    // come from a copy; a change that shows on the other side cannot.
    parked->set("page_unavailable_recovery", Json{{"state", "exhausted"}});
    EXPECT_EQ(cycle.get("page_unavailable_recovery"), (Json{{"state", "exhausted"}})) << "not the same order";
}

// What the session tells the user while it waits: the terminal says PAUSED only for a pause, a
// notice of the same title takes the earlier one's place, and a notice withdrawn is closed.
TEST_F(TradingGuiTest, ANoticeTheSessionKeepsUpSaysPausedOnlyForAPauseAndClosesWhenWithdrawn) {
    auto gui = make("kelda");
    TradingCycleView& view = trading_cycle_view(*gui);
    auto& ops = view.window.placement;
    // The terminal line is part of what the user sees, so the output of both calls is captured
    // together. The last argument of tell_user says whether trading is paused, and it decides
    // between PAUSED and NO ORDER.
    testing::internal::CaptureStdout();
    ops.tell_user("Trade Settings Not Applied", "No order was placed.", false);
    ops.tell_user("Trade Settings Not Applied", "Trading is paused.", true);
    const std::string terminal = testing::internal::GetCapturedStdout();
    EXPECT_NE(terminal.find("NO ORDER | No order was placed."), std::string::npos) << terminal;
    EXPECT_EQ(terminal.find("PAUSED | No order was placed."), std::string::npos) << terminal;
    EXPECT_NE(terminal.find("PAUSED | Trading is paused."), std::string::npos) << terminal;
    // Beside the window, as every notice the session keeps up.
    ASSERT_EQ(host.linked_warnings.size(), 2u);
    // These messages go to the linked warnings beside the window. The list of ordinary notices
    // must stay empty, or the user would see the same message twice.
    EXPECT_TRUE(host.notices.empty());
    EXPECT_TRUE(host.linked_warnings[0]->destroyed) << "the earlier notice of that title stayed open";
    EXPECT_FALSE(host.linked_warnings[1]->destroyed);
    EXPECT_EQ(host.linked_warnings[1]->hold, WarningHold::beside_window);
    ops.withdraw_notice("Trade Settings Not Applied");
    EXPECT_TRUE(host.linked_warnings[1]->destroyed) << "the withdrawn notice stayed open";
    ops.withdraw_notice("Trade Settings Not Applied");  // none open: nothing
}

// At Stop, at the session's end and once Resume is pressed, the notices that ask for a Resume go: a
// pause's notice and the reconciliation pause's alert close; a notice that asks for nothing stays.
TEST_F(TradingGuiTest, TheNoticesThatAskForAResumeCloseWhenTheWindowNoLongerOffersOne) {
    // Three ways in which the offer to resume ends, with the same three messages open each time: a
    // pause, a plain piece of information and the reconciliation alert. The first and the third
    // must close, and the second must stay.
    for (const char* at : {"at Stop", "at the session's end", "at Resume"}) {
        SCOPED_TRACE(at);
        host.notices.clear();
        // The host is shared by the three rounds, so its lists are emptied to make the indexes 0,
        // 1 and 2 below mean this round's messages.
        host.linked_warnings.clear();
        auto gui = make("kelda");
        TradingCycleView& view = trading_cycle_view(*gui);
        testing::internal::CaptureStdout();
        view.window.placement.tell_user("Amount Not in Dollars", "Switch it, then press Resume.", true);
        view.window.placement.tell_user("Trade Settings Not Applied", "No order was placed.", false);
        (void)testing::internal::GetCapturedStdout();
        view.window.settlement.show_warning_with_link(TRADE_RECONCILIATION_PAUSE_TITLE, "Click Resume.");
        // Compared as a string_view because == on two char pointers would compare addresses and
        // not the text.
        if (at == std::string_view("at Stop")) {
            _sync_stop_requested_controls(*gui);
        } else if (at == std::string_view("at Resume")) {
            // The button toggles, so the window has to be paused first for the press to mean
            // Resume.
            gui->is_paused = true;
            toggle_pause_resume(*gui);
            EXPECT_FALSE(gui->is_paused.load());
        } else {
            _restore_inputs_after_trading_session(*gui);
        }
        ASSERT_EQ(host.linked_warnings.size(), 3u);
        EXPECT_TRUE(host.linked_warnings[0]->destroyed) << "the pause's notice stayed open";
        EXPECT_FALSE(host.linked_warnings[1]->destroyed) << "a notice that asks for nothing was closed";
        EXPECT_TRUE(host.linked_warnings[2]->destroyed) << "the reconciliation pause's alert stayed open";
    }
}

// The session values the window and the cycle engine both name are one value: what the engine
// writes mid-session (after the view was loaded) the window reads at once, and the other way round.
TEST_F(TradingGuiTest, TheWindowAndTheEngineShareTheirSessionValues) {
    // Each case writes a value on one side and reads it on the other straight away, with no
    // loading or refreshing in between, so a side that kept its own copy would show the old value.
    auto gui = make("kelda");
    TradingCycleView& view = trading_cycle_view(*gui);
    view.load_from_gui();
    TradingLoopWindow& w = view.window;
    struct Case {
        const char* name;
        std::function<void()> write;
        std::function<bool()> seen;
    };
    // The order of the cases matters because they share one window. The journal case expects the
    // Slide style and the custom period that the Start case before it has set, and the last case
    // changes the style to Confluence.
    const std::vector<Case> cases = {
        {"starting balance text", [&] { w.balance = "100.00"; }, [&] { return gui->balance == "100.00"; }},
        {"broker balance", [&] { w.broker_balance = 101.84; }, [&] { return gui->broker_balance == 101.84; }},
        {"broker balance delta", [&] { w.broker_balance_delta = 0.0; },
         [&] { return gui->broker_balance_delta == 0.0; }},
        {"target balance", [&] { w.direction.target_balance = 51.0; }, [&] { return gui->target_balance == 51.0; }},
        {"current profit", [&] { gui->current_profit = 1.84; }, [&] { return w.direction.current_profit == 1.84; }},
        {"preserved Slide direction", [&] { w.direction.slide_whipsaw_preserved_direction = "put"; },
         [&] { return gui->slide_whipsaw_preserved_direction == "put"; }},
        {"confluence fallback", [&] { gui->confluence_fallback_direction = "call"; },
         [&] { return w.direction.confluence_fallback_direction == "call"; }},
        {"order under placement", [&] { w._active_balance_lifecycle = SettlementCycle(Json{{"trade_id", "S:1"}}); },
         [&] { return gui->_active_balance_lifecycle && gui->_active_balance_lifecycle->get("trade_id") == "S:1"; }},
        {"observed asset", [&] { gui->session_market_observation_asset = "EURUSD_OTC"; },
         [&] { return w.session_market_observation_asset == "EURUSD_OTC"; }},
        // The Start's commit writes the style and the session's period table (Slide with a custom
        // 90 s expiry): the engine's Slide threshold and the whipsaw candle take the custom period.
        {"style and period table at Start",
         [&] {
             // One minute and 30 seconds give 60 + 30 = 90, stored in the session's table as
             // "00:01:30" with 90. The check then expects the loss threshold 2 and a whipsaw
             // candle of 90.0 seconds, both taken from that entry.
             gui->custom_time_enabled_var.set(true);
             gui->custom_time_minutes_var.set("01");
             gui->custom_time_seconds_var.set("30");
             send_to_file_and_env(*gui, 1);
             gui->time_period = CUSTOM_TIME_PERIOD_KEY;
         },
         [&] {
             return w.trade_style == "Slide" && w.direction.trade_style == "Slide" &&
                    w.time_periods.value(CUSTOM_TIME_PERIOD_KEY, Json()) == Json::array({"00:01:30", 90}) &&
                    get_slide_loss_switch_threshold(load_direction_view(w)) == 2 &&
                    w.direction.operations.get_whipsaw_trade_seconds() == 90.0;
         }},
        // The cycle journal's record takes the style and the counters from the window.
        {"journal record's window values",
         [&] {
             w.num_losses = 2;
             w.num_cons_losses = 1;
             w.martingale_steps = 3;
             w.starting_trade_capital = 50.0;
         },
         [&] {
             const Json entry = build_trade_journal_entry(Json{{"trade_session_id", "S"}}, *gui);
             return entry["trading_style"] == "Slide" && entry["num_losses"] == 2 && entry["num_cons_losses"] == 1 &&
                    entry["martingale_step"] == 3 && entry["starting_trade_capital"] == 50.0 &&
                    entry["time_period"] == CUSTOM_TIME_PERIOD_KEY;
         }},
        // The Oscillate Start's draw is the first order's direction.
        {"first direction at Start", [&] { initialize_first_trade_direction(*gui, 0); },
         [&] { return w.trade_type == "put" && w.direction.trade_type == "put"; }},
        // The entry gate's direction is the one the placement presses, and the outcome's next
        // direction the one the next gate starts from.
        {"entry gate's direction", [&] { w.direction.trade_type = "call"; },
         [&] { return w.trade_type == "call" && gui->trade_type == "call"; }},
        {"outcome's next direction", [&] { w.trade_type = "put"; },
         [&] { return w.direction.trade_type == "put" && gui->trade_type == "put"; }},
        {"Confluence threshold at Start",
         [&] {
             configure_settings_switches([] { return true; }, [](const std::string&) { return true; },
                                         [] { return false; }, [](const std::string&) { return true; });
             // With the automatic mode off, the typed value is used: "75" is a percentage and
             // becomes 0.75 in the engine. The switches are replaced just for this call and set
             // back to empty functions after it.
             gui->confluence_auto_mode_var.set(false);
             gui->confluence_confidence_threshold_var.set("75");
             send_to_file_and_env(*gui, 2);
             configure_settings_switches({}, {}, {}, {});
         },
         [&] { return w.trade_style == "Confluence" && w.direction.confluence_confidence_threshold == 0.75; }},
    };
    // Fixes the draw for the first direction, so the Oscillate case has one known outcome: false
    // gives "put".
    set_first_direction_source([] { return false; });
    for (const Case& c : cases) {
        c.write();
        EXPECT_TRUE(c.seen()) << c.name;
    }
    // The source is set outside the window and would stay fixed for tests that run later in the
    // same process, so a random draw is put back.
    set_first_direction_source([] { return std::random_device{}() % 2 == 0; });
    // One value, not copies.
    EXPECT_EQ(&gui->trade_style, &w.direction.trade_style);
    // Equal addresses mean that there is one object under two names, which a comparison of the
    // values could not tell from two copies that happen to agree.
    EXPECT_EQ(&gui->trade_type, &w.direction.trade_type);
    EXPECT_EQ(&gui->time_periods, &w.direction.time_periods);
    EXPECT_EQ(&gui->confluence_confidence_threshold, &w.direction.confluence_confidence_threshold);
    // The reset clears them for both.
    gui->_session_values_reset = false;
    // The flag is lowered just before because a new window counts as already reset. One call must
    // then empty the values as the engine sees them too, so nothing of a finished session leaks
    // into the next.
    reset_trading_session_values(*gui, "completed");
    EXPECT_FALSE(w.balance);
    EXPECT_FALSE(w.broker_balance);
    EXPECT_FALSE(w.direction.target_balance);
    EXPECT_TRUE(w.direction.slide_whipsaw_preserved_direction.is_null());
    EXPECT_TRUE(w.direction.confluence_fallback_direction.is_null());
    EXPECT_FALSE(w.direction.trade_style);
    EXPECT_TRUE(w.direction.trade_type.is_null());
}

// --- terminal tests ---

TEST_F(TradingGuiTest, TheTerminalTestsQueueTheirNotice) {
    // Follows the tests that end a session by its money. They return their answer at once and put
    // the notice in the queue, so the host shows it when the timers are next fired.
    auto gui = make();
    gui->trade_capital = 100.0;
    gui->target_profit = 10.0;
    gui->current_balance = 112.5;
    gui->trade_amount = 1.0;
    gui->bot_type = "demo";  // no page refresh
    // The target is the capital plus the wanted profit, 100 + 10 = 110. The balance of 112.5 has
    // passed it, and the profit is 112.5 - 100 = 12.5.
    EXPECT_TRUE(check_trade_status(*gui));
    EXPECT_EQ(gui->target_balance, 110.0);
    EXPECT_EQ(gui->current_profit, 12.5);
    host.fire_timers();
    EXPECT_TRUE(std::find(host.calls.begin(), host.calls.end(),
                          "status Session Result / Congratulations! / Target profit reached / Profit: $12.50") !=
                host.calls.end());
    EXPECT_TRUE(gui->is_idle);
    EXPECT_EQ(*slept, 1.0);  // the human pause after OK

    // Below the stake and above the target: only the capital notice.
    host.calls.clear();
    // The balance of 112.5 is below the new stake of 200 and above the target of 110 at the same
    // time. Running out of capital is decided first, so that one notice appears, and the loss
    // counter goes from 2 to 0.
    gui->trade_amount = 200.0;
    gui->num_losses = 2;
    EXPECT_TRUE(check_trade_status(*gui));
    EXPECT_EQ(gui->num_losses, 0);
    host.fire_timers();
    EXPECT_EQ(host.calls, (std::vector<std::string>{
                              "status Session status / Session Ended / Out of Trade Capital / Profit: $0.00"}));

    // A session that lost 42.43 of its 50 says so at its end, even once its values are reset
    // before the notice shows.
    host.calls.clear();
    gui->starting_trade_capital = 50.0;
    gui->current_balance = 7.57;
    gui->trade_amount = 10.0;
    // 7.57 is too little for a stake of 10, and 50 - 7.57 = 42.43 is the loss. The line is worked
    // out now, while the values are there; they are cleared before the timer fires and the notice
    // still has the amount.
    EXPECT_TRUE(loss_status(*gui));
    gui->current_balance.reset();
    gui->starting_trade_capital.reset();
    host.fire_timers();
    EXPECT_EQ(host.calls, (std::vector<std::string>{
                              "status Session status / Session Ended / Out of Trade Capital / Loss: $42.43"}));
    gui->current_balance = 112.5;

    // starting_trade_capital wins over trade_capital; none of the three gives false.
    gui->trade_amount = 1.0;
    // The target is now 120 + 10 = 130, which 112.5 does not reach. Measured from the trade
    // capital of 100 it would be 110 and count as a win, so the result shows which of the two was
    // used.
    gui->starting_trade_capital = 120.0;
    EXPECT_FALSE(win_status(*gui));
    // Without a balance there is nothing to compare, so the check answers false and does not treat
    // the absent value as 0, which would end the session as out of capital.
    gui->current_balance.reset();
    EXPECT_FALSE(check_trade_status(*gui));
}

// Within a run of several sessions the notice can be held back. The test for lost capital still
// answers true, so the session ends, but nothing is shown and the status stays resumed and does
// not turn idle.
TEST_F(TradingGuiTest, ASuppressingSessionRunQueuesANoticeThatShowsNothing) {
    auto gui = make();
    BoundDouble suppress("session_run_suppress_terminal_message", [](TradingGUI&, GuiArgs&) -> std::any { return true; });
    gui->current_balance = 0.0;
    trade_status_resume(*gui);
    EXPECT_TRUE(loss_status(*gui));
    host.fire_timers();
    EXPECT_TRUE(host.calls.empty());
    EXPECT_TRUE(gui->is_resumed);
}

// FAIL is reached if the guard lets the call through. An exception of another type is not caught
// here and fails the test by itself.
TEST_F(TradingGuiTest, TheDemoGuardNeedsABrowser) {
    auto gui = make();
    try {
        enforce_demo_trade_mode(*gui);
        FAIL();
    } catch (const VarnixRuntimeError& error) {
        EXPECT_STREQ(error.what(), DEMO_NEEDS_BROWSER_MESSAGE);
    }
}

// --- popups ---

TEST_F(TradingGuiTest, PausePopupsByFlagAndTheirModes) {
    // The flag that is set decides the popup: a user's hold waits for Resume, the martingale stop
    // shows its own title and then stops, and with no flag set nothing happens.
    auto gui = make();
    int stops = 0;
    // Applies the stopped status as well as counting, because the test goes on to check the status
    // that the popup's path ends in.
    BoundDouble stop("stop_trading", [&stops](TradingGUI& g, GuiArgs&) -> std::any {
        ++stops;
        trade_status_stop(g);
        return {};
    });
    // The user's hold: after OK paused with "Resume"; goes on only after Resume.
    trade_status_hold_pause(*gui);
    std::atomic<bool> done{false};
    // The hold runs on a worker because launch_pause_status returns only after Resume, while the
    // test thread has to stay free to show the popup and press the button.
    std::thread worker([&] {
        launch_pause_status(*gui);
        done = true;
    });
    ASSERT_TRUE(host.pump_until([&] { return gui->is_paused.load(); }));
    EXPECT_EQ(host.buttons[PAUSE_RESUME_BUTTON].caption, "Resume");
    EXPECT_EQ(host.calls.back(), "pause Trading has been paused.");
    host.pump();
    // OK on the popup confirms the pause but does not end it. The worker is still waiting until
    // the button is pressed.
    EXPECT_FALSE(done);
    toggle_pause_resume(*gui);  // Resume
    ASSERT_TRUE(host.pump_until([&] { return done.load(); }));
    worker.join();
    EXPECT_TRUE(gui->is_resumed);

    // The martingale stop: the popup, then paused, then stopped.
    gui->is_auto_stopped = true;
    // Called on the test thread, since this path does not wait for a Resume. The title is set just
    // before the popup, which is why it is looked for one entry from the end.
    launch_pause_status(*gui);
    EXPECT_EQ(host.calls.back(), "pause Martingale limit reached: Trading stopped.");
    EXPECT_EQ(host.calls.at(host.calls.size() - 2), "titled Trading Stopped");
    EXPECT_EQ(stops, 1);
    EXPECT_TRUE(gui->is_stopped);
    // The session ends at the limit, not by a Stop the user pressed.
    gui->session_stop_reason = "interrupted";
    gui->_stop_trading_requested = true;
    // The martingale limit outranks both the stop reason stored above and the request flag, so the
    // session is recorded under what really ended it.
    EXPECT_EQ(session_stop_cause(*gui), std::optional<std::string>("martingale_limit"));

    // None set: nothing.
    host.calls.clear();
    launch_pause_status(*gui);
    EXPECT_TRUE(host.calls.empty());
}

// The second request is made from inside the first popup. It brings the open one forward, which
// the host records as "raise", and leaves the status alone; the pause begins when the first popup
// is answered.
TEST_F(TradingGuiTest, ASecondPauseRequestWhileThePopupIsOpenChangesNothing) {
    auto gui = make();
    trade_status_resume(*gui);
    bool status_during_second = false;
    host.while_pause_popup_open = [&] {
        host.while_pause_popup_open = nullptr;
        show_pause_popup(*gui, "Trading has been paused.");
        // Read right after the second request has returned and before the first popup is closed,
        // so it shows that the nested call did not set the paused status early.
        status_during_second = gui->is_resumed.load();
    };
    show_pause_popup(*gui, "Trading has been paused.");
    EXPECT_TRUE(status_during_second);
    EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "pause Trading has been paused."), 1);
    EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "raise pause Trading has been paused."), 1);
    EXPECT_TRUE(gui->is_paused);
}

// Status windows share the rule of the pause popup: a second call for one that is open raises it
// and returns. The human pause that follows OK belongs to the first call alone.
TEST_F(TradingGuiTest, StatusWindowsTextsAndTheOpenOneComesForwardWithoutTheWait) {
    auto gui = make();
    EXPECT_EQ(profit_line(12.5), "Profit: $12.50");
    // The sign is decided after rounding to cents: -0.004 rounds to 0.00 and is reported as a
    // profit of $0.00, while -1.0 becomes a loss written without a minus sign.
    for (const auto& [result, line] : std::vector<std::pair<double, std::string>>{
             {12.5, "Profit: $12.50"}, {0.0, "Profit: $0.00"}, {-0.004, "Profit: $0.00"},
             {-42.43, "Loss: $42.43"}, {-1.0, "Loss: $1.00"}}) {
        EXPECT_EQ(session_result_line(result), line) << result;
    }
    host.while_status_window_open = [&] {
        host.while_status_window_open = nullptr;
        const double before = *slept;
        display_target_profit_reached(*gui, 12.5);
        EXPECT_EQ(*slept, before);  // no human pause for the raised one
    };
    display_target_profit_reached(*gui, 12.5);
    EXPECT_EQ(host.calls, (std::vector<std::string>{
                              "status Session Result / Congratulations! / Target profit reached / Profit: $12.50",
                              "raise status Session Result / Congratulations! / Target profit reached / Profit: $12.50"}));
    host.calls.clear();
    // No starting capital and no balance are set yet, so the result reads as $0.00. The second
    // argument makes the first window one that does not hold up its caller, and the host marks
    // this in the recorded text.
    zero_balance(*gui, true);
    out_of_recovery_fund_GUI(*gui);
    out_of_stake_fund(*gui);
    EXPECT_EQ(host.calls,
              (std::vector<std::string>{
                  "status Session status / Session Ended / Out of Trade Capital / Profit: $0.00 (non-blocking)",
                  "status Trade Status / Trade Ended! / Out of Recovery Fund / Profit: $0.00",
                  "status Session Result / Trade Ended! / Out of Stake Fund / Profit: $0.00"}));
    // Each says the session's own result.
    host.calls.clear();
    gui->starting_trade_capital = 50.0;
    gui->current_balance = 7.57;
    // The same three windows again, now with 7.57 left of 50: 7.57 - 50 = -42.43, shown as a loss
    // in each of them.
    zero_balance(*gui, true);
    out_of_recovery_fund_GUI(*gui);
    out_of_stake_fund(*gui);
    EXPECT_EQ(host.calls,
              (std::vector<std::string>{
                  "status Session status / Session Ended / Out of Trade Capital / Loss: $42.43 (non-blocking)",
                  "status Trade Status / Trade Ended! / Out of Recovery Fund / Loss: $42.43",
                  "status Session Result / Trade Ended! / Out of Stake Fund / Loss: $42.43"}));
}

// Sova and Kelda have a martingale too (Stack Method and the Disable Martingale switch); only the
// limit and its action are Zimra's rows, so theirs read as the kept initial values.
TEST_F(TradingGuiTest, TheSessionStartLineNamesTheMartingaleOfEachPlan) {
    struct Case {
        const char* plan;
        bool disabled;
        std::optional<double> limit;
        const char* action;
        const char* martingale;
    };
    // An absent limit and a limit of 0 both read as Unlimited, as sova and kelda show, while
    // zimra's 3.0 is printed as 3. When the martingale is disabled, the method, limit and action
    // are left out altogether.
    for (const Case& c : {Case{"kelda", false, 0.0, "STOP", "Martingale: ON (Tolka, limit Unlimited, STOP)"},
                          Case{"kelda", true, 0.0, "STOP", "Martingale: OFF"},
                          Case{"sova", false, std::nullopt, "STOP",
                               "Martingale: ON (Tolka, limit Unlimited, STOP)"},
                          Case{"zimra", false, 3.0, "Pause", "Martingale: ON (Tolka, limit 3, Pause)"}}) {
        SCOPED_TRACE(std::string(c.plan) + (c.disabled ? " disabled" : ""));
        auto gui = make(c.plan);
        gui->trade_style = "Oscillate";
        gui->time_period = "S3";
        gui->target_profit = 1.0;
        gui->starting_balance = 100.0;
        gui->trade_capital = 50.0;
        gui->base_amount = 1.0;
        gui->stack_method = "Tolka";
        gui->martingale_limit = c.limit;
        gui->martingale_action = c.action;
        gui->disable_martingale.set(c.disabled);
        testing::internal::CaptureStdout();
        print_trade_session_configuration(*gui);
        // The whole line is compared, so the order of its parts, the separators and the closing
        // line break are fixed too. Amounts are printed with a decimal, 50.0 and not 50, and the
        // period is given by its key and in seconds.
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  std::string("[VARNIX] SESSION STARTED | Style: Oscillate | Duration: S3 (3 seconds) | "
                              "Target: 1.0 | Balance: 100.0 | Capital: 50.0 | Base: 1.0 | ") +
                      c.martingale + "\n");
    }
}

// The window was resumed before the warning and is active afterwards, so a warning does not return
// to the earlier status by itself; trading has to be started or resumed again.
TEST_F(TradingGuiTest, ShowWarningPassesThroughIdleToActive) {
    auto gui = make();
    trade_status_resume(*gui);
    show_warning(*gui, "Invalid Input", "too high");
    EXPECT_EQ(host.calls, (std::vector<std::string>{"warning Invalid Input / too high"}));
    EXPECT_TRUE(gui->is_active);
}

}  // namespace
}  // namespace varnix
