// Trade-panel mode actions: bring the panel's expiry block and stake block into
// the modes the trade cycle works in. They keep no state and take no lock: a caller must not run
// them while another operation drives the same panel.
#pragma once

#include "browser/cdp/browser.hpp"

namespace varnix {

// Clicks the first control wrapper unless the first control title reads exactly "Time". A missing
// title or wrapper ends quietly; any other page failure is shown as a "user_interaction" error and
// raised as VarnixRuntimeError with user_notified set.
void set_time_state(cdp::Browser& driver);

// The same for the second title ("Amount") and the second wrapper. A panel showing fewer than two
// titles is the missing-element case.
void set_amount_state(cdp::Browser& driver);

}  // namespace varnix
