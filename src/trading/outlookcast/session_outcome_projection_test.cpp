/*
 * Checks the projection against capacity records computed for the same session, so both halves of
 * the result are tested together. A Session holds the money state, projection_of builds the
 * capacity and the arguments from it, and project runs the calculation. Tests that need inputs out
 * of step with the capacity change the arguments after projection_of and call the calculation
 * directly. Between them they cover the full record, the statuses, the values kept on early exits,
 * and the inputs that throw.
 */
#include "trading/outlookcast/session_outcome_projection.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "trading/stakeroom/martingale_capacity.hpp"

namespace varnix {
namespace {

using json = nlohmann::ordered_json;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Payout 0.92 and martingale profit 0.25 throughout; the capacity is computed for the same state.
struct Session {
    // The one amount without a default; left out, it would be null and the state invalid. The
    // defaults of the others give a target balance of 20 + 2 = 22. Designated initializers must
    // name the fields in this order.
    json balance;
    json base = 1;
    json progression = 0;
    json cumulative = 0;
    json target = 2;
    json starting = 20;
    bool martingale = true;
};

// One session feeds both sides. The payout has to match in the two calls: the capacity sizes the
// recovery stake with it and the projection works out the profit of that stake with it.
SessionOutcomeProjectionArguments projection_of(const Session& s) {
    const json capacity = calculate_martingale_progression_capacity({.available_trade_capital = s.balance,
                                                                     .base_amount = s.base,
                                                                     .trade_percent = 0.92,
                                                                     .martingale_profit = 0.25,
                                                                     .current_progression = s.progression,
                                                                     .cumulative_loss = s.cumulative,
                                                                     .target_profit = s.target,
                                                                     .starting_trade_capital = s.starting,
                                                                     .enabled = s.martingale});
    return {.martingale_capacity = capacity,
            .current_balance = s.balance,
            .starting_trade_capital = s.starting,
            .base_amount = s.base,
            .trade_percent = 0.92,
            .target_profit = s.target,
            .current_progression = s.progression,
            .cumulative_loss = s.cumulative};
}

json project(const Session& s) { return calculate_session_outcome_projection(projection_of(s)); }

TEST(SessionOutcomeProjection, FromTheStartingCapital) {
    const json record = project({.balance = 20});
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    // Comparing vectors checks the order of the keys as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "current_balance", "starting_trade_capital", "target_profit", "target_balance",
                        "remaining_profit_to_target", "current_session_profit", "wins_to_target",
                        "projected_balance_after_wins", "next_trade_win_profit",
                        "projected_balance_after_next_trade_win", "next_trade_reaches_target",
                        "current_recovery_net_result_if_next_trade_wins", "additional_consecutive_losses_before_stop",
                        "maximum_reachable_progression", "capital_stop_reason", "usable_capital_exhausted",
                        "loss_scenario_steps", "scenario_status"}));
    // project returns only the projection, so the capacity is built again from an equal session to
    // get the steps that should have been copied.
    const json capacity = projection_of({.balance = 20}).martingale_capacity;
    // Each win on a stake of 1 adds 0.92: 20.92, 21.84, 22.76. The last gap is only 0.16, yet the
    // third stake stays at the minimum of 1, so the balance ends above 22. Exhausted capital sits
    // beside the status ready because it belongs to the losing path, which does not affect the
    // winning one.
    const json expected = {{"current_balance", 20.0},
                           {"starting_trade_capital", 20.0},
                           {"target_profit", 2.0},
                           {"target_balance", 22.0},
                           {"remaining_profit_to_target", 2.0},
                           {"current_session_profit", 0.0},
                           {"wins_to_target", 3},
                           {"projected_balance_after_wins", 22.76},
                           {"next_trade_win_profit", 0.92},
                           {"projected_balance_after_next_trade_win", 20.92},
                           {"next_trade_reaches_target", false},
                           {"current_recovery_net_result_if_next_trade_wins", nullptr},
                           {"additional_consecutive_losses_before_stop", 4},
                           {"maximum_reachable_progression", 4},
                           {"capital_stop_reason", "insufficient_trade_capital"},
                           {"usable_capital_exhausted", true},
                           {"loss_scenario_steps", capacity["steps"]},
                           {"scenario_status", "ready"}};
    EXPECT_EQ(record, expected) << record.dump();
    EXPECT_EQ(record["loss_scenario_steps"].size(), 4u);
}

// Expected values are json so that nullptr can stand for a key left null by an early exit. The
// rows below fill them by position, in the order of the declaration.
struct Case {
    const char* name;
    Session session;
    const char* status;
    json wins, after_wins, next_profit, projected, reaches, net, session_profit;
};

// In the recovery case the next win must bring 2.36 + 0.25 = 2.61, which lifts 17.64 to 20.25. Two
// base wins of 0.92 follow, 21.17 and 22.09, making three wins. The net result is 2.61 - 2.36 =
// 0.25.
TEST(SessionOutcomeProjection, StatusesAndPaths) {
    // The two late failures differ in where the loop stops. After the recovery win the balance is
    // 6.25 and the base stake of 10 no longer fits, so the path is unfundable. From 100, ten
    // thousand wins of 0.92 add only 9200 of the 50000 wanted, so the limit ends the run. Both
    // keep the values of the first win but leave the win count null.
    const Case cases[] = {
        {"recovery after two losses", {.balance = 17.64, .progression = 2, .cumulative = 2.36}, "ready", 3, 22.09,
         2.61, 20.25, false, 0.25, -2.36},
        {"capped stake stays at the minimum", {.balance = 21.50}, "ready", 1, 22.42, 0.92, 22.42, true, nullptr, 1.5},
        {"target passed", {.balance = 23}, "ready", 0, 23.0, nullptr, nullptr, false, nullptr, 3.0},
        {"target profit 0", {.balance = 20, .target = 0}, "ready", 0, 20.0, nullptr, nullptr, false, nullptr, 0.0},
        {"martingale disabled", {.balance = 20, .martingale = false}, "ready", 3, 22.76, 0.92, 20.92, false, nullptr,
         0.0},
        {"first stake unfundable", {.balance = 0.50}, "next_trade_unfundable", nullptr, nullptr, nullptr, nullptr,
         false, nullptr, -19.5},
        {"base stake beyond the balance after the recovery win",
         {.balance = 5, .base = 10, .progression = 1, .cumulative = 1, .target = 5}, "target_path_unfundable",
         nullptr, nullptr, 1.25, 6.25, false, 0.25, -15.0},
        {"ten thousand wins", {.balance = 100, .target = 50000, .starting = 100}, "projection_safety_limit", nullptr,
         nullptr, 0.92, 100.92, false, nullptr, 0.0},
        {"progression without a loss is a recovery", {.balance = 20, .progression = 1}, "ready", 3, 22.76, 0.92, 20.92,
         false, 0.92, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json record = project(c.session);
        EXPECT_EQ(record["scenario_status"], c.status);
        EXPECT_EQ(record["wins_to_target"], c.wins);
        EXPECT_EQ(record["projected_balance_after_wins"], c.after_wins);
        EXPECT_EQ(record["next_trade_win_profit"], c.next_profit);
        EXPECT_EQ(record["projected_balance_after_next_trade_win"], c.projected);
        EXPECT_EQ(record["next_trade_reaches_target"], c.reaches);
        EXPECT_EQ(record["current_recovery_net_result_if_next_trade_wins"], c.net);
        EXPECT_EQ(record["current_session_profit"], c.session_profit);
        // Each case has a readable state and a target of 0 or more, so all of them get as far as
        // the target balance, whatever their final status.
        EXPECT_FALSE(record["target_balance"].is_null());
    }
}

// The losing side is copied into the record before the first check, so it has to survive each
// early exit.
TEST(SessionOutcomeProjection, EarlyStatusesKeepTheCapacityKeys) {
    const json disabled = project({.balance = 20, .martingale = false});
    EXPECT_EQ(disabled["additional_consecutive_losses_before_stop"], 0);
    EXPECT_EQ(disabled["loss_scenario_steps"], json::array());
    EXPECT_EQ(disabled["capital_stop_reason"], "martingale_disabled");
    EXPECT_EQ(disabled["remaining_profit_to_target"], 2.0);

    const json passed = project({.balance = 23});
    // json treats the integer 0 and 0.0 as equal, so the comparison below would not notice a
    // change of type; this line does.
    EXPECT_TRUE(passed["remaining_profit_to_target"].is_number_float());
    EXPECT_EQ(passed["remaining_profit_to_target"], 0.0);

    // The capacity still yields steps for a negative target, while the projection stops before it
    // writes the target balance.
    const json negative_target = project({.balance = 20, .target = -1});
    EXPECT_EQ(negative_target["scenario_status"], "invalid_target_profit");
    EXPECT_EQ(negative_target["target_balance"], nullptr);
    const json capacity = projection_of({.balance = 20, .target = -1}).martingale_capacity;
    EXPECT_EQ(negative_target["additional_consecutive_losses_before_stop"],
              capacity["remaining_possible_progressions"]);
    EXPECT_EQ(negative_target["loss_scenario_steps"], capacity["steps"]);
    EXPECT_FALSE(negative_target["loss_scenario_steps"].empty());

    // Null, text and an array are each replaced by an empty record, so the fallbacks show up in
    // the result. The money itself is good, so the run goes on until it finds no next stake and no
    // martingale_disabled reason to use the base.
    for (const json& capacity : {json(nullptr), json("ladder"), json::array()}) {
        SessionOutcomeProjectionArguments arguments = projection_of({.balance = 20});
        arguments.martingale_capacity = capacity;
        const json record = calculate_session_outcome_projection(arguments);
        EXPECT_EQ(record["additional_consecutive_losses_before_stop"], 0);
        EXPECT_EQ(record["maximum_reachable_progression"], nullptr);
        EXPECT_EQ(record["capital_stop_reason"], nullptr);
        EXPECT_EQ(record["usable_capital_exhausted"], false);
        EXPECT_EQ(record["loss_scenario_steps"], json::array());
        EXPECT_EQ(record["scenario_status"], "next_trade_unfundable");
    }
}

TEST(SessionOutcomeProjection, InputsThatAreNotMoneyMakeTheStateInvalid) {
    struct Invalid {
        const char* name;
        Session session;
        // Kept outside Session because projection_of fixes the payout at 0.92. Only the last two
        // cases replace it.
        json trade_percent = 0.92;
    };
    const Invalid cases[] = {
        {"NaN balance", {.balance = nan}},
        {"text balance", {.balance = "plenty"}},
        {"base 0", {.balance = 20, .base = 0}},
        {"null starting capital", {.balance = 20, .starting = nullptr}},
        {"payout 0", {.balance = 20}, 0},
        {"NaN payout", {.balance = 20}, nan},
    };
    for (const Invalid& c : cases) {
        SCOPED_TRACE(c.name);
        SessionOutcomeProjectionArguments arguments = projection_of(c.session);
        // Set after the capacity was built, so the bad payout reaches the projection alone.
        arguments.trade_percent = c.trade_percent;
        const json record = calculate_session_outcome_projection(arguments);
        EXPECT_EQ(record["scenario_status"], "invalid_trade_state");
        EXPECT_EQ(record["target_balance"], nullptr);
        EXPECT_EQ(record["wins_to_target"], nullptr);
    }
    // Balance, base and payout are good here, so the run passes the trade state check and the NaN
    // is caught by the target check.
    SessionOutcomeProjectionArguments nan_target = projection_of({.balance = 20});
    nan_target.target_profit = nan;
    EXPECT_EQ(calculate_session_outcome_projection(nan_target)["scenario_status"], "invalid_target_profit");
}

TEST(SessionOutcomeProjection, ProgressionThatIsNoNumberRaises) {
    for (const json& progression : {json("two"), json(std::numeric_limits<double>::infinity()), json(nan)}) {
        SessionOutcomeProjectionArguments arguments = projection_of({.balance = 20});
        // Set after projection_of, so the capacity is built from a good progression and the throw
        // comes from the projection.
        arguments.current_progression = progression;
        // Text and NaN raise a different exception type from infinity, and this check accepts
        // either. Non-finite numbers dump as null, so a failure message of null means one of those
        // two cases.
        EXPECT_ANY_THROW(calculate_session_outcome_projection(arguments)) << progression.dump();
    }
}

}  // namespace
}  // namespace varnix
