/*
 * Checks the market meter analysis against fixed numbers, from a window of readings to the final
 * adaptive score. The profile tests feed raw readings in and compare the resulting fields; the
 * history tests build small profiles and entries directly, so that each weight can be worked out
 * by hand. Tolerances are used where a value is written as a rounded decimal or fraction, and
 * exact comparison where the last bit or the record's layout matters. The tests share no mutable
 * state and can run in any order.
 */
#include "analysis/directionpick/market_meter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/directionpick/direction_test_records.hpp"
#include "foundation/number_rules.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

TEST(MarketMeterProfile, Table) {
    struct Case {
        Json samples;
        double bias, early_bias, late_bias, slope, consistency, extreme_ratio, volatility;
        bool exhaustion;
        double score, confidence;
        const char* regime;
    } cases[] = {
        {{80, 85, 90}, 0.7, 0.6, 0.8, 0.2, 1.0, 1.0, 0.0816497, false, 0.65, 0.9, "strong_pressure"},
        {{90, 90, 90, 90, 90, 40}, 0.633333, 0.8, 0.3, -0.5, 0.666667, 0.833333, 0.372678, true, -0.203333,
         0.386667, "exhaustion_reversal"},
        {{70}, 0.4, 0.4, 0.4, 0.0, 1.0, 0.0, 0.0, false, 0.36, 0.51, "late_pressure"},
        {{55, 45}, 0.0, 0.1, -0.1, -0.2, 0.0, 0.0, 0.1, false, 0.0, 0.095, "neutral"},
        {{50, 50, 50}, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, false, 0.0, 0.0, "neutral"},
        {{"80", nullptr, 85, -1, 100.5, 90.0}, 0.7, 0.6, 0.8, 0.2, 1.0, 1.0, 0.0816497, false, 0.65, 0.9,
         "strong_pressure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples.dump());
        const Json p = analyze_market_meter_samples(c.samples);
        EXPECT_NEAR(p["bias"].get<double>(), c.bias, 1e-6);
        EXPECT_NEAR(p["early_bias"].get<double>(), c.early_bias, 1e-6);
        EXPECT_NEAR(p["late_bias"].get<double>(), c.late_bias, 1e-6);
        EXPECT_NEAR(p["slope"].get<double>(), c.slope, 1e-6);
        EXPECT_NEAR(p["consistency"].get<double>(), c.consistency, 1e-6);
        EXPECT_NEAR(p["extreme_ratio"].get<double>(), c.extreme_ratio, 1e-6);
        EXPECT_NEAR(p["volatility"].get<double>(), c.volatility, 1e-6);
        EXPECT_EQ(p["exhaustion"], c.exhaustion);
        EXPECT_NEAR(p["score"].get<double>(), c.score, 1e-6);
        EXPECT_NEAR(p["confidence"].get<double>(), c.confidence, 1e-6);
        EXPECT_EQ(p["regime"], c.regime);
        EXPECT_EQ(p["direction"], nullptr);
    }
}

// Consumers see the profile as a JSON record, so the order of the keys and the number types are
// fixed here along with the values.
TEST(MarketMeterProfile, RecordShapeAndEmptyProfile) {
    const Json p = analyze_market_meter_samples({80, 85, 90});
    std::string keys;
    for (const auto& [key, value] : p.items()) keys += key + " ";
    EXPECT_EQ(keys,
              "samples sample_count average early_average late_average bias early_bias late_bias slope "
              "consistency volatility extreme_ratio exhaustion score confidence direction regime ");
    EXPECT_EQ(p["samples"], Json({80.0, 85.0, 90.0}));
    // JSON equality takes 3 and 3.0 as equal, so the integer type needs its own check.
    EXPECT_TRUE(p["sample_count"].is_number_integer());
    EXPECT_EQ(p["sample_count"], 3);
    EXPECT_EQ(p["average"], 85.0);
    EXPECT_EQ(p["early_average"], 80.0);
    EXPECT_EQ(p["late_average"], 90.0);

    // Null, -1 and 100.5 are each dropped, which must leave the same profile as a list with no
    // readings.
    const Json empty = analyze_market_meter_samples({nullptr, -1, 100.5});
    const Json expected = {{"samples", Json::array()}, {"sample_count", 0}, {"average", nullptr},
                           {"early_average", nullptr}, {"late_average", nullptr}, {"bias", 0.0},
                           {"early_bias", 0.0},        {"late_bias", 0.0},       {"slope", 0.0},
                           {"consistency", 0.0},       {"volatility", 0.0},      {"extreme_ratio", 0.0},
                           {"exhaustion", false},      {"score", 0.0},           {"confidence", 0.0},
                           {"direction", nullptr},     {"regime", "no_data"}};
    // Comparing the dumps also tells 0 from 0.0 and catches a changed key order.
    EXPECT_EQ(empty.dump(), expected.dump());
    EXPECT_EQ(analyze_market_meter_samples(Json::array()).dump(), expected.dump());

    // Text that is not a number raises instead of being dropped like null. A null in place of the
    // whole list raises too, unlike a null history, which counts as empty.
    EXPECT_THROW(analyze_market_meter_samples({50, "high"}), std::invalid_argument);
    EXPECT_THROW(analyze_market_meter_samples(nullptr), std::invalid_argument);
}

TEST(MarketMeterProfile, BiasAndSlopeAreExactDifferences) {
    // The slope just under 0.2 keeps this falling-then-recovering window from counting as exhausted.
    const Json p = analyze_market_meter_samples({20, 15, 10, 30});
    // One reading is taken at each end, so the slope is -0.4 - (-0.6), which in doubles falls just
    // below 0.2. Working it out as (30 - 20) / 50 would give 0.2 and turn the exhaustion on.
    EXPECT_EQ(p["slope"].get<double>(), 0.19999999999999996);
    EXPECT_EQ(p["exhaustion"], false);
    EXPECT_EQ(_meter_bias(0), -1.0);
    EXPECT_EQ(_meter_bias(50), 0.0);
    EXPECT_EQ(_meter_bias(100), 1.0);
}

TEST(MarketMeterProfile, AveragesAreCompensatedSumsOfTheirReadings) {
    // Readings whose plain running sum drifts: every average must be its own slice's compensated
    // sum to the last bit, the early and late ones included, whatever the list's length.
    std::vector<double> all;
    // The largest value is about 97.06, so no reading is dropped by the 0..100 rule and the slices
    // below line up with those of the profile.
    for (int i = 0; i < 1000; ++i) all.push_back(0.1 + (i % 97) * 1.01 + (i % 7) * 1e-9);
    // The lengths cover both sides of the slice rule: 1, 2, 3 and 5 readings give slices of one, 6
    // and 7 give two, and 1000 gives 333.
    for (const std::size_t n : {1, 2, 3, 5, 6, 7, 1000}) {
        SCOPED_TRACE(n);
        const std::vector<double> readings(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
        const std::size_t w = std::max<std::size_t>(1, n / 3);
        const std::span<const double> whole(readings);
        const Json p = analyze_market_meter_samples(Json(readings));
        // Exact equality is intended: a plain running sum, or a late sum derived by subtracting
        // from the total, could differ in the last bits.
        EXPECT_EQ(p["average"].get<double>(), compensated_sum(whole) / static_cast<double>(n));
        EXPECT_EQ(p["early_average"].get<double>(), compensated_sum(whole.first(w)) / static_cast<double>(w));
        EXPECT_EQ(p["late_average"].get<double>(), compensated_sum(whole.last(w)) / static_cast<double>(w));
        const double mean = compensated_sum(whole) / static_cast<double>(n);
        std::vector<double> squares;
        // The spread is taken around the unrounded mean, divided by n rather than n - 1, and by 50
        // to put it on the same scale as the biases.
        for (const double v : readings) squares.push_back((v - mean) * (v - mean));
        EXPECT_EQ(p["volatility"].get<double>(),
                  n > 1 ? std::sqrt(compensated_sum(squares) / static_cast<double>(n)) / 50.0 : 0.0);
        EXPECT_EQ(p["samples"], Json(readings));
    }
}

// The calls sit close to the limits of each rule, so a moved threshold or a changed comparison
// shows up here.
TEST(MarketMeterProfile, ExhaustionAndRegimeRules) {
    EXPECT_FALSE(_is_exhausted_bias(0.9, 0.9, -0.5, 0.34));  // too few extremes
    EXPECT_FALSE(_is_exhausted_bias(0.54, -0.5, 0.0, 1.0));  // average not extreme
    EXPECT_TRUE(_is_exhausted_bias(0.6, 0.0, 0.0, 0.5));     // late readings neutral
    EXPECT_TRUE(_is_exhausted_bias(-0.6, 0.1, 0.0, 0.5));    // late readings on the other side
    // The late readings still lean the same way, so the slope decides: -0.2 against a positive
    // bias is enough, -0.19 is not.
    EXPECT_TRUE(_is_exhausted_bias(0.6, 0.3, -0.2, 0.5));
    EXPECT_FALSE(_is_exhausted_bias(0.6, 0.3, -0.19, 0.5));

    // The confidence floor and a zero score are both settled before exhaustion: the next call
    // passes exhaustion as true and still gets "neutral".
    EXPECT_EQ(_market_meter_regime(0.5, 0.11, false), "neutral");
    EXPECT_EQ(_market_meter_regime(0.0, 0.9, true), "neutral");
    EXPECT_EQ(_market_meter_regime(-0.2, 0.9, true), "exhaustion_reversal");
    // Strength goes by the size of the score, not its sign: -0.5 is strong, 0.49 is not.
    EXPECT_EQ(_market_meter_regime(-0.5, 0.9, false), "strong_pressure");
    EXPECT_EQ(_market_meter_regime(0.49, 0.9, false), "late_pressure");
    // With nothing to lean on, full consistency adds nothing. In the next call it adds its 0.1 on
    // the negative side, following the bias.
    EXPECT_NEAR(_market_meter_profile_score(0.0, 0.0, 0.0, 1.0), 0.0, 0.0);
    EXPECT_NEAR(_market_meter_profile_score(-0.2, 0.0, 0.0, 1.0), -0.04 - 0.1, 1e-15);
}

using direction_test::entry;

// Holds only score and confidence, the two fields that the weighted score takes from a current
// profile.
Json profile(double score, double confidence) { return {{"score", score}, {"confidence", confidence}}; }

TEST(MarketMeterHistory, Trim) {
    Json ten = Json::array();
    for (int i = 0; i < 10; ++i) ten.push_back({{"i", i}});
    const Json last8 = trim_market_meter_history(ten);
    ASSERT_EQ(last8.size(), 8u);
    EXPECT_EQ(last8.front()["i"], 2);
    EXPECT_EQ(last8.back()["i"], 9);
    EXPECT_EQ(trim_market_meter_history(nullptr), Json::array());
    // A limit of 0 or below still keeps the newest entry, and 2.9 is cut to 2, not rounded to 3.
    EXPECT_EQ(trim_market_meter_history(ten, 0), Json::array({{{"i", 9}}}));
    EXPECT_EQ(trim_market_meter_history(ten, -3), Json::array({{{"i", 9}}}));
    EXPECT_EQ(trim_market_meter_history(ten, 2.9), Json::array({{{"i", 8}}, {{"i", 9}}}));
    EXPECT_EQ(trim_market_meter_history(ten, 50).size(), 10u);
    // The source list must keep its ten entries, since trimming returns a new list.
    EXPECT_EQ(ten.size(), 10u);
}

TEST(MarketMeterHistory, EntryFromACycle) {
    const Json meter = analyze_market_meter_samples({80, 85, 90});
    // The cycle says "put" but its submitted trade says "call": the entry must follow the trade
    // that was submitted.
    const Json cycle = {{"direction", "put"},
                        {"outcome", "loss"},
                        {"market_meter_direction", "call"},
                        {"market_meter_profile", meter},
                        {"submitted_trade_identity", {{"trade_id", "t1"}, {"direction", "call"}}}};
    const Json built = build_market_meter_history_entry(cycle);
    const Json expected = {{"direction", "call"},      {"outcome", "loss"},
                           {"predicted_direction", "call"}, {"score", meter["score"]},
                           {"confidence", meter["confidence"]}, {"regime", "strong_pressure"},
                           {"average", 85.0},          {"late_average", 90.0},
                           {"slope", meter["slope"]},  {"sample_count", 3}};
    EXPECT_EQ(built.dump(), expected.dump());

    // Without an identity the cycle's own direction; missing profile keys take their defaults, a
    // key present with null stays null.
    const Json sparse = build_market_meter_history_entry(
        {{"direction", "put"}, {"market_meter_profile", {{"score", 0.3}, {"regime", nullptr}}}});
    const Json sparse_expected = {{"direction", "put"}, {"outcome", nullptr}, {"predicted_direction", nullptr},
                                  {"score", 0.3},       {"confidence", 0.0},  {"regime", nullptr},
                                  {"average", nullptr}, {"late_average", nullptr}, {"slope", 0.0},
                                  {"sample_count", 0}};
    EXPECT_EQ(sparse.dump(), sparse_expected.dump());

    EXPECT_EQ(build_market_meter_history_entry({{"direction", "put"}}), nullptr);
    // An empty profile object counts as no profile, just like a missing key or null, so no entry
    // of defaults gets into the history.
    EXPECT_EQ(build_market_meter_history_entry({{"market_meter_profile", Json::object()}}), nullptr);
    EXPECT_EQ(build_market_meter_history_entry({{"market_meter_profile", nullptr}}), nullptr);
}

TEST(MarketMeterHistory, WeightedScoreAndDirection) {
    struct Case {
        const char* name;
        Json profile;
        Json history;
        double weighted;
        Json direction;  // with previous direction "keep"
    } cases[] = {
        {"empty history", profile(0.5, 0.4), nullptr, 0.5, "call"},
        {"under the floor", profile(0.1, 0.5), Json::array(), 0.1, "keep"},
        {"at the floor", profile(-0.12, 0.5), Json::array(), -0.12, "put"},
        {"weighted", profile(0.3, 0.6),
         Json::array({entry(0.4, 0.5, "call", "win"), entry(-0.2, 0.3, "call", "loss")}), 0.69 / 2.85, "call"},
        {"null and empty entries shift nothing", profile(0.3, 0.6),
         Json::array({nullptr, entry(0.4, 0.5, "call", "win"), Json::object(), entry(-0.2, 0.3, "call", "loss")}),
         0.69 / 2.85, "call"},
        {"zero confidence takes no part", profile(0.3, 0.6),
         Json::array({entry(-0.9, 0.0, "call", "win"), entry(0.4, 0.5, "call", "win")}), (0.4 * 1.2 + 0.3 * 1.8) /
         (1.2 + 1.8), "call"},
        {"no profile", nullptr, Json::array({entry(0.4, 0.5, "call", "draw")}), 0.4, "call"},
        {"nothing", nullptr, nullptr, 0.0, "keep"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(_weighted_market_meter_score(c.profile, c.history), c.weighted, 1e-12);
        // "keep" is no real direction; getting it back shows that the previous direction is passed
        // through untouched when the score is under 0.12.
        EXPECT_EQ(direction_from_market_meter_profile(c.profile, c.history, "keep"), c.direction);
    }
    EXPECT_EQ(direction_from_market_meter_profile(profile(0.1, 0.5)), nullptr);
    EXPECT_EQ(_history_outcome_weight({{"outcome", "win"}}), 1.2);
    EXPECT_EQ(_history_outcome_weight({{"outcome", "loss"}}), 0.75);
    EXPECT_EQ(_history_outcome_weight({{"outcome", "draw"}}), 0.9);
    // An entry without an outcome keeps its full weight of 1.0 and is not treated as a draw.
    EXPECT_EQ(_history_outcome_weight(Json::object()), 1.0);
    EXPECT_THROW(_weighted_market_meter_score(Json{{"score", "high"}, {"confidence", 1}}, nullptr),
                 std::invalid_argument);
}

TEST(MarketMeterHistory, RealizedDirection) {
    EXPECT_EQ(_realized_direction("call", "loss"), "put");
    EXPECT_EQ(_realized_direction("put", "win"), "put");
    // A draw proves neither side right, so it gives null. The match is also case-sensitive: "CALL"
    // below is not a direction.
    EXPECT_EQ(_realized_direction("call", "draw"), nullptr);
    EXPECT_EQ(_realized_direction(nullptr, "win"), nullptr);
    EXPECT_EQ(_realized_direction("CALL", "loss"), nullptr);
    EXPECT_EQ(_realized_direction_from_entry(entry(0.1, 0.1, "put", "loss")), "call");
    // Only the sign matters here and no floor applies, so -0.01 is already "put" while exactly 0
    // has no direction.
    EXPECT_EQ(_direction_from_score(0.0), nullptr);
    EXPECT_EQ(_direction_from_score(-0.01), "put");
}

TEST(MarketMeterHistory, ReliabilityAndAdaptiveScore) {
    // Two losing calls the meter had favored, then a winning put it also favored: the meter was
    // wrong twice and right once, most recently.
    const Json faded = Json::array({entry(0.5, 0.6, "call", "loss"), entry(0.4, 0.5, "call", "loss"),
                                    entry(-0.3, 0.4, "put", "win")});
    // The entry weights are 0.45, 0.75 and 1.44 and the profile's is 0.5 * 4 = 2, which makes
    // (0.225 + 0.3 - 0.432 + 1.0) / 4.64.
    EXPECT_NEAR(_weighted_market_meter_score(profile(0.5, 0.5), faded), 1.093 / 4.64, 1e-12);
    const auto [reliability, support] = _market_meter_reliability(faded);
    // Reliability weighs by confidence * position without the outcome weight: 0.6, 1.0 and 1.2.
    // The two misses count as negative, giving (-0.6 - 1.0 + 1.2) / 2.8.
    EXPECT_NEAR(reliability, -0.4 / 2.8, 1e-12);
    EXPECT_NEAR(support, 2.8, 1e-12);
    // With enough support the weighted score is multiplied by the reliability, so a history that
    // was mostly wrong shrinks it and turns its sign.
    EXPECT_NEAR(_adaptive_market_meter_score(profile(0.5, 0.5), faded), 1.093 / 4.64 * (-0.4 / 2.8), 1e-12);
    EXPECT_NEAR(_adaptive_market_meter_score(profile(0.5, 0.5), faded), -0.033651, 1e-6);

    const auto empty = _market_meter_reliability(nullptr);
    // Without evidence the reliability is a full 1.0 with no support. A history holding only a
    // draw gives the same, as a draw has no realized direction to compare.
    EXPECT_EQ(empty, std::make_pair(1.0, 0.0));
    EXPECT_EQ(_market_meter_reliability(Json::array({entry(0.4, 0.5, "call", "draw")})), std::make_pair(1.0, 0.0));
    const Json agreeing = Json::array({entry(0.4, 0.5, "call", "win"), entry(-0.2, 0.3, "call", "loss")});
    const auto [agreement, agreeing_support] = _market_meter_reliability(agreeing);
    // The second trade was a losing call, but its score pointed to "put", so the meter was right
    // both times. The support is 0.5 * 1 + 0.3 * 2 = 1.1.
    EXPECT_NEAR(agreement, 1.0, 1e-12);
    EXPECT_NEAR(agreeing_support, 1.1, 1e-12);
    // Support under 1.5: the weighted score unchanged.
    EXPECT_EQ(_adaptive_market_meter_score(profile(0.3, 0.6), agreeing),
              _weighted_market_meter_score(profile(0.3, 0.6), agreeing));
    // A confidence of 0 counts with the floor 0.05.
    EXPECT_NEAR(_market_meter_reliability(Json::array({entry(0.4, 0.0, "call", "win")})).second, 0.05, 1e-15);

    // Fully reliable with enough support: followed at full strength.
    const Json reliable = Json::array({entry(0.5, 1.0, "call", "win"), entry(0.5, 1.0, "call", "win")});
    // The support is 1 * 1 + 1 * 2 = 3 and both entries agree, so the factor is 1 and the common
    // score of 0.5 comes through unchanged.
    EXPECT_NEAR(_adaptive_market_meter_score(profile(0.5, 1.0), reliable), 0.5, 1e-12);

    // A score of 0.05 is under the floor, so a given meter direction replaces it with the floor
    // value in that direction; without one the result is 0.
    EXPECT_EQ(_adaptive_market_meter_score(profile(0.05, 0.5), nullptr, "put"), -0.12);
    EXPECT_EQ(_adaptive_market_meter_score(profile(0.05, 0.5), nullptr, "call"), 0.12);
    EXPECT_EQ(_adaptive_market_meter_score(profile(0.05, 0.5), nullptr), 0.0);
}

}  // namespace
}  // namespace varnix
