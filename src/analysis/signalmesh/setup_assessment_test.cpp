/*
 * Checks the confidence sum, the choice of regime and the market quality record with tables of
 * cases. Rows sit on or just beside the thresholds, such as 0.22 against 0.2199, to pin which side
 * a limit belongs to. Confidence values are compared exactly, so reordering the additions may
 * break them. The quality tests separate measured records from the fixed forms returned when the
 * prices are flat, too few or unreadable.
 */
#include "analysis/signalmesh/setup_assessment.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analysis/signalmesh/signal_test_series.hpp"

namespace varnix {
namespace {

using json = nlohmann::ordered_json;
using prices_t = std::vector<double>;

using signal_test::breakout;
// The functions under test read only the score of a structure record, so no other key is needed.
json structure(double score) { return json{{"score", score}}; }
// Only the direction affects the regime; _confidence just asks whether there are patterns at all.
json pattern(double direction) { return json{{"name", "x"}, {"direction", direction}, {"strength", 0.7}}; }

TEST(SetupAssessment, Confidence) {
    // Two signals are active, as the negative one counts by its size and the null one does not
    // count.
    const json two = {{"trend", 0.3}, {"momentum", -0.25}, {"structure", 0.0}, {"volatility", nullptr}};
    // The prices never move and the last one is 1, so the noise ratio equals the absolute atr
    // given in each row.
    const prices_t flat = {1, 1, 1};
    struct Case { double score; json signals; json breakout; double structure; json patterns; json meter; json history; double atr; prices_t prices; double expected; };
    // Eight of the ten signals reach 0.22, which would give 0.32 and so exercises the cap of 0.25.
    const json eight = {{"trend", 0.5}, {"structure", 0.5}, {"momentum", 0.5}, {"breakout", 0.85}, {"support_resistance", 0.3},
                        {"candlestick", 0.7}, {"mean_reversion", -0.3}, {"ichimoku", 0.8}, {"volatility", 0.1}, {"market_meter", 0.0}};
    // The number written as text is read and counts, -0.22 sits exactly on the limit and counts,
    // and 0.2199 does not.
    const json three = {{"trend", 0.5}, {"structure", "0.3"}, {"momentum", -0.22}, {"ichimoku", 0.2199}};
    const json meter = {{"confidence", 0.4}};
    const json history = json::array({json{{"score", 0.1}}});
    // The first two rows differ only in the score: 0.2 pays the noise deduction and 0.3 does not.
    // The third adds up to 1.245 and is clamped. The last has a breakout without a type and a
    // structure score of -0.4, giving 0.1 + 0.08.
    const std::vector<Case> cases = {
        {0.2, two, breakout("none"), 0.0, json::array(), nullptr, json::array(), 0.03, flat, 0.11000000000000004},
        {0.3, two, breakout("none"), 0.0, json::array(), nullptr, json::array(), 0.03, flat, 0.305},
        {0.9, eight, breakout("bullish_breakout"), 0.5, json::array({pattern(1)}), meter, history, 0.005, flat, 1.0},
        {0.4, three, breakout("none"), 0.3, json::array(), json{{"confidence", 0.5}}, history, 0.005, flat, 0.5},
        {0.0, json::object(), breakout("none"), -0.39, json::array(), json::object(), nullptr, 0.0, flat, 0.0},
        {0.0, json::object(), breakout("none"), 0.0, json::array(), json{{"confidence", 0.0}}, nullptr, 0.02, flat, 0.0},
        {0.0, json::object(), json{{"score", 0.0}}, -0.4, json::array(), nullptr, nullptr, 0.0, flat, 0.18},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_confidence(c.score, c.signals, c.breakout, structure(c.structure), c.patterns, 0.0, c.atr, c.prices,
                              c.meter, c.history),
                  c.expected)
            << c.score << " " << c.signals.dump();
    }
}

TEST(SetupAssessment, Regime) {
    struct Case { double score; double confidence; const char* breakout; json patterns; double structure; double atr; prices_t prices; const char* expected; };
    const prices_t flat = {1, 1, 1};
    // The rows follow the priority of the names. In the second, opposing patterns cancel out and a
    // structure score of -0.6 decides by its size. An atr of 0.02 makes the trace noisy, while
    // 0.012 equals the bound and does not. The rows expecting "neutral" show that low confidence
    // or a zero score overrides even a breakout.
    const std::vector<Case> cases = {
        {0.5, 0.9, "bearish_breakout", json::array({pattern(0.7)}), 0.0, 0.0, flat, "bearish_breakout"},
        {0.5, 0.9, "none", json::array({pattern(0.7), pattern(-0.35)}), -0.6, 0.0, flat, "structure_trend"},
        {0.5, 0.9, "none", json::array({pattern(0.0)}), 0.1, 0.0, flat, "trend_following"},
        {0.5, 0.9, "none", json::array({pattern(0.7), pattern(0.0)}), 0.9, 0.0, flat, "pattern_bullish"},
        {0.5, 0.9, "none", json::array({pattern(-0.7)}), 0.9, 0.0, flat, "pattern_bearish"},
        {-0.5, 0.9, "none", json::array(), 0.1, 0.0, flat, "mean_reversion"},
        {0.5, 0.9, "none", json::array(), 0.1, 0.02, flat, "high_volatility"},
        {0.5, 0.9, "none", json::array(), 0.1, 0.012, flat, "trend_following"},
        {0.5, 0.2199, "bullish_breakout", json::array(), 0.0, 0.0, flat, "neutral"},
        {0.0, 0.9, "bullish_breakout", json::array(), 0.0, 0.0, flat, "neutral"},
        {0.5, 0.22, "bullish_breakout", json::array(), 0.0, 0.0, flat, "bullish_breakout"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_regime(c.score, c.confidence, breakout(c.breakout), structure(c.structure), c.patterns, 0.0, c.atr, c.prices),
                  c.expected)
            << c.score << " " << c.breakout << " " << c.structure;
    }
}

// Takes json for every field, so rows can pass null, numbers written as text or fractions and test
// how they are read.
json quality_profile(json prices, json atr, json direction, json meter, json supporting, json opposing) {
    return json{{"prices", std::move(prices)}, {"atr", std::move(atr)}, {"direction", direction},
                {"market_meter_profile", std::move(meter)}, {"supporting_categories", std::move(supporting)},
                {"opposing_categories", std::move(opposing)}};
}

// Market quality reads only the confidence and direction; the score merely fills out the record.
json meter(const char* direction, double confidence) { return json{{"score", 0.0}, {"confidence", confidence}, {"direction", direction}}; }

TEST(SetupAssessment, MarketQualityMeasured) {
    struct Case { json profile; const char* classification; double score; std::vector<std::pair<const char*, json>> fields; json reasons; };
    // The net move is 0.3 over a path of 0.4, and three of four moves go up, so efficiency,
    // consistency and clarity are all 0.75.
    const json p100 = {100.0, 100.1, 100.05, 100.2, 100.3};
    // In the third row the spread of the moves exceeds the atr of 0.02 and sets the volatility;
    // the row also meets the noisy conditions, which shows that volatile is tested first. In the
    // fifth, 1.9 opposing categories count as 1, and a meter agreement of 0.5 misses the 0.55
    // needed for stable_directional. The last row has an atr of 0, so the range comes from the
    // prices, and it stays noisy_or_unclear despite a score of 0.839 because no category supports
    // it.
    const std::vector<Case> cases = {
        {quality_profile({1.0, 1.001, 1.002, 1.003}, 0.001, "call", meter("call", 0.8), 4, 0), "stable_directional", 0.974,
         {{"path_efficiency", 1.0}, {"directional_consistency", 1.0}, {"direction_clarity", 1.0}, {"relative_volatility", 0.000997},
          {"stability", 0.957}, {"market_meter_agreement", 0.9}, {"evidence_agreement", 1.0}, {"sample_count", 4}},
         json::array()},
        {quality_profile({1.0, 1.01, 1.0, 1.01, 1.0}, 0.01, "call", nullptr, 2, 1), "noisy_or_unclear", 0.297,
         {{"path_efficiency", 0.0}, {"directional_consistency", 0.5}, {"direction_clarity", 0.175}, {"relative_volatility", 0.01},
          {"stability", 0.174}, {"market_meter_agreement", 0.5}, {"evidence_agreement", 0.667}},
         {"choppy_price_path", "conflicting_indicator_categories"}},
        {quality_profile({1.0, 1.02, 1.0, 1.03, 1.01}, 0.02, "call", meter("put", 0.6), 3, 1), "volatile", 0.266,
         {{"relative_volatility", 0.022551}, {"stability", 0.0}, {"market_meter_agreement", 0.2}},
         {"elevated_relative_volatility", "choppy_price_path", "conflicting_indicator_categories", "market_meter_disagrees"}},
        {quality_profile(p100, 0.08, "call", meter("call", 0.3), 3, 1), "stable_directional", 0.804,
         {{"market_meter_agreement", 0.65}}, {"conflicting_indicator_categories"}},
        {quality_profile(p100, "0.08", "call", nullptr, "3", 1.9), "mixed", 0.781, {{"market_meter_agreement", 0.5}},
         {"conflicting_indicator_categories"}},
        {quality_profile(p100, 0.08, "call", nullptr, nullptr, 0), "noisy_or_unclear", 0.731, {}, json::array()},
        {quality_profile({"1.0", 1.001, 1.002, 1.003}, 0, nullptr, nullptr, 0, 0), "noisy_or_unclear", 0.839,
         {{"relative_volatility", 0.000997}}, json::array()},
    };
    for (const auto& c : cases) {
        const json q = assess_market_quality(c.profile);
        SCOPED_TRACE(q.dump());
        ASSERT_EQ(q.size(), 11u);
        EXPECT_EQ(q["classification"], c.classification);
        EXPECT_EQ(q["score"].get<double>(), c.score);
        // Only the fields a row lists are compared, so a row can concentrate on the measures it is
        // about.
        for (const auto& [key, value] : c.fields) EXPECT_EQ(q[key], value) << key;
        EXPECT_EQ(q["reasons"], c.reasons);
    }
}

TEST(SetupAssessment, MarketQualityFixedForms) {
    const json flat = assess_market_quality(json{{"prices", {2, 2, 2, 2}}});
    // The dump pins the key order as well as the values. The sample count is the real 4, unlike
    // the 0 in the other fixed forms.
    EXPECT_EQ(flat.dump(),
              R"({"classification":"noisy_or_unclear","score":0.0,"sample_count":4,"direction_clarity":0.0,"path_efficiency":0.0,)"
              R"("directional_consistency":0.0,"relative_volatility":null,"stability":0.0,"market_meter_agreement":0.0,)"
              R"("evidence_agreement":0.0,"reasons":["flat_price_action"]})");
    struct Case { json profile; const char* classification; json reasons; };
    // The first three rows have too few prices or none and give a reason. The others have an
    // unreadable item, a price value that is no list or a profile that is no record, and give no
    // reason.
    const std::vector<Case> cases = {
        {json{{"prices", {1, 2, 3}}}, "insufficient_data", {"insufficient_price_samples"}},
        {json::object(), "insufficient_data", {"insufficient_price_samples"}},
        {json{{"prices", nullptr}}, "insufficient_data", {"insufficient_price_samples"}},
        {json{{"prices", {1, "x", 2, 3}}}, "unavailable", json::array()},
        {json{{"prices", {1, nullptr, 2, 3}}}, "unavailable", json::array()},
        {json{{"prices", 5}}, "unavailable", json::array()},
        {nullptr, "unavailable", json::array()},
        {json::array({1, 2, 3, 4}), "unavailable", json::array()},
    };
    for (const auto& c : cases) {
        const json q = assess_market_quality(c.profile);
        // The expected record comes from the same helper the code uses, so the two checks after it
        // pin the sample count and reasons independently.
        json expected = _unavailable_market_quality(c.classification);
        EXPECT_EQ(q, expected) << c.profile.dump();
        EXPECT_EQ(q["sample_count"], 0);
        EXPECT_EQ(q["reasons"], c.reasons);
    }
}

}  // namespace
}  // namespace varnix
