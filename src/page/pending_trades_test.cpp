// The Pending trades and Trades section moves: refusals with the real block reason, the click-once
// rule against a scripted page state, and the Trades section on the fake platform.
#include "page/pending_trades.hpp"

#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "foundation/app_errors.hpp"
#include "page/page_test_components.hpp"
#include "page/view_ownership.hpp"
#include "tests/fake_platform/fake_platform_suite.hpp"

namespace varnix::test {
namespace {

using Json = nlohmann::ordered_json;

class PendingTradesTest : public FakePlatformSuite {
protected:
    void SetUp() override {
        FakePlatformSuite::SetUp();
        components_ = real_components();
        register_page_components(components_);
        call_platform(*tab_, "reset", Json::array({{{"tradesTab", "closed"}, {"tradesOpen", true}, {"feed", "paused"}}}));
    }
    // The page states the state script reports in turn (the last repeats); clicks are recorded.
    void script_states(std::vector<Json> states) {
        auto client = std::make_shared<PageClientComponent>(*components_.client);
        client->execute = [this, states](BrowserSession&, std::string_view, const Json&) {
            const auto& state = states.at(std::min(runs_, states.size() - 1));
            ++runs_;
            if (state == "throw")
                throw BrowserAutomationError("Unable to execute Varnix page JavaScript.");
            return state;
        };
        client->click_when_ready = [this](BrowserSession&, std::string_view name, double) {
            clicked_.emplace_back(name);
        };
        components_.client = client;
        register_page_components(components_);
    }
    BrowserSession& browser() { return ChromiumEnvironment::browser(); }
    int clicks(const char* control) { return call_platform(*tab_, "clicks", Json::array({control})).get<int>(); }
    PageComponents components_;
    std::size_t runs_ = 0;
    std::vector<std::string> clicked_;
};

TEST_F(PendingTradesTest, RefusalReportsTheActualBlockReason) {
    for (bool validation : {false, true}) {
        SCOPED_TRACE(validation ? "closed validation" : "busy view");
        ViewHeldElsewhere held(browser(), validation);
        const auto refused = open_pending_trades_by_asset_price(browser());
        const bool restored = restore_trades_section(browser());
        held.release();
        EXPECT_EQ(refused, (Json{{"activeTabId", nullptr},
                                 {"view_owned_by_closed_validation", validation},
                                 {"view_access_block_reason", validation ? CLOSED_VALIDATION_VIEW_OWNED
                                                                         : TRADE_VIEW_ACCESS_BUSY}}));
        EXPECT_FALSE(restored);
    }
    EXPECT_EQ(clicks("trades_item"), 0);
}

TEST_F(PendingTradesTest, EachControlIsClickedAtMostOnce) {
    const Json inactive = {{"pendingFound", true}, {"pendingActive", false}, {"byPriceTabFound", false},
                           {"byPriceTabActive", false}, {"activeTabId", "closed-trades-tab"}};
    const Json pending = {{"pendingFound", true}, {"pendingActive", true}, {"byPriceTabFound", true},
                          {"byPriceTabActive", false}, {"activeTabId", "pending-trades_by-time-tab"}};
    script_states({inactive, inactive, pending, pending, pending});
    const auto last = open_pending_trades_by_asset_price(browser(), 0.4, 0.01);
    EXPECT_EQ(clicked_, (std::vector<std::string>{"pending_trades_navigation", "pending_by_price_tab"}));
    EXPECT_EQ(last["activeTabId"], "pending-trades_by-time-tab");
    EXPECT_GT(runs_, 5u);

    // The inactive Pending item's tab id is not reported as the Pending tab.
    runs_ = 0;
    clicked_.clear();
    script_states({inactive});
    EXPECT_TRUE(open_pending_trades_by_asset_price(browser(), 0.05)["activeTabId"].is_null());
}

TEST_F(PendingTradesTest, ActiveByPriceTabReturnsAtOnceAndAFailedScriptGivesTheStart) {
    const Json ready = {{"pendingFound", true}, {"pendingActive", true}, {"byPriceTabFound", true},
                        {"byPriceTabActive", true}, {"activeTabId", "pending-trades_by-price-tab"}};
    script_states({ready});
    EXPECT_EQ(open_pending_trades_by_asset_price(browser(), 5.0), ready);
    EXPECT_EQ(runs_, 1u);
    EXPECT_TRUE(clicked_.empty());

    runs_ = 0;
    script_states({"throw"});
    EXPECT_EQ(open_pending_trades_by_asset_price(browser()),
              (Json{{"pendingFound", false}, {"byPriceTabFound", false}, {"activeTabId", nullptr}}));
    EXPECT_FALSE(restore_trades_section(browser()));
}

TEST_F(PendingTradesTest, TradesSectionReopenedOnlyWhenClosed) {
    EXPECT_TRUE(restore_trades_section(browser()));
    EXPECT_EQ(clicks("trades_item"), 0);

    call_platform(*tab_, "reset", Json::array({{{"tradesOpen", false}, {"feed", "paused"}}}));
    EXPECT_TRUE(restore_trades_section(browser()));
    EXPECT_EQ(clicks("trades_item"), 1);
    EXPECT_EQ(call_platform(*tab_, "state")["trades"]["open"], true);

    call_platform(*tab_, "reset", Json::array({{{"missing", {"trades_item"}}, {"feed", "paused"}}}));
    EXPECT_FALSE(restore_trades_section(browser()));
    EXPECT_EQ(clicks("trades_item"), 0);
}

TEST_F(PendingTradesTest, PendingItemClickedOnceOnThePage) {
    // A limit a loaded machine cannot outrun; the page has no by-price tab, so the wait runs out.
    const auto last = open_pending_trades_by_asset_price(browser(), 5.0);
    EXPECT_EQ(clicks("pending_item"), 1);
    EXPECT_EQ(last["pendingFound"], true);
    EXPECT_EQ(last["pendingActive"], true);
    EXPECT_EQ(last["byPriceTabFound"], false);  // the fake platform has no Pending panel
}

}  // namespace
}  // namespace varnix::test
