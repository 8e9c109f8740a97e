// Sessions on a page whose own default expiry (one minute) is not the session's: the page comes
// back in its defaults after the trading room was down at a stake entry, after an outage between
// two orders, after the user's reload between orders, and the user reloads it into an open order.
// Every order must still go out at the session's expiry, as its record says, and be accounted;
// the session reaches its target. Every run ends with the checks of every case.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/road_test.hpp"
#include "tests/e2e/session_checks.hpp"
#include "tests/e2e/session_road.hpp"

namespace varnix::e2e {
namespace {

// What a page load shows when nobody set its expiry: the broker's own default.
constexpr int PAGE_DEFAULT_SECONDS = 60;

double now_seconds() { return static_cast<double>(test::FakePlatformAccount::now_ms()) / 1000.0; }

enum class Fault {
    room_down_at_stake_entry,  // `at`: the session's order whose stake entry takes the room down (1, 2)
    outage_between_orders,     // `at`: orders before; the error view in place, the page loaded again by the program
    reload_between_orders,     // `at`: orders before; the user's refresh while the session is paused
    reload_into_open_order,    // `at`: seconds into the first order
};

struct PageDefaultCase {
    const char* name;
    Fault fault;
    int at;
    const char* time_period;  // the session's
    int period_seconds;
    const char* target_profit;  // enough wins for an order after the fault
};

const PageDefaultCase PAGE_DEFAULT_CASES[] = {
    {"ThePageBackInItsDefaultsAfterTheRoomWasDownAtTheFirstStakeEntry", Fault::room_down_at_stake_entry, 1, "S3", 3, "1"},
    {"ThePageBackInItsDefaultsAfterTheRoomWasDownAtTheSecondStakeEntry", Fault::room_down_at_stake_entry, 2, "S3", 3, "1"},
    {"ThePageBackInItsDefaultsAfterAnOutageBetweenOrders", Fault::outage_between_orders, 1, "S3", 3, "2"},
    {"ThePageBackInItsDefaultsAfterTheUsersReloadBetweenOrders", Fault::reload_between_orders, 1, "S3", 3, "2"},
    {"TheUsersReloadIntoAnOpenOrderLeavesItToItsOwnClosedCard", Fault::reload_into_open_order, 3, "S15", 15, "1"},
};

constexpr auto OUTAGE = seconds(20);

class PageDefaultRun : public SessionRoad, public ::testing::WithParamInterface<PageDefaultCase> {
protected:
    test::FakePlatformAccount& account() { return road->platform().account(); }
    test::FakePlatformServer& platform() { return road->platform(); }

    // The user's Pause once `orders` orders reached the platform (it holds the session once the
    // last one is accounted), `fault` while the session waits (true once the page shows it), and
    // the user's Resume: the next cycle is the first to meet the page as the fault left it.
    // (Between two orders the program is at its next order within milliseconds.)
    bool while_paused_after(std::size_t orders, const std::function<bool()>& fault) {
        if (account().ledger().size() < orders) return false;
        const int holds = logged("trade_loop_hold_pause");
        EXPECT_TRUE(press_once(RESUME_BLUE, [&] {
            answer_questions();
            return logged("trade_loop_hold_pause") > holds;
        }, seconds(60))) << "Pause did not hold the session";
        std::this_thread::sleep_for(milliseconds(500));
        answer_questions();  // the pause's own notice
        fault_at_ = now_seconds();
        EXPECT_TRUE(fault()) << "the page never showed the fault";
        const int cycles = logged("trade_cycle_started");
        EXPECT_TRUE(press_once(RESUME_BLUE, [&] { return logged("trade_cycle_started") > cycles; }, seconds(30)))
            << "Resume did not take the session on";
        return true;
    }

    // The case's fault at its moment, on every look while the session runs.
    void make_fault(const PageDefaultCase& c) {
        if (fault_at_ && c.fault != Fault::room_down_at_stake_entry) return;
        const auto orders = static_cast<std::size_t>(c.at);
        switch (c.fault) {
            case Fault::room_down_at_stake_entry:
                // Armed while the order before it is open: the next stake typed is that entry's.
                if (!armed_ && account().ledger().size() >= orders - 1) arm_stake_entry_outage();
                if (armed_ && !fault_at_ && platform().trade_page_unavailable()) fault_at_ = now_seconds();
                return;
            case Fault::outage_between_orders:
                while_paused_after(orders, [&] {
                    platform().make_trade_page_unavailable(OUTAGE, test::FakePlatformServer::OutageView::in_place);
                    std::this_thread::sleep_for(milliseconds(1000));  // the page's next poll meets it
                    return platform().trade_page_unavailable();
                });
                return;
            case Fault::reload_between_orders:
                while_paused_after(orders, [&] {
                    const int loads = platform().trade_page_loads();
                    account().request_page_reload();
                    const bool loaded = wait_until([&] { return platform().trade_page_loads() > loads; }, seconds(30));
                    // The reloaded page's own first look at the account.
                    std::this_thread::sleep_for(milliseconds(1500));
                    return loaded;
                });
                return;
            case Fault::reload_into_open_order: {
                const auto ledger = account().ledger();
                if (ledger.empty() || ledger.front().outcome) return;
                if (test::FakePlatformAccount::now_ms() - ledger.front().arrived_at_ms < c.at * 1000) return;
                account().request_page_reload();
                fault_at_ = now_seconds();
                return;
            }
        }
    }

    void arm_stake_entry_outage() {
        account().take_room_down_at_next_stake_entry(OUTAGE);
        armed_ = true;
    }

    std::optional<double> fault_at_;
    bool armed_ = false;
};

TEST_P(PageDefaultRun, EveryOrderGoesOutAtTheSessionsExpiryAndIsAccounted) {
    const PageDefaultCase& c = GetParam();
    const Json profile{{"TRADE_CAPITAL", "50"}, {"TARGET_PROFIT", c.target_profit}, {"PAYOUT_ALERT_THRESHOLD", "80"},
                       {"TIME_PERIOD", c.time_period}};
    open_road(std::string("page_default_") + c.name, KELDA, 0, profile,
              Json{{"durationSeconds", PAGE_DEFAULT_SECONDS}});
    account().script_outcomes(std::vector<std::string>(8, "win"));
    ASSERT_NO_FATAL_FAILURE(reach_trading_window());
    const int loads_before_start = platform().trade_page_loads();
    // The first stake entry may come within a look of the Start.
    if (c.fault == Fault::room_down_at_stake_entry && c.at == 1) arm_stake_entry_outage();
    ASSERT_NO_FATAL_FAILURE(press_start());
    // A session that pauses for the user, or waits on with nothing placed, is stopped.
    const auto waits = [this] {
        if (journal_lines_with("trade_integrity_state", "paused_for_trade_reconciliation") > 0) return true;
        if (logged("page_unavailable_pause_entered") > 0) return true;
        return settled_after(1, seconds(60))();
    };
    ASSERT_NO_FATAL_FAILURE(run_to_stop(waits, [&] { make_fault(c); }, seconds(360)));
    ASSERT_TRUE(fault_at_) << "the fault was never made; " << describe(road->events());

    const auto counts = check();
    EXPECT_EQ(counts.unproven, 0);
    EXPECT_EQ(counts.pauses, 0) << "the session paused for reconciliation";
    const auto ledger = account().ledger();
    for (const auto& order : ledger) {
        EXPECT_EQ(order.expiry_seconds, c.period_seconds)
            << "order " << order.order_id << " went out at the page's " << order.expiry << ", not the session's "
            << c.time_period;
    }
    EXPECT_TRUE(std::any_of(ledger.begin(), ledger.end(), [&](const test::FakeOrder& order) {
        return static_cast<double>(order.arrived_at_ms) / 1000.0 > *fault_at_;
    })) << "no order after the page came back in its defaults";
    EXPECT_GT(platform().trade_page_loads(), loads_before_start) << "the page was never loaded again";

    // The session's own stop, never a pause; no settlement taken for contradicted.
    const auto files = read_run_files(storage_root());
    const auto ended = files.events("session_ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended.front().value("stop_reason", ""), "target_profit");
    std::vector<std::string> contradicted;
    for (const auto& event : road->events()) contradicted.push_back(event.dump());
    for (const auto& line : files.journal) contradicted.push_back(line.text);
    contradicted.erase(std::remove_if(contradicted.begin(), contradicted.end(), [](const std::string& text) {
                           return text.find("contradictory_settlement_evidence") == std::string::npos;
                       }),
                       contradicted.end());
    EXPECT_TRUE(contradicted.empty())
        << contradicted.size() << " records and events of contradictory settlement evidence, the first: "
        << (contradicted.empty() ? std::string() : contradicted.front().substr(0, 1200));
    if (c.fault == Fault::room_down_at_stake_entry) {
        const auto refused = events_of("trade_placement_rejected");
        EXPECT_TRUE(std::any_of(refused.begin(), refused.end(), [](const Json& event) {
            return event["data"].value("reason", "") == "stake_entry_page_unavailable";
        })) << "the stake entry did not see the page gone; " << describe(road->events());
    }
    if (c.fault == Fault::room_down_at_stake_entry || c.fault == Fault::outage_between_orders) {
        EXPECT_FALSE(events_of("page_requalification_completed").empty())
            << "the page was never requalified; " << describe(road->events());
    }
    ASSERT_NO_FATAL_FAILURE(close_program());
}

INSTANTIATE_TEST_SUITE_P(PageDefaults, PageDefaultRun, ::testing::ValuesIn(PAGE_DEFAULT_CASES),
                         [](const ::testing::TestParamInfo<PageDefaultCase>& info) { return std::string(info.param.name); });

// The page reloaded in its own one-minute default with a Time picker that offers none of its
// options (its frames and its manual rows left out, the platform's `missing` lever): the session
// cannot set its expiry. Nothing is pressed; "Trade Settings Not Applied" says so within the first
// refusal, the third refusal in a row pauses the session, and once the picker offers its options
// again (the lever cleared, the page loaded again) the user's Resume places at the session's S3.
class PickerRefusalRun : public PageDefaultRun {};

TEST_F(PickerRefusalRun, APickerWithoutTheSessionsExpiryIsToldPausesAtTheThirdRefusalAndResumePlacesAtIt) {
    const char* const notice = "Trade Settings Not Applied";
    const Json profile{{"TRADE_CAPITAL", "50"}, {"TARGET_PROFIT", "2"}, {"PAYOUT_ALERT_THRESHOLD", "80"},
                       {"TIME_PERIOD", "S3"}};
    open_road("picker_refusal", KELDA, 0, profile, Json{{"durationSeconds", PAGE_DEFAULT_SECONDS}});
    account().script_outcomes(std::vector<std::string>(8, "win"));
    ASSERT_NO_FATAL_FAILURE(reach_trading_window());
    ASSERT_NO_FATAL_FAILURE(press_start());

    // After the first order, while the user pauses: the picker loses its options and the page reloads.
    ASSERT_TRUE(wait_until([&] {
        answer_questions();
        return while_paused_after(1, [&] {
            auto levers = platform().recovery_levers();
            levers.missing = {"timeframe_option", "manual_time_rows"};
            platform().set_recovery_levers(levers);
            const int loads = platform().trade_page_loads();
            account().request_page_reload();
            const bool loaded = wait_until([&] { return platform().trade_page_loads() > loads; }, seconds(30));
            std::this_thread::sleep_for(milliseconds(1500));
            return loaded;
        });
    }, seconds(120))) << "the first order never settled; " << describe(road->events());
    const std::size_t orders_before = account().ledger().size();

    // Told within the first refusal, before the second is counted.
    ASSERT_TRUE(road->x().wait_for_window(notice, seconds(90))) << "no notice; " << describe(road->events());
    // The refusals so far, of both roads: the check before the stake and the failed syncs.
    const auto refusals = [&] {
        const auto rejected = events_of("trade_placement_rejected");
        return logged("trade_configuration_sync_refused") +
               static_cast<int>(std::count_if(rejected.begin(), rejected.end(), [](const Json& event) {
                   return event["data"].value("reason", "") == "trade_configuration_not_set_before_press";
               }));
    };
    EXPECT_LE(refusals(), 1) << "told only after " << refusals() << " refusals";
    shot("first_refusal");
    ASSERT_TRUE(answer_with_return(*road, notice, seconds(5)));

    // Paused at the third, with nothing pressed meanwhile.
    ASSERT_TRUE(wait_until([&] { return logged("trade_configuration_refusals_paused") > 0; }, seconds(150)))
        << "no pause; " << describe(road->events());
    EXPECT_EQ(refusals(), 3);
    const Json paused = events_of("trade_configuration_refusals_paused").front()["data"];
    EXPECT_EQ(paused.value("refusals_in_a_row", 0), 3);
    EXPECT_NE(paused.dump().find("Unable to read available trade times"), std::string::npos)
        << "the record does not say what failed: " << paused.dump();
    ASSERT_TRUE(road->x().wait_for_window(notice, seconds(10))) << "the pause was not told";
    shot("refusals_paused");
    std::this_thread::sleep_for(milliseconds(3000));
    EXPECT_EQ(account().ledger().size(), orders_before) << "an order went out while the page refused";
    EXPECT_EQ(logged("trade_configuration_refusals_paused"), 1) << "the pause did not hold the session";

    // The picker whole again after a load, the notice read, then Resume: placed at S3.
    auto levers = platform().recovery_levers();
    levers.missing.clear();
    platform().set_recovery_levers(levers);
    const int loads = platform().trade_page_loads();
    account().request_page_reload();
    ASSERT_TRUE(wait_until([&] { return platform().trade_page_loads() > loads; }, seconds(30)));
    std::this_thread::sleep_for(milliseconds(1500));
    ASSERT_TRUE(answer_with_return(*road, notice, seconds(5)));
    const double resumed_at = now_seconds();
    ASSERT_TRUE(press_once(RESUME_BLUE, [&] { return account().ledger().size() > orders_before; }, seconds(90)))
        << "Resume placed no order; " << describe(road->events());
    ASSERT_NO_FATAL_FAILURE(run_to_stop(settled_after(orders_before + 1, seconds(60)), {}, seconds(240)));

    const auto counts = check();
    EXPECT_EQ(counts.unproven, 0);
    EXPECT_EQ(counts.pauses, 0) << "the session paused for reconciliation";
    const auto ledger = account().ledger();
    for (const auto& order : ledger) {
        EXPECT_EQ(order.expiry_seconds, 3) << "order " << order.order_id << " went out at " << order.expiry;
    }
    EXPECT_TRUE(std::any_of(ledger.begin(), ledger.end(), [&](const test::FakeOrder& order) {
        return static_cast<double>(order.arrived_at_ms) / 1000.0 > resumed_at;
    })) << "no order after the Resume";
    const auto ended = read_run_files(storage_root()).events("session_ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended.front().value("stop_reason", ""), "target_profit");
    ASSERT_NO_FATAL_FAILURE(close_program());
}

}  // namespace
}  // namespace varnix::e2e
