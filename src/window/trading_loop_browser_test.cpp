// The trading loop of a real trading window on the fake platform: the worker runs the session on
// its own thread while the test pumps the window's UI thread; the page is driven through the real
// page units, settlement is verified by the real settlement units, and the platform's ledger is
// checked after each case. The journal is reached by name on the window's table; until its unit
// binds it, this file records the journal's records under that name.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "browser/historyview/historyview.hpp"
#include "browser/pageclient/page_client_component.hpp"
#include "browser/sessionlink/sessionlink.hpp"
#include "browser/tradeform/tradeform.hpp"
#include "foundation/app_paths.hpp"
#include "foundation/developer_switches.hpp"
#include "foundation/test_scaffold.hpp"
#include "page/page_components.hpp"
#include "journal/journal_append.hpp"
#include "journal/journal_store.hpp"
#include "journal/journal_test_files.hpp"
#include "page/trade_configuration.hpp"
#include "window/trading_page_components.hpp"
#include "window/gui_status_controls.hpp"
#include "window/lifecycle_test_dependencies.hpp"
#include "window/page_recovery_dependencies.hpp"
#include "window/gui_status_controls.hpp"
#include "window/recovery_view.hpp"
#include "window/session_lifecycle.hpp"
#include "tests/fake_platform/fake_platform_suite.hpp"
#include "trading/cycle/order_placement.hpp"
#include "trading/cycle/reconciliation_pause.hpp"
#include "trading/session/settlement_cycle.hpp"
#include "window/test_window_host.hpp"
#include "window/trading_loop_page_doubles.hpp"
#include "window/trading_cycle_view.hpp"
#include "window/trading_gui.hpp"

VARNIX_CHROMIUM_ENVIRONMENT();

namespace varnix::test {
namespace {

using Json = nlohmann::ordered_json;
using testing_support::ScopedEnv;
using testing_support::TempFolder;

// Connection recovery as the program configures it, on this binary's browser (the internet check
// answers yes: the fake platform is local).
void configure_recovery_for_the_fake_platform() {
    ConnectionRecoveryDependencies d = page_connection_recovery_dependencies();
    d.check_internet_connection = [](bool) { return true; };
    configure_connection_recovery_dependencies(d);
    configure_connection_recovery_dependencies(trading_window_recovery_dependencies());
    bind_connection_recovery_onto_trading_gui();
}

class TradingLoopOnPage : public FakePlatformSuite {
protected:
    void SetUp() override {
        FakePlatformSuite::SetUp();
        configure_recovery_for_the_fake_platform();
        bind_trading_loop_onto_trading_gui();
        register_trading_page_components();
        server_->account().set_balance(100.0);
        Json frames = Json::array({Json{{"label", "S3"}, {"seconds", 3}}, Json{{"label", "S30"}, {"seconds", 30}}});
        catalogue = Json{{"pair", "EURUSD"},
                         {"assetRows", Json::array({Json{{"symbol", "EURUSD"},
                                                         {"label", "EUR/USD"},
                                                         {"payout", 92},
                                                         {"timeframes", frames}}})}};
        // The broker's assets and their time frames stay what they are across a reload.
        server_->set_page_options(catalogue);
        Json options = catalogue;
        options["feed"] = "paused";
        options["keepAccount"] = true;
        reset(options);
        gui = std::make_shared<TradingGUI>(host, std::shared_ptr<BrowserSession>(&browser(), [](BrowserSession*) {}),
                                           "kelda");
        gui->demo_target = TargetSite(server_->trade_url(), server_->trade_url());
        commit_kelda_session_values(*gui, 50.0, 1.0);
        bind_doubles();
    }
    void TearDown() override {
        for (const char* name : {"write_trade_journal"}) {
            if (bound_here_.count(name)) TradingGUI::unbind_operation(name);
        }
        gui.reset();
        register_page_components(PageComponents{});
    }

    // Until the journal binds its own.
    void bind_doubles() {
        if (!TradingGUI::has_operation("write_trade_journal")) {
            bound_here_.insert("write_trade_journal");
            TradingGUI::bind_operations({{"write_trade_journal", [this](TradingGUI&, GuiArgs& args) -> std::any {
                                              std::lock_guard lock(mutex_);
                                              if (auto* record = std::any_cast<Json*>(&args.at(0))) {
                                                  journal_.push_back(**record);
                                              } else {
                                                  journal_.push_back(std::any_cast<SettlementCycle*>(args.at(0))->snapshot());
                                              }
                                              return Json::object();
                                          }}});
        }
    }

    // The worker on its own thread, the UI thread pumped here until it ends.
    std::optional<std::string> run_session() {
        std::optional<std::string> finish;
        std::exception_ptr failure;
        std::atomic<bool> done{false};
        std::thread worker([&] {
            try {
                const std::any result = gui_method(*gui, "execute_trade");
                if (result.has_value()) finish = std::any_cast<std::string>(result);
            } catch (...) {
                failure = std::current_exception();
            }
            done = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done && std::chrono::steady_clock::now() < deadline) {
            host.pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!done) gui->is_stopped = true;
        worker.join();
        host.pump();
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& error) {
                ADD_FAILURE() << "the session raised: " << error.what();
            }
        }
        return finish;
    }

    std::vector<std::string> journal_events() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> events;
        for (const Json& entry : journal_) events.push_back(entry.value("journal_event", ""));
        return events;
    }

    // The journal's records of the session: the ones recorded here until the journal binds its own.
    std::vector<Json> journal_records() {
        if (!bound_here_.count("write_trade_journal")) return read_trade_journal_entries();
        std::lock_guard lock(mutex_);
        return journal_;
    }

    TempFolder data;
    ScopedEnv data_root{"VARNIX_APP_DATA_DIR", data.path().string()};
    ScopedEnv bot_type_env{"BOT_TYPE", std::nullopt};
    TestWindowHost host;
    Json catalogue;
    std::shared_ptr<TradingGUI> gui;
    std::set<std::string> bound_here_;
    std::mutex mutex_;
    std::vector<Json> journal_;
};

TEST_F(TradingLoopOnPage, KeldaSessionToItsTarget) {
    server_->account().force_next_outcome("win");
    std::thread second([this] {
        // The second order's outcome, forced once the first settled.
        for (int i = 0; i < 600 && server_->account().ledger().size() < 2; ++i) {
            const auto ledger = server_->account().ledger();
            if (ledger.size() == 1 && ledger[0].outcome) {
                server_->account().force_next_outcome("win");
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const auto finish = run_session();
    second.join();
    EXPECT_EQ(finish, std::optional<std::string>("target_profit"));
    const auto ledger = server_->account().ledger();
    ASSERT_EQ(ledger.size(), 2u);
    for (const FakeOrder& order : ledger) {
        EXPECT_EQ(order.stake, 1.0);
        EXPECT_EQ(order.outcome, std::optional<std::string>("win"));
    }
    ASSERT_TRUE(gui->current_balance);
    EXPECT_NEAR(*gui->current_balance, 51.84, 1e-9);
    EXPECT_NEAR(server_->account().balance(), 101.84, 1e-9);
    if (bound_here_.count("write_trade_journal")) {
        EXPECT_EQ(journal_events(),
                  (std::vector<std::string>{"trade_submitted", "cycle_completed", "trade_submitted", "cycle_completed"}));
    }
    EXPECT_FALSE(has_unresolved_trade_reconciliation(*gui));
    // The loop is over: a pause alert still queued for this session finds it ended.
    EXPECT_EQ(trading_cycle_view(*gui).window.session_state, std::optional<std::string>("ended"));
}

// The window's readiness for a new order (the pre-order check, the controlled refresh's wait) asks
// for the stake input and both order buttons besides the panel's payout and time: a page that lost
// any of them in place takes no order.
TEST_F(TradingLoopOnPage, ThePageIsReadyForAnOrderOnlyWithItsStakeInputAndOrderButtons) {
    for (const std::string missing : {"", "amount_input", "call_button", "put_button", "trade_time_value"}) {
        Json options = catalogue;
        options["feed"] = "paused";
        options["keepAccount"] = true;
        if (!missing.empty()) options["missing"] = Json::array({missing});
        reset(options);
        EXPECT_EQ(std::any_cast<bool>(gui_method(*gui, "wait_for_trade_configuration_ready", 1.0)), missing.empty())
            << (missing.empty() ? "the whole page" : missing + " missing");
    }
}

TEST_F(TradingLoopOnPage, StopDuringTheWaitStillSettlesTheOrder) {
    gui->target_profit = 10.0;
    server_->account().force_next_outcome("loss");
    std::thread stopper([this] {
        for (int i = 0; i < 600 && server_->account().ledger().empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        gui->is_stopped = true;
    });
    const auto finish = run_session();
    stopper.join();
    EXPECT_EQ(finish, std::optional<std::string>("interrupted"));
    const auto ledger = server_->account().ledger();
    ASSERT_EQ(ledger.size(), 1u);
    EXPECT_EQ(ledger[0].outcome, std::optional<std::string>("loss"));
    ASSERT_TRUE(gui->current_balance);
    EXPECT_NEAR(*gui->current_balance, 49.0, 1e-9);
}

// A Zimra session with a martingale limit of 3 and the action "Pause": the third loss shows the
// window's pause popup and the session waits for the user, placing nothing more, until Stop.
TEST_F(TradingLoopOnPage, TheMartingaleLimitPausesTheSessionUntilTheUserStops) {
    gui = std::make_shared<TradingGUI>(host, std::shared_ptr<BrowserSession>(&browser(), [](BrowserSession*) {}),
                                       "zimra");
    gui->demo_target = TargetSite(server_->trade_url(), server_->trade_url());
    commit_kelda_session_values(*gui, 50.0, 10.0);
    gui->martingale_limit = 3.0;
    gui->martingale_action = "Pause";
    server_->account().force_next_outcome("loss");
    server_->account().script_outcomes({"loss", "loss", "loss", "loss"});
    std::atomic<std::size_t> orders_at_pause{0};
    host.while_pause_popup_open = [this, &orders_at_pause] { orders_at_pause = server_->account().ledger().size(); };
    std::thread user([this, &orders_at_pause] {
        // Until the pause, or two orders past the limit.
        for (int i = 0; i < 2000 && !(orders_at_pause > 0 && gui->is_paused.load()) &&
                        server_->account().ledger().size() < 5;
             ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Long enough for two more 3-second orders, had the session gone on.
        if (orders_at_pause > 0) std::this_thread::sleep_for(std::chrono::seconds(7));
        // The user's Stop: the request, and the status its queued task shows.
        stop_trading(*gui);
        trade_status_stop(*gui);
    });
    run_session();
    user.join();
    EXPECT_EQ(orders_at_pause.load(), 3u);
    const auto ledger = server_->account().ledger();
    ASSERT_EQ(ledger.size(), 3u) << "an order after the martingale pause";
    for (std::size_t i = 0; i < ledger.size(); ++i) {
        EXPECT_EQ(ledger[i].outcome, std::optional<std::string>("loss"));
        if (i > 0) {
            EXPECT_GT(ledger[i].stake, ledger[i - 1].stake) << "the stake steps up after each loss";
        }
    }
    EXPECT_NE(std::find(host.calls.begin(), host.calls.end(), "pause Martingale limit reached: Trading paused."),
              host.calls.end())
        << testing::PrintToString(host.calls);
}

// The window's loss-streak guard answers for the cycle it is given, whichever road accounts it (a
// paused order's Resume accounts outside the cycle's own phase).
TEST_F(TradingLoopOnPage, TheWindowsLossStreakGuardReadsTheCycleItIsGiven) {
    DeveloperSwitches switches;
    switches.ADAPTIVE_LOSS_STREAK_REVERSAL_GUARD_ENABLED = true;
    switches.OSCILLATE_ADAPTIVE_LOSS_STREAK_REVERSAL_GUARD_ENABLED = true;
    TradingCycleView& view = trading_cycle_view(*gui);
    view.load_from_gui();
    view.window.direction.switches = &switches;
    const auto& guard = view.window.outcome.adaptive_loss_streak_guard_suppresses_direction_overrides;
    ASSERT_TRUE(guard);
    for (const bool active : {true, false}) {
        const SettlementCycle cycle(Json{{"selected_outcome_state", Json{{"oscillate_loss_streak_guard_active", active}}}});
        EXPECT_EQ(guard(cycle), active);
    }
    view.window.direction.switches = &DEVELOPER_SWITCHES;
}

// Result recovery's and the placement's refreshes reach the window's controlled refresh with its
// arguments (phase, reason, the wait for the panel, the cycle), and the refresh retires the broker
// clock and the trusted balance chain on the engine's own window before the reload.
TEST_F(TradingLoopOnPage, ARefreshFromTheCycleRetiresTheClockAndTheChainBeforeTheReload) {
    TradingCycleView& view = trading_cycle_view(*gui);
    view.load_from_gui();
    TradingLoopWindow& w = view.window;
    struct Road {
        const char* name;
        std::function<bool(SettlementCycle&)> refresh;
    };
    const std::vector<Road> roads = {
        {"result recovery",
         [&w](SettlementCycle& cycle) {
             return w.settlement.refresh_page("result_recovery", "closed_card_unreadable", &cycle);
         }},
        {"placement",
         [&w](SettlementCycle& cycle) {
             w.placement.refresh_varnix_after_failed_check("place_trade", "trade_panel_not_ready", &cycle);
             return true;
         }},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        w._broker_local_clock_relationship = Json{{"status", "established"}, {"usable", true}};
        const auto generation = w._broker_clock_page_context_generation;
        w.trusted_balance_chain_endpoint = Json{{"valid", true}, {"balance", 100.0}};
        SettlementCycle cycle(Json{{"trade_id", "S:1"}, {"result_verified", true}});
        const int loads = server_->trade_page_loads();
        EXPECT_TRUE(road.refresh(cycle));
        EXPECT_GT(server_->trade_page_loads(), loads);
        EXPECT_EQ(w._broker_local_clock_relationship.value("status", ""), "invalidated");
        EXPECT_EQ(w._broker_clock_page_context_generation, generation + 1);
        EXPECT_TRUE(cycle.get("broker_local_clock_relationship_invalidation").is_object());
        EXPECT_EQ(w.trusted_balance_chain_endpoint.value("valid", true), false);
        EXPECT_EQ(&gui->trusted_balance_chain_endpoint, &w.trusted_balance_chain_endpoint);  // one copy
        EXPECT_TRUE(cycle.get("balance_chain_invalidated").is_object());
        EXPECT_EQ(cycle.get("chain_endpoint_reestablishment_required"), true);
    }
}

// An order accounted, journalled and then resynced over a page refresh (the panel read blank once)
// whose balance shows only late after the reload: the refresh retires the balance chain, so the
// next order cannot inherit the B0 the reload put in doubt. It reads the balance afresh and is
// skipped until a stable read gives its own B0, the balance the win left; no order goes out while the balance is hidden. The page came back on S30; the resync
// set the session's S3 again, so the next order is 3 s.
TEST_F(TradingLoopOnPage, AnOrderWaitingForItsBalanceAfterAccountingHoldsTheNextOrder) {
    Json reloaded = catalogue;
    reloaded["durationSeconds"] = 30;
    server_->set_page_options(reloaded);
    server_->account().script_outcomes({"win", "win"});
    server_->account().force_next_outcome("win");
    TradingLoopWindow& w = trading_cycle_view(*gui).window;
    const auto real_sync = w.placement.sync_trade_configuration;
    std::atomic<bool> refreshed{false};
    std::atomic<std::int64_t> hidden_until_ms{0};
    w.placement.sync_trade_configuration = [&, real_sync](std::string_view phase, SettlementCycle* cycle) {
        // The first resync of an accounted order finds the panel blank; the reload brings it back.
        if (!refreshed && cycle && cycle->get("accounting_applied") == true) {
            refreshed = true;
            FakePlatformServer::RecoveryLevers levers;
            levers.blank_trade_panel = true;
            levers.reload_restores_panel = true;
            server_->set_recovery_levers(levers);
            Json late_balance = reloaded;
            late_balance["balanceHiddenMs"] = 4000;
            server_->set_page_options(late_balance);
            hidden_until_ms = FakePlatformAccount::now_ms() + 4000;
            call("setPanelBlank", Json::array({true}));
        }
        return real_sync(phase, cycle);
    };
    const int loads = server_->trade_page_loads();
    const auto finish = run_session();

    EXPECT_EQ(finish, std::optional<std::string>("target_profit"));
    EXPECT_GT(server_->trade_page_loads(), loads);
    const auto ledger = server_->account().ledger();
    ASSERT_EQ(ledger.size(), 2u);
    EXPECT_GE(ledger[1].arrived_at_ms, hidden_until_ms.load()) << "an order while the balance was hidden";
    EXPECT_EQ(ledger[1].expiry_seconds, 3) << "the refresh's S30 was adopted";
    EXPECT_EQ(gui->time_period, std::optional<std::string>("S3"));
    std::vector<Json> orders;
    std::vector<Json> actions;
    for (const Json& entry : journal_records()) {
        if (entry.value("journal_event", "") != "cycle_completed") continue;
        actions.push_back(entry.value("action", Json()));
        if (entry.value("action", Json()) == "skip") {
            EXPECT_TRUE(entry.value("click_evidence", Json()).is_null()) << "a skipped cycle pressed";
        } else {
            orders.push_back(entry);
        }
    }
    ASSERT_GE(actions.size(), 2u);
    EXPECT_EQ(actions.front(), "continue");
    EXPECT_EQ(actions.back(), "break");
    ASSERT_EQ(orders.size(), 2u);
    EXPECT_EQ(orders[1].value("pre_trade_balance_source", Json()), "stable_broker_read");
    ASSERT_TRUE(orders[0]["pre_trade_balance"].is_number() && orders[1]["pre_trade_balance"].is_number());
    ASSERT_TRUE(ledger[0].settled_profit.has_value());
    EXPECT_NEAR(orders[1]["pre_trade_balance"].get<double>(),
                orders[0]["pre_trade_balance"].get<double>() + *ledger[0].settled_profit, 0.005);
    EXPECT_FALSE(has_unresolved_trade_reconciliation(*gui));
}

// The pair's Time picker opens and reads, but offers none of the session's times (7 seconds
// alone, the panel on it): the loop's sync cannot set the session's expiry
// ("time_period_unresolved"). That is the page refusing the session's settings: each failed sync
// counts, in a row, the first is told and the third pauses trading until Resume (here Stop).
TEST_F(TradingLoopOnPage, APickerOfferingNoneOfTheSessionsTimesIsCountedAsARefusal) {
    Json offered = catalogue;
    offered["assetRows"][0]["timeframes"] = Json::array({Json{{"label", "S7"}, {"seconds", 7}}});
    offered["durationSeconds"] = 7;
    server_->set_page_options(offered);  // a reload of the page keeps them
    offered["feed"] = "paused";
    offered["keepAccount"] = true;
    reset(offered);
    gui->time_period = "S3";
    TradingLoopWindow& w = trading_cycle_view(*gui).window;
    std::vector<Json> failures;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        for (int sync = 0; sync < CONFIGURATION_REFUSALS_BEFORE_PAUSE; ++sync) {
            if (sync_trade_configuration_with_retries(w, "trading_loop")) break;
            failures.push_back(w._last_configuration_sync_failure);
            refuse_failed_configuration_sync(w, "trading_loop");
        }
        done = true;
    });
    const auto logged_events = [](const std::string& type) {
        std::vector<Json> found;
        std::ifstream log(logs_path({"operational_log.jsonl"}));
        for (std::string line; std::getline(log, line);) {
            const Json entry = Json::parse(line, nullptr, false);
            if (entry.is_object() && entry.value("event_type", "") == type) found.push_back(entry);
        }
        return found;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done && std::chrono::steady_clock::now() < deadline) {
        host.pump();
        // The user's Stop at the pause.
        if (!logged_events("trade_configuration_refusals_paused").empty()) gui->is_stopped = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!done) gui->is_stopped = true;
    worker.join();
    host.pump();

    ASSERT_EQ(failures.size(), 3u);
    for (const Json& failure : failures) EXPECT_EQ(failure.value("reason", ""), "time_period_unresolved") << failure;
    EXPECT_TRUE(server_->account().ledger().empty());
    const auto refused = logged_events("trade_configuration_sync_refused");
    ASSERT_EQ(refused.size(), 3u) << "a sync the page's picker refused was not counted";
    for (std::size_t i = 0; i < refused.size(); ++i) {
        const Json data = refused[i].value("data", Json::object());
        EXPECT_EQ(data["refusals_in_a_row"], static_cast<int>(i + 1));
        EXPECT_EQ(data["sync_failure"]["reason"], "time_period_unresolved");
        EXPECT_EQ(data["panel"]["expiry"], "00:00:07");
    }
    const auto paused = logged_events("trade_configuration_refusals_paused");
    ASSERT_EQ(paused.size(), 1u);
    EXPECT_EQ(paused[0]["data"]["refusals_in_a_row"], 3);
}

// Sessions started by Start on the window, as the user starts them: the form's values committed,
// the real lifecycle (journal, worker thread, end of session, the window's messages) around the
// real loop.
class TradingSessionOnPage : public TradingLoopOnPage {
protected:
    void SetUp() override {
        TradingLoopOnPage::SetUp();
        gui = std::make_shared<TradingGUI>(host, std::shared_ptr<BrowserSession>(&browser(), [](BrowserSession*) {}),
                                           "kelda");
        gui->demo_target = TargetSite(server_->trade_url(), server_->trade_url());
        gui->session_run_readiness_check = [] { return true; };
        gui->trade_capital_var.set("50");
        gui->target_profit_var.set("1");
        auto d = quiet_lifecycle_dependencies();
        d.get_starting_trade_capital = [](TradingGUI& g) {
            return g.starting_trade_capital ? g.starting_trade_capital : g.trade_capital;
        };
        configure_lifecycle_dependencies(d);
        set_first_direction_source([] { return true; });
    }
    void TearDown() override {
        if (gui && gui->is_running.load()) {
            stop_trading(*gui);
            finish_worker();
        }
        configure_lifecycle_dependencies(quiet_lifecycle_dependencies());
        TradingLoopOnPage::TearDown();
    }

    // Call pressed; the UI thread pumped here until the worker has ended. The session's id, and
    // what it printed.
    std::pair<std::string, std::string> run_started_session() {
        testing::internal::CaptureStdout();
        start_call(*gui);
        const std::string session = gui->trade_session_id.value_or("");
        finish_worker();
        return {session, testing::internal::GetCapturedStdout()};
    }
    void finish_worker() {
        EXPECT_TRUE(host.pump_until([this] { return !gui->is_running.load(); }, std::chrono::seconds(90)));
        // A stopped session's worker still hands work to the UI thread (the set-up's form reads,
        // the end's messages) before its handle clears: pumped, never joined blind.
        EXPECT_TRUE(host.pump_until([this] { return !gui->trading_thread.load(); }, std::chrono::seconds(60)));
        host.pump_until([] { return false; }, std::chrono::milliseconds(200));
        // The window's queued tasks (its messages among them), as its queue pump runs them.
        while (auto task = gui->queue.get_nowait()) task->run();
    }
    // The UI thread as the window's own pump runs it: posted calls, timers and the task queue.
    bool pump_window_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        return host.pump_until(
            [&] {
                while (auto task = gui->queue.get_nowait()) task->run();
                return done();
            },
            limit);
    }
    static std::vector<std::string> events_of(const std::vector<Json>& journal) {
        std::vector<std::string> events;
        for (const Json& entry : journal) events.push_back(entry.value("journal_event", ""));
        return events;
    }
    bool shown(const std::string& part) const {
        return std::any_of(host.calls.begin(), host.calls.end(),
                           [&part](const std::string& call) { return call.find(part) != std::string::npos; });
    }
};

TEST_F(TradingSessionOnPage, StartRunsAKeldaSessionToItsTargetAndEndsIt) {
    server_->account().force_next_outcome("win");
    std::thread second([this] {
        for (int i = 0; i < 3000 && server_->account().ledger().size() < 2; ++i) {
            const auto ledger = server_->account().ledger();
            if (ledger.size() == 1 && ledger[0].outcome) {
                server_->account().force_next_outcome("win");
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const auto [session, printed] = run_started_session();
    second.join();
    ASSERT_FALSE(session.empty());

    const auto journal = read_trade_journal_entries(session);
    EXPECT_EQ(events_of(journal), (std::vector<std::string>{"session_started", "trade_submitted", "cycle_completed",
                                                            "trade_submitted", "cycle_completed", "session_ended"}));
    const auto ledger = server_->account().ledger();
    ASSERT_EQ(ledger.size(), 2u);
    std::map<std::string, std::vector<std::string>> records_of_order;
    for (const Json& entry : journal) {
        const Json id = entry.value("trade_id", Json());
        if (id.is_string()) records_of_order[id.get<std::string>()].push_back(entry.value("journal_event", ""));
    }
    EXPECT_EQ(records_of_order.size(), 2u);
    for (const auto& [id, events] : records_of_order) {
        EXPECT_EQ(events, (std::vector<std::string>{"trade_submitted", "cycle_completed"})) << id;
    }
    for (const Json& entry : journal) {
        if (entry.value("journal_event", "") != "cycle_completed") continue;
        // The cycle's own time is reachable from its record: the prescribed pauses (at least the
        // settlement read's quiet time) are recorded apart from the wait to expiry.
        const Json timings = entry.value("timings", Json::object());
        EXPECT_GE(timings.value("prescribed_wait_time", 0.0), 0.75) << timings;
        const auto own = trade_cycle_overhead_seconds(timings);
        ASSERT_TRUE(own) << timings;
        EXPECT_GT(*own, 0.0) << timings;
        // The bookkeeping around the trade window holds durations alone: the "trade_submitted"
        // append's among them, never the journal entry that append wrote.
        const Json critical = entry.value("critical_path_timings", Json());
        ASSERT_TRUE(critical.is_object()) << critical;
        for (const char* key : {"minimal_durable_submission_append_seconds", "deferred_operational_logging_seconds",
                                "post_expiry_phase_logging_seconds"}) {
            EXPECT_TRUE(critical.contains(key) && critical[key].is_number()) << key << " " << critical;
        }
        for (const auto& [key, value] : critical.items()) EXPECT_TRUE(value.is_number()) << key << " " << critical;
    }
    EXPECT_EQ(journal.back().value("stop_reason", ""), "target_profit");

    EXPECT_TRUE(shown("status Session Result / Congratulations! / Target profit reached / Profit: $1.84"))
        << testing::PrintToString(host.calls);
    EXPECT_NE(printed.find("SESSION ENDED | "), std::string::npos) << printed;
    EXPECT_NE(printed.find(" | Cycles: 2 | Completed trades: 2 | Style: Oscillate | Stop: Target Profit | Result: 1.84 "
                           "| Final Balance: 101.84"),
              std::string::npos)
        << printed;
    EXPECT_NEAR(server_->account().balance(), 101.84, 1e-9);
    EXPECT_FALSE(gui->trade_session_id);
}

// With the quote feed running, the snapshot each placement keeps for its settlement is admitted
// when it is taken: the saved evidence never says that the page's quote marker ran backwards, and
// the marker is a number whoever read it.
TEST_F(TradingSessionOnPage, TheQuoteFeedEvidenceOfATradeNeverRunsBackwards) {
    // The quotes move; the payout stays where the plan accepts it.
    call("startFeed", Json::array({{{"intervalMs", 100}, {"market", false}}}));
    server_->account().script_outcomes({"win", "win"});
    const auto [session, printed] = run_started_session();
    ASSERT_FALSE(session.empty());
    ASSERT_EQ(server_->account().ledger().size(), 2u);
    int completed = 0;
    for (const Json& entry : read_trade_journal_entries(session)) {
        if (entry.value("journal_event", "") != "cycle_completed") continue;
        ++completed;
        const Json feed = entry["session_observation_evidence"]["quote_feed_progress"];
        ASSERT_TRUE(feed.is_object()) << entry["session_observation_evidence"].dump(1);
        EXPECT_FALSE(feed["classification_counts"].contains("quote_identity_regressed")) << feed.dump(1);
        int snapshots = 0;
        for (const Json& row : feed["recent_record_tail"]) {
            EXPECT_TRUE(row["quote_update_identity"].is_number()) << row.dump();
            if (row["provenance"] == "page_liveness_snapshot") ++snapshots;
        }
        EXPECT_GT(snapshots, 0) << feed.dump(1);
    }
    EXPECT_EQ(completed, 2);
}

// A loss whose Closed card never shows pauses its order for reconciliation: the cycle's record is
// journalled like any other, no order follows while it is paused, and the user's Resume has the
// next loop head account it on the real phases before the next order; Stop then lets that order
// settle.
TEST_F(TradingSessionOnPage, APausedOrderIsAccountedOnResumeBeforeTheNextOrder) {
    server_->account().force_next_outcome("loss");
    server_->account().script_outcomes({"win"});
    start_call(*gui);
    const std::string session = gui->trade_session_id.value_or("");
    // The first order's card is hidden as soon as it is in the ledger.
    ASSERT_TRUE(pump_window_until(
        [this] {
            const auto ledger = server_->account().ledger();
            if (ledger.empty()) return false;
            server_->account().hide_closed_card(ledger[0].order_id);
            return true;
        },
        std::chrono::seconds(60)));
    // The alert the user sees, and the paused controls.
    const std::string alert = std::string("warning ") + TRADE_RECONCILIATION_PAUSE_TITLE;
    ASSERT_TRUE(pump_window_until([&] { return shown(alert); }, std::chrono::seconds(90)));
    EXPECT_TRUE(gui->is_trade_reconciliation_paused.load());
    EXPECT_TRUE(gui->is_paused.load());
    // Paused: the loop head waits for the user and places nothing.
    pump_window_until([] { return false; }, std::chrono::seconds(2));
    EXPECT_EQ(server_->account().ledger().size(), 1u);
    EXPECT_TRUE(has_unresolved_trade_reconciliation(*gui));

    auto faults = server_->account().faults();
    faults.hidden_closed_cards.clear();
    server_->account().set_faults(faults);
    toggle_pause_resume(*gui);  // Resume
    EXPECT_TRUE(
        pump_window_until([this] { return server_->account().ledger().size() == 2; }, std::chrono::seconds(60)));
    stop_trading(*gui);
    finish_worker();

    const auto journal = read_trade_journal_entries(session);
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal.back().value("stop_reason", Json()), Json("interrupted"));
    std::vector<std::pair<std::string, Json>> first_order;  // (event, action) of the first order's records
    for (const Json& entry : journal) {
        if (entry.value("trade_id", Json()) == Json(session + ":1")) {
            first_order.emplace_back(entry.value("journal_event", ""), entry.value("action", Json()));
        }
    }
    EXPECT_EQ(first_order, (std::vector<std::pair<std::string, Json>>{
                               {"trade_submitted", Json("continue")}, {"cycle_completed", Json("pause")},
                               {"cycle_completed", Json("continue")}}));
    const auto ledger = server_->account().ledger();
    ASSERT_EQ(ledger.size(), 2u);
    EXPECT_EQ(ledger[0].outcome, std::optional<std::string>("loss"));
    EXPECT_EQ(ledger[1].outcome, std::optional<std::string>("win"));
    EXPECT_EQ(ledger[1].expiry_seconds, 3) << "the recovery's reload changed the session's expiry";
    EXPECT_EQ(events_of(journal),
              (std::vector<std::string>{"session_started", "trade_submitted", "cycle_completed", "cycle_completed",
                                        "trade_submitted", "cycle_completed", "session_ended"}));
    EXPECT_FALSE(gui->is_trade_reconciliation_paused.load());
}

// The journal stops taking writes after the last record the loop head knows of (the session's
// start) and before the first press: the head sees no refused record, so only the check before
// the press stands between the order and a journal that cannot record it. The press is refused,
// the user is told, and the session holds until Stop.
TEST_F(TradingSessionOnPage, NoPressWhileTheJournalTakesNoWrites) {
    std::optional<journal_test::RefusedJournal> refused;
    set_journal_append_observer([&refused, this](JournalAppendMoment moment, const Json& record) {
        if (moment == JournalAppendMoment::summary_refreshed && !refused &&
            record.value("journal_event", "") == "session_started") {
            refused.emplace(data.path());
        }
    });
    start_call(*gui);
    const std::string session = gui->trade_session_id.value_or("");
    const bool told = pump_window_until(
        [this] { return gui->journal_write_halted.load() && shown(JOURNAL_WRITE_FAILED_CODE); }, std::chrono::seconds(60));
    set_journal_append_observer({});
    ASSERT_TRUE(refused) << "the session's start was not journalled";
    EXPECT_TRUE(told) << "the refused journal was never noticed; " << testing::PrintToString(host.calls);
    EXPECT_TRUE(server_->account().ledger().empty()) << "an order was pressed that the journal could not record";
    refused->restore();
    stop_trading(*gui);
    finish_worker();
    EXPECT_TRUE(server_->account().ledger().empty());
    // The refused cycle's own record reaches the journal once it takes writes again; no order's does.
    const auto journal = read_trade_journal_entries(session);
    for (const Json& entry : journal) {
        EXPECT_NE(entry.value("journal_event", ""), "trade_submitted");
        if (entry.value("journal_event", "") == "cycle_completed") {
            EXPECT_EQ(entry.value("phase", Json()), Json("trade_journal_halt"));
            EXPECT_EQ(entry.value("action", Json()), Json("skip"));
        }
    }
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal.back().value("journal_event", ""), "session_ended");
}

// The set-up refuses: the session ends "interrupted" after its start record, without an order.
TEST_F(TradingSessionOnPage, ARefusedSetUpEndsTheSessionWithoutAnOrder) {
    const auto logged = [](const std::string& part) {
        std::ifstream log(logs_path({"operational_log.jsonl"}));
        std::stringstream text;
        text << log.rdbuf();
        return text.str().find(part) != std::string::npos;
    };
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<bool()> refused;
        const char* why = nullptr;  // the NO ORDER line's text, and the notice's, when the set-up gave up
        const char* cause = "";
    };
    const std::vector<Case> cases = {
        {"no stable starting balance", [this] { call("setBalanceText", Json::array({"balance unavailable"})); },
         [&logged] { return logged("initial_stable_broker_balance_unavailable"); },
         "The account balance on the page reads \"balance unavailable\", which Varnix cannot read as one amount "
         "(Varnix does not guess an amount it cannot be sure of)",
         "start_balance_unreadable"},
        {"a balance of no known decimal mark", [this] { call("setBalanceText", Json::array({"10.000"})); },
         [&logged] { return logged("initial_stable_broker_balance_unavailable"); },
         "The account balance on the page reads \"10.000\", which Varnix cannot read as one amount (it could mean 10 "
         "or 10000: Varnix cannot tell whether \".\" is the decimal mark, and does not guess)",
         "start_balance_unreadable"},
        // No positive capital: the question is asked; Cancel stops the session, the set-up still
        // runs to its end and the loop starts no cycle.
        {"the capital question declined",
         [this] {
             gui->trade_capital_var.set("0");
             host.note_answers.push_back(NoteAnswer{false, false});
         },
         [this, &logged] {
             return shown(std::string("note ") + CAPITAL_QUESTION) && logged("trade_setup_completed");
         }},
        // The trade panel reads blank, also after the sync's one recovery refresh: the payout and
        // the period cannot be confirmed.
        {"the first configuration sync failing",
         [this] {
             FakePlatformServer::RecoveryLevers levers;
             levers.blank_trade_panel = true;
             server_->set_recovery_levers(levers);
             call("setPanelBlank", Json::array({true}));
         },
         [&logged] { return logged("configuration_sync_failed"); },
         "The payout and the expiry could not be set on the page", "configuration_sync_failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.arrange();
        const auto [session, printed] = run_started_session();
        ASSERT_FALSE(session.empty());
        const auto journal = read_trade_journal_entries(session);
        EXPECT_EQ(events_of(journal), (std::vector<std::string>{"session_started", "session_ended"}));
        ASSERT_FALSE(journal.empty());
        EXPECT_EQ(journal.back().value("stop_reason", ""), "interrupted");
        EXPECT_TRUE(server_->account().ledger().empty());
        EXPECT_TRUE(c.refused());
        // Every session has its two lines; one that gave up says why, in the terminal and on screen.
        EXPECT_NE(printed.find("SESSION STARTED | "), std::string::npos) << printed;
        EXPECT_NE(printed.find("SESSION ENDED | "), std::string::npos) << printed;
        if (c.why) {
            EXPECT_NE(printed.find(std::string("NO ORDER | ") + c.why), std::string::npos) << printed;
            EXPECT_TRUE(logged("trade_session_stop_cause") && logged(c.cause));
            const bool notice = std::any_of(host.calls.begin(), host.calls.end(), [&c](const std::string& call) {
                return call.starts_with("status Session status / Session Ended / ") &&
                       call.find(c.why) != std::string::npos;
            });
            EXPECT_TRUE(notice) << testing::PrintToString(host.calls);
        }
    }
}

}  // namespace
}  // namespace varnix::test
