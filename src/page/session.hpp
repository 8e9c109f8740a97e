// Session operations, forwarded unchanged to the registered session backend.
#pragma once

#include "page/browser_session.hpp"

namespace varnix {

bool is_login_page(BrowserSession& browser);
// Number of overlay nodes removed.
int remove_varnix_popups(BrowserSession& browser);
void initialize_default_state(BrowserSession& browser);

}  // namespace varnix
