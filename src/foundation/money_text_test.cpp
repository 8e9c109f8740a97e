#include "foundation/money_text.hpp"

#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace varnix {
namespace {

struct Case {
    const char* text;
    std::optional<double> expected;
};

// Each text read on its own, with no decimal mark known.
template <std::size_t N>
void check(const Case (&cases)[N]) {
    for (const Case& c : cases) {
        EXPECT_EQ(read_money_reading(c.text).amount, c.expected) << c.text;
    }
}

TEST(MoneyText, SignsBeforeTheAmount) {
    const Case cases[] = {
        {"-$5.00", -5.0},           {"$-5.00", -5.0},          {"- $ 5.00", -5.0},     {"-5.00", -5.0},
        {"\u2212$5.00", -5.0},      {"\u2013$5.00", -5.0},     {"-\u00a0$5.00", -5.0}, {"-$\u00a05.00", -5.0},
        {"\u2212\u202f5,00\u00a0\u20ac", -5.0}, {"-\u3000\u00a35", -5.0}, {"($5.00)", -5.0}, {"( 5.00 $ )", -5.0},
        {"+$0.92", 0.92},           {"Profit: +$12.", 12.0},   {"-\u20ac2.10", -2.1},  {"\u00a3-7", -7.0},
        {"-$.25", -0.25},           {"($5.00", 5.0},           {"P/L (USD) -5", -5.0},
        // A currency code between the sign and the digits, as Chromium's currency formatting writes it.
        {"-US$5.00", -5.0},         {"-USD 5.00", -5.0},       {"-EUR 5,00", -5.0},    {"\u2212CA$1.50", -1.5},
        {"(USD 5.00)", -5.0},       {"USD -5.00", -5.0},       {"USD 5.00", 5.0},      {"-\u00a0US$\u00a05.00", -5.0},
        // The closed card's forms.
        {"\u2212$1", -1.0},        {"($1.00)", -1.0},         {"\u2013$1", -1.0},    {"1,00", 1.0},
        // Four capitals are a word, not a code: the sign before it says nothing about the amount.
        {"-LOSS 5", 5.0},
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
        {"1'234.50", 1234.5},     {"1.234,56 \u20ac", 1234.56}, {"1.234.567", 1234567.0}, {"1,234,567", 1234567.0},
        {"1,2,3", 123.0},         {"1,23", 1.23},             {"1.5.3", 1.5},          {"1.5,25", 1.5},
        {"$.50", 0.5},            {"12.", 12.0},              {"$0", 0.0},             {"5 10", 5.0},
        {"USD 7.25 total", 7.25}, {"Profit: \u20ac 3", 3.0},   {"0,5 \u20ac", 0.5},     {"1.2345", 1.2345},
        // A decimal comma after points that group, whatever its digits.
        {"10.000,5", 10000.5},    {"1.234,5", 1234.5},        {"10.000,50", 10000.5},  {"1.234.567,891", 1234567.891},
        {"1,234.567", 1234.567},  {"1,234,567.5", 1234567.5},
        // One point or comma before three digits that cannot group: after a zero, or after more
        // than three digits, or with no whole part.
        {"0.500", 0.5},           {"0,500", 0.5},             {"10000.000", 10000.0},  {"$.500", 0.5},
    };
    check(cases);
}

// "10.000" is ten thousand with a decimal comma and ten with a decimal point: on its own it gives
// nothing, and with a known mark it reads by that mark.
TEST(MoneyText, OnePointOrCommaBeforeThreeDigitsNeedsAKnownMark) {
    struct Ambiguous {
        const char* text;
        double with_comma;  // the page's decimal mark is ','
        double with_point;  // it is '.'
    };
    const Ambiguous cases[] = {
        {"10.000", 10000.0, 10.0}, {"100.000", 100000.0, 100.0}, {"1,234", 1.234, 1234.0},
        {"$1,000", 1.0, 1000.0},   {"-9.999", -9999.0, -9.999},  {"1 234.567", 1234567.0, 1234.567},
    };
    for (const Ambiguous& c : cases) {
        SCOPED_TRACE(c.text);
        const MoneyReading alone = read_money_reading(c.text);
        EXPECT_EQ(alone.amount, std::nullopt);
        EXPECT_TRUE(alone.ambiguous);
        EXPECT_EQ(alone.decimal_mark, std::nullopt);
        EXPECT_EQ(read_money_reading(c.text, ',').amount, c.with_comma);
        EXPECT_EQ(read_money_reading(c.text, '.').amount, c.with_point);
        EXPECT_EQ(read_money_reading(c.text, ',').decimal_mark, std::nullopt) << "an ambiguous text teaches nothing";
    }
}

TEST(MoneyText, WhatATextShowsOfItsDecimalMark) {
    const std::pair<const char*, std::optional<char>> cases[] = {
        {"$1,234.56", '.'}, {"9.999,08", ','}, {"10.000,5", ','}, {"5,00 \u20ac", ','}, {"$0.92", '.'},
        {"1,234,567", '.'}, {"1.234.567", ','}, {"$1", std::nullopt}, {"1 234", std::nullopt},
        {"1.5.3", std::nullopt}, {"1,2,3", std::nullopt}, {"no digits", std::nullopt},
    };
    for (const auto& [text, mark] : cases) EXPECT_EQ(read_money_reading(text).decimal_mark, mark) << text;
}

// Whether the amount read is the text's only number, every digit group of it read.
TEST(MoneyText, WhetherTheAmountIsTheTextsSoleNumber) {
    const std::pair<const char*, bool> cases[] = {
        {"$1,234.56", true}, {" 12,50 ", true}, {"-3", true},    {"12.", true},      {"USD 7.25", true},
        {"1.5.3", false},    {"1.5,25", false}, {"5 of 6", false}, {"1.5 234", false}, {"Profit: $1 (of 2)", false},
    };
    for (const auto& [text, sole] : cases) EXPECT_EQ(read_money_reading(text).sole_amount, sole) << text;
}

// The page reader: what the page's amounts have shown in this session decides an ambiguous one;
// until then it is refused, and amounts that showed both marks decide nothing.
TEST(MoneyText, ThePageReaderUsesTheMarkThePageHasShown) {
    PageMoneyNotation& notation = page_money_notation();
    notation.forget();
    EXPECT_EQ(read_money_text("10.000"), std::nullopt) << "nothing shown yet: refused, not guessed";
    EXPECT_EQ(read_money_text("$1"), 1.0);
    EXPECT_EQ(notation.decimal_mark(), std::nullopt);
    EXPECT_EQ(read_money_text("9.999,08"), 9999.08);
    EXPECT_EQ(notation.decimal_mark(), ',');
    EXPECT_EQ(read_money_text("10.000"), 10000.0);
    EXPECT_EQ(read_money_text("100.000"), 100000.0);
    EXPECT_EQ(read_money_text("10.000,5"), 10000.5);
    EXPECT_EQ(read_money_text("1.234,5"), 1234.5);

    notation.forget();
    EXPECT_EQ(read_money_text("$10,000.50"), 10000.5);
    EXPECT_EQ(read_money_text("$10,000"), 10000.0);
    EXPECT_EQ(read_money_text("10.000"), 10.0);

    EXPECT_EQ(read_money_text("5,00 \u20ac"), 5.0);
    EXPECT_EQ(notation.decimal_mark(), std::nullopt) << "both marks shown";
    EXPECT_EQ(read_money_text("10.000"), std::nullopt);
    notation.forget();
}

// Each thread reads in room of its own: readings on several threads at once, long texts among
// short ones, each come out as read alone.
TEST(MoneyText, ThreadsReadAtOnce) {
    const std::pair<std::string, double> texts[] = {
        {"$1,234.56", 1234.56}, {"-EUR 5,00", -5.0}, {std::string(100000, ' ') + "($7.25)", -7.25}, {"1.234,5", 1234.5},
    };
    std::vector<int> wrong(4, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < wrong.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round)
                for (std::size_t i = 0; i < std::size(texts); ++i) {
                    const auto& [text, amount] = texts[(i + t) % std::size(texts)];
                    if (read_money_reading(text).amount != amount) ++wrong[t];
                }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// A number the reader cannot read whole gives nothing rather than the part of it that it can.
TEST(MoneyText, ANumberItCannotReadWholeGivesNothing) {
    const Case cases[] = {
        {"\x88\u0663.99", std::nullopt}, {"$1\u0663.99", std::nullopt}, {"\u0663", std::nullopt},
        {"$1.\u0663\u0660", std::nullopt}, {"\u06f5,00 \u20ac", std::nullopt}, {"1\u0966", std::nullopt},
        {"\uff15.00", std::nullopt},      {"$\uff11,234.00", std::nullopt}, {"5\u00b2", std::nullopt},
        {"e5", std::nullopt},              {"$e5", std::nullopt},           {"1e5", std::nullopt},
        {"$1e5", std::nullopt},            {"1E+5", std::nullopt},          {"2.5e-3", std::nullopt},
        {"E5", std::nullopt},
        // A digit of another script in the amount's word, with letters or signs between.
        {"\xc3\xd9\xa3Y.99+05:300x1p3712\xc3\xed\xa0\x80", std::nullopt}, {"\u0663Y.99", std::nullopt},
        {"\u0663$5", std::nullopt},        {"$5/\u0663", std::nullopt},    {"(\u0663) $5", 5.0},
        // Beside words and spaces the plain forms still read.
        {"Fee5", 5.0}, {"$5 each", 5.0}, {"5e", 5.0}, {"1.00 EUR", 1.0}, {"Profit: \u0663 $5", 5.0},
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
