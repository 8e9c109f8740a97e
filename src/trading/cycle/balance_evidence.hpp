// The balance evidence ledger, first half: bounded, movement-aware samples of the broker balance;
// the trusted balance chain (B0, the balance the session trusts between orders) with its
// invalidation and re-establishment; the pre-trade balance, payout, expected balances, history
// baseline and pre-placement snapshot frozen before the click; and the per-cycle timeline of
// balance observations while the order runs, which recognises the stake deduction and grades every
// post-expiry settlement read for freshness. Nothing here decides an outcome.
//
// Records are nlohmann::ordered_json with the keys in the documented order; balances are rounded to
// cents on their binary value. Page-read failures of the stable samples reach the caller; the
// configuration readers count BrowserAutomationError / BrowserSessionError as "no configuration",
// and the throttled read during the wait swallows them.
//
// Operations of the trading window, on the trading worker thread; no lock is taken.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "trading/cycle/balance_window.hpp"
#include "trading/session/settlement_cycle.hpp"

namespace varnix {

inline constexpr double BALANCE_SAMPLE_TIMEOUT_SECONDS = 1.5;
inline constexpr double BALANCE_SAMPLE_POLL_SECONDS = 0.15;
inline constexpr double BALANCE_SAMPLE_MIN_POLL_SECONDS = 0.05;
inline constexpr int BALANCE_STABLE_READ_COUNT = 4;
inline constexpr double BALANCE_TOLERANCE = 0.02;
inline constexpr double BALANCE_MINIMUM_STABLE_SECONDS = 0.75;
inline constexpr double BALANCE_READER_TIMEOUT_SECONDS = 0.4;
inline constexpr int BALANCE_READER_RETRIES = 1;
inline constexpr double PANEL_CONFIGURATION_TIMEOUT_SECONDS = 0.75;
inline constexpr int PAYOUT_READER_RETRIES = 2;
inline constexpr std::size_t BALANCE_OBSERVATION_LIMIT = 120;
inline constexpr double BALANCE_UNCHANGED_LOG_SECONDS = 60.0;

inline constexpr const char* CHAIN_REESTABLISHMENT_WAIT_REASON =
    "The verified trade needs a stable current broker balance after refresh before another trade can inherit B0.";

// Balance sample evidence: {balance, stable, read_count, readings, sampled_at, stabilization}.
nlohmann::ordered_json collect_broker_balance_evidence(BalanceWindow& window,
                                                       double timeout_seconds = BALANCE_SAMPLE_TIMEOUT_SECONDS,
                                                       double poll_interval = BALANCE_SAMPLE_POLL_SECONDS,
                                                       int stable_read_count = BALANCE_STABLE_READ_COUNT,
                                                       double tolerance = BALANCE_TOLERANCE,
                                                       double minimum_stable_seconds = BALANCE_MINIMUM_STABLE_SECONDS);

// A stable sample that sets the session's starting balance and the chain; the sample either way.
nlohmann::ordered_json establish_initial_session_balance(BalanceWindow& window);

// The new endpoint (also the window's and, with a cycle, `balance_chain_endpoint`), or nothing when
// the balance is no number.
std::optional<nlohmann::ordered_json> establish_trusted_balance_chain(BalanceWindow& window,
                                                                      const nlohmann::ordered_json& balance,
                                                                      SettlementCycle* cycle,
                                                                      const std::string& provenance);

// True when a valid endpoint was invalidated.
bool invalidate_trusted_balance_chain(BalanceWindow& window, const std::string& reason,
                                      SettlementCycle* cycle = nullptr);

// True when nothing was required or B0 was re-established from a stable read; false leaves the
// window waiting for broker-balance reconciliation on this cycle.
bool reestablish_trusted_balance_chain_after_refresh(BalanceWindow& window, SettlementCycle& cycle,
                                                     double tolerance = BALANCE_TOLERANCE);

// Replaces the previous reconciled identity after a verified result; true when B0 advanced.
bool preserve_previous_reconciled_trade_identity(BalanceWindow& window, SettlementCycle& cycle);

// The payout rate (a fraction) or null.
nlohmann::ordered_json capture_pre_trade_payout_percentage(BalanceWindow& window, SettlementCycle& cycle,
                                                           const std::optional<nlohmann::ordered_json>& configuration =
                                                               std::nullopt);

// Balance sample evidence of the order's B0: inherited from the chain, or a stable read.
nlohmann::ordered_json capture_pre_trade_balance(BalanceWindow& window, SettlementCycle& cycle,
                                                 double tolerance = BALANCE_TOLERANCE);

// True when the expected balances were set (or are frozen in the identity).
bool refresh_expected_balance_lifecycle(BalanceWindow& window, SettlementCycle& cycle);

// True when the pre-placement snapshot has no issues.
bool capture_pre_placement_snapshot(BalanceWindow& window, SettlementCycle& cycle);

// The order's history baseline: from the previous reconciled order, or the unavailable one.
nlohmann::ordered_json history_baseline_from_previous_reconciled_trade(
    const BalanceWindow& window, const SettlementCycle& cycle, const nlohmann::ordered_json& page_baseline = nullptr);

// The collection record after this reading, or null without a collection.
nlohmann::ordered_json record_incremental_post_placement_balance(BalanceWindow& window, SettlementCycle& cycle,
                                                                 std::optional<double> balance,
                                                                 std::optional<double> observed_at = std::nullopt,
                                                                 double tolerance = BALANCE_TOLERANCE,
                                                                 bool finalize = false);

SettlementCycle& validate_post_placement_trade_integrity(BalanceWindow& window, SettlementCycle& cycle);

struct BalanceObservationOptions {
    nlohmann::ordered_json stable = nullptr;
    std::optional<double> observed_monotonic;  // now when absent
    double tolerance = BALANCE_TOLERANCE;
    nlohmann::ordered_json read_context = nullptr;
};

// The observation appended to `balance_observations`, or null when a value is no number.
nlohmann::ordered_json record_trade_balance_observation(BalanceWindow& window, SettlementCycle& cycle,
                                                        const nlohmann::ordered_json& balance,
                                                        const std::string& source,
                                                        const BalanceObservationOptions& options = {});

// At most one read per poll interval; null when none was made or it gave nothing.
nlohmann::ordered_json observe_trade_balance_during_wait(BalanceWindow& window, SettlementCycle& cycle,
                                                         double tolerance = BALANCE_TOLERANCE);

// The acceptance assessment stored as `trade_submission_confirmation`, with the cycle's acceptance
// and outcome statuses; "trade_acceptance_assessed" when the status changed after a click.
nlohmann::ordered_json record_submission_acceptance(BalanceWindow& window, SettlementCycle& cycle);

}  // namespace varnix
