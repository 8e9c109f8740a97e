/*
 * Pins the results of the stake, profit and balance operations with worked numbers, chiefly
 * through tables whose rows become one call each and whose labels name the failing row. Expected
 * doubles are compared for exact equality, so a change of rounding rule or rounding order shows up
 * as a failure even when it moves a result by one cent. The stake operations are fed decimals,
 * missing values and NaN. The legacy operations are fed JSON numbers, where integer and float must
 * stay apart, and some are also checked through the process environment variable they write.
 */
#include "trading/tradeworks/stake_arithmetic.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/environment.hpp"

namespace varnix {
namespace {

using json = nlohmann::ordered_json;
constexpr std::optional<double> none = std::nullopt;
// Serves only as an input that must fail conversion; as an expected value it could not work, since
// NaN equals nothing, itself included.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// With rate 0.92 and no extra profit, a loss of 1.00 gives 1.00 / 0.92 = 1.09, the cumulative loss
// becomes 2.09, and 2.09 / 0.92 gives 2.27. Rounding only at the end would give 4.73 after three
// losses instead of 4.74, so the table also fixes that each step is rounded before it is added.
TEST(MartingaleLadder, StepsFromTheBaseStakeThroughRoundedLosses) {
    struct Ladder {
        double martingale_profit;
        std::vector<double> stakes;  // for 0..5 losses
    };
    const Ladder ladders[] = {
        {0.0, {1.00, 1.09, 2.27, 4.74, 9.89, 20.64}},
        {0.25, {1.00, 1.36, 2.84, 5.92, 12.36, 25.79}},
        {0.5, {1.00, 1.63, 3.40, 7.10, 14.82, 30.92}},
        {1.0, {1.00, 2.17, 4.53, 9.46, 19.74, 41.20}},
    };
    for (const Ladder& ladder : ladders) {
        // The position in the list is the loss count, so a longer list tests more steps without
        // another change.
        for (int losses = 0; losses < static_cast<int>(ladder.stakes.size()); ++losses) {
            EXPECT_EQ(martingale_trade_amount(1.00, losses, 0.92, ladder.martingale_profit), ladder.stakes[losses])
                << "t " << ladder.martingale_profit << ", k " << losses;
        }
    }
}

// The same kind of base can round two ways: 1.005 gives 1.01 when the rate converts, because it is
// taken as an exact decimal, but 1.0 when the rate is missing, because the binary value lies below
// the half cent.
TEST(MartingaleLadder, BaseStakeCases) {
    struct Case {
        const char* name;
        double base;
        int losses;
        std::optional<double> rate;
        std::optional<double> profit;
        double expected;
    };
    const Case cases[] = {
        {"no loss rounds the base half up", 1.005, 0, 0.92, 0.0, 1.01},
        {"a zero rate keeps the base", 1.0, 7, 0.0, 0.25, 1.0},
        {"a negative rate keeps the base", 2.345, 3, -0.5, 0.0, 2.35},
        {"a negative count is no step", 1.0, -2, 0.92, 0.0, 1.0},
        // The binary rule: 1.005 is just below 1.005 in binary, so it goes down.
        {"a missing rate gives the base by the binary rule", 1.005, 3, none, 0.0, 1.0},
        {"a missing profit gives the base by the binary rule", 2.675, 1, 0.92, none, 2.67},
        {"a rate that is no number", 1.0, 2, nan, 0.0, 1.0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(martingale_trade_amount(c.base, c.losses, c.rate, c.profit), c.expected) << c.name;
    }
}

TEST(RecoveryStake, ForACumulativeLoss) {
    struct Case {
        std::optional<double> loss, rate, profit, expected;
    };
    // A cumulative loss of 0 is valid and stakes for the profit alone: 0.25 / 0.92 = 0.27. Only a
    // loss below 0 is refused.
    const Case cases[] = {
        {1.00, 0.92, 0.0, 1.09},  {0.0, 0.92, 0.25, 0.27}, {10.0, 0.92, 0.25, 11.14},
        {-0.01, 0.92, 0.0, none}, {1.0, 0.0, 0.0, none},   {1.0, none, 0.0, none},
        {1.0, -0.92, 0.0, none},  {none, 0.92, 0.0, none}, {1.0, 0.92, none, none},
    };
    for (const Case& c : cases) {
        // The -99 only marks a missing value in the failure message and takes no part in the
        // comparison.
        EXPECT_EQ(martingale_trade_amount_for_cumulative_loss(c.loss, c.rate, c.profit), c.expected)
            << c.loss.value_or(-99) << " " << c.rate.value_or(-99) << " " << c.profit.value_or(-99);
    }
}

TEST(LossCount, BehindAPlacedStake) {
    struct Case {
        const char* name;
        std::optional<double> placed;
        std::optional<double> rate;
        // A limit below 0 acts as 0, so the base stake is still tried.
        int max_losses;
        std::optional<int> expected;
    };
    const Case cases[] = {
        {"the base", 1.00, 0.92, 12, 0},
        {"two losses", 2.27, 0.92, 12, 2},
        {"within a cent", 2.28, 0.92, 12, 2},
        {"off the ladder", 3.00, 0.92, 12, std::nullopt},
        {"nothing placed", 0.0, 0.92, 12, std::nullopt},
        {"no placed stake", none, 0.92, 12, std::nullopt},
        {"zero rate", 1.00, 0.0, 12, std::nullopt},
        {"missing rate", 1.00, none, 12, std::nullopt},
        {"a negative limit tries the base only", 1.00, 0.92, -3, 0},
        {"a negative limit does not reach one loss", 1.09, 0.92, -3, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(infer_martingale_loss_count_from_amount(c.placed, 1.00, c.rate, 0.0, c.max_losses), c.expected)
            << c.name;
    }
    // The stake of 13 losses is past the default limit, and found with a higher one.
    const double thirteen = martingale_trade_amount(1.00, 13, 0.92, 0.0);
    EXPECT_EQ(infer_martingale_loss_count_from_amount(thirteen, 1.00, 0.92, 0.0), std::nullopt);
    EXPECT_EQ(infer_martingale_loss_count_from_amount(thirteen, 1.00, 0.92, 0.0, 13), 13);
    EXPECT_EQ(infer_martingale_loss_count_from_amount(1.00, 0.0, 0.92, 0.0), std::nullopt);
    // A tolerance wide enough for two counts gives the smaller one.
    EXPECT_EQ(infer_martingale_loss_count_from_amount(1.05, 1.00, 0.92, 0.0, 12, 0.06), 0);
    // A ladder growing past the decimal range holds no placed stake.
    EXPECT_EQ(infer_martingale_loss_count_from_amount(5.0, 1.00, 0.0001, 0.0, 12), std::nullopt);
}

TEST(TargetAwareStake, CapsAWinThatWouldPassTheTarget) {
    struct Case {
        const char* name;
        double proposed;
        std::optional<double> balance;
        std::optional<double> target;
        double expected;
    };
    // With capital 100 and target 5, a balance of 100 leaves R = 5; a win on 10 would bring 9.20,
    // so the stake is 5 / 0.92 = 5.434..., rounded up to 5.44. At 104.50 the same division gives
    // 0.55, which the minimum lifts to 1.00.
    const Case cases[] = {
        {"stake needed for the rest of the target", 10, 100, 5, 5.44},
        {"the broker's minimum", 10, 104.50, 5, 1.00},
        {"target reached keeps the proposal", 10, 105, 5, 10},
        {"a win that does not overshoot", 10, 95, 5, 10},
        {"a minimum above the proposal keeps the proposal", 0.50, 104.90, 5, 0.5},
        {"the proposal money-rounded", 10.005, 110, 5, 10.01},
        // R = 4.99652: 4.99652 / 0.92 = 5.431 rounds up, never down.
        {"rounded up to the cent", 10, 100.00348, 5, 5.44},
    };
    for (const Case& c : cases) {
        // The minimum is left out on purpose of the named arguments here, so the rows run with the
        // default broker minimum.
        EXPECT_EQ(target_aware_trade_amount({.proposed_amount = c.proposed,
                                             .current_balance = c.balance,
                                             .trade_capital = 100,
                                             .target_profit = c.target,
                                             .trade_percent = 0.92}),
                  c.expected)
            << c.name;
    }
}

TEST(TargetAwareStake, GivesTheProposalUnroundedWhenAnInputIsMissingOrNotPositive) {
    // Has half a cent so that a rounded result, 10.01, could not pass for the untouched proposal.
    const double proposal = 10.005;
    const TargetAwareTradeAmount good{.proposed_amount = proposal,
                                      .current_balance = 100,
                                      .trade_capital = 100,
                                      .target_profit = 5,
                                      .trade_percent = 0.92};
    // Each copy starts from inputs that would cap the stake at 5.44 and has one field spoiled, so
    // the returned proposal can only come from that field.
    std::vector<TargetAwareTradeAmount> cases(8, good);
    cases[0].current_balance = none;
    cases[1].target_profit = none;
    cases[2].trade_capital = none;
    cases[3].trade_percent = none;
    cases[4].minimum_amount = none;
    cases[5].trade_percent = 0.0;
    cases[6].minimum_amount = -1.0;
    cases[7].current_balance = nan;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(target_aware_trade_amount(cases[i]), proposal) << "case " << i;
    }
    TargetAwareTradeAmount negative = good;
    negative.proposed_amount = -3.333;
    EXPECT_EQ(target_aware_trade_amount(negative), -3.333);
    // The 1.00 expected by the minimum row of the cap test rests on this constant.
    EXPECT_EQ(BROKER_MIN_TRADE_AMOUNT.to_string(), "1");
}

TEST(Profit, OfAWin) {
    // 1.09 x 0.92 = 1.0028, which rounds to 1.00: the recovery stake for a lost 1.00 wins just
    // that back.
    EXPECT_EQ(calculate_profit(1.09, 0.92), 1.00);
    EXPECT_EQ(calculate_profit(1.25, 0.85), 1.06);
    EXPECT_EQ(calculate_profit(10, 0.92), 9.2);
    EXPECT_THROW(calculate_profit(none, 0.92), std::invalid_argument);
    EXPECT_THROW(calculate_profit(1.0, nan), std::invalid_argument);
}

TEST(RunningTotals, AfterOneOutcome) {
    struct Case {
        const char* name;
        json result;
        double profit;
        std::pair<double, double> expected;
    };
    const Case cases[] = {
        {"a loss adds the stake", {{"outcome", "loss"}}, 0.0, {5.0, 3.0}},
        {"a win zeroes the loss", {{"outcome", "win"}}, 1.84, {6.84, 0.0}},
        {"a win with no profit still zeroes the loss", {{"outcome", "win"}}, 0.0, {5.0, 0.0}},
        {"a draw changes nothing", {{"outcome", "draw"}}, 1.0, {5.0, 1.0}},
        {"no outcome changes nothing", {{"outcome", nullptr}}, 1.0, {5.0, 1.0}},
        {"an empty record changes nothing", json::object(), 1.0, {5.0, 1.0}},
        {"no record changes nothing", nullptr, 1.0, {5.0, 1.0}},
    };
    for (const Case& c : cases) {
        // The fixed arguments are a stake of 2, a total profit of 5 and a total loss of 1, so a
        // loss gives 1 + 2 = 3 and a win of 1.84 gives 5 + 1.84 = 6.84.
        EXPECT_EQ(update_profits_and_losses(c.result, c.profit, 2.0, 5.0, 1.0), c.expected) << c.name;
    }
    EXPECT_THROW(update_profits_and_losses(json::array({"win"}), 1.0, 2.0, 5.0, 1.0), std::invalid_argument);
}

TEST(LegacyBalance, PayoutsAndTheBalanceVariable) {
    struct Case {
        json payout, stake, balance, expected;
        const char* variable;
    };
    const Case cases[] = {
        {0, 10, 990, 990, "990"},
        {19.2, 10, 990, 1009.2, "1009.2"},
        {10, 10, 990, 1000, "1000"},
        {10, 10.0, 990, 1000.0, "1000.0"},
        {5, 10, 990, nullptr, "None"},
    };
    for (const Case& c : cases) {
        const json result = post_payout_balance(c.payout, c.stake, c.balance);
        EXPECT_EQ(result, c.expected) << c.payout;
        // JSON equality treats 1000 and 1000.0 as equal, so the number kind needs its own check; a
        // float stake must turn the balance into a float.
        EXPECT_EQ(result.is_number_integer(), c.expected.is_number_integer()) << c.payout;
        // The variable is shared by the whole process and overwritten by each call, so it has to
        // be read before the next one.
        EXPECT_EQ(environment_variable("balance"), c.variable) << c.payout;
    }
    EXPECT_EQ(pre_payout_balance(10, 1000.0), 990.0);
    EXPECT_EQ(environment_variable("balance"), "990.0");
    EXPECT_EQ(pre_payout_balance(10, 1000), 990);
    EXPECT_EQ(environment_variable("balance"), "990");
    EXPECT_THROW(pre_payout_balance("10", 1000), std::invalid_argument);
    // The exact difference does not fit in 64 bits, and the result must stay near -2^63 instead of
    // wrapping to a large positive number. At this size a double cannot hold the final 1, so the
    // check covers sign and magnitude only.
    EXPECT_EQ(pre_payout_balance(1, INT64_MIN).get<double>(), static_cast<double>(INT64_MIN) - 1);
}

TEST(LegacyBalance, UnroundedSumsAndResets) {
    EXPECT_EQ(calculate_win_payout(0.92, 1), 1.92);
    EXPECT_EQ(calculate_win_payout(1, 1), 2);
    EXPECT_EQ(balance_threshold(100, 1000.5), 900.5);
    EXPECT_EQ(reset_trade_amount(2.5), 2.5);
    // A stake equal to the balance is kept; one cent more, as in the next check, falls back to the
    // base.
    EXPECT_EQ(reset_trade_amount_if_exceeds_balance(10, 10, 1), 10);
    EXPECT_EQ(reset_trade_amount_if_exceeds_balance(10.01, 10, 1), 1);
    EXPECT_EQ(reset_trade_amount_if_exceeds_balance(5, 10.0, 1), 5);
    EXPECT_THROW(balance_threshold(nullptr, 100), std::invalid_argument);
}

}  // namespace
}  // namespace varnix
