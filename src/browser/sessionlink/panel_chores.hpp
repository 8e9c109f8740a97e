// Three chores of the default trading state: percentage mode, the Opened divider tab and the
// asset panel. Elements are looked up afresh on every call; failures arrive translated and pass
// on (only the Opened tab's XPath lookup translates its own).
#pragma once

#include <optional>

#include "browser/cdp/browser.hpp"
#include "browser/cdp/tab.hpp"

namespace varnix {

struct PercentageModeReading {
    std::optional<cdp::Element> button;
    bool active = false;
};

// The fast-trading button (waited for up to 1 s) and whether its inner HTML shows "%".
PercentageModeReading _percentage_mode_is_active(cdp::Browser& browser);
bool _wait_for_percentage_mode_disabled(cdp::Browser& browser, double timeout);

bool _wait_for_opened_tab_active(cdp::Browser& browser, double timeout);
// Raises BrowserAutomationError "Unable to locate Opened tab." or "Unable to activate the Opened tab.".
void _activate_opened_tab(cdp::Browser& browser);

void _normalize_asset_panel(cdp::Browser& browser);

}  // namespace varnix
