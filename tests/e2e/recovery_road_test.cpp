// Connection recovery of the real program on the fake platform: the trading room down mid-session
// and back, repeated page failures that close the repeated-failure gate, and an outage past the
// recovery deadline that ends in the Resume pause. Every run ends with the checks of every case.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/road_test.hpp"
#include "tests/e2e/session_checks.hpp"
#include "tests/e2e/session_road.hpp"

namespace varnix::e2e {
namespace {

// A Kelda session whose target takes several wins, so the session goes on after the fault.
const Json KELDA_LONGER{{"TRADE_CAPITAL", "50"}, {"TARGET_PROFIT", "6"}, {"PAYOUT_ALERT_THRESHOLD", "80"},
                        {"TIME_PERIOD", "S3"}};

double now_seconds() { return static_cast<double>(test::FakePlatformAccount::now_ms()) / 1000.0; }

// The seconds (since the epoch) of an operational event, or nothing.
std::optional<double> event_seconds(const Json& event) { return iso_seconds(event.value("timestamp", std::string())); }

class RecoveryRun : public SessionRoad {
public:
    test::FakePlatformAccount& account() { return road->platform().account(); }
    test::FakePlatformServer& platform() { return road->platform(); }

    // The user's Pause once `orders` orders are accounted, the trading room taken down for
    // `duration` while the session waits, and the user's Resume once the page shows the error view:
    // the next order's readiness check is the first to meet the outage. (Between two orders the
    // program is at the check within milliseconds, so a fault meant for it is set while the
    // session waits.) Gives the time the outage began.
    std::optional<double> paused_outage(std::size_t orders, milliseconds duration,
                                        test::FakePlatformServer::OutageView view = test::FakePlatformServer::OutageView::reload) {
        if (journal_count("cycle_completed") < static_cast<int>(orders)) return std::nullopt;
        const int holds = logged("trade_loop_hold_pause");
        EXPECT_TRUE(press_once(RESUME_BLUE, [&] { return logged("trade_loop_hold_pause") > holds; }, seconds(60)))
            << "Pause did not hold the session";
        std::this_thread::sleep_for(milliseconds(500));
        answer_questions();  // the pause's own notice
        const double down = now_seconds();
        platform().make_trade_page_unavailable(duration, view);
        std::this_thread::sleep_for(milliseconds(1000));
        const int cycles = logged("trade_cycle_started");
        EXPECT_TRUE(press_once(RESUME_BLUE, [&] { return logged("trade_cycle_started") > cycles; }, seconds(30)))
            << "Resume did not take the session on";
        return down;
    }

    // The session's start to its stop, `during` on every look; then every case's checks. The
    // program runs with `environment` added to its own.
    void run_session(const std::function<void()>& during, const std::function<bool()>& stop_when = {},
                     milliseconds limit = SESSION_LIMIT, const std::map<std::string, std::string>& environment = {}) {
        open_road(label_, KELDA, 0, KELDA_LONGER);
        account().script_outcomes(std::vector<std::string>(12, "win"));
        ASSERT_NO_FATAL_FAILURE(reach_trading_window("varnix", environment));
        ASSERT_NO_FATAL_FAILURE(press_start());
        ASSERT_NO_FATAL_FAILURE(run_to_stop(stop_when, during, limit));
        const auto counts = check();
        EXPECT_EQ(counts.unproven, 0);
    }

    // No press of the program's between `from` and `to` (seconds since the epoch): neither a click
    // event of its placement nor an order in the ledger.
    void expect_no_press_between(double from, double to) {
        // (The click's own events are written after the order's expiry; a failed click at once.)
        for (const char* type : {"trade_click_failed"}) {
            for (const auto& event : events_of(type)) {
                const auto at = event_seconds(event);
                ASSERT_TRUE(at) << event.dump();
                EXPECT_FALSE(*at > from && *at < to) << type << " while the page was unavailable: " << event.dump();
            }
        }
        for (const auto& order : account().ledger()) {
            const double at = static_cast<double>(order.arrived_at_ms) / 1000.0;
            EXPECT_FALSE(at > from && at < to) << "order " << order.order_id << " placed while the page was unavailable";
        }
    }

    // What no run may show: an operation the program looked up and never bound, the session ended
    // by it (VNX-021), or a page that did not load in time ending it (VNX-005).
    void expect_no_fatal_page_error() {
        for (const auto& event : road->events()) {
            const std::string text = event.dump();
            for (const char* mark : {"has no operation named", "UnknownGuiOperation", "VNX-021", "VNX-005"}) {
                EXPECT_EQ(text.find(mark), std::string::npos) << mark << " in " << text.substr(0, 600);
            }
        }
    }

    // The incident the page-unavailable recovery owned, from its confirmation to its end: the page
    // requalified, or the pause the user sees.
    void expect_owned_incident() {
        for (const char* type : {"page_unavailable_confirmed", "page_unavailable_recovery_started"}) {
            EXPECT_FALSE(events_of(type).empty()) << "no " << type << "; " << describe(road->events());
        }
        EXPECT_TRUE(!events_of("page_requalification_completed").empty() || !events_of("page_unavailable_pause_entered").empty())
            << "the incident neither requalified the page nor paused; " << describe(road->events());
    }

    // Orders that reached the platform after `from`.
    std::size_t orders_after(double from) {
        const auto ledger = account().ledger();
        return static_cast<std::size_t>(std::count_if(ledger.begin(), ledger.end(), [from](const test::FakeOrder& o) {
            return static_cast<double>(o.arrived_at_ms) / 1000.0 > from;
        }));
    }
};

// The trading room down for about 20 s mid-session (taken down while the user paused the session
// after the first order), then back by itself: the readiness check before the next order finds
// the page gone, a controlled refresh does not bring it back,
// the incident is confirmed and owned by the page-unavailable recovery, whose first scheduled
// check finds the page back and requalifies it; no press while it is down, and the session goes
// on to its target.
TEST_F(RecoveryRun, ThePageUnavailableForTwentySecondsAndBack) {
    label_ = "recovery_PageUnavailableForTwentySeconds";
    std::optional<double> down;
    ASSERT_NO_FATAL_FAILURE(run_session([&] {
        if (!down) down = paused_outage(1, seconds(20));
    }, {}, seconds(420)));
    ASSERT_TRUE(down) << "no order accounted before the outage";
    const double up = *down + 20;
    const auto failures = events_of("connection_stability_failure_detected");
    ASSERT_FALSE(failures.empty()) << describe(road->events());
    EXPECT_EQ(failures.front()["data"].value("cause", ""), "broker_page_readiness");
    EXPECT_TRUE(failures.front()["data"]["connection_stability"].is_object());
    for (const char* type : {"page_unavailable_confirmed", "page_unavailable_recovery_started",
                             "page_availability_check_performed", "page_unavailable_restored",
                             "page_requalification_started", "page_requalification_completed"}) {
        EXPECT_FALSE(events_of(type).empty()) << "no " << type << "; " << describe(road->events());
    }
    EXPECT_TRUE(events_of("page_unavailable_pause_entered").empty()) << "a 20-second outage paused the session";
    const auto confirmed = events_of("page_unavailable_confirmed");
    if (!confirmed.empty()) {
        EXPECT_EQ(confirmed.front()["data"]["recovery"].value("state", ""), "extended_recovery");
        EXPECT_EQ(confirmed.front()["data"].value("incident_id", ""),
                  confirmed.front()["data"]["recovery"].value("incident_id", "?"));
    }
    expect_no_press_between(*down, up);
    EXPECT_GE(orders_after(up), 1u) << "the session did not go on after the page came back";
    EXPECT_GE(journal_count("session_ended"), 1);
    ASSERT_NO_FATAL_FAILURE(close_program());
}

// The trading room down for 20 s from just after the first press: the order expires while no page
// shows the account, the platform settles it on its side at the market's price, and once the page
// is back the program proves that settlement from what the page shows (or pauses it for the user,
// who stops the session); never a second order while the room is down, never a guessed result.
TEST_F(RecoveryRun, AnOrderOpenWhenThePageGoesIsSettledByTheBrokerAndProvenAfter) {
    label_ = "recovery_PageGoneWithAnOrderOpen";
    std::optional<double> down;
    const auto paused = [this] {
        return journal_lines_with("trade_integrity_state", "paused_for_trade_reconciliation") > 0;
    };
    ASSERT_NO_FATAL_FAILURE(run_session(
        [&] {
            const auto ledger = account().ledger();
            if (down || ledger.empty() || ledger.front().outcome) return;
            down = now_seconds();
            platform().make_trade_page_unavailable(seconds(20));
        },
        paused, seconds(420)));
    ASSERT_TRUE(down) << "the first order settled before the room went down";
    const auto first = account().ledger().front();
    ASSERT_TRUE(first.outcome && first.settled_at_ms);
    const double settled_at = static_cast<double>(*first.settled_at_ms) / 1000.0;
    EXPECT_GT(settled_at, *down) << "settled before the room went down";
    EXPECT_LT(settled_at, *down + 20) << "settled only once a page was back";
    expect_no_press_between(*down, *down + 20);
    if (!paused()) {
        EXPECT_GE(orders_after(*down + 20), 1u) << "the session did not go on";
    }
    ASSERT_NO_FATAL_FAILURE(close_program());
}

// Three short outages between orders, each over before the readiness check's refresh ends: each
// is a page failure the refresh recovers, and the third within the failure window closes the
// repeated-failure gate. New orders are held while the gate observes the page's health (30 s of
// healthy observations), then the session goes on to its target.
TEST_F(RecoveryRun, RepeatedPageFailuresCloseTheRepeatedFailureGate) {
    label_ = "recovery_RepeatedPageFailures";
    std::vector<double> outages;
    ASSERT_NO_FATAL_FAILURE(run_session([&] {
        if (outages.size() >= 3) return;
        if (const auto down = paused_outage(outages.size() + 1, milliseconds(4000))) outages.push_back(*down);
    }, {}, seconds(480)));
    ASSERT_EQ(outages.size(), 3u) << "fewer than three orders before the faults";
    const auto failures = events_of("connection_stability_failure_detected");
    ASSERT_GE(failures.size(), 3u) << describe(road->events());
    const Json& third = failures[2]["data"];
    EXPECT_EQ(third.value("cause", ""), "broker_page_readiness");
    EXPECT_TRUE(third["connection_stability"].value("blocks_new_trades", false)) << third.dump();
    // The first two closed at once (the refresh recovered the page while the gate stayed open).
    EXPECT_GE(events_of("connection_stability_recovery_observed").size(), 3u);
    EXPECT_FALSE(events_of("connection_stability_observation_started").empty()) << describe(road->events());
    EXPECT_FALSE(events_of("connection_stability_health_check").empty());
    const auto released = events_of("connection_stability_automatic_recovery_succeeded");
    const auto release = std::find_if(released.begin(), released.end(), [](const Json& event) {
        return event["data"].value("message", "") == "Connection is stable again. Trading can continue.";
    });
    ASSERT_NE(release, released.end()) << "the gate was never released; " << describe(road->events());
    const auto closed_at = event_seconds(failures[2]);
    const auto opened_at = event_seconds(*release);
    ASSERT_TRUE(closed_at && opened_at);
    EXPECT_GE(*opened_at - *closed_at, 30.0) << "released before 30 s of healthy observation";
    expect_no_press_between(*closed_at, *opened_at);
    EXPECT_GE(orders_after(*opened_at), 1u) << "no order after the gate opened again";
    EXPECT_TRUE(events_of("page_unavailable_confirmed").empty()) << "a short outage became a page incident";
    ASSERT_NO_FATAL_FAILURE(close_program());
}

// The network gone for 30 s from the first order's opening while the session runs (no pause of
// the user's): the order expires while its page can learn nothing, a reload ends on the browser's
// own error page, and the page-unavailable recovery owns the incident with the order in flight.
// Once the page is back the order gets the outcome the platform settled, or the reconciliation
// pause the user sees; nothing the recovery calls is missing, and no order goes out meanwhile.
TEST_F(RecoveryRun, ALongOfflineSpellWithAnOrderOpenEndsInItsOutcomeOrAPauseTheUserSees) {
    label_ = "recovery_LongOfflineSpellWithAnOrderOpen";
    std::optional<double> cut;
    const auto paused = [this] {
        return journal_lines_with("trade_integrity_state", "paused_for_trade_reconciliation") > 0;
    };
    ASSERT_NO_FATAL_FAILURE(run_session(
        [&] {
            const auto ledger = account().ledger();
            if (cut || ledger.empty() || ledger.front().outcome) return;
            cut = now_seconds();
            platform().cut_network(seconds(30));
        },
        paused, seconds(900)));
    ASSERT_TRUE(cut) << "the first order settled before the network went";
    const auto first = account().ledger().front();
    ASSERT_TRUE(first.outcome) << "the platform never settled the first order";
    expect_no_fatal_page_error();
    expect_owned_incident();
    expect_no_press_between(*cut, *cut + 30);
    if (!paused()) {
        EXPECT_GE(journal_count("cycle_completed"), 2) << "the session did not go on after the page came back";
    }
    ASSERT_NO_FATAL_FAILURE(close_program());
}

// The trading room down for 20 s while the user paused, its error view shown in place of the
// trading page's content without a load: the readiness check before the next order finds the
// trading application gone, the controlled refresh meets the room still down, the incident is
// owned until the page is back, and the session goes on; the page was loaded again by the program.
TEST_F(RecoveryRun, AnErrorViewInPlaceOfThePageIsAnOutageTheProgramRecovers) {
    label_ = "recovery_ErrorViewInPlace";
    std::optional<double> down;
    int loads_before = 0;
    ASSERT_NO_FATAL_FAILURE(run_session([&] {
        if (down) return;
        loads_before = platform().trade_page_loads();
        down = paused_outage(1, seconds(20), test::FakePlatformServer::OutageView::in_place);
    }, {}, seconds(420)));
    ASSERT_TRUE(down) << "no order accounted before the outage";
    EXPECT_GT(platform().trade_page_loads(), loads_before) << "the page was never loaded again";
    expect_no_fatal_page_error();
    expect_owned_incident();
    expect_no_press_between(*down, *down + 20);
    EXPECT_GE(orders_after(*down + 20), 1u) << "the session did not go on after the page came back";
    EXPECT_GE(journal_count("session_ended"), 1);
    ASSERT_NO_FATAL_FAILURE(close_program());
}

// The trading room down for 20 s from the moment the second order's stake is typed, its error view
// in place of the page: the pre-order check had passed, and the stake entry finds the page gone.
// That is the page gone as between orders: the page-unavailable recovery owns the incident, no
// press while the room is down, and once it is back the session goes on to its target; the entry's
// waits never end the session (no VNX-005).
TEST_F(RecoveryRun, ThePageGoneDuringTheStakeEntryIsAnOutageTheProgramRecovers) {
    label_ = "recovery_PageGoneDuringTheStakeEntry";
    bool armed = false;
    std::optional<double> down;
    ASSERT_NO_FATAL_FAILURE(run_session([&] {
        if (!armed && journal_count("cycle_completed") >= 1) {
            account().take_room_down_at_next_stake_entry(seconds(20));
            armed = true;
        }
        if (armed && !down && platform().trade_page_unavailable()) down = now_seconds();
    }, {}, seconds(480)));
    ASSERT_TRUE(down) << "the stake entry never took the room down; " << describe(road->events());
    expect_no_fatal_page_error();
    expect_owned_incident();
    const auto refused = events_of("trade_placement_rejected");
    EXPECT_TRUE(std::any_of(refused.begin(), refused.end(), [](const Json& event) {
        return event["data"].value("reason", "") == "stake_entry_page_unavailable";
    })) << "the stake entry did not see the page gone; " << describe(road->events());
    expect_no_press_between(*down, *down + 20);
    EXPECT_GE(orders_after(*down + 20), 1u) << "the session did not go on after the page came back";
    EXPECT_GE(journal_count("session_ended"), 1);
    ASSERT_NO_FATAL_FAILURE(close_program());
}

// The trading room down for 20 s from the first order's opening with the page keeping its document
// while its own calls fail (nothing on it moves from the server, a press would place nothing): the
// settlement finds no proof on the page, its refresh meets the room down, and the order ends with
// the outcome the platform settled or a pause the user sees.
TEST_F(RecoveryRun, ThePagesCallsFailingWithAnOrderOpenEndInItsOutcomeOrAPause) {
    label_ = "recovery_PageCallsFailing";
    std::optional<double> down;
    const auto paused = [this] {
        return journal_lines_with("trade_integrity_state", "paused_for_trade_reconciliation") > 0;
    };
    ASSERT_NO_FATAL_FAILURE(run_session(
        [&] {
            const auto ledger = account().ledger();
            if (down || ledger.empty() || ledger.front().outcome) return;
            down = now_seconds();
            platform().make_trade_page_unavailable(seconds(20), test::FakePlatformServer::OutageView::keep_document);
        },
        paused, seconds(900)));
    ASSERT_TRUE(down) << "the first order settled before the room went down";
    ASSERT_TRUE(account().ledger().front().outcome);
    expect_no_fatal_page_error();
    expect_no_press_between(*down, *down + 20);
    if (!paused()) {
        EXPECT_GE(journal_count("cycle_completed"), 2) << "the session did not go on";
    }
    ASSERT_NO_FATAL_FAILURE(close_program());
}

// The trading room down past the page-unavailable recovery's deadline, on the recovery's switches
// at a tenth of the shipped ones (checks every 3 s, controlled refreshes every 12 s, the deadline
// 60 s after confirmation; the program's test-only VARNIX_TEST_PAGE_UNAVAILABLE_RECOVERY_SECONDS):
// checks and refreshes on their slots find it down, the incident is exhausted and the session
// pauses (Stop and Resume). Only then is the room back: once its page loads again the user presses
// Resume, the page is requalified, the window resumes and the session goes on to its target, every
// order accounted.
TEST_F(RecoveryRun, AnOutagePastTheRecoveryDeadlineEndsInTheResumePause) {
    label_ = "recovery_OutagePastTheDeadline";
    constexpr double CHECK_SECONDS = 3;
    constexpr double REFRESH_SECONDS = 12;
    constexpr double DEADLINE_SECONDS = 60;
    const std::map<std::string, std::string> short_recovery{
        {"VARNIX_TEST_PAGE_UNAVAILABLE_RECOVERY_SECONDS", "3,12,60"}};
    std::optional<double> down;
    std::optional<double> back;
    std::optional<double> resumed;
    int loads_at_back = 0;
    ASSERT_NO_FATAL_FAILURE(run_session([&] {
        // Down until the pause: a limit only for a run that never gets there.
        if (!down) {
            down = paused_outage(1, seconds(600));
            return;
        }
        if (resumed || logged("page_unavailable_pause_entered") == 0) return;
        if (!back) {
            platform().make_trade_page_unavailable(milliseconds(0));
            back = now_seconds();
            loads_at_back = platform().trade_page_loads();
            return;
        }
        // The error view loads the page again by itself; then the user presses Resume.
        if (platform().trade_page_loads() == loads_at_back) return;
        screenshot(*road, road->x().find_window(plan_.title), label_ + "_paused");
        resumed = now_seconds();
        EXPECT_TRUE(press_once(RESUME_BLUE, [&] { return logged("page_unavailable_resume_attempted") > 0; }, seconds(30)))
            << "Resume did not reach the page-unavailable recovery";
    }, {}, seconds(600), short_recovery));
    ASSERT_TRUE(down && back && resumed) << describe(road->events());
    for (const char* type : {"page_unavailable_confirmed", "page_unavailable_recovery_exhausted",
                             "page_unavailable_pause_entered", "page_unavailable_resume_attempted",
                             "page_requalification_completed"}) {
        EXPECT_FALSE(events_of(type).empty()) << "no " << type << "; " << describe(road->events());
    }
    const auto exhausted = events_of("page_unavailable_recovery_exhausted");
    if (!exhausted.empty()) {
        const Json& data = exhausted.front()["data"];
        EXPECT_EQ(data.value("reason", ""), "page_unavailable_timeout");
        const Json& recovery = data["recovery"];
        EXPECT_EQ(recovery.value("state", ""), "exhausted");
        EXPECT_NEAR(recovery.value("deadline_monotonic", 0.0) - recovery.value("confirmed_monotonic", 0.0),
                    DEADLINE_SECONDS, 1e-6);
        // Every check and refresh the record counts was made, on a slot of its own: a slot that a
        // slower action overran on a loaded machine is skipped, never made up, so the counts reach
        // the deadline's 20 and 4 only where each action ends inside its slot. A refresh and its
        // 5 s of probing overrun the check slots after it (8 checks of 20 are made, loaded or
        // not), so at least a quarter of the checks and half the refreshes: a recovery that checks
        // or refreshes far less often than its schedule fails here.
        const auto of_incident = [&](const char* type) {
            std::vector<Json> found;
            for (const auto& event : events_of(type)) {
                if (event["data"].value("incident_id", Json()) == data.value("incident_id", Json())) found.push_back(event);
            }
            return found;
        };
        const auto checks = of_incident("page_availability_check_performed");
        const auto refreshes = of_incident("page_unavailable_refresh_attempted");
        EXPECT_EQ(recovery.value("availability_check_count", -1), static_cast<int>(checks.size()));
        EXPECT_EQ(recovery.value("controlled_refresh_count", -1), static_cast<int>(refreshes.size()));
        // The last check is the deadline's own; no refresh falls on the deadline.
        const auto scheduled_checks = static_cast<std::size_t>(DEADLINE_SECONDS / CHECK_SECONDS);
        const auto scheduled_refreshes = static_cast<std::size_t>(DEADLINE_SECONDS / REFRESH_SECONDS) - 1;
        EXPECT_GE(checks.size(), scheduled_checks / 4) << "checks far rarer than every 3 s";
        EXPECT_LE(checks.size(), scheduled_checks);
        EXPECT_GE(refreshes.size(), scheduled_refreshes / 2) << "refreshes far rarer than every 12 s";
        EXPECT_LE(refreshes.size(), scheduled_refreshes);
        for (std::size_t i = 0; i < checks.size(); ++i) {
            EXPECT_EQ(checks[i]["data"].value("final", false), i + 1 == checks.size())
                << "only the last check is the deadline's";
            EXPECT_NE(checks[i]["data"].value("status", ""), "available") << "the room was down throughout";
        }
    }
    const auto attempts = events_of("page_unavailable_resume_attempted");
    if (!attempts.empty()) {
        EXPECT_EQ(attempts.back()["data"]["final_probe"].value("status", ""), "available");
    }
    expect_no_press_between(*down, *resumed);
    EXPECT_GE(orders_after(*resumed), 1u) << "the session did not go on after Resume";
    ASSERT_NO_FATAL_FAILURE(close_program());
}

// The trading room down from just after the session's first press, on the recovery's short
// switches, and kept down through the deadline's pause until more than five minutes have passed
// since the order's submission; then back, and the user's Resume. The order is proven after the
// Resume, more than five minutes after it went out: it is still its session's, in the summary's
// counts, result and opening balance (the session's capital at its start) and in the backup.
TEST_F(RecoveryRun, AnOrderProvenAfterTheDeadlinesPauseAndResumeIsItsSessions) {
    label_ = "recovery_OrderOpenThroughTheDeadlinePause";
    const std::map<std::string, std::string> short_recovery{
        {"VARNIX_TEST_PAGE_UNAVAILABLE_RECOVERY_SECONDS", "3,12,60"}};
    constexpr double HELD_SECONDS = 310;  // from the order's arrival: past five minutes
    std::optional<double> down;
    std::optional<double> back;
    std::optional<double> resumed;
    int loads_at_back = 0;
    ASSERT_NO_FATAL_FAILURE(run_session([&] {
        const auto ledger = account().ledger();
        if (!down) {
            if (ledger.empty() || ledger.front().outcome) return;
            down = now_seconds();
            platform().make_trade_page_unavailable(seconds(900));
            return;
        }
        if (resumed || logged("page_unavailable_pause_entered") == 0) return;
        if (!back) {
            if (now_seconds() - static_cast<double>(ledger.front().arrived_at_ms) / 1000.0 < HELD_SECONDS) return;
            platform().make_trade_page_unavailable(milliseconds(0));
            back = now_seconds();
            loads_at_back = platform().trade_page_loads();
            return;
        }
        if (platform().trade_page_loads() == loads_at_back) return;
        resumed = now_seconds();
        EXPECT_TRUE(press_once(RESUME_BLUE, [&] { return logged("page_unavailable_resume_attempted") > 0; }, seconds(30)))
            << "Resume did not reach the page-unavailable recovery";
    }, {}, seconds(900), short_recovery));
    ASSERT_TRUE(down && back && resumed) << "the first order settled before the room went down, or no pause; "
                                          << describe(road->events());
    const auto first = account().ledger().front();
    ASSERT_TRUE(first.outcome && first.settled_profit);
    expect_no_press_between(*down, *resumed);
    const auto paused = events_of("page_unavailable_pause_entered");
    ASSERT_FALSE(paused.empty());
    EXPECT_EQ(paused.front()["data"].value("reason", ""), "page_unavailable_timeout");
    EXPECT_GE(logged("trade_reconciliation_resumed"), 1) << describe(road->events());

    // The first order's proven record came more than five minutes after its submission.
    const auto files = read_run_files(road->storage_root());
    const auto started = files.events("session_started");
    ASSERT_EQ(started.size(), 1u);
    const std::string session = started.front().value("trade_session_id", "");
    // The session's first order is its first submission and its first proven completion.
    const auto submissions = files.events("trade_submitted");
    ASSERT_FALSE(submissions.empty());
    const auto submitted_at = iso_seconds(submissions.front().value("timestamp", std::string()));
    std::optional<double> proven_at;
    int proven = 0;
    int wins = 0;
    for (const auto& record : files.events("cycle_completed")) {
        if (!record.value("result_verified", false)) continue;
        if (proven++ == 0) proven_at = iso_seconds(record.value("timestamp", std::string()));
        wins += record.value("outcome", "") == "win";
    }
    ASSERT_TRUE(submitted_at && proven_at) << "the first order is not journalled proven";
    EXPECT_GT(*proven_at - *submitted_at, 300.0) << "proven within five minutes: the road did not reach its point";

    // Every record of the session counts it: the summary and its backup.
    ASSERT_TRUE(files.summaries["sessions"].contains(session));
    const Json& summary = files.summaries["sessions"][session];
    EXPECT_EQ(summary.value("completed_trades", -1), proven);
    EXPECT_EQ(summary.value("wins", -1), wins);
    EXPECT_EQ(summary.value("delayed_result_count", -1), 0);
    EXPECT_NEAR(summary.value("opening_balance", -1.0), 50.0, 0.005) << "the session's capital at its start";
    std::ifstream backup_file(storage_root() / "Data" / "Backups" / ("session-" + session + ".json"));
    ASSERT_TRUE(backup_file) << "no backup";
    const Json backup = Json::parse(backup_file);
    EXPECT_EQ(backup["summary"].value("completed_trades", -1), proven);
    EXPECT_EQ(backup["summary"].value("opening_balance", Json()), summary.value("opening_balance", Json()));
    ASSERT_NO_FATAL_FAILURE(close_program());
}

// An order placed by hand on the program's page while the session's first order runs (a click on
// the page's own button of the other direction once that order's stake has left the balance):
// no outcome of the order explains the balance, so trading pauses ("Trade reconciliation paused")
// and the terminal says so. The user's Resume proves the order from its own card on the Closed
// list, the balance checked against the hand order's card: the session goes on to its target with
// no second pause, every order of the program's accounted as the ledger has it, and the terminal
// says it resumed.
TEST_F(RecoveryRun, AHandOrderDuringAnOrderPausesItAndResumeProvesItFromItsOwnCard) {
    label_ = "recovery_HandOrderThenResume";
    bool pressed = false;
    bool resumed = false;
    ASSERT_NO_FATAL_FAILURE(run_session([&] {
        const auto ledger = account().ledger();
        if (!pressed) {
            if (ledger.size() != 1 || ledger.front().outcome || logged("placement_deduction_observed") == 0) return;
            pressed = true;
            // The other direction: a twin of the order's own details would leave its card
            // ambiguous, and Resume would rightly prove nothing.
            account().press_order_button(ledger.front().direction == "put" ? "call" : "put");
            return;
        }
        if (resumed || logged("trade_reconciliation_paused") == 0) return;
        resumed = true;
        std::this_thread::sleep_for(milliseconds(500));
        EXPECT_TRUE(press_once(RESUME_BLUE, [&] { return logged("trade_reconciliation_resumed") > 0; }, seconds(60)))
            << "Resume did not record the paused order; " << describe(road->events());
    }));
    ASSERT_TRUE(pressed) << "the first order settled before the hand order";
    ASSERT_TRUE(resumed) << "the hand order did not pause the order; " << describe(road->events());
    const auto ledger = account().ledger();
    ASSERT_GE(ledger.size(), 2u);
    EXPECT_TRUE(ledger[1].by_hand && ledger[1].direction != ledger[0].direction) << "the hand order is not the second";
    EXPECT_EQ(logged("trade_reconciliation_paused"), 1) << "Resume paused the order again";
    const auto proofs = events_of("closed_list_proof");
    ASSERT_FALSE(proofs.empty());
    EXPECT_EQ(proofs.back()["data"]["proof"].value("status", ""), "proven") << proofs.back().dump();
    EXPECT_GT(program_orders().size(), 2u) << "the session did not go on after Resume";
    EXPECT_NE(terminal().find("[VARNIX] PAUSED | Varnix has paused"), std::string::npos) << "the terminal did not say so";
    EXPECT_NE(terminal().find("[VARNIX] RESUMED | "), std::string::npos) << "the terminal did not say so";
    ASSERT_NO_FATAL_FAILURE(close_program());
}

// The trading room down from just after the session's first press, on the recovery's short
// switches; Stop pressed while "Trading Page Unavailable" shows, and Start pressed again in the
// same window while the room is still down. The order stays the window's: Start waits for it
// ("Waiting for an Order Left Open"), no notice asks for a Resume the window does not offer, and
// once the room is back the order is proven from its Closed card as its own session's late
// settlement before the second session places anything; every summary is the ledger's.
TEST_F(RecoveryRun, StopUnderThePageUnavailableWarningLeavesTheOrderToBeProvenBeforeTheNextStart) {
    label_ = "recovery_StopUnderTheOutageThenStart";
    const std::map<std::string, std::string> short_recovery{
        {"VARNIX_TEST_PAGE_UNAVAILABLE_RECOVERY_SECONDS", "3,12,60"}};
    open_road(label_, KELDA, 0, KELDA_LONGER);
    account().script_outcomes(std::vector<std::string>(12, "win"));
    ASSERT_NO_FATAL_FAILURE(reach_trading_window("varnix", short_recovery));
    ASSERT_NO_FATAL_FAILURE(press_start());
    ASSERT_TRUE(wait_until(
        [&] {
            const auto ledger = account().ledger();
            return !ledger.empty() && !ledger.front().outcome;
        },
        SESSION_LIMIT))
        << "no first order";
    platform().make_trade_page_unavailable(seconds(900));
    ASSERT_TRUE(road->x().wait_for_window("Trading Page Unavailable", seconds(90)))
        << "no page-unavailable warning; " << describe(road->events());
    ASSERT_NO_FATAL_FAILURE(press_stop());
    std::this_thread::sleep_for(milliseconds(1500));
    answer_questions();
    EXPECT_FALSE(was_answered("Trade reconciliation paused")) << "a notice asked for a Resume after Stop";

    // Start in the same window, the room still down: it waits for the order.
    ASSERT_TRUE(press_control(*road, plan_.title, START_GREEN, [&] {
        return road->x().find_window("Waiting for an Order Left Open").has_value();
    })) << "Start did not wait for the unproven order; " << describe(road->events());
    screenshot(*road, road->x().find_window("Waiting for an Order Left Open"), label_ + "_waiting");
    ASSERT_TRUE(answer_with_return(*road, "Waiting for an Order Left Open"));
    EXPECT_EQ(journal_count("session_started"), 1) << "a session started over the unproven order";
    EXPECT_EQ(account().ledger().size(), 1u) << "an order went out over the unproven one";

    platform().make_trade_page_unavailable(milliseconds(0));
    ASSERT_TRUE(wait_until(
        [&] {
            std::this_thread::sleep_for(milliseconds(200));
            answer_questions();
            if (const auto told = road->x().find_window("Orders Left Open")) {
                screenshot(*road, told, label_ + "_proven");
                answer_with_return(*road, "Orders Left Open", milliseconds(0));
            }
            return journal_count("session_started") == 2;
        },
        seconds(120)))
        << "the waiting Start never began its session; " << describe(road->events());
    ASSERT_NO_FATAL_FAILURE(run_to_stop(settled_after(3), {}, SESSION_LIMIT));

    const auto ledger = account().ledger();
    ASSERT_GE(ledger.size(), 2u) << "the second session placed nothing";
    const auto files = read_run_files(road->storage_root());
    const auto late = files.events("trade_settled_late");
    ASSERT_EQ(late.size(), 1u) << "the order was not proven as a late settlement; " << describe(road->events());
    const auto started = files.events("session_started");
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(late.front().value("trade_session_id", ""), started.front().value("trade_session_id", ""))
        << "the late settlement is not its own session's";
    EXPECT_EQ(late.front().value("outcome", ""), *ledger.front().outcome);
    const auto proven_at = iso_seconds(late.front().value("timestamp", std::string()));
    ASSERT_TRUE(proven_at);
    for (std::size_t i = 1; i < ledger.size(); ++i) {
        EXPECT_GT(static_cast<double>(ledger[i].arrived_at_ms) / 1000.0, *proven_at)
            << "order " << ledger[i].order_id << " of the second session went out before the first's proof";
    }
    EXPECT_NE(terminal().find("proven on the Closed list"), std::string::npos) << "the terminal did not say so";
    const auto counts = check();
    EXPECT_EQ(counts.unproven, 0);
    ASSERT_NO_FATAL_FAILURE(close_program());
}

}  // namespace
}  // namespace varnix::e2e
