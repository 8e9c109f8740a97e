// The page's entries of the connection-recovery dependency table: the page facade (refresh,
// availability probe, liveness, page-load limit, configuration readiness, the Closed view's
// owner; its readiness also asks for the order controls), the operational log, the chart-quote admission and the trade-integrity rules. The
// program adds its connectivity check; tests on the fake platform add their own.
#pragma once

#include "recovery/recovery_dependencies.hpp"

namespace varnix {

// The stake input and both order buttons are on the page now (no wait); false on a browser failure.
bool order_controls_present(BrowserSession& browser);

// Twelve entries; check_internet_connection, gui_method and show_warning_with_link are left empty.
ConnectionRecoveryDependencies page_connection_recovery_dependencies();

}  // namespace varnix
