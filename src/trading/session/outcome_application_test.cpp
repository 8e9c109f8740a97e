// Outcome application without projected states (the direct handlers), the stack methods, the peak
// balance and the refusals, on Kelda's defaults.
#include "trading/session/outcome_application.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/app_errors.hpp"
#include "foundation/values.hpp"
#include "trading/session/money_window_fixture.hpp"
#include "trading/session/submitted_trade_identity.hpp"
#include "trading/session/trade_integrity.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

using Kelda = KeldaMoney;

// Builds a cycle that passes the verification check. It carries no precomputed_outcomes, which is
// what sends the phase down the direct path.
SettlementCycle verified(const char* outcome, double stake) {
    return SettlementCycle(Json{{"trade_id", "S:1"},
                                {"placed_amount", stake},
                                {"trade_result", Json{{"outcome", outcome}, {"verified", true}}},
                                {"outcome", outcome},
                                {"result_verified", true},
                                {"closing_price", 1.0842}});
}

TEST(DirectOutcomeApplication, LossLossWinDraw) {
    // The direct path leaves the total loss to update_profits_and_losses: a win adds its profit to
    // the total profit and clears the total loss.
    const std::vector<double> total_profit = {0, 0, 2.09, 2.09};
    // One window goes through the whole ladder, so each step starts from the stake, counters and
    // balance the step before it left.
    Kelda k;
    // total_profit is indexed by ladder position without a bounds check, so a longer ladder needs
    // more entries above.
    for (std::size_t i = 0; i < kelda_ladder().size(); ++i) {
        const KeldaLadderStep& s = kelda_ladder()[i];
        // The submitted stake is read from the window before the phase runs, because the phase
        // replaces it with the next one.
        SettlementCycle cycle = verified(s.outcome, *k.window.trade_amount);
        update_internal_state_phase(k.window, cycle);
        expect_kelda_step(k.window, s);
        EXPECT_NEAR(k.window.total_profit, total_profit[i], 1e-9) << s.outcome;
        EXPECT_EQ(cycle.get("accounting_applied"), true);
        EXPECT_EQ(cycle.get("next_amount"), s.next);
        EXPECT_TRUE(cycle.get("timings").contains("update_internal_state_time"));
    }
    EXPECT_EQ(k.window.previous_trade_close_price, 1.0842);
    // One display update and one reconciliation are expected for each of the four booked cycles.
    EXPECT_EQ(k.queued, 4);
    EXPECT_EQ(k.reconciled, 4);
}

// Each refused cycle must leave the opening balance of 50.00 and stay unbooked, so it could still
// be accounted later.
TEST(DirectOutcomeApplication, UnresolvedOrPausedCyclesChangeNothing) {
    struct Case {
        const char* name;
        Json changes;
        std::vector<std::string> pauses;
    };
    // The unverified case turns off both flags, since either one alone would let the cycle
    // through. The last case expects no call to the pause operation because that cycle is already
    // paused.
    const std::vector<Case> cases = {
        {"unverified", Json{{"result_verified", false}, {"trade_result", Json{{"outcome", "win"}, {"verified", false}}}},
         {"unresolved_outcome_before_state_update"}},
        {"no outcome", Json{{"trade_result", Json{{"outcome", nullptr}, {"verified", true}}}},
         {"unresolved_outcome_before_state_update"}},
        {"paused for reconciliation", Json{{"trade_integrity_state", "paused_for_trade_reconciliation"}}, {}},
    };
    for (const Case& c : cases) {
        Kelda k;
        SettlementCycle cycle = verified("win", 1.0);
        cycle.update(c.changes);
        update_internal_state_phase(k.window, cycle);
        EXPECT_EQ(k.pauses, c.pauses) << c.name;
        // For the first two cases the action comes from the bound pause operation; the phase
        // itself sets it only for a cycle already paused.
        EXPECT_EQ(cycle.get("action"), "pause") << c.name;
        EXPECT_DOUBLE_EQ(*k.window.current_balance, 50.0) << c.name;
        EXPECT_FALSE(truthy(cycle.get("accounting_applied"))) << c.name;
    }
    Kelda k;
    try {
        // Calls the handler directly, because the phase would hold such a cycle before the handler
        // could throw.
        handle_trade_status(k.window, Json{{"outcome", "expired"}});
        ADD_FAILURE() << "an unknown outcome was accounted";
    } catch (const VarnixRuntimeError& error) {
        EXPECT_STREQ(error.what(), UNVERIFIED_TRADE_RESULT_MESSAGE);
        EXPECT_EQ(error.user_error_code, "trade_configuration");
    }
}

TEST(DirectOutcomeApplication, StackMethodsSetTheMartingaleProfit) {
    struct Case {
        std::optional<std::string> method;
        double profit;
        bool warned;
    };
    const std::vector<Case> cases = {{"Tolka", 0, false}, {"Mart", 0.25, false}, {"Tolka X", 0.5, false},
                                     {"Mart X", 1.0, false}, {"Marty", 0, true}};
    for (const Case& c : cases) {
        Kelda k;
        k.window.stack_method = c.method;
        // A starting value that no method yields, so even an expected 0 proves that the profit was
        // written.
        k.window.martingale_profit = 9.0;
        set_martingale_profit_by_stack_method(k.window);
        EXPECT_EQ(k.window.martingale_profit, c.profit) << *c.method;
        // The empty check comes first, so lines[0] is not read when nothing was logged. The whole
        // comparison must equal the expected warning flag.
        EXPECT_EQ(!k.lines.empty() && k.lines[0] == "Unknown stack method: " + *c.method, c.warned) << *c.method;
    }
}

// The win lifts 50.00 to 50.92, which becomes the first peak. The loss of 1.00 then lowers the
// balance to 49.92, and the peak must stay.
TEST(DirectOutcomeApplication, PeakBalanceOnlyRises) {
    Kelda k;
    SettlementCycle win = verified("win", 1.0);
    update_internal_state_phase(k.window, win);
    EXPECT_DOUBLE_EQ(*k.window.peak_internal_trade_balance, 50.92);
    SettlementCycle loss = verified("loss", 1.0);
    update_internal_state_phase(k.window, loss);
    EXPECT_DOUBLE_EQ(*k.window.current_balance, 49.92);
    EXPECT_DOUBLE_EQ(*k.window.peak_internal_trade_balance, 50.92);
}

TEST(DirectOutcomeApplication, BrokerComparisonVerdicts) {
    struct Case {
        const char* name;
        Json cycle_outcome;
        Json cycle_profit;
        Json state_profit;
        const char* verdict;
    };
    // The second and third cases lie on either side of the default tolerance of 0.02, with
    // differences of 0.01 and 1.20. In the last, the outcome decides before any profit is read, so
    // its null profit does not matter.
    const std::vector<Case> cases = {{"same profit", "win", 9.2, 9.2, "broker_result_confirmed"},
                                     {"within the tolerance", "win", 9.19, 9.2, "broker_result_confirmed"},
                                     {"profit differs", "win", 8.0, 9.2, "profit_mismatch"},
                                     {"profit unreadable", "win", "n/a", 9.2, "profit_unreadable"},
                                     {"outcome differs", "loss", nullptr, 9.2, "outcome_mismatch"}};
    for (const Case& c : cases) {
        Kelda k;
        SettlementCycle cycle(Json{{"outcome", c.cycle_outcome}, {"profit", c.cycle_profit}});
        // The state is a win in every case; only the cycle's outcome and the two profits vary.
        const Json state{{"outcome", "win"}, {"profit", c.state_profit}};
        EXPECT_EQ(confirm_precomputed_result_matches_broker(k.window, cycle, state),
                  std::string(c.verdict) == "broker_result_confirmed")
            << c.name;
        EXPECT_EQ(cycle.get("precomputed_verification"), c.verdict) << c.name;
    }
}

}  // namespace
}  // namespace varnix
