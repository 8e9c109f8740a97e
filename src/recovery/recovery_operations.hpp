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

// Binds the operations above and those of the two lists below.
void bind_connection_recovery_operations(RecoveryOperationTable& table);

inline constexpr std::array<const char*, 8> SETTLEMENT_FRESHNESS_OPERATIONS = {
    "invalidate_settlement_balance_context",
    "_liveness_snapshot_monotonic",
    "update_cycle_settlement_freshness",
    "_admit_quote_feed_progress_snapshot",
    "_admitted_quote_feed_progress_evidence",
    "monitor_page_liveness_cycle",
    "establish_post_expiry_freshness",
    "ensure_varnix_ready_for_new_trade",
};

inline constexpr std::array<const char*, 11> PAGE_UNAVAILABLE_RECOVERY_OPERATIONS = {
    "probe_target_application_availability",
    "_stabilize_target_application_after_refresh",
    "_page_recovery_running",
    "_page_recovery_sleep",
    "_page_recovery_owner",
    "_record_page_recovery_snapshot",
    "confirm_page_unavailable_after_short_recovery",
    "requalify_restored_page",
    "run_extended_page_unavailable_recovery",
    "request_page_unavailable_resume",
    "resume_page_unavailable_pause",
};

void bind_settlement_freshness_operations(RecoveryOperationTable& table);
void bind_page_unavailable_recovery_operations(RecoveryOperationTable& table);

}  // namespace varnix
