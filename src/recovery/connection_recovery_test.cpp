// Controlled refresh and connection-stability incidents on the fake platform in the binary's
// headless Chromium, through the real page facade; the trading side's operations are doubles on
// the test window's operation table.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "foundation/app_errors.hpp"
#include "page/page_components.hpp"
#include "page/page_test_components.hpp"
#include "recovery/connection_stability.hpp"
#include "recovery/controlled_refresh.hpp"
#include "recovery/testing/recovery_test_window.hpp"
#include "tests/fake_platform/fake_platform_suite.hpp"
#include "tests/support/chromium_environment.hpp"
#include "trading/session/settlement_cycle.hpp"

VARNIX_CHROMIUM_ENVIRONMENT();

namespace varnix::test {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Three failures: incident 1 opens and the monitor blocks.
void fail_on(RecoveryTestWindow& window) {
    for (int i = 0; i < 3; ++i) record_connection_stability_failure(window, std::string("broker_page_readiness"));
}

// Pairs the suite's fake trading page with a RecoveryTestWindow that records events, calls and
// queued UI tasks. A typical test shapes the page with blank_panel or start_feed, records failures
// with fail, runs the gate and compares what the window recorded. use_monitor discards the monitor
// held before, so the tests call it ahead of fail.
class ConnectionRecoveryTest : public FakePlatformSuite {
protected:
    void SetUp() override {
        FakePlatformSuite::SetUp();
        register_page_components(real_components());
        window = std::make_unique<RecoveryTestWindow>();
        // Tests that configure windows of their own call this again at their end, so that the
        // fixture's window is the configured one once more.
        configure_recovery_for(*window);
    }

    void use_monitor(ConnectionStabilityPolicy policy) {
        window->monitor = std::make_unique<ConnectionStabilityMonitor>(policy);
    }
    // The panel's texts empty now and on the pages served from now on.
    void blank_panel(bool reload_restores) {
        FakePlatformServer::RecoveryLevers levers;
        levers.blank_trade_panel = true;
        levers.reload_restores_panel = reload_restores;
        server_->set_recovery_levers(levers);
        call("setPanelBlank", Json::array({true}));
    }
    void restore_panel() {
        // The empty set of levers replaces the earlier one for later page loads; the script call
        // mends the page that is already open.
        server_->set_recovery_levers({});
        call("setPanelBlank", Json::array({false}));
    }
    void wait_for_page() {
        // At most 200 polls 50 ms apart, so about 10 s plus the time of the evaluations. FAIL
        // leaves only this helper; the calling test goes on.
        for (int i = 0; i < 200; ++i) {
            if (eval("() => document.documentElement.dataset.platformReady === 'true'") == true) return;
            std::this_thread::sleep_for(50ms);
        }
        FAIL() << "the page did not come back";
    }
    // At 50 ms, the 200 ms pause in the finish-task test covers about four ticks.
    void start_feed() { call("startFeed", Json::array({{{"intervalMs", 50}}})); }
    void fail(int times, const char* cause = "broker_page_readiness") {
        for (int i = 0; i < times; ++i) record_connection_stability_failure(*window, std::string(cause));
    }
    std::vector<std::string> without_health_checks() const {
        auto types = window->event_types();
        std::erase(types, "connection_stability_health_check");
        return types;
    }
    // Runs the gate on a worker; `during` runs meanwhile; a gate still running after 60 s is ended.
    bool gate_on_worker(const std::function<void()>& during = {}) {
        // The async policy forces a thread of its own, which leaves this one free to change flags
        // and watch events while the gate holds.
        auto gate = std::async(std::launch::async, [&] { return wait_for_connection_stability_before_new_trade(*window); });
        if (during) during();
        // The 60 s count from the end of `during`, not from the start of the gate.
        if (gate.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "the gate kept holding";
            // Clearing the flag lets a holding gate return; otherwise get() below would block and
            // the test would hang instead of failing.
            window->is_running_flag = false;
        }
        return gate.get();
    }
    template <class Predicate>
    bool eventually(Predicate&& predicate) {
        // 600 polls 50 ms apart, so about 30 s before the answer is false.
        for (int i = 0; i < 600; ++i) {
            if (predicate()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    std::unique_ptr<RecoveryTestWindow> window;
};

// --- controlled refresh ---------------------------------------------------------------------

TEST_F(ConnectionRecoveryTest, RefreshRetiresEvidenceFirstAndBoundsThePageLoadTimeout) {
    // A limit below the floor: the page load is bounded by 1 s. Whether the panel is ready within
    // that second depends on the machine's load, so the ready road is shown on a generous limit.
    SettlementCycle bounded;
    bounded.set("result_verified", true);
    refresh_varnix_after_failed_check(*window, "place_trade", "pre_trade_readiness_check_failed", 0.2, &bounded);
    const std::string reason = "page_refresh:pre_trade_readiness_check_failed";
    // Compared as an ordered list: the five retirements have to stand before the reload in the
    // call record, each with the reason behind the prefix page_refresh.
    const std::vector<std::string> retirements = {
        "invalidate_settlement_balance_context:" + reason,
        "invalidate_broker_local_clock_relationship:" + reason,
        "invalidate_trusted_balance_chain:" + reason,
        "invalidate_trade_configuration:" + reason,
        "begin_session_market_observation_epoch:" + reason,
    };
    // Appends the limit set for this load, the reload, and the return to the usual 60 s, which
    // makes eight calls for one refresh.
    const auto refresh_calls = [&](const char* limit) {
        auto calls = retirements;
        calls.insert(calls.end(), {limit, "reload", "page_load_timeout:60.000000"});
        return calls;
    };
    EXPECT_EQ(window->calls_made(), refresh_calls("page_load_timeout:1.000000"));
    const auto started = window->events_of("varnix_refresh_started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].phase, "place_trade");
    EXPECT_EQ(started[0].level, "WARNING");
    // The event reports the limit in force, 1.0, not the 0.2 that was asked for.
    EXPECT_EQ(started[0].data, Json({{"reason", "pre_trade_readiness_check_failed"}, {"timeout_seconds", 1.0}}));

    SettlementCycle cycle;
    cycle.set("result_verified", true);
    EXPECT_TRUE(refresh_varnix_after_failed_check(*window, "place_trade", "pre_trade_readiness_check_failed", 30.0, &cycle));
    const auto calls = window->calls_made();
    // The call record keeps growing over both refreshes: with 8 calls each there are 16, and
    // entries 8 to 15 belong to the second.
    const std::size_t each = refresh_calls("").size();
    ASSERT_EQ(calls.size(), 2 * each);
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(each), calls.end()),
              refresh_calls("page_load_timeout:30.000000"));
    const auto completed = window->events_of("varnix_refresh_completed");
    ASSERT_EQ(completed.size(), 2u);
    EXPECT_EQ(completed[1].level, "INFO");
    EXPECT_EQ(completed[1].data, Json({{"reason", "pre_trade_readiness_check_failed"}, {"page_ready", true}}));
    // The test put only result_verified on the cycle, so these two values come from the refresh
    // itself.
    EXPECT_EQ(cycle.get("chain_endpoint_reestablishment_required"), true);
    EXPECT_EQ(cycle.get("balance_chain_advanced"), false);
    auto freshness = cycle.section("settlement_freshness");
    ASSERT_TRUE(freshness);
    // The generation rises with each refresh that ends with a ready panel: 1 here and 2 after the
    // one below. A refresh that leaves the panel blank creates no such section, as the next test
    // shows.
    EXPECT_EQ(freshness->get("balance_source_generation"), 1);
    EXPECT_EQ(freshness->get("balance_evidence_invalidated"), false);
    EXPECT_TRUE(freshness->get("balance_source_reacquired_monotonic").is_number());
    EXPECT_TRUE(freshness->get("balance_source_reacquired_at").is_string());

    wait_for_page();
    EXPECT_TRUE(refresh_varnix_after_failed_check(*window, "place_trade", "again", 5.0, &cycle));
    EXPECT_EQ(cycle.section("settlement_freshness")->get("balance_source_generation"), 2);
}

TEST_F(ConnectionRecoveryTest, RefreshThatLeavesThePanelBlankStampsNothing) {
    blank_panel(false);
    // Taken before the refresh, so that the comparison below proves exactly one reload and no
    // hidden retry.
    const int loads = server_->trade_page_loads();
    SettlementCycle cycle;
    // The reload itself works; only the panel stays blank, because the lever also covers newly
    // served pages. That counts as a completed refresh with page_ready false, not as a failed one.
    EXPECT_FALSE(refresh_varnix_after_failed_check(*window, "connection_stability", "connection_stability_recovery",
                                                   1.0, &cycle));
    EXPECT_EQ(server_->trade_page_loads(), loads + 1);
    const auto completed = window->events_of("varnix_refresh_completed");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].level, "WARNING");
    EXPECT_EQ(completed[0].data["page_ready"], false);
    EXPECT_FALSE(cycle.section("settlement_freshness").has_value());
    // The usual timeout has to come back on this road too, or later page loads would keep the 1 s
    // limit.
    EXPECT_EQ(window->calls_made().back(), "page_load_timeout:60.000000");
}

TEST_F(ConnectionRecoveryTest, ReloadThatRaisesIsReportedAndTheTimeoutGoesBack) {
    ConnectionRecoveryDependencies failing;
    // Swaps the real page for one whose reload throws, so the failing road can be tested while the
    // browser stays healthy.
    failing.page = [](BrowserSession&) {
        return RecoveryPageClient{[] { throw BrowserSessionError("The browser session is gone."); }};
    };
    configure_connection_recovery_dependencies(failing);
    SettlementCycle cycle;
    cycle.set("result_verified", true);
    EXPECT_FALSE(refresh_varnix_after_failed_check(*window, "result_recovery", "step", 5.0, &cycle));
    const auto failed = window->events_of("varnix_refresh_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, "ERROR");
    EXPECT_EQ(failed[0].data["error_type"], "BrowserSessionError");
    EXPECT_EQ(failed[0].data["error"], "The browser session is gone.");
    EXPECT_TRUE(window->events_of("varnix_refresh_completed").empty());
    const auto calls = window->calls_made();
    // Retirement comes before the reload is tried, so the old evidence is gone even though the
    // reload failed. For the same reason the cycle below has to establish its chain endpoint
    // again, while no fresh balance source is stamped.
    EXPECT_EQ(calls.front(), "invalidate_settlement_balance_context:page_refresh:step");
    EXPECT_EQ(calls.back(), "page_load_timeout:60.000000");
    EXPECT_EQ(cycle.get("chain_endpoint_reestablishment_required"), true);
    EXPECT_FALSE(cycle.section("settlement_freshness").has_value());
}

TEST_F(ConnectionRecoveryTest, RefreshWithoutABrowserDoesNothing) {
    // A missing browser has to be noticed before the first side effect: no event, no recorded call
    // and no mark on the cycle.
    window->browser = nullptr;
    SettlementCycle cycle;
    cycle.set("result_verified", true);
    EXPECT_FALSE(refresh_varnix_after_failed_check(*window, "place_trade", "x", 5.0, &cycle));
    EXPECT_TRUE(window->events_of("varnix_refresh_started").empty());
    EXPECT_TRUE(window->calls_made().empty());
    EXPECT_FALSE(cycle.contains("chain_endpoint_reestablishment_required"));
}

// --- one incident from the first failure to trading again -----------------------------------

TEST_F(ConnectionRecoveryTest, AnExhaustedIncidentPausesOnceAndResumeRecoversIt) {
    use_monitor({90.0, 3, 0.5, 0.1});
    blank_panel(false);
    fail(3);
    const auto detected = window->events_of("connection_stability_failure_detected");
    ASSERT_EQ(detected.size(), 3u);
    for (const auto& event : detected) {
        // The three failures fall into one open incident, so its number stays 1 while the events
        // add up.
        EXPECT_EQ(event.data["incident_id"], 1);
        EXPECT_EQ(event.data["cause"], "broker_page_readiness");
        EXPECT_TRUE(event.data.contains("connection_stability"));
    }
    EXPECT_EQ(detected[2].data["connection_stability"]["state"], "unstable");

    // The gate can run on this thread because it returns by itself: its one automatic refresh
    // leaves the panel blank, the recovery is exhausted and the pause is announced.
    EXPECT_FALSE(wait_for_connection_stability_before_new_trade(*window));
    const std::vector<std::string> road = {
        "connection_stability_failure_detected",          "connection_stability_failure_detected",
        "connection_stability_failure_detected",          "connection_stability_observation_started",
        "connection_stability_automatic_recovery_started", "varnix_refresh_started",
        "varnix_refresh_completed",                       "connection_stability_automatic_recovery_exhausted",
        "connection_stability_pause_started",
    };
    // The whole sequence is compared, so a second refresh, a stray health check or a changed order
    // would fail here as well.
    EXPECT_EQ(window->event_types(), road);
    EXPECT_EQ(window->events_of("connection_stability_automatic_recovery_started")[0].data["recovery_attempts"], 1);
    EXPECT_EQ(window->events_of("connection_stability_pause_started")[0].data["failure_count"], 3);
    EXPECT_EQ(window->state.state(), "automatic_recovery_exhausted");

    // On the UI thread: paused, and the popup opens once.
    EXPECT_EQ(window->run_ui_tasks(), 1);
    EXPECT_EQ(window->pauses.load(), 1);
    EXPECT_TRUE(window->state.pause_active.load());
    EXPECT_EQ(window->calls_made().back(), "popup:Connection stability pause");
    // The page load count and the event counts below show that a paused gate refuses without
    // touching the page.
    const int loads = server_->trade_page_loads();
    EXPECT_FALSE(wait_for_connection_stability_before_new_trade(*window));
    EXPECT_FALSE(wait_for_connection_stability_before_new_trade(*window));
    // Each gate call logs one observation start: 1 from the first call and 2 from these make 3.
    // The automatic attempts stay at 1, so a refused call does not start the recovery over.
    EXPECT_EQ(window->events_of("connection_stability_observation_started").size(), 3u);
    EXPECT_EQ(window->events_of("connection_stability_automatic_recovery_started").size(), 1u);
    EXPECT_TRUE(window->events_of("connection_stability_health_check").empty());
    EXPECT_EQ(server_->trade_page_loads(), loads);
    EXPECT_EQ(window->run_ui_tasks(), 0);

    // The user's Resume, with the panel back.
    EXPECT_TRUE(request_connection_stability_resume(*window));
    EXPECT_EQ(window->events_of("connection_stability_user_recovery_requested").size(), 1u);
    wait_for_page();
    // The gate call below needs both a ready panel and a running feed, since a page that does not
    // change between health checks is not counted as live.
    restore_panel();
    start_feed();
    EXPECT_FALSE(wait_for_connection_stability_before_new_trade(*window));  // released, finish not run yet
    const auto started = window->events_of("connection_stability_user_recovery_started");
    ASSERT_EQ(started.size(), 1u);
    // The counter runs on from the automatic attempt, so the user's attempt is number 2.
    EXPECT_EQ(started[0].data["recovery_attempts"], 2);
    const auto succeeded = window->events_of("connection_stability_user_recovery_succeeded");
    ASSERT_EQ(succeeded.size(), 1u);
    EXPECT_EQ(succeeded[0].data["message"], "Connection is stable again. Trading can continue.");
    EXPECT_EQ(succeeded[0].data["incident_id"], 1);
    EXPECT_EQ(window->state.state(), "user_requested_recovery_succeeded");
    // More than one check is needed before the release, because movement of the page shows only in
    // comparison with an earlier reading.
    EXPECT_GE(window->events_of("connection_stability_health_check").size(), 2u);
    EXPECT_EQ(window->events_of("connection_stability_pause_started").size(), 1u);

    // The finish task destroys the popup, resumes trading and clears the pause. Only after it has
    // run does the gate let a new trade through.
    EXPECT_EQ(window->run_ui_tasks(), 1);
    EXPECT_TRUE(window->popups.at(0)->destroyed.load());
    EXPECT_EQ(window->resumes.load(), 1);
    EXPECT_FALSE(window->state.pause_active.load());
    EXPECT_TRUE(wait_for_connection_stability_before_new_trade(*window));
}

TEST_F(ConnectionRecoveryTest, ARecoveryWhileOrdersStillGoThroughClosesTheIncident) {
    fail(1);
    // A single failure opens an incident but does not yet make the connection unstable, so the
    // gate still lets trades pass.
    EXPECT_TRUE(wait_for_connection_stability_before_new_trade(*window));
    EXPECT_EQ(window->state.state(), "instability_detected");
    record_connection_stability_recovery(*window, nullptr, 1);
    auto types = window->event_types();
    // Three events in all: the failure, the observed recovery and the success. No refresh was
    // needed to close the incident.
    ASSERT_EQ(types.size(), 3u);
    EXPECT_EQ(types[1], "connection_stability_recovery_observed");
    EXPECT_EQ(types[2], "connection_stability_automatic_recovery_succeeded");
    EXPECT_EQ(window->state.state(), "automatic_recovery_succeeded");

    // Incident 2; an attempt in each incident, and the count runs on.
    fail(1);
    // The first incident is closed, so the next failure opens a new one instead of joining it.
    EXPECT_EQ(window->events_of("connection_stability_failure_detected").back().data["incident_id"], 2);
    // The failure recorded after this attempt already belongs to incident 3, so incident 2 is over
    // by then.
    EXPECT_TRUE(attempt_connection_stability_recovery(*window));
    fail(1);
    EXPECT_EQ(window->events_of("connection_stability_failure_detected").back().data["incident_id"], 3);
    EXPECT_TRUE(attempt_connection_stability_recovery(*window));
    const auto attempts = window->events_of("connection_stability_automatic_recovery_started");
    ASSERT_EQ(attempts.size(), 2u);
    // The attempt count is not reset with a new incident: it is 1 in incident 2 and 2 in incident
    // 3.
    EXPECT_EQ(attempts[0].data["recovery_attempts"], 1);
    EXPECT_EQ(attempts[1].data["recovery_attempts"], 2);
}

TEST_F(ConnectionRecoveryTest, AnUnresolvedReconciliationDefersEveryAttemptToTheSettlement) {
    use_monitor({90.0, 3, 1000.0, 0.1});
    blank_panel(false);
    // While this is set, the gate keeps checking health but logs a deferral instead of refreshing,
    // so neither the attempt count nor the number of page loads may change.
    window->unresolved_reconciliation = true;
    fail(3);
    const int loads = server_->trade_page_loads();
    // Nothing frees the gate in this state, so it runs on a worker until the test ends it through
    // the running flag. Waiting for three deferrals shows that the decision is repeated on each
    // round and not taken once.
    EXPECT_FALSE(gate_on_worker([&] {
        EXPECT_TRUE(eventually([&] { return window->events_of("connection_stability_recovery_deferred_to_settlement").size() >= 3; }));
        window->is_running_flag = false;
    }));
    EXPECT_EQ(window->state.recovery_attempts.load(), 0);
    EXPECT_TRUE(window->events_of("connection_stability_automatic_recovery_started").empty());
    EXPECT_FALSE(window->events_of("connection_stability_health_check").empty());
    EXPECT_EQ(server_->trade_page_loads(), loads);
    EXPECT_EQ(window->state.state(), "recovery_deferred_to_settlement");
}

TEST_F(ConnectionRecoveryTest, HealthNeedsTheInternetAReadyPanelAndAPageThatMoves) {
    use_monitor({90.0, 3, 1000.0, 0.1});
    fail(3);
    // Lists the causes of all failures recorded so far. The three from fail are included, which is
    // why the first unhealthy run brings the count to 4.
    auto causes = [&] {
        std::vector<std::string> found;
        for (const auto& event : window->events_of("connection_stability_failure_detected"))
            found.push_back(event.data["cause"].get<std::string>());
        return found;
    };
    window->internet = false;
    auto observed = observe_connection_stability_health(*window);
    // The parts are reported separately: the page is ready, so the lost internet alone makes the
    // result unhealthy.
    EXPECT_FALSE(observed["healthy"].get<bool>());
    EXPECT_FALSE(observed["internet_healthy"].get<bool>());
    EXPECT_TRUE(observed["page_ready"].get<bool>());
    observe_connection_stability_health(*window);  // the same unhealthy run: no second failure
    EXPECT_EQ(causes().size(), 4u);
    EXPECT_EQ(causes().back(), "internet_connectivity");

    // A page whose signals no longer move.
    window->internet = true;
    FakePlatformServer::RecoveryLevers frozen;
    frozen.frozen = true;
    server_->set_recovery_levers(frozen);
    const int loads = server_->trade_page_loads();
    std::this_thread::sleep_for(1100ms);  // the reloaded page's clock differs from the last one seen
    tab_->reload();
    wait_for_page();
    EXPECT_EQ(server_->trade_page_loads(), loads + 1);
    // This check compares the reloaded page with a reading from before the reload, so even a
    // frozen page passes once. Only the next check, with nothing changed in between, can find it
    // standing still.
    EXPECT_TRUE(observe_connection_stability_health(*window)["healthy"].get<bool>());  // moved since before
    std::this_thread::sleep_for(1100ms);  // a live clock would have ticked by now
    observed = observe_connection_stability_health(*window);
    EXPECT_TRUE(observed["page_ready"].get<bool>());
    EXPECT_FALSE(observed["page_live"].get<bool>());
    // The healthy check above ended the internet failure, so this is a new unhealthy run and adds
    // a fifth failure under its own cause.
    EXPECT_EQ(causes().size(), 5u);
    EXPECT_EQ(causes().back(), "broker_page_or_data");
    const auto checks = window->events_of("connection_stability_health_check");
    EXPECT_EQ(checks.back().level, "WARNING");
    EXPECT_TRUE(checks.back().data["page_snapshot"].contains("signals"));

    // Another page at the trading address, and a core group removed.
    FakePlatformServer::RecoveryLevers other;
    other.other_page = true;
    server_->set_recovery_levers(other);
    tab_->reload();
    // The title shows that the new document has arrived; a health check made earlier could still
    // read the old page.
    EXPECT_TRUE(eventually([&] { return eval("() => document.title") == "Service notice"; }));
    observed = observe_connection_stability_health(*window);
    // Loading something at the trading address is not enough: readiness depends on what the page
    // contains.
    EXPECT_FALSE(observed["page_ready"].get<bool>());
    FakePlatformServer::RecoveryLevers missing;
    missing.missing = {"page_header"};
    server_->set_recovery_levers(missing);
    tab_->reload();
    wait_for_page();
    EXPECT_EQ(eval("() => document.querySelector('.site-header') === null"), true);
}

// --- the queued UI tasks ----------------------------------------------------------------------

TEST_F(ConnectionRecoveryTest, ACallbackIsCurrentOnlyForItsOwnLiveSession) {
    struct Case {
        const char* name;
        std::function<void(RecoveryTestWindow&)> change;
        bool current;
    };
    // Each change spoils one condition of an otherwise current callback, so a failing case points
    // straight to the check concerned.
    const std::vector<Case> cases = {
        {"unchanged", [](RecoveryTestWindow&) {}, true},
        {"another incident", [](RecoveryTestWindow& w) { w.state.pause_incident = 2; }, false},
        {"another runtime", [](RecoveryTestWindow& w) { w.set_session("runtime-2", "session-1", "active"); }, false},
        {"a later trade session", [](RecoveryTestWindow& w) { w.set_session("runtime-1", "session-2", "active"); }, false},
        {"session not active", [](RecoveryTestWindow& w) { w.set_session("runtime-1", "session-1", "ended"); }, false},
        {"not running", [](RecoveryTestWindow& w) { w.is_running_flag = false; }, false},
        {"stopped", [](RecoveryTestWindow& w) { w.is_stopped_flag = true; }, false},
        {"stop requested", [](RecoveryTestWindow& w) { w.stop_requested_flag = true; }, false},
        {"browser closed", [](RecoveryTestWindow& w) { w.browser_closed_flag = true; }, false},
        {"window closing", [](RecoveryTestWindow& w) { w.running_flag = false; }, false},
        {"incident closed", [](RecoveryTestWindow& w) { w.state.incident_active = false; }, false},
        {"not exhausted", [](RecoveryTestWindow& w) { w.state.recovery_exhausted = false; }, false},
    };
    for (const auto& c : cases) {
        RecoveryTestWindow w;
        // The baseline must meet every condition before `change` breaks one: incident 1 is paused,
        // open and exhausted. The unchanged case also relies on the window starting in runtime-1
        // and session-1 with an active session.
        w.state.pause_incident = 1;
        w.state.incident_active = true;
        w.state.recovery_exhausted = true;
        c.change(w);
        EXPECT_EQ(_connection_stability_callback_is_current(w, 1, "runtime-1", "session-1", true, true), c.current)
            << c.name;
    }
}

TEST_F(ConnectionRecoveryTest, ALatePauseTaskDoesNothing) {
    struct Case {
        const char* name;
        std::function<void(RecoveryTestWindow&)> change;
        // Expected number of pauses, 0 or 1; the popup count and the pause flag are derived from
        // it below.
        int pauses;
    };
    const std::vector<Case> cases = {
        {"current", [](RecoveryTestWindow&) {}, 1},
        {"after Stop", [](RecoveryTestWindow& w) { w.stop_requested_flag = true; }, 0},
        {"after the browser closed", [](RecoveryTestWindow& w) { w.browser_closed_flag = true; }, 0},
        {"in a later trade session", [](RecoveryTestWindow& w) { w.set_session("runtime-1", "session-2", "active"); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecoveryTestWindow w;
        configure_recovery_for(w);
        fail_on(w);
        // Set by hand, so that the pause can be announced without running a real recovery into
        // exhaustion.
        w.state.recovery_exhausted = true;
        _announce_connection_stability_pause(w, w.monitor->snapshot());
        _announce_connection_stability_pause(w, w.monitor->snapshot());  // once per incident
        EXPECT_EQ(w.events_of("connection_stability_pause_started").size(), 1u);
        // The change falls between queueing the task and running it. The task therefore still runs
        // and is counted, and has to find out by itself that it is out of date.
        c.change(w);
        EXPECT_EQ(w.run_ui_tasks(), 1);
        EXPECT_EQ(w.pauses.load(), c.pauses);
        EXPECT_EQ(w.popups.size(), static_cast<std::size_t>(c.pauses));
        EXPECT_EQ(w.state.pause_active.load(), c.pauses == 1);
    }
    // The windows configured in the loop are destroyed by now, so the fixture's own window takes
    // their place again.
    configure_recovery_for(*window);
}

TEST_F(ConnectionRecoveryTest, ALateFinishTaskDoesNothing) {
    start_feed();
    // Both rounds take the same road up to a queued finish task; in the late round the browser
    // closes just before that task runs.
    for (bool late : {false, true}) {
        SCOPED_TRACE(late);
        RecoveryTestWindow w;
        w.monitor = std::make_unique<ConnectionStabilityMonitor>(ConnectionStabilityPolicy{90.0, 3, 0.0, 0.1});
        configure_recovery_for(w);
        fail_on(w);
        w.state.recovery_exhausted = true;
        _announce_connection_stability_pause(w, w.monitor->snapshot());
        // Asserted, not merely expected: the resume below needs a window that is really paused,
        // and popups.at(0) needs a popup.
        ASSERT_EQ(w.run_ui_tasks(), 1);
        ASSERT_TRUE(w.paused.load());
        EXPECT_TRUE(request_connection_stability_resume(w));
        EXPECT_TRUE(attempt_connection_stability_recovery(w, true));
        // This reading serves as the point of comparison. The second one, after the feed has moved
        // the page, can show it alive and bring the state to healthy.
        observe_connection_stability_health(w);
        std::this_thread::sleep_for(200ms);  // a feed tick between the two page reads
        const auto released = observe_connection_stability_health(w);
        ASSERT_EQ(released["connection_stability"]["state"], "healthy") << released.dump();
        if (late) w.browser_closed_flag = true;
        // The task is run and counted in both rounds; the late one must leave trading paused, the
        // popup open and the pause flag set.
        EXPECT_EQ(w.run_ui_tasks(), 1);
        EXPECT_EQ(w.resumes.load(), late ? 0 : 1);
        EXPECT_EQ(w.popups.at(0)->destroyed.load(), !late);
        EXPECT_EQ(w.state.pause_active.load(), late);
    }
    configure_recovery_for(*window);
}

// --- the mended gate --------------------------------------------------------------------------

TEST_F(ConnectionRecoveryTest, APageUnavailablePauseEnteredDuringTheLoopHoldsNewOrders) {
    window->controller = std::make_unique<PageUnavailableRecoveryController>();
    // The four doubles tell one story: the target reports itself unavailable, the refresh does not
    // help, the outage is confirmed, and the extended recovery ends in a pause of its own.
    auto& table = window->operations;
    table.bind("probe_target_application_availability", [](RecoveryWindow&, OperationArguments&) -> std::any {
        return Json{{"status", "target_application_unavailable"}};
    });
    table.bind("refresh_varnix_after_failed_check",
               [](RecoveryWindow&, OperationArguments&) -> std::any { return false; });
    table.bind("confirm_page_unavailable_after_short_recovery",
               [](RecoveryWindow&, OperationArguments&) -> std::any { return true; });
    table.bind("run_extended_page_unavailable_recovery", [](RecoveryWindow& w, OperationArguments&) -> std::any {
        // The table passes the base type; the cast holds because the window the gate runs on here
        // is a RecoveryTestWindow.
        auto& window = static_cast<RecoveryTestWindow&>(w);
        window.controller->confirm("page-1", nullptr);
        window.controller->exhaust();
        // The pause begins while the gate is inside its loop, so the gate has to look for it after
        // the operation returns and not only on entry.
        window.page.pause_active = true;
        return false;
    });
    blank_panel(false);
    fail(3);
    EXPECT_FALSE(gate_on_worker());
    // The page-unavailable pause takes over: the connection incident is not marked exhausted,
    // makes no health check and announces no second pause.
    EXPECT_FALSE(window->state.recovery_exhausted.load());
    EXPECT_TRUE(window->events_of("connection_stability_health_check").empty());
    EXPECT_TRUE(window->events_of("connection_stability_pause_started").empty());
    // A later call meets the pause from the start and has to refuse as well.
    EXPECT_FALSE(wait_for_connection_stability_before_new_trade(*window));
}

TEST_F(ConnectionRecoveryTest, AClosedBrowserEndsTheLoop) {
    use_monitor({90.0, 3, 1000.0, 0.1});
    fail(3);
    EXPECT_FALSE(gate_on_worker([&] {
        // Two health checks prove that the gate is already looping when the browser closes, so the
        // test covers the exit from the loop and not the entry.
        EXPECT_TRUE(eventually([&] { return window->events_of("connection_stability_health_check").size() >= 2; }));
        window->browser_closed_flag = true;
    }));
    // Leaving the loop because the browser is gone must not be logged as a recovery.
    EXPECT_EQ(window->events_of("connection_stability_automatic_recovery_succeeded").size(), 0u);
}

TEST_F(ConnectionRecoveryTest, AHoldPastTheDeadlineAnnouncesThePauseOnce) {
    use_monitor({90.0, 3, 1000.0, 0.1});
    window->controller = std::make_unique<PageUnavailableRecoveryController>(PageUnavailableRecoveryPolicy{0.1, 0.1, 0.5});
    // The panel is not blanked and the feed runs, so it is the length of the hold, not a broken
    // page, that leads to exhaustion here.
    start_feed();
    fail(3);
    // The gate has to end by itself; if it did not, gate_on_worker would record a failure after 60
    // s.
    EXPECT_FALSE(gate_on_worker());
    EXPECT_EQ(window->events_of("connection_stability_automatic_recovery_started").size(), 1u);
    EXPECT_EQ(window->events_of("connection_stability_automatic_recovery_exhausted").size(), 1u);
    EXPECT_EQ(window->events_of("connection_stability_pause_started").size(), 1u);
    EXPECT_FALSE(window->events_of("connection_stability_health_check").empty());
    EXPECT_EQ(window->state.state(), "automatic_recovery_exhausted");
    // A second call in the same exhausted incident is refused without a new announcement, so the
    // queue below holds one task and a single popup opens.
    EXPECT_FALSE(wait_for_connection_stability_before_new_trade(*window));
    EXPECT_EQ(window->events_of("connection_stability_pause_started").size(), 1u);
    EXPECT_EQ(window->run_ui_tasks(), 1);
    EXPECT_EQ(window->popups.size(), 1u);
}

}  // namespace
}  // namespace varnix::test
