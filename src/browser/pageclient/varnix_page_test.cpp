/*
 * Runs the page client against a real Chromium tab that shows small pages from a local HTTP
 * server. A fixture test usually loads a page, drives it through a freshly built adapter, then
 * reads counters back with a script to see what the page itself experienced. The browser and its
 * tab are shared by the fixture tests, so a fresh load is what clears the counters that earlier
 * presses left on `window`. Lost sessions are produced on a second connection, which leaves the
 * shared one usable. The error translation is tested apart from all this, with hand-made
 * exceptions and no page.
 */
#include "browser/pageclient/varnix_page.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <ios>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "browser/cdp/errors.hpp"
#include "foundation/app_errors.hpp"
#include "tests/support/chromium_environment.hpp"
#include "tests/support/local_http_server.hpp"

VARNIX_CHROMIUM_ENVIRONMENT();

namespace varnix {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using test::ChromiumEnvironment;
using test::LocalHttpServer;

// The geometry matters to the click tests. The call button spans x 10 to 130 and y 10 to 70, so
// its centre is (70, 40); its cover spans x 50 to 90 and y 30 to 50, hiding the centre and leaving
// the rim free. The fast button repeats this 90 px lower, with centre (70, 130) under a cover from
// y 120 to 140. Moving or resizing either side can uncover a centre and change which click road is
// taken.
const char* const CONTROLS_PAGE = R"(<!doctype html><html><head><title>Controls</title>
<style>
  .btn-call, .btn-put, .trade-button { position: absolute; width: 120px; height: 60px; }
  .btn-call { left: 10px; top: 10px; } .trade-button { left: 10px; top: 100px; }
  .cover { position: absolute; width: 40px; height: 20px; background: #000; z-index: 5; }
  .control-buttons__wrapper { margin-top: 200px; }
</style></head><body>
<header class="site-header">Varnix demo</header>
<div class="balance-info-block__balance"><span>  10,502.35 </span></div>
<div class="asset"><span class="alist__label" data-id="a1">EUR/USD</span><span class="alist__label">GBP/USD</span></div>
<div class="value__val"><input value="old"></div>
<button class="btn-call" onclick="window.calls = (window.calls || 0) + 1">Call</button>
<div class="cover" style="left: 50px; top: 30px"></div>
<button class="fast-trading buttons__fast-trading trade-button"
        onclick="window.fast = (window.fast || 0) + 1">Fast</button>
<div class="cover" style="left: 50px; top: 120px"></div>
<div class="control-buttons__wrapper" onclick="window.wrapper = 'first'">first</div>
<div class="control-buttons__wrapper" onclick="window.wrapper = 'last'">last</div>
</body></html>)";

// One server serves the whole suite and is released in the suite's tear-down. Tests depend on each
// other in nothing but the shared tab, provided each one loads its page before touching it.
class PageClient : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = std::make_unique<LocalHttpServer>();
        server->set_page("/controls.html", CONTROLS_PAGE);
        server->set_page("/empty.html", "<!doctype html><html><body><p>nothing here</p></body></html>");
        server->start();
    }
    static void TearDownTestSuite() { server.reset(); }

    // ASSERT_TRUE returns from this helper alone, so after a failed load the calling test is
    // marked failed but still runs on, against whatever the tab holds.
    static void load(const std::string& path) {
        ASSERT_TRUE(ChromiumEnvironment::tab().get(server->url(path)));
    }
    static VarnixPage client() { return VarnixPage(ChromiumEnvironment::browser()); }

    static inline std::unique_ptr<LocalHttpServer> server;
};

// A second connection to the test browser, closed at once: every request through it finds the
// session gone, as after a browser crash, while the test browser itself keeps running.
std::unique_ptr<cdp::Browser> lost_browser() {
    // Connects to the endpoint of the running test browser, so closing this connection leaves the
    // fixture's own untouched. The caller owns the result and must keep it alive while an adapter
    // points at it, since the adapter stores a bare pointer.
    auto other = cdp::Browser::connect(ChromiumEnvironment::browser().endpoint());
    other->connection().close();
    return other;
}

// A tab of a second connection whose connection is then closed: the tab is resolved, every
// command on it fails.
struct LostTab {
    // Member order is essential: `tab` is initialised from `other`, and the constructor body
    // closes the connection after both exist. Closing any earlier would make resolving the tab
    // fail instead of the commands sent to it.
    std::unique_ptr<cdp::Browser> other = cdp::Browser::connect(ChromiumEnvironment::browser().endpoint());
    cdp::Tab tab = other->current_tab();
    LostTab() { other->connection().close(); }
};

// Matches E and whatever derives from it, and compares the whole message, final full stop
// included. An exception of another type is not caught here and leaves the helper, which
// GoogleTest reports as a failure of the test.
template <class E, class F>
void expect_error(F&& call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "no error; expected: " << message;
    } catch (const E& e) {
        EXPECT_EQ(e.message(), message);
    }
}

// Each operation is tried on a page without the control. Leaving the limit out gives the not-found
// error, while a limit of 0.0 already counts as a wait and gives the timeout error. The plural
// read differs in one way: without a limit it returns an empty list instead of raising.
TEST_F(PageClient, ImmediateLookupsMissAsNotFoundAndWaitsAsTimeouts) {
    load("/empty.html");
    const VarnixPage p = client();
    expect_error<ElementNotFoundError>([&] { (void)p.text("balance_value"); },
                                       "Unable to find Varnix control: balance_value.");
    // Times the zero-limit wait: it has to give up promptly, and the 2 s bound leaves room for a
    // slow machine while still catching a fallback to the 10 s default used by other waits.
    const auto start = std::chrono::steady_clock::now();
    expect_error<BrowserTimeoutError>([&] { (void)p.text("balance_value", 0.0); },
                                      "Timed out trying to wait for Varnix control: balance_value.");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(p.texts("asset_label").empty());
    expect_error<BrowserTimeoutError>([&] { (void)p.texts("asset_label", 0.2); },
                                      "Timed out trying to wait for Varnix controls: asset_label.");
    expect_error<ElementNotFoundError>([&] { (void)p.attribute("asset_label", "data-id"); },
                                       "Unable to find Varnix control: asset_label.");
    expect_error<BrowserTimeoutError>([&] { p.wait_for("balance_value", 0.1); },
                                      "Timed out trying to wait for Varnix control: balance_value.");
    expect_error<ElementNotFoundError>([&] { (void)p.click("call_button"); },
                                       "Unable to find Varnix control: call_button.");
    expect_error<ElementNotFoundError>([&] { (void)p.click_on_page("call_button", [](std::string_view) { return true; }); },
                                       "Unable to find Varnix control: call_button.");
    // A name outside the table is a programming error, not a page error.
    EXPECT_THROW((void)p.text("no_such_selector"), std::out_of_range);
}

TEST_F(PageClient, ReadsTextsAndAttributes) {
    load("/controls.html");
    const VarnixPage p = client();
    // The markup has spaces on both sides of the number inside the span; the text read comes back
    // without them.
    EXPECT_EQ(p.text("balance_value"), "10,502.35");
    EXPECT_EQ(p.texts("asset_label"), (std::vector<std::string>{"EUR/USD", "GBP/USD"}));
    // With several matches the attribute comes from the first one. The second label has no data-id
    // at all, so reading it would give nullopt instead of a1.
    EXPECT_EQ(p.attribute("asset_label", "data-id"), "a1");
    // A missing attribute on a control that exists is an ordinary answer, nullopt; a missing
    // control raises.
    EXPECT_EQ(p.attribute("asset_label", "data-missing"), std::nullopt);
    p.wait_for("page_header");
    // The field starts with "old", so the exact "25" read back shows that the earlier content was
    // replaced and not added to.
    p.replace_text("amount_input", "25");
    EXPECT_EQ(p.execute("return document.querySelector('.value__val input').value;"), "25");
    // Typing changes an input's live value, not its markup: the value read is the live one.
    EXPECT_EQ(p.attribute("amount_input", "value"), "25");
    // With the attribute gone from the markup, a read of the markup would have nothing to return;
    // "25" can then come from the live property alone.
    p.execute("document.querySelector('.value__val input').removeAttribute('value');");
    EXPECT_EQ(p.attribute("amount_input", "value"), "25");
}

TEST_F(PageClient, ElementsAppearingLaterAreWaitedFor) {
    load("/empty.html");
    const VarnixPage p = client();
    // The script returns as soon as the timer is set, so the label does not exist yet when the
    // read begins. It is added after about 200 ms, well inside the 5 s limit, and the read has to
    // look again to find it.
    p.execute("setTimeout(() => { const s = document.createElement('span'); s.className = 'alist__label';"
              " s.textContent = 'late'; document.body.appendChild(s); }, 200);");
    EXPECT_EQ(p.texts("asset_label", 5.0), std::vector<std::string>{"late"});
}

TEST_F(PageClient, ClickAtCountsFromEitherEndAndRefusesPositionsPastIt) {
    load("/controls.html");
    const VarnixPage p = client();
    p.click_at("trade_control_wrapper", -1);
    EXPECT_EQ(p.execute("return window.wrapper;"), "last");
    p.click_at("trade_control_wrapper", 0);
    EXPECT_EQ(p.execute("return window.wrapper;"), "first");
    // Two wrappers match, so valid positions run from -2 to 1. The values 2 and -3 are the first
    // ones past each end; they must raise and not wrap round or settle on the nearest control.
    for (long long index : {2LL, -3LL}) {
        try {
            p.click_at("trade_control_wrapper", index);
            ADD_FAILURE() << "position " << index << " clicked";
        } catch (const ElementNotFoundError& e) {
            EXPECT_EQ(e.message(),
                      "Unable to find Varnix control: trade_control_wrapper[" + std::to_string(index) + "].");
            // The try block is written out because `expect_error` compares the message alone, and
            // here the underlying failure must be attached as well.
            EXPECT_TRUE(e.cause);
        }
    }
}

TEST_F(PageClient, TradeButtonsGetNoPointerFallbackOtherControlsDo) {
    load("/controls.html");
    const VarnixPage p = client();
    // Both buttons have their centre covered: only a pointer click at an uncovered point lands.
    EXPECT_THROW((void)p.click("call_button"), BrowserAutomationError);
    // The counter is created by the first click, so `|| 0` turns a missing one into 0. Reading 0
    // proves that the refusal came without a press; an exception alone would not show that.
    EXPECT_EQ(p.execute("return window.calls || 0;"), 0);
    (void)p.click("fast_trading_button");
    // The fast button is covered at its centre just like the call button, yet it is pressed
    // exactly once: the pointer fallback found a free point and did not add a second press to an
    // earlier one.
    EXPECT_EQ(p.execute("return window.fast || 0;"), 1);
    // A refused native click on a trade button is raised even when a script click is allowed.
    EXPECT_THROW((void)p.click("call_button", true), BrowserAutomationError);
    EXPECT_EQ(p.execute("return window.calls || 0;"), 0);
    // Goes through the same covered centre, so the count must rise from 1 to 2, one press for the
    // call.
    p.click_when_ready("fast_trading_button", 2.0);
    EXPECT_EQ(p.execute("return window.fast || 0;"), 2);
}

// The press's own effect on the address: a page that moves itself on the press's first event
// (mousedown) or on its click took the order to the new address, which the press reads after it.
TEST_F(PageClient, ThePressReadsThePagesAddressOnceThePressWasHandled) {
    struct Case {
        const char* change;
        const char* path_after;
    };
    // The cases are no address change, a change on mousedown and a change on click. pushState
    // alters the address without loading a document, so the button and `window.calls` survive and
    // can still be checked afterwards.
    const Case cases[] = {
        {"", "/controls.html"},
        {"b.addEventListener('mousedown', () => history.pushState({}, '', '/elsewhere.html'));", "/elsewhere.html"},
        {"b.addEventListener('click', () => history.pushState({}, '', '/other.html?x=1'));", "/other.html?x=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        load("/controls.html");
        const VarnixPage p = client();
        // querySelector takes the first cover, the one over the call button, so the native click
        // can land. The case's change is appended to the same script body, which is what lets it
        // use `b`.
        p.execute(std::string("const b = document.querySelector('.btn-call');"
                              " document.querySelector('.cover').style.display = 'none';") +
                  c.change);
        const std::string demo = server->url("/controls.html");
        // The test accepts exactly one address. It is judged before the press, so `page_accepted`
        // is true in all three cases, even where the press itself moves the page.
        const PagePress press = p.click_on_page("call_button", [&](std::string_view url) { return url == demo; });
        EXPECT_TRUE(press.page_accepted);
        EXPECT_EQ(p.execute("return window.calls || 0;"), 1);
        ASSERT_TRUE(press.page_url_after);
        EXPECT_EQ(*press.page_url_after, server->url(c.path_after));
        // The address read afterwards is judged again by the same test: true for the unchanged
        // page, false for /elsewhere.html and /other.html?x=1. A caller therefore needs both flags
        // to know where a press went.
        EXPECT_EQ(press.page_accepted_after, *press.page_url_after == demo);
    }
}

TEST_F(PageClient, ClicksAndTypingAreCheckedBeforeThePageSeesAnything) {
    // The call button uncovered (b) and the amount input (i), then changed per case; the page
    // counts the clicks and typing it saw.
    const std::string setup =
        "const b = document.querySelector('.btn-call'); document.querySelector('.cover').style.display = 'none';"
        " const i = document.querySelector('.value__val input'); window.typed = 0;"
        " i.addEventListener('input', () => window.typed++);";
    const std::string seen =
        "return [window.calls || 0, window.typed, document.querySelector('.value__val input').value];";
    // nullopt is the result of a click that was made; false would mean that it was not.
    const auto click = [](const VarnixPage& p) { EXPECT_EQ(p.click("call_button"), std::nullopt); };
    const auto type = [](const VarnixPage& p) { p.replace_text("amount_input", "25", 1.0); };
    // The press on one page only: the test sees the address of the document the button is in.
    const auto on_page = [](bool accepted) {
        // `accepted` is captured by value because the returned lambda runs long after `on_page`
        // has returned.
        return [accepted](const VarnixPage& p) {
            std::string seen_url;
            const PagePress press = p.click_on_page("call_button", [&](std::string_view url) {
                seen_url = url;
                return accepted;
            });
            // Holds even in the case where the button was removed, so the address test must run
            // before the lookup of the control can fail.
            EXPECT_EQ(seen_url, server->url("/controls.html"));
            EXPECT_EQ(press.page_accepted, accepted);
            // The result is nullopt both for a press that was made and for a refused page, so it
            // cannot tell them apart; `page_accepted` does.
            EXPECT_EQ(press.result, std::nullopt);
        };
    };
    // This ending marks controls turned down by the check beforehand, such as hidden or disabled
    // ones. The covered button and the input that drops its focus fail later, and their messages
    // end with a plain full stop.
    const std::string not_usable = "; the Varnix control is not usable.";
    struct Case {
        const char* change;
        std::function<void(const VarnixPage&)> action;
        std::string message;  // empty: done once
        ordered_json after;
    };
    // `after` lists clicks, input events and field value, in the order of `seen`. For example {0,
    // 1, "25"} means no click and one input event for both characters, so the text arrives in one
    // step and not key by key. Failed cases must leave {0, 0, "old"}: typing that fails may not
    // clear the field first.
    const Case cases[] = {
        {"", click, "", {1, 0, "old"}},
        {"b.style.visibility = 'hidden';", click, "Unable to click Varnix control: call_button" + not_usable,
         {0, 0, "old"}},
        {"b.disabled = true;", click, "Unable to click Varnix control: call_button" + not_usable, {0, 0, "old"}},
        {"b.style.top = '3000px';", click, "", {1, 0, "old"}},  // scrolled into view first
        {"document.querySelector('.cover').style.display = '';", click,
         "Unable to click Varnix control: call_button.", {0, 0, "old"}},
        {"", on_page(true), "", {1, 0, "old"}},
        {"b.disabled = true;", on_page(true), "Unable to click Varnix control: call_button" + not_usable,
         {0, 0, "old"}},
        {"", on_page(false), "", {0, 0, "old"}},
        {"b.remove();", on_page(false), "", {0, 0, "old"}},  // the page is refused before the button is missed
        {"", type, "", {0, 1, "25"}},
        {"i.disabled = true;", type, "Unable to replace text in Varnix control: amount_input" + not_usable,
         {0, 0, "old"}},
        {"i.style.display = 'none';", type, "Unable to replace text in Varnix control: amount_input" + not_usable,
         {0, 0, "old"}},
        {"i.style.position = 'absolute'; i.style.top = '3000px';", type, "", {0, 1, "25"}},
        {"i.readOnly = true; i.tabIndex = -1; i.addEventListener('focus', () => i.blur());", type,
         "Unable to replace text in Varnix control: amount_input.", {0, 0, "old"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        load("/controls.html");
        const VarnixPage p = client();
        // Setup and change run as one function body, so the change can use `b` and `i`; two
        // separate calls would put those constants out of its reach.
        p.execute(setup + c.change);
        if (c.message.empty()) {
            c.action(p);
        } else {
            expect_error<BrowserAutomationError>([&] { c.action(p); }, c.message);
        }
        EXPECT_EQ(p.execute(seen), c.after);
    }
}

TEST_F(PageClient, ExecuteReturnsPlainValuesAndRefusesBrowserObjects) {
    load("/controls.html");
    const VarnixPage p = client();
    // Both sides write b before a. ordered_json keeps the order of insertion and compares it too,
    // so a conversion that sorted the keys would fail here.
    EXPECT_EQ(p.execute("return {b: [1, 2.5, 'x', null, {c: true}], a: 'z'};"),
              ordered_json::parse(R"({"b": [1, 2.5, "x", null, {"c": true}], "a": "z"})"));
    // Values reach the page as arguments, never as source: quotes stay data.
    const std::string hostile = "'); window.pwned = 1; ('\"`";
    EXPECT_EQ(p.execute("return [arguments[0], typeof window.pwned];", {hostile}),
              ordered_json::array({hostile, "undefined"}));
    // The element sits in a list inside an object, so the refusal has to search nested values and
    // not just the top one.
    expect_error<BrowserAutomationError>(
        [&] { (void)p.execute("return {rows: [document.body]};"); },
        "Varnix JavaScript returned a browser object outside the page-client boundary.");
    expect_error<BrowserAutomationError>([&] { (void)p.execute("return new Map([[1, 'plain']]);"); },
                                         "Varnix JavaScript returned a non-plain object key.");
    // The page's own text, boom, does not appear in the message; callers see the fixed phrase for
    // the operation.
    expect_error<BrowserAutomationError>([&] { (void)p.execute("throw new Error('boom');"); },
                                         "Unable to execute Varnix page JavaScript.");
}

TEST_F(PageClient, WaitUntilPollsUntilMetAndKeepsTheBoundary) {
    load("/controls.html");
    const VarnixPage p = client();
    int calls = 0;
    // An empty string is falsy, so the first two results keep the poll going and the third,
    // "ready", ends it and is returned. The count of 3 shows that the condition is not called
    // again once it is met.
    EXPECT_EQ(p.wait_until([&] { return ++calls < 3 ? ordered_json("") : ordered_json("ready"); }, 5.0), "ready");
    EXPECT_EQ(calls, 3);

    // A limit that is already used up, zero or negative, still gives the condition its one call
    // before the timeout is raised.
    for (double limit : {0.0, -1.0}) {
        calls = 0;
        expect_error<BrowserTimeoutError>([&] { (void)p.wait_until([&] { ++calls; return ordered_json(0); }, limit); },
                                          "Timed out trying to wait for a Varnix page condition.");
        EXPECT_EQ(calls, 1);
    }
    // Here the condition hands back the layer's own ScriptResult instead of JSON. The object is
    // truthy and ends the wait, but its conversion to a plain value meets the element and raises.
    expect_error<BrowserAutomationError>(
        [&] {
            (void)p.wait_until([&] { return p._tab().run_script("return {node: document.body};"); }, 1.0);
        },
        "Varnix JavaScript returned a browser object outside the page-client boundary.");
    // An error already in the family passes through with its message unchanged; it is neither
    // wrapped a second time nor taken as a reason to poll again.
    expect_error<BrowserSessionError>(
        [&] { (void)p.wait_until([]() -> ordered_json { throw BrowserSessionError("gone already"); }, 1.0); },
        "gone already");
    // A raw system_error is translated on its way out, with the phrase for the wait put in front
    // of the session ending.
    expect_error<BrowserSessionError>(
        [&] {
            (void)p.wait_until(
                []() -> ordered_json { throw std::system_error(std::make_error_code(std::errc::connection_reset)); },
                1.0);
        },
        "Unable to wait for a Varnix page condition; the browser session is unavailable.");
}

struct TranslationCase {
    const char* label;
    std::exception_ptr failure;
    enum { session, not_found, timeout, automation } expected;
};

TEST(BrowserErrorTranslation, EveryFailureKindMapsToItsFamilyErrorWithTheCause) {
    const std::string phrase = "read Varnix control: amount_input";
    const std::string unable = "Unable to " + phrase + ".";
    const std::string gone = "Unable to " + phrase + "; the browser session is unavailable.";
    // The message is weighed as well as the type, and before it: a not-found error saying
    // "Connection Closed" counts as a lost session, whatever its letter case. An ios_base::failure
    // lands there too, because it derives from system_error. A plain runtime_error splits on its
    // text: "Connection refused" is a lost session, "odd reply" a general automation error.
    const TranslationCase cases[] = {
        {"connect", std::make_exception_ptr(cdp::ConnectError("Tolka: no endpoint")), TranslationCase::session},
        {"disconnected", std::make_exception_ptr(cdp::PageDisconnectedError("Tolka: lost")), TranslationCase::session},
        {"target", std::make_exception_ptr(cdp::TargetNotFoundError("Tolka: no tab")), TranslationCase::session},
        {"marker", std::make_exception_ptr(cdp::ProtocolError("Tolka: WebSocket stream truncated", -1)),
         TranslationCase::session},
        {"marker on a miss", std::make_exception_ptr(cdp::ElementNotFoundError("Connection Closed")),
         TranslationCase::session},
        {"os", std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::io_error))),
         TranslationCase::session},
        {"io", std::make_exception_ptr(std::ios_base::failure("read failed")), TranslationCase::session},
        {"refused", std::make_exception_ptr(std::runtime_error("connect: Connection refused")),
         TranslationCase::session},
        {"not found", std::make_exception_ptr(cdp::ElementNotFoundError("Tolka: no match")),
         TranslationCase::not_found},
        {"wait", std::make_exception_ptr(cdp::WaitTimeoutError("Tolka: DOM.describeNode timed out")),
         TranslationCase::timeout},
        {"cannot click", std::make_exception_ptr(cdp::CannotClickError("Tolka: covered")),
         TranslationCase::automation},
        {"runtime", std::make_exception_ptr(std::runtime_error("odd reply")), TranslationCase::automation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::exception_ptr translated = VarnixPage::_browser_error(phrase, c.failure);
        try {
            // The translation returns an exception_ptr and throws nothing itself, so it must be
            // rethrown before its type and fields can be examined.
            std::rethrow_exception(translated);
        } catch (const VarnixtartupError& e) {
            // Equal exception_ptr values refer to the same exception object, so the cause is the
            // original failure and not a copy or a summary of it.
            EXPECT_EQ(e.cause, c.failure);
            EXPECT_FALSE(e.state.has_value());
            EXPECT_FALSE(e.user_notified);
            switch (c.expected) {
                case TranslationCase::session:
                    EXPECT_NE(dynamic_cast<const BrowserSessionError*>(&e), nullptr);
                    EXPECT_EQ(e.message(), gone);
                    break;
                case TranslationCase::not_found:
                    EXPECT_NE(dynamic_cast<const ElementNotFoundError*>(&e), nullptr);
                    EXPECT_EQ(e.message(), unable);
                    break;
                case TranslationCase::timeout:
                    EXPECT_NE(dynamic_cast<const BrowserTimeoutError*>(&e), nullptr);
                    EXPECT_EQ(e.message(), "Timed out trying to " + phrase + ".");
                    break;
                case TranslationCase::automation:
                    // typeid demands the exact type, where the dynamic_cast used in the other
                    // branches would also let a derived error pass. A more specific error for an
                    // unclassified failure is thus caught.
                    EXPECT_EQ(typeid(e), typeid(BrowserAutomationError));
                    EXPECT_EQ(e.message(), unable);
                    break;
            }
        }
    }
    // Target-not-found is a lost session for the translation, not for the connection test.
    EXPECT_FALSE(is_browser_connection_error(std::make_exception_ptr(cdp::TargetNotFoundError("Tolka: no tab"))));
    EXPECT_FALSE(is_browser_connection_error(std::make_exception_ptr(std::runtime_error("odd reply"))));
    // The capitals show that the search for connection wording ignores letter case.
    EXPECT_TRUE(is_browser_connection_error(std::make_exception_ptr(std::runtime_error("peer DISCONNECTED"))));
}

TEST_F(PageClient, LostSessionMidCallIsABrowserSessionError) {
    load("/controls.html");
    LostTab lost;
    // Built from the tab, so no operation has to ask the browser for one, and each failure below
    // arises in the command itself. That is why the messages name the operation and not access to
    // the tab.
    const VarnixPage p(lost.tab);
    expect_error<BrowserSessionError>(
        [&] { (void)p.text("balance_value"); },
        "Unable to read Varnix control: balance_value; the browser session is unavailable.");
    expect_error<BrowserSessionError>([&] { (void)p.execute("return 1;"); },
                                      "Unable to execute Varnix page JavaScript; the browser session is unavailable.");
    expect_error<BrowserSessionError>([&] { p.refresh(); },
                                      "Unable to refresh the Varnix page; the browser session is unavailable.");
    expect_error<BrowserSessionError>([&] { (void)p.current_url(); },
                                      "Unable to read Varnix page URL; the browser session is unavailable.");
    expect_error<BrowserSessionError>(
        [&] { p.navigate(server->url("/empty.html")); },
        "Unable to navigate to the Varnix page; the browser session is unavailable.");
    // The readiness and meter reads turn the lost session into false or nullopt, so callers that
    // poll them need no handler but cannot tell a lost session from a page that is not ready.
    EXPECT_FALSE(p.is_ready());
    EXPECT_EQ(p.read_market_meter_text(), std::nullopt);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(p.wait_for_trade_configuration_ready(5.0));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);  // no wait for the 5 s
    // A stop that cannot be made is swallowed; a tab that cannot be reached is not.
    EXPECT_NO_THROW(p.stop_loading());
    // This adapter holds the browser, so it must fetch the current tab first. That step fails
    // before any stop is attempted, which gives the tab-access message.
    const auto gone = lost_browser();
    expect_error<BrowserSessionError>([&] { VarnixPage(*gone).stop_loading(); },
                                      "Unable to access the Varnix tab; the browser session is unavailable.");
}

TEST_F(PageClient, PageReturnsTheSameAdapterOrANewOne) {
    // Declared non-const on purpose: the overload that returns the same adapter takes a plain
    // reference, to which a const adapter would not bind.
    VarnixPage adapter = client();
    EXPECT_EQ(&page(adapter), &adapter);
    VarnixPage first = page(ChromiumEnvironment::browser());
    VarnixPage second = page(ChromiumEnvironment::browser());
    EXPECT_NE(&first, &second);
    // The adapter keeps the address of the browser given to it, so the browser must outlive it.
    // std::get would throw if the variant held a tab instead.
    EXPECT_EQ(std::get<cdp::Browser*>(first.browser), &ChromiumEnvironment::browser());
    EXPECT_EQ(adapter.selector_arguments({"page_body", "balance_value"}),
              ordered_json::parse(R"({"page_body": "body", "balance_value": ".balance-info-block__balance span"})"));
}

}  // namespace
}  // namespace varnix
