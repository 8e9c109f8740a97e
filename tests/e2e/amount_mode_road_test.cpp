// Sessions whose Amount control the user switches to a share of the balance with the page's own
// amount-type button, before Start and with the first order open: the program types "1", and a
// page in that mode takes 1 % of the balance (about 100). Every order must still be typed and
// taken in dollars and be proven; the session reaches its target with no pause.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/road_test.hpp"
#include "tests/e2e/session_checks.hpp"
#include "tests/e2e/session_road.hpp"

namespace varnix::e2e {
namespace {

double now_seconds() { return static_cast<double>(test::FakePlatformAccount::now_ms()) / 1000.0; }

struct AmountModeCase {
    const char* name;
    bool before_start;  // else with the first order open
};

const AmountModeCase AMOUNT_MODE_CASES[] = {
    {"TheAmountControlSwitchedBeforeStartIsSetBackToDollars", true},
    {"TheAmountControlSwitchedBetweenOrdersIsSetBackToDollars", false},
};

class AmountModeRun : public SessionRoad, public ::testing::WithParamInterface<AmountModeCase> {};

TEST_P(AmountModeRun, EveryOrderIsTypedAndTakenInDollarsAndProven) {
    const AmountModeCase& c = GetParam();
    const Json profile{{"TRADE_CAPITAL", "50"}, {"TARGET_PROFIT", "2"}, {"PAYOUT_ALERT_THRESHOLD", "80"},
                       {"TIME_PERIOD", "S3"}};
    open_road(std::string("amount_mode_") + c.name, KELDA, 0, profile);
    auto& account = road->platform().account();
    account.script_outcomes(std::vector<std::string>(8, "win"));
    ASSERT_NO_FATAL_FAILURE(reach_trading_window());
    std::optional<double> switched_at;
    const auto press_the_button = [&] {
        account.press_amount_type_button();
        switched_at = now_seconds();
    };
    if (c.before_start) {
        press_the_button();
        std::this_thread::sleep_for(milliseconds(1500));  // the page's next look at the account takes it
    }
    ASSERT_NO_FATAL_FAILURE(press_start());
    // A session that pauses for the user, or waits on with nothing placed, is stopped.
    const auto waits = [this] {
        if (journal_lines_with("trade_integrity_state", "paused_for_trade_reconciliation") > 0) return true;
        return settled_after(1, seconds(60))();
    };
    ASSERT_NO_FATAL_FAILURE(run_to_stop(waits, [&] {
        if (switched_at) return;
        const auto ledger = account.ledger();
        if (ledger.size() == 1 && !ledger.front().outcome) press_the_button();
    }, seconds(300)));
    ASSERT_TRUE(switched_at) << "the button was never pressed";

    const auto counts = check();
    EXPECT_EQ(counts.unproven, 0);
    EXPECT_EQ(counts.pauses, 0) << "the session paused for reconciliation";
    const auto ledger = account.ledger();
    for (const auto& order : ledger) {
        EXPECT_LT(order.stake, 5.0) << "order " << order.order_id << " took " << order.stake
                                    << ": a share of the balance, not the stake typed";
    }
    EXPECT_TRUE(std::any_of(ledger.begin(), ledger.end(), [&](const test::FakeOrder& order) {
        return static_cast<double>(order.arrived_at_ms) / 1000.0 > *switched_at;
    })) << "no order after the button was pressed";
    const auto resyncs = events_of("trade_configuration_resync_before_press");
    EXPECT_TRUE(std::any_of(resyncs.begin(), resyncs.end(), [](const Json& event) {
        const Json differences = event["data"].value("differences", Json::array());
        return std::find(differences.begin(), differences.end(), Json("amount_not_in_dollars")) != differences.end();
    })) << "the Amount control out of dollars was never seen; " << describe(road->events());
    EXPECT_FALSE(events_of("trade_configuration_set_before_press").empty());
    EXPECT_TRUE(events_of("placement_stake_not_as_typed").empty()) << "a stake the page took unlike the typed one";

    const auto files = read_run_files(storage_root());
    const auto ended = files.events("session_ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended.front().value("stop_reason", ""), "target_profit");
    ASSERT_NO_FATAL_FAILURE(close_program());
}

INSTANTIATE_TEST_SUITE_P(AmountMode, AmountModeRun, ::testing::ValuesIn(AMOUNT_MODE_CASES),
                         [](const ::testing::TestParamInfo<AmountModeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnix::e2e
