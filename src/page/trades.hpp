// The order buttons and the stake-amount operations, on the registered page client.
#pragma once

#include <optional>

#include "page/browser_session.hpp"
#include "page/page_components.hpp"

namespace varnix {

// The page client's click result: false when the click was not made, else nullopt. No pointer
// fallback for these two buttons.
std::optional<bool> click_call(BrowserSession& browser);
std::optional<bool> click_put(BrowserSession& browser);
// The same presses, made only when `accept_page` accepts the address of the page the button is
// on; the address is read in the button's own check, so the test costs no round trip.
PagePress click_call_on_page(BrowserSession& browser, const PageAddressTest& accept_page);
PagePress click_put_on_page(BrowserSession& browser, const PageAddressTest& accept_page);

// Puts the standard simulated stake "1.00" into the stake input and commits it.
void set_default_amount(BrowserSession& browser);
// Commits an amount just typed into the stake input.
void commit_trade_amount(BrowserSession& browser);

}  // namespace varnix
