// The page facade's component table filled from the real backends: the composition root calls
// register_varnix_page_components() once at start-up, on the main thread before any worker
// starts, and the program refuses to start when a component is missing.
#pragma once

#include "page/page_components.hpp"

namespace varnix {

// The components the real backends provide (pageclient, selectorset, sessionlink, tradeform,
// historyview).
PageComponents varnix_page_components();

// Registers varnix_page_components() and then requires every component; raises
// BrowserAutomationError naming the first missing one.
void register_varnix_page_components();

}  // namespace varnix
