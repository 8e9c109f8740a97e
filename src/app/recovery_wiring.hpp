// The program's entries of the connection-recovery dependency table: the page facade, the
// operational log, the start-up connectivity check (always asked without a dialog: a fixed
// address, an argument vector and time limits, nothing built from text), the chart-quote admission
// and the trade-integrity rules; then the trading window's own two (gui_method over its operation
// table, show_warning_with_link), with recovery's operations put on that table.
// require_connection_recovery_dependencies() then refuses a start with any entry missing.
#pragma once

#include "recovery/recovery_dependencies.hpp"

namespace varnix {

// Thirteen entries; gui_method and show_warning_with_link are the window's.
ConnectionRecoveryDependencies program_connection_recovery_dependencies();

// Merges them and the window's two into the table and binds recovery's operations onto the
// window's (once, before any trading window exists).
void configure_program_connection_recovery();

}  // namespace varnix
