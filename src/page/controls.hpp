// The two trade-panel controls connection recovery needs, forwarded to the registered page client.
#pragma once

#include "page/browser_session.hpp"

namespace varnix {

// True once the payout and trade-time texts are both non-blank; false at the time limit and, at
// once, when the browser session is gone.
bool wait_for_trade_configuration_ready(BrowserSession& browser, double timeout = 1.0);

void set_page_load_timeout(BrowserSession& browser, double timeout);

}  // namespace varnix
