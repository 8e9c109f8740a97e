// The session backend: the three operations the page facade forwards to unchanged. It recognises
// the sign-in page, clears the platform's overlays (keeping its good-job notification hidden) and
// puts the trading panel into the default trading state of a new session.
//
// No state and no locks of its own; each call runs on the caller's thread and blocks it.
#pragma once

#include <nlohmann/json.hpp>

#include "browser/cdp/browser.hpp"

// Its own namespace: the page facade forwards under the same names.
namespace varnix::sessionlink {

// True when "login" (exactly, case kept) occurs in the current tab's URL.
bool is_login_page(cdp::Browser& browser);

// Clears the dismissible overlays and installs the good-job guard; gives the number of elements
// removed (0 when nothing was removed or the removal failed). Only a lost session is raised;
// other errors of the family are absorbed, errors outside it pass on.
int remove_varnix_popups(cdp::Browser* browser);

// The nine steps of the default trading state; see default_state.cpp.
void initialize_default_state(cdp::Browser& browser);

// The Amount control as the panel shows it now: {found (an Amount block on the page), dollar_mode
// (the control ready in dollars), amount_control (its ten diagnostic fields)}. Page failures pass.
nlohmann::ordered_json read_amount_control_state(cdp::Browser& browser);
// The default state's Amount step alone: the mode control pressed when the control is not in
// dollars and the dollars waited for; fails as that step does.
void reset_amount_control(cdp::Browser& browser);

}  // namespace varnix::sessionlink
