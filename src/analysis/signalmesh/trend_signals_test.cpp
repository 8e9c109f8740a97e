/*
 * Checks the four signal functions against hand-built inputs, mostly as tables of named cases.
 * Records and scores are compared exactly, without tolerance, so even a reordering of the
 * floating-point sums in the code under test can fail a case. The last test turns thrown errors
 * into values so that their kinds can be compared.
 */
#include "analysis/signalmesh/trend_signals.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "analysis/signalmesh/confluence_values.hpp"
#include "analysis/signalmesh/price_indicators.hpp"

namespace varnix {
namespace {

using json = nlohmann::ordered_json;
using prices_t = std::vector<double>;

json swing(const char* kind, double price) { return json{{"index", 0}, {"price", price}, {"kind", kind}}; }
// Only `price` matters to _breakout; the other keys give the record the look of a full level.
json single_level(double price) { return json{{"kind", "x"}, {"price", price}, {"count", 1}, {"prices", {price}}, {"strength", 1}}; }

TEST(TrendSignals, Structure) {
    struct Case { const char* name; json swings; double last; json expected; };
    const auto record = [](double score, double bos, double choch, json high, json low) {
        return json{{"score", score}, {"bos", bos}, {"choch", choch}, {"last_swing_high", high}, {"last_swing_low", low}};
    };
    // Expected scores are trend + bos + choch after clamping. In "both breaks" the trend is 0.8,
    // the price 1.15 is above the high 1.1 and below the low 1.2, and the downward result stands:
    // 0.8 - 0.7 - 0.8 = -0.7.
    const std::vector<Case> cases = {
        {"higher highs and lows broken upward",
         json::array({swing("high", 1.10), swing("low", 1.05), swing("high", 1.12), swing("low", 1.07)}), 1.13,
         record(1.0, 0.7, 0.0, 1.12, 1.07)},
        {"falling structure broken upward",
         json::array({swing("high", 1.12), swing("low", 1.07), swing("high", 1.10), swing("low", 1.05)}), 1.11,
         record(0.7, 0.7, 0.8, 1.10, 1.05)},
        {"one high only", json::array({swing("low", 1.0), swing("high", 2.0), swing("low", 1.5)}), 2.5,
         record(0.7, 0.7, 0.0, 2.0, 1.5)},
        {"equal highs: no trend",
         json::array({swing("high", 2.0), swing("low", 1.0), swing("high", 2.0), swing("low", 1.5)}), 1.2,
         record(-0.7, -0.7, 0.0, 2.0, 1.5)},
        {"last price on the high: no break", json::array({swing("high", 2.0)}), 2.0, record(0.0, 0.0, 0.0, 2.0, nullptr)},
        {"both breaks, rising trend",
         json::array({swing("high", 1.0), swing("low", 0.5), swing("high", 1.1), swing("low", 1.2)}), 1.15,
         record(-0.7, -0.7, -0.8, 1.1, 1.2)},
        {"no swings", json::array(), 5.0, record(0.0, 0.0, 0.0, nullptr, nullptr)},
    };
    for (const auto& c : cases) {
        // Only the final price affects the result; the two leading values are filler.
        const prices_t prices = {1.0, 1.0, c.last};
        // Comparing the dumped text also pins the key order and the difference between 0.0 and
        // null.
        EXPECT_EQ(_structure(c.swings, prices).dump(), c.expected.dump()) << c.name;
    }
}

TEST(TrendSignals, Breakout) {
    // Last price 10 with volatility 0 keeps the buffer at 0.004.
    struct Case { const char* name; prices_t prices; json support; json resistance; double volatility; const char* type; };
    // At the inclusive edges 9.996 + 0.004 and 10.004 - 0.004 both meet the price 10. In the
    // eight-price case the leading 100 falls outside the window, so the recent high is 10. With
    // price 0 only the fixed 0.000001 floor is left as buffer.
    const std::vector<Case> cases = {
        {"no levels", {1, 50, 10}, nullptr, nullptr, 0.0, "none"},
        {"empty records", {1, 50, 10}, json::object(), json::object(), 0.0, "none"},
        {"bullish at the inclusive edges", {9.0, 10.004, 10.0}, nullptr, single_level(9.996), 0.0, "bullish_breakout"},
        {"above resistance but far below the recent high", {9.0, 10.5, 10.0}, nullptr, single_level(9.0), 0.0, "none"},
        {"bearish", {11.0, 10.0}, single_level(10.5), nullptr, 0.0, "bearish_breakout"},
        {"both tests hold: bullish", {10.0}, single_level(11.0), single_level(9.0), 0.0, "bullish_breakout"},
        {"only the last eight prices count", {100, 1, 1, 1, 1, 1, 1, 1, 10}, nullptr, single_level(5.0), 0.0, "bullish_breakout"},
        {"zero price, zero volatility", {0.0}, nullptr, single_level(-0.000001), 0.0, "bullish_breakout"},
    };
    for (const auto& c : cases) {
        const json result = _breakout(c.prices, c.support, c.resistance, c.volatility);
        EXPECT_EQ(result["type"], c.type) << c.name;
        // The expected score is derived from the returned type, so this checks that the two belong
        // together.
        const double score = result["type"] == "bullish_breakout" ? 0.85 : result["type"] == "bearish_breakout" ? -0.85 : 0.0;
        EXPECT_EQ(result["score"], score) << c.name;
    }
}

TEST(TrendSignals, TrendAndMomentum) {
    const json flat_structure = {{"score", 0.0}};
    const prices_t rising = {1.0, 1.001, 1.002, 1.003, 1.004};
    // The drift part can be followed by hand: 0.004 over 4 steps is 0.001, times 75 is 0.075, and
    // its weight of 0.15 makes that 0.01125 of the total.
    EXPECT_EQ(_trend_score(rising, _stdev(rising), _ema(rising, 5), _ema(rising, 13), flat_structure), 0.01565137015197314);
    // Flat prices and a missing fast average silence every part except structure.
    EXPECT_EQ(_trend_score(prices_t{2, 2, 2}, 0.0, std::nullopt, 2.0, json{{"score", 0.5}}), 0.2 * 0.5);
    // One price has no drift, and equal averages have no gap, so only 0.2 * -1 remains.
    EXPECT_EQ(_trend_score(prices_t{2}, 0.0, 2.0, 2.0, json{{"score", -1.0}}), -0.2);

    struct Case { std::optional<double> rsi, hist; double percent_b; double expected; };
    // First case: -0.0625 for RSI 75, +0.2 for the histogram, and 0.28 capped to 0.2 for the band
    // position, 0.3375 in all. Second: -0.25 - 0.04 - 0.2 = -0.49. The pair 70 and 69.9 pins the
    // jump at the upper threshold.
    for (const Case& c : {Case{75, 0.05, 0.9, 0.3375}, Case{40, -0.01, 0.2, -0.49}, Case{70, std::nullopt, 0.5, 0.0},
                          Case{69.9, std::nullopt, 0.5, 0.25}, Case{100, std::nullopt, 0.5, -0.35},
                          Case{0, std::nullopt, 0.5, 0.35}, Case{50, 0.0, 0.5, 0.0}, Case{50, 0.2, 0.5, 0.4},
                          Case{std::nullopt, -0.05, 0.0, -0.4}}) {
        EXPECT_EQ(_momentum_score(c.rsi, c.hist, c.percent_b), c.expected)
            << c.rsi.value_or(-1) << " " << c.hist.value_or(-1) << " " << c.percent_b;
    }
}

TEST(TrendSignals, FailuresPropagate) {
    // Gives the kind of the error raised, or an empty optional when the call succeeds, which then
    // fails the comparison. Exceptions of other types pass through and fail the test.
    const auto kind_of = [](auto&& call) {
        try {
            call();
        } catch (const ConfluenceValueError& e) {
            return std::optional(e.kind);
        }
        // Spelled out because both returns of the lambda must deduce the same type.
        return std::optional<ConfluenceValueError::Kind>();
    };
    using K = ConfluenceValueError::Kind;
    EXPECT_EQ(kind_of([] { _trend_score(prices_t{1, 2}, 0, 1.0, 1.0, json{{"bos", 0.0}}); }), K::missing_key);
    // The record is not empty, so it counts as present and its absent price is an error, unlike
    // the empty records in the breakout table.
    EXPECT_EQ(kind_of([] { _breakout(prices_t{1, 2}, nullptr, json{{"kind", "high"}}, 0); }), K::missing_key);
    EXPECT_EQ(kind_of([] { _structure(json::array({json{{"price", 1}}}), prices_t{1}); }), K::missing_key);
    EXPECT_EQ(kind_of([] { _structure(json::array(), prices_t{}); }), K::index);
    // A numeric string is refused as a wrong type, not parsed.
    EXPECT_EQ(kind_of([] { _breakout(prices_t{1}, nullptr, json{{"price", "2"}}, 0); }), K::type);
}

}  // namespace
}  // namespace varnix
