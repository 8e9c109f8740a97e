// Navigation, readiness, the trade-panel wait and the market meter, on pages served here.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "browser/cdp/browser.hpp"
#include "browser/pageclient/varnix_page.hpp"
#include "foundation/app_errors.hpp"
#include "tests/support/chromium_environment.hpp"
#include "tests/support/local_http_server.hpp"

namespace varnix {
namespace {

using namespace std::chrono_literals;
using test::ChromiumEnvironment;
using test::HttpRequest;
using test::HttpResponse;
using test::LocalHttpServer;

// Title and body are inserted without escaping, so the cases can pass markup in either.
std::string html(const std::string& title, const std::string& body) {
    return "<!doctype html><html><head><title>" + title + "</title></head><body>" + body + "</body></html>";
}

// One server serves the whole suite, so pages, handlers and request counts carry over from test to
// test. Tests should use their own paths or compare counts with an earlier reading, not with a
// fixed number.
class PageNavigation : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = std::make_unique<LocalHttpServer>();
        server->set_page("/a.html", html("A", "<p>first</p>"));
        server->set_page("/b.html", html("B", "<p>second</p>"));
        // The delay holds /loading.html in the loading state: a plain script tag blocks the parser
        // until its file arrives, which leaves about 1.5 seconds to observe the page.
        server->set_handler("/slow.js", [](const HttpRequest&) {
            std::this_thread::sleep_for(1500ms);
            return HttpResponse{200, "text/javascript", "window.slowDone = true;", {}};
        });
        server->set_page("/loading.html",
                         html("Loading", "<p>parsing</p><script src=\"/slow.js\"></script><p>after</p>"));
        server->start();
    }
    static void TearDownTestSuite() { server.reset(); }

    static VarnixPage client() { return VarnixPage(ChromiumEnvironment::browser()); }
    static inline std::unique_ptr<LocalHttpServer> server;
};

TEST_F(PageNavigation, NavigatesRefreshesAndReportsTheUrl) {
    const VarnixPage p = client();
    p.set_page_load_timeout(20.0);
    EXPECT_DOUBLE_EQ(p._tab().page_load_timeout(), 20.0);
    p.navigate(server->url("/a.html"));
    EXPECT_EQ(p.current_url(), server->url("/a.html"));
    // Taken after the first load, so the wait below needs one further request, whatever number
    // came before.
    const int before = server->request_count("/a.html");
    p.refresh();
    p.wait_until([&] { return server->request_count("/a.html") > before; }, 5.0);

    // The URL reaches the page as an argument: quotes in it cannot break out of the script.
    const std::string target = server->url("/b.html") + "?q=%27);window.x=1;//";
    p.navigate_with_location(target);
    // Assigning the location does not wait for the load, so the address and the readiness are both
    // awaited before the title is read.
    p.wait_until([&] { return p.current_url() == target && p.is_ready(); }, 5.0);
    EXPECT_EQ(p.execute("return document.title;"), "B");
}

// Without ADD_FAILURE the test would pass if navigate() simply returned. An exception of another
// type is not caught here and fails the test as well.
TEST_F(PageNavigation, AFailedLoadIsATimeout) {
    const VarnixPage p = client();
    // A port on the loopback that nothing listens on: the load fails with a network error.
    const std::string dead = "http://127.0.0.1:" + std::to_string(cdp::free_local_port()) + "/";
    try {
        p.navigate(dead);
        ADD_FAILURE() << "navigation reported success";
    } catch (const BrowserTimeoutError& e) {
        EXPECT_EQ(e.message(), "Timed out trying to navigate to the Varnix page.");
    }
}

TEST_F(PageNavigation, NotReadyWhileTheDocumentIsStillLoading) {
    const VarnixPage p = client();
    // A finished page comes first, so the loading state seen later can only belong to the second
    // document.
    p.navigate(server->url("/a.html"));
    // navigate() would wait for the load, and the loading state would be over by the time it
    // returned.
    p.navigate_with_location(server->url("/loading.html"));
    // A read can meet the moment the new document replaces the old one and fail; only the state
    // once the new document is in matters here.
    const auto until = std::chrono::steady_clock::now() + 10s;
    bool loading = false;
    while (!loading && std::chrono::steady_clock::now() < until) {
        try {
            loading = p.execute("return location.pathname === '/loading.html' && document.readyState === 'loading';") == true;
        } catch (const BrowserAutomationError&) {
        }
        if (!loading) std::this_thread::sleep_for(50ms);
    }
    // Stops the test here if the state was never seen, since the checks below would otherwise say
    // nothing about a loading page.
    ASSERT_TRUE(loading);
    EXPECT_FALSE(p.is_ready());
    EXPECT_NO_THROW(p.stop_loading());
    // Once the load is stopped, the document must leave the loading state without the rest of the
    // page being needed.
    p.wait_until([&] { return p.execute("return document.readyState !== 'loading';"); }, 5.0);
}

struct ReadinessCase {
    const char* label;
    int status;
    std::string page;
    bool ready;
};

// The cases pair lookalikes: the digits 502, 503 and 504 inside prices must not make a page
// unready, while a gateway title must do so even over the site header. Gateway words in the body
// count only when the header is absent.
TEST_F(PageNavigation, ReadinessTellsGatewayPagesFromPricesHoldingTheSameDigits) {
    const std::string shell = "<header class=\"site-header\">Varnix</header>";
    const ReadinessCase cases[] = {
        {"healthy page with 502/503/504 in its numbers", 200,
         html("EUR/USD 1.08503", shell + "<p>Balance 10,502.35</p><p>Price 1.08504 503 pips 504</p>"), true},
        {"plain page without the shell", 200, html("Demo", "<p>Rate 1.08502</p>"), true},
        {"gateway title", 502, html("502 Bad Gateway", "<h1>502 Bad Gateway</h1><hr>nginx"), false},
        {"gateway title over the shell", 502, html("502 Bad Gateway", shell), false},
        {"gateway body without the shell", 503, html("Error", "<h1>503 Service Unavailable</h1>"), false},
        {"gateway timeout body", 504, html("", "<p>Gateway Timeout</p>"), false},
        {"gateway words in a healthy shell", 200, html("Trade", shell + "<p>news: service unavailable</p>"), true},
    };
    const VarnixPage p = client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The pointer difference is the index of the case, which gives the paths /ready-0.html to
        // /ready-6.html. It needs the loop variable to be a reference into the array.
        const std::string path = "/ready-" + std::to_string(&c - cases) + ".html";
        // The case is captured by value because the handler stays registered on the suite's server
        // after the local array is gone.
        server->set_handler(path, [c](const HttpRequest&) { return HttpResponse{c.status, "text/html", c.page, {}}; });
        p.navigate(server->url(path));
        EXPECT_EQ(p.is_ready(), c.ready);
    }
    // A document without a body is not ready.
    p.execute("document.documentElement.removeChild(document.body);");
    EXPECT_FALSE(p.is_ready());
}

// Covers both values present, a payout of only white space, and values that appear 300 ms after
// the page's script runs.
TEST_F(PageNavigation, TradeConfigurationReadyNeedsPayoutAndTime) {
    server->set_page("/panel.html", html("Panel", "<div class=\"value__val-start\">92%</div>"
                                                  "<div class=\"value__val\">00:01:00</div>"));
    server->set_page("/blank-payout.html", html("Panel", "<div class=\"value__val-start\">  \n </div>"
                                                         "<div class=\"value__val\">00:01:00</div>"));
    server->set_page("/late.html", html("Panel", "<script>setTimeout(() => { document.body.innerHTML ="
                                                 " '<div class=value__val-start>85%</div><div class=value__val>"
                                                 "00:05</div>'; }, 300);</script>"));
    const VarnixPage p = client();
    p.navigate(server->url("/panel.html"));
    EXPECT_TRUE(p.wait_for_trade_configuration_ready(0.0));

    p.navigate(server->url("/blank-payout.html"));
    auto start = std::chrono::steady_clock::now();
    // A zero timeout still takes one look. The upper bound on the elapsed time is generous to
    // allow for a slow machine.
    EXPECT_FALSE(p.wait_for_trade_configuration_ready(0.0));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // one look, no waiting
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(p.wait_for_trade_configuration_ready(0.3));
    // False may come only after the deadline, so the call must have used up the whole 0.3 seconds.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

    p.navigate(server->url("/late.html"));
    EXPECT_TRUE(p.wait_for_trade_configuration_ready(5.0));
}

TEST_F(PageNavigation, MarketMeterGivesTheFullTextContentOrNull) {
    server->set_page("/meter.html", html("Meter", "<div class=\"pb__number-start\"> 5<span>7</span>% </div>"));
    const VarnixPage p = client();
    p.navigate(server->url("/a.html"));
    EXPECT_EQ(p.read_market_meter_text(), std::nullopt);
    p.navigate(server->url("/meter.html"));
    // The text is joined across the nested span and keeps its outer spaces: " 5", "7" and "% "
    // give " 57% ".
    EXPECT_EQ(p.read_market_meter_text(), " 57% ");
}

}  // namespace
}  // namespace varnix
