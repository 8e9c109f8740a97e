// Stake entry and the order buttons on the fake platform through the real page client: the text
// typed into the amount input, its read-back and the buttons pressed.
#include "trading/tradeworks/stake_entry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "browser/pageclient/page_client_component.hpp"
#include "foundation/app_errors.hpp"
#include "foundation/money_text.hpp"
#include "page/page_components.hpp"
#include "tests/fake_platform/fake_platform_suite.hpp"

namespace varnix::test {
namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

class StakeEntry : public FakePlatformSuite {
protected:
    void SetUp() override {
        FakePlatformSuite::SetUp();
        reset(json{{"feed", "paused"}});
        PageComponents components;
        components.client = make_page_client_component();
        register_page_components(components);
    }
    void TearDown() override { register_page_components(PageComponents{}); }

    // The input's live value, set as typing would leave it (no input event).
    void show_amount(const std::string& text) {
        eval("(t) => { document.querySelector('.value__val input').value = t; return true; }", {text});
    }
    std::string shown_amount() { return eval("() => document.querySelector('.value__val input').value"); }
    // The texts the page saw typed into the input, oldest first.
    json typed_texts() {
        return eval("() => (window.__typed || [])");
    }
    void record_typing() {
        eval("() => { window.__typed = []; document.querySelector('.value__val input').addEventListener('input',"
             " (e) => window.__typed.push(e.target.value)); return true; }");
    }
};

TEST(TradeAmountText, TwoDecimalsWithTheSeparator) {
    const struct {
        double amount;
        char separator;
        const char* text;
    } cases[] = {{12.5, '.', "12.50"}, {12.5, ',', "12,50"}, {2.675, '.', "2.67"},  {1, '.', "1.00"},
                 {1234.5, '.', "1234.50"}, {0.005, ',', "0,01"}, {-3, '.', "-3.00"}};
    for (const auto& c : cases) EXPECT_EQ(trade_amount_text(c.amount, c.separator), c.text) << c.amount;
}

TEST_F(StakeEntry, TypesWithTheSeparatorTheInputUses) {
    const struct {
        const char* shown;
        const char* typed;
    } cases[] = {{"1.00", "12.50"}, {"1,00", "12,50"}, {"", "12.50"}, {"10", "12.50"},
                 {"1,234.50", "12.50"}, {"1,5", "12,50"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        show_amount(c.shown);
        enter_trade_amount(browser(), 12.5);
        EXPECT_EQ(shown_amount(), c.typed);
        EXPECT_EQ(state()["panel"]["amountText"], c.typed);
    }
}

// The input is read by the page's one money reader: one amount, and nothing else.
TEST_F(StakeEntry, ReadBackParsesTheInputValue) {
    page_money_notation().forget();
    const struct {
        const char* value;
        std::optional<double> expected;
        bool warned;
    } cases[] = {{"1,234.50", 1234.5, false}, {"12,50", 12.5, false},          {" $ 12.50 ", 12.5, false},
                 {"-3", -3.0, false},         {"", std::nullopt, false},        {"   ", std::nullopt, true},
                 {"1.2.3", std::nullopt, true}, {"1.234,56", 1234.56, false},   {"-", std::nullopt, true},
                 {"\u2212" "3", -3.0, false},  {"5 of 6", std::nullopt, true}, {"1.000", std::nullopt, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        show_amount(c.value);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(get_current_trade_amount(browser()), c.expected);
        const std::string log = ::testing::internal::GetCapturedStderr();
        const std::string warning = std::string("Could not convert trade amount to float: ") + c.value + " (";
        EXPECT_EQ(log.find(warning) != std::string::npos, c.warned) << log;
    }
}

TEST_F(StakeEntry, TheReadBackWaitsForTheInput) {
    call("setMissing", json::array({"amount_input", true}));
    eval("() => { setTimeout(() => window.__platform.setMissing('amount_input', false), 200); return true; }");
    EXPECT_EQ(get_current_trade_amount(browser()), 10.0);  // the panel's default stake
}

TEST_F(StakeEntry, WaitingForTheExpectedStake) {
    show_amount("1.00");
    eval("() => { setTimeout(() => { document.querySelector('.value__val input').value = '12.50'; }, 150);"
         " return true; }");
    const auto start = Clock::now();
    EXPECT_EQ(wait_for_trade_amount_value(browser(), 12.5, 5.0), 12.5);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));  // ended on the read, not at the limit

    show_amount("12.51");
    EXPECT_EQ(wait_for_trade_amount_value(browser(), 12.5, 0.3), std::nullopt);

    // Without an expected stake any read but nothing and zero ends the wait.
    show_amount("0");
    EXPECT_EQ(wait_for_trade_amount_value(browser(), std::nullopt, 0.3), std::nullopt);
    show_amount("0,75");
    EXPECT_EQ(wait_for_trade_amount_value(browser()), 0.75);
}

TEST_F(StakeEntry, AnInputThatKeepsItsSeparatorIsNotRetyped) {
    // The page turns every typed stake into "99.00": the point stays, the value never matches.
    show_amount("1.00");
    eval("() => { document.querySelector('.value__val input').addEventListener('input',"
         " (e) => { e.target.value = '99.00'; }); return true; }");
    record_typing();
    enter_trade_amount(browser(), 12.5, 0.2);
    EXPECT_EQ(typed_texts(), json::array({"99.00"}));
}

TEST_F(StakeEntry, ADecimalCommaInputGetsTheCommaOnce) {
    reset(json{{"feed", "paused"}, {"decimalComma", true}});
    EXPECT_EQ(shown_amount(), "1,00");
    enter_trade_amount(browser(), 12.5, 0.2);
    EXPECT_EQ(shown_amount(), "12,50");

    // An input showing a point is typed with a point first; the point is dropped, no point shows,
    // and the comma typing follows once.
    show_amount("1.00");
    record_typing();
    enter_trade_amount(browser(), 12.5, 0.2);
    EXPECT_EQ(typed_texts(), json::array({"1250", "12,50"}));
    EXPECT_EQ(shown_amount(), "12,50");
    EXPECT_EQ(state()["panel"]["amountText"], "12,50");
}

TEST_F(StakeEntry, AnErrorWhileTypingIsLoggedWithTheStake) {
    eval("() => { document.querySelector('.value__val input').disabled = true; return true; }");
    ::testing::internal::CaptureStderr();
    enter_trade_amount(browser(), 12.5);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("tradeworks ERROR: Failed to enter trade amount (12.5)"), std::string::npos) << log;
    EXPECT_NE(log.find("not usable"), std::string::npos) << log;
}

// The page's content replaced as the stake is typed (an error view shown in place): the entry is
// not an ordinary failure but the page gone, raised once logged; a wait for the read-back ends at
// its own limit, not at the read's 60 s wait for the input.
TEST_F(StakeEntry, APageGoneFromUnderTheEntryIsRaised) {
    eval("() => { document.querySelector('.value__val input').addEventListener('input',"
         " () => { document.body.innerHTML = '<h1>Trading is temporarily unavailable</h1>'; }); return true; }");
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(enter_trade_amount(browser(), 12.5, 0.2), ElementNotFoundError);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("tradeworks ERROR: Failed to enter trade amount (12.5)"), std::string::npos) << log;
    const auto start = Clock::now();
    EXPECT_EQ(wait_for_trade_amount_value(browser(), 12.5, 0.3), std::nullopt);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
}

TEST_F(StakeEntry, EachPressPlacesOneOrderInItsDirection) {
    const struct {
        const char* trade_type;
        const char* direction;
    } cases[] = {{"call", "call"}, {"put", "put"}, {"CALL", "put"}, {"", "put"}};
    const std::string asset = eval("() => document.querySelector('.pair__label').textContent");
    const std::string expiry = eval("() => document.querySelector('.block--expiration-inputs .value__val').textContent");
    double stake = 2.5;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trade_type);
        stake += 1;
        enter_trade_amount(browser(), stake);
        const std::size_t before = server_->account().ledger().size();
        const int calls = clicks("call_button");
        const int puts = clicks("put_button");
        EXPECT_EQ(enter_trade(browser(), c.trade_type), std::nullopt);
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (server_->account().ledger().size() == before && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto ledger = server_->account().ledger();
        ASSERT_EQ(ledger.size(), before + 1);
        EXPECT_EQ(ledger.back().direction, c.direction);
        EXPECT_EQ(ledger.back().stake, stake);
        EXPECT_EQ(ledger.back().asset, asset);
        EXPECT_EQ(ledger.back().expiry, expiry);
        EXPECT_EQ(clicks("call_button") - calls, std::string(c.direction) == "call" ? 1 : 0);
        EXPECT_EQ(clicks("put_button") - puts, std::string(c.direction) == "put" ? 1 : 0);
    }
}

TEST_F(StakeEntry, APressThatPlacesNothingIsStillAClick) {
    call("ignoreNextPress", json::array({1}));
    EXPECT_EQ(click__call(browser()), std::nullopt);
    EXPECT_EQ(click__put(browser()), std::nullopt);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (server_->account().ledger().empty() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto ledger = server_->account().ledger();
    ASSERT_EQ(ledger.size(), 1u);
    EXPECT_EQ(ledger[0].direction, "put");
}

TEST_F(StakeEntry, ClickBlockCommitsTheTypedAmount) {
    enter_trade_amount(browser(), 25);
    click_block(browser());
    EXPECT_EQ(state()["panel"]["committedAmount"], 25);
}

}  // namespace
}  // namespace varnix::test
