// Trade-panel mode actions: bring the panel's expiry block and stake block into
// the modes the trade cycle works in. They keep no state and take no lock: a caller must not run
// them while another operation drives the same panel.
#pragma once

#include <string>

#include "browser/cdp/browser.hpp"
#include "page/pending_trades.hpp"

namespace varnix {

// Clicks the first control wrapper unless the first control title reads exactly "Time". A missing
// title or wrapper ends quietly; any other page failure is shown as a "user_interaction" error and
// raised as VarnixRuntimeError with user_notified set.
void set_time_state(cdp::Browser& driver);

// The same for the second title ("Amount") and the second wrapper. A panel showing fewer than two
// titles is the missing-element case.
void set_amount_state(cdp::Browser& driver);

// Clicks the fast-trading button once when its inner markup holds "%" (the percentage stake mode).
// A button not found within 1 s ends quietly; every other error passes through, without a dialog.
void set_percentage_state(cdp::Browser& driver);

// Selects the trades divider tab `tab_name` (trimmed, any case) through the page facade. Any
// failure is shown as a "varnix_layout" error ("Unable to switch to the Closed tab.") with the
// console text "tradeworks set_closed_tab(): <error>" and raised as VarnixRuntimeError.
void _set_trade_divider_tab_with_error(cdp::Browser& driver, const std::string& tab_name, void* parent = nullptr);
void set_closed_tab(cdp::Browser& driver, void* parent = nullptr);
void set_opened_tab(cdp::Browser& driver, void* parent = nullptr);

// The runtime's operations whose names the page facade already uses for its own.
namespace tradeworks {

// The facade's stake reset to "1.00"; an amount input that is missing is shown as a
// "trade_configuration" error (the missing-selector text of "amount_input") and raised as
// VarnixRuntimeError with user_notified set. Every other error passes, the BrowserTimeoutError of
// an input never found included.
void set_default_amount(cdp::Browser& driver);

// The facade's own, unchanged: they never raise.
using varnix::open_pending_trades_by_asset_price;
using varnix::restore_trades_section;

}  // namespace tradeworks
}  // namespace varnix
