// Page-unavailable recovery on the fake platform in the binary's headless Chromium: the real
// availability probe (the fake page standing in for the target), the real controlled refresh,
// and the controller on a test clock that the wait seam moves instead of sleeping. The cycle
// engine's operations are doubles that note their calls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <thread>

#include "page/availability.hpp"
#include "page/page_components.hpp"
#include "page/page_test_components.hpp"
#include "recovery/connection_stability.hpp"
#include "recovery/controlled_refresh.hpp"
#include "recovery/page_unavailable_recovery.hpp"
#include "recovery/recovery_operations.hpp"
#include "recovery/settlement_freshness.hpp"
#include "recovery/testing/killed_browser.hpp"
#include "recovery/testing/recovery_test_window.hpp"
#include "trading/session/session_console.hpp"
#include "tests/fake_platform/fake_platform_suite.hpp"
#include "tests/support/chromium_environment.hpp"
#include "trading/session/settlement_cycle.hpp"
#include "trading/session/submitted_trade_identity.hpp"
#include "trading/session/trade_integrity.hpp"

namespace varnix::test {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Start of the test clock. Confirming from two strong probes needs no wait, so an incident made by
// confirm_incident on a fresh clock is confirmed at T0, and tests can name its slots as T0 + 30,
// T0 + 60 and so on.
constexpr double T0 = 1000.0;

// A probe record that counts towards confirmation, with both view flags explicitly false.
Json strong_unavailable() {
    return {{"status", TARGET_APPLICATION_UNAVAILABLE},
            {"reason", "core_target_application_structure_unavailable"},
            {"evidence_strength", "strong"},
            {"browser_reachable", true},
            {"closed_view_owned", false},
            {"view_transition_in_progress", false}};
}

// A record that never counts towards confirmation, whatever its status, because its evidence is
// weak.
Json probe_with(const char* status) {
    return {{"status", status}, {"reason", nullptr}, {"evidence_strength", "weak"}, {"browser_reachable", true}};
}

// Connects a test window, the fake page and a controller that share one test clock. Time passes
// only through the wait seam or a direct write to the clock, so a ten minute incident plays out
// without ten minutes of sleeping. Tests steer it through the hook run after each wait, the choice
// of real or scripted probes, and the results the doubles hand back.
class PageUnavailableRecoveryTest : public FakePlatformSuite {
protected:
    // The order matters: the base suite supplies the server and tab, the window has to exist
    // before recovery is configured for it, and the window's own controller is replaced before any
    // test can confirm an incident on another clock.
    void SetUp() override {
        FakePlatformSuite::SetUp();
        register_page_components(real_components());
        rest_on_closed();
        window = std::make_unique<RecoveryTestWindow>();
        configure_recovery_for(*window);
        bind_settlement_freshness_operations(window->operations);
        use_real_probe();
        window->controller = std::make_unique<PageUnavailableRecoveryController>(
            DEFAULT_PAGE_UNAVAILABLE_RECOVERY_POLICY, [this] { return clock.load(); });
        // Moves the clock instead of sleeping. With real_short_waits set, waits up to one step
        // also sleep for real, which gives a live feed in the browser time to tick; longer waits
        // never do.
        window->page.wait = [this](double seconds) {
            clock = clock.load() + seconds;
            if (real_short_waits && seconds <= PAGE_RECOVERY_WAIT_STEP_SECONDS)
                std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            // Runs after the clock has moved, so a hook comparing against T0 + 60 acts before the
            // check at that slot and the check already sees its effect.
            if (during_wait) during_wait();
        };
        bind_cycle_engine_doubles();
        // Checks (no configuration limit) and post-refresh probes (with one), at their clock times.
        auto& table = window->operations;
        // Wraps the real probe to note when it was asked for. A third argument holding an engaged
        // optional marks a post-refresh probe, which is forwarded but not noted, so check_times
        // holds scheduled checks without the extra probes each refresh brings. The type is
        // compared first because any_cast throws on a mismatch.
        table.bind("probe_target_application_availability", [this](RecoveryWindow& w, OperationArguments& a) -> std::any {
            const bool stabilizing = a.size() > 2 && a[2].type() == typeid(std::optional<double>) &&
                                     std::any_cast<std::optional<double>>(a[2]).has_value();
            if (!stabilizing) check_times.push_back(clock.load());
            return probe_target_application_availability(w, cycle_argument(a, 0), operation_argument<bool>(a, 1, true),
                                                         stabilizing ? std::any_cast<std::optional<double>>(a[2])
                                                                     : std::nullopt);
        });
    }
    void TearDown() override {
        // The levers live on the server, which the base suite owns, so they are cleared before its
        // teardown; otherwise the other page could still be served to a later test.
        server_->set_recovery_levers({});
        FakePlatformSuite::TearDown();
    }
    // Puts the fake page on its Closed trades tab with a paused feed, so nothing on it moves until
    // a test starts the feed.
    void rest_on_closed() { reset({{"tradesTab", "closed"}, {"tradesOpen", true}, {"feed", "paused"}}); }
    // The facade's probe with the fake page as the target. Its wait for the trade panel is kept
    // short: the page under test either shows the panel at once or not at all.
    void use_real_probe() {
        // Builds a dependency set with only the probe filled in. The page address is copied into
        // the closures, since they outlive this call.
        ConnectionRecoveryDependencies d;
        const auto page = server_->trade_url();
        d.page_availability_probe = [page](BrowserSession& b, bool normal, const Json& report, std::optional<double> timeout) {
            AvailabilityProbeOptions options;
            options.require_normal_view = normal;
            options.liveness_report = report;
            // Caps the panel wait at 0.1 seconds but honours a smaller allowance: no timeout gives
            // 0.1, a timeout of 5 gives 0.1, and 0.03 stays 0.03.
            options.configuration_timeout = std::min(0.1, timeout.value_or(0.5));
            // Only the exact address of the fake trading page passes as the target.
            return page_detail::probe_target_application_availability(b, options,
                                                                       [page](const std::string& url) { return url == page; });
        };
        configure_connection_recovery_dependencies(d);
    }
    // Probes answer these records in order (the last one again once they run out).
    void script_probes(std::vector<Json> answers) {
        // The queue is shared because the stored probe function outlives this call and may be
        // copied; all copies then consume the same answers. At least one answer is required, since
        // the probe reads the front without checking for an empty queue.
        auto queue = std::make_shared<std::deque<Json>>(answers.begin(), answers.end());
        ConnectionRecoveryDependencies d;
        d.page_availability_probe = [queue](BrowserSession&, bool, const Json&, std::optional<double>) {
            const Json answer = queue->front();
            if (queue->size() > 1) queue->pop_front();
            return answer;
        };
        configure_connection_recovery_dependencies(d);
    }
    // Replaces the cycle engine's operations with doubles that note each call in order, so tests
    // can assert the sequence. Two of them answer from fixture fields, which a test can change
    // even after binding because the fields are read at call time.
    void bind_cycle_engine_doubles() {
        auto& table = window->operations;
        for (const char* name : {"suspend_closed_validation_episode", "resume_closed_validation_episode"}) {
            table.bind(name, [name](RecoveryWindow& w, OperationArguments&) -> std::any {
                static_cast<RecoveryTestWindow&>(w).note_call(name);
                return true;
            });
        }
        table.bind("reacquire_active_trade_recovery_context", [this](RecoveryWindow& w, OperationArguments& a) -> std::any {
            static_cast<RecoveryTestWindow&>(w).note_call("reacquire_active_trade_recovery_context");
            // Besides noting the call, this double drops the cycle's settlement balance context. A
            // requalified trade therefore has to earn a new freshness proof and cannot pass on the
            // old one.
            invalidate_settlement_balance_context(cycle_argument(a, 0), "active_trade_context_reacquired");
            return Json{{"configuration_readable", true}, {"closed_trades_restored", closed_trades_restorable}};
        });
        table.bind("pause_trade_reconciliation", [](RecoveryWindow& w, OperationArguments& a) -> std::any {
            static_cast<RecoveryTestWindow&>(w).note_call("pause_trade_reconciliation:" + text_argument(a, 1, "").value_or(""));
            return {};
        });
        table.bind("resume_paused_trade_reconciliation", [this](RecoveryWindow& w, OperationArguments& a) -> std::any {
            static_cast<RecoveryTestWindow&>(w).note_call(
                std::string("resume_paused_trade_reconciliation:") + (operation_argument<bool>(a, 0, false) ? "kept" : "restarted"));
            return reconciliation_result;
        });
    }
    // Makes the server serve another page and reloads the tab. The loop allows up to 200 polls of
    // 25 ms, about 5 seconds, for the new title; running out does not fail here but shows up in
    // the test's own expectations.
    void show_other_page() {
        FakePlatformServer::RecoveryLevers other;
        other.other_page = true;
        server_->set_recovery_levers(other);
        tab_->reload();
        for (int i = 0; i < 200 && eval("() => document.title") != "Service notice"; ++i) std::this_thread::sleep_for(25ms);
    }
    // The trading page back, resting on Closed, its feed `live` or frozen.
    void bring_page_back(bool live) {
        // Cleared before loading, or the trade address would still answer with the other page.
        server_->set_recovery_levers({});
        load_fake_platform(*tab_, server_->trade_url());
        rest_on_closed();
        if (live) {
            call("startFeed", Json::array({{{"intervalMs", 20}}}));
        } else {
            // With the clock frozen the page is present but shows no life, so availability and
            // liveness can be told apart.
            tab_->evaluate("window.FakePlatform.freezeClock(true)");
        }
    }
    // Confirms an incident from scripted probes, then probes the real page again.
    void confirm_incident(SettlementCycle* cycle = nullptr) {
        // One strong record is enough for the script because the last answer repeats: the record
        // passed in and the probe made during confirmation give the two that are required.
        script_probes({strong_unavailable()});
        ASSERT_TRUE(confirm_page_unavailable_after_short_recovery(*window, strong_unavailable(), cycle));
        use_real_probe();
        // Confirmation probes pass through the noting wrapper too; clearing leaves only the checks
        // of the extended recovery.
        check_times.clear();
    }
    // A trade whose expiry (1.0) lies far before T0, so it is already waiting for settlement. It
    // starts at freshness epoch 0 without a confirmed proof.
    SettlementCycle post_expiry_cycle() {
        SettlementCycle cycle(Json{{"trade_id", "T"},
                                   {"cycle_index", 4},
                                   {"expected_expiry_monotonic", 1.0},
                                   {"phase", "settlement"},
                                   {"lifecycle_phase", LIFECYCLE_POST_EXPIRY_SETTLEMENT}});
        cycle.set("settlement_freshness", Json{{"epoch", 0}});
        return cycle;
    }
    std::vector<std::string> types_of_page_events() const {
        std::vector<std::string> types;
        // rfind with position 0 can match only at the start, so this keeps the events whose type
        // begins with page_ and leaves out refresh and connection events.
        for (const auto& type : window->event_types())
            if (type.rfind("page_", 0) == 0) types.push_back(type);
        return types;
    }

    std::unique_ptr<RecoveryTestWindow> window;
    // Read by the controller's clock and moved by the wait seam, so both agree on the time.
    // Atomic, so it can be read from another thread.
    std::atomic<double> clock{T0};
    bool real_short_waits = false;
    // Called after each wait through the seam; this is how a test brings the page back or presses
    // Stop in the middle of the recovery.
    std::function<void()> during_wait;
    // Clock times of the scheduled checks only, without the probes that follow a refresh.
    std::vector<double> check_times;
    bool reconciliation_result = true;
    bool closed_trades_restorable = true;
};

// What the terminal and the window say as the recovery starts on the shipped policy.
constexpr const char* SHIPPED_WAIT_TEXT =
    "The broker's trading page is gone (another page shows, or its trading panel is missing). Varnix places no new "
    "order and waits for the page: it checks it every 30 seconds and reloads it every 2 minutes. If it is not back "
    "within 10 minutes, trading pauses until you press Resume.";

TEST_F(PageUnavailableRecoveryTest, TheShippedPolicyChecksRefreshesAndPausesOnItsSlots) {
    // Runs a whole incident in which the page never returns, from the first real probe to the
    // pause.
    show_other_page();
    // The real refresh, waiting for the panel only its 1 s floor: the other page never shows one.
    window->operations.bind("refresh_varnix_after_failed_check", [](RecoveryWindow& w, OperationArguments& a) -> std::any {
        return refresh_varnix_after_failed_check(w, text_argument(a, 0, "").value_or(""),
                                                 text_argument(a, 1, "").value_or(""), 1.0, cycle_argument(a, 3));
    });
    const Json before = probe_target_application_availability(*window);
    ASSERT_EQ(before["status"], TARGET_APPLICATION_UNAVAILABLE) << before.dump(1);
    // Capturing starts before confirmation, because the first terminal line is printed there and
    // not by the recovery run.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(confirm_page_unavailable_after_short_recovery(*window, before));
    // Taken from the controller instead of assuming T0, so that the slots below are measured from
    // the actual confirmation.
    const double t = window->controller->snapshot()["confirmed_monotonic"].get<double>();
    check_times.clear();

    EXPECT_FALSE(run_extended_page_unavailable_recovery(*window));
    // The terminal said the page is gone and how it is waited for, then that trading is paused;
    // the window's warning lasted as long as the wait.
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, std::string(CONSOLE_PREFIX) + "PAGE UNAVAILABLE | " + SHIPPED_WAIT_TEXT + "\n" +
                           CONSOLE_PREFIX + "PAGE UNAVAILABLE | " + page_unavailable_paused_text() + "\n");
    ASSERT_EQ(window->popups.size(), 1u);
    EXPECT_EQ(window->calls_made().front(), std::string("popup:") + PAGE_UNAVAILABLE_NOTICE_TITLE);
    EXPECT_EQ(window->popup_messages.front(), SHIPPED_WAIT_TEXT);
    EXPECT_TRUE(window->popups.front()->destroyed.load()) << "the warning outlived the wait";
    std::vector<double> expected;
    // Twenty checks, from t + 30 to t + 600. The comparison is exact: the time spent on refreshes
    // and the probing after them must not shift later checks, which holds because slots are
    // counted from the confirmation and not from the previous check.
    for (int k = 1; k <= 20; ++k) expected.push_back(t + 30.0 * k);
    EXPECT_EQ(check_times, expected);
    const auto refreshes = window->events_of("varnix_refresh_started");
    // The refresh slots are t + 120, 240, 360 and 480. The one at t + 600 coincides with the
    // deadline, where only the final check is made, hence four and not five.
    ASSERT_EQ(refreshes.size(), 4u);
    for (const auto& refresh : refreshes) {
        EXPECT_EQ(refresh.phase, "page_unavailable_recovery");
        EXPECT_EQ(refresh.data["reason"], "target_application_unavailable");
    }
    const auto checks = window->events_of("page_availability_check_performed");
    ASSERT_EQ(checks.size(), 20u);
    EXPECT_EQ(checks.back().data["final"], true);
    EXPECT_EQ(checks.front().data["final"], false);
    EXPECT_EQ(checks.front().level, "WARNING");
    const auto stabilizations = window->events_of("page_unavailable_post_refresh_stabilization_completed");
    ASSERT_EQ(stabilizations.size(), 4u);
    EXPECT_EQ(stabilizations[0].data["stabilization"]["trigger"], "scheduled_recovery_refresh");
    EXPECT_EQ(stabilizations[0].data["stabilization"]["deadline_reached"], true);
    // Probing after a refresh is told the incident's own deadline, so it cannot run past it.
    EXPECT_EQ(stabilizations[0].data["recovery_deadline_monotonic"], t + 600.0);

    const auto types = types_of_page_events();
    ASSERT_GE(types.size(), 2u);
    // The exhaustion is recorded before the pause it causes, and no page event follows the pause.
    EXPECT_EQ(types[types.size() - 2], "page_unavailable_recovery_exhausted");
    EXPECT_EQ(types.back(), "page_unavailable_pause_entered");
    const auto exhausted = window->events_of("page_unavailable_recovery_exhausted");
    EXPECT_EQ(exhausted[0].level, "ERROR");
    EXPECT_EQ(exhausted[0].data["reason"], "page_unavailable_timeout");
    EXPECT_EQ(exhausted[0].data["recovery"]["availability_check_count"], 20);
    EXPECT_EQ(exhausted[0].data["recovery"]["controlled_refresh_count"], 4);
    EXPECT_EQ(window->controller->state(), "exhausted");
    // The handover at the end: the pause flag is set and the recovery flag cleared, so the
    // incident is waiting for Resume and no longer running.
    EXPECT_TRUE(window->page.pause_active.load());
    EXPECT_FALSE(window->page.recovery_active.load());
    EXPECT_EQ(window->page.recovery_state()["state"], "exhausted");
    // Every event names its incident.
    for (const auto& type : types)
        for (const auto& event : window->events_of(type)) EXPECT_EQ(event.data["incident_id"], "runtime-1:session-1:none:page:1") << type;
    // Without a trade the window's status is paused on the UI thread.
    EXPECT_EQ(window->run_ui_tasks(), 1);
    // The count changes once the queued UI task has run, so run_ui_tasks has to come first.
    EXPECT_EQ(window->pauses.load(), 1);
    // An exhausted incident still holds back new trades.
    EXPECT_FALSE(wait_for_connection_stability_before_new_trade(*window));
}

TEST_F(PageUnavailableRecoveryTest, ConfirmationNeedsTwoStrongProbesAndNumbersIncidentsForTheWindowsLife) {
    window->set_session("r1", "s1", "active");
    // The record passed in says the page was available, so it cannot count. Two strong answers
    // must come from the probes: one at once and a third-probe answer after a 0.25 second wait.
    script_probes({strong_unavailable()});
    EXPECT_TRUE(confirm_page_unavailable_after_short_recovery(*window, probe_with(AVAILABLE)));
    EXPECT_EQ(window->controller->snapshot()["incident_id"], "r1:s1:none:page:1");
    EXPECT_EQ(clock.load(), T0 + 0.25);  // the wait before the third probe
    EXPECT_EQ(types_of_page_events(),
              (std::vector<std::string>{"page_unavailable_confirmed", "page_unavailable_recovery_started"}));
    for (const char* type : {"page_unavailable_confirmed", "page_unavailable_recovery_started"}) {
        const auto event = window->events_of(type).at(0);
        EXPECT_EQ(event.level, "WARNING");
        EXPECT_EQ(event.phase, "page_unavailable_recovery");
        // The event carries all three probes, including the first one, which did not count.
        EXPECT_EQ(event.data["probes"].size(), 3u);
        EXPECT_EQ(event.data["owner"], Json({{"runtime_id", "r1"},
                                             {"session_run_id", "run-1"},
                                             {"trade_session_id", "s1"},
                                             {"cycle_index", nullptr},
                                             {"trade_id", nullptr}}));
        EXPECT_EQ(event.data["recovery"]["state"], "extended_recovery");
    }
    EXPECT_TRUE(window->page.recovery_active.load());
    EXPECT_TRUE(window->controller->blocks_trading());
    // Already active: true, and nothing new.
    EXPECT_TRUE(confirm_page_unavailable_after_short_recovery(*window, probe_with(AVAILABLE)));
    EXPECT_EQ(types_of_page_events().size(), 2u);

    // A later session of the same window.
    window->controller->reset();
    window->page.reset();
    window->set_session("r1", "s2", "active");
    EXPECT_TRUE(confirm_page_unavailable_after_short_recovery(*window, probe_with(AVAILABLE)));
    EXPECT_EQ(window->controller->snapshot()["incident_id"], "r1:s2:none:page:2");

    struct Case {
        const char* name;
        Json before;
        std::vector<Json> probes;
        bool stop_while_waiting;
    };
    const std::vector<Case> refused = {
        {"third probe loading", probe_with(AVAILABLE), {strong_unavailable(), probe_with(TEMPORARILY_LOADING)}, false},
        // Only two probes are judged then: the before-probe alone never confirms.
        {"after-probe loading", strong_unavailable(), {probe_with(TEMPORARILY_LOADING)}, false},
        {"stopped before the third probe", probe_with(AVAILABLE), {strong_unavailable()}, true},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        window->controller->reset();
        window->page.reset();
        const auto events = window->event_types().size();
        script_probes(c.probes);
        // Stop arrives during the wait before the third probe, so one strong probe is all there
        // is, and the script's repeated strong answer is never used.
        if (c.stop_while_waiting) during_wait = [this] { window->stop_requested_flag = true; };
        EXPECT_FALSE(confirm_page_unavailable_after_short_recovery(*window, c.before));
        // A refusal leaves no trace: no event, no number taken from the incident sequence and no
        // recovery flag. A number used up here would leave gaps between incidents.
        EXPECT_EQ(window->event_types().size(), events);
        EXPECT_EQ(window->page.incident_sequence.load(), 2);
        EXPECT_FALSE(window->page.recovery_active.load());
        // Hook and Stop flag are cleared, or the next case would be refused for the Stop and not
        // for its own reason.
        during_wait = nullptr;
        window->stop_requested_flag = false;
    }
}

TEST_F(PageUnavailableRecoveryTest, APageBackAtACheckIsRequalifiedBeforeTheFlagsClear) {
    show_other_page();
    confirm_incident();
    // Requalification watches the page for signs of life, so the browser needs real time for its
    // 20 ms feed to tick.
    real_short_waits = true;
    during_wait = [this] {
        // Acts on the first wait that reaches T0 + 60. The title test keeps later waits from
        // loading the page a second time, since by then the title has changed.
        if (clock.load() >= T0 + 60.0 && eval("() => document.title") == "Service notice") bring_page_back(true);
    };
    EXPECT_TRUE(run_extended_page_unavailable_recovery(*window));
    EXPECT_EQ(window->controller->state(), "requalified");
    EXPECT_FALSE(window->page.recovery_active.load());
    EXPECT_FALSE(window->page.pause_active.load());
    EXPECT_FALSE(window->controller->blocks_trading());
    const auto types = types_of_page_events();
    ASSERT_GE(types.size(), 3u);
    // The restored page is not trusted at once: restoration, requalification and completion are
    // recorded in that order before trading is unblocked.
    EXPECT_EQ(std::vector<std::string>(types.end() - 3, types.end()),
              (std::vector<std::string>{"page_unavailable_restored", "page_requalification_started",
                                        "page_requalification_completed"}));
    EXPECT_TRUE(window->events_of("varnix_refresh_started").empty());  // back before the first refresh slot
    // No pause was entered, so nothing was queued for the UI thread.
    EXPECT_EQ(window->run_ui_tasks(), 0);
    // Back without a refresh, perhaps in its own defaults: the panel is set again before a press.
    EXPECT_EQ(window->calls_made().back(), "invalidate_trade_configuration:page_requalified");
}

// The wait is said as it starts and again as it ends: the page back (the terminal says so), or the
// session stopped; either way the window's warning goes with the wait.
TEST_F(PageUnavailableRecoveryTest, TheTerminalAndTheWindowSayTheWaitForThePageAndItsEnd) {
    const std::string start = std::string(CONSOLE_PREFIX) + "PAGE UNAVAILABLE | " + SHIPPED_WAIT_TEXT + "\n";
    const struct {
        const char* name;
        bool page_back;  // else Stop during the wait
        std::string printed;
    } cases[] = {
        {"the page back at a check", true, start + CONSOLE_PREFIX + "PAGE BACK | " + page_unavailable_back_text() + "\n"},
        {"Stop during the wait", false, start},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new window, clock and page by running the fixture's own cycle again;
        // the test framework does so only once per test.
        TearDown();
        SetUp();
        show_other_page();
        testing::internal::CaptureStdout();
        confirm_incident();
        {
            // The lock guards the popup lists and is held only in this block. It is released
            // before the recovery runs, since the recovery closes the warning and would otherwise
            // meet a lock held by its own thread.
            std::lock_guard lock(window->mutex);
            ASSERT_EQ(window->popups.size(), 1u);
            EXPECT_FALSE(window->popups.front()->destroyed.load()) << "the warning closed before the wait ended";
            EXPECT_EQ(window->popup_messages.front(), SHIPPED_WAIT_TEXT);
            // Beside the window: its Stop and Pause stay the user's during the wait.
            EXPECT_EQ(window->popup_holds.front(), WarningHold::beside_window);
        }
        // Only the returning page needs real time to show life; the stopped case ends without
        // requalifying.
        real_short_waits = c.page_back;
        during_wait = [this, &c] {
            if (!c.page_back) {
                // Set on the first wait, before any check has been made. The recovery then returns
                // false and prints no closing line, but the warning still has to close.
                window->stop_requested_flag = true;
            } else if (clock.load() >= T0 + 60.0 && eval("() => document.title") == "Service notice") {
                bring_page_back(true);
            }
        };
        EXPECT_EQ(run_extended_page_unavailable_recovery(*window), c.page_back);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        std::lock_guard lock(window->mutex);
        ASSERT_EQ(window->popups.size(), 1u);
        EXPECT_TRUE(window->popups.front()->destroyed.load()) << "the warning outlived the wait";
    }
}

TEST_F(PageUnavailableRecoveryTest, ATradeInFlightIsRequalifiedOnAFreshProofAndItsValidationResumes) {
    show_other_page();
    // With a trade in flight the incident id carries the trade id T in place of none, and the
    // owner holds its cycle index.
    auto cycle = post_expiry_cycle();
    confirm_incident(&cycle);
    EXPECT_EQ(window->controller->snapshot()["incident_id"], "runtime-1:session-1:T:page:1");
    EXPECT_EQ(window->controller->snapshot()["owner"]["cycle_index"], 4);
    real_short_waits = true;
    during_wait = [this] {
        // The page returns during the wait for the first slot, so the check at T0 + 30 already
        // finds it.
        if (clock.load() >= T0 + 30.0 && eval("() => document.title") == "Service notice") bring_page_back(true);
    };
    EXPECT_TRUE(run_extended_page_unavailable_recovery(*window, &cycle));
    // The order is the point: closed-trade validation is suspended before the user is told, the
    // trade's context is reacquired before validation resumes, and the trade configuration is
    // invalidated last, once the page is requalified.
    EXPECT_EQ(window->calls_made(),
              (std::vector<std::string>{"suspend_closed_validation_episode",
                                        std::string("popup:") + PAGE_UNAVAILABLE_NOTICE_TITLE,
                                        "reacquire_active_trade_recovery_context", "resume_closed_validation_episode",
                                        "invalidate_trade_configuration:page_requalified"}));
    EXPECT_EQ(cycle.get("page_liveness")["status"], "active");
    // The reacquire double has discarded the earlier balance context, so this can hold only if a
    // new proof was gathered from the returned page.
    EXPECT_TRUE(post_expiry_freshness_confirmed(&cycle));
    // The cycle carries its own copy of the recovery record, so the outcome can be read from the
    // trade as well.
    EXPECT_EQ(cycle.get("page_unavailable_recovery")["state"], "requalified");
    EXPECT_TRUE(window->events_of("page_requalification_failed").empty());
}

TEST_F(PageUnavailableRecoveryTest, RequalificationFailingGoesOnUntilTheFinalCheckPausesWithItsReason) {
    show_other_page();
    auto cycle = post_expiry_cycle();
    confirm_incident(&cycle);
    // Back at T+60, but its Closed trades never come back.
    closed_trades_restorable = false;
    during_wait = [this] {
        if (clock.load() >= T0 + 60.0 && eval("() => document.title") == "Service notice") bring_page_back(true);
    };
    EXPECT_FALSE(run_extended_page_unavailable_recovery(*window, &cycle));
    const auto failed = window->events_of("page_requalification_failed");
    // Checks at 60, 90 and so on to 600 seconds make (600 - 60) / 30 + 1 = 19, each ending in a
    // failed requalification.
    EXPECT_EQ(failed.size(), 19u);  // every check from T+60 to the final one
    EXPECT_EQ(failed[0].data["reason"], "closed_trades_requalification_failed");
    // The page was there at the deadline, so the incident does not end as an unavailable page: the
    // exhausted event is missing and the pause gives the failed requalification as its reason.
    EXPECT_TRUE(window->events_of("page_unavailable_recovery_exhausted").empty());
    const auto paused = window->events_of("page_unavailable_pause_entered");
    ASSERT_EQ(paused.size(), 1u);
    EXPECT_EQ(paused[0].data["reason"], "page_requalification_failed");
    EXPECT_EQ(paused[0].data["recovery"]["exit_reason"], "page_requalification_failed");
    EXPECT_EQ(window->calls_made().back(), "pause_trade_reconciliation:page_requalification_failed");
    EXPECT_TRUE(window->page.pause_active.load());
    EXPECT_EQ(window->run_ui_tasks(), 0);  // the reconciliation pause owns the window's status
}

TEST_F(PageUnavailableRecoveryTest, AConnectionThatNeverSettlesEndsTheExtendedRecoveryAtItsDeadline) {
    // The monitor never lets orders through again: its stabilisation span outlasts the incident.
    window->monitor = std::make_unique<ConnectionStabilityMonitor>(ConnectionStabilityPolicy{90.0, 3, 100000.0, 0.1});
    // The health check interval is raised along with the span, so regular health checks do not
    // settle the connection within the incident either.
    window->state.health_check_interval_seconds = 100.0;
    show_other_page();
    confirm_incident();
    // Recorded after the incident is confirmed and before the recovery runs, so the monitor is
    // already blocking orders when the page returns.
    for (int i = 0; i < 3; ++i) record_connection_stability_failure(*window, std::string("broker_page_readiness"));
    // Read before the run, so the comparison below uses the deadline set at confirmation.
    const double deadline = window->controller->snapshot()["deadline_monotonic"].get<double>();
    real_short_waits = true;
    during_wait = [this] {
        if (clock.load() >= T0 + 60.0 && eval("() => document.title") == "Service notice") bring_page_back(true);
    };
    EXPECT_FALSE(run_extended_page_unavailable_recovery(*window));
    const auto failed = window->events_of("page_requalification_failed");
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed[0].data["reason"], "connection_stability_not_reestablished");
    // The stability wait is held to the incident's own deadline, not a fresh allowance.
    EXPECT_LE(clock.load(), deadline + 1.0);
    EXPECT_EQ(window->events_of("page_unavailable_pause_entered").size(), 1u);
    EXPECT_TRUE(window->page.pause_active.load());
    EXPECT_FALSE(window->page.recovery_active.load());
}

TEST_F(PageUnavailableRecoveryTest, ABrowserGoneOrAStopEndsTheIncidentInterrupted) {
    KilledBrowser killed;
    // Confirmation runs on scripted probes while the window still has its live browser; the dead
    // one is put in afterwards, so it is the extended recovery that meets it.
    confirm_incident();
    window->browser = killed.session();
    EXPECT_FALSE(run_extended_page_unavailable_recovery(*window));
    auto snapshot = window->controller->snapshot();
    EXPECT_EQ(snapshot["state"], "interrupted");
    EXPECT_EQ(snapshot["exit_reason"], "browser_session_unavailable");
    // An interrupted incident neither pauses nor blocks trading, unlike an exhausted one: there is
    // no page left to wait for, so no Resume is offered.
    EXPECT_FALSE(window->page.recovery_active.load());
    EXPECT_FALSE(window->page.pause_active.load());
    EXPECT_FALSE(window->controller->blocks_trading());
    EXPECT_TRUE(window->events_of("page_unavailable_pause_entered").empty());
    // The shared browser belongs to the environment, so the pointer gets a deleter that does
    // nothing; the default one would destroy the browser under the other tests. The swap also
    // happens before the killed session goes out of scope.
    window->browser = std::shared_ptr<BrowserSession>(&ChromiumEnvironment::browser(), [](BrowserSession*) {});

    // Controller and page flags go back together, so the second half confirms a new incident
    // instead of meeting the interrupted one.
    window->controller->reset();
    window->page.reset();
    confirm_incident();
    during_wait = [this] { window->stop_requested_flag = true; };
    EXPECT_FALSE(run_extended_page_unavailable_recovery(*window));
    snapshot = window->controller->snapshot();
    EXPECT_EQ(snapshot["state"], "interrupted");
    EXPECT_EQ(snapshot["exit_reason"], "lifecycle_invalidated");
    EXPECT_FALSE(window->page.recovery_active.load());
}

TEST_F(PageUnavailableRecoveryTest, AProbeThatEndsAfterTheAllowanceIsLateAndNeverRestores) {
    confirm_incident();
    ConnectionRecoveryDependencies slow;
    // The probe moves the clock itself, standing in for a slow browser: it begins within the
    // allowance and answers after it has ended.
    slow.page_availability_probe = [this](BrowserSession&, bool, const Json&, std::optional<double>) {
        clock = clock.load() + 6.0;  // longer than the whole allowance
        return probe_with(AVAILABLE);
    };
    configure_connection_recovery_dependencies(slow);
    const Json late = _stabilize_target_application_after_refresh(*window, nullptr, "scheduled_recovery_refresh");
    // The probe is counted, but its answer is filed as late_probe and final_probe stays null. An
    // available status that arrives too late is thus recorded without restoring the page.
    EXPECT_EQ(late["probe_count"], 1);
    EXPECT_EQ(late["final_probe"], nullptr);
    EXPECT_EQ(late["late_probe"]["status"], AVAILABLE);
    EXPECT_EQ(late["deadline_reached"], true);
    EXPECT_EQ(window->events_of("page_unavailable_post_refresh_stabilization_completed").at(0).level, "WARNING");
    // A refresh after it: the late probe is no restoration, the incident goes on.
    window->operations.bind("refresh_varnix_after_failed_check",
                            [](RecoveryWindow&, OperationArguments&) -> std::any { return true; });
    // The allowance is a full 5 seconds, but the incident's deadline lies one second in the past,
    // and the earlier limit wins.
    const Json deadline_passed = _stabilize_target_application_after_refresh(*window, nullptr, "scheduled_recovery_refresh",
                                                                              5.0, clock.load() - 1.0);
    EXPECT_EQ(deadline_passed["probe_count"], 0);  // no probe at all once the incident's deadline passed
    EXPECT_TRUE(window->events_of("page_unavailable_restored").empty());
    EXPECT_EQ(window->controller->state(), "extended_recovery");
}

TEST_F(PageUnavailableRecoveryTest, StopWakesTheRealWaitAtOnce) {
    // An empty seam makes the recovery use its real interruptible wait, which is what this test
    // measures.
    window->page.wait = nullptr;
    std::thread stopper([this] {
        std::this_thread::sleep_for(300ms);
        // The flag is set before the wake, so the woken wait finds the reason to stop; the other
        // way round it could look too early and go back to waiting.
        window->stop_requested_flag = true;
        window->page.wake();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(_page_recovery_sleep(*window, 60.0));
    // Joined before the assertion and before teardown, since the thread uses the window and
    // destroying a joinable std::thread ends the process.
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);  // long before the minute
}

// --- Resume ---------------------------------------------------------------------------------------

class PageUnavailableResumeTest : public PageUnavailableRecoveryTest {
protected:
    // Takes the short way to a paused incident: the controller is exhausted directly and the two
    // page flags are set by hand, as the recovery leaves them at its deadline, without playing
    // through the checks.
    void exhaust_incident() {
        confirm_incident();
        window->controller->exhaust();
        window->page.recovery_active = false;
        window->page.pause_active = true;
    }
};

TEST_F(PageUnavailableResumeTest, ResumeIsTakenOnlyForAnExhaustedIncidentAndOncePerAttempt) {
    EXPECT_FALSE(request_page_unavailable_resume(*window));  // no page pause
    exhaust_incident();
    EXPECT_TRUE(request_page_unavailable_resume(*window));
    // The request only marks the wish to resume; the attempt itself is the separate
    // resume_page_unavailable_pause call.
    EXPECT_TRUE(window->page.resume_requested.load());
    window->page.resume_in_progress = true;
    EXPECT_TRUE(request_page_unavailable_resume(*window));  // taken, nothing more queued
    EXPECT_FALSE(resume_page_unavailable_pause(*window));   // no second attempt meanwhile
    // The refused second attempt leaves no event, so events count real attempts.
    EXPECT_TRUE(window->events_of("page_unavailable_resume_attempted").empty());
    window->page.resume_in_progress = false;
    window->controller->set_state(RECOVERY_ACTIVE);
    // Cleared so that the refusal below comes from the controller's state and not from a request
    // still standing.
    window->page.resume_requested = false;
    EXPECT_FALSE(request_page_unavailable_resume(*window));  // not exhausted
}

TEST_F(PageUnavailableResumeTest, APageStillGoneGetsOneRefreshAndTheShortProbingAndStaysPaused) {
    show_other_page();
    exhaust_incident();
    ASSERT_TRUE(request_page_unavailable_resume(*window));
    const double started = clock.load();
    EXPECT_FALSE(resume_page_unavailable_pause(*window));
    // Probing after the Resume refresh is limited to 5 seconds; the tiny margin absorbs rounding
    // from adding up many short waits.
    EXPECT_LE(clock.load() - started, 5.0 + 1e-9);
    const auto refreshes = window->events_of("varnix_refresh_started");
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(refreshes[0].phase, "page_unavailable_resume");
    EXPECT_EQ(refreshes[0].data["reason"], "page_unavailable_timeout_resume");
    const auto attempted = window->events_of("page_unavailable_resume_attempted");
    ASSERT_EQ(attempted.size(), 1u);
    EXPECT_EQ(attempted[0].level, "WARNING");
    EXPECT_EQ(attempted[0].data["refresh_attempted"], true);
    EXPECT_EQ(attempted[0].data["page_ready"], false);
    EXPECT_EQ(attempted[0].data["stabilization"]["trigger"], "user_resume_refresh");
    const auto stabilized = window->events_of("page_unavailable_post_refresh_stabilization_completed");
    ASSERT_EQ(stabilized.size(), 1u);
    EXPECT_EQ(stabilized[0].phase, "page_unavailable_resume");
    // The incident's deadline has already passed when the user presses Resume, so no deadline is
    // handed on; with the old one, probing would end before its first probe.
    EXPECT_EQ(stabilized[0].data["recovery_deadline_monotonic"], nullptr);
    EXPECT_TRUE(window->page.pause_active.load());
    // The in-progress flag is cleared on failure too, and the state is back at exhausted, so the
    // user can press Resume again.
    EXPECT_FALSE(window->page.resume_in_progress.load());
    EXPECT_EQ(window->controller->state(), "exhausted");
}

TEST_F(PageUnavailableResumeTest, APageBackWithoutATradeResumesTheWindow) {
    exhaust_incident();
    // No other page was shown in this test, so the trading page is there and only its feed has to
    // be started for it to qualify.
    call("startFeed", Json::array({{{"intervalMs", 20}}}));
    real_short_waits = true;
    ASSERT_TRUE(request_page_unavailable_resume(*window));
    EXPECT_TRUE(resume_page_unavailable_pause(*window));
    // The page was found ready before any refresh, and reloading a working page would only disturb
    // it.
    EXPECT_TRUE(window->events_of("varnix_refresh_started").empty());
    EXPECT_EQ(window->events_of("page_unavailable_resume_attempted").at(0).level, "INFO");
    EXPECT_EQ(window->controller->state(), "requalified");
    EXPECT_FALSE(window->page.pause_active.load());
    // Without a pending trade the window's own status is resumed, through one task on the UI
    // thread.
    EXPECT_EQ(window->run_ui_tasks(), 1);
    EXPECT_EQ(window->resumes.load(), 1);
}

TEST_F(PageUnavailableResumeTest, APendingTradeResumesItsReconciliationWithTheBudgetKept) {
    auto cycle = post_expiry_cycle();
    exhaust_incident();
    window->pending_cycle = &cycle;
    // Both flags stand for a window paused over its trade; the resume has to clear them whether or
    // not the reconciliation then succeeds.
    window->is_paused_flag = true;
    window->is_hold_pause_flag = true;
    call("startFeed", Json::array({{{"intervalMs", 20}}}));
    real_short_waits = true;
    // The attempt returns what the reconciliation returned. Both rounds expect the same
    // preparation, so a failed reconciliation is not mistaken for a page that failed to qualify.
    for (bool resumed : {false, true}) {
        SCOPED_TRACE(resumed);
        reconciliation_result = resumed;
        // State and pause flag are put back so that each round starts from an exhausted, paused
        // incident.
        window->controller->set_state(RECOVERY_EXHAUSTED);
        window->page.pause_active = true;
        ASSERT_TRUE(request_page_unavailable_resume(*window));
        EXPECT_EQ(resume_page_unavailable_pause(*window), resumed);
        EXPECT_EQ(window->calls_made().back(), "resume_paused_trade_reconciliation:kept");
        EXPECT_EQ(cycle.get("action"), "continue");
        EXPECT_FALSE(window->is_paused_flag.load());
        EXPECT_FALSE(window->is_hold_pause_flag.load());
    }
    // With a pending trade the reconciliation takes over the window's status, so no UI task is
    // queued.
    EXPECT_EQ(window->run_ui_tasks(), 0);
}

// --- the two mends ---------------------------------------------------------------------------------

TEST_F(PageUnavailableResumeTest, AConnectionThatNeverSettlesFailsRequalificationAtItsBound) {
    window->monitor = std::make_unique<ConnectionStabilityMonitor>(ConnectionStabilityPolicy{90.0, 3, 100000.0, 0.1});
    window->state.health_check_interval_seconds = 100.0;
    // Recorded while the page is healthy, so the connection monitor is the only thing that can
    // keep requalification from passing.
    for (int i = 0; i < 3; ++i) record_connection_stability_failure(*window, std::string("broker_page_readiness"));
    call("startFeed", Json::array({{{"intervalMs", 20}}}));
    real_short_waits = true;
    exhaust_incident();
    ASSERT_TRUE(request_page_unavailable_resume(*window));
    const double started = clock.load();
    EXPECT_FALSE(resume_page_unavailable_pause(*window));
    const auto failed = window->events_of("page_requalification_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].data["reason"], "connection_stability_not_reestablished");
    // The old deadline is no use after exhaustion, so the wait gets one policy allowance of 600
    // seconds counted from here. The upper bound of 700 leaves room for the last health check
    // interval of 100 but not for a second allowance.
    EXPECT_GE(clock.load() - started, 600.0);  // one allowance from the requalification's start
    EXPECT_LE(clock.load() - started, 700.0);
    EXPECT_TRUE(window->page.pause_active.load());
    EXPECT_EQ(window->controller->state(), "exhausted");
}

TEST_F(PageUnavailableResumeTest, ARefreshThatThrowsIsAFailedRefresh) {
    script_probes({strong_unavailable()});
    exhaust_incident();
    // Needed after exhaust_incident, because confirming an incident ends by switching back to the
    // real probe, which would find the trading page present and skip the refresh.
    script_probes({strong_unavailable()});
    window->operations.bind("refresh_varnix_after_failed_check", [](RecoveryWindow&, OperationArguments&) -> std::any {
        // The exception passes through the operation table, so the test covers what the resume
        // does with an error it receives from a bound operation.
        throw std::runtime_error("the tab went away");
    });
    ASSERT_TRUE(request_page_unavailable_resume(*window));
    // The inner expectation checks the result and the outer one that nothing escapes: the error
    // becomes an event carrying its type and text.
    EXPECT_NO_THROW(EXPECT_FALSE(resume_page_unavailable_pause(*window)));
    const auto failed = window->events_of("varnix_refresh_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].phase, "page_unavailable_resume");
    EXPECT_EQ(failed[0].data["error_type"], "std::runtime_error");
    EXPECT_EQ(failed[0].data["error"], "the tab went away");
    EXPECT_EQ(window->events_of("page_unavailable_resume_attempted").at(0).data["page_ready"], false);
    // Still set, this flag would make the next Resume look like one already running, and no
    // further attempt could start.
    EXPECT_FALSE(window->page.resume_in_progress.load());
}

}  // namespace
}  // namespace varnix::test
