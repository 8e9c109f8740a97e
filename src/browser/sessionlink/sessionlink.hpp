// The session backend: the three operations the page facade forwards to unchanged. It recognises
// the sign-in page, clears the platform's overlays (keeping its good-job notification hidden) and
// puts the trading panel into the default trading state of a new session.
//
// No state and no locks of its own; each call runs on the caller's thread and blocks it.
#pragma once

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

}  // namespace varnix::sessionlink
