/*
 * Pins the decision's thresholds, reason codes and JSON shape through the public functions, with
 * no fixture or shared mutable state. A table of whole decisions covers the precedence between the
 * rules, a grid checks the capacity cap for small baselines, and the last test covers odd input
 * types and the echoed sections. The expected reason matters as much as the threshold, because
 * different branches can arrive at the same number.
 */
#include "analysis/toggleverdict/slide_switch.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace varnix {
namespace {

using json = nlohmann::ordered_json;

// Two remaining progressions cap the threshold at 3, and the non-null capital makes the record
// usable.
const json kCapacity{{"remaining_possible_progressions", 2}, {"available_trade_capital", 100}};

// Rows are grouped by the rule they exercise, and several supply competing data to fix which rule
// wins. The row with baseline 5 has usable capacity, an unfundable next trade, a hard stop reason
// and a pause value of 1; the pause must win.
TEST(SlideSwitch, DecisionTable) {
    const struct {
        // Kept as JSON so that a row can pass text, such as "4", where a number is expected.
        json base;
        json streak;
        // Filled by position: capacity, projection, caller's stop reason, caller's pause flag. An
        // empty brace leaves that optional unset, which differs from a set value such as "",
        // although both let the projection's reason through.
        SlideSwitchRiskData risk;
        std::int64_t adaptive;
        // Depends on the streak as well as the threshold: a forced threshold of 1 with a streak of
        // 0 still expects false.
        bool should_switch;
        // Relative to the normalised baseline. The row with base 0 and a required pause expects
        // false, because 0 has already become 1 before the pause sets 1.
        bool adjusted;
        const char* reason;
    } cases[] = {
        {5, 3, {kCapacity, {}, {}, {}}, 3, true, true, "limited_remaining_martingale_capacity"},
        {3, 3, {kCapacity, {}, {}, {}}, 3, true, false, "sufficient_remaining_martingale_capacity"},
        {"4", 1, {}, 4, false, false, "capacity_data_unavailable_keep_expiry_baseline"},
        {3, 1, {{}, json{{"capital_stop_reason", "martingale_limit"}}, {}, {}}, 1, true, true, "projected_martingale_limit"},
        {3, 1, {{}, json{{"capital_stop_reason", "martingale_limit"}}, "simulation_safety_limit", {}}, 3, false, false,
         "capacity_data_unavailable_keep_expiry_baseline"},
        {3, 1, {{}, json{{"capital_stop_reason", "martingale_limit"}}, "", {}}, 1, true, true, "projected_martingale_limit"},
        {3, 0, {{}, {}, "insufficient_trade_capital", {}}, 1, false, true, "projected_insufficient_trade_capital"},
        {0, 2, {{}, {}, {}, true}, 1, true, false, "projected_martingale_pause_or_stop"},
        {5, 0, {kCapacity, json{{"scenario_status", "next_trade_unfundable"}}, "martingale_limit", 1}, 1, false, true,
         "projected_martingale_pause_or_stop"},
        {4, 1, {{}, json{{"scenario_status", "next_trade_unfundable"}}, {}, {}}, 1, true, true,
         "projected_next_trade_unfundable"},
        {4, 1, {{}, json{{"usable_capital_exhausted", true}}, {}, {}}, 1, true, true, "projected_next_trade_unfundable"},
        {4, 0, {{}, json{{"scenario_status", "ready"}}, {}, false}, 4, false, false,
         "capacity_data_unavailable_keep_expiry_baseline"},
        {4, 0,
         {json{{"remaining_possible_progressions", 2}, {"available_trade_capital", 100}, {"stopping_reason", "martingale_disabled"}},
          {}, {}, {}},
         4, false, false, "capacity_data_unavailable_keep_expiry_baseline"},
        {4, 0, {json{{"remaining_possible_progressions", 2}}, {}, {}, {}}, 4, false, false,
         "capacity_data_unavailable_keep_expiry_baseline"},
        {4, 0, {json{{"remaining_possible_progressions", nullptr}, {"available_trade_capital", 5}}, {}, {}, {}}, 4, false,
         false, "capacity_data_unavailable_keep_expiry_baseline"},
        {4, 1, {json{{"remaining_possible_progressions", "many"}, {"available_trade_capital", 5}}, {}, {}, {}}, 1, true,
         true, "limited_remaining_martingale_capacity"},
        {4, 1,
         {json{{"remaining_possible_progressions", 0}, {"available_trade_capital", 5}, {"stopping_reason", "insufficient_trade_capital"}},
          {}, {}, {}},
         1, true, true, "limited_remaining_martingale_capacity"},
        {4, 0, {"not a record", 7, {}, {}}, 4, false, false, "capacity_data_unavailable_keep_expiry_baseline"},
        // The ladder's own end, with losses still funded before it, is no projected stop: the
        // capacity caps the threshold (capital 20 at base 1 funds four more losses).
        {4, 1, {json{{"remaining_possible_progressions", 4}, {"available_trade_capital", 20.0},
                     {"stopping_reason", "insufficient_trade_capital"}},
                json{{"scenario_status", "ready"}, {"additional_consecutive_losses_before_stop", 4},
                     {"capital_stop_reason", "insufficient_trade_capital"}, {"usable_capital_exhausted", true}},
                {}, {}},
         4, false, false, "sufficient_remaining_martingale_capacity"},
        {4, 2, {json{{"remaining_possible_progressions", 1}, {"available_trade_capital", 20.0},
                     {"stopping_reason", "martingale_limit"}},
                json{{"additional_consecutive_losses_before_stop", 1}, {"capital_stop_reason", "martingale_limit"}},
                {}, {}},
         2, true, true, "limited_remaining_martingale_capacity"},
        // No further loss funded: the ladder's end is the next trade's stop.
        {4, 1, {json{{"remaining_possible_progressions", 0}, {"available_trade_capital", 1.0},
                     {"stopping_reason", "insufficient_trade_capital"}},
                json{{"additional_consecutive_losses_before_stop", 0}, {"capital_stop_reason", "insufficient_trade_capital"},
                     {"usable_capital_exhausted", true}},
                {}, {}},
         1, true, true, "projected_insufficient_trade_capital"},
        {4, 1, {{}, json{{"additional_consecutive_losses_before_stop", 0}, {"usable_capital_exhausted", true}}, {}, {}},
         1, true, true, "projected_next_trade_unfundable"},
        {4, 1, {{}, json{{"additional_consecutive_losses_before_stop", 3}, {"usable_capital_exhausted", true}}, {}, {}},
         4, false, false, "capacity_data_unavailable_keep_expiry_baseline"},
    };
    for (const auto& c : cases) {
        const json d = calculate_slide_switch_decision(c.base, c.streak, c.risk);
        // Rows have no names, so the dumped decision is what identifies a failing one.
        SCOPED_TRACE(d.dump());
        EXPECT_EQ(d["adaptive_loss_threshold"], c.adaptive);
        EXPECT_EQ(d["should_switch"], c.should_switch);
        EXPECT_EQ(d["was_adjusted"], c.adjusted);
        // Comparing with a whole one-element array also fails if a second reason is ever added.
        EXPECT_EQ(d["reasons"], json::array({c.reason}));
    }
}

// Without projection data only the capacity cap acts, so each cell is the smaller of the baseline
// and R + 1. For R = 2 and baseline 5 that is 3, found at thresholds[2][4].
TEST(SlideSwitch, RuleFourGrid) {
    // Rows R = 0..4, columns baselines 1..5: the threshold, and whether it counts as limited.
    const int thresholds[5][5] = {{1, 1, 1, 1, 1}, {1, 2, 2, 2, 2}, {1, 2, 3, 3, 3}, {1, 2, 3, 4, 4}, {1, 2, 3, 4, 5}};
    // Runs one past the table's last row to show that spare capacity never raises the threshold
    // above the baseline.
    for (int r = 0; r <= 5; ++r) {
        for (int base = 1; base <= 5; ++base) {
            // R = 5 reuses the row for R = 4: a cap of 5 already covers the largest baseline here,
            // so a cap of 6 changes nothing.
            const int expected = thresholds[std::min(r, 4)][base - 1];
            // A streak of 0 is enough, since the streak affects should_switch but not the
            // threshold. The capital only has to be non-null.
            const json d = calculate_slide_switch_decision(
                base, 0, {json{{"remaining_possible_progressions", r}, {"available_trade_capital", 1.0}}, {}, {}, {}});
            EXPECT_EQ(d["adaptive_loss_threshold"], expected) << r << " " << base;
            // Only a threshold strictly below the baseline counts as limited: R = 2 with baseline
            // 3 gives 3 and is reported as sufficient.
            EXPECT_EQ(d["reasons"][0], expected < base ? "limited_remaining_martingale_capacity"
                                                       : "sufficient_remaining_martingale_capacity")
                << r << " " << base;
        }
    }
}

TEST(SlideSwitch, NormalisationAndEchoes) {
    // Baselines never fall below 1, whether the input is zero, negative or unreadable; 4.7 is
    // truncated to 4, not rounded to 5.
    const std::pair<json, std::int64_t> bases[] = {{0, 1}, {-3, 1}, {nullptr, 1}, {"x", 1}, {"4", 4}, {4.7, 4}, {true, 1}};
    for (const auto& [value, expected] : bases) {
        EXPECT_EQ(calculate_slide_switch_decision(value, 0)["base_loss_threshold"], expected) << value.dump();
    }
    // Unlike the baseline, a streak may be 0, which is also its fallback. Text with surrounding
    // spaces is still read as a number.
    const std::pair<json, std::int64_t> streaks[] = {{nullptr, 0}, {"x", 0}, {-2, 0}, {3.9, 3}, {" 2 ", 2}};
    for (const auto& [value, expected] : streaks) {
        EXPECT_EQ(calculate_slide_switch_decision(3, value)["loss_streak"], expected) << value.dump();
    }
    // A fallback of 9 tells the two paths apart: values with no usable number return 9, while -3.5
    // is a number and is clamped to 0.
    EXPECT_EQ(_positive_integer(std::numeric_limits<double>::quiet_NaN(), 9), 9);
    EXPECT_EQ(_positive_integer(json::array(), 9), 9);
    EXPECT_EQ(_positive_integer(-3.5, 9), 0);

    const json none = calculate_slide_switch_decision(2, 1);
    // Comparing the dumped text pins the key order and the explicit nulls, so reordering the
    // assignments or dropping an absent key breaks this test.
    EXPECT_EQ(none.dump(),
              R"({"base_loss_threshold":2,"adaptive_loss_threshold":2,"loss_streak":1,"should_switch":false,)"
              R"("was_adjusted":false,"reasons":["capacity_data_unavailable_keep_expiry_baseline"],)"
              R"("martingale_capacity":{"current_progression":null,"remaining_possible_progressions":null,)"
              R"("is_next_step_fundable":null,"stopping_reason":null},"session_outcome_projection":)"
              R"({"scenario_status":null,"additional_consecutive_losses_before_stop":null,)"
              R"("capital_stop_reason":null,"usable_capital_exhausted":null}})");
    // The remaining count is text on purpose: it must work as the number 2 in the calculation yet
    // be echoed unchanged as "2".
    const json capacity{{"current_progression", 2},      {"remaining_possible_progressions", "2"},
                        {"is_next_step_fundable", true}, {"stopping_reason", "martingale_limit"},
                        {"available_trade_capital", 10}};
    const json projection{{"scenario_status", "ready"},
                          {"additional_consecutive_losses_before_stop", 2.0},
                          {"capital_stop_reason", "martingale_limit"},
                          {"usable_capital_exhausted", false}};
    // The caller's reason is not a hard one and the projection still funds two losses, so the
    // decision falls through to the capacity cap of 3, below the baseline of 5.
    const json echoed = calculate_slide_switch_decision(5, 0, {capacity, projection, "simulation_safety_limit", {}});
    EXPECT_EQ(echoed["martingale_capacity"]["remaining_possible_progressions"], "2");
    EXPECT_EQ(echoed["martingale_capacity"]["stopping_reason"], "martingale_limit");
    // ordered_json compares members in sequence, so the projection above has to list its keys in
    // the order the echo writes them.
    EXPECT_EQ(echoed["session_outcome_projection"], projection);
    EXPECT_EQ(echoed["reasons"][0], "limited_remaining_martingale_capacity");
}

}  // namespace
}  // namespace varnix
