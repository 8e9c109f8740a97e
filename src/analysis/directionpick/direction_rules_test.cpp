/*
 * Checks the direction rules and the oscillate lookback helpers, mostly through tables whose rows
 * run under SCOPED_TRACE so that a failure names its input. Random choices are made predictable by
 * passing a fixed or seeded source; one loop draws from the process-wide generator and checks just
 * that both directions turn up. The trace tests start from a worked trace with a known score and
 * change single fields to reach each gate and fallback.
 */
#include "analysis/directionpick/direction_rules.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <string>

#include "analysis/directionpick/direction_test_records.hpp"
#include "analysis/directionpick/oscillate_windows.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

// The generator sits behind a shared_ptr because std::function copies its target: copies of the
// source then advance one sequence instead of each replaying it from the seed.
UniformSource seeded(unsigned seed) {
    auto generator = std::make_shared<std::mt19937_64>(seed);
    return [generator] { return std::uniform_real_distribution<double>(0.0, 1.0)(*generator); };
}

using direction_test::fixed;

// Outcome text is matched exactly, so "Win" is not a win and "put" is kept by the final fallback.
// A win also keeps a null direction as null, where a loss would have to draw.
TEST(OutcomeRule, WinKeepsLossSwitchesOthersKeep) {
    struct Case {
        Json previous;
        Json trade_result;
        Json expected;
    } cases[] = {
        {nullptr, {{"outcome", "win"}}, nullptr},
        {"call", {{"outcome", "win"}}, "call"},
        {"put", {{"outcome", "Win"}}, "put"},
        {"call", {{"outcome", "loss"}}, "put"},
        {"put", {{"outcome", "loss"}}, "call"},
        {"call", nullptr, "call"},
        {"call", Json::object(), "call"},
        {"put", {{"payout", 1.0}}, "put"},
        {"sideways", {{"outcome", "expired"}}, "sideways"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trade_result.dump());
        // A source that would fail the test if a keeping or switching case drew from it.
        EXPECT_EQ(next_direction_from_trade_outcome_popup(c.previous, c.trade_result, [] {
                      // ADD_FAILURE records the failure without leaving the lambda, which still
                      // has to return a double.
                      ADD_FAILURE() << "random draw";
                      return 0.0;
                  }),
                  c.expected);
    }
}

// Draws below 0.5 give "call", the rest "put". A loss draws only when the previous direction is
// neither of the two, as with null here.
TEST(OutcomeRule, DrawAndUnknownLossPickUniformly) {
    EXPECT_EQ(next_direction_from_trade_outcome_popup("call", {{"outcome", "draw"}}, fixed(0.1)), "call");
    EXPECT_EQ(next_direction_from_trade_outcome_popup("call", {{"outcome", "draw"}}, fixed(0.9)), "put");
    EXPECT_EQ(next_direction_from_trade_outcome_popup(nullptr, {{"outcome", "loss"}}, fixed(0.7)), "put");
    // The comparison is case-sensitive: read as "call", this would switch to "put", whereas the
    // draw of 0.2 gives "call".
    EXPECT_EQ(_switch_direction("CALL", fixed(0.2)), "call");

    const auto uniform = seeded(42);
    std::set<std::string> seen;
    // With fair draws, 64 in a row miss one of the two directions with a chance of 2 in 2^64, so
    // the unseeded loop below is not flaky in practice.
    for (int i = 0; i < 64; ++i)
        seen.insert(next_direction_from_trade_outcome_popup("put", {{"outcome", "draw"}}, uniform).get<std::string>());
    EXPECT_EQ(seen, (std::set<std::string>{"call", "put"}));
    // The process-wide generator yields both as well.
    seen.clear();
    for (int i = 0; i < 64; ++i) seen.insert(random_direction());
    EXPECT_EQ(seen, (std::set<std::string>{"call", "put"}));
}

// The first row sits exactly on the tolerance, 10.5 - 10 = 0.5, and stays neutral; these values
// are exact in binary, so rounding cannot tip it. A tolerance of -3 acts as 0, which lets a rise
// of 0.001 decide. The text "nan" does convert to a number, so its signal is "neutral_close" and
// not "no_previous_close".
TEST(ClosingPriceRule, Table) {
    struct Case {
        Json previous, current, tolerance;
        Json direction;
        const char* signal;
    } cases[] = {
        {10, 10.5, 0.5, "hold", "neutral_close"},
        {10, 11, 0.5, "call", "higher_close"},
        {10, 9.4, 0.5, "put", "lower_close"},
        {nullptr, 11, 0.5, "hold", "no_previous_close"},
        {"ten", 11, 0.5, "hold", "no_previous_close"},
        {10, Json::array(), 0.5, "hold", "no_previous_close"},
        {10, 10.001, -3, "call", "higher_close"},
        {"10.5", 11, 0.4, "call", "higher_close"},
        {"10.5", 11, 0.5, "hold", "neutral_close"},
        {10, 9.999, nullptr, "put", "lower_close"},
        {10, 10, 0.0, "hold", "neutral_close"},
        {"nan", 10, 0.0, "hold", "neutral_close"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.previous.dump() + " " + c.current.dump() + " " + c.tolerance.dump());
        const auto decision = next_direction_from_closing_price(c.previous, c.current, "hold", c.tolerance);
        EXPECT_EQ(decision.direction, c.direction);
        EXPECT_EQ(decision.signal, c.signal);
    }
    // With no neutral direction given, the default null comes back.
    EXPECT_EQ(next_direction_from_closing_price(nullptr, 1).direction, nullptr);
    // Both prices must be valid here, because the tolerance is converted only after them.
    EXPECT_THROW(next_direction_from_closing_price(10, 11, nullptr, "wide"), std::invalid_argument);
}

// The base trace for the tests below; it passes both gates, and its price move of 0.0005 is the
// largest candidate and therefore the scale.
Json worked_trace() {
    return {{"usable", true},         {"timing_reliable", true}, {"statistically_usable", true},
            {"price_delta", 0.0005},  {"slope", 0.00001},        {"late_delta", 0.0002},
            {"draw_tolerance", 0.0001}, {"consistency", 0.6},    {"volatility", 0.0003},
            {"observed_seconds", 30}};
}

TEST(PriceTraceScore, WorkedExampleAndGates) {
    // The slope covers 0.00001 * 30 = 0.0003, so the signals are 1 for the price, 0.4 for the late
    // move and 0.6 for the slope. The blend is 0.45 + 0.14 + 0.12 = 0.71, and a quality of 0.72
    // makes it 0.5112.
    EXPECT_NEAR(_price_trace_direction_score(worked_trace()), 0.5112, 1e-12);
    EXPECT_EQ(price_movement_direction_score(worked_trace()), _price_trace_direction_score(worked_trace()));

    Json falling = worked_trace();
    // Scale and quality use magnitudes, so negating the three signed fields mirrors the score
    // exactly.
    for (const char* key : {"price_delta", "slope", "late_delta"}) falling[key] = -falling[key].get<double>();
    EXPECT_NEAR(_price_trace_direction_score(falling), -0.5112, 1e-12);

    // The statistics flag matters only when timing is reliable, which is why the row with neither
    // keeps the full score. The last row puts both moves exactly on the tolerance of 0.0001, and
    // its large slope must not rescue it.
    struct Case {
        const char* name;
        Json changes;
        double expected;
    } cases[] = {
        {"timing without statistics", {{"statistically_usable", false}}, 0.0},
        {"timing without statistics key", {{"statistically_usable", nullptr}}, 0.0},
        {"no timing, no statistics", {{"timing_reliable", false}, {"statistically_usable", false}}, 0.5112},
        {"unusable", {{"usable", false}}, 0.0},
        {"within the draw band", {{"price_delta", 0.0001}, {"late_delta", -0.0001}, {"slope", 0.01}}, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json trace = worked_trace();
        // update() stores a null under the key and does not remove it, so that row shows a null
        // flag counting as false.
        trace.update(c.changes);
        EXPECT_NEAR(_price_trace_direction_score(trace), c.expected, 1e-12);
    }
    EXPECT_EQ(_price_trace_direction_score(nullptr), 0.0);
    EXPECT_EQ(_price_trace_direction_score(Json::array({1, 2})), 0.0);
}

TEST(PriceTraceScore, ObservedSpanFallsBackToTheSampleCount) {
    // With a slope-only move the slope signal is pinned to 1, so compare against observed spans.
    const auto score_with = [](Json changes) {
        // The price move of 0.001 sets the scale, so the slope signal follows the observed span:
        // 0.4 for 4 seconds and 0.1 for 1. Quality is 1 for both.
        Json trace = {{"usable", true},     {"price_delta", 0.001}, {"slope", 0.0001}, {"late_delta", 0.0},
                      {"draw_tolerance", 0.0}, {"consistency", 1.0}};
        trace.update(changes);
        return _price_trace_direction_score(trace);
    };
    // Five samples have four gaps, which must score the same as an observed span of 4 seconds.
    EXPECT_EQ(score_with({{"observed_seconds", 0}, {"sample_count", 5}}), score_with({{"observed_seconds", 4.0}}));
    EXPECT_EQ(score_with({{"observed_seconds", 0}}), score_with({{"observed_seconds", 1.0}}));
    // The scores are 0.53 and 0.47; were they equal, the two checks above would prove nothing.
    EXPECT_NE(score_with({{"observed_seconds", 4.0}}), score_with({{"observed_seconds", 1.0}}));
    EXPECT_THROW(score_with({{"slope", "steep"}}), std::invalid_argument);
}

// A score has to exceed the edge to decide a direction. Inputs that are not usable traces keep the
// caller's direction under a signal of their own.
TEST(PriceMovementRule, EdgeIsStrict) {
    EXPECT_EQ(next_direction_from_price_movement_trace(nullptr, "hold").signal, "no_price_movement");
    EXPECT_EQ(next_direction_from_price_movement_trace(Json::array(), "hold").direction, "hold");
    EXPECT_EQ(next_direction_from_price_movement_trace({{"usable", false}}, "hold").signal, "no_price_movement");

    const auto up = next_direction_from_price_movement_trace(worked_trace(), "hold");
    EXPECT_EQ(up.direction, "call");
    EXPECT_EQ(up.signal, "upward_price_movement");
    Json falling = worked_trace();
    falling["price_delta"] = -0.0005;
    falling["late_delta"] = -0.0002;
    falling["slope"] = -0.00001;
    EXPECT_EQ(next_direction_from_price_movement_trace(falling).signal, "downward_price_movement");

    // Every signal 0.1 of the volatility scale at full quality: a score of exactly 0.1.
    const Json at_edge_trace = {{"usable", true},          {"price_delta", 0.0001}, {"slope", 0.0001},
                                {"late_delta", 0.0001},    {"draw_tolerance", 0.00001}, {"consistency", 1.0},
                                {"volatility", 0.001},     {"observed_seconds", 1.0}};
    // An assertion, since the edge checks below mean something only if the score equals 0.1 to the
    // last bit.
    ASSERT_EQ(_price_trace_direction_score(at_edge_trace), 0.1);
    const auto at_edge = next_direction_from_price_movement_trace(at_edge_trace, "hold");
    EXPECT_EQ(at_edge.direction, "hold");
    EXPECT_EQ(at_edge.signal, "neutral_price_movement");
    // With an edge of 0 the same score decides. An explicit null also counts as 0, unlike leaving
    // the argument out, which gives the default edge of 0.1.
    EXPECT_EQ(next_direction_from_price_movement_trace(at_edge_trace, "hold", 0).signal, "upward_price_movement");
    EXPECT_EQ(next_direction_from_price_movement_trace(at_edge_trace, "hold", nullptr).signal,
              "upward_price_movement");
}

TEST(Numeric, SignAndClamp) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(_clamp(nan, -1.0, 1.0), 1.0);
    EXPECT_EQ(_clamp(3.0, -1.0, 1.0), 1.0);
    EXPECT_EQ(_clamp(-3.0, -1.0, 1.0), -1.0);
    EXPECT_EQ(_clamp(0.25, -1.0, 1.0), 0.25);
    EXPECT_EQ(_sign(0.0), 0);
    EXPECT_EQ(_sign(-0.2), -1);
    EXPECT_EQ(_sign(7.0), 1);
    EXPECT_EQ(_sign(nan), 0);
}

// The expected primary window is twice the trade time up to 300 seconds, 1.5 times up to 1800,
// then the trade time itself, held between 6 and 28800. A short window exists only above 300
// seconds and is a tenth of the trade time, held between 60 and 300. Null, zero, negative and
// non-numeric times get the least primary window, and padded text such as " 900 " is read as a
// number.
TEST(OscillateWindows, PrimaryAndShortLookbacks) {
    struct Case {
        Json trade_time;
        double primary;
        std::optional<double> short_window;
    } cases[] = {
        {nullptr, 6.0, std::nullopt}, {"soon", 6.0, std::nullopt}, {0, 6.0, std::nullopt},
        {3, 6.0, std::nullopt},       {5, 10.0, std::nullopt},     {60, 120.0, std::nullopt},
        {300, 600.0, std::nullopt},   {301, 451.5, 60.0},          {600, 900.0, 60.0},
        {900, 1350.0, 90.0},          {1800, 2700.0, 180.0},       {1801, 1801.0, 180.1},
        {3000, 3000.0, 300.0},        {3600, 3600.0, 300.0},       {28800, 28800.0, 300.0},
        {40000, 28800.0, 300.0},      {-5, 6.0, std::nullopt},     {" 900 ", 1350.0, 90.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trade_time.dump());
        EXPECT_EQ(oscillate_price_history_lookback_seconds(c.trade_time), c.primary);
        const auto short_window = oscillate_price_history_short_lookback_seconds(c.trade_time);
        // Presence is asserted first, so testing one optional below is enough to dereference both.
        ASSERT_EQ(short_window.has_value(), c.short_window.has_value());
        if (short_window) {
            // A tenth of 1801 has no exact binary form, so the short window is compared with a
            // margin.
            EXPECT_NEAR(*short_window, *c.short_window, 1e-9);
        }
    }
}

// The short signal counts only when the primary is "call" or "put": the same direction agrees, the
// opposite one turns the result neutral, and null or "neutral" leaves the primary standing. A null
// primary is treated as "insufficient". The reason is null whenever the primary direction goes
// through.
TEST(OscillateWindows, SignalCombination) {
    struct Case {
        Json primary, short_signal;
        bool agreed, conflicted;
        const char* final_signal;
        Json reason;
    } cases[] = {
        {"call", "call", true, false, "call", nullptr},
        {"call", "put", false, true, "neutral", "primary_short_conflict"},
        {"put", nullptr, false, false, "put", nullptr},
        {"put", "neutral", false, false, "put", nullptr},
        {"neutral", "call", false, false, "neutral", "primary_neutral"},
        {"insufficient", "call", false, false, "insufficient", "primary_insufficient"},
        {nullptr, nullptr, false, false, "insufficient", "primary_insufficient"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.primary.dump() + " " + c.short_signal.dump());
        const Json combination = combine_oscillate_price_history_signals(c.primary, c.short_signal);
        const Json expected = {{"signals_agreed", c.agreed},
                               {"signals_conflicted", c.conflicted},
                               {"final_combined_signal", c.final_signal},
                               {"retained_direction_reason", c.reason}};
        EXPECT_EQ(combination.dump(), expected.dump());  // key order included
    }
}

}  // namespace
}  // namespace varnix
