/*
 * Checks the loss ladder from outside, through the record it returns, and the cent arithmetic and
 * input readers beneath it. One worked example supplies the baseline: tests copy it, change a few
 * arguments and compare steps, stopping reason and totals with hand-written amounts. Those amounts
 * are compared as exact doubles, so a result one cent or one bit away fails. The integer cent sums
 * are held against a decimal reference, first on chosen edge pairs and then on a repeatable
 * pseudo-random sweep. The last tests pin how loosely typed values are read and which of them
 * throw instead of yielding a stopping reason.
 */
#include "trading/stakeroom/martingale_capacity.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/decimal.hpp"
#include "trading/stakeroom/cent_sums.hpp"
#include "trading/tradeworks/stake_arithmetic.hpp"

namespace varnix {
namespace {

using json = nlohmann::ordered_json;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Capital 20, base 1, payout 0.92, martingale profit 0.25, nothing accumulated.
MartingaleCapacityArguments worked_example() {
    // Fields not named here keep their defaults: no limit, no maximum, no target, enabled, and
    // 10000 iterations. Changing a default in the struct therefore changes what the tests built on
    // this example exercise.
    return {.available_trade_capital = 20, .base_amount = 1, .trade_percent = 0.92, .martingale_profit = 0.25};
}

// One expected loss: the count after it, the stake, and the capital and accumulated loss once the
// stake is gone. Within a ladder capital_after falls and loss_after rises by the same amount.
struct Step {
    std::int64_t progression;
    double amount, capital_after, loss_after;
};

// Compares the recorded steps in order. The ASSERT on the size keeps the loop from indexing past a
// shorter array, but it only leaves this helper: the calling test carries on with its remaining
// checks.
void expect_steps(const json& record, const std::vector<Step>& expected) {
    const json& steps = record.at("steps");
    ASSERT_EQ(steps.size(), expected.size()) << steps.dump();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(steps[i].at("progression"), expected[i].progression) << i;
        EXPECT_EQ(steps[i].at("amount").get<double>(), expected[i].amount) << i;
        EXPECT_EQ(steps[i].at("available_trade_capital_after_loss").get<double>(), expected[i].capital_after) << i;
        EXPECT_EQ(steps[i].at("cumulative_loss_after_loss").get<double>(), expected[i].loss_after) << i;
    }
}

// The expected stakes fit (loss + 0.25) / 0.92 rounded to the cent: after a loss of 1.00, 1.25 /
// 0.92 = 1.3587 gives 1.36. After four losses the next would be 11.37 / 0.92 = 12.36, more than
// the 8.88 left, so the ladder ends there.
TEST(MartingaleCapacity, WorkedExampleStopsWhenTheCapitalCannotFundTheFifthStake) {
    const json record = calculate_martingale_progression_capacity(worked_example());
    std::vector<std::string> keys;
    // An ordered_json iterates in insertion order, so comparing the key list pins the order of the
    // record as well as its names.
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "current_max_reachable_progression", "current_progression", "remaining_possible_progressions",
                        "required_amount_for_next_step", "capital_required_to_reach_maximum", "available_trade_capital",
                        "cumulative_loss", "recovery_target", "martingale_limit", "max_martingale_amount",
                        "is_next_step_fundable", "stopping_reason", "steps"}));
    std::vector<std::string> step_keys;
    for (const auto& [key, value] : record["steps"][0].items()) step_keys.push_back(key);
    EXPECT_EQ(step_keys, (std::vector<std::string>{"progression", "amount", "available_trade_capital_after_loss",
                                                   "cumulative_loss_after_loss"}));
    expect_steps(record, {{1, 1.00, 19.00, 1.00}, {2, 1.36, 17.64, 2.36}, {3, 2.84, 14.80, 5.20},
                          {4, 5.92, 8.88, 11.12}});
    EXPECT_EQ(record["stopping_reason"], "insufficient_trade_capital");
    EXPECT_EQ(record["current_max_reachable_progression"], 4);
    EXPECT_EQ(record["current_progression"], 0);
    EXPECT_EQ(record["remaining_possible_progressions"], 4);
    // This is the first stake the ladder proposes from the current state, not the fifth one that
    // could not be funded.
    EXPECT_EQ(record["required_amount_for_next_step"], 1.00);
    // The sum of the funded stakes only: 1.00 + 1.36 + 2.84 + 5.92 = 11.12. The refused stake does
    // not count.
    EXPECT_EQ(record["capital_required_to_reach_maximum"], 11.12);
    EXPECT_EQ(record["is_next_step_fundable"], true);
    EXPECT_EQ(record["available_trade_capital"], 20.0);
    EXPECT_EQ(record["cumulative_loss"], 0.0);
    EXPECT_EQ(record["recovery_target"], 0.25);
    // The defaults are integer zeros, and json compares 0 and 0.0 as equal, so the value check
    // alone would miss a change of number type.
    EXPECT_TRUE(record["martingale_limit"].is_number_float());
    EXPECT_EQ(record["martingale_limit"], 0.0);
    EXPECT_TRUE(record["max_martingale_amount"].is_number_float());
    EXPECT_EQ(record["max_martingale_amount"], 0.0);
}

// Recomputes each stake from the base and the number of losses before it, where the ladder works
// from the accumulated loss. Both roads must reach the same double.
TEST(MartingaleCapacity, TheLadderMatchesTheStakesPlacementComputes) {
    const json record = calculate_martingale_progression_capacity(worked_example());
    // The worked ladder has exactly four steps; indexing a const json array past its end is
    // undefined.
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(record["steps"][k]["amount"].get<double>(), martingale_trade_amount(1.00, k, 0.92, 0.25)) << k;
}

// One table row: a change to the worked example and the outcome it must produce.
struct Variant {
    const char* name;
    std::function<void(MartingaleCapacityArguments&)> change;
    std::vector<Step> steps;
    const char* reason;
    // Held as json so that it can be null, which means the call stopped before any stake was
    // accepted as a proposal. A stake that is proposed but not affordable still appears here, as
    // with capital 0: 1.00 and not fundable.
    json next_stake;
    bool fundable;
};

TEST(MartingaleCapacity, VariantsOfTheWorkedExample) {
    const Variant variants[] = {
        {"limit 3", [](auto& a) { a.martingale_limit = 3; },
         {{1, 1.00, 19.00, 1.00}, {2, 1.36, 17.64, 2.36}, {3, 2.84, 14.80, 5.20}}, "martingale_limit", 1.00, true},
        {"limit 2.5", [](auto& a) { a.martingale_limit = 2.5; },
         {{1, 1.00, 19.00, 1.00}, {2, 1.36, 17.64, 2.36}, {3, 2.84, 14.80, 5.20}}, "martingale_limit", 1.00, true},
        {"limit as text", [](auto& a) { a.martingale_limit = " 3 "; },
         {{1, 1.00, 19.00, 1.00}, {2, 1.36, 17.64, 2.36}, {3, 2.84, 14.80, 5.20}}, "martingale_limit", 1.00, true},
        {"maximum 2", [](auto& a) { a.max_martingale_amount = 2; },
         {{1, 1.00, 19.00, 1.00}, {2, 1.36, 17.64, 2.36}}, "max_martingale_amount", 1.00, true},
        {"negative maximum is no maximum", [](auto& a) { a.max_martingale_amount = -2; },
         {{1, 1.00, 19.00, 1.00}, {2, 1.36, 17.64, 2.36}, {3, 2.84, 14.80, 5.20}, {4, 5.92, 8.88, 11.12}},
         "insufficient_trade_capital", 1.00, true},
        {"progression 2, loss 2.36",
         [](auto& a) {
             // Resumes the ladder after two losses. The stakes 2.84 and 5.92 match steps 3 and 4
             // of the worked example because they follow from the accumulated loss; only the
             // capital left differs, as 20 is taken as what remains now.
             a.current_progression = 2;
             a.cumulative_loss = 2.36;
         },
         {{3, 2.84, 17.16, 5.20}, {4, 5.92, 11.24, 11.12}}, "insufficient_trade_capital", 2.84, true},
        {"progression 3 at limit 3",
         [](auto& a) {
             // The limit is already reached on entry, so the call returns before sizing a stake,
             // which leaves the next stake null.
             a.current_progression = 3;
             a.cumulative_loss = 5.20;
             a.martingale_limit = 3;
         },
         {}, "martingale_limit", nullptr, false},
        {"one iteration", [](auto& a) { a.safety_step_limit = 1; }, {{1, 1.00, 19.00, 1.00}},
         "simulation_safety_limit", 1.00, true},
        {"zero iterations count as one", [](auto& a) { a.safety_step_limit = 0; }, {{1, 1.00, 19.00, 1.00}},
         "simulation_safety_limit", 1.00, true},
        {"martingale profit -5", [](auto& a) { a.martingale_profit = -5; }, {{1, 1.00, 19.00, 1.00}},
         "invalid_recovery_amount", 1.00, true},
        {"capital 0", [](auto& a) { a.available_trade_capital = 0; }, {}, "insufficient_trade_capital", 1.00, false},
        {"capital 0.50", [](auto& a) { a.available_trade_capital = 0.5; }, {}, "insufficient_trade_capital", 1.00,
         false},
        {"capital 2.36 is spent to the cent", [](auto& a) { a.available_trade_capital = 2.36; },
         {{1, 1.00, 1.36, 1.00}, {2, 1.36, 0.00, 2.36}}, "insufficient_trade_capital", 1.00, true},
        {"capital as text", [](auto& a) { a.available_trade_capital = " 2.36 "; },
         {{1, 1.00, 1.36, 1.00}, {2, 1.36, 0.00, 2.36}}, "insufficient_trade_capital", 1.00, true},
        {"payout 0.925 is used as 0.93", [](auto& a) { a.trade_percent = 0.925; },
         {{1, 1.00, 19.00, 1.00}, {2, 1.34, 17.66, 2.34}, {3, 2.78, 14.88, 5.12}, {4, 5.77, 9.11, 10.89}},
         "insufficient_trade_capital", 1.00, true},
        {"capital -0.01", [](auto& a) { a.available_trade_capital = -0.01; }, {}, "invalid_available_trade_capital",
         nullptr, false},
        {"NaN capital is not money", [](auto& a) { a.available_trade_capital = nan; }, {},
         "invalid_available_trade_capital", nullptr, false},
        {"infinite capital", [](auto& a) { a.available_trade_capital = inf; }, {}, "invalid_available_trade_capital",
         nullptr, false},
        {"capital true", [](auto& a) { a.available_trade_capital = true; }, {}, "invalid_available_trade_capital",
         nullptr, false},
        {"capital text", [](auto& a) { a.available_trade_capital = "twenty"; }, {},
         "invalid_available_trade_capital", nullptr, false},
        {"base 0", [](auto& a) { a.base_amount = 0; }, {}, "invalid_base_amount", nullptr, false},
        {"base null", [](auto& a) { a.base_amount = nullptr; }, {}, "invalid_base_amount", nullptr, false},
        {"NaN base", [](auto& a) { a.base_amount = nan; }, {}, "invalid_base_amount", nullptr, false},
        {"payout 0", [](auto& a) { a.trade_percent = 0; }, {}, "invalid_payout", nullptr, false},
        {"NaN payout", [](auto& a) { a.trade_percent = nan; }, {}, "invalid_payout", nullptr, false},
        {"cumulative loss -1", [](auto& a) { a.cumulative_loss = -1; }, {}, "invalid_recovery_state", nullptr, false},
        {"null martingale profit", [](auto& a) { a.martingale_profit = nullptr; }, {}, "invalid_recovery_state",
         nullptr, false},
        {"NaN cumulative loss", [](auto& a) { a.cumulative_loss = nan; }, {}, "invalid_recovery_state", nullptr,
         false},
        {"disabled", [](auto& a) { a.enabled = false; }, {}, "martingale_disabled", nullptr, false},
        {"disabled by zero", [](auto& a) { a.enabled = 0; }, {}, "martingale_disabled", nullptr, false},
        {"disabled by null", [](auto& a) { a.enabled = nullptr; }, {}, "martingale_disabled", nullptr, false},
    };
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        // A new copy per row, so one row's change cannot leak into the next.
        MartingaleCapacityArguments arguments = worked_example();
        v.change(arguments);
        const json record = calculate_martingale_progression_capacity(arguments);
        expect_steps(record, v.steps);
        EXPECT_EQ(record["stopping_reason"], v.reason);
        EXPECT_EQ(record["required_amount_for_next_step"], v.next_stake);
        EXPECT_EQ(record["is_next_step_fundable"], v.fundable);
        // Each recorded step is one further loss, so the step count and the remaining count must
        // agree, on early returns too.
        EXPECT_EQ(record["remaining_possible_progressions"], v.steps.size());
        EXPECT_EQ(record["current_max_reachable_progression"],
                  v.steps.empty() ? record["current_progression"].get<std::int64_t>() : v.steps.back().progression);
        // Adding the expected stakes as plain doubles can drift in the last bits, hence the
        // tolerance here, while the other amounts are compared exactly.
        double staked = 0.0;
        for (const Step& s : v.steps) staked += s.amount;
        EXPECT_NEAR(record["capital_required_to_reach_maximum"].get<double>(), staked, 1e-9);
    }
}

// The record is filled from the inputs before the first check can stop the call. Money is rounded
// half up on its decimal text, so 1.005 becomes 1.01 and "3.005" becomes 3.01, but the limit keeps
// its 2.5.
TEST(MartingaleCapacity, ReadInputsStayInTheRecordOnEveryEarlyReturn) {
    MartingaleCapacityArguments arguments = worked_example();
    arguments.enabled = false;
    arguments.martingale_limit = 2.5;
    arguments.max_martingale_amount = "3.005";
    arguments.cumulative_loss = 1.005;
    const json record = calculate_martingale_progression_capacity(arguments);
    EXPECT_EQ(record["stopping_reason"], "martingale_disabled");
    EXPECT_EQ(record["available_trade_capital"], 20.0);
    EXPECT_EQ(record["cumulative_loss"], 1.01);
    EXPECT_EQ(record["martingale_limit"], 2.5);
    EXPECT_EQ(record["max_martingale_amount"], 3.01);
    EXPECT_EQ(record["capital_required_to_reach_maximum"], 0.0);
    EXPECT_EQ(record["steps"], json::array());

    // Capital that cannot be read as money is reported as null, not as NaN or zero.
    arguments.available_trade_capital = nan;
    arguments.enabled = true;
    EXPECT_TRUE(calculate_martingale_progression_capacity(arguments)["available_trade_capital"].is_null());
}

TEST(MartingaleCapacity, TargetCapLowersStakesThatWouldOvershoot) {
    MartingaleCapacityArguments above_target{.available_trade_capital = 105,
                                             .base_amount = 10,
                                             .trade_percent = 0.92,
                                             .martingale_profit = 0.25,
                                             .target_profit = 10,
                                             .starting_trade_capital = 100};
    // The target balance is 100 + 10 = 110 and the capital is 105, so winning 5 is enough: 5 /
    // 0.92 = 5.4348. The expected 5.44 is rounded up, since 5.43 would win slightly less than 5.
    const json first = calculate_martingale_progression_capacity(above_target);
    EXPECT_EQ(first["steps"][0]["amount"], 5.44);
    EXPECT_EQ(first["required_amount_for_next_step"], 5.44);

    MartingaleCapacityArguments short_of_target{.available_trade_capital = 21.90,
                                                .base_amount = 1,
                                                .trade_percent = 0.92,
                                                .martingale_profit = 0.25,
                                                .target_profit = 2,
                                                .starting_trade_capital = 20};
    const json ladder = calculate_martingale_progression_capacity(short_of_target);
    std::vector<double> stakes;
    for (const json& step : ladder["steps"]) stakes.push_back(step["amount"].get<double>());
    // The goal is 22. With 20.90 left, 1.10 / 0.92 gives 1.20 instead of the proposed 1.36; with
    // 19.70 left, 2.30 / 0.92 gives 2.50. The first stake stays 1.00 although the gap is only
    // 0.10.
    EXPECT_EQ(stakes, (std::vector<double>{1.00, 1.20, 2.50, 5.22, 10.90}));
    EXPECT_EQ(ladder["steps"].back()["available_trade_capital_after_loss"], 1.08);
    EXPECT_EQ(ladder["stopping_reason"], "insufficient_trade_capital");

    // A target the cap cannot read leaves every stake as proposed.
    short_of_target.target_profit = "two";
    const json uncapped = calculate_martingale_progression_capacity(short_of_target);
    EXPECT_EQ(uncapped["steps"][1]["amount"], 1.36);
}

// The money rule's own road: each amount through its shortest text, the exact sum, half up to the
// cent, the nearest double.
double decimal_sum(double a, double b, int sign) {
    const Decimal x = Decimal::from_double(a);
    const Decimal y = Decimal::from_double(b);
    // A positive sign adds, any other subtracts. Rounding comes once, after the exact sum.
    return (sign > 0 ? x + y : x - y).quantize_half_up(2).to_double();
}

TEST(MartingaleCapacity, CentSumsGiveTheDecimalRoadsDoubles) {
    // The bound applies to the operands, not the result: 9999999999999.99 + 0.01 reaches 1e13 and
    // must still be answered. Negative zero counts as 0 cents.
    const std::vector<std::pair<double, double>> pairs = {
        {0.1, 0.2},   {1.36, 2.84},          {19.0, -1.0},  {0.0, -0.0},           {-0.01, 0.01},
        {2.675, 0.0}, {9999999999999.99, 0.01}, {123456789.12, 987654321.98}, {5e-324, 1.0},
        {1e13, 1.0},  {1.005, 1.0},          {nan, 1.0},    {inf, 1.0},           {0.125, 0.0}};
    for (const auto& [a, b] : pairs) {
        for (const int sign : {1, -1}) {
            const auto fast = sign > 0 ? cents::sum(a, b) : cents::difference(a, b);
            const bool whole_cents = cents::of(a) && cents::of(b);
            EXPECT_EQ(fast.has_value(), whole_cents) << a << " " << b;
            // The reference is computed only when the fast road answers, so NaN and infinity never
            // reach the decimal conversion.
            if (fast) {
                EXPECT_EQ(*fast, decimal_sum(a, b, sign)) << a << " " << b;
            }
        }
    }
    // Not whole cents, or too large to keep exact: the caller keeps to the decimal road.
    for (const double money : {0.125, 2.675, 1.005, 1e13, -1e13, nan, inf, 5e-324}) {
        EXPECT_FALSE(cents::of(money)) << money;
    }
    // A sweep over cent amounts of every size below the bound.
    std::uint64_t state = 88172645463325252ull;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (int i = 0; i < 20000; ++i) {
        // Drawing the power of two first spreads the amounts over magnitudes; a single wide range
        // would yield hardly any small ones.
        const auto scale = static_cast<std::int64_t>(1) << (next() % 50);
        const double a = cents::money(static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(scale)));
        // From zero down to -999.99, so the sums mix signs and can cross zero.
        const double b = -cents::money(static_cast<std::int64_t>(next() % 100000));
        ASSERT_EQ(cents::of(a).has_value(), a < cents::kExactBelow) << a;
        if (!cents::of(a)) continue;
        ASSERT_EQ(*cents::sum(a, b), decimal_sum(a, b, 1)) << a << " " << b;
        ASSERT_EQ(*cents::difference(a, b), decimal_sum(a, b, -1)) << a << " " << b;
    }
}

TEST(MartingaleCapacity, InputHelpers) {
    struct MoneyCase {
        json value;
        std::optional<double> money;
    };
    // 2.675 has no exact double and the nearest lies just below it, so 2.68 shows that the text is
    // rounded, not the binary value. Negative halves move away from zero, and 1e-05 is valid money
    // that rounds to 0.
    const MoneyCase money[] = {
        {1.005, 1.01},   {2.675, 2.68},        {-2.675, -2.68},     {" 2.675 ", 2.68},
        {"1e-05", 0.0},  {7, 7.0},             {nullptr, std::nullopt}, {true, std::nullopt},
        {"x", std::nullopt}, {nan, std::nullopt}, {inf, std::nullopt},  {"nan", std::nullopt},
        {-inf, std::nullopt}, {json::array(), std::nullopt},
    };
    for (const MoneyCase& c : money) EXPECT_EQ(_money(c.value), c.money) << c.value.dump();

    struct CountCase {
        json value;
        std::int64_t count;
    };
    // Unlike the money reader, the count reader takes true as 1. Unreadable values and NaN become
    // 0, while positive infinity throws.
    const CountCase counts[] = {{"3", 3}, {2.9, 2}, {-1, 0}, {"x", 0}, {true, 1}, {nullptr, 0}, {"", 0}, {nan, 0}};
    for (const CountCase& c : counts) EXPECT_EQ(_positive_count(c.value), c.count) << c.value.dump();
    EXPECT_THROW(_positive_count(inf), std::overflow_error);

    struct LimitCase {
        json value;
        std::int64_t step;
        double limit;
    };
    // A fractional limit is rounded up for the step and kept as it is for the report: 2.5 gives 3
    // and 2.5. Negative infinity means no limit, whereas positive infinity throws.
    const LimitCase limits[] = {{3, 3, 3.0},  {2.5, 3, 2.5},  {"2.5", 3, 2.5}, {0, 0, 0.0},  {-1, 0, 0.0},
                                {"x", 0, 0.0}, {true, 0, 0.0}, {nullptr, 0, 0.0}, {-inf, 0, 0.0}};
    for (const LimitCase& c : limits)
        EXPECT_EQ(_martingale_limit_step(c.value), std::make_pair(c.step, c.limit)) << c.value.dump();
}

// The base example must stay valid and enabled: safety_step_limit is read only after the early
// stops, so a call that stopped sooner would return a record instead of throwing.
TEST(MartingaleCapacity, ArgumentsThatCannotBeCountedRaise) {
    const std::function<void(MartingaleCapacityArguments&)> changes[] = {
        [](auto& a) { a.safety_step_limit = "many"; },
        [](auto& a) { a.safety_step_limit = nullptr; },
        [](auto& a) { a.current_progression = inf; },
        [](auto& a) { a.martingale_limit = inf; },
        [](auto& a) { a.martingale_limit = nan; },
        [](auto& a) { a.martingale_limit = "nan"; },
    };
    for (const auto& change : changes) {
        MartingaleCapacityArguments arguments = worked_example();
        change(arguments);
        EXPECT_ANY_THROW(calculate_martingale_progression_capacity(arguments));
    }
}

}  // namespace
}  // namespace varnix
