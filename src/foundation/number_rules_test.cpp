/*
 * Checks the compensated sum and the exact standard deviation against chosen values, then the
 * rounding, text-reading, whole-number and truthiness helpers. Tables of literal cases drive most
 * of the tests. Results are compared bit for bit, so a last-digit difference fails; only the
 * comparison on random lists allows a tolerance. NaN results go through isnan, because NaN is
 * unequal even to itself.
 */
#include "foundation/number_rules.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <span>
#include <vector>

#include "foundation/decimal.hpp"
#include "foundation/test_scaffold.hpp"
#include "foundation/values.hpp"

namespace varnix {
namespace {

using json = nlohmann::ordered_json;
using testing_support::kInf;
using testing_support::kNaN;

// Doubles near 1e16 are 2 apart, so adding 1 to 1e16 leaves the sum unchanged and the lost 1 goes
// into the correction. After -1e16 the sum is 0, and total() returns 0 + 1.
TEST(NumberRules, CompensatedSum) {
    const std::vector<double> cancelling{1e16, 1.0, -1e16};
    EXPECT_EQ(std::accumulate(cancelling.begin(), cancelling.end(), 0.0), 0.0);  // what it mends
    const struct {
        std::vector<double> values;
        double expected;
    } cases[] = {
        {{}, 0.0},
        {{2.5}, 2.5},
        {cancelling, 1.0},
        {{0.1, 0.2, 0.3}, 0.6},  // plain left-to-right gives 0.6000000000000001
        {{1.0, 1e100, 1.0, -1e100}, 2.0},
        {{1e308, 1e308, -1e308}, kInf},  // an infinite correction is left out
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compensated_sum(c.values), c.expected) << ::testing::PrintToString(c.values);
    }
    EXPECT_TRUE(std::isnan(compensated_sum(std::vector<double>{1.0, kNaN})));

    // A running sum copied after k elements totals the first k, as the whole-list sum of them does.
    const std::vector<double> values{1e16, 0.1, 1.0, -1e16, 0.2, 1e100, 0.3, -1e100, 2.5};
    CompensatedSum running;
    for (std::size_t k = 1; k <= values.size(); ++k) {
        running.add(values[k - 1]);
        const CompensatedSum prefix = running;
        // Both sides make the same additions in the same order, so equality is exact even for a
        // prefix that ends between 1e100 and -1e100.
        EXPECT_EQ(prefix.total(), compensated_sum(std::span<const double>(values).first(k))) << k;
    }
}

// For {1, 2, 3} the sum is 6 and the squares add up to 14, so the spread is 3 * 14 - 36 = 6 and
// the result is sqrt(6) / 3. With 1e300 the squares would overflow a double; the integers hold
// them.
TEST(NumberRules, ExactPopulationStdev) {
    // References: Python's fractions and a 60-digit decimal square root.
    const struct {
        std::vector<double> values;
        double expected;
    } cases[] = {
        {{}, 0.0},
        {{5.0}, 0.0},
        {{0.1, 0.1, 0.1}, 0.0},  // a two-pass formula gives 1.3877787807814457e-17
        {{0.0, 0.0}, 0.0},
        {{1.0, 2.0, 3.0}, 0.816496580927726},
        {{1.1, 1.1002, 1.1001, 1.1004, 1.1006}, 0.00021540659228535644},
        {{0.1, 0.2, 0.3, 0.4}, 0.11180339887498948},
        {{1e-300, 3e-300}, 1.0000000000000002e-300},  // an exact tie between two doubles, to even
        {{1e300, -1e300}, 1e300},
        {{1e16, 1.0, -1e16}, 8164965809277260.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exact_population_stdev(c.values), c.expected) << ::testing::PrintToString(c.values);
    }
    // Each list has at least two values because the size check comes before the finite check: a
    // lone NaN would give 0.0.
    for (const std::vector<double>& bad : {std::vector<double>{1.0, kNaN}, {kInf, 1.0}, {-kInf, kInf, 0.0}}) {
        EXPECT_TRUE(std::isnan(exact_population_stdev(bad))) << ::testing::PrintToString(bad);
    }
}

TEST(NumberRules, ExactStdevAgreesWithAWiderTwoPassFormula) {
    std::mt19937_64 rng(27);
    std::uniform_real_distribution<double> price(0.5, 2.0);
    // The fixed seed repeats the same lists on each run of a build; their sizes go from 2 to 41.
    for (int round = 0; round < 200; ++round) {
        std::vector<double> values(2 + round % 40);
        for (double& v : values) v = price(rng);
        long double mean = 0;
        for (const double v : values) mean += v;
        mean /= static_cast<long double>(values.size());
        long double squares = 0;
        for (const double v : values) squares += (v - mean) * (v - mean);
        const auto wide = static_cast<double>(std::sqrt(squares / static_cast<long double>(values.size())));
        const double exact = exact_population_stdev(values);
        // The two-pass formula rounds at several steps, so the results may differ by up to twice
        // the gap between `wide` and the next double.
        EXPECT_LE(std::fabs(exact - wide), 2 * (std::nextafter(wide, kInf) - wide)) << round;
    }
}

// The stored binary value decides: 2.675 is held slightly below its decimal text and gives 2.67,
// while 0.125 and 0.375 are exact ties and go to the even digit, 0.12 and 0.38.
TEST(NumberRules, RoundingToPlacesOfTheBinaryValue) {
    const struct {
        double value;
        int places;
        double expected;
    } cases[] = {
        {2.675, 2, 2.67}, {0.125, 2, 0.12},   {0.375, 2, 0.38},  {84.985, 2, 84.98},
        {0.0005, 3, 0.001}, {1.0005, 3, 1.0}, {4.543e-05 + 1e-12, 8, 4.543e-05},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_binary(c.value, c.places), c.expected) << c.value << " at " << c.places;
        EXPECT_EQ(python_round(c.value, c.places), c.expected) << c.value << " at " << c.places;
    }
}

TEST(NumberRules, ReadingNumbersFromText) {
    const struct {
        const char* text;
        double expected;
    } valid[] = {
        {"1_000.5", 1000.5}, {" -Infinity ", -kInf}, {"inf", kInf}, {"+.5", 0.5}, {"5.", 5.0},
        {"1e3", 1000.0},     {"1e400", kInf},        {"-1e400", -kInf},         {"1e-400", 0.0},
    };
    for (const auto& c : valid) {
        const auto parsed = parse_float_text(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_EQ(*parsed, c.expected) << c.text;
    }
    // -0.0 equals 0.0, so only the sign bit shows that the minus survived the underflow.
    EXPECT_TRUE(std::signbit(*parse_float_text("-1e-400")));
    EXPECT_TRUE(std::isnan(*parse_float_text(" NaN ")));
    // An underscore must stand between two digits, and a comma is no decimal mark here.
    for (const char* text : {"1__0", "_1", "1_", "1._5", "1,5", "0x10", "", " ", ".", "e5", "1e", "--1"}) {
        EXPECT_FALSE(parse_float_text(text).has_value()) << text;
    }
}

TEST(NumberRules, WholeNumbersAndTruthiness) {
    EXPECT_EQ(parse_int_text(" 3 "), 3);
    EXPECT_FALSE(parse_int_text("3.0").has_value());
    EXPECT_EQ(to_int(json(2.9)), 2);
    // Truncation goes toward zero; rounding down would give -4.
    EXPECT_EQ(to_int(json(-3.5)), -3);
    EXPECT_EQ(to_int(json(true)), 1);
    EXPECT_EQ(to_int(json(false)), 0);
    for (const json& falsy : {json(nullptr), json(false), json(0), json(0.0), json(-0.0), json(""), json::array(),
                              json::object()}) {
        EXPECT_FALSE(truthy(falsy)) << falsy.dump();
    }
    // NaN is not zero and "0" is not empty, so both count as true.
    EXPECT_TRUE(truthy(json(kNaN)));
    EXPECT_TRUE(truthy(json("0")));
}

}  // namespace
}  // namespace varnix
