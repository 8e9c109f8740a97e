// The balance evidence ledger, second half: the bounded, stabilised post-expiry settlement balance
// read; the audit trail of reconciliation reads on the cycle; the settlement validation, the only
// place where the engine turns a policy decision into an outcome; the reconciliation after
// accounting, which never changes an accounted outcome; and the window's broker-balance
// reconciliation wait, which holds every new order back while a cycle's balance is unresolved.
//
// A verified result here is a TradeResult with source "broker_balance": `payout` is stake + profit
// for a win and 0.0 for a draw and a loss. Readers take the outcome from `outcome`, never from
// `payout`.
//
// Operations of the trading window on the trading worker thread; no lock is taken. Balance reader
// errors reach the caller. Events repeat only when their decision changes, and a wait episode logs
// its start once, so retries every second do not flood the log.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "trading/cycle/settlement_window.hpp"
#include "trading/session/settlement_cycle.hpp"

namespace varnix {

inline constexpr double SETTLEMENT_READ_TIMEOUT_SECONDS = 4.0;
inline constexpr double SETTLEMENT_READ_POLL_SECONDS = 0.5;
inline constexpr int SETTLEMENT_STABLE_READ_COUNT = 3;
inline constexpr double SETTLEMENT_MINIMUM_STABLE_SECONDS = 0.75;
inline constexpr std::size_t BALANCE_RECONCILIATION_OBSERVATION_LIMIT = 60;

inline constexpr const char* VERIFIED_BALANCE_PENDING_WAIT_REASON =
    "The trade outcome is known, but Varnix still needs a trustworthy current broker balance.";
inline constexpr const char* UNSTABLE_BALANCE_WAIT_REASON =
    "Varnix has not yet received three consistent broker-balance readings.";
inline constexpr const char* PRE_ACCOUNTING_WAIT_REASON = "Broker balance must be reconciled before accounting.";

// The states of a cycle's `broker_balance_reconciliation` that keep the next-order gate closed.
inline constexpr std::array<std::string_view, 26> UNRESOLVED_BROKER_BALANCE_RECONCILIATION_STATES = {
    "pending",
    "unattributed",
    "balance_read_pending",
    "pending_confirmation",
    "draw_settlement_pending",
    "loss_settlement_pending",
    "ambiguous_outcome_balance",
    "unexpected_outcome_balance",
    "trade_reconciliation_paused",
    "settlement_freshness_pending",
    "closed_card_acquisition_pending",
    "closed_card_attribution_pending",
    "history_balance_outcome_conflict",
    "post_closed_card_balance_pending",
    "contradictory_settlement_evidence",
    "pre_accounting_settlement_required",
    "closed_card_balance_outcome_conflict",
    "expected_outcome_balance_unavailable",
    "post_accounting_outcome_disagreement",
    "post_closed_card_balance_unqualified",
    "draw_closed_card_confirmation_pending",
    "loss_closed_card_confirmation_pending",
    "chain_endpoint_reestablishment_pending",
    "history_result_current_balance_pending",
    "settlement_financial_values_unavailable",
    "verified_result_current_balance_pending",
};

// True when `state` is a text of the set above.
bool is_unresolved_broker_balance_reconciliation_state(const nlohmann::ordered_json& state);

// One settlement balance read: the last value (unrounded, or null), "matched", "stable_mismatch"
// or "unresolved", and with evidence asked for {readings, sampled_at, read_count, stable,
// stabilization, balance_read_source, read_started_monotonic, last_observed_monotonic} (else null).
struct SettlementBalanceRead {
    nlohmann::ordered_json balance = nullptr;
    std::string status = "unresolved";
    nlohmann::ordered_json evidence = nullptr;
};

SettlementBalanceRead wait_for_broker_balance_reconciliation(
    SettlementWindow& window, const nlohmann::ordered_json& expected_balance, double tolerance = 0.02,
    double timeout_seconds = SETTLEMENT_READ_TIMEOUT_SECONDS, double poll_interval = SETTLEMENT_READ_POLL_SECONDS,
    int stable_read_count = SETTLEMENT_STABLE_READ_COUNT,
    double minimum_stable_seconds = SETTLEMENT_MINIMUM_STABLE_SECONDS, bool include_evidence = false);

// Appends to `balance_reconciliation_observations` (the newest 60) and sets the last-read keys;
// nothing without a cycle.
void record_balance_reconciliation_observation(SettlementWindow& window, SettlementCycle* cycle,
                                               const nlohmann::ordered_json& broker_balance,
                                               const std::string& status,
                                               const nlohmann::ordered_json& expected_balance,
                                               const nlohmann::ordered_json& read_evidence = nullptr);

// The verified trade result, or null (the cycle then waits with the decision's reason).
nlohmann::ordered_json validate_settlement_balance(SettlementWindow& window, SettlementCycle& cycle,
                                                   const nlohmann::ordered_json& balance,
                                                   const nlohmann::ordered_json& status, double tolerance = 0.02);

// The balance-first read of the settlement check: fresh, stabilised against the expected loss
// balance, then validated. Null for no cycle or no verified result.
nlohmann::ordered_json resolve_result_from_broker_balance(SettlementWindow& window, SettlementCycle* cycle,
                                                          double tolerance = 0.02);

// After accounting and on every retry of the wait: accepts a verified cycle's trusted final
// balance, or keeps the wait open; never decides or changes an outcome.
void reconcile_broker_balance_after_trade(SettlementWindow& window, SettlementCycle& cycle, double tolerance = 0.02);

// The wait episode: the start is logged once per episode; clearing only re-arms that.
void begin_balance_reconciliation_wait(SettlementWindow& window, SettlementCycle& cycle);
void clear_balance_reconciliation_wait(SettlementWindow& window);

}  // namespace varnix
