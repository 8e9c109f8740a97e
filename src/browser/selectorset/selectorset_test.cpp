/*
 * Runs require_elements against a real Chromium tab showing a small page from a local server. The
 * cases cover present names, absent names, skipped names, a session lost before or during a
 * lookup, and an unknown name. Tests for a lost session close a second connection, because the
 * shared one is needed again by the next SetUp.
 */
#include "browser/selectorset/selectorset.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/app_errors.hpp"
#include "page/selectors.hpp"
#include "tests/support/chromium_environment.hpp"
#include "tests/support/local_http_server.hpp"

VARNIX_CHROMIUM_ENVIRONMENT();

namespace varnix {
namespace {

using test::ChromiumEnvironment;
using test::LocalHttpServer;

// One server lives for the whole suite, but each test loads the layout page again, so a test that
// navigates elsewhere does not affect the next one. The page has a header and two buttons and no
// balance element, which lets a list mix present and absent names.
class RequireElements : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = std::make_unique<LocalHttpServer>();
        server->set_page("/layout.html",
                         "<!doctype html><html><body><header class=\"site-header\">Varnix</header>"
                         "<button class=\"btn-call\">Call</button><button class=\"btn-put\">Put</button>"
                         "</body></html>");
        server->start();
    }
    static void TearDownTestSuite() { server.reset(); }
    void SetUp() override { ASSERT_TRUE(ChromiumEnvironment::tab().get(server->url("/layout.html"))); }

    // Uses the same describe_missing_selector as the check, so a comparison with it proves order,
    // repeats and separators but not the wording. The wording is pinned by the literal text in the
    // /none.html case.
    static std::string missing_message(const std::vector<std::string>& names) {
        std::string message = "Missing required Varnix elements: ";
        for (std::size_t i = 0; i < names.size(); ++i) message += (i ? ", " : "") + describe_missing_selector(names[i]);
        return message;
    }
    static inline std::unique_ptr<LocalHttpServer> server;
};

// A second connection to the test browser, closed: whatever goes through it finds the session gone.
std::unique_ptr<cdp::Browser> lost_browser() {
    auto other = cdp::Browser::connect(ChromiumEnvironment::browser().endpoint());
    other->connection().close();
    return other;
}

TEST_F(RequireElements, PresentElementsPass) {
    // The repeated page_body shows that duplicates are accepted; each occurrence is looked up on
    // its own.
    EXPECT_TRUE(require_elements(ChromiumEnvironment::browser(), {"page_body", "page_header", "call_button",
                                                                  "put_button", "page_body"}));
}

TEST_F(RequireElements, EveryMissingNameIsListedInOrderWithItsSelector) {
    try {
        require_elements(ChromiumEnvironment::browser(),
                         {"balance_value", "page_body", "market_meter_value", "call_button", "balance_value"});
        FAIL() << "missing elements passed";
    } catch (const ElementNotFoundError& e) {
        EXPECT_EQ(e.message(), missing_message({"balance_value", "market_meter_value", "balance_value"}));
    }
    ASSERT_TRUE(ChromiumEnvironment::tab().get(server->url("/none.html")));  // a 404 page: no header
    try {
        require_elements(ChromiumEnvironment::browser(), {"page_header", "balance_value"});
        FAIL() << "missing elements passed";
    } catch (const ElementNotFoundError& e) {
        EXPECT_EQ(e.message(),
                  "Missing required Varnix elements: Varnix layout changed or did not load expected element: "
                  "page_header (.site-header), Varnix layout changed or did not load expected element: "
                  "balance_value (.balance-info-block__balance span)");
    }
}

TEST_F(RequireElements, SkippedNamesNeverTouchTheBrowser) {
    const auto gone = lost_browser();
    EXPECT_TRUE(require_elements(*gone, {}));
    EXPECT_TRUE(require_elements(*gone, {"trade_divider_tab_xpath", "trade_finance_columns_xpath",
                                         "closed_trade_popup_label_xpath", "closed_trade_popup_value_xpath"}));
    // The first name that is checked takes the tab, and finds the session gone.
    try {
        require_elements(*gone, {"trade_divider_tab_xpath", "page_body"});
        FAIL() << "a lost session passed";
    } catch (const BrowserSessionError& e) {
        EXPECT_EQ(e.message(), "Unable to access the Varnix tab; the browser session is unavailable.");
    }
}

TEST_F(RequireElements, ALostSessionDuringALookupNamesThatLookup) {
    auto other = cdp::Browser::connect(ChromiumEnvironment::browser().endpoint());
    // The tab is taken while the connection still works and the connection closed afterwards, so
    // the failure arises in the element lookup and not in fetching the tab. That is why the
    // expected message names a control.
    cdp::Tab tab = other->current_tab();
    other->connection().close();
    try {
        // The first name is skipped, so page_header is the first real lookup; its failure ends the
        // check before call_button is reached.
        require_elements(tab, {"trade_divider_tab_xpath", "page_header", "call_button"});
        FAIL() << "a lost session passed";
    } catch (const BrowserSessionError& e) {
        EXPECT_EQ(e.message(), "Unable to validate Varnix control: page_header; the browser session is unavailable.");
        EXPECT_TRUE(e.cause);
    }
}

TEST_F(RequireElements, ANameOutsideTheTableIsAProgrammingError) {
    // balance_value is missing from the page, yet no ElementNotFoundError appears: the unknown
    // second name throws during the walk, before the list of missing names is examined.
    EXPECT_THROW(require_elements(ChromiumEnvironment::browser(), {"balance_value", "no_such_selector"}),
                 std::out_of_range);
}

}  // namespace
}  // namespace varnix
