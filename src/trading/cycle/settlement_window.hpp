// What settlement verification, the reconciliation wait and the reconciliation pause need of the
// trading window: the order road's window (placement, the balance ledger and the money values)
// plus the values these units own (the settlement wait, the pause alert's key, the broker clock
// relationship) and the operations of other units they reach by name: connection recovery's
// freshness, refresh and page-unavailability operations, the page's Closed card and view, the
// trading loop's phases, and the UI thread's pause status and warning. The window binds each once;
// tests bind doubles. An unbound operation that is needed fails with UnboundWindowOperation.
//
// Thread safety: the values belong to the trading worker while a session runs. Only the pause
// alert's task runs on the UI thread: it reads the session's identity under
// `lifecycle_context_lock`, the pending cycles through their self-locking slots, and otherwise
// touches only the cycle record (which takes its own lock per operation) and the two UI
// operations below.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "trading/cycle/order_placement.hpp"
#include "trading/session/settlement_cycle.hpp"

namespace varnix {

struct SettlementWindowOperations {
    using Json = nlohmann::ordered_json;

    // Connection recovery (each takes the window's recovery view when bound).
    std::function<bool(SettlementCycle& cycle)> establish_post_expiry_freshness;
    std::function<void(SettlementCycle* cycle, const std::string& reason)> invalidate_settlement_balance_context;
    std::function<void(const std::string& cause, const Json& details)> record_connection_stability_failure;
    // The availability probe record (normal view not required).
    std::function<Json(bool require_normal_view)> probe_target_application_availability;
    // One page refresh; its readiness. Page errors reach the caller.
    std::function<bool(std::string_view phase, std::string_view reason, SettlementCycle* cycle)> refresh_page;
    // True when the short recovery confirmed the page unavailable (it suspends the episode).
    std::function<bool(SettlementCycle& cycle, const Json& probe)> confirm_page_unavailable_after_short_recovery;
    std::function<void(SettlementCycle& cycle)> run_extended_page_unavailable_recovery;
    std::function<void(const std::string& reason)> begin_session_market_observation_epoch;
    std::function<void(const Json& asset, const std::string& reason)> set_session_market_observation_asset;
    // A new liveness monitor, its first snapshot and the liveness cycle for this order; the cycle's
    // `page_liveness` record. Page errors reach the caller.
    std::function<Json(SettlementCycle& cycle)> check_page_liveness;

    // The page: the first card of a trades tab with its acquisition record {card, acquisition};
    // page errors reach the caller.
    std::function<Json(const std::string& tab, double timeout)> read_expanded_trade_card_with_diagnostics;
    // The tab's cards from place `first` (0 the newest) on, at most `count`, each expanded and read:
    // {card_count, cards}; page errors reach the caller.
    std::function<Json(const std::string& tab, std::size_t first, std::size_t count, double timeout)>
        read_expanded_trade_cards;
    // Runs `body` holding the browser's Closed validation view (it waits for the trade-view lock
    // and writes `closed_validation_active` into `diagnostics`).
    std::function<void(Json& diagnostics, const std::function<void()>& body)> closed_validation_view;
    // A Closed validation holds this browser's trade view now.
    std::function<bool()> closed_view_owned;
    // Identity of the browser driver object now (its address); null without one.
    std::function<const void*()> driver_identity;
    // Makes Closed the resting view; a failure is a record, never an error.
    std::function<Json(double timeout)> ensure_closed_trades_view;

    // The trading loop and the order road, by name.
    std::function<Json(SettlementCycle& cycle)> update_submission_recovery_evidence;
    std::function<SettlementCycle(SettlementCycle& cycle)> resolve_trade_result_phase;
    std::function<SettlementCycle(SettlementCycle& cycle)> resolve_submission_attempts;
    std::function<SettlementCycle(SettlementCycle& cycle)> sync_broker_configuration_phase;
    std::function<SettlementCycle(SettlementCycle& cycle)> evaluate_trade_cycle_completion;

    // UI thread only: the paused status (Resume and Stop shown), and the linked warning dialog
    // (raises when the toolkit could not show it).
    std::function<void()> trade_status_pause_on_ui;
    // Any thread: the window's own pause flag, set as the loop pauses. The loop reads the window's
    // flags back between its steps, and the paused status above comes later from the UI thread.
    std::function<void()> hold_window_pause;
    std::function<void(const std::string& title, const std::string& message)> show_warning_with_link;
    // A warning line of the process log.
    std::function<void(const std::string& text)> log_process_warning;

    // The window's live flags (the UI thread's Stop writes them); unbound: the plain values.
    std::function<bool()> is_running;
    std::function<bool()> is_stopped;
    std::function<bool()> stop_trading_requested;
    std::function<bool()> page_unavailable_pause_active;
    // The close's "Wait for the Order" or an exit signal waits for the open order's result: its
    // settlement recovery goes on past the stop that came with it. Unbound: never.
    std::function<bool()> open_order_awaited;
};

struct SettlementWindow : PlacementWindow {
    using Json = nlohmann::ordered_json;

    // The broker balance last accepted as the account balance.
    std::optional<double> broker_balance;
    // Cleared by Stop on the UI thread while the worker may be waiting.
    std::atomic<bool> _balance_reconciliation_wait_logged{false};

    // The pause alert: the key (trade id, or "current trade") of the last order alerted.
    Json trade_reconciliation_pause_alerted_trade_id = nullptr;
    bool page_unavailable_pause_active = false;
    // The window has its main window (the alert has somewhere to show).
    bool has_root = true;
    // The window's runtime id (its runtime identity, else the process's) and session state
    // (null, "active" or "ended").
    std::string runtime_id;
    std::optional<std::string> session_state;
    // Guards runtime_id, session_state and trade_session_id for the UI thread's pause alert check:
    // the worker writes them under it (the session's start and end); the worker's own reads need
    // no lock.
    mutable std::mutex lifecycle_context_lock;

    // The broker clock: the session's relationship, the count of page contexts and the driver
    // object of the last card read.
    Json _broker_local_clock_relationship = nullptr;
    std::int64_t _broker_clock_page_context_generation = 0;
    const void* _broker_clock_driver_identity = nullptr;
    // The window's re-entrant driver-access lock; null: none to take (tests without a window).
    std::recursive_mutex* driver_access_lock = nullptr;

    SettlementWindowOperations settlement;
};

// Fills the window's own tables with the operations of settlement verification, the wait and the
// pause (begin/clear of the wait, post-accounting reconciliation, the pause), so the order road and
// outcome application reach them, and the order road's recovery evidence, which result recovery
// updates after each check. Call once, after the window's other bindings.
void bind_settlement_operations(SettlementWindow& window);

}  // namespace varnix
