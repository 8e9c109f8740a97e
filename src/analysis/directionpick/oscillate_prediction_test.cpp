/*
 * Checks the blend from two sides: the single scores against worked numbers, and the returned
 * direction for the same inputs. Because the function under test returns only a direction, the
 * table test rebuilds the sum from the scorers to show which path the answer took. The remaining
 * tests cover label patterns, the outcomes that skip the blend, and the switch between the two
 * sets of weights.
 */
#include "analysis/directionpick/oscillate_prediction.hpp"

#include <gtest/gtest.h>

#include <string>

#include "analysis/directionpick/direction_test_records.hpp"
#include "analysis/directionpick/market_meter.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

using direction_test::entry;

// A usable trace whose direction score is exactly 0.5: the worked rising move at quality 1.0.
Json trace_scoring_half() {
    // The figures agree with one another: a slope of 0.0000125 over 40 observed seconds is 0.0005,
    // the same as both deltas. Other tests copy this record and change single fields.
    return {{"usable", true},         {"price_delta", 0.0005}, {"slope", 0.0000125}, {"late_delta", 0.0005},
            {"draw_tolerance", 0.00001}, {"consistency", 1.0}, {"volatility", 0.001}, {"observed_seconds", 40}};
}

using direction_test::fixed;

TEST(OscillatePrediction, BlendTable) {
    const Json loss = {{"outcome", "loss"}};
    // All three realize put, so with the settled loss on call the run is four long and scores
    // -0.3. The same records bring the meter to -0.033651 although the profile's own score is 0.5.
    const Json faded = Json::array({entry(0.5, 0.6, "call", "loss"), entry(0.4, 0.5, "call", "loss"),
                                    entry(-0.3, 0.4, "put", "win")});
    const Json three_put_wins = Json::array({entry(0.0, 0.0, "put", "win"), entry(0.0, 0.0, "put", "win"),
                                             entry(0.0, 0.0, "put", "win")});
    struct Case {
        const char* name;
        Json profile, trace, history, meter_direction;
        // In the second case the meter gives 0.12 * 0.62 = 0.0744, so the sum is 0.0744 - 0.098 =
        // -0.0236. That is too weak to decide, and the recorded call stands.
        double combined;  // the blend, rebuilt from the terms
        double recent;
        const char* expected;
    } cases[] = {
        {"nothing but the loss", nullptr, nullptr, nullptr, nullptr, -0.098, -0.08, "put"},
        {"meter call survives as the floor", nullptr, nullptr, nullptr, "call", -0.0236, -0.08, "call"},
        {"trace 0.5", nullptr, trace_scoring_half(), nullptr, nullptr, 0.237, -0.08, "call"},
        {"three put wins", nullptr, nullptr, three_put_wins, nullptr, -0.1244, -0.3, "put"},
        {"profile with meter call", Json{{"score", 0.6}, {"confidence", 0.5}}, nullptr, nullptr, "call", 0.274,
         -0.08, "call"},
        {"faded meter", Json{{"score", 0.5}, {"confidence", 0.5}}, nullptr, faded, nullptr,
         -0.033651 * 0.62 - 0.0884 - 0.036, -0.3, "put"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The literal is checked here first because the rebuilt sum below uses it in place of the
        // computed score.
        EXPECT_NEAR(_recent_realized_direction_score(c.history, "call", "loss"), c.recent, 1e-12);
        const double trace = _price_trace_direction_score(c.trace);
        const double meter = _adaptive_market_meter_score(c.profile, c.history, c.meter_direction);
        const double outcome = _outcome_direction_score("call", "loss");
        const double combined = trace != 0.0 ? trace * 0.55 + meter * 0.3 + outcome * 0.1 + c.recent * 0.05
                                             : meter * 0.62 + outcome * 0.26 + c.recent * 0.12;
        // The tolerance is wider than for the single scores because the faded meter value in the
        // table is rounded to six places.
        EXPECT_NEAR(combined, c.combined, 1e-6);
        EXPECT_EQ(predict_next_oscillate_direction("call", loss, c.profile, c.trace, c.history, c.meter_direction,
                                                   [] {
                                                       // Each case is a loss, and a loss must be settled
                                                       // without the random source, so calling it fails the
                                                       // test.
                                                       ADD_FAILURE() << "random draw";
                                                       return 0.0;
                                                   }),
                  c.expected);
    }
    EXPECT_NEAR(_price_trace_direction_score(trace_scoring_half()), 0.5, 1e-12);
}

TEST(OscillatePrediction, RecentLabels) {
    // A win on call, a loss on call, a win on call, then a loss on call: call put call put.
    const Json alternating = Json::array({entry(0.0, 0.0, "call", "win"), entry(0.0, 0.0, "call", "loss"),
                                          entry(0.0, 0.0, "call", "win")});
    EXPECT_NEAR(_recent_realized_direction_score(alternating, "call", "loss"), 0.22, 1e-15);
    // The label score leans to call, but 0.22 * 0.12 - 0.0884 = -0.062 is under the edge, so put
    // comes from the outcome rule.
    EXPECT_EQ(predict_next_oscillate_direction("call", {{"outcome", "loss"}}, nullptr, nullptr, alternating), "put");

    // Draws give no label and do not break a run.
    const Json with_draw = Json::array({entry(0.0, 0.0, "put", "win"), entry(0.0, 0.0, "call", "draw"),
                                        entry(0.0, 0.0, "put", "win")});
    EXPECT_NEAR(_recent_realized_direction_score(with_draw, "put", "draw"), -0.18, 1e-15);
    // A draw has no outcome score and the pair of puts adds only -0.18 * 0.12 = -0.0216, so the
    // outcome rule's random pick decides: 0.2 gives call, 0.8 gives put.
    EXPECT_EQ(predict_next_oscillate_direction("put", {{"outcome", "draw"}}, nullptr, nullptr, with_draw, nullptr,
                                               fixed(0.2)),
              "call");
    EXPECT_EQ(predict_next_oscillate_direction("put", {{"outcome", "draw"}}, nullptr, nullptr, with_draw, nullptr,
                                               fixed(0.8)),
              "put");
    EXPECT_EQ(_recent_realized_direction_score(nullptr, "call", "draw"), 0.0);
    EXPECT_EQ(_outcome_direction_score("put", "win"), -0.34);
    EXPECT_EQ(_outcome_direction_score("call", "draw"), 0.0);
}

TEST(OscillatePrediction, WinOrUnknownOutcomeKeepsTheDirection) {
    const Json strong = {{"score", -0.9}, {"confidence", 1.0}};
    // The profile and the meter direction both pull towards put, so an answer of call shows that
    // the blend was never reached. The outcome is compared with its exact case, which is why
    // "Loss" counts as unknown.
    for (const Json& result : {Json{{"outcome", "win"}}, Json{{"outcome", "Loss"}}, Json::object(), Json()}) {
        SCOPED_TRACE(result.dump());
        EXPECT_EQ(predict_next_oscillate_direction("call", result, strong, nullptr, nullptr, "put"), "call");
    }
}

TEST(OscillatePrediction, OnlyATraceScoreOfExactlyZeroSelectsTheThreeTermWeights) {
    // A meter of 0.4 crosses the edge under the three-term weights (0.248 - 0.098 = 0.15) but not
    // under the four-term ones (0.12 - 0.038 plus the trace share).
    const Json meter = {{"score", 0.4}, {"confidence", 1.0}};
    const Json loss = {{"outcome", "loss"}};
    Json flat = trace_scoring_half();
    // The move is now smaller than the draw tolerance of 0.00001, which brings the score to
    // exactly zero even though the slope is left in place.
    flat["price_delta"] = 0.000001;
    flat["late_delta"] = 0.0;
    ASSERT_EQ(_price_trace_direction_score(flat), 0.0);
    EXPECT_EQ(predict_next_oscillate_direction("call", loss, meter, flat), "call");

    Json tiny = trace_scoring_half();
    // Just over the draw tolerance, so the score is tiny but not zero.
    tiny["price_delta"] = 0.000011;
    tiny["late_delta"] = 0.0;
    tiny["slope"] = 0.0;
    const double trace = _price_trace_direction_score(tiny);
    ASSERT_GT(trace, 0.0);
    ASSERT_LT(trace, 0.01);
    // The sum lies between 0.082 and 0.0875, positive but under the edge. With no meter direction
    // recorded, put can only come from the outcome rule.
    EXPECT_EQ(predict_next_oscillate_direction("call", loss, meter, tiny), "put");
}

}  // namespace
}  // namespace varnix
