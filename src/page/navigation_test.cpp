// Navigation, page controls and the order-panel operations on the fake platform in the binary's
// headless Chromium, through the real page client.
#include "page/navigation.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <chrono>

#include "foundation/app_errors.hpp"
#include "page/controls.hpp"
#include "page/page_test_components.hpp"
#include "page/trades.hpp"
#include "tests/fake_platform/fake_platform_suite.hpp"

namespace varnix::test {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Each test starts by registering the real components again, so an operation one test replaced
// through edit_client is gone before the next test runs.
class NavigationTest : public FakePlatformSuite {
protected:
    void SetUp() override {
        FakePlatformSuite::SetUp();
        components_ = real_components();
        register_page_components(components_);
    }
    // Replaces one client operation for the test.
    template <class Edit>
    void edit_client(Edit&& edit) {
        // The table shares its components as pointers to const, so the edit is made on a copy and
        // the copy is registered in its place. Operations the edit leaves alone keep working as in
        // the real client.
        auto client = std::make_shared<PageClientComponent>(*components_.client);
        edit(*client);
        components_.client = client;
        register_page_components(components_);
    }
    BrowserSession& browser() { return ChromiumEnvironment::browser(); }
    // The fixture's own copy of the table. edit_client starts from it and writes back to it, so
    // several edits in one test add up.
    PageComponents components_;
};

TEST_F(NavigationTest, LocationWaitReturnsTheFirstAcceptedUrlWithoutSleeping) {
    // A bare read measured beside the wait, so a loaded machine slows both alike; the wait may
    // not add one 50 ms poll pause on top of its one read. The best of three pairs is taken, so
    // one stall of the machine cannot stand for the wait's own cost.
    auto best_waited = Clock::duration::max();
    auto slowest_bare = Clock::duration::zero();
    for (int round = 0; round < 3; ++round) {
        int polls = 0;
        const auto read_start = Clock::now();
        const auto bare_url = current_url(browser());
        // The slowest bare read is kept but the fastest wait, so noise widens the limit and never
        // narrows it.
        slowest_bare = std::max(slowest_bare, Clock::now() - read_start);
        const auto start = Clock::now();
        const auto url = wait_until_location_matches(browser(), [&](const std::string& u) {
            ++polls;
            return u.find(FakePlatformServer::TRADE_PATH) != std::string::npos;
        });
        best_waited = std::min(best_waited, Clock::now() - start);
        EXPECT_EQ(url, bare_url);
        // One call of the predicate shows that the first address read was accepted and no second
        // look was taken.
        EXPECT_EQ(polls, 1);
    }
    // With a slowest bare read of 3 ms the limit is 2 * 3 + 45 = 51 ms. A wait that slept one 50
    // ms pause and also read the address in 3 ms would need 53 ms and fail.
    EXPECT_LT(best_waited, 2 * slowest_bare + std::chrono::milliseconds(45));
}

TEST_F(NavigationTest, LocationWaitsReportTheirOwnTimeouts) {
    struct Case {
        bool ready_wait;
        const char* message;
    };
    for (const Case c : {Case{false, "Timed out waiting for the expected Varnix page."},
                         Case{true, "Timed out waiting for Varnix to become ready at the expected page."}}) {
        int polls = 0;
        auto never = [&](const std::string&) {
            ++polls;
            return false;
        };
        try {
            // A limit of 0 seconds must still give one look before the timeout is raised, which
            // the poll count after the catch confirms.
            c.ready_wait ? wait_until_ready_at_location(browser(), never, 0) : wait_until_location_matches(browser(), never, 0);
            ADD_FAILURE() << "no timeout";
        } catch (const BrowserTimeoutError& error) {
            EXPECT_STREQ(error.what(), c.message);
            EXPECT_TRUE(error.cause);
        }
        EXPECT_EQ(polls, 1);
    }
}

TEST_F(NavigationTest, ReadinessIsAskedOnlyOfAMatchingUrl) {
    std::atomic<int> readiness = 0;
    edit_client([&](PageClientComponent& c) {
        c.is_ready = [&](BrowserSession&) {
            ++readiness;
            return false;
        };
    });
    // No address is accepted here, so the whole 0.15 s passes on the location check alone and the
    // readiness count has to stay 0.
    EXPECT_THROW(wait_until_ready_at_location(browser(), [](const std::string&) { return false; }, 0.15),
                 BrowserTimeoutError);
    EXPECT_EQ(readiness, 0);
    try {
        wait_until_ready_at_location(browser(), [](const std::string&) { return true; }, 0.15);
        ADD_FAILURE();
    } catch (const BrowserTimeoutError& error) {
        EXPECT_STREQ(error.what(), "Timed out waiting for Varnix to become ready at the expected page.");
    }
    // Two or more questions show that a page that is not ready is asked again within the limit,
    // instead of the wait ending on the first false.
    EXPECT_GE(readiness, 2);
}

TEST_F(NavigationTest, LostSessionDuringALocationWaitIsNotATimeout) {
    // The predicate below would accept any address, so the only thing that can fail is the read
    // itself. Its error has to come through with its own type.
    edit_client([](PageClientComponent& c) {
        c.current_url = [](BrowserSession&) -> std::string {
            throw BrowserSessionError("Unable to read Varnix page URL; the browser session is unavailable.");
        };
    });
    EXPECT_THROW(wait_until_location_matches(browser(), [](const std::string&) { return true; }, 1.0),
                 BrowserSessionError);
}

TEST_F(NavigationTest, NavigateRefreshAndReadiness) {
    EXPECT_TRUE(is_ready(browser()));
    wait_for_body(browser(), 1.0);
    navigate(browser(), server_->login_url());
    EXPECT_EQ(wait_until_ready_at_location(browser(), [](const std::string& u) {
                  return u.find(FakePlatformServer::LOGIN_PATH) != std::string::npos;
              }, 5.0),
              server_->login_url());
    navigate_with_location(browser(), server_->trade_url());
    const auto url = wait_until_location_matches(browser(), [](const std::string& u) {
        return u.find(FakePlatformServer::TRADE_PATH) != std::string::npos;
    }, 5.0);
    // The predicate accepts any address that contains the trade path, so the returned address is
    // compared in full as well.
    EXPECT_EQ(url, server_->trade_url());
    refresh(browser());
    wait_for_body(browser(), 5.0);
    set_page_load_timeout(browser(), 30);
    stop_loading(browser());
    EXPECT_EQ(current_url(browser()), server_->trade_url());
}

TEST_F(NavigationTest, TradeConfigurationReadinessIsBoundedAndFalseWhenNotReady) {
    load_fake_platform(*tab_, server_->trade_url());
    EXPECT_TRUE(wait_for_trade_configuration_ready(browser()));
    // The first call saw the controls present; this reset takes them away on the page already
    // loaded, so only their absence can turn the answer to false.
    call_platform(*tab_, "reset", Json::array({{{"missing", {"trade_controls"}}}}));
    const auto start = Clock::now();
    EXPECT_FALSE(wait_for_trade_configuration_ready(browser()));
    const auto spent = Clock::now() - start;
    // The lower bound shows that the wait keeps looking for about a second before it answers
    // false. The upper one leaves room for a slow machine and still catches a wait that does not
    // end.
    EXPECT_GE(spent, std::chrono::milliseconds(950));
    EXPECT_LT(spent, std::chrono::milliseconds(2500));
}

TEST_F(NavigationTest, DefaultAmountIsTypedThenCommitted) {
    // Starting from 25.00 makes sure that the 1.00 read below was typed by set_default_amount and
    // was not there already.
    call_platform(*tab_, "reset", Json::array({{{"amountText", "25.00"}}}));
    set_default_amount(browser());
    EXPECT_EQ(tab_->evaluate("document.querySelector('.value__val input').value").get<std::string>(), "1.00");
    EXPECT_GE(call_platform(*tab_, "clicks", Json::array({"estimated_profit_percent"})).get<int>(), 1);
    commit_trade_amount(browser());
    // Clicks add up from the reset on, so the count must grow from at least 1 to at least 2:
    // commit_trade_amount makes a click of its own.
    EXPECT_GE(call_platform(*tab_, "clicks", Json::array({"estimated_profit_percent"})).get<int>(), 2);
    // The click reports false when it was not made and nullopt otherwise, so the check is for
    // anything but false, not for true.
    EXPECT_NE(click_call(browser()), std::optional<bool>(false));
    EXPECT_EQ(call_platform(*tab_, "clicks", Json::array({"call_button"})).get<int>(), 1);
}

TEST_F(NavigationTest, DefaultAmountClicksNothingWhenTheStakeInputIsMissing) {
    call_platform(*tab_, "reset", Json::array({{{"missing", {"amount_input"}}}}));
    EXPECT_THROW(set_default_amount(browser()), BrowserAutomationError);
    // No click means that the failure came before the commit step, so an amount that was never
    // typed is not committed.
    EXPECT_EQ(call_platform(*tab_, "clicks", Json::array({"estimated_profit_percent"})).get<int>(), 0);
}

}  // namespace
}  // namespace varnix::test
