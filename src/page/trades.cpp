/*
 * The order buttons and the amount input are driven by selector name through the page client,
 * which is fetched on each call. No state is kept between calls.
 */
#include "page/trades.hpp"

#include "page/page_components.hpp"

namespace varnix {

std::optional<bool> click_call(BrowserSession& browser) { return client_component().click(browser, "call_button", false); }
std::optional<bool> click_put(BrowserSession& browser) { return client_component().click(browser, "put_button", false); }
PagePress click_call_on_page(BrowserSession& browser, const PageAddressTest& accept_page) {
    return client_component().click_on_page(browser, "call_button", accept_page);
}
PagePress click_put_on_page(BrowserSession& browser, const PageAddressTest& accept_page) {
    return client_component().click_on_page(browser, "put_button", accept_page);
}

// The order matters: the click on the profit element is what commits the typed text, so it must
// follow the replacement. If replace_text throws, no commit is attempted.
void set_default_amount(BrowserSession& browser) {
    const auto& client = client_component();
    client.replace_text(browser, "amount_input", "1.00", 5.0);
    client.click_when_ready(browser, "estimated_profit_percent", 5.0);
}

void commit_trade_amount(BrowserSession& browser) {
    client_component().click_when_ready(browser, "estimated_profit_percent", 20.0);
}

}  // namespace varnix
