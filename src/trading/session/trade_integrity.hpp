// The trade-integrity rules: the decisions with which the cycle engine judges whether one order was
// placed, accepted and settled, and with which outcome. They work on plain values and the cycle
// record only; they know nothing of the page, the browser, the window or threads, and read every
// fact of the submitted order through submitted_value. Each rule answers with a record holding an
// explicit status and reason instead of raising, so a caller can tell "not yet known" from "known
// and contradictory"; no rule turns a missing signal into an outcome.
//
// Records are nlohmann::ordered_json objects with the keys in the order documented below; an absent
// value is JSON null. Only pause_cycle_for_reconciliation and mark_cycle_recovering write, and only
// into the cycle they are given; every other rule reads. Comparisons are of binary doubles, exact,
// except matching_balance_outcomes, which allows 1e-9 of rounding slack.
//
// Stateless and reentrant; no locks. The cycle record belongs to the trading worker that calls them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace varnix {

class SettlementCycle;

inline constexpr const char* INTEGRITY_STATE_NOT_CHECKED = "not_checked";
inline constexpr const char* INTEGRITY_STATE_PENDING = "pending_evidence";
inline constexpr const char* INTEGRITY_STATE_COHERENT = "coherent";
inline constexpr const char* INTEGRITY_STATE_RECOVERING = "recovering_evidence";
inline constexpr const char* INTEGRITY_STATE_RECONCILIATION_PAUSED = "paused_for_trade_reconciliation";

inline constexpr const char* LIFECYCLE_ACTIVE_TRADE = "ACTIVE_TRADE";
inline constexpr const char* LIFECYCLE_POST_EXPIRY_SETTLEMENT = "POST_EXPIRY_SETTLEMENT";

inline constexpr const char* POST_PLACEMENT_STAKE_DEDUCTED = "stake_deducted";
inline constexpr const char* POST_PLACEMENT_UNCHANGED = "not_yet_reflected";
inline constexpr const char* POST_PLACEMENT_TRANSIENT = "transient";
inline constexpr const char* POST_PLACEMENT_UNEXPECTED = "unexpected";
inline constexpr const char* POST_PLACEMENT_UNAVAILABLE = "unavailable";

inline constexpr const char* CLOSED_VALIDATION_LOSS_CONFIRMATION = "loss_confirmation";
inline constexpr const char* CLOSED_VALIDATION_DRAW_CONFIRMATION = "draw_confirmation";
inline constexpr const char* CLOSED_VALIDATION_EVIDENCE_RECOVERY = "evidence_recovery";

// TrustedBalanceChainEndpoint: {balance, valid, cycle_id, established_at, provenance,
// invalidated_at, invalidation_reason}. The balance is rounded to cents on its binary value
// (2.675 -> 2.67). Absent when `balance` is no number.
std::optional<nlohmann::ordered_json> new_trusted_balance_chain_endpoint(
    const nlohmann::ordered_json& balance, const nlohmann::ordered_json& provenance,
    const nlohmann::ordered_json& cycle_id = nullptr, const std::optional<std::string>& established_at = {});

// A copy of `endpoint` (an empty record when it is none) with valid false, invalidated_at now and
// the reason ("trust_broken" when empty). The input is not changed.
nlohmann::ordered_json invalidate_trusted_balance_chain(const nlohmann::ordered_json& endpoint,
                                                        const std::string& reason);

// BalanceStabilization: {stable, reason, sample_count, required_sample_count,
// minimum_stable_seconds, quiet_seconds, last_change_index, last_change_balance, latest_balance}, or
// only {stable false, reason "balance_samples_unavailable", sample_count 0}. Readings and times
// are paired in order; a pair with an unreadable part is dropped.
nlohmann::ordered_json assess_balance_stabilization(const nlohmann::ordered_json& readings,
                                                    const nlohmann::ordered_json& sample_times,
                                                    const nlohmann::ordered_json& tolerance = 0.02,
                                                    const nlohmann::ordered_json& stable_read_count = 4,
                                                    const nlohmann::ordered_json& minimum_stable_seconds = 0.75);

struct PrePlacementSnapshotInput {
    nlohmann::ordered_json asset;
    nlohmann::ordered_json direction;
    nlohmann::ordered_json stake;
    nlohmann::ordered_json expiry;
    nlohmann::ordered_json payout_percentage;
    nlohmann::ordered_json broker_balance;
    nlohmann::ordered_json history_baseline;  // null when none
    std::optional<std::string> captured_at;   // now when absent
};

// PrePlacementSnapshot, schema version 1. Unknown values stay null; nothing is defaulted.
nlohmann::ordered_json build_pre_placement_snapshot(const PrePlacementSnapshotInput& input);

// ["pre_placement_snapshot_missing"] for a non-record; else, in order, each of "asset_missing",
// "direction_invalid", "stake_invalid", "expiry_missing", "payout_invalid", "broker_balance_missing".
std::vector<std::string> pre_placement_snapshot_issues(const nlohmann::ordered_json& snapshot);

// PostPlacementBalanceClassification: {status, reason} and, when "unexpected",
// expected_deducted_balance and observed_balance.
nlohmann::ordered_json classify_post_placement_balance(const nlohmann::ordered_json& pre_trade_balance,
                                                       const nlohmann::ordered_json& stake,
                                                       const nlohmann::ordered_json& post_placement_balance,
                                                       bool stable,
                                                       const nlohmann::ordered_json& tolerance = 0.02);

// The panel read again after the click against the reading before it: asset then expiry, each
// "post_click_<key>_missing" or "post_click_<key>_changed"; ["configuration_snapshot_missing"] when
// either reading is not a record. The payout is not compared.
std::vector<std::string> configuration_snapshot_issues(const nlohmann::ordered_json& before,
                                                       const nlohmann::ordered_json& after);

// Outcomes of `expected` (outcome -> balance or null), in its order, within tolerance + 1e-9.
std::vector<std::string> matching_balance_outcomes(const nlohmann::ordered_json& expected, double observed,
                                                   double tolerance = 0.02);

// The purpose of the Closed-trades episode that the decision asks for, or absent.
std::optional<std::string> classify_closed_validation_purpose(const nlohmann::ordered_json& decision,
                                                              bool evidence_recovery = false);

// --- Rules over the cycle record (settlement_cycle.hpp). A null cycle pointer is "not a record". ---

// The page was proven live at or after the order's expected expiry in the current, unstale epoch.
bool post_expiry_freshness_confirmed(const SettlementCycle* cycle);

// The last settlement balance read of the cycle is current post-expiry evidence for this order:
// its trade, epoch and timing agree with the page's proven liveness, by its freshness provenance.
bool post_expiry_balance_freshness_confirmed(const SettlementCycle* cycle);

// The stake deduction seen while the order was active belongs to this order. `tolerance` is used
// as given (0 means exact).
bool placement_deduction_confirmed(const SettlementCycle& cycle, double tolerance = 0.02);

// SubmissionAcceptance: {accepted, status, possible_exposure, source, reason, checks
// {stake_deducted, attributed_closed_card, order_acknowledged, outcome_verified}}; for a null cycle
// only {accepted false, reason "placement_cycle_missing", checks {}}.
nlohmann::ordered_json assess_trade_submission_acceptance(const SettlementCycle* cycle, double tolerance = 0.02);

// Record the order's outcome as unknown: trade_integrity {state "paused_for_trade_reconciliation",
// reason, entered_at, diagnostics}, its two mirror keys, outcome and selected_outcome_state null,
// result_verified false, action "pause". Returns the same cycle.
SettlementCycle& pause_cycle_for_reconciliation(SettlementCycle& cycle, const std::string& reason,
                                                const nlohmann::ordered_json& diagnostics = nullptr);
// The same writes with state "recovering_evidence"; the action is left as it is.
SettlementCycle& mark_cycle_recovering(SettlementCycle& cycle, const std::string& reason,
                                       const nlohmann::ordered_json& diagnostics = nullptr);

// SettlementValidationDecision: the one outcome-evidence policy. Qualifies the offered balance
// (status "matched" or "stable_mismatch" of a completed balance wait, read fresh after expiry)
// before it picks the unique outcome it matches; a loss, and a draw without a valid stake
// deduction, also need the order's own attributed Closed card; every known contradiction vetoes.
nlohmann::ordered_json assess_settlement_validation(const SettlementCycle& cycle, const nlohmann::ordered_json& balance,
                                                    const nlohmann::ordered_json& balance_status,
                                                    const nlohmann::ordered_json& tolerance = 0.02);

// The integrity gate before a verified result may advance session state: one reason, or empty.
std::vector<std::string> settlement_integrity_issues(const SettlementCycle* cycle,
                                                     const nlohmann::ordered_json& proposed_result);

}  // namespace varnix
