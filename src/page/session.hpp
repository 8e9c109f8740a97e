// Session operations, forwarded unchanged to the registered session backend.
#pragma once

#include <nlohmann/json.hpp>

#include "page/browser_session.hpp"

namespace varnix {

bool is_login_page(BrowserSession& browser);
// Number of overlay nodes removed.
int remove_varnix_popups(BrowserSession& browser);
void initialize_default_state(BrowserSession& browser);
// The Amount control as the panel shows it: {found, dollar_mode, amount_control}.
nlohmann::ordered_json read_amount_control_state(BrowserSession& browser);
// The Amount control set back to dollars as the default state sets it; raises when it cannot.
void reset_amount_control(BrowserSession& browser);

}  // namespace varnix
