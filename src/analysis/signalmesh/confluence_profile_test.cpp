/*
 * Pins the analysis at two levels: whole records for a fixed price series and for traces that stop
 * early, and the helpers that weigh signals, choose a direction and sort categories. Numbers are
 * mostly compared exactly and record keys in order, so a change in summation order or in the
 * position of a key fails here even if the meaning is the same.
 */
#include "analysis/signalmesh/confluence_profile.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analysis/signalmesh/confluence_values.hpp"
#include "analysis/signalmesh/fallback_direction.hpp"
#include "analysis/signalmesh/setup_assessment.hpp"
#include "analysis/signalmesh/signal_test_series.hpp"

namespace varnix {
namespace {

using json = nlohmann::ordered_json;

using signal_test::p18;

// Joins the keys in insertion order, so comparing the result checks both which keys exist and how
// they are ordered.
std::string keys(const json& record) {
    std::string out;
    for (const auto& [key, value] : record.items()) out += (out.empty() ? "" : ",") + key;
    return out;
}

// The flags are json so that a test can pass any value for them. Every sample gets the same
// local_time, so these traces carry no real time course.
json trace_of(const json& prices, json timing_reliable, json statistically_usable) {
    json samples = json::array();
    for (const auto& price : prices) samples.push_back(json{{"price", price}, {"local_time", 1.0}});
    return json{{"samples", samples}, {"timing_reliable", std::move(timing_reliable)},
                {"statistically_usable", std::move(statistically_usable)}};
}

TEST(ConfluenceProfile, FullProfileOfARisingTrace) {
    // Passed as a bare list, which has no flags: timing counts as not reliable and the data as
    // usable, hence the true "statistically_usable" further down.
    const json profile = analyze_technical_confluence(p18);
    EXPECT_EQ(keys(profile),
              "prices,sample_count,direction,score,confidence,regime,signals,patterns,pivots,swings,support,resistance,"
              "volatility,atr,rsi,macd,bollinger,market_meter_profile,statistically_usable,supporting_categories,"
              "opposing_categories,supporting_category_names,opposing_category_names,market_quality");
    EXPECT_EQ(profile["direction"], "call");
    // The six signals checked below contribute about 0.372 after weighting; the other 0.028 comes
    // from support_resistance, candlestick and market_meter.
    EXPECT_EQ(profile["score"].get<double>(), 0.39999139585563626);
    EXPECT_EQ(profile["confidence"].get<double>(), 0.7899935468917272);
    EXPECT_EQ(profile["regime"], "bullish_breakout");
    const json& s = profile["signals"];
    EXPECT_EQ(keys(s), "trend,structure,momentum,breakout,support_resistance,candlestick,mean_reversion,ichimoku,volatility,market_meter");
    EXPECT_EQ(s["trend"].get<double>(), 0.22951156319158766);
    EXPECT_EQ(s["structure"].get<double>(), 0.7);
    EXPECT_EQ(s["momentum"].get<double>(), 0.5267241379310346);
    EXPECT_EQ(s["breakout"].get<double>(), 0.85);
    EXPECT_EQ(s["mean_reversion"].get<double>(), -0.43);
    EXPECT_EQ(s["ichimoku"].get<double>(), 0.8);
    EXPECT_EQ(profile["rsi"].get<double>(), 75.86206896551724);
    EXPECT_EQ(profile["atr"].get<double>(), 1.0357142857142858);
    EXPECT_EQ(profile["sample_count"], 18);
    EXPECT_EQ(profile["statistically_usable"], true);
    EXPECT_EQ(profile["market_meter_profile"], nullptr);
    EXPECT_EQ(profile["supporting_categories"], 5);
    // Mean reversion at -0.43 does not oppose, because it shares the momentum category with
    // momentum at 0.527, and support wins there. Ichimoku at 0.8 likewise adds nothing to the
    // count beyond trend.
    EXPECT_EQ(profile["opposing_categories"], 0);
    EXPECT_EQ(profile["supporting_category_names"], json({"trend", "structure", "momentum", "breakout", "price_action"}));
    EXPECT_EQ(profile["market_quality"]["classification"], "mixed");
    EXPECT_EQ(profile["market_quality"]["score"].get<double>(), 0.522);
    EXPECT_EQ(keys(profile["bollinger"]), "middle,upper,lower,percent_b");
    EXPECT_EQ(keys(profile["macd"]), "line,signal,histogram");
}

TEST(ConfluenceProfile, EarlyForm) {
    struct Case { json trace; std::size_t count; };
    // The first two rows have enough prices but reliable timing without a usable flag, once false
    // and once missing. The next two have only two prices, and the text yields none at all.
    const std::vector<Case> cases = {
        {trace_of(p18, true, false), 18},
        {json{{"samples", trace_of(p18, true, false)["samples"]}, {"timing_reliable", true}}, 18},
        {trace_of({1.0, 1.1}, false, true), 2},
        {json::array({1.0, 1.1}), 2},
        {json("not a trace"), 0},
    };
    for (const auto& c : cases) {
        // A meter profile and a history are passed on purpose: the early form must come out the
        // same with them.
        const json profile = analyze_technical_confluence(c.trace, json{{"confidence", 0.9}}, json::array({json::object()}));
        EXPECT_EQ(keys(profile),
                  "prices,sample_count,direction,score,confidence,regime,signals,patterns,pivots,support,resistance,market_quality");
        EXPECT_EQ(profile["sample_count"], c.count);
        EXPECT_EQ(profile["regime"], "no_data");
        EXPECT_EQ(profile["direction"], nullptr);
        EXPECT_EQ(profile["score"].get<double>(), 0.0);
        EXPECT_EQ(profile["market_quality"]["classification"], "unavailable");
    }
    // Timing that is not reliable leaves a trace analysable however usable it claims to be.
    const json unreliable = analyze_technical_confluence(trace_of(p18, false, false));
    EXPECT_EQ(unreliable["regime"], "bullish_breakout");
    // The flag is copied into the full record even though it did not stop the analysis.
    EXPECT_EQ(unreliable["statistically_usable"], false);
}

TEST(ConfluenceProfile, TextPricesAndNan) {
    // A copy, so the shared series stays unchanged for the other tests.
    json prices = p18;
    prices[5] = "nan";
    // Asks only that a "nan" text does not raise; the resulting values are not checked.
    EXPECT_NO_THROW(analyze_technical_confluence(trace_of(prices, true, true)));
    prices[5] = "101.5";
    // Also shows that a flagged, usable trace scores the same as the bare list, provided the text
    // reads as the price it replaces.
    EXPECT_EQ(analyze_technical_confluence(trace_of(prices, true, true))["score"], analyze_technical_confluence(p18)["score"]);
}

// The profile's own market quality is the assessment of the profile as it stands, on a rising trace
// and a choppy one; the noise ratio is the same whether its moves' spread is shared or not.
TEST(ConfluenceProfile, MarketQualityIsThatOfTheRecord) {
    json choppy = json::array();
    // A fixed zigzag without randomness: the two remainders repeat together every 15 steps and
    // keep the prices between 1.0844 and 1.0866.
    for (int i = 0; i < 40; ++i) choppy.push_back(1.085 + 0.0004 * ((i * 7) % 5) - 0.0003 * (i % 3));
    const json meter = {{"score", 0.3}, {"confidence", 0.7}, {"direction", "call"}};
    for (const json& prices : {p18, choppy}) {
        const json profile = analyze_technical_confluence(prices, meter);
        // The stored assessment was made before the record had a "market_quality" key and with a
        // shared spread. Repeating it on the finished record alone must agree, so it may depend on
        // neither.
        EXPECT_EQ(profile["market_quality"], assess_market_quality(profile)) << prices.dump();
        const auto values = profile["prices"].get<std::vector<double>>();
        const double atr = profile["atr"].get<double>();
        const MoveSpread shared(values);
        EXPECT_EQ(_noise_ratio(values, atr, shared), _noise_ratio(values, atr));
        // Repeats the comparison with a zero range, the edge case for a ratio.
        EXPECT_EQ(_noise_ratio(values, 0.0, shared), _noise_ratio(values, 0.0));
    }
}

TEST(ConfluenceProfile, WeightedScore) {
    // Sets trend apart from the rest, and volatility to 0.7 in every case, so giving volatility a
    // weight would break the exact sums of 1.0 and -1.0 below.
    const auto signals = [](double trend, double others) {
        json s = {{"trend", trend}};
        for (const char* name : {"structure", "momentum", "breakout", "support_resistance", "candlestick", "mean_reversion",
                                 "ichimoku", "volatility", "market_meter"})
            s[name] = others;
        s["volatility"] = 0.7;
        return s;
    };
    EXPECT_EQ(_weighted_score(signals(1.0, 1.0)), 1.0);
    EXPECT_EQ(_weighted_score(signals(-1.0, -1.0)), -1.0);
    EXPECT_EQ(_weighted_score(signals(0.75, 0.0)), 0.18);
    // 0.24 * 0.75 must not round to just below the minimum edge, or the analysis would drop a
    // direction that sits exactly on the limit.
    EXPECT_FALSE(_weighted_score(signals(0.75, 0.0)) < CONFLUENCE_MIN_EDGE);
}

TEST(ConfluenceProfile, DirectionAndSignalValue) {
    EXPECT_EQ(_direction(0.0), nullptr);
    EXPECT_EQ(_direction(-0.0), nullptr);
    EXPECT_EQ(_direction(std::nan("")), nullptr);
    // The smallest negative score still gives "put"; the minimum edge is applied in the analysis,
    // not in this helper.
    EXPECT_EQ(_direction(-0.000000001), "put");
    EXPECT_EQ(_direction(0.18), "call");
    EXPECT_EQ(_signal_value("0.4", "call"), 0.4);
    // Null reads as 0 and is negated to -0.0, which compares equal to 0.0.
    EXPECT_EQ(_signal_value(nullptr, "put"), 0.0);
    // The match is case sensitive, so "Call" is treated like any other non-call direction and
    // negated.
    EXPECT_EQ(_signal_value(0.3, "Call"), -0.3);
    EXPECT_THROW(_signal_value("abc", "call"), ConfluenceValueError);
}

TEST(ConfluenceProfile, DirectionalSummary) {
    struct Case { json signals; json direction; const char* supporting; const char* opposing; };
    // Expected names follow the category table, not the order of the signals: in the fourth row
    // market_meter comes before breakout, yet each list is in table order. In the "put" row
    // candlestick at -0.11 becomes 0.11 and just passes the 0.1 limit. "CALL" gives empty lists,
    // like null.
    const std::vector<Case> cases = {
        {{{"trend", -0.5}}, "put", "trend", ""},
        {{{"trend", 0.1}, {"ichimoku", 0.0}}, "call", "", ""},
        {{{"trend", 0.3}, {"ichimoku", -0.5}}, "call", "trend", ""},
        {{{"trend", 0.3}, {"momentum", -0.2}, {"market_meter", "-0.5"}, {"breakout", 0.85}}, "call", "trend,breakout",
         "momentum,market_context"},
        {{{"trend", 0.3}, {"candlestick", -0.11}, {"support_resistance", 0.2}}, "put", "price_action", "trend,structure"},
        {{{"trend", 0.9}}, nullptr, "", ""},
        {{{"trend", 0.9}}, "CALL", "", ""},
    };
    const auto joined = [](const json& names) {
        std::string out;
        for (const auto& n : names) out += (out.empty() ? "" : ",") + n.get<std::string>();
        return out;
    };
    for (const auto& c : cases) {
        const json summary = _directional_signal_summary(c.signals, c.direction);
        EXPECT_EQ(keys(summary), "supporting_categories,opposing_categories,supporting_category_names,opposing_category_names");
        EXPECT_EQ(joined(summary["supporting_category_names"]), c.supporting) << c.signals.dump();
        EXPECT_EQ(joined(summary["opposing_category_names"]), c.opposing) << c.signals.dump();
        // The counts are stored separately from the lists, so this guards against their being read
        // after the lists were moved away.
        EXPECT_EQ(summary["supporting_categories"], summary["supporting_category_names"].size());
        EXPECT_EQ(summary["opposing_categories"], summary["opposing_category_names"].size());
    }
}

}  // namespace
}  // namespace varnix
