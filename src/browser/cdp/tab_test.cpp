// Tabs and elements against the real headless browser, on pages served on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <thread>

#include "browser/cdp/browser.hpp"
#include "browser/cdp/errors.hpp"
#include "tests/support/chromium_environment.hpp"
#include "tests/support/local_http_server.hpp"

// Drives a real headless Chromium tab through the Tab and Element calls and compares the answers
// with literal values or with what the page's own JavaScript reports. The fixture holds one local
// HTTP server for the suite and reloads the lookup page before each of its tests, so typed text,
// focus and window variables from one test do not reach the next. Several tests ask the same
// question by two routes, such as a short and a long script or a lookup from the tab and from an
// element, and require equal answers. The last test leaves the fixture aside and works with a
// connection and session directly.
VARNIX_CHROMIUM_ENVIRONMENT();

namespace varnix::cdp {
namespace {

using test::ChromiumEnvironment;
using test::LocalHttpServer;
using namespace std::chrono_literals;

// The layout decides several expectations below. #covered spans x 400 to 480 and y 10 to 50, so
// its centre is (440, 30); the later div spans 420 to 460 and 20 to 40 and lies over that point.
// #far starts at 5000px, well below the first screen. A button in a disabled fieldset's first
// legend stays enabled under HTML's rules, while #fs-btn outside the legend does not. #frac has
// its centre near (620.9, 39.05), so rounding to whole pixels would show.
const char* LOOKUP_PAGE = R"HTML(<!doctype html><html><body>
<div id="list">
  <p class="item" data-n="1">one</p>
  <p class="item" data-n="2">two <b>bold</b></p>
  <p class="item" data-n="3" hidden>three</p>
</div>
<section id="box"><span class="inner">inside</span></section>
<span class="inner">outside</span>
<input id="field" value="old">
<textarea id="area">old
two lines</textarea>
<div id="editable" contenteditable="true">old <b>rich</b> text</div>
<button id="off" disabled>off</button>
<fieldset disabled><legend><button id="legend-btn">in legend</button></legend><button id="fs-btn">fs</button></fieldset>
<div id="invisible" style="visibility:hidden">x</div>
<div id="far" style="position:absolute; top:5000px">far away</div>
<button id="covered" style="position:absolute; left:400px; top:10px; width:80px; height:40px">covered</button>
<div style="position:absolute; left:420px; top:20px; width:40px; height:20px; background:#000"></div>
<div style="visibility:hidden"><span id="in-hidden">hidden by its parent</span></div>
<button id="frac" style="position:absolute; left:600.25px; top:30.5px; width:41.3px; height:17.1px">frac</button>
<div id="shadow-host" style="position:absolute; left:700px; top:10px; width:60px; height:30px"></div>
<script>
  document.querySelector('#shadow-host').attachShadow({mode: 'open'}).innerHTML =
    '<button style="width:60px; height:30px">inner</button>';
</script>
</body></html>)HTML";

// The server lives as long as the suite and the tab object as long as one test. Whatever a test
// changes on the server therefore outlasts it, while changes to the document end with the next
// load.
class TabTest : public ::testing::Test {
protected:
    // GoogleTest runs this once before the suite's first test, so the server is ready when SetUp
    // asks it for the page's address.
    static void SetUpTestSuite() {
        server = new LocalHttpServer();
        server->set_page("/lookup.html", LOOKUP_PAGE);
        server->start();
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    // A failed assertion here makes GoogleTest skip the test body, so a page that did not load is
    // reported once instead of as a string of failed lookups.
    void SetUp() override {
        tab = std::make_unique<Tab>(ChromiumEnvironment::tab());
        ASSERT_TRUE(tab->get(server->url("/lookup.html")));
    }
    // Owned by hand: created in SetUpTestSuite, deleted and reset to null in TearDownTestSuite. It
    // must be static because those two functions run without a fixture object.
    static LocalHttpServer* server;
    std::unique_ptr<Tab> tab;
};
LocalHttpServer* TabTest::server = nullptr;

TEST_F(TabTest, LooksUpByCssAndXPathInTheTabAndInsideAnElement) {
    // inside_box picks where the search starts, #box or the tab. The texts are the expected
    // matches in document order, and an empty list means that find_all gives nothing and
    // find_first gives no value.
    struct Case {
        Locator locator;
        bool inside_box;
        std::vector<std::string> texts;
    };
    // The hidden third paragraph still gives "three", so text() does not depend on the element
    // being shown. The leading dot in ".//span" ties the XPath to #box; a plain "//span" would
    // start from the document and also find the span outside.
    const std::vector<Case> cases = {
        {Locator::css("p.item"), false, {"one", "two bold", "three"}},
        {Locator::xpath("//p[@class='item']"), false, {"one", "two bold", "three"}},
        {Locator::css(".inner"), false, {"inside", "outside"}},
        {Locator::css(".inner"), true, {"inside"}},
        {Locator::xpath(".//span"), true, {"inside"}},
        {Locator::xpath("//p/text()"), false, {}},  // text nodes are not elements
        {Locator::css(".nothing"), false, {}},
    };
    auto box = tab->find_first(Locator::css("#box"));
    ASSERT_TRUE(box);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locator.text);
        const auto all = c.inside_box ? box->find_all(c.locator) : tab->find_all(c.locator);
        std::vector<std::string> texts;
        for (const auto& e : all) texts.push_back(e.text());
        EXPECT_EQ(texts, c.texts);
        const auto first = c.inside_box ? box->find_first(c.locator) : tab->find_first(c.locator);
        // The first match must exist exactly when the list is non-empty, which keeps find_first
        // and find_all in step for both hits and misses.
        ASSERT_EQ(first.has_value(), !c.texts.empty());
        if (first) {
            EXPECT_EQ(first->text(), c.texts.front());
        }
    }
}

TEST_F(TabTest, ReadTextFindsAndReadsInOneCall) {
    // The adjacent-sibling selector skips the first paragraph, so the first match is the second
    // one, and its text joins the nested bold part: "two " and "bold".
    EXPECT_EQ(tab->read_text(Locator::css("p.item + p")), "two bold");
    EXPECT_EQ(tab->read_text(Locator::xpath("//section//span")), "inside");
    // A miss is nullopt rather than an empty string, so a caller can tell it from an element
    // without text.
    EXPECT_EQ(tab->read_text(Locator::css(".nothing")), std::nullopt);
    EXPECT_THROW(tab->read_text(Locator::css("p[")), ScriptError);
}

// Class lookups the page answers without testing every element give what the browser's own XPath
// gives: nested and look-alike class names, an SVG element, positions past the last match, a
// search started inside an element (an absolute path ignores it).
TEST_F(TabTest, ClassPathsAnswerAsTheBrowsersXPath) {
    // In document order, 'item-row' is contained in the classes of h1, h2, svg and r3; "Item-Row"
    // does not count because contains() is case-sensitive. 'divider' is contained in those of d1,
    // d2 and d3, with d2 nested in d1, so the links in d2 can be reached twice but may be reported
    // only once.
    server->set_page("/classes.html", R"HTML(<!doctype html><html><body>
<div class="head item-row" data-k="h1"><span class="item-row-inner" data-k="h2">a</span></div>
<div class="Item-Row" data-k="case">b</div>
<div class="divider" data-k="d1">
  <ul><li><a href="#" class="flex-centered" data-k="a1">Opened</a></li>
      <li><button class="flex-centered" data-k="b1">Closed</button></li></ul>
  <div class="divider inner" data-k="d2"><a href="#" data-k="a2">inner</a><a href="#" data-k="a3">next</a></div>
</div>
<svg><rect class="item-row" data-k="svg"/></svg>
<section id="scope"><div class="xitem-rowy" data-k="r3"><a href="#" data-k="a4">in row</a></div></section>
<div class="tab-divider-x" data-k="d3"><button data-k="b2">last</button></div>
</body></html>)HTML");
    ASSERT_TRUE(tab->get(server->url("/classes.html")));
    // With four 'item-row' matches, position 2 is h2, position 4 is r3, and positions 5 and 9 are
    // past the end. In the path ending in [1], the position counts among the children of each
    // parent, not over the whole result: it gives a1, b1, a2 and b2, leaving out a3, the second
    // link in d2.
    const char* paths[] = {
        "(//*[contains(@class, 'item-row')])[1]",
        "(//*[contains(@class, 'item-row')])[2]",
        "(//*[contains(@class, 'item-row')])[4]",
        "(//*[contains(@class, 'item-row')])[5]",
        "(//*[contains(@class, 'item-row')])[9]",
        "//*[contains(@class, 'divider')]//*[self::a or self::button]",
        "//*[contains(@class, 'divider')]//*[self::a or self::button][1]",
        "//*[contains(@class, 'divider')]//*[self::a or self::button][contains(@class, 'flex-centered') and "
        "translate(normalize-space(.), 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz')='closed']",
        "//*[contains(@class, 'item-row')]//a",
        "//*[contains(@class, 'nowhere')]//a",
    };
    auto scope = tab->find_first(Locator::css("#scope"));
    ASSERT_TRUE(scope);
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        // The browser's own evaluation is the reference, so no expected keys are written by hand.
        // Dumping the path as JSON turns it into a double-quoted JavaScript literal, which lets
        // the single quotes inside the paths through unchanged. The ordered snapshot gives the
        // keys in document order, and the comparison below depends on that order.
        const Json expected = tab->evaluate(std::string(R"((() => {
            const found = document.evaluate()") + Json(path).dump() + R"(, document, null,
                XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);
            const keys = [];
            for (let i = 0; i < found.snapshotLength; i++) keys.push(found.snapshotItem(i).getAttribute('data-k'));
            return keys; })())");
        // These paths start at the document root, so the search from #scope must give the same
        // list as the one from the tab, including matches that lie outside #scope.
        for (const bool inside : {false, true}) {
            const auto all = inside ? scope->find_all(Locator::xpath(path)) : tab->find_all(Locator::xpath(path));
            Json keys = Json::array();
            // An element without data-k shows up as "?", so a wrong match fails the comparison
            // visibly instead of throwing on an empty optional.
            for (const auto& e : all) keys.push_back(e.attribute("data-k").value_or("?"));
            EXPECT_EQ(keys, expected) << (inside ? "inside #scope" : "in the tab");
            const auto first = inside ? scope->find_first(Locator::xpath(path)) : tab->find_first(Locator::xpath(path));
            ASSERT_EQ(first.has_value(), !expected.empty());
            if (first) {
                EXPECT_EQ(Json(first->attribute("data-k").value_or("?")), expected.front());
            }
        }
    }
}

// A selector that does not parse must throw, because an empty result would look to the caller like
// an element that is simply not there yet.
TEST_F(TabTest, BadSelectorIsAScriptFailureNotAMiss) {
    EXPECT_THROW(tab->find_first(Locator::css("p[")), ScriptError);
    EXPECT_THROW(tab->find_all(Locator::xpath("//p[")), ScriptError);
}

TEST_F(TabTest, LookupWithTimeLimitWaitsForALateElementAndGivesUpAtTheLimit) {
    // The script only sets a timer and ends in 1, so evaluate returns at once and the element
    // appears about 300 ms later, after the single look below.
    tab->evaluate(R"(setTimeout(() => { const d = document.createElement('div');
        d.id = 'late'; d.textContent = 'late'; document.body.appendChild(d); }, 300); 1)");
    EXPECT_FALSE(tab->find_first(Locator::css("#late")));  // looks once
    // The second argument is a limit in seconds, not a fixed delay: the call returns once the
    // element is there.
    auto late = tab->find_first(Locator::css("#late"), 5.0);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->text(), "late");

    const auto start = std::chrono::steady_clock::now();
    // For find_all, running out of time gives an empty list and no exception. The lower bound of
    // 300 ms shows that it really waited the 0.3 seconds, and the 2 s bound leaves room for a slow
    // machine.
    EXPECT_TRUE(tab->find_all(Locator::xpath("//never"), 0.3).empty());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2s);
}

TEST_F(TabTest, AttributesAndStateFlags) {
    auto first = tab->find_first(Locator::css("p.item"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->attribute("data-n"), "1");
    EXPECT_EQ(first->attribute("nope"), std::nullopt);

    struct Flags {
        const char* css;
        bool displayed, enabled, in_viewport;
    };
    // The three flags are independent. #invisible keeps its place in the layout, so it is in the
    // viewport without being displayed; p[hidden] has no box and is neither. #far counts as
    // displayed although it is off screen. #fs-btn is disabled through its fieldset alone, without
    // an attribute of its own.
    for (const Flags& f : {Flags{"p.item", true, true, true}, Flags{"p[hidden]", false, true, false},
                           Flags{"#off", true, false, true}, Flags{"#fs-btn", true, false, true},
                           Flags{"#legend-btn", true, true, true}, Flags{"#invisible", false, true, true},
                           Flags{"#far", true, true, false}}) {
        SCOPED_TRACE(f.css);
        auto e = tab->find_first(Locator::css(f.css));
        ASSERT_TRUE(e);
        EXPECT_EQ(e->is_displayed(), f.displayed);
        EXPECT_EQ(e->is_enabled(), f.enabled);
        EXPECT_EQ(e->is_in_viewport(), f.in_viewport);
        // states() reads the three flags together and must agree with the three separate calls on
        // the same element.
        const ElementStates together = e->states();
        EXPECT_EQ(together.displayed, f.displayed);
        EXPECT_EQ(together.enabled, f.enabled);
        EXPECT_EQ(together.in_viewport, f.in_viewport);
    }
    // The table found #far outside the viewport, so a true answer after scrolling comes from
    // scroll_into_view().
    auto far = tab->find_first(Locator::css("#far"));
    far->scroll_into_view();
    EXPECT_TRUE(far->is_in_viewport());
}

TEST_F(TabTest, OneCallChecksBeforeAClickOrTypingAgreeWithTheElementTests) {
    using Kind = ReadyCheck::Kind;
    // The two checks have separate expectations because they ask different things: a click needs
    // the element's centre to be reachable, typing needs the element to take the focus.
    struct Case {
        const char* css;
        Kind click, typing;
    };
    // A paragraph can be clicked but takes no focus. #covered is the reverse: another div lies
    // over its centre, yet the button can still be focused. #in-hidden has no style of its own and
    // inherits its parent's hidden visibility. #shadow-host is ready although the thing under its
    // centre is a button inside its shadow tree. #far is not ready, so the check does not scroll
    // it into view by itself.
    for (const Case& c :
         {Case{"p.item", Kind::ready, Kind::not_ready}, Case{"p[hidden]", Kind::not_ready, Kind::not_ready},
          Case{"#off", Kind::not_ready, Kind::not_ready}, Case{"#fs-btn", Kind::not_ready, Kind::not_ready},
          Case{"#invisible", Kind::not_ready, Kind::not_ready},
          Case{"#far", Kind::not_ready, Kind::not_ready}, Case{"#covered", Kind::not_ready, Kind::ready},
          Case{"#in-hidden", Kind::not_ready, Kind::not_ready}, Case{"#shadow-host", Kind::ready, Kind::not_ready},
          Case{".nothing", Kind::missing, Kind::missing}}) {
        SCOPED_TRACE(c.css);
        // The previous row may have left its element focused, as #covered does. Clearing the focus
        // first gives each row the same start and makes the test for the body below meaningful.
        tab->evaluate("document.activeElement && document.activeElement.blur(); 1");
        EXPECT_EQ(tab->check_for_click(Locator::css(c.css)).kind, c.click);
        // The same look with the document's address read in the same call, also for no match.
        const PageClickCheck on_page = tab->check_for_click_on_page(Locator::css(c.css));
        EXPECT_EQ(on_page.check.kind, c.click);
        EXPECT_EQ(on_page.page_url, server->url("/lookup.html"));
        // With nothing focused, the active element is the body. This has to run before
        // focus_for_typing, which moves the focus on purpose.
        EXPECT_EQ(tab->evaluate("document.activeElement === document.body"),
                  true);  // the check alone focuses nothing
        EXPECT_EQ(tab->focus_for_typing(Locator::css(c.css)).kind, c.typing);
    }
    // A button takes the focus, a paragraph does not: ready only where the focus went.
    EXPECT_EQ(tab->focus_for_typing(Locator::css("#legend-btn")).kind, Kind::ready);
    EXPECT_EQ(tab->evaluate("document.activeElement.id"), "legend-btn");

    // The point is the box's centre, and a press there is a click.
    tab->evaluate(
        "document.querySelector('#legend-btn').onclick = () => window.pressed = (window.pressed || 0) + 1; "
        "1");
    const ReadyCheck point = tab->check_for_click(Locator::xpath("//button[@id='legend-btn']"));
    ASSERT_EQ(point.kind, Kind::ready);
    // Gives the middle of the element's box in viewport coordinates, measured by the page itself
    // and independent of the check under test.
    const auto centre = [&](const char* css) {
        return tab->evaluate(std::string("(() => { const r = document.querySelector('") + css +
                             "').getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })()");
    };
    const Json box = centre("#legend-btn");
    EXPECT_DOUBLE_EQ(point.x, box[0].get<double>());
    EXPECT_DOUBLE_EQ(point.y, box[1].get<double>());
    // A fractional centre comes back exactly, by either look and either locator kind.
    const Json frac = centre("#frac");
    // Both locator kinds and both looks are compared with exact equality here, so a coordinate
    // that lost digits on its way back would fail.
    for (const Locator& where : {Locator::css("#frac"), Locator::xpath("//button[@id='frac']")}) {
        SCOPED_TRACE(where.text);
        const ReadyCheck alone = tab->check_for_click(where);
        const PageClickCheck on_page = tab->check_for_click_on_page(where);
        for (const ReadyCheck& look : {alone, on_page.check}) {
            ASSERT_EQ(look.kind, Kind::ready);
            EXPECT_EQ(look.x, frac[0].get<double>());
            EXPECT_EQ(look.y, frac[1].get<double>());
        }
    }
    // The point was measured earlier and is valid only while the page's layout and scroll position
    // stay put. The handler counts from nothing, so a value of 1 means one click arrived and the
    // checks before it pressed nothing.
    tab->click_at(point.x, point.y);
    EXPECT_EQ(tab->evaluate("window.pressed"), 1);

    // Typing over the focus replaces the field's whole text, in every kind of field; an empty
    // value leaves it empty.
    struct TypingCase {
        const char* css;
        const char* value;
        const char* read;
        const char* expected;
    };
    // The order matters for #field: it goes from "old" to "new", then to empty, and later to
    // "2.00", so typing is tried over existing text and over an empty field. #area begins with two
    // lines and #editable with nested markup, both of which must be gone afterwards.
    const TypingCase typing[] = {
        {"#field", "new", "document.querySelector('#field').value", "new"},
        {"#field", "", "document.querySelector('#field').value", ""},
        {"#area", "1,50", "document.querySelector('#area').value", "1,50"},
        {"#editable", "plain", "document.querySelector('#editable').textContent", "plain"},
        {"#field", "2.00", "document.querySelector('#field').value", "2.00"},
    };
    for (const TypingCase& c : typing) {
        SCOPED_TRACE(std::string(c.css) + " <- '" + c.value + "'");
        // type_over_focus takes no locator and writes wherever the focus is, so a ready answer
        // from focus_for_typing has to come directly before it.
        ASSERT_EQ(tab->focus_for_typing(Locator::css(c.css)).kind, Kind::ready);
        tab->type_over_focus(c.value);
        EXPECT_EQ(tab->evaluate(c.read), c.expected);
    }

    // A late match is waited for up to the limit.
    tab->evaluate(R"(setTimeout(() => { const i = document.createElement('input'); i.id = 'late-field';
        document.body.prepend(i); }, 300); 1)");
    // Without a limit the call looks once and reports missing; with one, the same locator becomes
    // ready when the timer has added the field.
    EXPECT_EQ(tab->focus_for_typing(Locator::css("#late-field")).kind, Kind::missing);
    EXPECT_EQ(tab->focus_for_typing(Locator::css("#late-field"), 5.0).kind, Kind::ready);
    EXPECT_THROW(tab->check_for_click(Locator::css("p[")), ScriptError);
    EXPECT_THROW(tab->check_for_click_on_page(Locator::css("p[")), ScriptError);
}

TEST_F(TabTest, CallOnTheFirstMatchFindsAndRunsInOneCall) {
    // The function runs with the matched element as this, and the argument list fills its
    // parameters.
    const char* attribute = "function (name) { return this.getAttribute(name); }";
    const auto read = tab->call_on_first(Locator::css("p.item"), attribute, {CallArgument("data-n")});
    ASSERT_TRUE(read);
    EXPECT_EQ(read->value, "1");
    // Values arrive as arguments, never as source.
    const std::string hostile = "'); window.pwned = 1; ('";
    // The echoed text must equal the original, and "undefined" as the type of window.pwned shows
    // that the assignment written in that text did not run.
    const auto echoed =
        tab->call_on_first(Locator::xpath("//section"), "function (t) { return [t, typeof window.pwned]; }",
                           {CallArgument(hostile)});
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->value, nlohmann::ordered_json::array({hostile, "undefined"}));
    // Two kinds of nothing are kept apart: an element that was found but gives null yields a
    // result holding null, while a locator without a match yields no result.
    const auto missing_attribute =
        tab->call_on_first(Locator::css("p.item"), attribute, {CallArgument("nope")});
    ASSERT_TRUE(missing_attribute);
    EXPECT_TRUE(missing_attribute->value.is_null());
    EXPECT_FALSE(tab->call_on_first(Locator::css(".nothing"), attribute, {CallArgument("id")}));
    const auto node =
        tab->call_on_first(Locator::css("#box"), "function () { return this.firstElementChild; }");
    // An element cannot be returned as plain data, so the call still succeeds and the result's
    // kind says that it was a browser object.
    ASSERT_TRUE(node);
    EXPECT_EQ(node->kind, ScriptResult::Kind::browser_object);
}

TEST_F(TabTest, ScriptArgumentsArriveAsValuesNeverAsSource) {
    // Quotes, a closing script tag and a final backslash would each break a program built by
    // pasting text together, so the string must come back unchanged and the title must stay as it
    // was.
    const std::string hostile = "'); document.title = 'pwned'; ('\"</script>\\";
    auto r = tab->run_script("return [arguments[0], typeof arguments[1], arguments[1].k, arguments[2]];",
                             {CallArgument(hostile), nlohmann::ordered_json{{"k", 7}}, nlohmann::ordered_json(nullptr)});
    ASSERT_EQ(r.kind, ScriptResult::Kind::plain);
    EXPECT_EQ(r.value, (nlohmann::ordered_json{hostile, "object", 7, nullptr}));
    EXPECT_NE(tab->evaluate("document.title"), "pwned");

    auto field = tab->find_first(Locator::css("#field"));
    // An Element given as an argument reaches the function as the DOM node itself, which is why
    // its id can be read there.
    auto id = tab->call_function("(el) => el.id", {*field});
    EXPECT_EQ(id.value, "field");
    // Called on an element, the function gets that element as this; the field still holds "old",
    // so the suffix gives "old!".
    EXPECT_EQ(field->call_function("function (suffix) { return this.value + suffix; }", {"!"}).value, "old!");
}

// Arguments reach the page with their values and number kinds; text that is not UTF-8 is refused
// before anything is sent, with the error that writing the value as JSON gives for its first such
// text.
TEST_F(TabTest, ScriptArgumentsKeepTheirValuesAndTextThatIsNotUtf8IsRefused) {
    using Json = nlohmann::ordered_json;
    // The values cover keys out of alphabetical order, negative, fractional and very large
    // numbers, empty containers and text outside ASCII. 9007199254740991 is 2^53 - 1, the largest
    // integer JavaScript counts as safe.
    const Json kept[] = {
        Json{{"z", 1}, {"a", -2}, {"m", 2.5}, {"big", 9007199254740991LL}, {"u", 5U}},
        Json::array({"€ ünï", "\xF0\x9F\x98\x80", Json::object(), Json::array(), nullptr, true, 0, -0.5, 1e300}),
        Json("plain text"),
    };
    for (const Json& value : kept) {
        SCOPED_TRACE(value.dump());
        const auto r = tab->run_script("return arguments[0];", {CallArgument(value)});
        ASSERT_EQ(r.kind, ScriptResult::Kind::plain);
        // The command's JSON keeps keys sorted, so the page sees them so.
        EXPECT_EQ(r.value.dump(), nlohmann::json::parse(value.dump()).dump());
    }
    // The bad bytes sit in a plain string, in a key and inside a nested object. The last two
    // values have a second bad string further on, so the message shows whether the first one is
    // the one reported.
    const Json refused[] = {
        Json("ok \xFF"),
        Json{{"fine", "ok"}, {"bad\xC3", "x"}, {"later", "\xFF"}},
        Json::array({"ok", Json{{"k", "\xE2\x82"}}, "\xFF"}),
    };
    // By default dump() throws a type_error on text that is not UTF-8. Its message is taken as the
    // expected one, so the test does not repeat the library's wording.
    for (const Json& value : refused) {
        std::string expected;
        try {
            (void)value.dump();
        } catch (const nlohmann::json::type_error& e) {
            expected = e.what();
        }
        // An empty message would mean that dump() accepted the value, and the comparison below
        // would then prove nothing.
        ASSERT_FALSE(expected.empty());
        try {
            (void)tab->run_script("return arguments[0];", {CallArgument(value)});
            ADD_FAILURE() << "not refused: " << expected;
        } catch (const nlohmann::json::type_error& e) {
            EXPECT_EQ(e.what(), expected);
        }
    }
}

TEST_F(TabTest, ScriptResultsArePlainAndBrowserObjectsAreReported) {
    struct Case {
        const char* body;
        ScriptResult::Kind kind;
        nlohmann::ordered_json value;
        const char* browser_type;
    };
    using J = nlohmann::ordered_json;
    // A returned promise is awaited and undefined reads as null. One node deep inside plain data
    // makes the whole result a browser object. A Map with text keys reads as an object; with a
    // number as key it is reported as non_text_key, even when its value is a node.
    const std::vector<Case> cases = {
        {"return 1;", ScriptResult::Kind::plain, 1, ""},
        {"return 1.5;", ScriptResult::Kind::plain, 1.5, ""},
        {"return 'x';", ScriptResult::Kind::plain, "x", ""},
        {"return true;", ScriptResult::Kind::plain, true, ""},
        {"return null;", ScriptResult::Kind::plain, nullptr, ""},
        {"return undefined;", ScriptResult::Kind::plain, nullptr, ""},
        {"return {b: 1, a: [1, {c: 'd'}], e: null};", ScriptResult::Kind::plain,
         J::parse(R"({"b":1,"a":[1,{"c":"d"}],"e":null})"), ""},
        {"return Promise.resolve(5);", ScriptResult::Kind::plain, 5, ""},
        {"return document.body;", ScriptResult::Kind::browser_object, nullptr, "node"},
        {"return {deep: [1, [document.querySelector('p')]]};", ScriptResult::Kind::browser_object, nullptr, "node"},
        {"return window;", ScriptResult::Kind::browser_object, nullptr, "window"},
        {"return () => 1;", ScriptResult::Kind::browser_object, nullptr, "function"},
        {"return new Map([[1, 'a']]);", ScriptResult::Kind::non_text_key, nullptr, ""},
        {"return new Map([[1, document.body]]);", ScriptResult::Kind::non_text_key, nullptr, ""},
        {"return new Map([['k', 'v']]);", ScriptResult::Kind::plain, J{{"k", "v"}}, ""},
    };
    // A long program (installed, its result sent as JSON text where that carries it exactly) must
    // read exactly like a short one.
    const std::string padding = "/*" + std::string(4000, '.') + "*/\n";
    for (const std::string& before : {std::string(), padding}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(before.empty() ? "short: " : "long: ") + c.body);
            auto r = tab->run_script(before + c.body);
            EXPECT_EQ(r.kind, c.kind);
            if (c.kind == ScriptResult::Kind::plain) {
                // nlohmann treats 1 and 1.0 as equal, so this comparison alone would miss a change
                // of number kind; the text comparison after it catches that.
                EXPECT_EQ(r.value, c.value);
                EXPECT_EQ(r.value.dump(), c.value.dump());  // key order and int/float kept
            }
            EXPECT_EQ(r.browser_type, c.browser_type);
        }
        // NaN is not equal to itself, so it is tested by kind and with isnan instead of standing
        // in the table.
        auto nan = tab->run_script(before + "return NaN;");
        EXPECT_TRUE(nan.value.is_number_float() && std::isnan(nan.value.get<double>()));
        try {
            tab->run_script(before + "throw new Error('boom');");
            FAIL() << "no error";
        } catch (const ScriptError& e) {
            EXPECT_NE(std::string(e.what()).find("boom"), std::string::npos);
        }
        // A rejected promise has to surface as the same ScriptError as a direct throw, with the
        // page's message inside.
        try {
            tab->run_script(before + "return Promise.reject(new Error('late boom'));");
            FAIL() << "no error";
        } catch (const ScriptError& e) {
            EXPECT_NE(std::string(e.what()).find("late boom"), std::string::npos);
        }
    }
    // Values plain JSON text cannot carry exactly, alone and inside plain data: a long program
    // gives what a short one gives.
    const char* edges[] = {
        "return -0;",
        "return {a: 1, b: -0, c: [NaN, Infinity, -Infinity]};",
        "return {u: undefined, v: [undefined, , 3], big: 2 ** 53, safe: 2 ** 53 - 1, neg: -7, f: 0.1 + 0.2};",
        "return {s: 'a\\ud800b'};",
        "return {t: 'caf\\u00e9 \\ud83d\\ude00 \"q\" \\n \\u0001'};",
        "const o = {k: 1}; return [o, o];",
        "return {d: new Date(0)};",
        "return {m: new Map([['k', [1, -0]]])};",
        "return [Object.create(null), Object.assign(Object.create(null), {z: 1, y: 2})];",
        "return {toJSON() { return 1; }, a: 2};",
        "return {e: document.body};",
        "return Promise.resolve({p: [1, 'x', null]});",
        "return 12345678901234;",
    };
    for (const char* body : edges) {
        SCOPED_TRACE(body);
        // The short program's answer is the reference, so this loop pins agreement between the two
        // forms rather than particular values.
        const ScriptResult short_read = tab->run_script(body);
        const ScriptResult long_read = tab->run_script(padding + body);
        EXPECT_EQ(long_read.kind, short_read.kind);
        EXPECT_EQ(long_read.browser_type, short_read.browser_type);
        // The comparison goes through text because a NaN inside the value would make two equal
        // results compare unequal.
        EXPECT_EQ(long_read.value.dump(), short_read.value.dump());
        // Signed and unsigned integers print alike, so the type of the outermost value is compared
        // as well.
        EXPECT_EQ(long_read.value.type(), short_read.value.type());
    }
    // A lone surrogate (half of a broken pair) in a page's text reads as U+FFFD, at once.
    for (const std::string& before : {std::string(), padding}) {
        const auto t0 = std::chrono::steady_clock::now();
        const ScriptResult broken = tab->run_script(before + "return ['a\\ud800b', '\\udc00', 'ok \\ud83d\\ude00'];");
        // The literal is split before "b" because a hex escape takes as many hex digits as follow,
        // and b is one of them. The complete pair in the third string must survive as one
        // character.
        EXPECT_EQ(broken.value, (nlohmann::ordered_json{"a\xEF\xBF\xBD" "b", "\xEF\xBF\xBD", "ok \xF0\x9F\x98\x80"}));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    }
}

// A result read by value is not kept by the page: once read, the object is free for collection
// (a page read many times a second would otherwise hold every result for the document's life).
TEST_F(TabTest, ScriptResultsReadByValueAreNotKeptByThePage) {
    struct Case {
        const char* name;
        std::function<void()> read;
    };
    auto field = tab->find_first(Locator::css("#field"));
    // Each body stores a WeakRef to its result, which lets the page look at the object later
    // without keeping it alive. The cases cover the different ways a result is read; -0 in the
    // deep form is a value that JSON text cannot carry, which steers the long program away from
    // that form.
    const std::vector<Case> cases = {
        {"run_script", [&] { tab->run_script("const o = {a: [1, 2]}; window.probe = new WeakRef(o); return o;"); }},
        {"long run_script (JSON text)", [&] {
             tab->run_script("/*" + std::string(4000, '.') + "*/ const o = {a: [1, 2]}; window.probe = new WeakRef(o); return o;");
         }},
        {"long run_script (deep form)", [&] {
             tab->run_script("/*" + std::string(4000, '.') + "*/ const o = {a: [1, -0]}; window.probe = new WeakRef(o); return o;");
         }},
        {"call_on_first", [&] {
             tab->call_on_first(Locator::css("#field"),
                                "function () { const o = {id: this.id}; window.probe = new WeakRef(o); return o; }",
                                {});
         }},
        {"element call_function", [&] {
             field->call_function("function () { const o = [this.id]; window.probe = new WeakRef(o); return o; }");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.read();
        tab->evaluate("1");  // the release, sent before, has been handled
        // Collection is forced because the engine otherwise chooses its own time, and an object
        // not yet collected would look like one still held.
        tab->session().send("HeapProfiler.collectGarbage");
        EXPECT_EQ(tab->evaluate("window.probe.deref() === undefined"), true);
    }
    tab->evaluate("delete window.probe");
}

// Long programs are installed once per document; a call must behave exactly like sending the
// program itself, also across a new document, and leave nothing on the page.
TEST_F(TabTest, LongProgramsBehaveAlikeAcrossCallsAndDocumentsAndLeaveNoTrace) {
    const std::string padding = "/*" + std::string(4000, '.') + "*/\n";
    const std::string read = padding +
        "return [arguments[0], arguments[1].k, arguments[2].id, document.title, this === window];";
    // Counts the own properties of window, including those that cannot be enumerated, so a helper
    // left there under an unknown name would show.
    const auto globals = [&] { return tab->evaluate("Object.getOwnPropertyNames(window).length"); };
    const auto before = globals();
    auto field = tab->find_first(Locator::css("#field"));
    // The first round meets a document without the program and the later ones find it installed.
    // The changing number shows that each call gets its own arguments and not an earlier answer.
    for (int i = 1; i <= 3; ++i) {
        auto r = tab->run_script(read, {CallArgument(i), nlohmann::ordered_json{{"k", "v"}}, *field});
        EXPECT_EQ(r.value, (nlohmann::ordered_json{i, "v", "field", "", true}));
    }
    tab->evaluate("document.title = 'changed'");
    // The title is read while the program runs, so a changed title must appear even though the
    // program's text is the same as before.
    EXPECT_EQ(tab->run_script(read, {CallArgument(5), nlohmann::ordered_json{{"k", 1}}, *field}).value[3], "changed");
    EXPECT_EQ(globals(), before);

    ASSERT_TRUE(tab->get(server->url("/lookup.html")));  // a new document: the old install is gone
    // The field has to be looked up again, since the earlier handle belongs to the document that
    // was just replaced.
    auto again = tab->find_first(Locator::css("#field"));
    EXPECT_EQ(tab->run_script(read, {CallArgument(7), nlohmann::ordered_json{{"k", 2}}, *again}).value,
              (nlohmann::ordered_json{7, 2, "field", "", true}));

    struct Failing {
        std::string body;
        const char* message;
    };
    // One body fails while running and the other does not even parse, so errors from both stages
    // must reach the caller as ScriptError.
    for (const auto& c : {Failing{padding + "throw new Error('long boom');", "long boom"},
                          Failing{padding + "return (;", "SyntaxError"}}) {
        SCOPED_TRACE(c.message);
        try {
            tab->run_script(c.body);
            ADD_FAILURE() << "no error";
        } catch (const ScriptError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// A load that fails shows the browser's error page in a renderer of its own, and the page loaded
// after it gets a renderer again: context ids start over in each, so the new document may carry
// the id of one whose installed programs are gone. Calls there work at once, long and short.
TEST_F(TabTest, CallsWorkOnThePageLoadedAfterTheBrowsersErrorPage) {
    const std::string padding = "/*" + std::string(4000, '.') + "*/\n";
    const std::string read = padding + "return document.title + ':' + arguments[0];";
    tab->evaluate("document.title = 'first'");
    // Installs the long program in the first document, so there is an earlier installation that
    // could be mistaken for a current one after the failed load.
    EXPECT_EQ(tab->run_script(read, {CallArgument(1)}).value, "first:1");
    // Starting the server and stopping it again yields an address with a port on which nothing
    // listens any more, so the load is expected to fail.
    LocalHttpServer closed;
    closed.start();
    const std::string gone = closed.url("/x.html");
    closed.stop();
    // The second round starts from a page that was itself loaded after an error page, so the
    // switch is also tried from there.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_FALSE(tab->get(gone));
        try {
            (void)tab->run_script(read, {CallArgument(2)});  // installed in the error page's renderer
        } catch (const Error&) {
            // The error page may take no script: nothing of it is asked for.
        }
        ASSERT_TRUE(tab->get(server->url("/lookup.html")));
        // The reloaded page has no title, so the program gives an empty title, the colon and the
        // number: ":3".
        EXPECT_EQ(tab->run_script(read, {CallArgument(3)}).value, ":3");
        EXPECT_EQ(tab->evaluate("1 + 1"), 2);
        EXPECT_TRUE(tab->find_first(Locator::css("#field")));
    }
}

// Loading the same address still makes a new document. The old handle must fail rather than
// quietly move to the paragraph that looks the same.
TEST_F(TabTest, StaleElementAfterNavigationIsAFailureOfTheLayer) {
    auto first = tab->find_first(Locator::css("p.item"));
    ASSERT_TRUE(first);
    ASSERT_TRUE(tab->get(server->url("/lookup.html")));
    EXPECT_THROW(first->text(), Error);
    EXPECT_THROW(first->find_first(Locator::css("b")), ElementNotFoundError);
}

TEST_F(TabTest, NavigationReportsFailedLoadsAndTheUrl) {
    EXPECT_EQ(tab->url(), server->url("/lookup.html"));
    LocalHttpServer closed;
    closed.start();
    const std::string gone = closed.url("/x.html");
    closed.stop();
    EXPECT_FALSE(tab->get(gone));

    // The answer takes 1500 ms against a load limit of 300 ms, so the load runs out of time
    // although the server is working.
    server->set_handler("/slow.html", [](const test::HttpRequest&) {
        std::this_thread::sleep_for(1500ms);
        return test::HttpResponse{200, "text/html", "<p>slow</p>", {}};
    });
    tab->set_page_load_timeout(0.3);
    EXPECT_FALSE(tab->get(server->url("/slow.html")));
    // The longer limit has to be back before the next loads, which would otherwise have only 0.3
    // seconds each.
    tab->set_page_load_timeout(30);
    tab->stop_loading();
    EXPECT_TRUE(tab->get(server->url("/lookup.html#frag")));
    // Only the fragment changes, so the browser loads no new document; get() must still report
    // success instead of waiting for a load that does not come.
    EXPECT_TRUE(tab->get(server->url("/lookup.html#other")));  // same document
}

TEST_F(TabTest, FourThreadsReadingOnePageEachGetTheirOwnReplies) {
    tab->evaluate(R"(for (let i = 0; i < 4; i++) { const d = document.createElement('div');
        d.id = 'reader' + i; d.textContent = 'value-' + i; document.body.appendChild(d); } 1)");
    // The worker threads only count, and the expectations run after the join on the test's own
    // thread. The counters are atomic because four threads change them.
    std::atomic<int> mismatches{0}, reads{0};
    std::atomic<bool> failed{false};
    const auto until = std::chrono::steady_clock::now() + 3s;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        // The index is captured by value because the loop goes on changing it. The other captures
        // are references, which stay valid because the threads are joined before the test returns.
        threads.emplace_back([&, i] {
            const std::string id = "#reader" + std::to_string(i);
            try {
                while (std::chrono::steady_clock::now() < until) {
                    auto e = tab->find_first(Locator::css(id));
                    if (!e || e->text() != "value-" + std::to_string(i)) ++mismatches;
                    // The doubled index tells the replies apart: thread 3 expects 6, while a reply
                    // meant for another thread would be 0, 2 or 4.
                    auto r = tab->run_script("return arguments[0] * 2;", {nlohmann::ordered_json(i)});
                    if (r.value != i * 2) ++mismatches;
                    ++reads;
                }
            } catch (const std::exception&) {
                // An exception leaving a thread's function would end the whole process, so it is
                // turned into a flag that fails only this test.
                failed = true;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(failed);
    EXPECT_EQ(mismatches, 0);
    // Without a minimum number of reads, threads that hardly ran would pass with no mismatches.
    EXPECT_GT(reads, 40);
}

TEST(BrowserTargets, CommandOnAClosedTabFailsAtOnceAsTargetNotFound) {
    auto& browser = ChromiumEnvironment::browser();
    // The test opens a tab of its own, so closing it leaves the environment's tab usable for other
    // tests.
    const Json created = browser.connection().send("Target.createTarget", {{"url", "about:blank"}});
    const std::string target = created["targetId"];
    auto session = browser.connection().attach(target);
    // Shows that the session works before the close, so the later failure can be put down to the
    // closed tab.
    EXPECT_EQ(session->send("Runtime.evaluate", {{"expression", "1+1"}, {"returnByValue", true}})["result"]["value"], 2);
    browser.connection().send("Target.closeTarget", {{"targetId", target}});
    // The session may learn of the close slightly after the command's reply, so the test polls for
    // up to 5 s before it requires the detached state.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (session->is_attached() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(session->is_attached());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(session->send("Runtime.evaluate", {{"expression", "1"}}), TargetNotFoundError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // at once, not at the command's deadline
    // Attaching to an id that never existed gives the same error type as using a closed tab, so
    // callers can handle both in one place.
    EXPECT_THROW(browser.connection().attach("NO-SUCH-TARGET"), TargetNotFoundError);
    // The program's own tab is unaffected.
    EXPECT_EQ(ChromiumEnvironment::tab().evaluate("2*3"), 6);
}

}  // namespace
}  // namespace varnix::cdp
