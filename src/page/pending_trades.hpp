// The two sidebar moves of the market-data area: bring the Pending trades panel forward with its
// By price tab, and re-open the Trades section. Each learns the page's state from one read-only
// script and clicks only what is not yet active. Both run as samplers inside the browser's
// trade-view access that do not accept a Closed validation: they never wait for the view and never
// move it while another operation navigates or a Closed validation owns it. Neither raises.
#pragma once

#include <nlohmann/json.hpp>

#include "page/browser_session.hpp"

namespace varnix {

// The last PendingPriceTabState seen. When the view access is refused, {activeTabId null,
// view_owned_by_closed_validation, view_access_block_reason}: the flag says whether a Closed
// validation owns the view, the reason why access was refused.
nlohmann::ordered_json open_pending_trades_by_asset_price(BrowserSession& browser, double timeout = 1.0,
                                                          double poll_interval = 0.05);

// Whether the sidebar Trades item was found; false on a refusal or any failure.
bool restore_trades_section(BrowserSession& browser);

}  // namespace varnix
