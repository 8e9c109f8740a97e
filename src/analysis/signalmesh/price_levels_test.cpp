/*
 * Checks the price structure functions, first chained from raw prices to levels on one wave, then
 * one by one with small tables of cases. The tables concentrate on ties, tolerances, replacement
 * rules and empty input. Many expected numbers are compared exactly, so a change in the order of
 * the arithmetic can fail a test even when the formula is the same.
 */
#include "analysis/signalmesh/price_levels.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "analysis/signalmesh/confluence_values.hpp"

namespace varnix {
namespace {

using json = nlohmann::ordered_json;
using prices_t = std::vector<double>;

// The index is a signed int here and unsigned in _pivots; nlohmann json compares the two by value,
// so the records still match.
json pivot(int index, double price, const char* kind) { return json{{"index", index}, {"price", price}, {"kind", kind}}; }
json high(int index, double price) { return pivot(index, price, "high"); }
json low(int index, double price) { return pivot(index, price, "low"); }

// Peaks of 12 stand at 2, 8 and 14 and troughs of 9 at 5 and 11. With the default window, 2 and 14
// are also the first and last indexes that can be pivots.
const prices_t waves = {10, 11, 12, 11, 10, 9, 10, 11, 12, 11, 10, 9, 10, 11, 12, 11, 10};

TEST(PriceLevels, WorkedExample) {
    const json pivots = _pivots(waves);
    const json expected = json::array({high(2, 12), low(5, 9), high(8, 12), low(11, 9), high(14, 12)});
    EXPECT_EQ(pivots, expected);
    EXPECT_EQ(0.8 * _stdev(waves), 0.7290321592861021);
    EXPECT_EQ(0.45 * _stdev(waves), 0.4100805895984324);
    // Each move is 3, well above the tolerance of about 0.73, so no pivot is dropped.
    const json swings = _swings(pivots, waves);
    EXPECT_EQ(swings, expected);
    const auto [support, resistance] = _levels(swings, waves, _stdev(waves));
    // Comparing dumps also pins the key order and the number form: 9 and 9.0 are equal as json
    // values but print differently.
    EXPECT_EQ(support.dump(), json({{"kind", "low"}, {"price", 9.0}, {"count", 2}, {"prices", {9.0, 9.0}}, {"strength", 2}}).dump());
    EXPECT_EQ(resistance.dump(),
              json({{"kind", "high"}, {"price", 12.0}, {"count", 3}, {"prices", {12.0, 12.0, 12.0}}, {"strength", 3}}).dump());
}

TEST(PriceLevels, Pivots) {
    struct Case { prices_t prices; json expected; };
    // In the first row index 1 ties with index 2 but has only one price before it, so just index 2
    // is reported. The last row shows that neighbouring ties are both reported.
    const std::vector<Case> cases = {
        {{1, 2, 2, 1, 0.5, 1, 3}, json::array({high(2, 2), low(4, 0.5)})},
        {prices_t(5, 5.0), json::array({high(2, 5)})},
        {{1, 2, 3, 4}, json::array()},
        {{3, 3, 3, 3, 3, 3}, json::array({high(2, 3), high(3, 3)})},
    };
    for (const auto& c : cases) EXPECT_EQ(_pivots(c.prices), c.expected) << c.expected.dump();
    EXPECT_EQ(_pivots(prices_t{1, 3, 2}, 1, 1), json::array({high(1, 3)}));
}

TEST(PriceLevels, Swings) {
    // Prices [10, 11] keep the tolerance at 0.8 x 0.5 = 0.4.
    const prices_t prices = {10, 11};
    struct Case { const char* name; json pivots; json expected; };
    // In the fourth case the low at 11.7 is only 0.3 below the high and is dropped; the next low
    // is then measured from 12, not from 11.7.
    const std::vector<Case> cases = {
        {"higher high replaces", json::array({high(0, 12), high(1, 12.5)}), json::array({high(1, 12.5)})},
        {"equal high keeps the first", json::array({high(0, 12), high(1, 12)}), json::array({high(0, 12)})},
        {"lower low replaces", json::array({low(0, 9), low(1, 8.5)}), json::array({low(1, 8.5)})},
        {"small move dropped, next compared with the high",
         json::array({high(0, 12), low(1, 11.7), low(2, 11.6)}), json::array({high(0, 12), low(2, 11.6)})},
        {"move equal to the tolerance", json::array({high(0, 12), low(1, 11.6)}), json::array({high(0, 12), low(1, 11.6)})},
        {"none", json::array(), json::array()},
    };
    for (const auto& c : cases) EXPECT_EQ(_swings(c.pivots, prices), c.expected) << c.name;
}

TEST(PriceLevels, LevelsAndBestCluster) {
    // Last price 1000 keeps the level tolerance at 0.8 with volatility 0.
    const prices_t last = {1000};
    struct Case { const char* name; json swings; json support_price; json resistance_price; };
    // In the third case 990 and 990.5 merge into a mean of 990.25 with two touches, which beats
    // the lower 970 with one. In the fifth, 900 and 900.75 lie within 0.8 and average 900.375.
    const std::vector<Case> cases = {
        {"equal counts: lowest resistance", json::array({high(0, 990), low(1, 900), high(2, 980)}), 900.0, 980.0},
        {"equal counts: highest support", json::array({low(0, 900), high(1, 990), low(2, 910)}), 910.0, 990.0},
        {"count wins over price",
         json::array({high(0, 970), high(1, 990), high(2, 990.5)}), nullptr, 990.25},
        {"within reach of two clusters: the older", json::array({high(0, 990), high(1, 991.6), high(2, 990.8)}), nullptr, 990.4},
        {"distance equal to the tolerance joins", json::array({low(0, 900), low(1, 900.75)}), 900.375, nullptr},
        {"no swings", json::array(), nullptr, nullptr},
    };
    for (const auto& c : cases) {
        const auto [support, resistance] = _levels(c.swings, last, 0.0);
        // The null check comes first because looking up a key in a const null json throws.
        EXPECT_EQ(support.is_null() ? json(nullptr) : support["price"], c.support_price) << c.name;
        EXPECT_EQ(resistance.is_null() ? json(nullptr) : resistance["price"], c.resistance_price) << c.name;
    }
    const auto [none, single] = _levels(json::array({high(0, 5)}), last, 0.0);
    EXPECT_TRUE(none.is_null());
    EXPECT_EQ(single.dump(), json({{"kind", "high"}, {"price", 5.0}, {"count", 1}, {"prices", {5.0}}, {"strength", 1}}).dump());

    const json clusters = json::array({json{{"kind", "high"}, {"price", 2.0}, {"count", 1}, {"prices", {2.0}}}});
    EXPECT_FALSE(_best_cluster(clusters, "high").is_null());
    EXPECT_FALSE(clusters[0].contains("strength"));
    EXPECT_TRUE(_best_cluster(clusters, "low").is_null());
}

TEST(PriceLevels, SlopeAndMidpoint) {
    EXPECT_EQ(_slope(prices_t{1, 2, 4}), 1.5);
    EXPECT_EQ(_slope(prices_t{3}), 0.0);
    EXPECT_EQ(_slope(prices_t{2, 2, 2, 2}), 0.0);
    EXPECT_EQ(_midpoint(prices_t{1, 5, 3, 2}, 2), 2.5);
    // A period of 1 is raised to 2; one price alone would give 2.0. A period of 2.9 acts as 2,
    // since three prices would give 3.5, and 40 is cut to all four, giving (1 + 5) / 2.
    EXPECT_EQ(_midpoint(prices_t{1, 5, 3, 2}, 1), 2.5);
    EXPECT_EQ(_midpoint(prices_t{1, 5, 3, 2}, 2.9), 2.5);
    EXPECT_EQ(_midpoint(prices_t{1, 5, 3, 2}, 40), 3.0);
}

TEST(PriceLevels, UnusableRecordsRaiseTheirKind) {
    try {
        // The record without a price must come second: a lone first pivot is copied to the swings
        // without its price being read.
        _swings(json::array({high(0, 1), json{{"kind", "low"}}}), prices_t{1, 2});
        ADD_FAILURE();
    } catch (const ConfluenceValueError& e) {
        EXPECT_EQ(e.kind, ConfluenceValueError::Kind::missing_key);
    }
    try {
        // A number written as text is not accepted as a swing price and raises the type kind.
        _levels(json::array({json{{"kind", "low"}, {"price", "1"}}}), prices_t{1, 2}, 0.0);
        ADD_FAILURE();
    } catch (const ConfluenceValueError& e) {
        EXPECT_EQ(e.kind, ConfluenceValueError::Kind::type);
    }
}

}  // namespace
}  // namespace varnix
