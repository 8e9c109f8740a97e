// The journal record of a real cycle: a cycle record built through its own API with all five
// sections and a frozen identity, a price trace sampled by the in-trade sampler on the fake
// platform in the binary's headless Chromium, and a window record, written as one journal line
// under a temporary storage root and read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>

#include "browser/pageclient/page_client_component.hpp"
#include "foundation/runtime_identity.hpp"
#include "foundation/test_scaffold.hpp"
#include "journal/journal_record.hpp"
#include "journal/journal_store.hpp"
#include "page/page_components.hpp"
#include "tests/fake_platform/fake_platform_suite.hpp"
#include "trading/session/settlement_cycle.hpp"
#include "trading/session/submitted_trade_identity.hpp"
#include "trading/tradeworks/chart_quote_admission.hpp"
#include "trading/tradeworks/price_sampler.hpp"

VARNIX_CHROMIUM_ENVIRONMENT();

namespace varnix::test {
namespace {

using json = nlohmann::ordered_json;

// Puts the fake platform's page in a known state with a running price feed, and gives the test one
// method that samples a real trace from it. SetUp starts the feed and TearDown stops it, so no
// feed is left running for a later test.
class JournalRecordOnPage : public FakePlatformSuite {
protected:
    // The order matters: the base fixture is set up first, then the page components are
    // registered, then the platform is reset with its feed paused. The feed starts last, so prices
    // begin to move from the reset state.
    void SetUp() override {
        FakePlatformSuite::SetUp();
        PageComponents components;
        components.client = make_page_client_component();
        register_page_components(components);
        call("reset", json::array({json{{"feed", "paused"}, {"tradesTab", "closed"}}}));
        // The fixed seed asks for the same price series on each run. At 20 ms a step, the
        // sampler's closest spacing of 50 ms leaves room for at least two new prices between
        // readings.
        call("startFeed", json::array({json{{"seed", 11}, {"intervalMs", 20}}}));
    }
    void TearDown() override { call("stopFeed"); }

    // The in-trade sampler over a short trade window, completed as the cycle engine completes it.
    json sampled_trace() {
        // These settings ask for about (1.5 - 0.4) / 0.25, or four, readings in the main part of
        // the window and 0.4 / 0.05, or eight, in its last part. The test needs two, so a slow
        // machine has room to lose some.
        PriceSamplerOptions options;
        options.duration_seconds = 1.5;
        options.sample_interval = 0.25;
        options.final_window_seconds = 0.4;
        options.final_sample_interval = 0.05;
        // One clock reading gives the expiry handed to the sampler and the window bounds written
        // below. With a second reading the two ends of the window would no longer agree exactly.
        const double started = monotonic_seconds();
        options.expected_expiry_monotonic = started + 1.5;
        // The id and the asset are those of frozen_identity, so that the trace and the identity
        // describe the same trade.
        options.trade_id = "T-journal";
        options.expected_asset = "EURUSD";
        json trace = sample_price_and_market_meter_during_trade(ChromiumEnvironment::browser(), options);
        // The record lifts both bounds into keys of its own. If the trace lacked either, that key
        // would be null and fall outside the set of nulls the test expects.
        trace["trade_window_started_at"] = started;
        trace["trade_window_expected_end_at"] = started + 1.5;
        return trace;
    }
};

SubmittedTradeIdentity frozen_identity() {
    SubmittedTradeIdentity::Fields fields;
    fields.trade_id = "T-journal";
    fields.asset = "EURUSD";
    fields.direction = "call";
    fields.stake = 1.0;
    fields.payout_percentage = 0.92;
    fields.duration_raw = "00:00:02";
    fields.duration_seconds = 2;
    fields.submitted_at = "2024-06-01T12:00:00.100000+00:00";
    // Wall clock and monotonic clock tell the same two seconds: 500.0 to 502.0 here, 12:00:00.1 to
    // 12:00:02.1 in the text stamps. Both match `duration_seconds`.
    fields.submitted_monotonic = 500.0;
    fields.expected_expiry = "2024-06-01T12:00:02.100000+00:00";
    fields.expected_expiry_monotonic = 502.0;
    fields.pre_trade_balance = 1000.0;
    fields.expected_win_balance = 1000.92;
    fields.expected_draw_balance = 1000.0;
    fields.expected_loss_balance = 999.0;
    fields.expected_profit = 0.92;
    // Differs from the window's "M1", which lets the test see that the record's time period does
    // not come from the window.
    fields.selection_key = "S2";
    fields.scheduled_duration_seconds = 2;
    // Set 0.05 s after the submission so that the two moments can be told apart. The builder
    // writes this one as `trade_placed_timestamp`.
    fields.click_return_monotonic = 500.05;
    return SubmittedTradeIdentity(fields);
}

// Makes `count` readings, each 0.01 higher and 0.1 s later than the one before. With 120 readings
// from 999.0 the last is about 999.0 + 119 * 0.01 = 1000.19 at 511.9. A count of zero gives an
// empty list.
json balance_observations(int count, double from) {
    json list = json::array();
    for (int i = 0; i < count; ++i) {
        list.push_back({{"balance", from + i * 0.01}, {"monotonic", 500.0 + i * 0.1}, {"source", "finance_row"}});
    }
    return list;
}

// One market condition. The record lifts time, score and classification from each of the three
// conditions, but the measurements from the pre-entry one alone, so that is the one built with
// them.
json stability(double score, const char* classification, double timestamp, bool with_measurements) {
    json snapshot = {{"timestamp", timestamp}, {"score", score}, {"classification", classification},
                     {"asset", "EURUSD"}};
    // Without the flag the key is left out altogether, not set to null. All seven values are
    // needed in the pre-entry condition: each has its own `pre_entry_` key, and a lacking one
    // would show up as an unexpected null.
    if (with_measurements) {
        snapshot["measurements"] = {{"short_term_volatility", 0.0002},   {"direction_change_frequency", 0.4},
                                    {"choppiness", 0.3},                 {"price_movement_magnitude", 0.0011},
                                    {"price_movement_rate", 0.00005},    {"directional_consistency", 0.6},
                                    {"trend_strength", 0.55}};
    }
    return snapshot;
}

// A settled win with every section and most of its evidence, as the trading session holds it.
SettlementCycle settled_cycle(const json& trace) {
    SettlementCycle cycle;
    // Some values are there to be overruled. The `expected_post_placement_balance` of 5.0 and the
    // snapshot's asset "stale" must give way to the identity, and the click's `raw_result` must
    // not reach the record. `trade_result_profit` is a deliberate null, which makes the builder
    // work the profit out from the payout. A new record key with a source in the cycle needs a
    // value here too, or the test's null check fails.
    cycle.update(json{
        {"trade_session_id", "session-j"},
        {"runtime_id", ""},
        {"cycle_index", 3},
        {"logical_trade_id", "session-j:3"},
        {"submission_intent", {{"direction", "call"}, {"stake", 1.0}}},
        {"submission_attempt", 1},
        {"submission_attempt_limit", 3},
        {"submission_retry_status", "starting"},
        {"action", "continue"},
        {"phase", "trade_cycle_completed"},
        {"next_direction", "put"},
        {"next_amount", 1.0},
        {"payout_percentage_source", "page"},
        {"payout_percentage_captured_at", "2024-06-01T11:59:59+00:00"},
        {"next_trade_percent", 0.92},
        {"next_time_period", "S2"},
        {"configuration_change", {{"changed", false}}},
        {"trade_decision_timestamp", 499.5},
        {"trade_decision_recorded_at", "2024-06-01T12:59:59.600000+01:00"},
        {"critical_path_timings", {{"click", 0.05}}},
        {"deferred_journal_maintenance", {{"deferred", true}}},
        {"lifecycle_phase", "POST_EXPIRY_SETTLEMENT"},
        {"post_expiry_started_monotonic", 502.1},
        {"outcome", "win"},
        {"payout", 1.92},
        {"profit", 0.92},
        {"trade_result_payout", 1.92},
        {"trade_result_profit", nullptr},
        {"result_source", "closed_card"},
        {"result_verified", true},
        {"result_verification", "balance_and_card"},
        {"history_baseline", {{"fingerprint", "fp-0"}, {"available", true}, {"source", "closed_tab"}}},
        {"balance_evidence_state", "settled"},
        {"submission_state", "accepted"},
        {"click_evidence", {{"requested", true}, {"status", "succeeded"}, {"exception", nullptr},
                            {"raw_result", {{"node", 42}}}}},
        {"acceptance_status", "accepted"},
        {"outcome_status", "settled"},
        {"trade_submission_confirmation", {{"confirmed", true}}},
        {"submission_recovery", {{"needed", false}}},
        {"settlement_validation", {{"valid", true}}},
        {"historical_settlement_candidate", {{"trade_id", "T-journal"}}},
        {"page_unavailable_recovery", {{"count", 0}}},
        {"settlement_balance_observation", {{"balance", 1000.92}}},
        {"closed_card_acquisition", {{"acquired", true}}},
        {"closed_card_evidence", {{"profit", 0.92}}},
        {"closed_card_attribution", {{"trade_id", "T-journal"}}},
        {"closed_card_post_balance", {{"balance", 1000.92}}},
        {"trade_evidence_snapshot", {{"history_baseline_fingerprint", "fp-0"}, {"asset", "stale"}}},
        {"active_configuration_before", {{"asset", "EURUSD"}, {"time_period", "S2"}}},
        {"active_configuration_after", {{"asset", "EURUSD"}, {"time_period", "S2"}}},
        {"trade_integrity", {{"ok", true}}},
        {"trade_integrity_state", "verified"},
        {"trade_integrity_reason", "balance_and_card_agree"},
        {"precomputed_verified", true},
        {"precomputed_verification", "win_state_selected"},
        {"stop_reason", "target_reached"},
        {"should_stop", true},
        {"broker_balance", 1000.92},
        {"expected_broker_balance", 1000.92},
        {"broker_balance_delta", 0.0},
        {"pre_trade_balance_source", "stable_broker_read"},
        {"balance_chain_endpoint", {{"balance", 1000.92}}},
        {"balance_chain_invalidated", {{"balance", 1000.0}}},
        {"balance_chain_advanced", true},
        {"broker_balance_reconciliation", "matched"},
        {"pre_trade_balance_status", "stable"},
        {"placement_deduction_observed", true},
        {"placement_deduction_observed_at", "2024-06-01T12:00:00.300000+00:00"},
        {"latest_valid_balance", 1000.92},
        {"latest_valid_balance_at", "2024-06-01T12:00:03+00:00"},
        {"balance_observations", balance_observations(120, 999.0)},
        {"final_reconciliation_state", "reconciled"},
        {"expected_post_placement_balance", 5.0},
        {"actual_post_placement_balance", 999.0},
        {"post_placement_balance_read_count", 2},
        {"post_placement_balance_readings", {999.0, 999.0}},
        {"post_placement_balance_sampled_at", {"t1", "t2"}},
        {"post_placement_balance_stabilization", {{"stable", true}}},
        {"post_placement_balance_evidence", {{"reads", 2}}},
        {"post_placement_balance_status", "deducted"},
        {"actual_final_balance", 1000.92},
        {"final_balance_status", "matched_win"},
        {"last_balance_read", 1000.92},
        {"last_balance_read_at", "2024-06-01T12:00:03+00:00"},
        {"last_balance_read_status", "ok"},
        {"reconciliation_wait_reason", "none"},
        {"balance_reconciliation_observations", balance_observations(60, 1000.0)},
        {"target_aware_stake_applied", false},
        {"target_aware_original_amount", 1.0},
        {"market_condition_pre_entry", stability(72.5, "Stable", 498.0, true)},
        {"market_condition_during_trade", stability(65.0, "Moderate", 502.0, false)},
        {"market_condition_post_trade", stability(60.0, "Moderate", 503.0, false)},
        {"price_trace", trace},
        {"price_trace_outcome", "win"},
        {"session_observation_evidence", {{"observations", 12}}},
        {"previous_closing_price", 1.1},
        {"closing_price", 1.2},
        {"close_direction_signal", "up"},
        {"price_movement_signal", "rising"},
        {"oscillate_price_history", {{"prices", {1.1, 1.2}}}},
        {"entry_gate_signal", "enter"},
        {"entry_gate_direction", "call"},
        {"entry_gate_wait_seconds", 0.5},
        {"confluence_mode", "auto"},
        {"confluence_confidence_threshold", 0.6},
        {"confluence_supporting_categories", {"trend"}},
        {"confluence_opposing_categories", json::array({"momentum"})},
        {"confluence_market_quality", "good"},
        {"confluence_market_quality_score", 0.8},
        {"confluence_context_window_seconds", 60.0},
        {"confluence_context_observed_seconds", 58.0},
        {"confluence_context_direction", "call"},
        {"confluence_context_conflicts", false},
        {"confluence_context_profile", {{"score", 0.4}, {"confidence", 0.7}, {"regime", "ignored"}}},
        {"confluence_fallback_streak", 0},
        {"technical_confluence_signal", "call"},
        {"technical_confluence_profile", {{"score", 0.5}, {"confidence", 0.75}, {"regime", "trending"}}},
        {"whipsaw_protection_enabled", true},
        {"whipsaw_state", "clear"},
        {"whipsaw_classification", "directional"},
        {"whipsaw_efficiency", 0.7},
        {"whipsaw_flip_rate", 0.2},
        {"whipsaw_choppy_streak", 0},
        {"whipsaw_directional_streak", 2},
        {"martingale_suspended_by_whipsaw", false},
        {"market_meter_direction", "call"},
        {"market_meter_profile", {{"confidence", 0.66}, {"direction", "call"}}},
        {"timings", {{"cycle_seconds", 3.2}}},
    });
    // Stored as the identity type and not as JSON; the test expects the record to hold its
    // `as_dict()` form.
    cycle.set("submitted_trade_identity", frozen_identity());
    // Much of this section is lifted key by key. Some names stay as they are, such as
    // `closed_card_blocker`, while `state` and `attempts` get the prefix `settlement_controller_`
    // in the record.
    cycle.setdefault_section("settlement_controller")
        ->update(json{{"history_latest_fingerprint", "fp-1"},
                      {"history_verification", {{"matched", true}}},
                      {"closed_card_recovery_exhausted", false},
                      {"closed_card_blocker", "none"},
                      {"closed_card_recovery_limit", {{"seconds", 60}}},
                      {"closed_validation_purpose", "settlement"},
                      {"closed_validation_status", "validated"},
                      {"closed_validation_page_unavailable_interruptions", 0},
                      {"closed_recovery_active_elapsed_seconds", 1.5},
                      {"closed_recovery_remaining_seconds", 58.5},
                      {"closed_recovery_suspended", false},
                      {"closed_card_resolution_attempts", 1},
                      {"closed_card_refresh_attempts", 1},
                      {"state", "verified"},
                      {"attempts", 1},
                      {"last_checked_at", "2024-06-01T12:00:03+00:00"},
                      {"last_evidence", {{"card", true}}},
                      {"closed_card_attempt_history", json::array({{{"attempt", 1}}})}});
    // Unlike the controller's values, this section is carried into the record whole, under its own
    // name.
    cycle.setdefault_section("settlement_freshness")->update(json{{"epoch", 4}, {"balance_trade_id", "T-journal"}});
    cycle.setdefault_section("post_placement_balance_collection")->update(json{{"readings", {999.0}}, {"stable", true}});
    // The two retry counts differ on purpose: the record must show the 2 held under `recovery`,
    // not the 0 beside `status`.
    cycle.setdefault_section("page_liveness")
        ->update(json{{"status", "confirmed_stale"},
                      {"retry_count", 0},
                      {"initial_comparison", {{"unchanged_signals", {"balance_value", "chart_price"}}}},
                      {"recovery", {{"status", "deferred_to_settlement_controller"}, {"retry_count", 2}}}});
    return cycle;
}

// The window as the builder sees it. Where the cycle answers as well, the values differ, as with
// the session id and the time period, so the test can tell which side was read. `session_ended_at`
// is null because the session is still active.
json window_attributes() {
    return {{"trade_session_id", "window-session"}, {"session_run_id", "run-1"}, {"session_run_sequence", 2},
            {"session_started_at", "2024-06-01T11:58:00+00:00"}, {"session_ended_at", nullptr},
            {"session_state", "active"}, {"app_version", "1.2.3"}, {"runtime_code_sha", "c0ffee"},
            {"bot_plan", "kelda"}, {"bot_type", "demo"}, {"trade_style", "Oscillate"}, {"trade_percent", 0.9},
            {"time_period", "M1"}, {"current_balance", 1000.92}, {"starting_trade_capital", 1000.0},
            {"trade_capital", 1000.0}, {"target_profit", 0.9}, {"martingale_steps", 0}, {"num_losses", 0},
            {"num_cons_losses", 0}};
}

// Follows one settled win from cycle to record, to a line in a file, and back. It then checks
// which keys are null and where the others took their values.
TEST_F(JournalRecordOnPage, SettledCycleBecomesOneLineThatReadsBackWhole) {
    const json trace = sampled_trace();
    // An ASSERT, because the checks on the first and last sample below call front() and back() on
    // this list. With two samples those are separate entries.
    ASSERT_GE(trace["sample_count"].get<int>(), 2);
    const SettlementCycle cycle = settled_cycle(trace);
    const LoggedWindowRecord gui(window_attributes());
    const json entry = build_trade_journal_entry(cycle.snapshot(), gui);

    testing_support::TempFolder root;
    const auto path = trade_journal_path(root.path());
    // An output stream does not create folders, so without this the write would fail and the read
    // below would find no record.
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // file is read. Binary mode keeps the line ending as `_journal_line` wrote it.
    std::ofstream(path, std::ios::binary) << _journal_line(entry);

    // Asks for the cycle's session id. The window's own id, "window-session", must not have ended
    // up in the record.
    const auto records = read_trade_journal_entries("session-j", root.path());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(nlohmann::json(records[0]), nlohmann::json(entry));  // equal whatever the key order
    EXPECT_EQ(records[0].size(), TRADE_JOURNAL_ENTRY_KEY_COUNT);

    // Null exactly where the source held nothing: the attempt is the first, the session and the
    // runtime are still running, the trace's failure reasons do not apply.
    std::set<std::string> nulls;
    // Gathers the null keys of the built record, so that the whole set can be compared at once
    // instead of key by key.
    for (auto it = entry.begin(); it != entry.end(); ++it) {
        if (it.value().is_null()) nulls.insert(it.key());
    }
    // The attempt and end-of-session keys have no value in settled_cycle or in the window.
    // `trade_result_profit` is the null planted in the cycle.
    std::set<std::string> expected = {"runtime_ended_at", "previous_submission_attempt_id",
                                      "submission_retry_preparation", "ended_at", "session_ended_at",
                                      "trade_result_profit"};
    // These two are expected to be null when the trace holds them as null. A trace without the key
    // would also give a null in the record, but not in this set, so the test requires the sampler
    // to write both keys.
    for (const char* key : {"unusable_reason", "statistical_limit_reason"}) {
        if (trace.contains(key) && trace[key].is_null()) expected.insert(std::string("price_trace_") + key);
    }
    // Equality works in both directions: it catches a key that lost its value and a null that was
    // unexpectedly filled.
    EXPECT_EQ(nulls, expected);

    // The identity answers the order's facts; sections, trace and window are lifted as held.
    EXPECT_EQ(entry["submitted_trade_identity"], frozen_identity().as_dict());
    // The balance before the trade less the stake, 1000.0 - 1.0, and not the 5.0 the cycle holds.
    EXPECT_EQ(entry["expected_post_placement_balance"], 999.0);
    EXPECT_EQ(entry["time_period"], "S2");
    EXPECT_EQ(entry["trade_session_id"], "session-j");
    EXPECT_EQ(entry["runtime_id"], RUNTIME.runtime_id);
    // Payout less stake, since the reported profit is null. In binary 1.92 - 1.0 comes out just
    // under 0.92, so the check depends on the rounding to 0.01.
    EXPECT_EQ(entry["realized_trade_profit"], 0.92);
    EXPECT_EQ(entry["click_evidence"], json({{"requested", true}, {"status", "succeeded"}, {"exception", nullptr}}));
    // The identity's asset replaces "stale", while the fingerprint, which the identity does not
    // have, stays as the cycle held it.
    EXPECT_EQ(entry["trade_evidence_snapshot"]["asset"], "EURUSD");
    EXPECT_EQ(entry["trade_evidence_snapshot"]["history_baseline_fingerprint"], "fp-0");
    EXPECT_EQ(entry["settlement_controller_state"], "verified");
    EXPECT_EQ(entry["closed_card_evidence"], json({{"profit", 0.92}}));
    EXPECT_EQ(entry["settlement_freshness"]["epoch"], 4);
    EXPECT_EQ(entry["page_liveness_retry_count"], 2);
    EXPECT_EQ(entry["page_liveness_unchanged_signals"], json({"balance_value", "chart_price"}));
    // The full length shows that a long list of observations is not cut short.
    EXPECT_EQ(entry["balance_observations"].size(), 120u);
    EXPECT_EQ(entry["pre_entry_trend_strength"], 0.55);
    EXPECT_EQ(entry["price_samples"], trace["sample_count"]);
    EXPECT_EQ(entry["price_trace_first_sample_at"], trace["samples"].front()["local_time"]);
    EXPECT_EQ(entry["price_trace_last_sample_at"], trace["samples"].back()["local_time"]);
    EXPECT_EQ(entry["price_trace_sampling_diagnostics"], trace["sampling_diagnostics"]);
    EXPECT_EQ(entry["price_trace_trade_window_expected_end_at"], trace["trade_window_expected_end_at"]);
    // The window calls this `trade_style`; the record's key has another name.
    EXPECT_EQ(entry["trading_style"], "Oscillate");
    EXPECT_EQ(entry["martingale_step"], 0);
    EXPECT_EQ(entry["market_meter_confidence"], 0.66);
    EXPECT_EQ(entry["timings"], json({{"cycle_seconds", 3.2}}));
}

}  // namespace
}  // namespace varnix::test
