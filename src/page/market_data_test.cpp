// The market-data reader and the component table against the fake platform in one headless
// Chromium, with the real page client registered as the `client` component.
#include "page/market_data.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>

#include "browser/pageclient/varnix_page.hpp"
#include "foundation/app_errors.hpp"
#include "page/page_components.hpp"
#include "page/page_test_components.hpp"
#include "page/view_ownership.hpp"
#include "resources/page_scripts.hpp"
#include "tests/fake_platform/fake_platform_server.hpp"
#include "tests/fake_platform/fake_platform_suite.hpp"
#include "tests/support/chromium_environment.hpp"

VARNIX_CHROMIUM_ENVIRONMENT();

namespace varnix::test {
namespace {

using Json = nlohmann::ordered_json;

// Registers the real components before each test, so a test may leave broken ones registered
// behind it. The helpers drive the fake platform through the inherited `tab_`, while the code
// under test gets the shared browser session.
class MarketDataTest : public FakePlatformSuite {
protected:
    void SetUp() override {
        // The base set-up goes first, because `reset` below already needs `tab_`.
        FakePlatformSuite::SetUp();
        register_page_components(real_components());
        reset(Json::object());
    }
    void reset(Json options) {
        // Forced over whatever the test passes, so that quotes move only when a test moves them.
        // `tradesTab` is only a default, and a test can ask for "opened" instead.
        options["feed"] = "paused";
        if (!options.contains("tradesTab"))
            options["tradesTab"] = "closed";
        // The options travel as the single element of an argument array.
        call_platform(*tab_, "reset", Json::array({options}));
    }
    // Runs page code against the fake platform's own object (test-only hooks), without a re-render.
    void page(const std::string& body) {
        // The body runs inside its own function, so `FP` stays local to it. The semicolon is added
        // here, and a body may therefore end without one.
        tab_->evaluate("(() => { const FP = window.FakePlatform; " + body + "; })()");
    }
    BrowserSession& browser() { return ChromiumEnvironment::browser(); }
    // Runs a fresh read and expects it to come back as "returned". The check is not fatal, as a
    // fatal one needs a void function, so after a failure the test goes on with a default record
    // and its later checks show what is absent.
    ChartQuoteData read_returned() {
        auto [data, diagnostics] = read_chart_quote_data_with_diagnostics(browser());
        EXPECT_EQ(diagnostics.result, "returned") << diagnostics.error_message.value_or("");
        return data.value_or(ChartQuoteData{});
    }

};

TEST_F(MarketDataTest, LiveQuoteWithSymbolUpdateIdentityAndDomFacts) {
    call_platform(*tab_, "setPrice", Json::array({"EURUSD", 1.09}));
    const auto data = read_returned();
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(data.chartPrice);
    EXPECT_DOUBLE_EQ(*data.chartPrice, 1.09);
    EXPECT_EQ(data.chartSymbol, "EURUSD");
    EXPECT_TRUE(data.reactCandidate.readable);
    EXPECT_EQ(data.reactCandidate.rawValueState, "numeric");
    EXPECT_TRUE(data.chartQuoteUpdateIdentity.is_number());
    EXPECT_EQ(data.chartQuoteUpdateIdentityState, "numeric");
    EXPECT_EQ(data.reactCandidate.storeMetadata["chart_id"], "chart-1");
    EXPECT_TRUE(data.reactCandidate.quoteUpdateMetadata.contains("time"));
    EXPECT_TRUE(data.brokerTime.has_value());
    EXPECT_EQ(data.brokerZone, "UTC+0");
    // The record carries the meter as the number 63, while the separate text read at the end of
    // this test gives "63%".
    EXPECT_EQ(data.marketMeter, 63.0);
    EXPECT_EQ(data.price, 1.09);
    EXPECT_EQ(data.pendingCandidate.valueState, "numeric");
    EXPECT_TRUE(data.capturedAt.is_number());

    // A second tick changes the update identity.
    call_platform(*tab_, "tickFeed", Json::array({1}));
    // `data` still holds the sample from before the tick, so this compares two separate reads.
    // With the feed paused, the explicit tick is what moves the identity.
    EXPECT_NE(read_returned().chartQuoteUpdateIdentity, data.chartQuoteUpdateIdentity);
    EXPECT_EQ(read_market_meter_text(browser()), "63%");
}

// Breaks the path from the canvas to the price one step further along in each case, and expects
// the reason to name the step that gave way. The last three cases keep the price field but give it
// a value that is no number: null, blank text and "abc".
TEST_F(MarketDataTest, ReasonCascadeFromABrokenPage) {
    struct Case {
        const char* name;
        std::string breakage;
        const char* reason;
    } cases[] = {
        {"no canvas", "", "missing_chart_canvas"},
        {"no fiber", "document.querySelector('canvas.layer.plot')[Object.keys(document.querySelector("
                     "'canvas.layer.plot')).find(k => k.startsWith('__reactFiber$'))] = undefined",
         "missing_react_fiber"},
        {"store too far", "window.__platform.setStoreDepth(45)", "missing_react_store"},
        {"no chart", "FP.store.getState().chartSettings.chartById = {}", "missing_chart"},
        {"no quote", "delete FP.store.getState().quotes.bySymbol.EURUSD", "missing_quote"},
        {"no price", "delete FP.store.getState().quotes.bySymbol.EURUSD.price", "missing_quote_price"},
        {"null price", "FP.store.getState().quotes.bySymbol.EURUSD.price = null", "null"},
        {"empty price", "FP.store.getState().quotes.bySymbol.EURUSD.price = ''", "empty_string"},
        {"text price", "FP.store.getState().quotes.bySymbol.EURUSD.price = 'abc'", "conversion_failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty `breakage` means that the fault comes from the reset options, not from page
        // code. Resetting in every round also keeps one case's damage out of the next.
        reset(c.breakage.empty() ? Json{{"missing", Json::array({"chart_canvas"})}} : Json::object());
        if (!c.breakage.empty())
            page(c.breakage);
        // A broken quote path is still a completed read: the record comes back, and the reason
        // sits in its `reactCandidate`.
        const auto data = read_returned();
        EXPECT_EQ(data.reactCandidate.unavailableReason, c.reason);
        EXPECT_FALSE(data.reactCandidate.readable);
        // A missing or blank store price is no price: never a chart price of 0.
        EXPECT_FALSE(data.chartPrice.has_value());
        // The zone does not depend on the store path, so it must survive every one of these
        // faults.
        EXPECT_EQ(data.brokerZone, "UTC+0");
    }
    reset(Json{{"missing", Json::array({"chart_canvas"})}});
    const auto data = read_returned();
    // Without a canvas the count is 0 but the selected index is null, as an index of 0 would point
    // at a first canvas.
    EXPECT_EQ(data.reactCandidate.chartIdentity["canvas_count"], 0);
    EXPECT_TRUE(data.reactCandidate.chartIdentity["selected_canvas_index"].is_null());
}

TEST_F(MarketDataTest, NumericTextPriceAndThrowingStore) {
    // Text that holds a number still gives a price: '1.08421' becomes 1.08421, and `rawValueState`
    // keeps the fact that it arrived as a string.
    page("FP.store.getState().quotes.bySymbol.EURUSD.price = '1.08421'");
    auto data = read_returned();
    EXPECT_EQ(data.chartPrice, 1.08421);
    EXPECT_EQ(data.reactCandidate.rawValueState, "string");

    // An exception inside the page's store is caught by the program, which records the stage and
    // the error type. The C++ side therefore sees an ordinary record here, not a browser error.
    page("FP.store.getState = () => { throw new TypeError('boom'); }");
    data = read_returned();
    EXPECT_EQ(data.reactCandidate.unavailableReason, "react_read_error");
    EXPECT_EQ(data.reactCandidate.storeMetadata["error_stage"], "store_state");
    EXPECT_EQ(data.reactCandidate.storeMetadata["error_type"], "TypeError");
    EXPECT_EQ(data.brokerZone, "UTC+0");
}

// Checks how the displayed pending text becomes a price. '1,234.50' loses its thousands separator
// and gives 1234.5, '0.00' is a real price with a state of its own, and '--' or blanks give no
// price but different states.
TEST_F(MarketDataTest, PendingPriceDisplayStates) {
    struct Case {
        const char* text;
        std::optional<double> price;
        const char* state;
    } cases[] = {
        {"'1,234.50'", 1234.5, "numeric"},
        {"'0.00'", 0.0, "numeric_zero"},
        {"'--'", std::nullopt, "conversion_failed"},
        {"'  '", std::nullopt, "empty_string"},
    };
    for (const auto& c : cases) {
        // Each `text` brings its own JavaScript quotes. Setting the field alone renders nothing,
        // so the empty store update follows it to bring the new text onto the page.
        page(std::string("FP.pendingPriceText = ") + c.text + "; FP.store.update(() => {})");
        const auto data = read_returned();
        EXPECT_EQ(data.price, c.price) << c.text;
        EXPECT_EQ(data.pendingCandidate.valueState, c.state) << c.text;
    }
    // An absent element must be told apart from an empty one: there is no text at all, and the
    // state is "missing_pending_node" instead of "empty_string".
    reset(Json{{"missing", Json::array({"market_price"})}});
    const auto data = read_returned();
    EXPECT_FALSE(data.priceText.has_value());
    EXPECT_EQ(data.pendingCandidate.valueState, "missing_pending_node");
}

TEST_F(MarketDataTest, ClosedRestingViewIsRecognised) {
    auto data = read_returned();
    // `reset` leaves the trades tab closed by default, so the literal id matches without any
    // further set-up.
    EXPECT_EQ(data.activeTabId, EXPECTED_NORMAL_TRADING_VIEW);
    EXPECT_TRUE(normal_trading_view_evidence(data).usable);
    // With the opened tab active, its id is neither empty nor the expected one, and that alone
    // makes the evidence unusable.
    reset(Json{{"tradesTab", "opened"}});
    data = read_returned();
    const auto evidence = normal_trading_view_evidence(data);
    EXPECT_FALSE(evidence.usable);
    EXPECT_EQ(evidence.reason, "unexpected_active_tab_id");
}

// The Closed tab is looked for inside the divider elements only: by class name, not by a part of
// one, in a divider nested in another too, and never outside one.
TEST_F(MarketDataTest, ClosedTabIsTheFirstClosedControlInsideADivider) {
    // The platform's own tabs are taken out and the page rendered again before the markup goes in,
    // so only the inserted controls can be candidates. Two decoys stand ahead of the real one: a
    // "Closed" link under the class `tab-dividerx`, and one outside any divider.
    page("FP.faults.missing.add('opened_tab'); FP.faults.missing.add('closed_tab'); FP.renderAll();"
         "document.body.insertAdjacentHTML('beforeend',"
         " '<div class=\"tab-dividerx\"><a class=\"flex-centered\" id=\"in-look-alike\">Closed</a></div>' +"
         " '<a class=\"flex-centered\" id=\"outside\">Closed</a>' +"
         " '<div class=\"divider\"><a class=\"flex-centered\" id=\"opened-x\">Opened</a>' +"
         " '<div class=\"inner divider\"><button class=\"flex-centered\" id=\"nested-closed\">Closed</button></div></div>')");
    auto data = read_returned();
    EXPECT_TRUE(data.closedView.candidateFound);
    EXPECT_EQ(data.closedView.candidateId, "nested-closed");
    // Both decoys are still on the page after this removal, so finding nothing proves that they
    // were passed over, not merely outranked.
    page("document.getElementById('nested-closed').remove()");
    data = read_returned();
    EXPECT_FALSE(data.closedView.candidateFound);
    EXPECT_EQ(data.closedView.candidateId, std::nullopt);
}

// The shared element lookups that page programs call give what the whole-page search gives: the
// same elements in the same order, the first of them a test picks (the empty word picks the first),
// and the first holding a label a test picks, looked for around the labels, nested items included.
TEST_F(MarketDataTest, SharedElementLookupsGiveTheWholePageSearchesAnswer) {
    // The markup mixes near misses with real matches: a `dividerx` look-alike, a link outside any
    // divider, a divider nested in another, a link without `flex-centered`, and list items whose
    // label belongs to an inner item. In the last list `o1` comes before `i1` and also contains
    // its "Trades" label, so a lookup that starts from labels can easily pick the wrong item or
    // order.
    page("document.body.insertAdjacentHTML('beforeend',"
         " '<ul id=\"nav\"><li id=\"l1\">Pending</li><li id=\"l2\"><span>Trades</span></li></ul>' +"
         " '<div class=\"dividerx\"><a class=\"flex-centered\" id=\"look-alike\">Closed</a></div>' +"
         " '<a class=\"flex-centered\" id=\"outside\">Closed</a>' +"
         " '<div class=\"divider\" id=\"d1\"><a class=\"flex-centered\" id=\"a1\">Opened</a>' +"
         " '<div class=\"inner divider\"><button class=\"flex-centered\" id=\"b1\">Closed</button>' +"
         " '<a id=\"a2\" class=\"plain\">Closed <b>now</b></a></div>' +"
         " '<ul><li id=\"l3\">Closed</li></ul></div>' +"
         " '<section class=\"divider\" id=\"d2\"><button class=\"flex-centered\" id=\"b2\">Closed</button>' +"
         " '<a class=\"flex-centered\" id=\"a3\">History</a></section>' +"
         " '<ul><li id=\"o1\"><span class=\"nlabel\">Other</span>' +"
         " '<ul><li id=\"i1\"><span class=\"nlabel\">Trades</span>' +"
         " '</li></ul></li><li id=\"o2\"><b><span class=\"nlabel\">Trades</span></b><ul><li id=\"i2\">' +"
         " '<span class=\"nlabel\">History</span></li></ul></li></ul>')");
    // Covers descendant, child, attribute, id and grouped selectors, a tag name in capitals with
    // blanks around it, and `.absent`, which matches nothing.
    const char* lists[] = {
        ".divider a.flex-centered, .divider button.flex-centered",
        ".divider a",
        ".divider .inner button",
        ".divider > a",
        ".inner a, .divider button",
        ".absent a.flex-centered",
        "li",
        " LI ",
        "div",
        "a[id^='a']",
        "#nav li, .divider li",
    };
    const std::string lookups(page_script("element_selection.js"));
    for (const char* list : lists) {
        // The lookup source is pasted into the same function as the checks, which puts its
        // functions in scope. Nodes cannot come back as JSON, so each one is reported as its
        // position among all elements. `indexOf(null)` is -1, so two searches that both find
        // nothing agree as well. `flat()` removes one level only, which turns the groups per label
        // into one list of pairs.
        const Json answer = tab_->evaluate(
            "(() => {\n" + lookups + "\nconst text = " + Json(list).dump() +
            ";\n"
            "const every = Array.from(document.getElementsByTagName('*'));\n"
            "const places = (nodes) => Array.from(nodes, (node) => every.indexOf(node));\n"
            "const whole = Array.from(document.querySelectorAll(text));\n"
            "const firsts = ['', 'Closed', 'Trades', 'History', 'none'].map((word) => {\n"
            "  const test = (node) => (node.textContent || '').includes(word);\n"
            "  return [every.indexOf(selectFirst(text, test)), every.indexOf(whole.find(test) || null)];\n"
            "});\n"
            "const words = ['', 'Trades', 'History', 'none'];\n"
            "const holding = ['.nlabel', '.divider a', 'span'].map((label) => words.map((word) => {\n"
            "  const test = (node) => {\n"
            "    const found = node.querySelector(label);\n"
            "    return found !== null && found.textContent.includes(word);\n"
            "  };\n"
            "  const found = selectFirstHolding(text, label, test);\n"
            "  return [every.indexOf(found), every.indexOf(whole.find(test) || null)];\n"
            "}));\n"
            "return {all: places(selectAll(text)), whole: places(whole), firsts: firsts, holding: holding.flat()};\n"
            "})()");
        // Fatal, because the checks below index into the answer by key.
        ASSERT_TRUE(answer.is_object()) << list << ": " << answer.dump();
        EXPECT_EQ(answer["all"], answer["whole"]) << list;
        // Guards against an empty comparison: two empty lists would agree and prove nothing, so
        // only the `.absent` selector may match no element.
        EXPECT_FALSE(answer["whole"].empty() && std::string(list).find("absent") == std::string::npos) << list;
        // Each pair holds the shared lookup's position first and the whole-page search's second.
        for (const Json& pair : answer["firsts"]) EXPECT_EQ(pair[0], pair[1]) << list;
        for (const Json& pair : answer["holding"]) EXPECT_EQ(pair[0], pair[1]) << list;
    }
}

// Pins the order of the rules without a browser. The expected id wins over an unusable
// `closedView`, another id loses despite a usable one, and only an empty or null id lets
// `closedView` decide. A `usable` of 1 is not `true`, and a plain string counts as an empty
// record.
TEST(NormalTradingViewEvidence, Rules) {
    const Json usable_closed = {{"usable", true}};
    struct Case {
        Json record;
        bool usable;
        const char* source_or_reason;
    } cases[] = {
        {{{"activeTabId", "closed-trades-tab"}, {"closedView", {{"usable", false}}}}, true, "literal_active_tab_id"},
        {{{"activeTabId", "opened-trades-tab"}, {"closedView", usable_closed}}, false, "unexpected_active_tab_id"},
        {{{"activeTabId", ""}, {"closedView", usable_closed}}, true, "closed_divider_state"},
        {{{"activeTabId", nullptr}, {"closedView", usable_closed}}, true, "closed_divider_state"},
        {{{"activeTabId", nullptr}, {"closedView", {{"usable", 1}}}}, false, "closed_view_unconfirmed"},
        {Json("not a record"), false, "closed_view_unconfirmed"},
    };
    for (const auto& c : cases) {
        const auto e = normal_trading_view_evidence(c.record);
        EXPECT_EQ(e.usable, c.usable) << c.record.dump();
        // One column serves both outcomes: it is the source when the case is usable and the reason
        // when it is not.
        EXPECT_EQ(e.usable ? e.source : e.reason, c.source_or_reason) << c.record.dump();
    }
}

// The two rounds differ in how the view is held, and the refusal must name the matching reason: a
// validation hold gives `CLOSED_VALIDATION_VIEW_OWNED`, the other `TRADE_VIEW_ACCESS_BUSY`.
TEST_F(MarketDataTest, GatedReadRefusedWhileAnotherThreadOwnsTheView) {
    for (bool validation : {true, false}) {
        ViewHeldElsewhere held(browser(), validation);
        // Leaves `reconciliation` at false, so the read acts as a sampler and returns its refusal
        // at once. A reconciling read would wait for a view that is released only after this call.
        auto [data, diagnostics] = read_pending_asset_price_data_with_diagnostics(browser());
        held.release();
        EXPECT_FALSE(data.has_value());
        EXPECT_EQ(diagnostics.result, validation ? CLOSED_VALIDATION_VIEW_OWNED : TRADE_VIEW_ACCESS_BUSY);
        EXPECT_EQ(diagnostics.read_execution_state, "blocked_by_view_ownership");
    }
    // The same call succeeds once nobody holds the view, so the refusals above came from the hold
    // and not from the page.
    EXPECT_TRUE(read_pending_asset_price_data(browser()).has_value());
}

TEST_F(MarketDataTest, ReadFailureBecomesBrowserErrorDiagnostics) {
    auto broken = real_components();
    // Copies the client so that only `execute` differs and the component object from
    // `real_components` keeps its own.
    auto client = std::make_shared<PageClientComponent>(*broken.client);
    client->execute = [](BrowserSession&, std::string_view, const Json&) -> Json {
        throw BrowserAutomationError("Unable to run the Varnix script.");
    };
    broken.client = client;
    register_page_components(broken);
    // The thrown error must not leave this call. Its type name and message arrive in the
    // diagnostics, and the record stays empty.
    auto [data, diagnostics] = read_chart_quote_data_with_diagnostics(browser());
    EXPECT_FALSE(data.has_value());
    EXPECT_EQ(diagnostics.result, "browser_error");
    EXPECT_EQ(diagnostics.error_type, "BrowserAutomationError");
    EXPECT_EQ(diagnostics.error_message, "Unable to run the Varnix script.");
}

// Uses no fixture, so it registers its own components and must put the real ones back at the end.
TEST(PageComponents, EveryComponentResolvesAndAMissingOneIsNamed) {
    register_page_components(real_components());
    EXPECT_NO_THROW(require_page_components());
    for (auto name : PAGE_COMPONENT_NAMES)
        EXPECT_NO_THROW(varnix_page_backend(name));
    try {
        varnix_page_backend("lifecycle");
        // Reached only when the lookup did not throw; without it, a wrongly accepted name would
        // pass unnoticed.
        ADD_FAILURE() << "lifecycle is not a component";
    } catch (const BrowserAutomationError& error) {
        EXPECT_STREQ(error.what(), "The Varnix browser integration does not provide the 'lifecycle' component.");
        // The error must also carry the underlying failure, not just the message.
        EXPECT_TRUE(error.cause);
    }
    auto partial = real_components();
    // Clears a single component. The overall check must then fail, and asking for that component
    // directly must name it.
    partial.trade_history.reset();
    register_page_components(partial);
    EXPECT_THROW(require_page_components(), BrowserAutomationError);
    try {
        trade_history_component();
        ADD_FAILURE();
    } catch (const BrowserAutomationError& error) {
        EXPECT_STREQ(error.what(), "The Varnix browser integration does not provide the 'trade_history' component.");
    }
    // The registration outlives this test, so the partial set is replaced here before another test
    // can meet it.
    register_page_components(real_components());
}

}  // namespace
}  // namespace varnix::test
