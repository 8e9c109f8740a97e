// Element interaction on real headless Chromium: clicks and their fallbacks, typing, keys and
// wheel scrolling, on a page served on 127.0.0.1.
#include <gtest/gtest.h>

#include "browser/cdp/errors.hpp"
#include "browser/pageinput/tolka_interaction.hpp"
#include "tests/support/chromium_environment.hpp"
#include "tests/support/local_http_server.hpp"

VARNIX_CHROMIUM_ENVIRONMENT();

namespace varnix {
namespace {

using test::ChromiumEnvironment;
using test::LocalHttpServer;
using namespace std::chrono_literals;

// The positions decide which click can work. "partly" spans x 200 to 320 and y 10 to 50, and its
// cover x 240 to 280 and y 15 to 45, so the centre (260, 30) is hidden but the edges are free. The
// cover of "covered" extends past it on all sides. The click listener sits on the document in the
// capture phase and logs the target's id, so a click that lands on a cover shows up too.
const char* PAGE = R"HTML(<!doctype html><html><head><style>
  body { margin: 0; font: 14px sans-serif; }
  button { position: absolute; width: 120px; height: 40px; }
  .cover { position: absolute; background: rgba(200,0,0,.5); }
  #list { position: absolute; top: 300px; left: 10px; width: 200px; height: 100px; overflow-y: scroll; }
  #list div { height: 40px; }
</style></head><body>
<button id="plain" style="top:10px; left:10px">plain</button>
<button id="partly" style="top:10px; left:200px">partly</button>
<div class="cover" id="partly-cover" style="top:15px; left:240px; width:40px; height:30px"></div>
<button id="covered" style="top:80px; left:10px">covered</button>
<div class="cover" id="full-cover" style="top:70px; left:0px; width:150px; height:60px"></div>
<button id="hidden" style="top:150px; left:10px; display:none">hidden</button>
<button id="disabled" style="top:150px; left:200px" disabled>disabled</button>
<button id="far" style="top:3000px; left:10px">far</button>
<input id="field" style="position:absolute; top:220px; left:10px" value="old text">
<div id="list"></div>
<div id="still" style="position:absolute; top:300px; left:300px; width:100px; height:100px">still</div>
<script>
  window.clicks = [];
  document.addEventListener('click', e => clicks.push(e.target.id), true);
  window.keys = [];
  document.addEventListener('keydown', e => keys.push(e.key));
  window.inputs = 0;
  document.getElementById('field').addEventListener('input', () => inputs++);
  const list = document.getElementById('list');
  for (let i = 0; i < 40; i++) { const d = document.createElement('div'); d.textContent = 'row ' + i; list.appendChild(d); }
</script></body></html>)HTML";

// The page client's rule in brief, enough to see which failure reached the translator.
std::exception_ptr translate(const std::string& operation, std::exception_ptr failure) {
    // Each branch returns its error with make_exception_ptr and throws nothing, as
    // InteractionTranslator requires. The result types differ, so a test can tell from the caught
    // type which branch ran.
    try {
        std::rethrow_exception(failure);
    } catch (const cdp::PageDisconnectedError&) {
        return std::make_exception_ptr(BrowserSessionError("Unable to " + operation + "; the browser session is unavailable."));
    } catch (const cdp::WaitTimeoutError&) {
        return std::make_exception_ptr(BrowserTimeoutError("Timed out trying to " + operation + "."));
    } catch (...) {
        return std::make_exception_ptr(BrowserAutomationError("Unable to " + operation + "."));
    }
}

// The server is shared by the whole suite, while each test loads the page anew. That load resets
// clicks, keys and inputs, so the tests can compare whole arrays and do not depend on their order.
class InteractionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new LocalHttpServer();
        server->set_page("/input.html", PAGE);
        server->start();
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        tab = std::make_unique<cdp::Tab>(ChromiumEnvironment::tab());
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
        // page that did not load.
        ASSERT_TRUE(tab->get(server->url("/input.html")));
        interaction = std::make_unique<TolkaInteraction>(*tab, translate);
    }
    cdp::Element element(const std::string& css) {
        auto e = tab->find_first(cdp::Locator::css(css));
        // A mistyped selector ends the test with a clear message instead of dereferencing an empty
        // optional.
        if (!e) throw std::runtime_error("test page lacks " + css);
        return *e;
    }
    nlohmann::json clicks() { return tab->evaluate("clicks"); }

    static LocalHttpServer* server;
    std::unique_ptr<cdp::Tab> tab;
    std::unique_ptr<TolkaInteraction> interaction;
};
LocalHttpServer* InteractionTest::server = nullptr;

TEST_F(InteractionTest, PlainClickIsOneNativeClick) {
    // nullopt means the click was made; false would mean the layer reported it as not made.
    EXPECT_EQ(interaction->click(element("#plain"), "click plain"), std::nullopt);
    EXPECT_EQ(clicks(), nlohmann::json::array({"plain"}));
}

TEST_F(InteractionTest, CoveredCentreFallsBackToAPointerClickOnAnUncoveredPoint) {
    // The script fallback is off by default, so after the native click fails on the covered centre
    // only the pointer click can produce this result.
    EXPECT_EQ(interaction->click(element("#partly"), "click partly"), std::nullopt);
    EXPECT_EQ(clicks(), nlohmann::json::array({"partly"}));  // the cover was not clicked
}

TEST_F(InteractionTest, FullyCoveredNeedsTheScriptFallback) {
    // Script fallback off: the pointer failure is raised, caused by the native failure.
    try {
        interaction->click(element("#covered"), "click covered");
        FAIL() << "no error";
    } catch (const BrowserAutomationError& e) {
        EXPECT_STREQ(e.what(), "Unable to click covered.");
        ASSERT_TRUE(e.cause);
        try {
            // The cause must be the native failure, although the message was translated from the
            // pointer failure. A cause of another type would escape this try and fail the test.
            std::rethrow_exception(e.cause);
        } catch (const cdp::CannotClickError& native) {
            EXPECT_NE(std::string(native.what()).find("div#full-cover.cover"), std::string::npos) << native.what();
        }
    }
    EXPECT_EQ(clicks(), nlohmann::json::array());
    // Script fallback on: exactly one script click reaches the element, none the cover.
    EXPECT_EQ(interaction->click(element("#covered"), "click covered", std::nullopt, true), std::nullopt);
    EXPECT_EQ(clicks(), nlohmann::json::array({"covered"}));
}

TEST_F(InteractionTest, PointerFallbackOffRaisesTheNativeFailureWithNoOtherAttempt) {
    // The script fallback is allowed here, yet must not run, because click raises before the
    // pointer step.
    EXPECT_THROW(interaction->click(element("#partly"), "click put", std::nullopt, true, false), BrowserAutomationError);
    EXPECT_EQ(clicks(), nlohmann::json::array());
}

TEST_F(InteractionTest, NativeClickTimeLimitWaitsForTheCoverToGo) {
    tab->evaluate("setTimeout(() => document.getElementById('full-cover').remove(), 300); 1");
    // Both fallbacks are off, so only the native click can succeed, by trying until the cover goes
    // after 300 ms. The 3 s limit leaves ample room for a slow machine.
    EXPECT_EQ(interaction->click(element("#covered"), "click covered", 3.0, false, false), std::nullopt);
    EXPECT_EQ(clicks(), nlohmann::json::array({"covered"}));
}

TEST_F(InteractionTest, UnusableElementsAreNeverClicked) {
    for (const char* css : {"#hidden", "#disabled"}) {
        SCOPED_TRACE(css);
        try {
            // Even with both fallbacks allowed nothing is clicked, since prepare throws before the
            // first attempt.
            interaction->click(element(css), "click it", std::nullopt, true);
            FAIL() << "no error";
        } catch (const BrowserAutomationError& e) {
            EXPECT_STREQ(e.what(), "Unable to click it; the Varnix control is not usable.");
            EXPECT_FALSE(e.cause);
        }
    }
    EXPECT_EQ(clicks(), nlohmann::json::array());
}

TEST_F(InteractionTest, ElementOutsideTheViewportIsScrolledIntoViewFirst) {
    auto far = element("#far");
    // The comparison with false also fails for an empty optional, so it proves that the flag name
    // was recognised.
    EXPECT_EQ(interaction->_state(far, "in_viewport"), false);
    EXPECT_EQ(interaction->click(far, "click far"), std::nullopt);
    EXPECT_EQ(interaction->_state(far, "in_viewport"), true);
    EXPECT_EQ(clicks(), nlohmann::json::array({"far"}));
    EXPECT_EQ(interaction->_state(far, "no such flag"), std::nullopt);
}

TEST_F(InteractionTest, ReplaceTextLeavesExactlyTheNewValue) {
    auto field = element("#field");
    // Each pass starts from what the one before left in the field, the first from "old text", so
    // an entry that failed to clear first would show up as joined text.
    for (const std::string value : {"new value", "", "ünïcödé 1.25"}) {
        SCOPED_TRACE(value);
        interaction->replace_text(field, value, "replace text in field");
        EXPECT_EQ(tab->evaluate("document.getElementById('field').value"), value);
    }
    // A lower bound, because clearing and entering may each fire an input event.
    EXPECT_GE(tab->evaluate("inputs").get<int>(), 3);  // the page saw input events, as for typing
}

TEST_F(InteractionTest, KeysGoToTheFocusedElement) {
    // "old text" has 8 characters, so the range (8, 8) puts the caret at its end with nothing
    // selected, and typed text is appended.
    tab->evaluate("const f = document.getElementById('field'); f.focus(); f.setSelectionRange(8, 8); 1");
    interaction->press_keys(cdp::Key::Escape, "press Escape");
    // Tab comes last so that "ab" still lands in the field. The text goes in without keydown
    // events, which is why the page logs only the named keys.
    interaction->press_keys({cdp::Key::Enter, std::string("ab"), cdp::Key::Tab}, "press keys");
    EXPECT_EQ(tab->evaluate("keys"), nlohmann::json::array({"Escape", "Enter", "Tab"}));
    EXPECT_EQ(tab->evaluate("document.getElementById('field').value"), "old textab");
    EXPECT_NE(tab->evaluate("document.activeElement.id"), "field");  // Tab moved the focus on
}

TEST_F(InteractionTest, WheelScrollMovesAScrollableListAndReportsAStillOne) {
    auto list = element("#list");
    auto scrolled = [&] { return tab->evaluate("document.getElementById('list').scrollTop").get<double>() > 0; };
    // The list holds 40 rows of 40 px, 1600 px in a box 100 px high, so there is room to move. The
    // check polls for up to 2 s because the scroll position may change only after the wheel call
    // returns.
    EXPECT_TRUE(interaction->scroll_container(list, 480, scrolled, 2.0));

    int calls = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(interaction->scroll_container(element("#still"), 480, [&] { ++calls; return false; }));
    // The default timeout is 0.25 s and its clock starts after start is taken, so the elapsed time
    // cannot be shorter than 250 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    // Only two calls are required, since a loaded machine may oversleep the 50 ms pauses.
    EXPECT_GE(calls, 2);

    calls = 0;
    // A timeout of 0 still runs the check once, because the loop calls it before looking at the
    // deadline.
    EXPECT_FALSE(interaction->scroll_container(element("#still"), 480, [&] { ++calls; return false; }, 0));
    EXPECT_EQ(calls, 1);
}

TEST_F(InteractionTest, ScrollCheckFailuresPassOrAreTranslated) {
    auto list = element("#list");
    // An error of the program's family thrown by the check passes unchanged; translated, it would
    // arrive as BrowserAutomationError.
    EXPECT_THROW(interaction->scroll_container(list, 40, []() -> bool { throw BrowserTimeoutError("mine"); }),
                 BrowserTimeoutError);
    try {
        interaction->scroll_container(list, 40, []() -> bool { throw cdp::PageDisconnectedError("gone"); });
        FAIL() << "no error";
    } catch (const BrowserSessionError& e) {
        EXPECT_STREQ(e.what(), "Unable to verify a Varnix scroll; the browser session is unavailable.");
        EXPECT_TRUE(e.cause);
    }
    // std::logic_error is sorted as other, so a programming mistake in the check reaches the
    // caller with its own type.
    EXPECT_THROW(interaction->scroll_container(list, 40, []() -> bool { throw std::logic_error("bug"); }),
                 std::logic_error);
}

TEST_F(InteractionTest, StaleElementIsTranslatedWithTheInspectPhrase) {
    auto plain = element("#plain");
    // Loading the page again leaves the handle pointing into the old document. The state query in
    // prepare fails first, so the message has the inspect phrase and not "click plain".
    ASSERT_TRUE(tab->get(server->url("/input.html")));
    try {
        interaction->click(plain, "click plain");
        FAIL() << "no error";
    } catch (const BrowserAutomationError& e) {
        EXPECT_STREQ(e.what(), "Unable to inspect a Varnix control.");
    }
}

}  // namespace
}  // namespace varnix
