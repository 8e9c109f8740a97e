/*
 * Checks the number conversion and statistics helpers first, then price extraction, then the
 * indicators built on them. Expected values are compared exactly, so a change in summation order
 * or rounding can fail a row even when the formula is still right. The shared p16 series is long
 * enough that a period of 14 must leave its first change out.
 */
#include "analysis/signalmesh/price_indicators.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "analysis/signalmesh/confluence_values.hpp"

namespace varnix {
namespace {

using json = nlohmann::ordered_json;
using prices_t = std::vector<double>;

const prices_t p16 = {1.0, 1.2, 1.1, 1.3, 1.25, 1.4, 1.35, 1.5, 1.45, 1.6, 1.5, 1.7, 1.65, 1.8, 1.75, 1.9};
constexpr double nan_v = std::numeric_limits<double>::quiet_NaN();
constexpr double inf_v = std::numeric_limits<double>::infinity();

TEST(ConfluenceValues, AsFloatAndItsTwoFailureKinds) {
    EXPECT_EQ(_as_float(json(3)), 3.0);
    EXPECT_EQ(_as_float(json(true)), 1.0);
    // Outer spaces are dropped and a single underscore between digits is ignored, leaving -10.5e1,
    // which is -105.
    EXPECT_EQ(_as_float(json(" -1_0.5e1 ")), -105.0);
    EXPECT_TRUE(std::isnan(_as_float(json("NaN"))));
    EXPECT_EQ(_as_float(json("-Infinity")), -inf_v);
    // A value of the wrong JSON type fails with the type kind; text that is no number, in the next
    // loop, fails with invalid_value.
    for (const json& bad : {json(nullptr), json::array({1}), json::object()}) {
        try {
            _as_float(bad);
            ADD_FAILURE() << bad.dump();
        } catch (const ConfluenceValueError& e) {
            EXPECT_EQ(e.kind, ConfluenceValueError::Kind::type) << bad.dump();
        }
    }
    for (const char* bad : {"abc", "", "1__0", "1e"}) {
        try {
            _as_float(json(bad));
            ADD_FAILURE() << bad;
        } catch (const ConfluenceValueError& e) {
            EXPECT_EQ(e.kind, ConfluenceValueError::Kind::invalid_value) << bad;
        }
    }
}

TEST(ConfluenceValues, ClampAndStdev) {
    struct Case { double value, lower, upper, expected; };
    // NaN comes out as the upper bound, and with crossed bounds 1 and 0 the lower bound wins.
    for (const Case& c : {Case{2, 0, 1, 1}, Case{-1, 0, 1, 0}, Case{0.5, 1, 0, 1}, Case{nan_v, 0, 1, 1},
                          Case{1, 0, 1, 1}, Case{0, 0, 1, 0}}) {
        EXPECT_EQ(_clamp(c.value, c.lower, c.upper), c.expected) << c.value << " " << c.lower << " " << c.upper;
    }
    EXPECT_EQ(_stdev(prices_t{5}), 0.0);
    // Plain addition makes 0.1 three times 0.30000000000000004, which would leave a tiny
    // deviation; exactly 0 is required.
    EXPECT_EQ(_stdev(prices_t{0.1, 0.1, 0.1}), 0.0);
    // The squares are divided by the count, not the count less one: sqrt(2/3).
    EXPECT_EQ(_stdev(prices_t{1, 2, 3}), 0.816496580927726);
    EXPECT_TRUE(std::isnan(_stdev(prices_t{1, nan_v})));
    EXPECT_TRUE(std::isnan(_stdev(prices_t{1, inf_v})));
}

TEST(PriceIndicators, ExtractPricesShapes) {
    const auto record = [](json price) { return json{{"price", std::move(price)}}; };
    struct Case { const char* name; json trace; prices_t expected; };
    // Unusable items are skipped singly and never spoil the rest. In the bare list, the record
    // without a price and the nested array are dropped, while a lone number or text is not a list
    // and gives nothing.
    const std::vector<Case> cases = {
        {"numbers and texts", {{"samples", {record(1.1), record("1.2"), record(1)}}}, {1.1, 1.2, 1.0}},
        {"unusable samples skipped",
         {{"samples", {record(nullptr), json{{"x", 1}}, record("abc"), record(json::array({1})), record(2.0), 5}}}, {2.0}},
        {"entry and exit fallback", {{"samples", {record(nullptr)}}, {"entry_price", 1.10}, {"exit_price", 1.12}}, {1.10, 1.12}},
        {"exit only", {{"samples", json::array()}, {"entry_price", nullptr}, {"exit_price", 1.12}}, {1.12}},
        {"neither", {{"samples", nullptr}}, {}},
        {"fallback conversion failure skipped", {{"entry_price", "x"}, {"exit_price", "1.5"}}, {1.5}},
        {"one sample wins over the fallback", {{"samples", {record(1.3)}}, {"entry_price", 1.10}, {"exit_price", 1.12}}, {1.3}},
        {"bare list", json::array({1, "2.5", nullptr, json{{"price", 3}}, json{{"a", 1}}, json::array({4})}), {1.0, 2.5, 3.0}},
        {"null", json(nullptr), {}},
        {"number", json(1.5), {}},
        {"text", json("1.5"), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(_extract_prices(c.trace), c.expected) << c.name;

    const auto special = _extract_prices(json{{"samples", {record("nan"), record("inf")}}});
    ASSERT_EQ(special.size(), 2u);
    EXPECT_TRUE(std::isnan(special[0]));
    EXPECT_EQ(special[1], inf_v);
}

TEST(PriceIndicators, MovingAverages) {
    EXPECT_EQ(_ema_series(prices_t{1, 2, 3}, 3), (prices_t{1.0, 1.5, 2.25}));
    EXPECT_EQ(_ema(prices_t{1, 2, 3}, 3), 2.25);
    // The fraction of a period is cut, so 3.9 behaves as 3. The -4 below behaves as 1, whose
    // multiplier of 1 returns the last value.
    EXPECT_EQ(_ema(prices_t{1, 2, 3}, 3.9), 2.25);
    EXPECT_EQ(_ema(prices_t{7}, 0), 7.0);
    EXPECT_EQ(_ema(prices_t{}, 5), 0.0);
    EXPECT_EQ(_ema(prices_t{1, 2, 3}, -4), 3.0);
    EXPECT_EQ(_ema(p16, 5), 1.757742412017863);
    EXPECT_TRUE(_ema_series(prices_t{}, 5).empty());
    const auto series = _ema_series(p16, 5);
    ASSERT_EQ(series.size(), p16.size());
    EXPECT_EQ(series.front(), 1.0);
    EXPECT_EQ(series.back(), _ema(p16, 5));
}

TEST(PriceIndicators, Rsi) {
    struct Case { prices_t prices; double period; double expected; };
    // For p16 only the last 14 of 15 changes count: gains 1.15 and losses 0.45 give 71.875, where
    // using all 15 would give 75. Period 2.7 keeps two changes, -1 and +2, hence two thirds of
    // 100.
    for (const Case& c : {Case{{1, 2, 1, 3}, 14, 75.0}, Case{{1, 2}, 14, 100.0}, Case{{2, 1}, 14, 0.0},
                          Case{{1, 1, 1}, 14, 50.0}, Case{{5}, 14, 50.0}, Case{{1, 2, 3, 4}, 14, 100.0},
                          Case{{4, 3, 2, 1}, 14, 0.0}, Case{p16, 14, 71.875}, Case{{1, 2, 1, 3}, 2.7, 2.0 / 3.0 * 100.0}}) {
        EXPECT_EQ(_rsi(c.prices, c.period), c.expected);
    }
}

TEST(PriceIndicators, MacdBollingerAtr) {
    const auto short_macd = _macd(prices_t{1, 2});
    EXPECT_FALSE(short_macd.line || short_macd.signal || short_macd.histogram);
    EXPECT_EQ(short_macd.to_json(), (json{{"line", nullptr}, {"signal", nullptr}, {"histogram", nullptr}}));
    const auto macd = _macd(prices_t{1, 2, 3});
    ASSERT_TRUE(macd.line && macd.signal && macd.histogram);
    EXPECT_EQ(*macd.histogram, *macd.line - *macd.signal);

    const auto bands = _bollinger(p16);
    // The default period of 20 is longer than p16, so all 16 prices form the window.
    EXPECT_EQ(bands.middle, 1.465625);
    EXPECT_EQ(bands.upper, 1.9665226317572282);
    EXPECT_EQ(bands.lower, 0.9647273682427716);
    EXPECT_EQ(bands.percent_b, 0.9335965798801481);
    const auto flat = _bollinger(prices_t(10, 0.1));
    EXPECT_EQ(flat.to_json(), (json{{"middle", 0.1}, {"upper", 0.1}, {"lower", 0.1}, {"percent_b", 0.5}}));
    EXPECT_EQ(_bollinger(prices_t{1, 2, 3, 9}).middle, 3.75);
    prices_t thirty(30, 1.0);
    // Index 5 lies outside the last 20 of 30 prices, so the spike must not move the middle.
    thirty[5] = 100.0;
    EXPECT_EQ(_bollinger(thirty).middle, 1.0);
    // The window 1, 1, 1, 1, 5 has mean 1.8 and deviation 1.6, so the upper band is 5 and the last
    // price sits right on it. The next line mirrors this at the lower band.
    EXPECT_EQ(_bollinger(prices_t{1, 1, 1, 1, 1, 5}, 5).percent_b, 1.0);
    EXPECT_EQ(_bollinger(prices_t{5, 5, 5, 5, 5, 1}, 5).percent_b, 0.0);

    EXPECT_EQ(_atr(prices_t{1, 3, 2}), 1.5);
    // The last 14 moves add up to 1.6, and 1.6 / 14 is the expected value; the first move of 0.2
    // is left out.
    EXPECT_EQ(_atr(p16), 0.11428571428571428);
    EXPECT_EQ(_atr(prices_t{5}), 0.0);
    // Period 0 is raised to 1, leaving only the last move from 3 to 2.
    EXPECT_EQ(_atr(prices_t{1, 3, 2}, 0), 1.0);
}

}  // namespace
}  // namespace varnix
