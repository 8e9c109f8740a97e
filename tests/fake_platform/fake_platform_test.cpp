// The fake platform against the program's selector table, in one headless Chromium.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "browser/historyview/historyview.hpp"
#include "page/selectors.hpp"
#include "tests/fake_platform/fake_platform_server.hpp"
#include "tests/fake_platform/fake_platform_suite.hpp"
#include "tests/support/chromium_environment.hpp"

// Drives the simulated trading page in a browser tab and compares what the document shows with
// what the server's account records. A case arranges its state first, through page calls such as
// reset and configure or through the server's account, then acts with element clicks and reads
// back texts, page state and the ledger. An order travels from a button press on the page to the
// account on the server, and its settlement comes back as a balance, a card and a popup. These
// steps finish at different moments, so the cases poll for a result and use a fixed pause mainly
// to show that nothing further happens. The fixture looks elements up by their row names in the
// selector table, which ties the page to the same selectors the program uses.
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
// The main loop of the selector test does not skip these rows: they must resolve in the default
// variant and stop resolving once the page is switched to "nav-element".
const std::set<std::string> SHOWN_VARIANT_ONLY = {"right_sidebar_shown", "right_sidebar_navigation",
                                                  "javascript_right_sidebar_navigation"};

// Adds selector lookups, polling and order helpers to the suite, which supplies the tab, the
// server and the page calls. The lookups take a row name and let the table decide between CSS and
// XPath, so a row can change its kind without a change in the cases.
class FakePlatformTest : public FakePlatformSuite {
protected:

    // Whether the text matches in the document: CSS through querySelector, XPath through
    // document.evaluate, the way the browser core applies them.
    bool resolves(const std::string& text, bool xpath) {
        // The comparison with null happens inside the browser, so a plain boolean comes back and
        // no element handle has to be carried over or released.
        const auto result = tab_->call_function(
            "(text, xpath) => xpath"
            " ? document.evaluate(text, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue !== null"
            " : document.querySelector(text) !== null",
            {text, Json(xpath)});
        // The value is JSON, and comparing it with true makes a result of another type count as no
        // match.
        return result.value == true;
    }

    // The one-argument form takes a row name, the two-argument form takes raw selector text. A row
    // with placeholders has to be filled in first and go through the two-argument form.
    bool resolves(std::string_view name) { return resolves(selector(name), selector_kind(name) == "xpath"); }

    // Whether the XPath `text` matches inside the first element of the row `context`.
    bool resolves_in(std::string_view context, const std::string& text) {
        // A context that is not on the page gives false, the same answer as a text that does not
        // match inside it. The XPath is evaluated with the context element as its context node, so
        // it has to be a relative path: one starting with "//" would search the whole document.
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

    // Gives an empty optional when nothing matches. The element is a handle to one particular
    // node, so after a change that rebuilds part of the page it has to be looked up again.
    std::optional<cdp::Element> find(std::string_view name) {
        const std::string text = selector(name);
        return tab_->find_first(selector_kind(name) == "xpath" ? cdp::Locator::xpath(text) : cdp::Locator::css(text));
    }

    // The "<missing>" marker keeps an absent element apart from one whose text is empty, a
    // difference that matters where a case expects "" as the shown text.
    std::string text_of(std::string_view name) {
        const auto element = find(name);
        return element ? element->text() : "<missing>";
    }

    // Every element the page can show at once: overlays, notifications, open menus.
    void show_everything() {
        // The overlay kinds are asked of the page, so a kind added there is covered without a
        // change here. The braces matter: Json::array gets one element, and that element is a list
        // of key and value pairs, which becomes a single options object.
        call("reset", Json::array({{{"overlays", call("overlayKinds")},
                                    {"goodJob", true},
                                    {"assetPanelOpen", true},
                                    {"assetCategory", "currency"},
                                    {"chartSquareOpen", true}}}));
        call("showNotification", Json::array({"Plain notice"}));
        call("addClosedTrade", Json::array({Json::object()}));
        // These figures belong to a stake of 1 at 92%: 1.92 paid back, 0.92 of it profit. The
        // lifetime of 0 keeps the popup up while the whole selector table is walked.
        call("showTradeClosedPopup", Json::array({{{"payout", 1.92}, {"profit", 0.92}, {"lifetimeMs", 0}}}));
    }

    // Polls `condition` every 20 ms for up to `seconds`; gives whether it came to hold.
    template <class F>
    static bool eventually(F&& condition, double seconds = 5.0) {
        // The condition is tested before the clock, so it runs at least once even for a wait of
        // zero, and once more after a last sleep that crosses the deadline. The limit does not
        // interrupt a condition that is itself slow. The steady clock keeps the wait unaffected by
        // changes of the system time.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            if (condition()) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // This is the ledger as asked through the page, so it needs a page that can answer. Cases that
    // take the trading room down read server_->account().ledger() instead.
    Json ledger() { return call("ledger"); }
    // A failed ASSERT returns from this helper alone and the calling test runs on, which is why
    // the message names the button. The check of the element comes first, so a missing button is
    // reported as a failure and not dereferenced.
    void press(std::string_view button) {
        const auto element = find(button);
        ASSERT_TRUE(element && element->click(2.0)) << button;
    }
    // Presses and waits for the server to hold `orders` orders.
    void place(std::string_view button, std::size_t orders = 1) {
        // The number is the ledger's total and not the increase, so the second order of a case is
        // placed with 2. A press that fails does not stop this helper; it then shows a second
        // time, as a ledger that never reaches the number.
        press(button);
        ASSERT_TRUE(eventually([&] { return ledger().size() == orders; })) << ledger().dump();
    }
    // An index past the end gives false, so this can be polled before the order has arrived. An
    // open order has a null outcome, and settling replaces it with "win", "loss" or "draw".
    bool settled(std::size_t index = 0) {
        const auto entries = ledger();
        return entries.size() > index && !entries[index]["outcome"].is_null();
    }
    std::string balance_text() { return text_of("balance_value"); }
    // Compares the formatted text exactly, separators and cents included, and allows 3 seconds
    // because stake and payout reach the shown balance with a delay.
    bool balance_shows(const std::string& text) {
        return eventually([&] { return balance_text() == text; }, 3.0);
    }
};

// "HH:MM:SS" as seconds of the day.
int clock_seconds(const std::string& text) {
    // Reads fixed positions, so the hour needs both digits: "01:02:03" gives 3600 + 120 + 3 =
    // 3723. Text that is too short or has no digits at those places makes substr or stoi throw,
    // which fails the test.
    return std::stoi(text.substr(0, 2)) * 3600 + std::stoi(text.substr(3, 2)) * 60 + std::stoi(text.substr(6, 2));
}


// Sorts the rows of the table into those not covered yet, those of the other sidebar variant,
// those that need a context element, those with a label placeholder and plain ones. The final
// count shows that the exception lists still agree with the table.
TEST_F(FakePlatformTest, EverySelectorThePageCoversResolves) {
    show_everything();
    std::size_t checked = 0;
    for (const auto& row : SELECTORS) {
        const std::string name(row.name);
        SCOPED_TRACE(name);
        if (NOT_YET_COVERED.contains(name)) {
            // Keeps the list honest: a row the page starts to cover must leave it.
            if (!is_parameterized_selector(name) && !is_context_relative_selector(name)) {
                // A row with a placeholder or a context cannot be evaluated as it stands, so the
                // check that it is still absent is made for plain rows alone.
                EXPECT_FALSE(resolves(name));
            }
            continue;
        }
        // Skipped here because the page shows the default variant during this loop; these rows get
        // their check after the switch below.
        if (NAV_ELEMENT_VARIANT.contains(name)) continue;
        if (const auto in_context = IN_CONTEXT.find(name); in_context != IN_CONTEXT.end()) {
            const auto& [context, label] = in_context->second;
            // An empty label means that the row has no placeholder and its selector is used
            // unchanged. For a labelled row such as the popup's, "Payout" is filled in first and
            // the result is then searched for inside the context element.
            EXPECT_TRUE(resolves_in(context, label.empty() ? selector(name) : fill_label_placeholder(name, label)));
            ++checked;
            continue;
        }
        if (is_parameterized_selector(name)) {
            // Two different tabs are tried, one label in lower case and one capitalised. The
            // filled text is passed as XPath outright, since it is no longer a row that the table
            // could give a kind for.
            EXPECT_TRUE(resolves(fill_label_placeholder(name, "opened"), true));
            EXPECT_TRUE(resolves(fill_label_placeholder(name, "Closed"), true));
        } else {
            EXPECT_TRUE(resolves(name));
        }
        ++checked;
    }
    // With 50 rows in the table, 8 not covered and 1 of the other variant, 41 must have been
    // checked. If a listed name were renamed in the table, the loop would skip one row fewer and
    // count 42, so a stale entry in either list fails here.
    EXPECT_EQ(checked, SELECTORS.size() - NOT_YET_COVERED.size() - NAV_ELEMENT_VARIANT.size());

    call("setSidebarVariant", Json::array({"nav-element"}));
    for (const auto& name : NAV_ELEMENT_VARIANT) EXPECT_TRUE(resolves(name)) << name;
    // These rows are shared by both variants: the loop above found them in the default sidebar and
    // they have to resolve here as well.
    for (const auto* name : {"right_sidebar", "sidebar_interactive_item", "sidebar_click_target", "trades_navigation"})
        EXPECT_TRUE(resolves(name)) << name;
    for (const auto& name : SHOWN_VARIANT_ONLY) EXPECT_FALSE(resolves(name)) << name;
}

// Fixes the starting point the other cases build on when they pass no options: one minute, a stake
// in dollars, the closed tab active, a payout of 92% and no overlay.
TEST_F(FakePlatformTest, DefaultPageIsInTheDefaultTradingState) {
    EXPECT_EQ(text_of("trade_time_value"), "00:01:00");
    const auto titles = tab_->evaluate("Array.from(document.querySelectorAll('.block__title'), (e) => e.textContent)");
    EXPECT_EQ(titles, nlohmann::json::array({"Time", "Amount", "Payout"}));
    EXPECT_EQ(find("fast_trading_button")->attribute("class"), "buttons__fast-trading");
    // A "%" inside the button's markup is the sign of percentage mode. The next case turns that
    // mode on and expects the same expression to give true.
    EXPECT_EQ(tab_->evaluate("document.querySelector('.buttons__fast-trading').innerHTML.includes('%')"), false);
    EXPECT_EQ(find("active_trade_tab")->attribute("id"), "closed-trades-tab");
    EXPECT_TRUE(resolves("amount_currency_usd"));
    EXPECT_EQ(text_of("trade_payout_percentage"), "+92%");
    EXPECT_EQ(call("overlayCount"), 0);
}

// Starts with the panel in its unwanted modes and brings it back by clicks alone, the way the
// program has to.
TEST_F(FakePlatformTest, ClicksLeaveTheWrongModesAndRebuildThePanel) {
    call("reset", Json::array({{{"percentageMode", true},
                                {"amountMode", "percent"},
                                {"timeMode", "clock"},
                                {"tradesTab", "closed"}}}));
    EXPECT_EQ(tab_->evaluate("document.querySelector('.buttons__fast-trading').innerHTML.includes('%')"), true);
    EXPECT_EQ(text_of("trade_control_title"), "Expiration time");
    EXPECT_FALSE(resolves("amount_currency_usd"));
    EXPECT_EQ(find("active_trade_tab")->attribute("id"), "closed-trades-tab");

    // The handle is kept across the click on purpose: the isConnected check below needs the old
    // node, to show that it has been taken out of the document. The steps after it look their
    // elements up afresh for the same reason.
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

    // The tab row holds a label placeholder, so it cannot go through find() and is filled in and
    // searched for directly.
    const auto opened = tab_->find_first(cdp::Locator::xpath(fill_label_placeholder("trade_divider_tab_xpath", "opened")));
    ASSERT_TRUE(opened && opened->click(2.0));
    EXPECT_EQ(find("active_trade_tab")->attribute("id"), "opened-trades-tab");

    const auto input = find("amount_input");
    ASSERT_TRUE(input);
    input->input("1.00");
    // The click on another element ends the editing of the input before the state is read. The
    // page keeps two values: the typed text "1.00" as amountText and the number 1 as
    // committedAmount.
    ASSERT_TRUE(find("estimated_profit_percent")->click(2.0));
    const auto state = call("state");
    EXPECT_EQ(state["panel"]["amountText"], "1.00");
    EXPECT_EQ(state["panel"]["committedAmount"], 1);
    // The page counts clicks per control, so a count of 1 shows that the single click was neither
    // lost nor handled twice.
    EXPECT_EQ(call("clicks", Json::array({"fast_trading_button"})), 1);
    EXPECT_EQ(call("clicks", Json::array({"estimated_profit_percent"})), 1);
}

TEST_F(FakePlatformTest, OverlaysAndNotificationsMatchWhatTheProgramRemoves) {
    // The return value counts the elements that the overlay brought in. The lightbox has four
    // layers, and the program's own list of dismissible overlays must match all four, or a removal
    // would leave one behind.
    EXPECT_EQ(call("showOverlay", Json::array({"lightbox"})), 4) << "background, wrapper, container, content";
    EXPECT_EQ(tab_->call_function("(list) => document.querySelectorAll(list).length", {selector("dismissible_overlays")}).value, 4);
    // In JavaScript the && gives its right side when the class is present and false otherwise, so
    // one comparison with "hidden" checks both the class and the blocked scrolling.
    EXPECT_EQ(tab_->evaluate("document.body.classList.contains('mfp-ready') && document.body.style.overflow"), "hidden");
    for (const auto& kind : call("overlayKinds")) {
        // The lightbox was checked above with its four elements; the other kinds consist of one.
        if (kind == "lightbox") continue;
        EXPECT_EQ(call("showOverlay", Json::array({kind})), 1) << kind;
    }

    // Notifications sit below the modal layers; a fresh page shows them unobstructed.
    call("reset");
    EXPECT_EQ(call("showGoodJob"), 1);
    const auto notification = find("good_job_notification");
    ASSERT_TRUE(notification);
    // The close button is searched for inside the notification, so another notification's button
    // cannot be clicked by mistake.
    const auto close = notification->find_first(cdp::Locator::css(selector("notification_close")));
    ASSERT_TRUE(close && close->click(2.0));
    EXPECT_FALSE(resolves("good_job_notification")) << "the page's own close handling removes it";

    // A notification can also come without a close button. It still counts as visible, so code
    // that removes notifications cannot rely on finding the button.
    call("showGoodJob", Json::array({{{"close", false}}}));
    EXPECT_TRUE(find("good_job_notification"));
    EXPECT_FALSE(resolves("notification_close"));
    EXPECT_EQ(call("visibleGoodJobCount"), 1);
}

TEST_F(FakePlatformTest, LoginPageHasALoginUrl) {
    // Checked first, because the later checks look for "login" anywhere in the address and would
    // prove nothing if the trading address already contained it.
    EXPECT_EQ(tab_->url().find("login"), std::string::npos);
    const auto shown = call("showLogin").get<std::string>();
    EXPECT_NE(tab_->url().find("login"), std::string::npos) << shown;
    // The element is still in the document while the login view is shown, so finding it is not
    // enough and its visibility has to be asked for.
    EXPECT_FALSE(find("trade_control_block")->is_displayed()) << "the trading page is out of view";
    call("hideLogin");
    EXPECT_EQ(tab_->url().find("login"), std::string::npos);

    // The second half loads the login page as a document of its own, in contrast to the view that
    // showLogin puts over the trading page.
    ASSERT_TRUE(tab_->get(server_->login_url()));
    EXPECT_NE(tab_->url().find("/en/login"), std::string::npos);
    EXPECT_EQ(tab_->evaluate("document.querySelector('.login-form__title').textContent"), "Sign in");
}

TEST_F(FakePlatformTest, PriceFeedIsSeededAndReachableThroughTheChartStore) {
    auto prices_after = [&](int seed) {
        // The reset puts the prices back to their start as well as setting the seed, so two calls
        // with the same seed walk the same path. tickFeed gives the price after the last of the
        // five ticks.
        call("reset", Json::array({{{"seed", seed}}}));
        return call("tickFeed", Json::array({5}));
    };
    // Seed 7 runs twice before seed 8. The repeat shows that nothing is left over from the run
    // before, and the other seed shows that the number has an effect.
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
    // The walk gives null when no node within 40 steps above the canvas carries a store. React
    // appends a random suffix to its property name, so the key is found by prefix. The symbol
    // comes from the chart whose id the canvas's container has, not from the active pair.
    ASSERT_TRUE(quote.is_object()) << quote.dump();
    EXPECT_EQ(quote["symbol"], "EURUSD");
    EXPECT_EQ(quote["price"], 1.23456);
    EXPECT_TRUE(quote["time"].is_number());
}

TEST_F(FakePlatformTest, ControlsCanBeMissingSlowOrInert) {
    // With one argument the control is taken away; passing false as the second brings it back.
    call("setMissing", Json::array({"fast_trading_button"}));
    EXPECT_FALSE(resolves("fast_trading_button"));
    call("setMissing", Json::array({"fast_trading_button", false}));
    EXPECT_TRUE(resolves("fast_trading_button"));

    // The check right after this call has to run within the 300 ms, so it looks once without
    // waiting. The search after it waits up to 5 seconds for the block to come.
    call("delayControl", Json::array({"trade_controls", 300}));
    EXPECT_FALSE(resolves("trade_control_block"));
    EXPECT_TRUE(tab_->find_first(cdp::Locator::css(selector("trade_control_block")), 5.0)) << "appears after the delay";

    // An inert control receives its click and counts it but does not act: the closed tab stays
    // active while the count goes to 1. This differs from a missing control, which cannot be found
    // at all.
    call("reset", Json::array({{{"tradesTab", "closed"}, {"inert", Json::array({"opened_tab"})}}}));
    const auto opened = tab_->find_first(cdp::Locator::xpath(fill_label_placeholder("trade_divider_tab_xpath", "opened")));
    ASSERT_TRUE(opened && opened->click(2.0));
    EXPECT_EQ(find("active_trade_tab")->attribute("id"), "closed-trades-tab");
    EXPECT_EQ(call("clicks", Json::array({"opened_tab"})), 1);

    call("reset", Json::array({{{"missing", Json::array({"chart_square_item"})}}}));
    ASSERT_TRUE(find("chart_square")->click(2.0));
    // The short wait gives the menu time to open, so that the result means the item is missing and
    // not merely late.
    EXPECT_FALSE(tab_->find_first(cdp::Locator::css(selector("chart_square_item")), 0.3));
}

TEST_F(FakePlatformTest, AssetPanelOpensOnItsCategoryAndClosesWithEscape) {
    ASSERT_TRUE(find("active_pair")->click(2.0));
    ASSERT_TRUE(find("currency_asset_tab")->click(2.0));
    // The handles are taken after the category click, and label and payout are read inside the
    // second row, so that both belong to the same asset.
    const auto rows = tab_->find_all(cdp::Locator::css(selector("asset_list_item")));
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[1].find_first(cdp::Locator::css(selector("asset_label")))->text(), "GBP/USD");
    EXPECT_EQ(rows[1].find_first(cdp::Locator::css(selector("asset_payout")))->text(), "+90%");
    ASSERT_TRUE(rows[1].click(2.0));
    // One click on a row changes the pair in the header and the payout in the panel together:
    // GBP/USD pays 90%, where the default pair pays 92%.
    EXPECT_EQ(text_of("active_pair"), "GBP/USD");
    EXPECT_EQ(text_of("trade_payout_percentage"), "+90%");

    // The key goes to the tab and not to an element, so the page has to handle it wherever the
    // focus is.
    tab_->type({cdp::Key::Escape});
    EXPECT_FALSE(resolves("asset_list_item"));
    const auto events = call("events");
    std::vector<std::string> seen;
    for (const auto& event : events) seen.push_back(event["control"].get<std::string>());
    // Compares the whole list, so an additional click or a different order fails too. The key
    // press is recorded under its own name among the controls.
    EXPECT_EQ(seen, (std::vector<std::string>{"active_pair", "currency_asset_tab", "asset_list_item", "Escape"}));
}

TEST_F(FakePlatformTest, XPathStringLiteralsReadBackUnchangedInTheBrowser) {
    // XPath 1.0 has no escape character inside a string literal, so a text with both kinds of
    // quotes has to be put together from several pieces. The list covers no quotes, the empty
    // text, each kind alone, both mixed, and a text that would change the expression if its quote
    // ended the literal early.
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
        // The load itself succeeds for these paths, because the server answers with a page of its
        // own. The refusal is therefore read from the body text.
        ASSERT_TRUE(tab_->get(server_->url(path))) << path;
        EXPECT_EQ(tab_->evaluate("document.body.innerText"), "not found") << path;
    }
    // Searching backwards from position 0 can match at the very start alone, so this tests for a
    // prefix and leaves the port open.
    EXPECT_EQ(server_->trade_url().rfind("http://127.0.0.1:", 0), 0u);
}

// ---- orders, settlement and the account on the server ----

TEST_F(FakePlatformTest, PressPlacesOneOrderWithThePanelsAssetStakePayoutAndExpiry) {
    // The 400 ms leave room to read the balance between the order's arrival and the deduction.
    // Without that gap the first check below could meet the reduced balance.
    reset({{"durationSeconds", 30}, {"amountText", "12.50"}, {"tradesTab", "opened"}, {"deductionDelayMs", 400}});
    // Taken before the press, so it is a lower bound for the arrival time that the server writes
    // into the order.
    const auto before = FakePlatformAccount::now_ms();
    place("call_button");
    EXPECT_EQ(balance_text(), "10,000.00") << "the stake leaves the balance shortly after the press";
    EXPECT_TRUE(balance_shows("9,987.50"));

    const Json entry = ledger()[0];
    EXPECT_EQ(entry["asset"], "EUR/USD");
    EXPECT_EQ(entry["symbol"], "EURUSD");
    EXPECT_EQ(entry["direction"], "call");
    EXPECT_EQ(entry["stake"], 12.5);
    EXPECT_EQ(entry["expiry"], "00:00:30");
    EXPECT_EQ(entry["expirySeconds"], 30);
    EXPECT_EQ(entry["payoutPercent"], 92);
    // Order numbers start at 1001 after a reset, which lets the cases name exact numbers.
    EXPECT_EQ(entry["orderId"], 1001);
    EXPECT_TRUE(entry["outcome"].is_null());
    EXPECT_EQ(entry["pageUrl"], tab_->url());
    EXPECT_GE(entry["arrivedAt"].get<std::int64_t>(), before);

    // The same order through the server's own interface.
    const auto orders = server_->account().ledger();
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0].order_id, 1001);
    EXPECT_EQ(orders[0].page_url, tab_->url());
    EXPECT_EQ(orders[0].stake, 12.5);
    EXPECT_DOUBLE_EQ(server_->account().balance(), 9987.5);

    // The Opened card, as the program's readers see it.
    const Json finance = historyview::read_current_trade_finance(browser(), 2.0);
    // The stake of 12.50 at 92% gives a payout of 12.50 × 1.92 = 24 and a profit of 11.50. The
    // card drops the cents of a whole amount, hence "$24" beside "$11.50".
    EXPECT_EQ(finance, (Json{{"stake", "$12.50"}, {"payout", "$24"}, {"profit", "$11.50"}}));
    const Json card = historyview::read_expanded_trade_card(browser(), "opened", 3.0);
    EXPECT_EQ(card["order_id"], "1001");
    EXPECT_EQ(card["direction"], "Call");
    EXPECT_EQ(card["timeframe"], "00:00:30");
    EXPECT_EQ(card["open_price"], "1.08421");

    // Another press, on put, on another asset: a second order.
    call("configure", Json::array({{{"pair", "GBPUSD"}}}));
    // The pair was changed with configure, which keeps the account, so the first order is still in
    // the ledger and the total to wait for is 2.
    place("put_button", 2);
    const Json second = ledger()[1];
    EXPECT_EQ(second["asset"], "GBP/USD");
    EXPECT_EQ(second["direction"], "put");
    EXPECT_EQ(second["payoutPercent"], 90);
    EXPECT_EQ(second["orderId"], 1002);
    // The second stake of 12.50 comes off the balance the first order left: 9,987.50 − 12.50 =
    // 9,975.00.
    EXPECT_TRUE(balance_shows("9,975.00"));
}

TEST_F(FakePlatformTest, OrdersSettleAtExpiryByThePlatformsOwnPrice) {
    // The texts are compared with the balance and the Closed card as shown; the two numbers at the
    // end are what the popup reader gives after parsing.
    struct Case {
        const char* button;
        double close;
        const char* outcome;
        const char* balance;
        const char* payout;
        const char* profit;
        double popup_payout;
        double popup_profit;
    };
    // The orders open at 1.10000 with a stake of 10 at 92%. A win leaves 10,000 − 10 + 19.20 =
    // 10,009.20, a loss leaves 9,990, and a draw returns the stake. The draw needs a close equal
    // to the opening price, and the put rows mirror the call rows.
    const Case cases[] = {
        {"call_button", 1.10100, "win", "10,009.20", "$19.20", "$9.20", 19.2, 9.2},
        {"call_button", 1.09900, "loss", "9,990.00", "$0", "-$10", 0, -10},
        {"call_button", 1.10000, "draw", "10,000.00", "$10", "$0", 10, 0},
        {"put_button", 1.10100, "loss", "9,990.00", "$0", "-$10", 0, -10},
        {"put_button", 1.09900, "win", "10,009.20", "$19.20", "$9.20", 19.2, 9.2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.button) + " " + c.outcome);
        // The popup stays until read: on a loaded machine the reads below can outlast its 5 s.
        reset({{"durationSeconds", 1}, {"amountText", "10"}, {"deductionDelayMs", 0}, {"popupLifetimeMs", 0}});
        // Has to come before the press, since the order takes its opening price from the current
        // quote.
        call("setPrice", Json::array({"EURUSD", 1.1}));
        // The quote moves to the closing price as the page takes the order in, in the same task:
        // the settlement at its expiry always comes after, however late this test looks again.
        eval("(price) => { const stop = FakePlatform.store.subscribe((state) => {"
             " if (state.trades.opened.length === 0) return;"
             " stop(); FakePlatform.setPrice('EURUSD', price); }); return true; }",
             {Json(c.close)});
        // Armed before the press so that it is in place when the popup appears. The popup is read
        // both directly and from this capture at the end of the loop.
        ASSERT_TRUE(historyview::arm_closed_trade_popup_capture(browser()));
        const auto broker_clock = [&] { return clock_seconds(tab_->evaluate("FakePlatform.brokerClockText()")); };
        // The broker clock is read from the page before the press and after the arrival. The
        // opening time on the card must lie between the two readings, and the machine's own clock
        // plays no part in it.
        const int clock_before = broker_clock();
        place(c.button);
        const int clock_after = broker_clock();
        ASSERT_TRUE(eventually([&] { return settled(); }, 4.0));
        const Json entry = ledger()[0];
        EXPECT_EQ(entry["outcome"], c.outcome);
        EXPECT_EQ(entry["closingPrice"], c.close);
        EXPECT_TRUE(balance_shows(c.balance));

        const Json card = historyview::read_expanded_trade_card(browser(), "closed", 3.0);
        EXPECT_EQ(card["order_id"], "1001");
        EXPECT_EQ(card["asset"], "EUR/USD");
        EXPECT_EQ(card["payout_percent"], "+92%");
        EXPECT_EQ(card["stake"], "$10");
        EXPECT_EQ(card["displayed_payout"], c.payout);
        EXPECT_EQ(card["displayed_profit"], c.profit);
        EXPECT_EQ(card["timeframe"], "00:00:01");
        EXPECT_EQ(card["open_price"], "1.10000");
        char closing[16];
        // The card shows prices with five decimals, so 1.101 has to become "1.10100" before the
        // comparison.
        std::snprintf(closing, sizeof closing, "%.5f", c.close);
        EXPECT_EQ(card["closing_price"], closing);
        ASSERT_TRUE(card["open_time"].is_string() && card["closing_time"].is_string()) << card.dump();
        // Adding a day before the modulo carries the difference over midnight: opened at 23:59:59
        // and closed at 00:00:00 gives (0 − 86399 + 86400) % 86400 = 1.
        EXPECT_EQ((clock_seconds(card["closing_time"]) - clock_seconds(card["open_time"]) + 86400) % 86400, 1);
        EXPECT_LE((clock_seconds(card["open_time"]) - clock_before + 86400) % 86400,
                  (clock_after - clock_before + 86400) % 86400)
            << "opened on the broker clock between the press and the order's arrival";

        const Json popup = historyview::read_closed_trade_popup_finance(browser(), 2.0);
        EXPECT_EQ(popup, (Json{{"payout", c.popup_payout}, {"profit", c.popup_profit}}));
        EXPECT_EQ(historyview::read_captured_closed_trade_finance(browser())["payout"], c.popup_payout);
    }
}

TEST_F(FakePlatformTest, AccountLivesOnTheServerAcrossReloads) {
    reset({{"durationSeconds", 5}, {"amountText", "5"}, {"deductionDelayMs", 0}, {"tradesTab", "opened"}});
    // Added before the order, and the order below gets number 1002. The reload then has one trade
    // of each kind to bring back: one shown by hand and one really placed.
    call("addClosedTrade", Json::array({{{"stake", 3}, {"result", "loss"}}}));
    place("call_button");
    ASSERT_TRUE(balance_shows("9,995.00"));

    load_fake_platform(*tab_, server_->trade_url());
    Json state = call("state");
    // After the load nothing of the old document is left, so the balance, the open order and the
    // closed trade must all have come from the server.
    EXPECT_EQ(state["balance"], 9995);
    ASSERT_EQ(state["trades"]["opened"].size(), 1u);
    EXPECT_EQ(state["trades"]["opened"][0]["orderId"], 1002);
    ASSERT_EQ(state["trades"]["closed"].size(), 1u);
    EXPECT_EQ(state["trades"]["closed"][0]["stake"], 3);
    EXPECT_EQ(balance_text(), "9,995.00");

    // The reloaded page settles the order at its expiry (the price has not moved: a draw).
    ASSERT_TRUE(eventually([&] { return settled(); }, 8.0));
    EXPECT_EQ(ledger()[0]["outcome"], "draw");
    EXPECT_TRUE(balance_shows("10,000.00"));
    EXPECT_EQ(historyview::read_closed_trade_popup_finance(browser(), 2.0), (Json{{"payout", 5.0}, {"profit", 0.0}}));
    ASSERT_EQ(server_->account().ledger().size(), 1u) << "trades shown by hand stay out of the ledger";

    // The suite's fresh account for the next case, and the page's reset, start over.
    server_->account().reset(250);
    // The reset acts on the server, and a fresh load makes the page start from the new account.
    load_fake_platform(*tab_, server_->trade_url());
    EXPECT_EQ(balance_text(), "250.00");
    EXPECT_TRUE(ledger().empty());
}

// A user's pick of another pair on a page the test has no hand in (the program's own): it reaches
// the page once, as a click on the pair's row, and the panel pays that pair's payout.
TEST_F(FakePlatformTest, AUsersPickOfAnotherPairReachesThePageOnce) {
    // Loads the page plainly instead of resetting it, so the starting pair is whatever the served
    // page shows.
    load_fake_platform(*tab_, server_->trade_url());
    // The pair that is not active is picked, because picking the active one would change nothing
    // that could be observed.
    const std::string other = state()["assets"]["active"] == "GBPUSD" ? "EURUSD" : "GBPUSD";
    server_->account().choose_asset(other);
    ASSERT_TRUE(eventually([&] { return state()["assets"]["active"] == other; }));
    EXPECT_EQ(state()["panel"]["payoutPercent"], other == "GBPUSD" ? 90 : 92);
    // Picked once: a later pick on the page stays.
    const std::string back = other == "GBPUSD" ? "EURUSD" : "GBPUSD";
    eval("(symbol) => { FakePlatform.store.update((d) => FakePlatform.selectAsset(d, symbol)); return true; }", {back});
    // Long enough for the page to ask the server again. If the pick were still waiting there, it
    // would replace the pair chosen on the page in the meantime.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(state()["assets"]["active"], back);
}

// A user's click on the page's own amount-type button (the program's page): it reaches the page
// once and switches the Amount control between dollars and a share of the balance.
TEST_F(FakePlatformTest, AUsersPressOfTheAmountTypeButtonReachesThePageOnce) {
    load_fake_platform(*tab_, server_->trade_url());
    ASSERT_EQ(state()["panel"]["amountMode"], "usd");
    // The difference is what counts, so the case does not depend on clicks made earlier.
    const int before = clicks("amount_type_button");
    server_->account().press_amount_type_button();
    ASSERT_TRUE(eventually([&] { return state()["panel"]["amountMode"] == "percent"; }));
    // A second delivery of the same press would switch the mode back to dollars and raise the
    // count to before + 2.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(clicks("amount_type_button"), before + 1) << "pressed once, through the page's own button";
    // A new request on the server is a new press, so using up the first one does not block the
    // next.
    server_->account().press_amount_type_button();
    ASSERT_TRUE(eventually([&] { return state()["panel"]["amountMode"] == "usd"; }));
}

// A user's own order on the program's page (a click on its put button): it reaches the page once,
// as an order of the panel's pair, stake and expiry, marked in the ledger as placed by hand.
TEST_F(FakePlatformTest, AUsersPressOfAnOrderButtonPlacesOneOrderByHand) {
    load_fake_platform(*tab_, server_->trade_url());
    const int before = clicks("put_button");
    server_->account().press_order_button("put");
    ASSERT_TRUE(eventually([&] { return server_->account().ledger().size() == 1; }));
    // One order in the ledger is not yet proof of a single press. The pause gives a repeated one
    // time to arrive before the ledger is read again.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    const auto ledger = server_->account().ledger();
    ASSERT_EQ(ledger.size(), 1u) << "pressed more than once";
    EXPECT_EQ(ledger[0].direction, "put");
    EXPECT_TRUE(ledger[0].by_hand);
    // Compared with the page's state and not with a fixed number, since the expiry belongs to the
    // panel and was not set by this case.
    EXPECT_EQ(ledger[0].expiry_seconds, state()["panel"]["durationSeconds"]);
    EXPECT_EQ(clicks("put_button"), before + 1) << "pressed through the page's own button";
    // A press of the page's button from anywhere else is no order by hand.
    eval("() => { document.querySelector('.btn-call').click(); return true; }");
    // This click runs as a script in the page without a request through the account. It places an
    // order just the same, but without the mark.
    ASSERT_TRUE(eventually([&] { return server_->account().ledger().size() == 2; }));
    EXPECT_FALSE(server_->account().ledger()[1].by_hand);
}

// What the whole program meets without a test's hand in its page: the options the server serves
// every trading page with, a refresh the server asks for, and payouts the server sets.
TEST_F(FakePlatformTest, ServedPageOptionsReloadsAndPayoutsReachEveryPage) {
    const Json frames = Json::array({Json{{"label", "S3"}, {"seconds", 3}}, Json{{"label", "H1"}, {"seconds", 3600}}});
    server_->set_page_options(Json{{"timeframes", frames}, {"cardExpandMs", 900}});
    load_fake_platform(*tab_, server_->trade_url());
    EXPECT_EQ(state()["timeframe"]["options"], frames);
    EXPECT_EQ(eval("() => FakePlatform.cards.expandMs"), 900);
    // Clears the options for the loads that follow. The page already open keeps what it was served
    // with until the reload further down.
    server_->set_page_options(Json::object());

    // A page marked before the request is gone after it (the reload may come from the cache).
    const auto marked = [&] {
        // The marker on window lives as long as the document. Evaluating can throw while one
        // document replaces the other, and this then answers true, so that the wait for "not
        // marked" ends on an answer from a document and not on an error.
        try {
            return eval("() => document.documentElement.dataset.platformReady === 'true' && !!window.__mark") == true;
        } catch (const std::exception&) {
            return true;  // the old page is going
        }
    };
    eval("() => { window.__mark = true; return true; }");
    server_->account().request_page_reload();
    ASSERT_TRUE(eventually([&] { return !marked(); }));
    // The mark is also reported as gone while the new page is still starting, so readiness is
    // waited for separately before the page is marked again.
    ASSERT_TRUE(eventually([&] { return eval("() => document.documentElement.dataset.platformReady === 'true'") == true; }));
    eval("() => { window.__mark = true; return true; }");
    // A second reload within this pause would wipe the new mark.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(marked()) << "one refresh per request";
    EXPECT_EQ(state()["timeframe"]["options"].size(), 6u) << "the options served are gone";

    // The payout is set for the active pair, since the panel shows the payout of that pair alone.
    server_->account().set_asset_payout(state()["assets"]["active"].get<std::string>(), 71);
    EXPECT_TRUE(eventually([&] { return state()["panel"]["payoutPercent"] == 71; }));

    // The same page under another address: its orders carry it.
    server_->account().show_path_in_place(FakePlatformServer::OTHER_TRADE_PATH);
    ASSERT_TRUE(eventually([&] { return eval("() => location.pathname") == FakePlatformServer::OTHER_TRADE_PATH; }));
    // The mark from before is still there, so the address changed inside the same document.
    EXPECT_TRUE(marked()) << "no load";
    place("call_button");
    EXPECT_NE(ledger()[0]["pageUrl"].get<std::string>().find(FakePlatformServer::OTHER_TRADE_PATH), std::string::npos);

    // A press that moves the page itself: the order goes out from the new address, and the next
    // press stays where that one left the page.
    server_->account().change_path_at_next_press("/en/real-trade");
    // Confirms that the server holds the request before the pause and the press, because the press
    // has to meet it already in place.
    ASSERT_TRUE(eventually([&] { return call("account")["faults"]["nextPressPath"] == "/en/real-trade"; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the page's polls see it
    place("call_button", 2);
    EXPECT_EQ(eval("() => location.pathname"), "/en/real-trade");
    EXPECT_NE(ledger()[1]["pageUrl"].get<std::string>().find("/en/real-trade"), std::string::npos);
    // The request is gone from the server after one press, so a later press leaves the address
    // alone.
    EXPECT_TRUE(server_->account().faults().next_press_path == std::nullopt) << "used once";
}

TEST_F(FakePlatformTest, FaultsForceTheOutcomeDelayMoneyAndCardsAndSwallowAPress) {
    // A forced outcome wins whatever the price, and the closing price on the card agrees.
    reset({{"durationSeconds", 1}, {"amountText", "10"}, {"deductionDelayMs", 0}});
    // The forced result belongs to the next order alone and is consumed when that order settles.
    call("forceNextOutcome", Json::array({"win"}));
    place("put_button");
    ASSERT_TRUE(eventually([&] { return settled(); }, 4.0));
    EXPECT_EQ(ledger()[0]["outcome"], "win");
    // A put wins when the price falls, so the closing price lies one step of 0.00001 below the
    // opening price of 1.08421.
    EXPECT_EQ(historyview::read_expanded_trade_card(browser(), "closed", 3.0)["closing_price"], "1.08420");
    EXPECT_FALSE(call("account")["faults"]["nextOutcome"].is_string()) << "used once";

    // A delayed credit: settled, the balance still without the payout for a while.
    reset({{"durationSeconds", 1}, {"amountText", "10"}, {"deductionDelayMs", 0}, {"creditDelayMs", 1200},
           {"nextOutcome", "draw"}});
    place("call_button");
    ASSERT_TRUE(eventually([&] { return settled(); }, 4.0));
    // Read inside the 1200 ms of the credit delay: the stake of 10 is already off, and the draw
    // that returns it has not reached the balance.
    EXPECT_EQ(balance_text(), "9,990.00");
    EXPECT_TRUE(balance_shows("10,000.00"));

    // A delayed Closed card: settled and credited, the card (and its popup) come later.
    reset({{"durationSeconds", 1}, {"amountText", "10"}, {"deductionDelayMs", 0}, {"closedCardDelayMs", 1200},
           {"nextOutcome", "loss"}, {"tradesTab", "closed"}});
    place("call_button");
    ASSERT_TRUE(eventually([&] { return settled(); }, 4.0));
    // A ledger with an outcome does not mean that the card exists. Code that looks for the card
    // right after expiry has to expect an empty list for a while.
    EXPECT_EQ(call("state")["trades"]["closed"].size(), 0u);
    EXPECT_FALSE(historyview::has_closed_trade_popup(browser()));
    ASSERT_TRUE(eventually([&] { return call("state")["trades"]["closed"].size() == 1u; }, 3.0));
    EXPECT_EQ(historyview::read_closed_trade_popup_finance(browser(), 2.0), (Json{{"payout", 0.0}, {"profit", -10.0}}));

    // A delayed stake deduction.
    reset({{"durationSeconds", 60}, {"amountText", "10"}, {"deductionDelayMs", 1000}});
    place("call_button");
    // Half of the 1000 ms delay, so the stake is still in the balance at the read that follows,
    // although the order is already in the ledger.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(balance_text(), "10,000.00");
    EXPECT_TRUE(balance_shows("9,990.00"));

    // A press that places nothing, then one that does.
    reset({{"durationSeconds", 60}});
    call("ignoreNextPress");
    press("call_button");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(ledger().empty());
    // The click is counted although no order came of it, which sets an ignored press apart from
    // one that never reached the button.
    EXPECT_EQ(clicks("call_button"), 1);
    place("call_button");
    // The ignored press used up no order number.
    EXPECT_EQ(ledger()[0]["orderId"], 1001);
}

TEST_F(FakePlatformTest, DecimalCommaInputShowsACommaAndDropsATypedPoint) {
    reset({{"decimalComma", true}, {"durationSeconds", 60}});
    const auto input = find("amount_input");
    ASSERT_TRUE(input);
    // Looks the input up at each read, so that a rebuilt panel does not leave it with an old node.
    const auto value = [&] { return find("amount_input")->call_function("function () { return this.value; }").value; };
    EXPECT_EQ(value(), "1,00");
    // The point is dropped and the digits stay, so "12.50" becomes "1250", a hundred times the
    // stake that was meant. Whoever types into this input has to read it back and use the comma.
    input->input("12.50");
    EXPECT_EQ(value(), "1250");
    input->input("12,50");
    EXPECT_EQ(value(), "12,50");
    place("call_button");
    // The comma is a matter of the input alone: the order carries the number 12.5.
    EXPECT_EQ(ledger()[0]["stake"], 12.5);

    call("setDecimalCommaInput", Json::array({false}));
    find("amount_input")->input("7.25");
    EXPECT_EQ(value(), "7.25");

    // Switched on an already loaded page, the input shows the comma form at once.
    call("setDecimalCommaInput", Json::array({true}));
    // The 7.25 typed before is not carried over; the input goes back to its default amount.
    EXPECT_EQ(value(), "1,00");
}

// ---- the live market ----

TEST_F(FakePlatformTest, FeedWalksBySeedDriftAndVolatilityAndFollowsScripts) {
    // Resets before walking, so each call starts from the same opening price, and ticks one step
    // at a time to collect the prices on the way and not just the last.
    const auto walk = [&](Json settings, int steps) {
        reset({{"feedSettings", std::move(settings)}});
        Json prices = Json::array();
        for (int i = 0; i < steps; ++i) prices.push_back(call("tickFeed", Json::array({1})));
        return prices;
    };
    const Json seven = walk({{"seed", 7}}, 6);
    EXPECT_EQ(walk({{"seed", 7}}, 6), seven) << "the same seed, the same walk";
    EXPECT_NE(walk({{"seed", 8}}, 6), seven);
    // Without volatility the price moves by drift alone, which makes exact values possible.
    EXPECT_EQ(walk({{"volatility", 0}}, 3), (Json{1.08421, 1.08421, 1.08421}));
    // A drift of 0.001 adds about a thousandth per tick: 1.08421 × 1.001 = 1.08529, and the next
    // tick gives 1.08638. In the check below, the drift of −0.001 is set for one symbol: 1.08421 ×
    // 0.999 = 1.08313.
    EXPECT_EQ(walk({{"volatility", 0}, {"drift", 0.001}}, 2), (Json{1.08529, 1.08638}));
    EXPECT_EQ(walk({{"volatility", 0}, {"symbols", {{"EURUSD", {{"drift", -0.001}}}}}}, 1), (Json{1.08313}));

    // A script gives its prices one a tick, then the walk goes on from the last of them.
    reset({{"feedSettings", {{"volatility", 0}}}});
    // The result is the number of prices queued. One tick uses up 1.2 and leaves 2, the next two
    // ticks end on 1.19, and with volatility at 0 the walk then stays there.
    EXPECT_EQ(call("scriptFeed", Json::array({"EURUSD", {1.2, 1.21, 1.19}})), 3);
    EXPECT_EQ(call("tickFeed", Json::array({1})), 1.2);
    EXPECT_EQ(call("feedState")["scripted"], (Json{{"EURUSD", 2}}));
    EXPECT_EQ(call("tickFeed", Json::array({2})), 1.19);
    EXPECT_EQ(call("tickFeed", Json::array({1})), 1.19);
    EXPECT_EQ(call("state")["quotes"]["bySymbol"]["GBPUSD"]["price"], 1.26712) << "other symbols walk on";

    // Paused, nothing moves; running, ticks come every intervalMs and move meter and payout too.
    reset();
    const Json paused = call("feedState");
    EXPECT_EQ(paused["running"], false);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    // The sequence number rises with the ticks, so an unchanged number shows that none came during
    // the pause, even if a price had happened to stay the same.
    EXPECT_EQ(call("feedState")["sequence"], paused["sequence"]);
    EXPECT_EQ(text_of("market_meter_value"), "63%");
    call("startFeed", Json::array({{{"intervalMs", 40}, {"seed", 3}}}));
    // Collects the different texts seen while polling. The wait asks for 25 ticks, about one
    // second at 40 ms, and for at least three different values, so a meter that stands still
    // fails.
    std::set<std::string> meters;
    ASSERT_TRUE(eventually([&] {
        meters.insert(text_of("market_meter_value"));
        return call("feedState")["sequence"].get<int>() >= 25 && meters.size() >= 3;
    }, 5.0)) << "the meter moves with the market";
    call("stopFeed");
    const auto stopped = call("feedState")["sequence"];
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(call("feedState")["sequence"], stopped);
    // Read after the feed has stopped. While it runs, a tick could fall between reading the state
    // and reading the text, and the two would differ.
    const Json state = call("state");
    EXPECT_EQ(text_of("market_meter_value"), std::to_string(state["marketMeter"].get<int>()) + "%");
    const int payout = state["panel"]["payoutPercent"];
    EXPECT_TRUE(payout >= 88 && payout <= 92) << payout;
    EXPECT_EQ(text_of("trade_payout_percentage"), "+" + std::to_string(payout) + "%");
    // The asset row is in the document only with the panel open on its category, so it is opened
    // here to compare the row with the panel.
    call("configure", Json::array({{{"assetPanelOpen", true}, {"assetCategory", "currency"}}}));
    EXPECT_EQ(tab_->evaluate("document.querySelector('.alist__item--active .alist__payout').textContent"),
              "+" + std::to_string(payout) + "%")
        << "the asset row shows the same payout";
}

TEST_F(FakePlatformTest, ChartDrawsThePriceLineAndTheOpenPriceLabelReadsApart) {
    reset({{"feedSettings", {{"seed", 5}, {"volatility", 0.001}}}});
    // Counts the pixels that are strongly green and weak in red, leaving out the rightmost 70
    // columns. The image data has four bytes per pixel, so the loop steps by 4, with red at i and
    // green at i + 1.
    const auto line_pixels = [&] {
        return tab_->evaluate(R"JS((() => {
            const canvas = document.querySelector('canvas.layer.plot');
            const data = canvas.getContext('2d').getImageData(0, 0, canvas.width - 70, canvas.height).data;
            let count = 0;
            for (let i = 0; i < data.length; i += 4) if (data[i + 1] > 150 && data[i] < 100) count += 1;
            return count;
          })())JS").get<int>();
    };
    // Thirty ticks give the line enough points to run across the chart; the feed is otherwise
    // paused, so the price read below is the one drawn.
    call("tickFeed", Json::array({30}));
    EXPECT_GT(line_pixels(), 300) << "a line across the chart";
    const double price = call("state")["quotes"]["bySymbol"]["EURUSD"]["price"];
    char shown[32];
    std::snprintf(shown, sizeof shown, "Open price %.5f", price);
    EXPECT_EQ(tab_->evaluate("document.querySelector('.pending-price').textContent"), shown);
    // "Open price " is 11 characters long, so the rest is the bare price, and market_price has to
    // give that without the words.
    EXPECT_EQ(text_of("market_price"), std::string(shown).substr(11));
}

TEST_F(FakePlatformTest, SettlementUsesTheFeedsPrice) {
    for (const double drift : {0.0005, -0.0005}) {
        SCOPED_TRACE(drift);
        // With no volatility the price goes one way, and a one-second order at 50 ms per tick sees
        // about 20 ticks. The call therefore wins with a rising drift and loses with a falling
        // one, without a price being set by hand.
        reset({{"durationSeconds", 1}, {"deductionDelayMs", 0}, {"feed", "running"},
               {"feedSettings", {{"intervalMs", 50}, {"volatility", 0}, {"drift", drift}}}});
        place("call_button");
        ASSERT_TRUE(eventually([&] { return settled(); }, 4.0));
        const Json entry = ledger()[0];
        EXPECT_EQ(entry["outcome"], drift > 0 ? "win" : "loss");
        EXPECT_EQ(entry["closingPrice"] > entry["openPrice"], drift > 0);
    }
}

// The money-format lever: a decimal comma, "." thousands and whole amounts without cents, on the
// balance, the cards and the Trade Closed popup; a reset without it is back to "10,000.00".
TEST_F(FakePlatformTest, MoneyShowsInThePagesNotation) {
    // Swaps the roles of comma and point: 10000 shows as "10.000", which a reader expecting a
    // decimal point would take for ten.
    const Json comma{{"decimal", ","}, {"group", "."}, {"wholeWithoutCents", true}};
    reset({{"moneyFormat", comma}, {"balance", 10000}, {"tradesTab", "closed"}});
    EXPECT_EQ(balance_text(), "10.000");
    // Changed on the server, so the new amount also shows that the page applies the notation to
    // balances that arrive later.
    server_->account().set_balance(9999.08);
    EXPECT_TRUE(balance_shows("9.999,08"));
    server_->account().set_balance(1234567.5);
    EXPECT_TRUE(balance_shows("1.234.567,50"));
    call("addClosedTrade", Json::array({{{"stake", 1}, {"result", "win"}}}));
    const Json card = historyview::read_expanded_trade_card(browser(), "closed", 3.0);
    EXPECT_EQ(card["stake"], "$1");
    EXPECT_EQ(card["displayed_payout"], "$1,92");
    EXPECT_EQ(card["displayed_profit"], "$0,92");
    call("showTradeClosedPopup", Json::array({{{"payout", 1.92}, {"profit", 0.92}, {"lifetimeMs", 0}}}));
    // The reader gives plain numbers, so the notation must not change its result.
    EXPECT_EQ(historyview::read_closed_trade_popup_finance(browser(), 2.0), (Json{{"payout", 1.92}, {"profit", 0.92}}));

    reset({{"balance", 10000}});
    EXPECT_EQ(balance_text(), "10,000.00");
}

// The trading room down for seconds: the open page gives way to the platform's error view at the
// target address, the page's calls go unanswered, the order placed before settles on the server
// at its expiry from the market's price the page last reported, and the room comes back by itself
// showing what the server settled.
TEST_F(FakePlatformTest, TheTradingRoomDownForSecondsAndBackWithItsOrderSettledOnTheServer) {
    // The order expires after 2 seconds and the outage below lasts 4, so the expiry falls inside
    // the outage with no page there to settle it.
    reset({{"durationSeconds", 2}, {"amountText", "10"}, {"deductionDelayMs", 0}});
    call("setPrice", Json::array({"EURUSD", 1.1}));
    place("call_button");
    // Moved after the order opened at 1.1, so a settlement at 1.1002 is a win and cannot be
    // confused with one at the opening price.
    call("setPrice", Json::array({"EURUSD", 1.1002}));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // a few polls report the quote
    server_->make_trade_page_unavailable(std::chrono::seconds(4));
    EXPECT_TRUE(server_->trade_page_unavailable());

    const auto shows = [&](const char* expression) {
        try {
            return tab_->evaluate(expression) == true;
        } catch (const std::exception&) {
            return false;  // between documents
        }
    };
    ASSERT_TRUE(eventually([&] { return shows("document.title === 'Temporarily unavailable'"); }, 3.0));
    // dump() writes the path as a quoted and escaped string, which can stand as a literal in the
    // script.
    EXPECT_TRUE(shows(("location.pathname === " + Json(FakePlatformServer::TRADE_PATH).dump()).c_str()));
    EXPECT_FALSE(shows("document.querySelector('.site-header') !== null")) << "the application is gone";

    // No page settles it: the server does, at the price reported before its expiry.
    ASSERT_TRUE(eventually([&] { return server_->account().ledger().front().outcome.has_value(); }, 5.0));
    const auto settled_order = server_->account().ledger().front();
    EXPECT_TRUE(server_->trade_page_unavailable()) << "settled while the room was down";
    EXPECT_EQ(settled_order.outcome, "win");
    EXPECT_EQ(settled_order.closing_price, 1.1002);
    // The win pays 19.20 on the stake of 10: 9,990 + 19.20 = 10,009.20.
    EXPECT_DOUBLE_EQ(server_->account().balance(), 10009.2);

    // Back by itself (the error view tries again), with the server's settlement on it.
    ASSERT_TRUE(eventually([&] { return shows("document.documentElement.dataset.platformReady === 'true'"); }, 10.0));
    EXPECT_FALSE(server_->trade_page_unavailable());
    EXPECT_TRUE(balance_shows("10,009.20"));
    const Json closed = state()["trades"]["closed"];
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0]["orderId"], 1001);
    EXPECT_EQ(closed[0]["outcome"], "win");
    // The returning page takes the settlement over and neither settles again nor adds a second
    // entry.
    EXPECT_EQ(ledger().size(), 1u);
}

// The panel lives in the page, as on the broker's: a page load, the user's refresh or the one after
// an outage, shows the page's own default expiry (the served durationSeconds, else one minute),
// whatever the trader picked before it.
TEST_F(FakePlatformTest, APageLoadShowsThePagesOwnDefaultExpiryWhateverWasPicked) {
    // The list has to contain S3, because the pick below finds its option by that text.
    const Json frames = Json::array({Json{{"label", "S3"}, {"seconds", 3}}, Json{{"label", "M1"}, {"seconds", 60}}});
    const auto shows = [&](const std::string& expression) {
        try {
            return tab_->evaluate(expression) == true;
        } catch (const std::exception&) {
            return false;  // between documents
        }
    };
    // Picks through the page's own menu and then marks the document, so that a later load can be
    // told from the page still standing. An ASSERT in here leaves the lambda alone, which is why
    // the callers wrap it in ASSERT_NO_FATAL_FAILURE.
    const auto pick_three_seconds = [&] {
        eval("() => { document.querySelector('.block--expiration-inputs .value__val').click(); return true; }");
        ASSERT_TRUE(eventually([&] { return shows("document.querySelector('.dops__timeframes-item') !== null"); }));
        eval("() => { [...document.querySelectorAll('.dops__timeframes-item')].find((o) => o.textContent === 'S3').click();"
             " return true; }");
        ASSERT_TRUE(eventually([&] { return state()["panel"]["durationSeconds"] == 3; }));
        tab_->evaluate("window.__picked = true");
    };
    // Ready and without the mark means a new document. The expiry is compared after that; asked
    // earlier, the old page would still answer with the picked 3 seconds.
    const auto back_in_defaults = [&](int seconds) {
        return eventually([&] { return shows("document.documentElement.dataset.platformReady === 'true' && !window.__picked"); },
                          10.0) &&
               state()["panel"]["durationSeconds"] == seconds;
    };
    // One set of served options with the expiry that a fresh page must show for it: 60 when no
    // durationSeconds is served, 15 when it is.
    struct Served {
        Json options;
        int seconds;
    };
    for (const Served& served : {Served{Json{{"timeframes", frames}}, 60},
                                 Served{Json{{"timeframes", frames}, {"durationSeconds", 15}}, 15}}) {
        SCOPED_TRACE(served.options.dump());
        server_->set_page_options(served.options);
        load_fake_platform(*tab_, server_->trade_url());
        EXPECT_EQ(state()["panel"]["durationSeconds"], served.seconds);
        ASSERT_NO_FATAL_FAILURE(pick_three_seconds());
        server_->account().request_page_reload();
        EXPECT_TRUE(back_in_defaults(served.seconds)) << "a refresh kept the picked expiry";
        // The reload has removed both the pick and the mark, so both are made again before the
        // outage; otherwise the second check would hold at once on the page already open.
        ASSERT_NO_FATAL_FAILURE(pick_three_seconds());
        server_->make_trade_page_unavailable(std::chrono::seconds(1));
        EXPECT_TRUE(back_in_defaults(served.seconds)) << "the page back after an outage kept the picked expiry";
    }
    // The options stay with the server until they are replaced, so they are cleared for the loads
    // that come later.
    server_->set_page_options(Json::object());
}

// The room down with the open page meeting it without a load: its error view in place of its
// content (the address and the document kept, no load counted) until the page is loaded again,
// or its document kept as it was while its calls fail (a press places nothing).
TEST_F(FakePlatformTest, AnOutageMetInPlaceKeepsTheDocumentUntilAReload) {
    const auto shows = [&](const std::string& expression) {
        try {
            return tab_->evaluate(expression) == true;
        } catch (const std::exception&) {
            return false;
        }
    };
    const std::string at_target = "location.pathname === " + Json(FakePlatformServer::TRADE_PATH).dump();
    {
        reset({{"durationSeconds", 2}});
        tab_->evaluate("window.__sameDocument = true");
        // The server's own count is taken before the outage; together with the mark on window it
        // shows that the page was not loaded again.
        const int loads = server_->trade_page_loads();
        server_->make_trade_page_unavailable(std::chrono::seconds(3), FakePlatformServer::OutageView::in_place);
        ASSERT_TRUE(eventually([&] { return shows("document.title === 'Temporarily unavailable'"); }, 3.0));
        EXPECT_TRUE(shows("window.__sameDocument === true")) << "the page was loaded again";
        EXPECT_TRUE(shows(at_target));
        EXPECT_FALSE(shows("document.querySelector('.site-header') !== null")) << "the application is still shown";
        EXPECT_FALSE(shows("document.querySelector('.value__val input') !== null"));
        EXPECT_EQ(server_->trade_page_loads(), loads);
        // Waits for the server to be available again, and the pause after it gives the page the
        // chance to come back by itself, which in this view it must not do.
        ASSERT_TRUE(eventually([&] { return !server_->trade_page_unavailable(); }, 5.0));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_TRUE(shows("document.title === 'Temporarily unavailable'")) << "the view went away without a load";
        tab_->reload();
        ASSERT_TRUE(eventually([&] { return shows("document.documentElement.dataset.platformReady === 'true'"); }, 10.0));
        EXPECT_TRUE(shows("document.querySelector('.site-header') !== null"));
    }
    {
        reset({{"durationSeconds", 2}, {"amountText", "10"}, {"deductionDelayMs", 0}});
        tab_->evaluate("window.__sameDocument = true");
        server_->make_trade_page_unavailable(std::chrono::seconds(3), FakePlatformServer::OutageView::keep_document);
        // Gives the page time to meet the outage through its own calls before the button is
        // pressed.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        press("call_button");
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        EXPECT_TRUE(shows("window.__sameDocument === true"));
        EXPECT_TRUE(shows("document.querySelector('.value__val input') !== null")) << "the controls went";
        EXPECT_TRUE(server_->account().ledger().empty()) << "a press placed an order while the room was down";
        // A length of zero ends the outage here, without waiting for the rest of the 3 seconds.
        server_->make_trade_page_unavailable(std::chrono::milliseconds(0));
    }
}

TEST_F(FakePlatformTest, MeterAndBalanceShowAnyTextATestSets) {
    // Includes an empty text, a number without a percent sign and plain letters, so that readers
    // of the meter can be given input that is no percentage.
    for (const std::string text : {"72%", "Buy 72.5% / Sell 27.5%", "", "150", "abc"}) {
        call("setMarketMeterText", Json::array({text}));
        EXPECT_EQ(tab_->evaluate("document.querySelector('.pb__number-start').textContent"), text);
    }
    // Null takes the set text away and the meter shows its own value again, whereas the empty
    // string is a text like the others and stays shown.
    call("setMarketMeterText", Json::array({nullptr}));
    EXPECT_EQ(text_of("market_meter_value"), "63%");
    reset({{"marketMeterText", "Sell 40%"}});
    EXPECT_EQ(text_of("market_meter_value"), "Sell 40%");

    for (const std::string text : {"$10,234.567", ""}) {
        call("setBalanceText", Json::array({text}));
        EXPECT_EQ(tab_->evaluate("document.querySelector('.balance-info-block__balance span').textContent"), text);
    }
    // The amount changes underneath while the set text still covers it. Once that text is removed,
    // the balance shows 12.50, the amount set in the meantime.
    call("configure", Json::array({{{"balance", 12.5}}}));
    EXPECT_EQ(balance_text(), "") << "the set text stays while the amount changes";
    call("setBalanceText", Json::array({nullptr}));
    EXPECT_EQ(balance_text(), "12.50");
}

}  // namespace
}  // namespace varnix::test
