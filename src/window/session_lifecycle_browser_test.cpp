// The trade session's lifecycle on the real window controller (test host) over the fake platform,
// with real journal files and a scripted worker body in place of the trading loop's execute_trade.
#include "window/session_lifecycle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "browser/pageclient/page_client_component.hpp"
#include "foundation/defaults.hpp"
#include "foundation/money_text.hpp"
#include "foundation/runtime_identity.hpp"
#include "foundation/test_scaffold.hpp"
#include "journal/journal_store.hpp"
#include "page/page_components.hpp"
#include "tests/fake_platform/fake_platform_suite.hpp"
#include "trading/cycle/reconciliation_pause.hpp"
#include "trading/session/payout_gate.hpp"
#include "trading/session/session_console.hpp"
#include "trading/session/session_run.hpp"
#include "window/bound_operation.hpp"
#include "window/gui_status_controls.hpp"
#include "window/lifecycle_test_dependencies.hpp"
#include "window/test_window_host.hpp"
#include "window/trading_cycle_view.hpp"
#include "window/trading_gui.hpp"

namespace varnix::test {
namespace {

using Json = nlohmann::ordered_json;
using testing_support::ScopedEnv;
using testing_support::TempFolder;
using testing_support::events_of;

using Bound = BoundOperation;

// What the Settings window's switch on would give: the configuration from the form's values.
GuiOperation configuration_with_feature_on() {
    // Each call parses the form's four settings texts afresh, so a test sets the mode and the
    // count first and the next start reads them. Bound in place of
    // session_run_configuration_from_gui, it goes round the fallback to a single session that
    // applies while the Settings feature is off.
    return [](TradingGUI& gui, GuiArgs&) -> std::any {
        return session_run_configuration_from_values(gui.session_run_mode_var.get(), gui.session_run_count_var.get(),
                                                     gui.session_run_win_target_var.get(),
                                                     gui.session_run_loss_limit_var.get());
    };
}

// The test's own thread plays the UI thread: it gives the commands, pumps the host and runs queued
// tasks through drain(), while a scripted body runs on the session's real worker. `mutex` guards
// form_calls and observation_stops because finalisation can reach their hooks from the worker.
// What the restoration does to the form shows once the queue has been drained.
class SessionLifecycle : public FakePlatformSuite {
protected:
    void SetUp() override {
        FakePlatformSuite::SetUp();
        PageComponents components;
        components.client = make_page_client_component();
        register_page_components(components);
        // The suite owns the browser, so the window's shared pointer gets a deleter that does
        // nothing; a normal one would destroy an object that the suite still holds.
        gui = std::make_shared<TradingGUI>(host, std::shared_ptr<BrowserSession>(&browser(), [](BrowserSession*) {}),
                                           "kelda");
        // This check answers true throughout, so a continuation that does not start in these tests
        // was held back by something else, such as the pause in the run test.
        gui->session_run_readiness_check = [] { return true; };
        // Starting from the defaults keeps every seam set, which configure_lifecycle_dependencies
        // insists on. The journal, the operational log and the session ids therefore stay real,
        // and the tests can read actual records.
        auto d = default_lifecycle_dependencies();
        d.start_session_market_observation = [this](TradingGUI&) { ++observation_starts; };
        d.stop_session_market_observation = [this](TradingGUI&, const std::string& reason) {
            // Finalisation runs on the worker at a session's normal end but on the test's thread
            // when a start fails, so this hook can be entered from either one.
            std::lock_guard guard(mutex);
            observation_stops.push_back(reason);
        };
        d.get_starting_trade_capital = [](TradingGUI& g) {
            return g.starting_trade_capital ? g.starting_trade_capital : g.trade_capital;
        };
        d.get_market_stability_history = [](TradingGUI&) { return Json::array(); };
        // Keeping just the phase lets a test compare the whole vector, which shows both where the
        // error came from and that it was reported once.
        d.show_user_error = [this](std::exception_ptr, TradingGUI&, const std::string& phase,
                                   const std::optional<std::string>&) { user_errors.push_back(phase); };
        configure_lifecycle_dependencies(d);
        // The Oscillate draw is fixed to "call", so no test depends on chance, and a direction
        // that was drawn again by mistake can be told from a kept "put".
        set_first_direction_source([] { return true; });
    }
    // The order matters. The stop request ends a body that sits in wait_for_stop, and the worker
    // has to be gone before the window it works on is released.
    void TearDown() override {
        if (gui) {
            stop_trading(*gui);
            wait_worker();
        }
        gui.reset();
        // The seams set above capture this fixture, so they are replaced before it is destroyed; a
        // later call through them would otherwise reach a dead object.
        configure_lifecycle_dependencies(quiet_lifecycle_dependencies());
        register_page_components(PageComponents{});
    }

    // The worker body: `script` runs in place of execute_trade.
    Bound worker(std::function<std::any(TradingGUI&)> script) {
        // trading_loop looks execute_trade up by name, so binding that name swaps the trading body
        // alone. The start, the finalisation and the clearing of the handle around it remain the
        // real code under test.
        return Bound("execute_trade", [script = std::move(script)](TradingGUI& g, GuiArgs&) { return script(g); });
    }
    // Holds the session open until a stop request clears is_running. A test using it must stop the
    // session itself or leave that to TearDown.
    static std::any wait_for_stop(TradingGUI& g) {
        while (g.is_running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return std::string();
    }
    void wait_worker() {
        // load() hands out its own shared pointer, so the thread object stays valid here even if
        // the worker clears the window's handle during the join. The poll below then waits for
        // that clearing, which is what a next Start depends on. A timeout is not reported here;
        // the expectations after the call show it.
        if (const auto thread = gui->trading_thread.load()) thread->join(20);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (gui->trading_thread.load() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // Runs the queued window tasks as the pump would (UI thread).
    int drain() {
        // The loop runs until the queue is empty, so a task queued by another task is run in the
        // same call.
        int ran = 0;
        while (auto task = gui->queue.get_nowait()) {
            task->run();
            ++ran;
        }
        return ran;
    }
    // Reads the records of every session in the test's data folder, so counts add up over a test:
    // two sessions that both ended give two "session_ended" records. A record without an event
    // name is passed over.
    std::vector<Json> journal(const std::string& event) {
        std::vector<Json> out;
        for (auto& record : read_trade_journal_entries()) {
            if (record.value("journal_event", "") == event) out.push_back(record);
        }
        return out;
    }
    // The form's Qt operations, recorded.
    std::vector<std::unique_ptr<Bound>> record_form_calls() {
        // The returned vector owns the four bindings, so a test keeps it in a local for as long as
        // the recorders should stand in for the real form operations.
        std::vector<std::unique_ptr<Bound>> bound;
        for (const char* name : {"disable_inputs_during_trade", "enable_inputs_after_trade", "collapse_gui",
                                 "sync_compact_controls"}) {
            bound.push_back(std::make_unique<Bound>(name, [this, name](TradingGUI&, GuiArgs&) -> std::any {
                std::lock_guard guard(mutex);
                form_calls.push_back(name);
                return {};
            }));
        }
        return bound;
    }
    // The continuation retries armed (the queue pump's own 100 ms timer aside).
    int retries_armed() {
        // Counting the timers armed with 500 ms tells the continuation's retries from the queue
        // pump's timer, which is armed on the same host.
        const auto armed = host.armed_timers();
        return static_cast<int>(std::count(armed.begin(), armed.end(), SESSION_RUN_RETRY_MS));
    }
    int form_count(const std::string& name) {
        std::lock_guard guard(mutex);
        return static_cast<int>(std::count(form_calls.begin(), form_calls.end(), name));
    }

    TempFolder data;
    // Declared after `data` because its initialiser reads that folder's path. Members are
    // destroyed in reverse, so the variable's guard also goes before the folder it points to.
    ScopedEnv data_root{"VARNIX_APP_DATA_DIR", data.path().string()};
    ScopedEnv bot_type_env{"BOT_TYPE", std::nullopt};
    // Declared before `gui`, which is built on it, so the host still exists while the window is
    // destroyed.
    TestWindowHost host;
    std::shared_ptr<TradingGUI> gui;
    std::mutex mutex;
    std::atomic<int> observation_starts{0};
    std::vector<std::string> observation_stops;
    std::vector<std::string> user_errors;
    std::vector<std::string> form_calls;
};

TEST_F(SessionLifecycle, StartJournalsBeforeTheWorkerAndStopTwiceEndsOnce) {
    const auto form = record_form_calls();
    std::atomic<bool> journalled_first{false};
    std::atomic<bool> entered{false};
    const auto body = worker([&](TradingGUI& g) {
        // The read happens inside the worker body because a look at the journal after the start
        // could not show the order. Exactly one record, "session_started", at this moment proves
        // that the start had written it before the body ran.
        const auto started = read_trade_journal_entries(*g.trade_session_id);
        journalled_first = started.size() == 1 && started[0]["journal_event"] == "session_started";
        entered = true;
        return wait_for_stop(g);
    });
    // 85 percent must come out as the fraction 0.85 below. It differs from the default fraction of
    // 0.92, so a gate that ignored the form would be noticed.
    gui->payout_alert_threshold_var.set("85");
    start_call(*gui);
    ASSERT_TRUE(host.pump_until([&] { return entered.load(); }));
    EXPECT_TRUE(journalled_first);
    EXPECT_TRUE(gui->is_running);
    EXPECT_TRUE(gui->is_resumed);
    EXPECT_EQ(form_count("disable_inputs_during_trade"), 1);
    EXPECT_EQ(form_count("collapse_gui"), 1);
    ASSERT_TRUE(gui->payout_decision_state);
    EXPECT_DOUBLE_EQ(gui->payout_decision_state->configured_threshold, 0.85);
    EXPECT_EQ(events_of("trade_session_requested").size(), 1u);
    EXPECT_EQ(observation_starts, 1);
    // Copied now because finalisation clears the window's id; the journal and log checks after the
    // end need the value.
    const std::string session = *gui->trade_session_id;
    EXPECT_EQ(session.size(), 32u);

    EXPECT_TRUE(stop_trading(*gui));
    const auto queued = gui->queue.qsize();
    EXPECT_FALSE(stop_trading(*gui));
    EXPECT_EQ(gui->queue.qsize(), queued);
    wait_worker();
    const auto ended = journal("session_ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0]["stop_reason"], "interrupted");
    EXPECT_EQ(ended[0]["trade_session_id"], session);
    EXPECT_FALSE(gui->trade_session_id);
    // The worker does not touch the form. It queues the restoration, so the inputs are given back
    // and the stopped status is set for good once the UI thread has run the queue.
    drain();
    EXPECT_EQ(form_count("enable_inputs_after_trade"), 1);
    EXPECT_TRUE(gui->is_stopped);
    EXPECT_EQ(events_of("trade_loop_finished").size(), 1u);
    // The window's own id is already empty at this point, yet the event has to name the session
    // that ended.
    EXPECT_EQ(events_of("trade_loop_finished")[0]["trade_session_id"], session);
    // The worker's lines carry its whole name, though the OS holds it cut to 15 characters.
    ASSERT_EQ(events_of("trade_loop_started").size(), 1u);
    EXPECT_EQ(events_of("trade_loop_started")[0]["thread"], TRADING_LOOP_THREAD_NAME);
}

// Stop with an order open: the worker settles it before the session ends. Until then the window
// shows the session stopping, offers no Start, and a Start pressed anyway starts no second worker;
// every session that started ends in the records.
TEST_F(SessionLifecycle, AStopWithAnOrderOpenKeepsOneWorkerUntilItsOrderIsSettled) {
    const auto form = record_form_calls();
    std::atomic<int> bodies{0};
    std::atomic<bool> entered{false};
    std::atomic<bool> settle{false};
    const auto body = worker([&](TradingGUI& g) {
        ++bodies;
        // The record goes straight to the session's list of open orders without a real submission.
        // From here the session counts "order-1" as open until a closing record with the same
        // trade id arrives.
        note_journalled_order(g, Json{{"journal_event", "trade_submitted"}, {"trade_id", "order-1"}});
        entered = true;
        while (!settle.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // result_verified has to be true for this record to close the order; an unverified
        // completion would not count as a proven result.
        note_journalled_order(g, Json{{"journal_event", "cycle_completed"}, {"trade_id", "order-1"},
                                      {"result_verified", true}});
        return std::any(std::string());
    });
    start_call(*gui);
    ASSERT_TRUE(host.pump_until([&] { return entered.load(); }));
    // Kept so that the later comparison shows that the rejected Start left the same worker in
    // place and did not put a new one in its handle.
    const auto first_worker = gui->trading_thread.load();
    const std::string first_session = *gui->trade_session_id;
    // The request is accepted at once, but the body ignores is_running and waits for `settle`.
    // That keeps the session between its stop request and its finalisation for the checks that
    // follow.
    EXPECT_TRUE(stop_trading(*gui));
    drain();
    EXPECT_TRUE(gui->is_stopping);
    EXPECT_TRUE(gui->is_stopped) << "the worker's waits end on the stopped status";
    EXPECT_EQ(open_order_count(*gui), 1u);
    for (const char* name : {START_TRADE_BUTTON, STOP_BUTTON, PAUSE_RESUME_BUTTON}) {
        EXPECT_FALSE(host.buttons[name].enabled) << name;
    }
    // A status the settling order passes through offers no Start either.
    trade_status_active(*gui);
    EXPECT_FALSE(host.buttons[START_TRADE_BUTTON].enabled);

    // The command is called directly, as if the disabled button had been got round. The stop above
    // did not go through press_stop, so the half-second rule after a press on Stop plays no part,
    // and the refusal comes from the worker that is still alive.
    start_call(*gui);
    EXPECT_EQ(gui->trading_thread.load(), first_worker);
    EXPECT_EQ(gui->trade_session_id, first_session);
    EXPECT_EQ(journal("session_started").size(), 1u);
    const auto rejected = events_of("trade_session_start_rejected");
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0]["data"]["reason"], "previous_session_worker_running");

    settle = true;
    wait_worker();
    drain();
    EXPECT_FALSE(gui->is_stopping);
    EXPECT_TRUE(gui->is_stopped);
    EXPECT_TRUE(host.buttons[START_TRADE_BUTTON].enabled);
    EXPECT_EQ(open_order_count(*gui), 0u);
    const auto ended = journal("session_ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0]["trade_session_id"], first_session);
    EXPECT_EQ(ended[0]["stop_reason"], "interrupted");

    // Once the worker has ended, Start starts the next session.
    settle = false;
    // `entered` is still true from the first session and proves nothing here; bodies reaching 2 is
    // what shows that the second worker runs. `settle` was set back first, or the second body
    // would pass straight through its wait.
    start_call(*gui);
    ASSERT_TRUE(host.pump_until([&] { return entered.load() && bodies.load() == 2; }));
    EXPECT_EQ(journal("session_started").size(), 2u);
    settle = true;
    stop_trading(*gui);
    wait_worker();
    EXPECT_EQ(journal("session_ended").size(), 2u);
}

TEST_F(SessionLifecycle, ASessionEndingWithOrdersOpenSaysSoInOneTerminalLine) {
    struct Case {
        const char* name;
        std::vector<Json> records;
        std::size_t open;
        std::size_t not_proven = 0;  // no longer open, their results not proven
        std::vector<std::string> reasons = {};
    };
    // The third case shows both counts at once: order "a" has a completion that is not verified,
    // so it counts as not proven with the reason "outcome_unresolved", while "b" has no result at
    // all and counts as open. The expected figures are therefore 1 and 1.
    const std::vector<Case> cases = {
        {"one open", {Json{{"journal_event", "trade_submitted"}, {"trade_id", "a"}}}, 1},
        {"one proven, one open",
         {Json{{"journal_event", "trade_submitted"}, {"trade_id", "a"}},
          Json{{"journal_event", "cycle_completed"}, {"trade_id", "a"}, {"result_verified", true}},
          Json{{"journal_event", "trade_submitted"}, {"trade_id", "b"}}},
         1},
        // Expired, its settlement tried and proving nothing: it is not proven, not still open.
        {"paused, not proven",
         {Json{{"journal_event", "trade_submitted"}, {"trade_id", "a"},
               {"expected_expiry_recorded_at", "2026-12-24T19:23:05+00:00"}},
          Json{{"journal_event", "cycle_completed"}, {"trade_id", "a"}, {"result_verified", false},
               {"trade_integrity_reason", "outcome_unresolved"},
               {"expected_expiry_recorded_at", "2026-12-24T19:23:05+00:00"}},
          Json{{"journal_event", "trade_submitted"}, {"trade_id", "b"}}},
         1, 1, {"outcome_unresolved"}},
        // Expired minutes ago with no completion recorded: not proven either.
        {"expired, no completion",
         {Json{{"journal_event", "trade_submitted"}, {"trade_id", "a"},
               {"expected_expiry_recorded_at", "2026-12-24T19:23:05+00:00"}}},
         0, 1, {""}},
        {"an attempt proven empty",
         {Json{{"journal_event", "trade_submitted"}, {"trade_id", "a"}},
          Json{{"journal_event", "submission_attempt_finalized"}, {"trade_id", "a"}}},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto body = worker([&](TradingGUI& g) {
            for (const auto& record : c.records) note_journalled_order(g, record);
            return std::any(std::string());
        });
        // Capturing starts before the session and stops after wait_worker, because the worker
        // prints these lines during finalisation, after the body has returned.
        testing::internal::CaptureStdout();
        start_call(*gui);
        wait_worker();
        const std::string out = testing::internal::GetCapturedStdout();
        drain();
        // The window stays, with its browser: the line says this window goes on looking, and
        // nothing else says where the order is looked for.
        const std::string line = "[VARNIX] " + open_orders_not_recorded_line(c.open, LookedForBy::this_window);
        // The comparison works both ways: the line must be there when the count is above zero and
        // must be missing when it is zero. A case without open orders thus also checks that
        // nothing is printed about them.
        EXPECT_EQ(out.find(line) != std::string::npos, c.open > 0) << out;
        EXPECT_EQ(out.find("still open") != std::string::npos, c.open > 0) << out;
        const std::string unproven =
            "[VARNIX] " + orders_not_proven_line(c.not_proven, c.reasons, LookedForBy::this_window);
        EXPECT_EQ(out.find(unproven) != std::string::npos, c.not_proven > 0) << out;
        EXPECT_EQ(out.find("when a trading window next opens"), std::string::npos) << out;
        EXPECT_EQ(out.find("This window goes on looking"), std::string::npos) << out;
        // Each kind of order may say once that the window goes on looking. The mixed case expects
        // 2 such phrases, one for the open order and one for the unproven one, and the last case
        // expects none.
        const std::size_t lines = (c.open > 0 ? 1 : 0) + (c.not_proven > 0 ? 1 : 0);
        std::size_t looking = 0;
        for (std::size_t at = out.find("goes on looking"); at != std::string::npos; at = out.find("goes on looking", at + 1))
            ++looking;
        EXPECT_EQ(looking, lines) << out;
        // Each such order stays the window's until its proof ends (at once: the journal holds no
        // record of it); the next case's Start goes over it as the user who starts anyway.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!gui->orders_in_flight.left_open_in_proof().empty() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(gui->orders_in_flight.left_open_in_proof().empty());
        // Both kinds end up here: in the mixed case 1 open and 1 not proven make 2 orders left
        // unproven. Accepting them afterwards empties the way for the next case's Start.
        EXPECT_EQ(gui->orders_in_flight.left_open_unproven().size(), c.open + c.not_proven);
        gui->orders_in_flight.accept_left_open_unproven();
    }
}

TEST_F(SessionLifecycle, ARefusedCommitLeavesNoSessionBehind) {
    const auto form = record_form_calls();
    std::atomic<int> bodies{0};
    const auto body = worker([&](TradingGUI&) {
        ++bodies;
        return std::any(std::string());
    });
    // A successful start sets the resumed status, so the value from before is kept to show that a
    // refused start has left it alone.
    const bool status_before = gui->is_resumed;
    gui->payout_alert_threshold_var.set("");
    start_call(*gui);
    EXPECT_NE(std::find(host.calls.begin(), host.calls.end(),
                        "warning Invalid Trade Settings / Payout Threshold must be between 1 and 100 percent."),
              host.calls.end());
    // The refusal has to come before the first lasting step. The checks cover every trace a
    // half-made start could leave: the journal, the worker's handle, the session id, the run, the
    // running flag and the form.
    EXPECT_TRUE(read_trade_journal_entries().empty());
    EXPECT_FALSE(gui->trading_thread.load());
    EXPECT_FALSE(gui->trade_session_id);
    EXPECT_FALSE(gui->session_run.load());
    EXPECT_FALSE(gui->is_running);
    EXPECT_EQ(gui->is_resumed, status_before);
    EXPECT_EQ(form_count("disable_inputs_during_trade"), 0);
    EXPECT_EQ(bodies, 0);
}

TEST_F(SessionLifecycle, AFailureAfterTheJournalWriteEndsTheSessionProperly) {
    const auto form = record_form_calls();
    // A copy of the dependencies in force, with one seam replaced, keeps the fixture's other hooks
    // working and still satisfies the rule that every seam is set.
    auto d = lifecycle_dependencies();
    d.thread_factory = [](std::function<void()>, bool, const std::string&) -> std::shared_ptr<TradingThread> {
        // This is the error std::thread itself raises when the system cannot give it another
        // thread. By then "session_started" is in the journal, so the start may not simply back
        // out; it has to write the matching end.
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    configure_lifecycle_dependencies(d);
    start_call(*gui);
    const auto ended = journal("session_ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0]["stop_reason"], "interrupted");
    EXPECT_FALSE(gui->is_running);
    EXPECT_FALSE(gui->trade_session_id);
    EXPECT_TRUE(gui->is_stopped);
    // Neither drain() nor a pump comes before this check, so the form must already have been given
    // back when start_call returns.
    EXPECT_EQ(form_count("enable_inputs_after_trade"), 1);
    EXPECT_NE(std::find(observation_stops.begin(), observation_stops.end(), "session_finalizing"),
              observation_stops.end());
}

TEST_F(SessionLifecycle, StopWithOnlyARunBoundFinishesTheRunAtOnce) {
    const auto form = record_form_calls();
    // Binds a run with no session and no worker, the state between two sessions of a run. No
    // finalisation on a worker will follow, so the stop itself must finish the run.
    gui->session_run = create_session_run(gui->runtime_id, SessionRunConfiguration("manual_stop"), "t");
    EXPECT_TRUE(stop_trading(*gui));
    EXPECT_FALSE(gui->session_run.load()->active());
    EXPECT_EQ(gui->session_run.load()->final_reason(), "user_stopped_session_run");
    EXPECT_TRUE(gui->session_run.load()->ended_at());
    drain();
    EXPECT_EQ(form_count("enable_inputs_after_trade"), 1);
    // The run is no longer active, so there is nothing left to stop: the call returns false and
    // adds no second "session_run_finished" event.
    EXPECT_FALSE(stop_trading(*gui));
    EXPECT_EQ(events_of("session_run_finished").size(), 1u);
}

TEST_F(SessionLifecycle, RacingFinalisationsWriteOneEndAndOneRunRecord) {
    const auto form = record_form_calls();
    std::atomic<bool> go{false};
    std::atomic<bool> entered{false};
    const auto body = worker([&](TradingGUI&) {
        entered = true;
        while (!go.load()) std::this_thread::yield();
        return std::any(std::string("completed"));
    });
    start_call(*gui);
    ASSERT_TRUE(host.pump_until([&] { return entered.load(); }));
    go = true;
    // The test's thread and the worker now both try to finalise, with different reasons, and
    // either may win. That is why the checks below count records and say nothing about which
    // reason was written.
    finish_trading_session(*gui, "application_closed", false);
    wait_worker();
    EXPECT_EQ(journal("session_ended").size(), 1u);
    EXPECT_EQ(events_of("session_run_session_recorded").size(), 1u);
}

TEST_F(SessionLifecycle, ASetupRefusedByTheWorkerStillEndsTheSessionAndItsRun) {
    const auto form = record_form_calls();
    const auto body = worker([](TradingGUI&) { return std::any(std::string("interrupted")); });
    start_call(*gui);
    // The handle is cleared at the very end of the worker, so once it is empty the finalisation is
    // over and its records can be read without a further wait.
    ASSERT_TRUE(host.pump_until([&] { return !gui->trading_thread.load(); }));
    const auto ended = journal("session_ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0]["stop_reason"], "interrupted");
    const auto recorded = events_of("session_run_session_recorded");
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0]["data"]["session_stop_reason"], "interrupted");
    // Setup never read a balance: no summary.
    EXPECT_TRUE(events_of("trade_session_summary").empty());
}

TEST_F(SessionLifecycle, AFailingWorkerIsShownOnceAndEndsInterrupted) {
    const auto form = record_form_calls();
    const auto body = worker([](TradingGUI&) -> std::any { throw std::runtime_error("page went away"); });
    start_call(*gui);
    ASSERT_TRUE(host.pump_until([&] { return !gui->trading_thread.load(); }));
    // The error is raised on the worker but shown on the UI thread, so user_errors is filled when
    // the queued task runs here.
    drain();
    EXPECT_EQ(user_errors, std::vector<std::string>{"trading_loop"});
    EXPECT_EQ(journal("session_ended").at(0)["stop_reason"], "interrupted");
    EXPECT_EQ(events_of("trade_loop_failed").at(0)["data"]["error"], "page went away");
}

TEST_F(SessionLifecycle, ARunContinuesWithTheSameStyleAndRetriesWhilePaused) {
    const auto form = record_form_calls();
    const Bound configuration("session_run_configuration_from_gui", configuration_with_feature_on());
    gui->session_run_mode_var.set("Run N Sessions");
    gui->session_run_count_var.set("3");
    // Slide keeps trade_type from one session to the next. Since the fixture's draw gives "call",
    // a continuation that drew again would show up as "call" in the second entry of `directions`.
    gui->selected_option = 1;  // Slide
    std::atomic<int> sessions{0};
    std::vector<std::string> directions;
    const auto body = worker([&](TradingGUI& g) {
        // The vector needs no lock: the two workers run one after the other, and each adds its
        // entry before it raises the atomic `sessions`, which the test waits on before it reads.
        directions.push_back(g.trade_type.is_string() ? g.trade_type.get<std::string>() : "");
        // The first session ends with "target_profit", after which the run may go on. The second
        // waits for a stop, so the run stands still at session 2 while it is checked.
        if (++sessions == 1) return std::any(std::string("target_profit"));
        return wait_for_stop(g);
    });
    start_put(*gui);
    ASSERT_TRUE(host.pump_until([&] { return !gui->trading_thread.load(); }));
    const std::string first = *gui->_session_run_continuation_previous_session_id;
    // The restoration is the continuation task and carries the finished session's id.
    gui->is_paused = true;
    std::optional<GuiTask> restore;
    // Takes the tasks out without running them, so that the restoration can be inspected and then
    // run at a chosen moment, with the pause already set.
    while (auto task = gui->queue.get_nowait()) {
        if (task->name == "_restore_inputs_after_trading_session") restore = std::move(task);
    }
    ASSERT_TRUE(restore);
    EXPECT_EQ(restore->context["trade_session_id"], first);
    EXPECT_EQ(restore->context["session_run_continuation"], true);
    EXPECT_EQ(restore->context["lifecycle_phase"], "session_run_continuation");
    restore->run();
    EXPECT_EQ(retries_armed(), 1);
    _restore_inputs_after_trading_session(*gui);  // a second restore adds no second retry
    EXPECT_EQ(retries_armed(), 1);
    // The retry fires, still finds the pause and arms one new timer, so the count stays at 1 and
    // does not grow with each round.
    host.fire_timers();
    EXPECT_EQ(retries_armed(), 1);  // still paused: one retry again
    EXPECT_EQ(sessions, 1);
    gui->is_paused = false;
    // With the pause gone, the same retry starts session 2. No press on Start is involved.
    host.fire_timers();
    ASSERT_TRUE(host.pump_until([&] { return sessions.load() == 2; }));
    EXPECT_EQ(directions, (std::vector<std::string>{"put", "put"}));
    EXPECT_EQ(gui->session_run.load()->current_session_id(), gui->trade_session_id);
    EXPECT_EQ(gui->session_run_sequence, 2);
    EXPECT_EQ(form_count("enable_inputs_after_trade"), 0);  // the form stayed disabled between them
    EXPECT_EQ(events_of("session_run_started").size(), 1u);
}

TEST_F(SessionLifecycle, StartBeginsTheBrokerClockAfreshOnTheDriverOfNow) {
    SettlementWindow& clock = trading_cycle_view(*gui).window;
    // Its address merely serves as an identity that cannot be the current browser session's, so a
    // start that failed to renew the identity would be seen.
    const int other_driver = 0;
    clock._broker_local_clock_relationship = Json{{"status", "established"}, {"usable", true}};
    clock._broker_clock_page_context_generation = 4;
    clock._broker_clock_driver_identity = &other_driver;
    clock.pending_broker_settlement_cycle = SettlementCycle(Json{{"trade_id", "old:1"}});
    EXPECT_TRUE(gui->pending_broker_settlement_cycle);  // the window's slot is the engine's
    std::atomic<bool> entered{false};
    const auto body = worker([&](TradingGUI& g) {
        entered = true;
        return wait_for_stop(g);
    });
    start_call(*gui);
    ASSERT_TRUE(host.pump_until([&] { return entered.load(); }));
    EXPECT_TRUE(clock._broker_local_clock_relationship.is_null());
    EXPECT_EQ(clock._broker_clock_page_context_generation, 0);
    EXPECT_EQ(clock._broker_clock_driver_identity, gui->driver_session().get());
    EXPECT_FALSE(clock.pending_broker_settlement_cycle);
}

// A new session reads amounts ambiguous on their own only by what its own page amounts show.
TEST_F(SessionLifecycle, StartForgetsTheDecimalMarkAnEarlierSessionsPageShowed) {
    // The notation is shared beyond the window, so a comma seen earlier would outlast the session
    // that saw it unless Start cleared it.
    page_money_notation().observe(',');
    ASSERT_EQ(page_money_notation().decimal_mark(), ',');
    std::atomic<bool> entered{false};
    const auto body = worker([&](TradingGUI& g) {
        entered = true;
        return wait_for_stop(g);
    });
    start_call(*gui);
    ASSERT_TRUE(host.pump_until([&] { return entered.load(); }));
    EXPECT_EQ(page_money_notation().decimal_mark(), std::nullopt);
}

TEST_F(SessionLifecycle, ThePayoutGateTakesTheDefaultFractionWhenTheFormGivesNone) {
    ASSERT_DOUBLE_EQ(default_trade_percent(), 0.92);
    // Zero counts as unset and gives 0.92, while 0.85 and the upper bound 1.0 pass unchanged. The
    // field is set directly because the form's own check refuses anything under 1 percent before a
    // gate is made.
    const std::pair<double, double> cases[] = {{0.0, 0.92}, {0.85, 0.85}, {1.0, 1.0}};
    for (const auto& [threshold, expected] : cases) {
        SCOPED_TRACE(threshold);
        gui->payout_alert_threshold = threshold;
        create_session_payout_gate(*gui);
        ASSERT_TRUE(gui->payout_decision_state);
        EXPECT_DOUBLE_EQ(gui->payout_decision_state->configured_threshold, expected);
    }
}

// The crossings below are shown by ASan: an unsynchronised handle replaced while another thread
// copies it frees what the copy still reads.
TEST_F(SessionLifecycle, TheWorkersHandleClearsWhileTheUiThreadReadsIt) {
    const auto body = worker([](TradingGUI&) { return std::any(std::string("completed")); });
    std::atomic<bool> done{false};
    std::atomic<int> seen{0};
    std::thread reader([&] {
        while (!done.load()) {
            if (const auto handle = gui->trading_thread.load()) seen += handle->is_alive() ? 1 : 0;
        }
    });
    for (int round = 0; round < 100; ++round) {
        // The worker clears its own handle at its end; a second handle stored meanwhile stays.
        // As Start does: the worker runs once its handle is stored.
        auto stored = std::make_shared<std::atomic<bool>>(false);
        // Without the wait on `stored`, a quick worker could finish and look for its handle before
        // the assignment below had put it there. The handle of an ended thread would then stay in
        // the window, and the round would wait in vain for it to clear.
        gui->trading_thread = std::make_shared<TradingThread>(
            [this, stored] {
                while (!stored->load()) std::this_thread::yield();
                trading_loop(*gui);
            },
            "stress");
        *stored = true;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (gui->trading_thread.load() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
        ASSERT_FALSE(gui->trading_thread.load()) << round;
    }
    done = true;
    reader.join();
    // The kept handle's thread stays alive through the check: an ended thread's id may be given to
    // the next thread made, which would then pass for the handle's own.
    const auto checked = std::make_shared<std::atomic<bool>>(false);
    const auto kept = std::make_shared<TradingThread>(
        [checked] {
            while (!checked->load()) std::this_thread::yield();
        },
        "kept");
    gui->trading_thread = kept;
    // trading_loop runs here on a thread that the stored handle does not belong to. It may clear
    // the handle of its own thread and no other, or it would wipe out the handle of a newer
    // worker.
    std::thread([this] { trading_loop(*gui); }).join();  // not this handle's thread: nothing cleared
    EXPECT_EQ(gui->trading_thread.load(), kept);
    *checked = true;
    EXPECT_TRUE(kept->join(5.0));
}

// The window's close drops its handle on the browser session and quits it in the background
// while a worker may still be sampling a long order: the session lives until the worker ends.
TEST_F(SessionLifecycle, TheWorkerKeepsTheBrowserSessionUntilItsEnd) {
    auto released = std::make_shared<std::atomic<bool>>(false);
    gui.reset();
    // The deleter records the release and leaves the suite's browser alone, so the flag tells when
    // the last holder let go.
    gui = std::make_shared<TradingGUI>(
        host, std::shared_ptr<BrowserSession>(&browser(), [released](BrowserSession*) { *released = true; }), "kelda");
    // Starts as true so that a body that never ran fails the check below and cannot pass for a
    // session that was kept.
    std::atomic<bool> released_under_the_worker{true};
    const auto body = worker([&](TradingGUI& g) {
        g._drop_driver();  // as the close does
        released_under_the_worker = released->load();
        return std::any(std::string("completed"));
    });
    std::thread([this] { trading_loop(*gui); }).join();
    EXPECT_FALSE(released_under_the_worker) << "the session went while the worker still used it";
    EXPECT_TRUE(*released) << "the worker's hold ends with it";
}

TEST_F(SessionLifecycle, ARunBoundWhileAnotherThreadLogsIsReadWhole) {
    std::atomic<bool> done{false};
    std::thread logger([&] {
        while (!done.load()) {
            if (const auto run = gui->logged_session_run()) {
                EXPECT_EQ(run->run_id.size(), 36u);
            }
        }
    });
    // Each assignment drops the previous run, usually its last holder, while the logger copies the
    // pointer. A run read whole has an id of 36 characters.
    for (int round = 0; round < 5000; ++round) {
        gui->session_run = create_session_run(gui->runtime_id, SessionRunConfiguration("manual_stop"), "t");
    }
    done = true;
    logger.join();
}

TEST_F(SessionLifecycle, ThePauseAlertCheckReadsTheSessionWhileTheWorkerChangesIt) {
    TradingCycleView& view = trading_cycle_view(*gui);
    const SettlementCycle order(Json{{"trade_id", "order:1"}});
    const SettlementCycle other(Json{{"trade_id", "order:2"}});
    const std::string first(32, 'a');
    const std::string second(32, 'b');
    const std::string runtime = gui->runtime_identity->runtime_id;
    std::atomic<bool> done{false};
    std::atomic<int> current{0};
    // The worker: sessions start and end, the pending order changes.
    std::thread worker_thread([&] {
        for (int round = 0; round < 1000; ++round) {
            set_trade_session_id(*gui, round % 2 ? first : second);
            set_session_state(*gui, "active");
            view.load_from_gui();
            // The awaited match needs `first` or `second` as the session and "order:1" as the
            // pending cycle. Round 1 gives it: `first`, then `order`, with no reset. Round 3 has
            // `other`, and round 5 resets the slot after setting it.
            view.window.pending_trade_reconciliation_cycle = round % 3 ? order : other;
            if (round % 5 == 0) view.window.pending_trade_reconciliation_cycle.reset();
        }
        done = true;
    });
    while (!done.load()) {
        // The pump has to stay in this loop: the worker's load waits for the UI thread to read a
        // form value, and without it neither side would get any further.
        host.pump();  // the worker's load reads a form value through the UI thread
        for (const auto& session : {first, second}) {
            if (lifecycle_callback_context_is_current(view.window, &order, runtime, Json(session),
                                                      Json("order:1"))) {
                ++current;
            }
        }
    }
    worker_thread.join();
    EXPECT_GT(current.load(), 0);
}

// Real sessions start and end on this thread (the lifecycle writes the session's id and state)
// while another thread reads them as the logger, recovery and the queued tasks do.
TEST_F(SessionLifecycle, TheSessionsIdAndStateAreReadWholeWhileSessionsStartAndEnd) {
    const auto body = worker([](TradingGUI&) { return std::any(std::string("completed")); });
    std::atomic<bool> done{false};
    std::atomic<int> seen{0};
    std::thread reader([&] {
        while (!done.load()) {
            // The id may be missing between sessions, but when present it must have all 32
            // characters. A shorter or mixed value would mean that the read met a write halfway.
            const auto id = gui->logged_attribute("trade_session_id");
            if (id && id->is_string()) {
                EXPECT_EQ(id->get_ref<const std::string&>().size(), 32u);
                ++seen;
            }
            const std::string state = gui->recovery_window().session_state();
            EXPECT_TRUE(state.empty() || state == "active" || state == "ended") << state;
            const auto context = gui_task_context(*gui, GuiTask([] {}, "module_test", "read"));
            EXPECT_TRUE(context["trade_session_id"].is_null() || context["trade_session_id"].is_string());
        }
    });
    for (int round = 0; round < 20; ++round) {
        start_call(*gui);
        // Waiting for each worker matters because a Start is refused while the previous one is
        // alive. One skipped round would leave fewer than the 20 ends expected below.
        wait_worker();
        drain();
    }
    done = true;
    reader.join();
    EXPECT_EQ(journal("session_ended").size(), 20u);
    EXPECT_GT(seen.load(), 0);
}

// The window's gates ask from the UI thread while the worker pauses orders and clears them: the
// flags are the engine's own atomics and the pending cycles its self-locking slots.
TEST_F(SessionLifecycle, TheNextOrderGateReadsTheEnginesMarksWhileTheWorkerChangesThem) {
    TradingCycleView& view = trading_cycle_view(*gui);
    TradingLoopWindow& w = view.window;
    const SettlementCycle paused(Json{{"trade_id", "order:1"}});
    const SettlementCycle pending(
        Json{{"trade_id", "order:2"}, {"broker_balance_reconciliation", "closed_card_acquisition_pending"}});
    std::atomic<bool> done{false};
    std::atomic<int> unresolved{0};
    std::thread worker_thread([&] {
        // At least 5000 rounds, and on until the gate has seen a mark (a slow reader's start).
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (int round = 0; round < 5000 || (unresolved.load() == 0 && std::chrono::steady_clock::now() < limit);
             ++round) {
            w.pending_trade_reconciliation_cycle = paused;
            w.is_trade_reconciliation_paused = true;
            w.is_trade_reconciliation_paused = false;
            w.pending_trade_reconciliation_cycle.reset();
            w.is_result_recovery_paused = round % 2 == 0;
            w.pending_broker_settlement_cycle = pending;
            w.is_balance_reconciliation_pending = round % 3 == 0;
            w.pending_broker_settlement_cycle.reset();
        }
        // Rounds end with either flag set or clear, depending on the last round number. Both are
        // cleared before `done`, so the gate must answer false once the worker has been joined.
        w.is_result_recovery_paused = false;
        w.is_balance_reconciliation_pending = false;
        done = true;
    });
    while (!done.load()) {
        if (has_unresolved_trade_reconciliation(*gui)) ++unresolved;
    }
    worker_thread.join();
    EXPECT_GT(unresolved, 0);
    EXPECT_FALSE(has_unresolved_trade_reconciliation(*gui));
    // The window's names are the engine's values, not copies of them.
    w.is_trade_reconciliation_paused = true;
    EXPECT_TRUE(gui->is_trade_reconciliation_paused.load());
    EXPECT_TRUE(has_unresolved_trade_reconciliation(*gui));
    w.is_trade_reconciliation_paused = false;
    // An automatic pause the accounting set ends for the engine too when the user's Resume changes
    // the window's status (the copy the window used to keep was cleared alone).
    w.is_auto_paused = true;
    EXPECT_TRUE(gui->is_auto_paused.load());
    trade_status_resume(*gui);
    EXPECT_FALSE(w.is_auto_paused.load());
}

TEST_F(SessionLifecycle, QueuedTasksCarryTheirContextAndIdentity) {
    // A known runtime id is set before the tasks are queued, since the context is attached at
    // queueing; the tasks are taken out below but not run.
    gui->runtime_id = "rt-1";
    _queue_gui_task(*gui, GuiTask([] {}, "module_gui_runtime_flow", "trade_status_notice"));
    _queue_gui_task(*gui, GuiTask([] {}));
    auto named = gui->queue.get_nowait();
    auto anonymous = gui->queue.get_nowait();
    ASSERT_TRUE(named && anonymous);
    EXPECT_EQ(named->context["task_callback"], "module_gui_runtime_flow.trade_status_notice");
    EXPECT_EQ(named->context["runtime_id"], "rt-1");
    EXPECT_EQ(named->context["session_run_continuation"], false);
    EXPECT_EQ(named->context["lifecycle_phase"], "gui_task_queue");
    // A task without a module and a function name cannot be named as "module.function", so its
    // context identifies it by a text that holds a line position.
    EXPECT_NE(anonymous->context["task_callback"].get<std::string>().find(":line "), std::string::npos);
}

}  // namespace
}  // namespace varnix::test
