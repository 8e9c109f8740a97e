// The balance and page-clock readers on the fake platform through the real page client, with the
// display texts set on the page and the broker clock held at a chosen time.
#include "trading/tradeworks/page_readers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "browser/pageclient/page_client_component.hpp"
#include "foundation/app_errors.hpp"
#include "foundation/money_text.hpp"
#include "page/page_components.hpp"
#include "platform/environment.hpp"
#include "platform/environment_edit.hpp"
#include "tests/fake_platform/fake_platform_suite.hpp"

namespace varnix::test {
namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

class PageReaders : public FakePlatformSuite {
protected:
    void SetUp() override {
        FakePlatformSuite::SetUp();
        reset(json{{"feed", "paused"}});
        install();
    }
    void TearDown() override { register_page_components(PageComponents{}); }

    // The real page client, counting its text reads; `fail_reads` of them first raise `failure`.
    void install() {
        auto client = make_page_client_component();
        auto real_text = client->text;
        client->text = [this, real_text](BrowserSession& b, std::string_view name, std::optional<double> timeout) {
            ++text_reads;
            if (fail_reads > 0) {
                --fail_reads;
                failure();
            }
            return real_text(b, name, timeout);
        };
        PageComponents components;
        components.client = client;
        register_page_components(components);
    }

    void show_balance(const std::string& text) {
        eval("(t) => { document.querySelector('.balance-info-block__balance span').textContent = t; return true; }",
             {text});
    }
    // The broker clock shows `text` and stays there.
    void hold_clock(const std::string& text) { call("holdClock", json::array({text})); }

    int text_reads = 0;
    int fail_reads = 0;
    std::function<void()> failure = [] { throw BrowserSessionError("lost; the browser session is unavailable."); };
};

TEST_F(PageReaders, BalanceIsTheDisplayedMoneyRounded) {
    page_money_notation().forget();  // a new session: the page has shown no decimal mark yet
    show_balance("$10,234.567");
    EXPECT_EQ(read_account_balance(browser()), 10234.57);
    EXPECT_EQ(text_reads, 1);
    // One point before three digits reads by the mark the balance just showed.
    show_balance("-$5.005");
    EXPECT_EQ(read_account_balance(browser(), 0.4, 1), -5.01);
}

// A decimal comma with "." thousands and whole amounts without cents: "10.000" is ten thousand on
// a page that has shown its decimal comma, and no number before it has (read again, then nothing).
TEST_F(PageReaders, ABalanceWithADecimalCommaAndNoCents) {
    page_money_notation().forget();
    show_balance("10.000");
    EXPECT_EQ(read_account_balance(browser(), 0.2, 2), std::nullopt);
    EXPECT_EQ(text_reads, 2);
    const std::pair<const char*, double> shown[] = {
        {"9.999,08", 9999.08}, {"10.000", 10000.0}, {"100.000", 100000.0}, {"10.000,5", 10000.5}, {"1.234,5", 1234.5},
    };
    for (const auto& [text, balance] : shown) {
        show_balance(text);
        EXPECT_EQ(read_account_balance(browser(), 0.4, 1), balance) << text;
    }
    page_money_notation().forget();
}

TEST_F(PageReaders, AnEmptyBalanceDisplayIsReadAgainAfterPauses) {
    show_balance("");
    const auto start = Clock::now();
    EXPECT_EQ(read_account_balance(browser(), 0.2), std::nullopt);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));  // two 0.15 s pauses
    EXPECT_EQ(text_reads, 3);

    for (const int retries : {0, 1, -2}) {
        text_reads = 0;
        const auto single = Clock::now();
        EXPECT_EQ(read_account_balance(browser(), 0.2, retries), std::nullopt);
        EXPECT_LT(Clock::now() - single, std::chrono::milliseconds(150)) << retries;  // no pause
        EXPECT_EQ(text_reads, 1) << retries;
    }
}

TEST_F(PageReaders, RetryableErrorsCostOneReadOthersReachTheCaller) {
    show_balance("$990.00");
    fail_reads = 1;
    EXPECT_EQ(read_account_balance(browser()), 990.0);
    EXPECT_EQ(text_reads, 2);

    text_reads = 0;
    fail_reads = 3;
    failure = [] { throw ElementNotFoundError("Unable to find Varnix control: balance_value."); };
    EXPECT_EQ(read_account_balance(browser()), std::nullopt);
    EXPECT_EQ(text_reads, 3);

    fail_reads = 1;
    failure = [] { throw std::logic_error("not a page error"); };
    EXPECT_THROW((void)read_account_balance(browser()), std::logic_error);
}

TEST_F(PageReaders, StartingBalanceIsTheTextAsShown) {
    remove_environment_variable("STARTING_BALANCE");
    show_balance("$1,000.50");
    EXPECT_EQ(balance_start(browser(), false), "$1,000.50");
    EXPECT_EQ(environment_variable("STARTING_BALANCE"), std::nullopt);
    EXPECT_EQ(balance_start(browser()), "$1,000.50");
    EXPECT_EQ(environment_variable("STARTING_BALANCE"), "$1,000.50");

    fail_reads = 1;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(balance_start(browser()), std::nullopt);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("tradeworks ERROR: Unable to read account balance"), std::string::npos) << log;
    EXPECT_NE(log.find("the browser session is unavailable"), std::string::npos) << log;
}

TEST_F(PageReaders, DelayToTheNextPeriodBoundary) {
    const TimePeriodLengths periods = {{"S3", {"00:00:03", 3}},   {"S15", {"00:00:15", 15}},
                                       {"S30", {"00:00:30", 30}}, {"M1", {"00:01:00", 60}},
                                       {"M3", {"00:03:00", 180}}};
    struct Case {
        const char* clock;
        const char* period;
        int expected;
    };
    const Case cases[] = {{"12:34:07", "S15", 8}, {"12:34:07", "S30", 23}, {"12:34:07", "M1", 53},
                          {"12:34:07", "M3", 173}, {"10:00:59", "S3", 1},   {"10:00:45", "S15", 15},
                          {" 9:05:00 ", "M1", 60}};
    for (const Case& c : cases) {
        hold_clock(c.clock);
        EXPECT_EQ(time_delay(browser(), c.period, periods), c.expected) << c.clock << " " << c.period;
    }
    EXPECT_EQ(get_webpage_time(browser()), "9:05:00");

    text_reads = 0;
    try {
        (void)time_delay(browser(), "M2", periods);
        ADD_FAILURE() << "an unknown period was accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Invalid time period");
    }
    EXPECT_EQ(text_reads, 0);

    for (const char* clock : {"12:34", "24:00:00", "12:34:07 PM", "12:34:x7", "", "12:34:62", "12:34:99"}) {
        hold_clock(clock);
        EXPECT_THROW((void)time_delay(browser(), "S15", periods), std::invalid_argument) << clock;
    }
}

TEST_F(PageReaders, WaitForTheNextBoundaryEndsOnAMultiple) {
    hold_clock("10:00:35");
    wait_until_next_interval(browser(), 5);
    EXPECT_EQ(text_reads, 1);

    // A clock that is not yet there is read again until it is.
    hold_clock("10:00:34");
    eval("() => { setTimeout(() => window.__platform.holdClock('10:00:40'), 300); return true; }");
    text_reads = 0;
    wait_until_next_interval(browser(), 10);
    EXPECT_GE(text_reads, 2);

    // Seconds past a clock's 61 (a leap second) are no clock reading: refused, never waited on.
    // With an interval of 1 any accepted reading would end the wait at once.
    for (const char* clock : {"10:00", "10:00:62", "10:00:99", "10:00:120", "10:00:-5"}) {
        hold_clock(clock);
        EXPECT_THROW(wait_until_next_interval(browser(), 1), std::invalid_argument) << clock;
    }
    for (const char* clock : {"10:00:00", "10:00:59", "10:00:60", "10:00:61"}) {
        hold_clock(clock);
        EXPECT_NO_THROW(wait_until_next_interval(browser(), 1)) << clock;
    }
}

}  // namespace
}  // namespace varnix::test
