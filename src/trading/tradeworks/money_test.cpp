/*
 * Pins down the pure rules behind the trade cycle's money handling with tables of inputs and
 * expected results: rounding to cents, strict and lenient number parsing, the win, loss or draw
 * decision, the check of a result against its stake, and which errors allow another read. No page
 * or browser session is involved, so each table row stands by itself. A changed expectation here
 * means changed behaviour for the code that reads balances and results.
 */
#include "trading/tradeworks/money.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "trading/tradeworks/float_conversion.hpp"
#include "trading/tradeworks/trade_money.hpp"
#include "trading/tradeworks/trade_results.hpp"
#include "foundation/app_errors.hpp"

namespace varnix {
namespace {

using json = nlohmann::ordered_json;

TEST(RoundMoney, HalfUpOnTheShortestText) {
    struct Case {
        double value;
        double expected;
    };
    // Several inputs are decimal ties that a double cannot hold exactly: 2.675 is stored slightly
    // below the tie, so rounding the binary value would give 2.67, whereas rounding its shortest
    // text gives 2.68. The pair 1e25 and 1e26 sits on either side of the magnitude limit, and both
    // come back unchanged.
    const Case cases[] = {
        {2.675, 2.68},  {1.005, 1.01}, {0.125, 0.13},  {-2.675, -2.68},    {-0.125, -0.13},
        {0.005, 0.01},  {0.0049999, 0.0}, {0.1 + 0.2, 0.3}, {0.00001, 0.0}, {1234.5649, 1234.56},
        {-0.004, -0.0}, {1e25, 1e25},  {1e26, 1e26},   {99.995, 100.0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(round_money(c.value), c.expected) << c.value;
    }
    // NaN compares unequal to itself, so it needs its own check outside the table.
    EXPECT_TRUE(std::isnan(round_money(std::numeric_limits<double>::quiet_NaN())));
    EXPECT_EQ(round_money(std::numeric_limits<double>::infinity()), std::numeric_limits<double>::infinity());
}

TEST(RoundMoney, ValuesOfAnyKind) {
    struct Case {
        json value;
        json expected;
    };
    // The texts "1e25" and "1e26" mark the limit: the first becomes a number, the second is handed
    // back as the same text. Booleans also pass through here, although _as_float is documented to
    // count them as 1 and 0.
    const Case cases[] = {
        {json(5), json(5.0)},          {json("1.005"), json(1.01)},   {json(" 2.675 "), json(2.68)},
        {json("abc"), json("abc")},    {json(""), json("")},          {json(nullptr), json(nullptr)},
        {json(true), json(true)},      {json("1e25"), json(1e25)},    {json("1e26"), json("1e26")},
        {json("Infinity"), json("Infinity")}, {json::array({1}), json::array({1})},
        // Exponents beyond a double's range are refused before any digit is spelled out.
        {json("1e100000000"), json("1e100000000")}, {json("-1e9999999999"), json("-1e9999999999")},
    };
    for (const Case& c : cases) {
        const json rounded = round_money(c.value);
        EXPECT_EQ(rounded, c.expected) << c.value.dump();
        // JSON equality treats the integer 5 and the float 5.0 as equal, so only the type check
        // shows that an integer really came back as a float.
        EXPECT_EQ(rounded.type(), c.expected.type()) << c.value.dump();
    }
    EXPECT_EQ(MONEY_QUANT.to_string(), "0.01");
}

TEST(MartingaleAction, CanonicalFormOrTrimmedText) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {" pAuSe ", "Pause"}, {"STOP", "Stop"}, {"reset\t", "Reset"}, {std::nullopt, ""},
        {"", ""},             {"  Keep Going ", "Keep Going"},
    };
    for (const auto& [action, expected] : cases) {
        EXPECT_EQ(normalize_martingale_action(action), expected) << action.value_or("<absent>");
    }
}

// This conversion is strict about form but not about magnitude: "1e999" overflows to infinity
// instead of throwing, and spelled-out infinities and NaN are accepted.
TEST(AsFloat, NumbersAndNumericTextOnly) {
    EXPECT_EQ(_as_float(json(2)), 2.0);
    EXPECT_EQ(_as_float(json(1.5)), 1.5);
    EXPECT_EQ(_as_float(json(" 1234.5 ")), 1234.5);
    EXPECT_EQ(_as_float(json("+1e-3")), 0.001);
    EXPECT_EQ(_as_float(json("-inf")), -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(_as_float(json("NaN"))));
    EXPECT_EQ(_as_float(json("1e999")), std::numeric_limits<double>::infinity());
    // Thousands separators are refused here, while _parse_trade_money_value reads "$1,234.56" as
    // 1234.56. The two parsers are therefore not interchangeable for text taken from the page.
    for (const json& bad : {json("1,234.5"), json(""), json("  "), json("+-1"), json("1.2.3"), json("nan(1)"),
                            json(nullptr), json::array(), json::object()}) {
        EXPECT_THROW(_as_float(bad), std::invalid_argument) << bad.dump();
    }
}

TEST(TradeMoneyParsing, SignsCurrencySignsAndSeparators) {
    struct Case {
        std::optional<std::string> text;
        std::optional<double> expected;
    };
    // A comma can play two roles: "1,2,3" drops it and gives 123, while "0,50 €" takes it as the
    // decimal mark and gives 0.5. Text around the number is ignored, and "1.5.3" stops at the
    // second point and gives 1.5. The hyphen U+2010 yields no value at all, so an amount behind it
    // is not mistaken for a gain.
    const Case cases[] = {
        {"$1,234.56", 1234.56}, {"+$0.92", 0.92},     {"-3.50", -3.5},      {"-$5.00", -5.0},
        {"$-5.00", -5.0},       {"- $ 5.00", -5.0},   {"-€2.10", -2.1},     {"£-7", -7.0},
        {"$.50", 0.5},          {"-$.25", -0.25},     {"1.5.3", 1.5},       {"$0", 0.0},
        {"Profit: +$12.", 12.0}, {"1,2,3", 123.0},   {"USD 7.25 total", 7.25},
        {"no digits", std::nullopt}, {"$", std::nullopt}, {"", std::nullopt}, {std::nullopt, std::nullopt},
        // Other minus signs, spaces and parentheses are losses too; locale forms read as written.
        {"\u2212$5.00", -5.0}, {"\u2013$5.00", -5.0}, {"-\u00a0$5.00", -5.0}, {"-$\u00a05.00", -5.0},
        {"($5.00)", -5.0},      {"$5,00", 5.0},       {"0,50 \u20ac", 0.5}, {"$1 234.56", 1234.56},
        {"\u2010$5.00", std::nullopt},
        // Chromium's currency formatting puts a code between the sign and the digits.
        {"-US$5.00", -5.0},    {"-USD 5.00", -5.0},  {"-EUR 5,00", -5.0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(_parse_trade_money_value(c.text), c.expected) << c.text.value_or("<absent>");
    }
    // A loss of the whole stake, shown with a minus sign, is a loss and not a win.
    for (const char* lost : {"\u2212$5.00", "-US$5.00", "-USD 5.00"}) {
        // If the sign were lost, the profit would read as 5.0 and the outcome would turn into a
        // win, because a non-zero profit decides before the payout is looked at.
        EXPECT_EQ(infer_trade_outcome(_parse_trade_money_value("$0.00"), _parse_trade_money_value(lost), 5.0), "loss")
            << lost;
    }
}

TEST(TradeOutcomeRule, ProfitFirstThenPayoutAgainstStake) {
    struct Case {
        std::optional<double> payout, profit, stake;
        std::optional<std::string> expected;
    };
    const std::nullopt_t none = std::nullopt;
    // A non-zero profit settles the outcome by its sign, even without a stake. A zero profit is a
    // draw beside a payout of 1.0 but undecided without a payout. With no profit, the payout is
    // held against the stake: 1.92 on 1.0 wins, 0.0 loses, and 0.5 counts as a draw.
    const Case cases[] = {
        {1.92, 0.92, 1.0, "win"},  {0.0, -1.0, none, "loss"}, {1.0, 0.0, none, "draw"},
        {none, 0.5, none, "win"},  {none, 0.0, none, none},   {1.92, none, 1.0, "win"},
        {1.0, none, 1.0, "draw"},  {0.0, none, none, none},   {0.0, none, 1.0, "loss"},
        {0.5, none, 1.0, "draw"},  {none, none, none, none},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(infer_trade_outcome(c.payout, c.profit, c.stake), c.expected);
    }
}

TEST(TradeDetails, NormalisedAndCompleteness) {
    const json row = {{"stake", " $1.00 "}, {"payout", "$1.92"}, {"profit", nullptr}, {"extra", 1}};
    const json normalized = _normalize_trade_details(row);
    // Comparing the dumped text fixes the key order as well as the values: the extra key is
    // dropped and the null profit becomes an empty string, which is why the same row counts as
    // incomplete below.
    EXPECT_EQ(normalized.dump(), R"({"stake":"$1.00","payout":"$1.92","profit":""})");
    EXPECT_FALSE(_trade_details_are_complete(row));
    EXPECT_TRUE(_normalize_trade_details(json::array()).is_null());
    EXPECT_TRUE(_trade_details_are_complete(json{{"stake", "1"}, {"payout", "2"}, {"profit", " 1 "}}));
    EXPECT_FALSE(_trade_details_are_complete(json{{"stake", "1"}, {"payout", "2"}, {"profit", "  "}}));
    EXPECT_FALSE(_trade_details_are_complete(json("stake")));
}

TEST(TradeResultStake, PayoutMinusProfitAgainstThePlacedAmount) {
    struct Case {
        json result;
        std::optional<double> amount;
        bool expected;
    };
    // The stake is recovered as payout minus profit, so 1.92 and 0.92 give 1.0. A difference of
    // 0.01 from the placed amount still matches and 0.03 does not. A null result, a null profit or
    // an absent amount counts as a match, since there is nothing to compare, but the unreadable
    // profit "x" does not.
    const Case cases[] = {
        {json{{"payout", 1.92}, {"profit", 0.92}}, 1.0, true},
        {json{{"payout", 1.92}, {"profit", 0.92}}, 2.0, false},
        {json{{"payout", 1.0}, {"profit", 0.0}}, 1.01, true},
        {json{{"payout", 1.0}, {"profit", 0.0}}, 1.03, false},
        {json{{"payout", 0.0}, {"profit", 0.0}}, 5.0, true},
        {json{{"payout", 1.92}, {"profit", nullptr}}, 5.0, true},
        {json{{"payout", 1.92}, {"profit", 0.92}}, std::nullopt, true},
        {json(nullptr), 1.0, true},
        {json{{"payout", "1.92"}, {"profit", "x"}}, 1.0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trade_result_matches_placed_amount(c.result, c.amount), c.expected) << c.result.dump();
    }
}

TEST(RetryableReadErrors, OnlyTheBrowserAutomationAndSessionFamilies) {
    EXPECT_TRUE(is_retryable_read_error(BrowserAutomationError("x")));
    EXPECT_TRUE(is_retryable_read_error(ElementNotFoundError("x")));
    EXPECT_TRUE(is_retryable_read_error(BrowserTimeoutError("x")));
    EXPECT_TRUE(is_retryable_read_error(BrowserSessionError("x")));
    EXPECT_FALSE(is_retryable_read_error(NavigationError("x")));
    EXPECT_FALSE(is_retryable_read_error(VarnixRuntimeError("x")));
    EXPECT_FALSE(is_retryable_read_error(std::runtime_error("x")));
    EXPECT_TRUE(is_retryable_read_error(std::make_exception_ptr(BrowserSessionError("x"))));
    // An empty exception pointer holds no error to classify and must give false rather than be
    // rethrown.
    EXPECT_FALSE(is_retryable_read_error(std::exception_ptr()));
}

}  // namespace
}  // namespace varnix
