/*
 * Checks the threshold first from hand-made profiles without a history, then with recent histories
 * on top of a fixed profile. Small builders make the records, and table rows pair each input with
 * its exact expected double. Values such as 0.7000000000000001 are deliberate: EXPECT_EQ compares
 * without tolerance, so reordering the additions can break a row.
 */
#include "analysis/signalmesh/auto_threshold.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "analysis/signalmesh/confluence_profile.hpp"
#include "analysis/signalmesh/confluence_values.hpp"
#include "analysis/signalmesh/signal_test_series.hpp"

namespace varnix {
namespace {

using json = nlohmann::ordered_json;

using signal_test::p18;

// The counts are taken as json so that a row can pass text or a fraction, such as "5" and 2.9, as
// well as whole numbers.
json profile(json supporting, json opposing, const char* regime, const char* market) {
    return json{{"supporting_categories", std::move(supporting)}, {"opposing_categories", std::move(opposing)},
                {"regime", regime}, {"market_quality", {{"classification", market}}}};
}

// Only confidence and direction affect the threshold; with no market_quality the entry never
// counts as a poor market until with_market adds one.
json entry(json confidence, json direction) {
    return json{{"score", 0.0}, {"confidence", std::move(confidence)}, {"direction", std::move(direction)},
                {"regime", "trend_following"}, {"sample_count", 8}};
}

json with_market(json record, const char* market) {
    record["market_quality"] = json{{"classification", market}};
    return record;
}

TEST(AutoThreshold, FromTheProfile) {
    struct Case { json profile; double expected; };
    // The rows cover each starting level, the opposition cap and both clamps: 0.55 - 0.03 is
    // lifted to 0.55, and 0.65 + 0.1 + 0.07 is cut to 0.8.
    const std::vector<Case> cases = {
        {nullptr, 0.65},
        {json::array({1}), 0.65},
        {json::object(), 0.65},
        {profile(5, 0, "structure_trend", "mixed"), 0.55},
        {profile(5, 0, "structure_trend", "stable_directional"), 0.55},
        {profile(5, 0, "trend_following", "mixed"), 0.6},
        {profile(5, 0, "trend_following", "stable_directional"), 0.57},
        {profile(4, 0, "bearish_breakout", "mixed"), 0.6},
        {profile(6, 1, "bullish_breakout", "mixed"), 0.7000000000000001},
        {profile(6, 3, "bullish_breakout", "mixed"), 0.75},
        {profile(6, 3, "bullish_breakout", "volatile"), 0.8},
        {profile(1, 0, "neutral", "unavailable"), 0.65},
        {profile(1, 0, "neutral", "insufficient_data"), 0.72},
        {profile(1, 0, "neutral", "noisy_or_unclear"), 0.7000000000000001},
        {profile("5", 2.9, "structure_trend", "mixed"), 0.75},
    };
    for (const auto& c : cases) EXPECT_EQ(auto_confidence_threshold(c.profile), c.expected) << c.profile.dump();
    EXPECT_THROW(auto_confidence_threshold(profile("five", 0, "neutral", "mixed")), ConfluenceValueError);
}

TEST(AutoThreshold, FromTheRecentHistory) {
    const json p = analyze_technical_confluence(p18);
    // One supporting category and a "mixed" market leave the base at 0.65, so any difference in a
    // row comes from its history.
    const json calm = profile(1, 0, "neutral", "mixed");
    struct Case { json profile; json history; double expected; };
    // The last row adds all three surcharges to 0.72, for two weak entries, two poor markets and
    // two directions: 0.72 + 0.05 + 0.03 + 0.02 = 0.82, cut to 0.8.
    const std::vector<Case> cases = {
        {p, nullptr, 0.55},
        {p, json::array(), 0.55},
        {p, json::array({entry(0.1, "call"), entry(0.3, "put"), entry(0.9, nullptr)}), 0.6200000000000001},
        {calm, json::array({entry(0.1, "call"), entry(0.1, "put")}), 0.65},
        {calm, json::array({entry(0.1, "call"), entry(0.1, "put"), entry(0.9, "call"), entry(0.9, "call"), entry(0.9, "call")}), 0.65},
        {calm, json::array({entry(0.35, "call"), entry(0.35, nullptr), entry(0.1, "call")}), 0.65},
        {calm, json::array({entry(nullptr, "call"), json{{"direction", "call"}}, entry(0.9, "call")}), 0.7000000000000001},
        {calm, json::array({entry(0.9, "call"), entry(0.9, "put"), entry(0.9, nullptr)}), 0.67},
        {calm, json::array({with_market(entry(0.9, "call"), "volatile"), entry(0.9, "call"),
                            with_market(entry(0.9, "call"), "noisy_or_unclear")}), 0.68},
        {calm, json::array({with_market(entry(0.9, "call"), "volatile"), entry(0.9, "call"), entry(0.9, "call")}), 0.65},
        {profile(1, 0, "neutral", "insufficient_data"),
         json::array({with_market(entry(0.1, "call"), "volatile"), with_market(entry(0.1, "put"), "insufficient_data"),
                      entry(0.9, "call")}), 0.8},
    };
    for (const auto& c : cases) EXPECT_EQ(auto_confidence_threshold(c.profile, c.history), c.expected) << c.history.dump();
    // A number among the recent entries raises instead of being skipped, and so does a history
    // that is a number rather than a list.
    EXPECT_THROW(auto_confidence_threshold(calm, json::array({entry(0.9, "call"), entry(0.9, "call"), 5})), ConfluenceValueError);
    EXPECT_THROW(auto_confidence_threshold(calm, json(5)), ConfluenceValueError);
}

}  // namespace
}  // namespace varnix
