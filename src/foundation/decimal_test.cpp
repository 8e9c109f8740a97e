/*
 * Checks the decimal type and the rounding functions against tables of expected values, and the
 * quick double conversions against the text conversions they must match. Each test builds its own
 * inputs, so they can run in any order; the one table outside a test is constant. Expected values
 * are mostly compared as exact text, because comparing doubles could hide a wrong last digit or a
 * lost sign.
 */
#include "foundation/decimal.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace varnix {
namespace {

// Holds both expected results for one input at the default two places, so a row shows directly
// where the two rules part.
struct RoundingCase {
    double value;
    double half_up;  // python3: float(Decimal(repr(v)).quantize(Decimal("0.01"), ROUND_HALF_UP))
    double binary;   // python3: round(v, 2)
};

// The columns differ where the decimal text is a tie but the double lies just below it (2.675,
// 1.005), or where the double is an exact tie with an even lower neighbour (0.125). They agree on
// 0.005, whose double lies above the tie, and on 0.375, whose even neighbour is the upper one.
const RoundingCase kRoundingCases[] = {
    {2.675, 2.68, 2.67},
    {1.005, 1.01, 1.0},
    {0.125, 0.13, 0.12},
    {-2.675, -2.68, -2.67},
    {0.005, 0.01, 0.01},
    {0.0049999, 0.0, 0.0},
    {0.375, 0.38, 0.38},
    {-0.125, -0.13, -0.12},
    {1.115, 1.12, 1.11},
    {2.5, 2.5, 2.5},
    {0.015, 0.02, 0.01},
    {0.045, 0.05, 0.04},
    {1.255, 1.26, 1.25},
    {10.005, 10.01, 10.01},
    {-0.005, -0.01, -0.01},
    {-0.001, -0.0, -0.0},
    {0.0, 0.0, 0.0},
    {-0.0, -0.0, -0.0},
    {12.5, 12.5, 12.5},
    {1234567.895, 1234567.9, 1234567.9},
    {0.30000000000000004, 0.3, 0.3},
    {1e-05, 0.0, 0.0},
    {99.995, 100.0, 100.0},
    {5.0, 5.0, 5.0},
    {1e+20, 1e+20, 1e+20},
    {1.5e+25, 1.5e+25, 1.5e+25},
};

TEST(DecimalRounding, HalfUpOnShortestTextAndBinaryTiesToEvenOnTheSameInputs) {
    for (const auto& c : kRoundingCases) {
        const double up = round_half_up(c.value);
        const double bin = round_binary(c.value);
        EXPECT_EQ(up, c.half_up) << c.value;
        EXPECT_EQ(bin, c.binary) << c.value;
        // Equality treats 0.0 and -0.0 as the same, so the sign needs its own check; the -0.001
        // and -0.0 rows depend on it.
        EXPECT_EQ(std::signbit(up), std::signbit(c.half_up)) << c.value;
        EXPECT_EQ(std::signbit(bin), std::signbit(c.binary)) << c.value;
        // The bound keeps 1.5e+25, which Decimal cannot hold, out of this check. Only equality is
        // tested here, since Decimal has no negative zero and gives 0.0 for -0.001.
        if (std::abs(c.value) < 1e20) {
            EXPECT_EQ(Decimal::from_double(c.value).quantize_half_up(2).to_double(), c.half_up) << c.value;
        }
    }
}

TEST(DecimalRounding, OtherPlacesAndNonFiniteValues) {
    EXPECT_EQ(round_half_up(0.12345, 4), 0.1235);
    EXPECT_EQ(round_binary(0.12345, 4), 0.1235);  // the binary value lies above the tie
    // An exact binary tie separates the rules even without decimals: away from zero gives 3, the
    // even neighbour is 2.
    EXPECT_EQ(round_half_up(2.5, 0), 3.0);
    EXPECT_EQ(round_binary(2.5, 0), 2.0);
    EXPECT_EQ(round_binary(0.92000001, 4), 0.92);
    // More than 1100 places takes the early return, so the smallest subnormal comes back
    // untouched.
    EXPECT_EQ(round_binary(5e-324, 1200), 5e-324);
    EXPECT_TRUE(std::isnan(round_half_up(std::numeric_limits<double>::quiet_NaN())));
    EXPECT_TRUE(std::isnan(round_binary(std::numeric_limits<double>::quiet_NaN())));
    EXPECT_EQ(round_half_up(-std::numeric_limits<double>::infinity()), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(round_binary(std::numeric_limits<double>::infinity()), std::numeric_limits<double>::infinity());
    // Here every digit is kept and zeros are appended, giving a 311-digit integer with "e-2",
    // which must read back as the same largest double and not as infinity.
    EXPECT_EQ(round_half_up(1.7976931348623157e308), 1.7976931348623157e308);
}

TEST(DecimalRounding, BinaryTextKeepsTheExactDigitsAndTheSign) {
    // Covers signs kept on values that round to zero, and the clamping of negative places: 0.5 at
    // -3 is treated as 0 places, and the tie goes to the even "0" with no point.
    const struct {
        double value;
        int places;
        const char* text;
    } cases[] = {
        {2.675, 2, "2.67"},     {0.125, 2, "0.12"},   {0.375, 2, "0.38"},       {-0.001, 2, "-0.00"},
        {-0.0, 1, "-0.0"},      {0.0, 2, "0.00"},     {-3.456, 2, "-3.46"},     {-0.12345, 4, "-0.1235"},
        {0.66667 * 100.0, 1, "66.7"}, {1.5, 6, "1.500000"}, {0.000412, 6, "0.000412"}, {2.5, 0, "2"},
        {1234567.891, 2, "1234567.89"}, {1e21, 1, "1000000000000000000000.0"}, {0.5, -3, "0"},
        {std::numeric_limits<double>::quiet_NaN(), 2, "nan"},
        {std::numeric_limits<double>::infinity(), 2, "inf"},
        {-std::numeric_limits<double>::infinity(), 2, "-inf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_binary_text(c.value, c.places), c.text) << c.value << " at " << c.places;
    }
    // The length is one sign, 309 integer digits, the point and 2 decimals, 313 in all, which
    // exercises the buffer size at its widest integer part.
    EXPECT_EQ(round_binary_text(-1.7976931348623157e308, 2).size(), 313u);
}

TEST(DecimalRounding, TextInput) {
    EXPECT_EQ(round_half_up(std::string_view(" 1.005 ")), 1.01);
    EXPECT_EQ(round_half_up(std::string_view("2.675")), 2.68);
    EXPECT_EQ(round_half_up(std::string_view("1e-05")), 0.0);
    EXPECT_EQ(round_half_up(std::string_view("5")), 5.0);
    // Covers empty and blank text, words, a second point, a missing exponent, a double sign and
    // foreign notations; each must give no value instead of a partly read number.
    for (const char* bad : {"", "  ", "abc", "1.2.3", "nan", "Infinity", "1e", "--1", "1,5", "0x10"}) {
        EXPECT_FALSE(round_half_up(std::string_view(bad)).has_value()) << bad;
    }
    // Beyond the double range there is nothing to round; the answer comes without building the
    // digits of the exponent (1e9999999999 would ask for gigabytes).
    for (const char* huge : {"1e309", "-1e400", "1e100000000", "1e9999999999", "0.5e99999999999999999999"}) {
        // "1e309" is just past the limit, with point = 310 against an allowed 309. The last entry
        // has more exponent digits than a 64-bit integer holds, so it also tests that the exponent
        // stops growing.
        EXPECT_FALSE(round_half_up(std::string_view(huge)).has_value()) << huge;
    }
    // The largest double has point = 309, exactly the limit, and must still be accepted.
    EXPECT_EQ(round_half_up(std::string_view("1.7976931348623157e308")), 1.7976931348623157e308);
    // A huge negative exponent is not refused: it leaves no digits to keep and rounds to zero.
    EXPECT_EQ(round_half_up(std::string_view("1e-9999999999")), 0.0);
}

// Compares through to_string, which prints every stored place, so an error of one unit shows. Of
// the rows past 18 places, 0.5 of a unit goes to even 0, 1.5 goes to 2, and 0.51 goes up because
// it is above the tie.
TEST(Decimal, ParsesTextExactly) {
    struct Case {
        const char* text;
        const char* exact;
    };
    const Case cases[] = {
        {"0", "0"},        {"-0", "0"},          {"12", "12"},           {" 2.675 ", "2.675"},
        {"+.5", "0.5"},    {"5.", "5"},          {"1e-05", "0.00001"},   {"1.5E3", "1500"},
        {"-0.0100", "-0.01"}, {"000123.4500", "123.45"}, {"0.000000000000000001", "0.000000000000000001"},
        // Beyond 18 places: half to even.
        {"0.0000000000000000005", "0"}, {"0.0000000000000000015", "0.000000000000000002"},
        {"0.00000000000000000051", "0.000000000000000001"},
        {"100000000000000000000", "100000000000000000000"},
    };
    for (const auto& c : cases) {
        const auto d = Decimal::parse(c.text);
        ASSERT_TRUE(d.has_value()) << c.text;
        EXPECT_EQ(d->to_string(), c.exact) << c.text;
    }
    // The two numbers at the end are well formed but out of range; 10^21 would need 40 unit
    // digits.
    for (const char* bad : {"", ".", "-", "e5", "1e", "1e+", "abc", "1.2.3", "NaN", "Infinity", "1 2",
                            "1000000000000000000000", "1e300"}) {
        EXPECT_FALSE(Decimal::parse(bad).has_value()) << bad;
    }
    EXPECT_THROW(Decimal::from_text("x"), std::invalid_argument);
}

TEST(Decimal, FromDoubleGoesThroughShortestText) {
    EXPECT_EQ(Decimal::from_double(2.675).to_string(), "2.675");
    // The sum of the doubles is not 0.3, and its shortest text shows that; the conversion must
    // keep the difference.
    EXPECT_EQ(Decimal::from_double(0.1 + 0.2).to_string(), "0.30000000000000004");
    EXPECT_EQ(Decimal::from_double(1e-05).to_string(), "0.00001");
    EXPECT_EQ(Decimal::from_double(-1234.5).to_string(), "-1234.5");
    EXPECT_EQ(Decimal::from_double(2.675).to_double(), 2.675);
    EXPECT_EQ(Decimal::from_int(-42).to_string(), "-42");
    EXPECT_FALSE(Decimal::try_from_double(std::numeric_limits<double>::quiet_NaN()).has_value());
    EXPECT_FALSE(Decimal::try_from_double(std::numeric_limits<double>::infinity()).has_value());
    // A finite value can be refused too: the quick route gives up on the scale and the parser then
    // rejects the range.
    EXPECT_FALSE(Decimal::try_from_double(1e21).has_value());
    EXPECT_THROW(Decimal::from_double(std::numeric_limits<double>::infinity()), std::invalid_argument);
}

// The quick conversions agree with the text road on every kind of double: short and long
// mantissas, tiny values that need rounding at the 18th place, and values near the range's end.
TEST(Decimal, QuickConversionsAgreeWithTheTextRoad) {
    // The fixed seed makes the engine produce the same sequence on every run, so a failure can be
    // repeated.
    std::mt19937_64 random(20261217);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> power(-25, 21);
    // These values sit on the borders of the routes: 5e-19 and 1.5e-18 are ties at the 18th place,
    // and 1.7e20 is close to the end of the range. The literal 9007199254740993.0 becomes the
    // double 2^53, the first mantissa that to_double's division shortcut does not take.
    std::vector<double> values = {0.0, -0.0, 1e-18, 5e-19, 1.5e-18, 1e-19, 123456789.123456789, 0.1 + 0.2,
                                  9007199254740993.0, 1.7e20, -1.7e20, 1e20, 2.675, 1e-05, 99999999999999999.0};
    // Powers from -25 to 21 reach below one unit and beyond the range, so rounding to zero and
    // refusal are both sampled.
    for (int i = 0; i < 20000; ++i) values.push_back(unit(random) * std::pow(10.0, power(random)));
    // Adds values with at most two decimals and a magnitude up to 10000, whose short mantissas
    // suit the quick routes.
    for (int i = 0; i < 2000; ++i) values.push_back(std::round(unit(random) * 1e6) / 100.0);
    for (const double value : values) {
        char buf[64];
        const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
        const auto quick = Decimal::try_from_double(value);
        const auto parsed = Decimal::parse(std::string_view(buf, static_cast<std::size_t>(end - buf)));
        // Both routes must agree on refusal as well; only then can the loop skip a value that
        // neither accepts.
        ASSERT_EQ(quick.has_value(), parsed.has_value()) << buf;
        if (!quick) continue;
        ASSERT_EQ(*quick, *parsed) << buf;
        const std::string exact = quick->to_string();
        double by_text = 0.0;
        // Reading the exact text gives the correctly rounded double, which to_double must match
        // whether it divides or goes through text.
        std::from_chars(exact.data(), exact.data() + exact.size(), by_text);
        ASSERT_EQ(quick->to_double(), by_text) << exact;
    }
}

// Operands and results are text, so no expected value passes through a double.
struct ArithmeticCase {
    const char* a;
    char op;
    const char* b;
    const char* exact;     // ours: quotients are rounded at the 18th place
    const char* half_up;   // python3 Decimal(...).quantize(Decimal("0.01"), ROUND_HALF_UP)
    const char* ceiling;   // python3 Decimal(...).quantize(Decimal("0.01"), ROUND_CEILING)
};

TEST(Decimal, ArithmeticAndQuantizing) {
    // Negative rows show the direction of each rule: -2 / 3 gives -0.67 half up but -0.66 by
    // ceiling, which moves toward +infinity. Exact two-place results such as 99.99 must come
    // through both unchanged.
    const ArithmeticCase cases[] = {
        {"12.34", '*', "0.92", "11.3528", "11.35", "11.36"},
        {"1.37", '*', "0.8", "1.096", "1.10", "1.10"},
        {"2.2", '*', "12.34", "27.148", "27.15", "27.15"},
        {"10", '/', "3", "3.333333333333333333", "3.33", "3.34"},
        {"1", '/', "0.92", "1.086956521739130435", "1.09", "1.09"},
        {"3.45", '/', "0.87", "3.965517241379310345", "3.97", "3.97"},
        {"-7.5", '/', "2", "-3.75", "-3.75", "-3.75"},
        {"0.1", '+', "0.2", "0.3", "0.30", "0.30"},
        {"100", '-', "0.01", "99.99", "99.99", "99.99"},
        {"1.005", '*', "1000", "1005", "1005.00", "1005.00"},
        {"-2", '/', "3", "-0.666666666666666667", "-0.67", "-0.66"},
    };
    for (const auto& c : cases) {
        const Decimal a = Decimal::from_text(c.a);
        const Decimal b = Decimal::from_text(c.b);
        Decimal r;
        switch (c.op) {
            case '*': r = a * b; break;
            case '/': r = a / b; break;
            case '+': r = a + b; break;
            // Subtraction is the default branch, so a new operator in the table needs its own case
            // or it would be computed as a difference.
            default: r = a - b; break;
        }
        EXPECT_EQ(r.to_string(), c.exact) << c.a << c.op << c.b;
        EXPECT_EQ(r.quantize_half_up(2).to_fixed(2), c.half_up) << c.a << c.op << c.b;
        // to_fixed rounds half up itself, but on a value already at two places that changes
        // nothing, so the ceiling result is printed as it stands.
        EXPECT_EQ(r.quantize_ceiling(2).to_fixed(2), c.ceiling) << c.a << c.op << c.b;
    }
}

TEST(Decimal, FixedTextComparisonsAndErrors) {
    EXPECT_EQ(Decimal::from_text("2.6").to_fixed(2), "2.60");
    EXPECT_EQ(Decimal::from_text("-0.125").to_fixed(2), "-0.13");
    EXPECT_EQ(Decimal::from_text("0.004").to_fixed(2), "0.00");
    EXPECT_EQ(Decimal::from_text("7.5").to_fixed(0), "8");
    EXPECT_LT(Decimal::from_text("1.01"), Decimal::from_text("1.1"));
    EXPECT_EQ(Decimal::from_text("1.10"), Decimal::from_text("1.1"));
    EXPECT_EQ((-Decimal::from_text("3")).abs(), Decimal::from_int(3));
    EXPECT_EQ(Decimal::from_text("-3").sign(), -1);

    const Decimal tol = Decimal::from_text("0.02");
    EXPECT_TRUE(within(Decimal::from_text("1.00"), Decimal::from_text("1.02"), tol));
    EXPECT_FALSE(within(Decimal::from_text("1.00"), Decimal::from_text("1.0201"), tol));
    EXPECT_TRUE(decimal_within(1.00, 1.02, 0.02));  // binary: 1.02 - 1.00 > 0.02
    EXPECT_FALSE(decimal_within(1.00, 1.03, 0.02));
    EXPECT_FALSE(decimal_within(1.0, std::numeric_limits<double>::quiet_NaN(), 0.02));

    EXPECT_THROW(Decimal::from_int(1) / Decimal(), std::domain_error);
    // 10^20 fits, but twice that is past the limit of about 1.7e20, so even one addition must
    // throw.
    const Decimal big = Decimal::from_text("100000000000000000000");
    EXPECT_THROW(big * big, std::overflow_error);
    EXPECT_THROW(big + big, std::overflow_error);
    // The number of places is checked before any rounding, so this reports a bad argument and not
    // an overflow.
    EXPECT_THROW(big.quantize_half_up(19), std::invalid_argument);
}

}  // namespace
}  // namespace varnix
