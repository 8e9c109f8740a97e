#include "foundation/money_text.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace varnix {
namespace {

struct Case {
    const char* text;
    std::optional<double> expected;
};

template <std::size_t N>
void check(const Case (&cases)[N]) {
    for (const Case& c : cases) {
        EXPECT_EQ(read_money_text(c.text), c.expected) << c.text;
    }
}

TEST(MoneyText, SignsBeforeTheAmount) {
    const Case cases[] = {
        {"-$5.00", -5.0},           {"$-5.00", -5.0},          {"- $ 5.00", -5.0},     {"-5.00", -5.0},
        {"\u2212$5.00", -5.0},      {"\u2013$5.00", -5.0},     {"-\u00a0$5.00", -5.0}, {"-$\u00a05.00", -5.0},
        {"\u2212\u202f5,00\u00a0\u20ac", -5.0}, {"-\u3000\u00a35", -5.0}, {"($5.00)", -5.0}, {"( 5.00 $ )", -5.0},
        {"+$0.92", 0.92},           {"Profit: +$12.", 12.0},   {"-\u20ac2.10", -2.1},  {"\u00a3-7", -7.0},
        {"-$.25", -0.25},           {"($5.00", 5.0},           {"P/L (USD) -5", -5.0},
    };
    check(cases);
}

TEST(MoneyText, AnUnknownDashBeforeTheAmountGivesNothing) {
    const Case cases[] = {
        {"\u2010$5.00", std::nullopt}, {"\u2012 5.00", std::nullopt}, {"\u2014$5", std::nullopt},
        {"\uff0d5", std::nullopt},     {"\ufe63$5", std::nullopt},    {"\u207b5", std::nullopt},
        // A dash further away, with text between it and the amount, says nothing about the sign.
        {"Trade \u2014 profit $5", 5.0},
    };
    check(cases);
}

TEST(MoneyText, DecimalAndGroupingSeparators) {
    const Case cases[] = {
        {"$1,234.56", 1234.56},   {"$1,000.50", 1000.5},      {"$5,00", 5.0},          {"0,50 \u20ac", 0.5},
        {"$1 234.56", 1234.56},   {"1\u00a0234,56", 1234.56}, {"1\u202f234\u202f567", 1234567.0},
        {"1'234.50", 1234.5},     {"1.234,56 \u20ac", 1234.56}, {"1.234.567", 1234567.0}, {"1.234", 1.234},
        {"1,234", 1234.0},        {"1,2,3", 123.0},           {"1,23", 1.23},          {"1.5.3", 1.5},
        {"1.5,25", 1.5},          {"$.50", 0.5},              {"12.", 12.0},           {"$0", 0.0},
        {"5 10", 5.0},            {"USD 7.25 total", 7.25},   {"Profit: \u20ac 3", 3.0},
    };
    check(cases);
}

TEST(MoneyText, NoAmountOrNoFiniteOne) {
    const Case cases[] = {
        {"", std::nullopt}, {"no digits", std::nullopt}, {"$", std::nullopt}, {"-.", std::nullopt},
        {"\xff\xfe", std::nullopt},
    };
    check(cases);
    EXPECT_EQ(read_money_text(std::string(400, '9')), std::nullopt) << "beyond the double range";
    EXPECT_EQ(read_money_text("\xff-$3"), -3.0) << "a damaged byte before the sign";
    // Long texts are read in one pass.
    EXPECT_EQ(read_money_text(std::string(200000, ' ') + "-$1"), -1.0);
    EXPECT_EQ(read_money_text(std::string(200000, '-')), std::nullopt);
}

}  // namespace
}  // namespace varnix
