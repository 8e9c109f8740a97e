/*
 * Fills the connection-recovery table in two parts, the program's entries built on the page's and
 * then the trading window's, and finally binds recovery's operations onto the window, so each side
 * can call the other.
 */
#include "app/recovery_wiring.hpp"

#include "app/connectivity_check.hpp"
#include "window/page_recovery_dependencies.hpp"
#include "foundation/logged_window.hpp"
#include "foundation/operational_logger.hpp"
#include "page/availability.hpp"
#include "page/controls.hpp"
#include "page/liveness.hpp"
#include "page/navigation.hpp"
#include "page/view_ownership.hpp"
#include "trading/session/submitted_trade_identity.hpp"
#include "trading/session/trade_integrity.hpp"
#include "trading/tradeworks/chart_quote_admission.hpp"
#include "window/recovery_view.hpp"

namespace varnix {

ConnectionRecoveryDependencies program_connection_recovery_dependencies() {
    ConnectionRecoveryDependencies d = page_connection_recovery_dependencies();
    // Recovery only asks whether the internet answers; it never shows the start-up dialogs.
    d.check_internet_connection = [](bool) { return check_internet_connection(nullptr); };
    return d;
}

void configure_program_connection_recovery() {
    // Both calls fill one table: the first part leaves gui_method and show_warning_with_link
    // empty, and the second adds them without dropping the first's entries.
    configure_connection_recovery_dependencies(program_connection_recovery_dependencies());
    configure_connection_recovery_dependencies(trading_window_recovery_dependencies());
    bind_connection_recovery_onto_trading_gui();
}

}  // namespace varnix
