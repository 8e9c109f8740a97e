// What the engine does with an order whose settlement it cannot prove: a bounded result recovery
// (a check each second inside the Closed validation episode, at most 3 page refreshes per cycle,
// a confirmed outage handed to page-unavailability recovery) that ends verified, as an empty
// submission, stopped or paused; the reconciliation pause (the order parked, controls on Resume and
// Stop, one alert per order until its Resume); the Resume path that retries the same order and
// accounts it once verified; and the retry of the broker-balance wait at the loop head.
//
// Everything runs on the trading worker thread except the alert's task, which the UI task queue
// runs on the UI thread and which checks first that its runtime, session and order are still
// current. No lock is taken here.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "trading/cycle/settlement_window.hpp"
#include "trading/session/settlement_cycle.hpp"

namespace varnix {

inline constexpr const char* TRADE_RECONCILIATION_PAUSE_TITLE = "Trade reconciliation paused";

SettlementCycle recover_trade_result_before_state_update(SettlementWindow& window, SettlementCycle& cycle);

SettlementCycle pause_trade_reconciliation(SettlementWindow& window, SettlementCycle& cycle, const std::string& reason,
                                           const nlohmann::ordered_json& diagnostics = nullptr);

// True when the alert was queued for the UI thread.
bool show_trade_reconciliation_pause_alert(SettlementWindow& window, SettlementCycle& cycle);

// The alert's message for this order.
std::string trade_reconciliation_pause_message(const SettlementCycle& cycle);

// True when a queued callback of that order may still act on the window.
bool lifecycle_callback_context_is_current(const SettlementWindow& window, const SettlementCycle* cycle,
                                           const std::string& runtime_id, const nlohmann::ordered_json& session_id,
                                           const nlohmann::ordered_json& trade_id);

// True when the paused order was completed (accounted, journalled, released). The cycle's action
// then tells the loop whether the session ends ("break").
bool resume_paused_trade_reconciliation(SettlementWindow& window, bool preserve_closed_budget = false);

// {configuration_readable, closed_trades_restored, closed_trades_status[, configuration_error]}.
nlohmann::ordered_json reacquire_active_trade_recovery_context(SettlementWindow& window, SettlementCycle& cycle);

// True when the pending settlement cycle left the unresolved states and was released.
bool resume_after_broker_balance_reconciliation(SettlementWindow& window);

}  // namespace varnix
