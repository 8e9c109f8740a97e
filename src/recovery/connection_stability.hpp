// Connection-stability incident handling: the policy layer around the connection stability
// monitor. Each diagnosed page or connection failure joins an incident (ids 1, 2, … per trade
// session); the new-order gate makes bounded recovery attempts (a panel check, one controlled
// refresh, then the page-unavailable recovery when the page is confirmed gone), proves recovery
// with combined health observations, and pauses the session with one popup per incident when
// automatic recovery is exhausted, until the user's Resume repeats the recovery. It holds only new
// orders: while an earlier trade's reconciliation is unresolved it defers to the settlement owner.
//
// Threads: the trading worker records, attempts, observes, gates and announces; the UI thread runs
// the Resume request and the two queued tasks (apply_pause, finish_recovery), which check on
// arrival that their incident, runtime and trade session are still current. The worker never
// calls the toolkit. Shared values live in ConnectionStabilityState (atomics and one short lock).
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "recovery/recovery_window.hpp"

namespace varnix {

inline constexpr const char* CONNECTION_STABILITY_PAUSE_TITLE = "Connection stability pause";
inline constexpr const char* CONNECTION_STABILITY_PAUSE_MESSAGE =
    "Varnix attempted automatic connection and page recovery but could not restore safe operation. Trading is "
    "paused and no new orders will be placed. After correcting the connection or page, choose Resume so Varnix "
    "can recheck recovery before trading continues.";
inline constexpr const char* CONNECTION_STABILITY_RELEASED_MESSAGE = "Connection is stable again. Trading can continue.";

bool connection_stability_blocks_new_trades(RecoveryWindow& window);

// Writes one event whose data holds `connection_stability` (the monitor's snapshot now, {} without
// a monitor) beside the keys of `data`; returns that snapshot.
nlohmann::ordered_json _connection_stability_log(RecoveryWindow& window, const std::string& event_type,
                                                 const std::optional<std::string>& phase,
                                                 const std::string& level = "INFO",
                                                 const nlohmann::ordered_json& data = nullptr);

nlohmann::ordered_json record_connection_stability_failure(RecoveryWindow& window,
                                                           const std::optional<std::string>& cause,
                                                           const SettlementCycle* cycle = nullptr,
                                                           int recovery_attempts = 0);
nlohmann::ordered_json record_connection_stability_recovery(RecoveryWindow& window,
                                                            const SettlementCycle* cycle = nullptr,
                                                            int recovery_attempts = 0);
bool attempt_connection_stability_recovery(RecoveryWindow& window, bool user_requested = false);
void _announce_connection_stability_pause(RecoveryWindow& window, const nlohmann::ordered_json& snapshot);
// UI thread: true when the Resume was taken as a recovery request.
bool request_connection_stability_resume(RecoveryWindow& window);
nlohmann::ordered_json observe_connection_stability_health(RecoveryWindow& window);
// True when a new order may be placed now.
bool wait_for_connection_stability_before_new_trade(RecoveryWindow& window);

// Internal, exposed for the tests.
bool _connection_stability_callback_is_current(RecoveryWindow& window, int incident_id, const std::string& runtime_id,
                                               const std::optional<std::string>& trade_session_id,
                                               std::optional<bool> incident_active = std::nullopt,
                                               std::optional<bool> recovery_exhausted = std::nullopt);
bool _dismiss_connection_stability_pause_popup(RecoveryWindow& window, int incident_id);
// The whole session still runs: running, not stopped or stopping, browser open, window open, "active".
bool _page_recovery_running(RecoveryWindow& window);

}  // namespace varnix
