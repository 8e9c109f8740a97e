// The fake platform against the program's selector table, in one headless Chromium.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "page/selectors.hpp"
#include "tests/fake_platform/fake_platform_server.hpp"
#include "tests/fake_platform/fake_platform_suite.hpp"
#include "tests/support/chromium_environment.hpp"

VARNIX_CHROMIUM_ENVIRONMENT();

namespace varnix::test {
namespace {

using Json = nlohmann::ordered_json;

// Rows the page does not imitate yet; the page backends that need them add them.
const std::set<std::string> NOT_YET_COVERED = {
    "timeframe_option",      "manual_time_rows",        "manual_time_input",
    "manual_time_row",       "manual_time_increment",   "manual_time_decrement",
    "pending_by_price_tab",  "pending_active_tab",
};

// Rows applied inside an element that another row finds, with the label they take ("" for none).
const std::map<std::string, std::pair<std::string, std::string>> IN_CONTEXT = {
    {"closed_trade_popup_label_xpath", {"closed_trade_popup", "Payout"}},
    {"closed_trade_popup_value_xpath", {"closed_trade_popup_label", ""}},
    {"trade_finance_columns_xpath", {"trade_finance_row_xpath", ""}},
};

// Rows of the other sidebar variant ("nav.right-sidebar" instead of a nav inside the sidebar).
const std::set<std::string> NAV_ELEMENT_VARIANT = {"right_sidebar_navigation_element"};
const std::set<std::string> SHOWN_VARIANT_ONLY = {"right_sidebar_shown", "right_sidebar_navigation",
                                                  "javascript_right_sidebar_navigation"};

class FakePlatformTest : public FakePlatformSuite {
protected:

    // Whether the text matches in the document: CSS through querySelector, XPath through
    // document.evaluate, the way the browser core applies them.
    bool resolves(const std::string& text, bool xpath) {
        const auto result = tab_->call_function(
            "(text, xpath) => xpath"
            " ? document.evaluate(text, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue !== null"
            " : document.querySelector(text) !== null",
            {text, Json(xpath)});
        return result.value == true;
    }

    bool resolves(std::string_view name) { return resolves(selector(name), selector_kind(name) == "xpath"); }

    // Whether the XPath `text` matches inside the first element of the row `context`.
    bool resolves_in(std::string_view context, const std::string& text) {
        const auto result = tab_->call_function(
            "(contextText, contextXpath, text) => {"
            " const root = contextXpath"
            "   ? document.evaluate(contextText, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue"
            "   : document.querySelector(contextText);"
            " return root !== null &&"
            "   document.evaluate(text, root, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue !== null; }",
            {selector(context), Json(selector_kind(context) == "xpath"), text});
        return result.value == true;
    }

    std::optional<cdp::Element> find(std::string_view name) {
        const std::string text = selector(name);
        return tab_->find_first(selector_kind(name) == "xpath" ? cdp::Locator::xpath(text) : cdp::Locator::css(text));
    }

    std::string text_of(std::string_view name) {
        const auto element = find(name);
        return element ? element->text() : "<missing>";
    }

    // Every element the page can show at once: overlays, notifications, open menus.
    void show_everything() {
        call("reset", Json::array({{{"overlays", call("overlayKinds")},
                                    {"goodJob", true},
                                    {"assetPanelOpen", true},
                                    {"assetCategory", "currency"},
                                    {"chartSquareOpen", true}}}));
        call("showNotification", Json::array({"Plain notice"}));
        call("addClosedTrade", Json::array({Json::object()}));
        call("showTradeClosedPopup", Json::array({{{"payout", 1.92}, {"profit", 0.92}, {"lifetimeMs", 0}}}));
    }

};


TEST_F(FakePlatformTest, EverySelectorThePageCoversResolves) {
    show_everything();
    std::size_t checked = 0;
    for (const auto& row : SELECTORS) {
        const std::string name(row.name);
        SCOPED_TRACE(name);
        if (NOT_YET_COVERED.contains(name)) {
            // Keeps the list honest: a row the page starts to cover must leave it.
            if (!is_parameterized_selector(name) && !is_context_relative_selector(name)) {
                EXPECT_FALSE(resolves(name));
            }
            continue;
        }
        if (NAV_ELEMENT_VARIANT.contains(name)) continue;
        if (const auto in_context = IN_CONTEXT.find(name); in_context != IN_CONTEXT.end()) {
            const auto& [context, label] = in_context->second;
            EXPECT_TRUE(resolves_in(context, label.empty() ? selector(name) : fill_label_placeholder(name, label)));
            ++checked;
            continue;
        }
        if (is_parameterized_selector(name)) {
            EXPECT_TRUE(resolves(fill_label_placeholder(name, "opened"), true));
            EXPECT_TRUE(resolves(fill_label_placeholder(name, "Closed"), true));
        } else {
            EXPECT_TRUE(resolves(name));
        }
        ++checked;
    }
    EXPECT_EQ(checked, SELECTORS.size() - NOT_YET_COVERED.size() - NAV_ELEMENT_VARIANT.size());

    call("setSidebarVariant", Json::array({"nav-element"}));
    for (const auto& name : NAV_ELEMENT_VARIANT) EXPECT_TRUE(resolves(name)) << name;
    for (const auto* name : {"right_sidebar", "sidebar_interactive_item", "sidebar_click_target", "trades_navigation"})
        EXPECT_TRUE(resolves(name)) << name;
    for (const auto& name : SHOWN_VARIANT_ONLY) EXPECT_FALSE(resolves(name)) << name;
}

TEST_F(FakePlatformTest, DefaultPageIsInTheDefaultTradingState) {
    EXPECT_EQ(text_of("trade_time_value"), "00:01:00");
    const auto titles = tab_->evaluate("Array.from(document.querySelectorAll('.block__title'), (e) => e.textContent)");
    EXPECT_EQ(titles, nlohmann::json::array({"Time", "Amount", "Payout"}));
    EXPECT_EQ(find("fast_trading_button")->attribute("class"), "buttons__fast-trading");
    EXPECT_EQ(tab_->evaluate("document.querySelector('.buttons__fast-trading').innerHTML.includes('%')"), false);
    EXPECT_EQ(find("active_trade_tab")->attribute("id"), "closed-trades-tab");
    EXPECT_TRUE(resolves("amount_currency_usd"));
    EXPECT_EQ(text_of("trade_payout_percentage"), "+92%");
    EXPECT_EQ(call("overlayCount"), 0);
}

TEST_F(FakePlatformTest, ClicksLeaveTheWrongModesAndRebuildThePanel) {
    call("reset", Json::array({{{"percentageMode", true},
                                {"amountMode", "percent"},
                                {"timeMode", "clock"},
                                {"tradesTab", "closed"}}}));
    EXPECT_EQ(tab_->evaluate("document.querySelector('.buttons__fast-trading').innerHTML.includes('%')"), true);
    EXPECT_EQ(text_of("trade_control_title"), "Expiration time");
    EXPECT_FALSE(resolves("amount_currency_usd"));
    EXPECT_EQ(find("active_trade_tab")->attribute("id"), "closed-trades-tab");

    const auto before = find("fast_trading_button");
    ASSERT_TRUE(before && before->click(2.0));
    const auto connected = before->call_function("function () { return this.isConnected; }");
    EXPECT_EQ(connected.value, false) << "a mode change replaces the panel's elements";
    EXPECT_EQ(tab_->evaluate("document.querySelector('.buttons__fast-trading').innerHTML.includes('%')"), false);

    ASSERT_TRUE(find("amount_type_button")->click(2.0));
    EXPECT_EQ(tab_->evaluate("document.querySelector('.block--bet-amount .block__title').textContent"), "Amount");
    EXPECT_TRUE(resolves("amount_currency_usd"));

    ASSERT_TRUE(find("trade_control_wrapper")->click(2.0));
    EXPECT_EQ(text_of("trade_control_title"), "Time");

    const auto opened = tab_->find_first(cdp::Locator::xpath(fill_label_placeholder("trade_divider_tab_xpath", "opened")));
    ASSERT_TRUE(opened && opened->click(2.0));
    EXPECT_EQ(find("active_trade_tab")->attribute("id"), "opened-trades-tab");

    const auto input = find("amount_input");
    ASSERT_TRUE(input);
    input->input("1.00");
    ASSERT_TRUE(find("estimated_profit_percent")->click(2.0));
    const auto state = call("state");
    EXPECT_EQ(state["panel"]["amountText"], "1.00");
    EXPECT_EQ(state["panel"]["committedAmount"], 1);
    EXPECT_EQ(call("clicks", Json::array({"fast_trading_button"})), 1);
    EXPECT_EQ(call("clicks", Json::array({"estimated_profit_percent"})), 1);
}

TEST_F(FakePlatformTest, OverlaysAndNotificationsMatchWhatTheProgramRemoves) {
    EXPECT_EQ(call("showOverlay", Json::array({"lightbox"})), 4) << "background, wrapper, container, content";
    EXPECT_EQ(tab_->call_function("(list) => document.querySelectorAll(list).length", {selector("dismissible_overlays")}).value, 4);
    EXPECT_EQ(tab_->evaluate("document.body.classList.contains('mfp-ready') && document.body.style.overflow"), "hidden");
    for (const auto& kind : call("overlayKinds")) {
        if (kind == "lightbox") continue;
        EXPECT_EQ(call("showOverlay", Json::array({kind})), 1) << kind;
    }

    // Notifications sit below the modal layers; a fresh page shows them unobstructed.
    call("reset");
    EXPECT_EQ(call("showGoodJob"), 1);
    const auto notification = find("good_job_notification");
    ASSERT_TRUE(notification);
    const auto close = notification->find_first(cdp::Locator::css(selector("notification_close")));
    ASSERT_TRUE(close && close->click(2.0));
    EXPECT_FALSE(resolves("good_job_notification")) << "the page's own close handling removes it";

    call("showGoodJob", Json::array({{{"close", false}}}));
    EXPECT_TRUE(find("good_job_notification"));
    EXPECT_FALSE(resolves("notification_close"));
    EXPECT_EQ(call("visibleGoodJobCount"), 1);
}

TEST_F(FakePlatformTest, LoginPageHasALoginUrl) {
    EXPECT_EQ(tab_->url().find("login"), std::string::npos);
    const auto shown = call("showLogin").get<std::string>();
    EXPECT_NE(tab_->url().find("login"), std::string::npos) << shown;
    EXPECT_FALSE(find("trade_control_block")->is_displayed()) << "the trading page is out of view";
    call("hideLogin");
    EXPECT_EQ(tab_->url().find("login"), std::string::npos);

    ASSERT_TRUE(tab_->get(server_->login_url()));
    EXPECT_NE(tab_->url().find("/en/login"), std::string::npos);
    EXPECT_EQ(tab_->evaluate("document.querySelector('.login-form__title').textContent"), "Sign in");
}

TEST_F(FakePlatformTest, PriceFeedIsSeededAndReachableThroughTheChartStore) {
    auto prices_after = [&](int seed) {
        call("reset", Json::array({{{"seed", seed}}}));
        return call("tickFeed", Json::array({5}));
    };
    const auto first = prices_after(7);
    EXPECT_EQ(prices_after(7), first);
    EXPECT_NE(prices_after(8), first);

    call("setPrice", Json::array({"EURUSD", 1.23456}));
    // The walk a market-data read makes: canvas -> component-tree node -> store -> quote.
    const auto quote = tab_->evaluate(R"JS((() => {
        const canvas = document.querySelector('canvas.layer.plot');
        const key = Object.keys(canvas).find((name) => name.startsWith('__reactFiber$'));
        let node = canvas[key];
        for (let depth = 0; node && depth < 40; depth += 1, node = node.return) {
          const value = node.memoizedProps && node.memoizedProps.value;
          if (value && value.store && typeof value.store.getState === 'function') {
            const state = value.store.getState();
            const chart = state.chartSettings.chartById[canvas.closest('.chart-container').id];
            return state.quotes.bySymbol[chart.symbol];
          }
        }
        return null;
      })())JS");
    ASSERT_TRUE(quote.is_object()) << quote.dump();
    EXPECT_EQ(quote["symbol"], "EURUSD");
    EXPECT_EQ(quote["price"], 1.23456);
    EXPECT_TRUE(quote["time"].is_number());
}

TEST_F(FakePlatformTest, ControlsCanBeMissingSlowOrInert) {
    call("setMissing", Json::array({"fast_trading_button"}));
    EXPECT_FALSE(resolves("fast_trading_button"));
    call("setMissing", Json::array({"fast_trading_button", false}));
    EXPECT_TRUE(resolves("fast_trading_button"));

    call("delayControl", Json::array({"trade_controls", 300}));
    EXPECT_FALSE(resolves("trade_control_block"));
    EXPECT_TRUE(tab_->find_first(cdp::Locator::css(selector("trade_control_block")), 5.0)) << "appears after the delay";

    call("reset", Json::array({{{"tradesTab", "closed"}, {"inert", Json::array({"opened_tab"})}}}));
    const auto opened = tab_->find_first(cdp::Locator::xpath(fill_label_placeholder("trade_divider_tab_xpath", "opened")));
    ASSERT_TRUE(opened && opened->click(2.0));
    EXPECT_EQ(find("active_trade_tab")->attribute("id"), "closed-trades-tab");
    EXPECT_EQ(call("clicks", Json::array({"opened_tab"})), 1);

    call("reset", Json::array({{{"missing", Json::array({"chart_square_item"})}}}));
    ASSERT_TRUE(find("chart_square")->click(2.0));
    EXPECT_FALSE(tab_->find_first(cdp::Locator::css(selector("chart_square_item")), 0.3));
}

TEST_F(FakePlatformTest, AssetPanelOpensOnItsCategoryAndClosesWithEscape) {
    ASSERT_TRUE(find("active_pair")->click(2.0));
    ASSERT_TRUE(find("currency_asset_tab")->click(2.0));
    const auto rows = tab_->find_all(cdp::Locator::css(selector("asset_list_item")));
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[1].find_first(cdp::Locator::css(selector("asset_label")))->text(), "GBP/USD");
    EXPECT_EQ(rows[1].find_first(cdp::Locator::css(selector("asset_payout")))->text(), "+90%");
    ASSERT_TRUE(rows[1].click(2.0));
    EXPECT_EQ(text_of("active_pair"), "GBP/USD");
    EXPECT_EQ(text_of("trade_payout_percentage"), "+90%");

    tab_->type({cdp::Key::Escape});
    EXPECT_FALSE(resolves("asset_list_item"));
    const auto events = call("events");
    std::vector<std::string> seen;
    for (const auto& event : events) seen.push_back(event["control"].get<std::string>());
    EXPECT_EQ(seen, (std::vector<std::string>{"active_pair", "currency_asset_tab", "asset_list_item", "Escape"}));
}

TEST_F(FakePlatformTest, XPathStringLiteralsReadBackUnchangedInTheBrowser) {
    for (const std::string text : {"opened", "", "it's", "say \"hi\"", "a'b\"c", "'\"", "''\"\"'", "x' or '1'='1"}) {
        const auto value = tab_->call_function(
            "(expression) => document.evaluate(expression, document, null, XPathResult.STRING_TYPE, null).stringValue",
            {"string(" + xpath_string_literal(text) + ")"});
        EXPECT_EQ(value.value, text) << xpath_string_literal(text);
    }
}

// Only site/ is served: the server's own sources beside it are not.
TEST_F(FakePlatformTest, ServerAnswersOnlyItsSite) {
    ASSERT_TRUE(tab_->get(server_->url("/js/core.js")));
    EXPECT_EQ(tab_->evaluate("document.contentType"), "text/javascript");
    for (const auto* path : {"/missing.html", "/fake_platform_server.cpp", "/README.md"}) {
        ASSERT_TRUE(tab_->get(server_->url(path))) << path;
        EXPECT_EQ(tab_->evaluate("document.body.innerText"), "not found") << path;
    }
    EXPECT_EQ(server_->trade_url().rfind("http://127.0.0.1:", 0), 0u);
}

}  // namespace
}  // namespace varnix::test
