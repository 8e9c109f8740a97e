// The binding step of connection recovery: its window operations put on the window type's
// operation table under their names, each reading its by-name arguments in the order the
// operation declares them (see controlled_refresh.hpp and connection_stability.hpp).
#pragma once

#include <array>

#include "recovery/recovery_window.hpp"

namespace varnix {

// The recovery operations bound so far; the settlement-freshness and page-unavailable ones join
// them as they are built.
inline constexpr std::array<const char*, 11> CONNECTION_RECOVERY_OPERATIONS = {
    "wait_for_trade_configuration_ready",
    "refresh_varnix_after_failed_check",
    "connection_stability_blocks_new_trades",
    "_connection_stability_log",
    "_announce_connection_stability_pause",
    "record_connection_stability_failure",
    "record_connection_stability_recovery",
    "attempt_connection_stability_recovery",
    "request_connection_stability_resume",
    "observe_connection_stability_health",
    "wait_for_connection_stability_before_new_trade",
};

void bind_connection_recovery_operations(RecoveryOperationTable& table);

}  // namespace varnix
