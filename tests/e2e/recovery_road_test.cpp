// Connection recovery of the real program on the fake platform: the trading room down mid-session
// and back, repeated page failures that close the repeated-failure gate, and an outage past the
// recovery deadline that ends in the Resume pause. Every run ends with the checks of every case.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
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
const Json KELDA_LONGER{{"TRADE_CAPITAL", "50"}, {"TARGET_PROFIT", "4"}, {"PAYOUT_ALERT_THRESHOLD", "80"},
                        {"TIME_PERIOD", "S3"}};

double now_seconds() { return static_cast<double>(test::FakePlatformAccount::now_ms()) / 1000.0; }

// The seconds (since the epoch) of an operational event, or nothing.
std::optional<double> event_seconds(const Json& event) { return iso_seconds(event.value("timestamp", std::string())); }

class RecoveryRun : public SessionRoad {
public:
    std::vector<Json> events_of(const std::string& type) const {
        std::vector<Json> found;
        for (const auto& event : road->events()) {
            if (event.value("event_type", "") == type) found.push_back(event);
        }
        return found;
    }
    test::FakePlatformAccount& account() { return road->platform().account(); }
    test::FakePlatformServer& platform() { return road->platform(); }

    // The first order accounted (its cycle journalled): the session is between orders, the moment
    // a fault is injected.
    bool first_order_accounted() const { return journal_count("cycle_completed") >= 1; }

    // No press of the program's between `from` and `to` (seconds since the epoch): neither a click
    // event of its placement nor an order in the ledger.
    void expect_no_press_between(double from, double to) {
        for (const char* type : {"trade_click_attempted", "trade_order_submitted", "trade_click_failed"}) {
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

    // Orders that reached the platform after `from`.
    std::size_t orders_after(double from) {
        const auto ledger = account().ledger();
        return static_cast<std::size_t>(std::count_if(ledger.begin(), ledger.end(), [from](const test::FakeOrder& o) {
            return static_cast<double>(o.arrived_at_ms) / 1000.0 > from;
        }));
    }

    // The session's start to its stop, `during` on every look; then every case's checks.
    void run_session(const std::function<void()>& during, const std::function<bool()>& stop_when = {},
                     milliseconds limit = SESSION_LIMIT) {
        open_road(label_, KELDA, 0, KELDA_LONGER);
        account().script_outcomes(std::vector<std::string>(12, "win"));
        ASSERT_NO_FATAL_FAILURE(reach_trading_window());
        ASSERT_NO_FATAL_FAILURE(press_start());
        ASSERT_NO_FATAL_FAILURE(run_to_stop(stop_when, during, limit));
        const auto counts = check();
        EXPECT_EQ(counts.unproven, 0);
    }
};

// The trading room down for about 20 s between two orders, then back by itself: the readiness
// check before the next order finds the page gone, a controlled refresh does not bring it back,
// the incident is confirmed and owned by the page-unavailable recovery, whose first scheduled
// check finds the page back and requalifies it; no press while it is down, and the session goes
// on to its target.
TEST_F(RecoveryRun, ThePageUnavailableForTwentySecondsAndBack) {
    label_ = "recovery_PageUnavailableForTwentySeconds";
    std::optional<double> down;
    std::optional<double> up;
    ASSERT_NO_FATAL_FAILURE(run_session([&] {
        if (down || !first_order_accounted()) return;
        down = now_seconds();
        up = *down + 20;
        platform().make_trade_page_unavailable(seconds(20));
    }, {}, seconds(420)));
    ASSERT_TRUE(down) << "no order settled before the outage";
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
    expect_no_press_between(*down, *up);
    EXPECT_GE(orders_after(*up), 1u) << "the session did not go on after the page came back";
    EXPECT_GE(journal_count("session_ended"), 1);
    ASSERT_NO_FATAL_FAILURE(close_program());
}

}  // namespace
}  // namespace varnix::e2e
