// The trade-panel readiness wait and the controlled page refresh every recovery road uses. A
// reload discards the page context that balance and closed-card evidence rest on, so the refresh
// runs only after a check failed, retires that evidence before it touches the page, reloads once
// with a bounded page-load timeout, and sets the tab's timeout back to 60 s on every exit after it
// changed it. Trading worker thread; touches no widget.
#pragma once

#include <string>

#include "recovery/recovery_window.hpp"

namespace varnix {

inline constexpr double POST_REFRESH_STABILIZATION_SECONDS = 5.0;
inline constexpr double POST_REFRESH_PROBE_INTERVAL_SECONDS = 0.25;
inline constexpr double DEFAULT_PAGE_LOAD_TIMEOUT_SECONDS = 60.0;

// Writes one operational event through the event_logger entry.
void log_recovery_event(RecoveryWindow& window, const std::string& event_type,
                        const std::optional<std::string>& phase, const std::string& level, const nlohmann::ordered_json& data);

// The trade panel's payout and time texts present within `timeout` seconds (false without a driver).
bool wait_for_trade_configuration_ready(RecoveryWindow& window, double timeout = 1.0);

// True when the page was reloaded and the trade panel became ready within the refresh timeout
// (at least 1 s). Browser failures answer false with "varnix_refresh_failed"; others propagate.
bool refresh_varnix_after_failed_check(RecoveryWindow& window, const std::string& phase, const std::string& reason,
                                       double timeout = 5.0, SettlementCycle* cycle = nullptr);

}  // namespace varnix
