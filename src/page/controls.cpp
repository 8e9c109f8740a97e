/*
 * Looks up the page client component anew on each call and hands browser and timeout through
 * unchanged, keeping no state.
 */
#include "page/controls.hpp"

#include "page/page_components.hpp"

namespace varnix {

bool wait_for_trade_configuration_ready(BrowserSession& browser, double timeout) {
    return client_component().wait_for_trade_configuration_ready(browser, timeout);
}

void set_page_load_timeout(BrowserSession& browser, double timeout) {
    client_component().set_page_load_timeout(browser, timeout);
}

}  // namespace varnix
