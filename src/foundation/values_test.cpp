/*
 * Checks the value conversions with tables of inputs and expected results, several of them taken
 * from what Python prints for the same expression. Accepted and refused texts sit in separate
 * loops, and the failing text or value is streamed into many of the messages so that a table row
 * can be found. Results that == cannot judge, such as NaN and the sign of zero, get their own
 * assertions. The tests share no state and can run in any order.
 */
#include "foundation/values.hpp"

#include "foundation/test_scaffold.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace varnix {
namespace {

using json = nlohmann::ordered_json;
using testing_support::kInf;
using testing_support::kNaN;

// The rows straddle the points where the notation changes: 0.0001 stays plain but 1e-05 does not,
// and 1e15 is written out while 1e16 gets an exponent.
TEST(Values, FloatTextAsPythonPrintsIt) {
    // python3: str(value)
    const std::pair<double, const char*> cases[] = {
        {100.0, "100.0"}, {0.1, "0.1"},       {1e-05, "1e-05"}, {1e16, "1e+16"},   {0.0001, "0.0001"},
        {-0.0, "-0.0"},   {2.675, "2.675"},   {kNaN, "nan"},    {kInf, "inf"},     {-kInf, "-inf"},
        {1e15, "1000000000000000.0"},         {0.1 + 0.2, "0.30000000000000004"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(float_text(value), text);
    }
}

TEST(Values, PythonStrOfRecordValues) {
    // python3: str([1, 2.5, None, True, "it's", 'a"b', {'k': 'v'}, nan, inf, 1e-05, 'é\n'])
    const json list = json::array({1, 2.5, nullptr, true, "it's", "a\"b", json{{"k", "v"}}, kNaN, kInf, 1e-05,
                                   "\xc3\xa9\n"});
    // One list reaches nearly every branch of append_python. Note that "it's" switches to double
    // quotes, and that the two bytes of é stay while the newline becomes a visible escape.
    EXPECT_EQ(python_str(list), "[1, 2.5, None, True, \"it's\", 'a\"b', {'k': 'v'}, nan, inf, 1e-05, '\xc3\xa9\\n']");
    EXPECT_EQ(python_str(json("plain")), "plain");
    EXPECT_EQ(python_str(json(false)), "False");
    EXPECT_EQ(python_str(json(nullptr)), "None");
    EXPECT_EQ(python_str(json(-7)), "-7");
    EXPECT_EQ(python_str(json(3.0)), "3.0");
    // Text with both kinds of quote keeps single quotes outside and escapes the one inside;
    // control bytes without a short escape print as \x01 and \x7f.
    EXPECT_EQ(python_str(json::array({"tab\t\x01\x7f", "it's \"x\""})), "['tab\\t\\x01\\x7f', 'it\\'s \"x\"']");
}

TEST(Values, Rounding) {
    // The double nearest to 2.675 lies slightly below it, so it rounds down to 2.67. 0.125 is
    // stored exactly, a real tie, and goes to the even digit: 0.12.
    EXPECT_EQ(python_round(2.675, 2), 2.67);
    EXPECT_EQ(python_round(0.125, 2), 0.12);
    EXPECT_EQ(python_round(1.23456, 4), 1.2346);
    // python3: round(2.5), round(3.5), round(-2.5), round(0.5)
    const std::pair<double, std::int64_t> ints[] = {{2.5, 2}, {3.5, 4}, {-2.5, -2}, {0.5, 0}, {1.4999, 1}, {-7.6, -8}};
    for (const auto& [value, expected] : ints) {
        // Comparing the optional with a plain number also fails when it is empty, so no separate
        // has_value check is needed.
        EXPECT_EQ(python_round_to_int(value), expected) << value;
    }
    EXPECT_FALSE(python_round_to_int(kNaN).has_value());
    EXPECT_FALSE(python_round_to_int(kInf).has_value());
    // 1e19 is finite but above 2^63, about 9.22e18, so it tests the range check rather than the
    // isfinite check.
    EXPECT_FALSE(python_round_to_int(1e19).has_value());
}

// The text "0", a single space and containers holding only a zero or a null are true: strings and
// containers are judged by emptiness, not content.
TEST(Values, Truthiness) {
    const std::pair<json, bool> cases[] = {
        {json(nullptr), false}, {json(false), false}, {json(true), true},       {json(0), false},
        {json(0u), false},      {json(0.0), false},   {json(-0.0), false},      {json(kNaN), true},
        {json(-1), true},       {json(0.5), true},    {json(""), false},        {json(" "), true},
        {json("0"), true},      {json::array(), false}, {json::array({0}), true}, {json::object(), false},
        {json{{"a", nullptr}}, true},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(truthy(value), expected) << value.dump();
    }
}

TEST(Values, ParseFloatTextLikePythonFloat) {
    // python3: float(text)
    const std::pair<const char*, double> ok[] = {
        {"1", 1.0},        {"  2.5  ", 2.5},  {"-3", -3.0},        {"+4.25", 4.25},   {"1e5", 100000.0},
        {"1E-3", 0.001},   {".5", 0.5},       {"5.", 5.0},         {"inf", kInf},     {"-Infinity", -kInf},
        {"iNfInItY", kInf}, {"infinity ", kInf}, {"1_000.5", 1000.5}, {"\t7\n", 7.0},   {"-0", -0.0},
        {"1e400", kInf},   {"-1e400", -kInf}, {"1e-400", 0.0},     {"0.000e999", 0.0},
    };
    for (const auto& [text, value] : ok) {
        const auto parsed = parse_float_text(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(*parsed, value) << text;
        // -0.0 == 0.0 holds, so the sign is compared separately; without this the "-0" row could
        // not catch a lost minus.
        EXPECT_EQ(std::signbit(*parsed), std::signbit(value)) << text;
    }
    for (const char* text : {"nan", "NaN", "+nan"}) {
        ASSERT_TRUE(parse_float_text(text).has_value()) << text;
        // NaN is unequal to itself, which is why these texts are kept out of the table above.
        EXPECT_TRUE(std::isnan(*parse_float_text(text))) << text;
    }
    for (const char* text : {"1__0", "_1", "1_", "", " ", "abc", "1.2.3", "0x10", "1e", "--1", "1,5", "1 2", ".",
                             "e5", "1e+", "infinit", "nana"}) {
        EXPECT_FALSE(parse_float_text(text).has_value()) << text;
    }
}

TEST(Values, PlainDecimalsOnly) {
    const std::pair<const char*, double> ok[] = {
        {"92", 92.0}, {" 92.5 ", 92.5}, {"+0.01", 0.01}, {"-5", -5.0}, {".5", 0.5}, {"5.", 5.0}, {"\t85\n", 85.0},
        {"0000.10", 0.1},
    };
    for (const auto& [text, value] : ok) {
        EXPECT_EQ(parse_plain_decimal(text), value) << text;
    }
    // Several of these, such as "1e-300", "8_5" and "inf", are accepted by parse_float_text; they
    // pin the difference between the two parsers.
    for (const char* text : {"1e-300", "8_5", "1_000", "inf", "nan", "Infinity", "", " ", ".", "+", "-", "1.2.3",
                             "1 2", "0x10", "1,5", "--1", "+-1", "92%"}) {
        EXPECT_FALSE(parse_plain_decimal(text).has_value()) << text;
    }
    // 400 nines are well formed but exceed the double maximum of about 1.8e308, so the refusal
    // comes from the range error.
    EXPECT_FALSE(parse_plain_decimal(std::string(400, '9')).has_value()) << "beyond the double range";
}

TEST(Values, ToFloatAndToInt) {
    EXPECT_EQ(to_float(json(3)), 3.0);
    EXPECT_EQ(to_float(json(2.5)), 2.5);
    EXPECT_EQ(to_float(json(true)), 1.0);
    EXPECT_EQ(to_float(json(" 4.5 ")), 4.5);
    EXPECT_FALSE(to_float(json(nullptr)).has_value());
    EXPECT_FALSE(to_float(json("x")).has_value());
    EXPECT_FALSE(to_float(json::array({1})).has_value());
    EXPECT_FALSE(to_float(json::object()).has_value());

    // python3: int(text)
    const std::pair<const char*, std::int64_t> ints[] = {{"12", 12}, {" -7 ", -7}, {"1_000", 1000}, {"+3", 3}, {"007", 7}};
    for (const auto& [text, value] : ints) {
        EXPECT_EQ(parse_int_text(text), value) << text;
    }
    // The last text has twenty digits and passes the syntax check; it fails because it does not
    // fit 64 bits.
    for (const char* text : {"12.5", "", "abc", "0x1f", "99999999999999999999"}) {
        EXPECT_FALSE(parse_int_text(text).has_value()) << text;
    }
    EXPECT_EQ(to_int(json(3.9)), 3);
    // Cutting toward zero gives -3, where rounding down would give -4.
    EXPECT_EQ(to_int(json(-3.9)), -3);
    EXPECT_EQ(to_int(json(false)), 0);
    EXPECT_EQ(to_int(json("42")), 42);
    EXPECT_FALSE(to_int(json(kNaN)).has_value());
    EXPECT_FALSE(to_int(json(18446744073709551615u)).has_value());
    EXPECT_FALSE(to_int(json(nullptr)).has_value());
}

}  // namespace
}  // namespace varnix
