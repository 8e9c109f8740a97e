// The demo-page guard against the real browser on the fake platform: the target page passes as it
// is, another page of the host is left for the target, and an unreachable target refuses the order.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <string>

#include "browser/pageclient/page_client_component.hpp"
#include "foundation/app_errors.hpp"
#include "foundation/test_scaffold.hpp"
#include "page/navigation.hpp"
#include "page/page_components.hpp"
#include "platform/environment.hpp"
#include "tests/fake_platform/fake_platform_suite.hpp"
#include "trading/tradeworks/stake_entry.hpp"
#include "window/gui_runtime_flow.hpp"
#include "window/test_window_host.hpp"
#include "window/trading_gui.hpp"

VARNIX_CHROMIUM_ENVIRONMENT();

namespace varnix::test {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempFolder;

class DemoMode : public FakePlatformSuite {
protected:
    void SetUp() override {
        FakePlatformSuite::SetUp();
        PageComponents components;
        components.client = make_page_client_component();
        register_page_components(components);
        // The test browser belongs to the binary: the window only borrows it.
        gui = std::make_shared<TradingGUI>(host, std::shared_ptr<BrowserSession>(&browser(), [](BrowserSession*) {}),
                                           "sova");
        gui->demo_target = TargetSite(server_->trade_url(), server_->trade_url());
    }
    void TearDown() override {
        server_->set_trade_page_unreachable(false);
        gui.reset();
        register_page_components(PageComponents{});
    }
    // An order as placement makes it: only after the guard said yes.
    void place_call() {
        if (enforce_demo_trade_mode(*gui)) enter_trade(browser(), "call");
    }

    TempFolder data;
    ScopedEnv data_root{"VARNIX_APP_DATA_DIR", data.path().string()};
    ScopedEnv bot_type_env{"BOT_TYPE", std::nullopt};
    TestWindowHost host;
    std::shared_ptr<TradingGUI> gui;
};

TEST_F(DemoMode, OnTheTargetPageNothingMovesWithOrWithoutTheTrailingSlash) {
    // The page as served, against a target written with and without its trailing slash.
    const std::string page = server_->trade_url();
    std::string other_form = page;
    if (other_form.ends_with('/')) {
        other_form.pop_back();
    } else {
        other_form.push_back('/');
    }
    for (const std::string& target : {page, other_form}) {
        gui->demo_target = TargetSite(target, target);
        EXPECT_TRUE(enforce_demo_trade_mode(*gui)) << target;
        EXPECT_EQ(current_url(browser()), page);
    }
    EXPECT_EQ(gui->bot_type, "demo");
    EXPECT_EQ(environment_variable("BOT_TYPE"), "demo");
}

TEST_F(DemoMode, AnotherPathOfTheHostIsLeftForTheTarget) {
    load_fake_platform(*tab_, server_->url(FakePlatformServer::OTHER_TRADE_PATH));
    EXPECT_EQ(gui->bot_type, "real");
    EXPECT_TRUE(enforce_demo_trade_mode(*gui));
    EXPECT_TRUE(gui->demo_target.is_page_url(current_url(browser())));
    EXPECT_EQ(gui->bot_type, "demo");
    EXPECT_EQ(environment_variable("BOT_TYPE"), "demo");
}

TEST_F(DemoMode, AnUnreachableTargetRefusesTheOrderWithItsCause) {
    load_fake_platform(*tab_, server_->url(FakePlatformServer::OTHER_TRADE_PATH));
    server_->set_trade_page_unreachable(true);
    try {
        place_call();
        FAIL() << "the order went out";
    } catch (const VarnixRuntimeError& error) {
        EXPECT_STREQ(error.what(), DEMO_REFUSAL_MESSAGE);
        ASSERT_TRUE(error.cause);
        EXPECT_THROW(std::rethrow_exception(error.cause), BrowserTimeoutError);
    }
    EXPECT_TRUE(server_->account().ledger().empty());
    EXPECT_EQ(gui->bot_type, "real");
    EXPECT_EQ(environment_variable("BOT_TYPE"), "real");
}

TEST_F(DemoMode, AnOrderFromTheOtherPageIsRecordedWithItsUrl) {
    // What the guard protects against: the other page takes orders too.
    const std::string other = server_->url(FakePlatformServer::OTHER_TRADE_PATH);
    load_fake_platform(*tab_, other);
    enter_trade(browser(), "call");
    for (int i = 0; i < 200 && server_->account().ledger().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(server_->account().ledger().size(), 1u);
    EXPECT_EQ(server_->account().ledger()[0].page_url, other);
}

}  // namespace
}  // namespace varnix::test
