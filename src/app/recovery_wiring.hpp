// The program's entries of the connection-recovery dependency table: the page facade, the
// operational log, the start-up connectivity check (always asked without a dialog: a fixed
// address, an argument vector and time limits, nothing built from text), the chart-quote admission
// and the trade-integrity rules. The trading window's unit gives the two entries that are its own
// (gui_method over its operation table, show_warning_with_link) when it binds its operations;
// require_connection_recovery_dependencies() then refuses a start with any entry missing.
#pragma once

#include "recovery/recovery_dependencies.hpp"

namespace varnix {

// Thirteen entries; gui_method and show_warning_with_link are left empty.
ConnectionRecoveryDependencies program_connection_recovery_dependencies();

// Merges them into the table (once, before any trading window exists).
void configure_program_connection_recovery();

}  // namespace varnix
