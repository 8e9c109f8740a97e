// Test and benchmark fixture: a cycle record as the trading loop leaves it after settlement, every
// section filled, the identity frozen, and a given number of balance observations.
#pragma once

#include <cstddef>

#include <nlohmann/json.hpp>

#include "trading/session/settlement_cycle.hpp"
#include "trading/session/submitted_trade_identity.hpp"

namespace varnix::testing_support {

// The pre-placement evidence of the sample order, as the capture before the click stores it.
inline nlohmann::ordered_json sample_trade_evidence_snapshot() {
    // Direction, stake, payout and balance repeat what full_settlement_cycle puts on the cycle as
    // direction, placed_amount, payout_percentage and pre_trade_balance, so a change here needs
    // the same change there. The duration is held twice, as the text 00:00:30 and as 30 seconds.
    return {{"schema_version", 1},
            {"asset", "EUR/USD"},
            {"direction", "put"},
            {"stake", 2.5},
            {"payout_percentage", 0.92},
            {"expiry", "00:00:30"},
            {"timeframe_seconds", 30},
            {"broker_balance", 100.0},
            {"history_baseline_fingerprint", "row-17"}};
}

// Fills the record in three steps: the constructor takes the order and its expected results, then
// the identity is established, then one update adds the observations and the settlement. With a
// count of 0 the key balance_observations is still written, as an empty array.
inline SettlementCycle full_settlement_cycle(std::size_t balance_observations = 120) {
    using Json = nlohmann::ordered_json;
    // The money follows from a stake of 2.5 at a payout of 0.92: the profit is 2.5 * 0.92 = 2.3,
    // so from 100.0 a win ends at 102.3, a loss at 97.5 and a draw at 100.0. The times agree too:
    // 100.5 + 30 = 130.5 on the monotonic clock.
    SettlementCycle cycle(Json{{"trade_id", "s1:3"},
                               {"logical_trade_id", "s1:3"},
                               {"cycle_index", 3},
                               {"runtime_id", "0123456789abcdef0123456789abcdef"},
                               {"trade_session_id", "fedcba9876543210fedcba9876543210"},
                               {"phase", "resolve_result"},
                               {"action", "continue"},
                               {"direction", "put"},
                               {"placed_amount", 2.5},
                               {"payout_percentage", 0.92},
                               {"placement_payout_percentage", 0.92},
                               {"placement_time_period", "S30"},
                               {"placement_duration_seconds", 30},
                               {"pre_trade_balance", 100.0},
                               {"expected_win_balance", 102.3},
                               {"expected_draw_balance", 100.0},
                               {"expected_loss_balance", 97.5},
                               {"expected_post_placement_balance", 97.5},
                               {"expected_trade_profit", 2.3},
                               {"submission_monotonic_timestamp", 100.5},
                               {"expected_expiry_monotonic", 130.5},
                               {"expected_expiry_recorded_at", "2026-01-01T10:00:30.000000+00:00"},
                               {"trade_evidence_snapshot", sample_trade_evidence_snapshot()}});
    // Runs once the cycle holds the order fields and the evidence snapshot. The recorded time is
    // 30 seconds before expected_expiry_recorded_at, and 100.6 lies 0.1 after the submission
    // timestamp.
    establish_submitted_trade(cycle, "2026-01-01T10:00:00.000000+00:00", 100.6);

    Json observations = Json::array();
    for (std::size_t i = 0; i < balance_observations; ++i) {
        // The balance goes round 97.50, 97.51 and 97.52, so neighbouring entries differ. The
        // monotonic time starts 0.5 after the expected expiry and grows by 0.25; with 120 entries
        // the last one is 97.52 at 160.75.
        observations.push_back({{"balance", 97.5 + 0.01 * static_cast<double>(i % 3)},
                                {"observed_at", "2026-01-01T10:00:31.000000+00:00"},
                                {"monotonic", 131.0 + 0.25 * static_cast<double>(i)},
                                {"source", "balance_display"},
                                {"status", "stake_deducted"}});
    }
    // The array is moved into the mapping, so observations must not be read after this. The sums
    // close: payout 4.8 is the stake 2.5 plus the profit 2.3, and 97.5 + 4.8 = 102.3, which leaves
    // a delta of 0.0. The closed card's evidence and attribution are given as cycle keys only, yet
    // they show in settlement_controller too, as aliases.
    cycle.update(Json{
        {"balance_observations", std::move(observations)},
        {"actual_post_placement_balance", 97.5},
        {"post_placement_balance_status", "stake_deducted"},
        {"outcome", "win"},
        {"payout", 4.8},
        {"profit", 2.3},
        {"result_source", "history"},
        {"result_verified", true},
        {"result_verification", "closed_card_attributed"},
        {"broker_balance", 102.3},
        {"expected_broker_balance", 102.3},
        {"broker_balance_delta", 0.0},
        {"actual_final_balance", 102.3},
        {"final_balance_status", "matched"},
        {"closed_card_evidence", {{"asset", "EUR/USD"}, {"stake", "$2.50"}, {"order_id", "77"}}},
        {"closed_card_attribution", {{"matched", true}, {"fingerprint", "card-77"}}},
        {"precomputed_outcomes", {{"win", {{"balance", 102.3}}}, {"loss", {{"balance", 97.5}}}}},
        {"price_trace", {{"quality", "ok"}, {"usable", true}, {"sample_count", 60}, {"exit_price", 1.0851}}},
        {"timings", {{"place_trade", 0.41}, {"verify_settlement", 1.2}}},
        {"settlement_controller",
         {{"state", "verified"},
          {"attempts", 1},
          {"closed_validation_status", "completed"},
          {"closed_card_resolution_attempts", 1},
          {"closed_card_fingerprint", "card-77"}}},
        {"settlement_freshness",
         {{"epoch", 2},
          {"latest_proven_live_monotonic", 131.2},
          {"post_expiry_confirmed", true},
          {"current_epoch_stale", false},
          {"balance_epoch", 2},
          {"balance_observed_monotonic", 131.5},
          {"balance_freshness_provenance", "post_closed_card_balance_read"},
          {"balance_evidence_invalidated", false},
          {"balance_source_generation", 0},
          {"balance_source_reacquired_at", nullptr}}},
        {"post_placement_balance_collection",
         {{"mode", "incremental"}, {"readings", Json::array({97.5, 97.5})}, {"stable", true}}},
        {"page_liveness", {{"status", "live"}, {"retry_count", 0}, {"before_snapshot", {{"price", 1.0849}}}}},
    });
    return cycle;
}

}  // namespace varnix::testing_support
