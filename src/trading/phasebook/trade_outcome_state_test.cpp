/*
 * Checks how an order's outcome turns into balance, stake and counters, and when the result stops
 * the session. The outcome tests fill TradeOutcomeInputs through placed_order or loss_at_limit,
 * change a few fields and read the record that project_trade_outcome_state returns. The others
 * hand a small record to project_martingale_limit_state or project_stop_conditions, which change
 * it in place. Numbers are compared exactly, so the expected values pin the rounding as well as
 * the arithmetic. Each test builds its own inputs, so the tests can run in any order.
 */
#include "trading/phasebook/trade_outcome_state.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace varnix {
namespace {

using json = nlohmann::ordered_json;

// Returns the keys in insertion order, which ordered_json keeps; the default nlohmann::json would
// sort them and the order checks would mean nothing.
std::vector<std::string> keys_of(const json& record) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    return keys;
}

// Stake 10 on "call" from balance 100, base 1, payout 0.92, counters 2/2/2.
TradeOutcomeInputs placed_order(const std::string& outcome) {
    // The balance is the one before the stake is taken: a win leads to 109.2 and a loss to 90.
    // Designated initializers must follow the order in which the struct declares its fields.
    return {.outcome = outcome,
            .placed_amount = 10,
            .current_direction = "call",
            .current_balance = 100,
            .current_trade_amount = 10,
            .base_amount = 1,
            .trade_percent = 0.92,
            .martingale_profit = 0.25,
            .martingale_limit = 0,
            .martingale_action = "Stop",
            .disable_martingale = false,
            .num_losses = 2,
            .num_cons_losses = 2,
            .martingale_steps = 2,
            .total_profit = 5.0,
            .total_loss = 3.0,
            .next_loss_count = 3};
}

// The win pays 10 * 0.92 = 9.2 on top of balance 100, and total_profit goes from 5 to 14.2. The
// stake falls back to the base of 1 and all three counters restart.
TEST(TradeOutcomeState, WinPaysTheRuntimeProfitAndEndsTheRecovery) {
    const json state = project_trade_outcome_state(placed_order("win"));
    EXPECT_EQ(keys_of(state), (std::vector<std::string>{
                                  "outcome", "profit", "current_balance", "trade_amount", "num_losses",
                                  "num_cons_losses", "martingale_steps", "total_profit", "total_loss", "trade_type",
                                  "is_auto_paused", "is_auto_stopped", "requires_pause_status", "pause_mode",
                                  "market_meter_direction", "market_meter_profile", "price_trace"}));
    const json expected = {{"outcome", "win"},
                           {"profit", 9.2},
                           {"current_balance", 109.2},
                           {"trade_amount", 1.0},
                           {"num_losses", 0},
                           {"num_cons_losses", 0},
                           {"martingale_steps", 0},
                           {"total_profit", 14.2},
                           {"total_loss", 0},
                           {"trade_type", "call"},
                           {"is_auto_paused", false},
                           {"is_auto_stopped", false},
                           {"requires_pause_status", false},
                           {"pause_mode", nullptr},
                           {"market_meter_direction", nullptr},
                           {"market_meter_profile", nullptr},
                           {"price_trace", nullptr}};
    EXPECT_EQ(state, expected) << state.dump();
    // The comparison above cannot see this, because nlohmann::json holds 0 and 0.0 equal;
    // total_loss must be the integer 0 after a win.
    EXPECT_TRUE(state["total_loss"].is_number_integer());
}

TEST(TradeOutcomeState, LossAdvancesTheCountersAndStakesTheRecovery) {
    TradeOutcomeInputs in = placed_order("loss");
    in.placed_amount = 1;
    in.current_balance = 20;
    in.current_trade_amount = 1;
    in.total_loss = 0;
    // Starts from a clean run, so that the single loss accounts for every count of 1 and for the
    // total_loss of 1.0 below.
    in.num_losses = in.num_cons_losses = in.martingale_steps = 0;
    in.next_loss_count = 1;
    struct Case {
        bool disable_martingale;
        double trade_amount;
    };
    // With the martingale on, the next stake must win back the loss plus 0.25: (1 + 0.25) / 0.92 =
    // 1.3587, rounded to 1.36. Disabling it holds the stake at 1.0, yet the counters and
    // total_loss advance just the same.
    for (const Case c : {Case{false, 1.36}, Case{true, 1.0}}) {
        in.disable_martingale = c.disable_martingale;
        const json state = project_trade_outcome_state(in);
        EXPECT_EQ(state["current_balance"], 19.0);
        EXPECT_EQ(state["trade_amount"], c.trade_amount);
        EXPECT_EQ(state["num_losses"], 1);
        EXPECT_EQ(state["num_cons_losses"], 1);
        EXPECT_EQ(state["martingale_steps"], 1);
        EXPECT_EQ(state["total_loss"], 1.0);
        // A loss reports a profit of 0, not minus the stake; the lost amount shows up only in the
        // balance and total_loss.
        EXPECT_EQ(state["profit"], 0.0);
        EXPECT_EQ(state["total_profit"], 5.0);
        EXPECT_EQ(state["requires_pause_status"], false);
    }
}

// With a payout of 0 no stake can recover the loss, so the record carries null instead of failing.
// project_stop_conditions later refuses such a record with TradeStateTypeError if money is left to
// compare with the stake.
TEST(TradeOutcomeState, ALossWithoutAComputableStakeKeepsANullStake) {
    TradeOutcomeInputs in = placed_order("loss");
    in.trade_percent = 0;
    EXPECT_TRUE(project_trade_outcome_state(in)["trade_amount"].is_null());
}

TEST(TradeOutcomeState, DrawKeepsEverythingButRoundsTheBalanceOnItsBinaryValue) {
    TradeOutcomeInputs in = placed_order("draw");
    in.current_balance = 100.005;  // stored just below the half cent
    const json state = project_trade_outcome_state(in);
    // Rounding the decimal text 100.005 half up would give 100.01; the double lies below the half
    // cent, so 100.0 is right.
    EXPECT_EQ(state["current_balance"], 100.0);
    EXPECT_EQ(state["profit"], 0.0);
    EXPECT_EQ(state["trade_amount"], 10.0);
    EXPECT_EQ(state["num_losses"], 2);
    EXPECT_EQ(state["num_cons_losses"], 2);
    EXPECT_EQ(state["martingale_steps"], 2);
    EXPECT_EQ(state["total_profit"], 5.0);
    EXPECT_EQ(state["total_loss"], 3.0);
    EXPECT_EQ(state["pause_mode"], nullptr);
    EXPECT_EQ(state["is_auto_paused"], false);
}

// Outcomes are matched letter for letter, so a capital or a trailing blank is refused, whereas the
// limit action further down is accepted in any case and with blanks around it.
TEST(TradeOutcomeState, OtherOutcomeTextsAreRefused) {
    for (const std::string outcome : {"WIN", "Win", "LOSS", "", "draw "}) {
        try {
            project_trade_outcome_state(placed_order(outcome));
            ADD_FAILURE() << outcome;
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()), "Unsupported trade outcome: " + outcome);
        }
    }
}

// The loss that takes the step count to the limit, from 2.84 staked at balance 17.64.
TradeOutcomeInputs loss_at_limit(const char* action) {
    TradeOutcomeInputs in = placed_order("loss");
    in.placed_amount = 2.84;
    in.current_trade_amount = 2.84;
    in.current_balance = 17.64;
    in.total_loss = 2.36;
    in.martingale_limit = 3;
    in.martingale_steps = 2;
    in.num_losses = 2;
    in.num_cons_losses = 2;
    in.next_loss_count = 3;
    in.martingale_action = action;
    return in;
}

// The third loss brings the step count to the limit of 3, and the action decides what follows.
// Case and surrounding blanks do not matter; an empty, null or unknown action means reset.
TEST(TradeOutcomeState, MartingaleLimitActions) {
    struct Case {
        std::optional<std::string> action;
        double trade_amount;
        std::int64_t num_losses, martingale_steps;
        bool paused, stopped, requires_pause;
        json pause_mode;
    };
    // Pause stakes the recovery of the whole loss, (5.20 + 0.25) / 0.92 = 5.9239, so 5.92, and
    // restarts the steps while num_losses stays 3. Stop leaves stake and counts alone. A reset
    // returns to the base of 1 and clears both counts.
    const Case cases[] = {
        {" pause ", 5.92, 3, 0, true, false, true, "pause"},
        {"Pause", 5.92, 3, 0, true, false, true, "pause"},
        {"STOP", 2.84, 3, 3, false, true, true, "stop"},
        {" stop ", 2.84, 3, 3, false, true, true, "stop"},
        {"Stop", 2.84, 3, 3, false, true, true, "stop"},
        {"", 1.0, 0, 0, false, false, false, nullptr},
        {std::nullopt, 1.0, 0, 0, false, false, false, nullptr},
        {"Reset", 1.0, 0, 0, false, false, false, nullptr},
        {"halt", 1.0, 0, 0, false, false, false, nullptr},
    };
    for (const Case& c : cases) {
        TradeOutcomeInputs in = loss_at_limit("");
        // Set after the call because loss_at_limit takes a C string, which cannot carry the
        // nullopt case.
        in.martingale_action = c.action;
        SCOPED_TRACE(c.action.value_or("<null>"));
        const json state = project_trade_outcome_state(in);
        EXPECT_EQ(state["current_balance"], 14.8);
        // 2.36 + 2.84 in doubles, left unrounded; a total rounded to 5.2 would fail here, while
        // the balance beside it is rounded to 14.8.
        EXPECT_EQ(state["total_loss"], 5.199999999999999);
        EXPECT_EQ(state["trade_amount"], c.trade_amount);
        EXPECT_EQ(state["num_losses"], c.num_losses);
        // Stays at 3 for every action: a reset clears num_losses and martingale_steps but not the
        // consecutive losses.
        EXPECT_EQ(state["num_cons_losses"], 3);
        EXPECT_EQ(state["martingale_steps"], c.martingale_steps);
        EXPECT_EQ(state["is_auto_paused"], c.paused);
        EXPECT_EQ(state["is_auto_stopped"], c.stopped);
        EXPECT_EQ(state["requires_pause_status"], c.requires_pause);
        EXPECT_EQ(state["pause_mode"], c.pause_mode);
    }
}

TEST(TradeOutcomeState, TheLimitActsOnTheStepCountAlone) {
    struct Case {
        double limit;
        std::int64_t steps_before;
        bool acts;
    };
    // The count after this loss is what meets the limit: 2 steps become 3 and act at limit 3, 1
    // becomes 2 and does not. A count already past the limit still acts, a limit of 0 or -1 never
    // does, and a fractional 2.5 is reached by 3.
    const Case cases[] = {{3, 2, true}, {3, 1, false}, {3, 5, true}, {0, 50, false}, {-1, 50, false}, {2.5, 2, true}};
    for (const Case& c : cases) {
        TradeOutcomeInputs in = loss_at_limit("Stop");
        in.martingale_limit = c.limit;
        in.martingale_steps = c.steps_before;
        // Keeps the consecutive count far below the limit, so that only martingale_steps can
        // trigger the action.
        in.num_cons_losses = 0;
        EXPECT_EQ(project_trade_outcome_state(in)["is_auto_stopped"], c.acts) << c.limit << " " << c.steps_before;
    }
}

// A record without total_loss counts as having lost nothing, so only the wanted profit is staked:
// 0.25 / 0.92 = 0.2717, rounded to 0.27.
TEST(MartingaleLimitState, PauseWithoutATotalLossStakesTheRecoveryOfNothing) {
    json state = {{"trade_amount", 3.0}, {"martingale_steps", 4}};
    project_martingale_limit_state(state, {.action = "pause", .base_amount = 1, .trade_percent = 0.92,
                                           .martingale_profit = 0.25});
    EXPECT_EQ(state["trade_amount"], 0.27);
    EXPECT_EQ(state["martingale_steps"], 0);
}

// The smallest record project_stop_conditions needs; an empty stake becomes a JSON null.
json settled(double balance, std::optional<double> stake) {
    return {{"current_balance", balance}, {"trade_amount", stake ? json(*stake) : json(nullptr)}};
}

// Capital 20 plus target 2 puts the target balance at 22. The three conditions are judged
// independently, so several flags can be true at once, but stop_reason names just one: target
// first, then insufficient balance, then the cap.
TEST(StopConditions, CapitalTwentyTargetTwo) {
    struct Case {
        const char* name;
        json state;
        json cap;
        json target_balance, current_profit;
        bool reached, insufficient, capped;
        json reason;
    };
    // Edges to keep: reaching 22.0 exactly counts, while a balance equal to the stake or a stake
    // equal to the cap does not stop. A balance of 0 is insufficient even without a stake.
    // current_profit is null until the target is reached, then balance minus capital, as in 100 -
    // 20 = 80.
    const Case cases[] = {
        {"target reached", settled(22.0, 1), 0, 22.0, 2.0, true, false, false, "target_profit"},
        {"one cent short", settled(21.99, 1), 0, 22.0, nullptr, false, false, false, nullptr},
        {"nothing left, no stake", settled(0, std::nullopt), 0, 22.0, nullptr, false, true, false,
         "insufficient_balance"},
        {"above a text cap", settled(10, 5.01), "5", 22.0, nullptr, false, false, true, "martingale_cap"},
        {"at the cap", settled(10, 5), 5, 22.0, nullptr, false, false, false, nullptr},
        {"null cap", settled(10, 50), nullptr, 22.0, nullptr, false, true, false, "insufficient_balance"},
        {"negative cap", settled(100, 50), -1, 22.0, 80.0, true, false, false, "target_profit"},
        {"insufficient before the cap", settled(4, 5), 3, 22.0, nullptr, false, true, true, "insufficient_balance"},
        {"balance equal to the stake", settled(5, 5), 0, 22.0, nullptr, false, false, false, nullptr},
        {"reached and short of the stake", settled(23, 30), 0, 22.0, 3.0, true, true, false, "target_profit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json state = c.state;
        project_stop_conditions(state, {.trade_capital = 20, .target_profit = 2, .max_martingale_amount = c.cap});
        EXPECT_EQ(keys_of(state), (std::vector<std::string>{"current_balance", "trade_amount", "target_balance",
                                                            "current_profit", "target_profit_reached",
                                                            "insufficient_balance", "martingale_cap_exceeded",
                                                            "stop_reason", "should_stop"}));
        EXPECT_EQ(state["target_balance"], c.target_balance);
        EXPECT_EQ(state["current_profit"], c.current_profit);
        EXPECT_EQ(state["target_profit_reached"], c.reached);
        EXPECT_EQ(state["insufficient_balance"], c.insufficient);
        EXPECT_EQ(state["martingale_cap_exceeded"], c.capped);
        EXPECT_EQ(state["stop_reason"], c.reason);
        // should_stop must agree with the reason: true exactly when one is given.
        EXPECT_EQ(state["should_stop"], !c.reason.is_null());
    }
}

// A second call overwrites the stop keys instead of adding to them, and results of an earlier call
// do not stick: once the balance drops to 21, below 22, the profit returns to null and the stop is
// lifted.
TEST(StopConditions, RecomputedFromTheRecordOnEveryCall) {
    json state = project_trade_outcome_state(placed_order("win"));
    project_stop_conditions(state, {.trade_capital = 20, .target_profit = 2});
    const json first = state;
    project_stop_conditions(state, {.trade_capital = 20, .target_profit = 2});
    EXPECT_EQ(state, first);
    EXPECT_EQ(state["current_profit"], 109.2 - 20);

    state["current_balance"] = 21.0;
    project_stop_conditions(state, {.trade_capital = 20, .target_profit = 2});
    EXPECT_EQ(state["target_profit_reached"], false);
    EXPECT_EQ(state["current_profit"], nullptr);
    EXPECT_EQ(state["should_stop"], false);
}

// Without a capital there is no target balance, so the target cannot be reached; the balance of 3
// against a stake of 5 still stops the session.
TEST(StopConditions, NoTargetStillChecksTheOtherConditions) {
    json state = settled(3, 5);
    project_stop_conditions(state, {.trade_capital = std::nullopt, .target_profit = 2});
    EXPECT_EQ(state["target_balance"], nullptr);
    EXPECT_EQ(state["target_profit_reached"], false);
    EXPECT_EQ(state["stop_reason"], "insufficient_balance");
}

TEST(StopConditions, ValuesThatAreNotNumbersFailBeforeAnythingIsWritten) {
    // A null stake fails here because 10 is left to compare it with, unlike the record with
    // balance 0 above; a null balance fails whatever the stake.
    const std::function<void()> failures[] = {
        [] {
            json state = settled(10, std::nullopt);
            project_stop_conditions(state, {.trade_capital = 20, .target_profit = 2});
        },
        [] {
            json state = {{"current_balance", nullptr}, {"trade_amount", 1.0}};
            project_stop_conditions(state, {.trade_capital = 20, .target_profit = 2});
        },
    };
    for (const auto& failure : failures) EXPECT_THROW(failure(), TradeStateTypeError);

    json state = settled(10, 1);
    EXPECT_THROW(project_stop_conditions(state, {.trade_capital = 20, .target_profit = 2,
                                                 .max_martingale_amount = "five"}),
                 std::invalid_argument);
    // Equality with a fresh record shows that no stop key was written before the cap text was
    // refused.
    EXPECT_EQ(state, settled(10, 1));
}

}  // namespace
}  // namespace varnix
