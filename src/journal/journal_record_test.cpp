/*
 * Checks the record builder and the readers of older records on small hand-written JSON, with no
 * browser or files. Most tests are tables of named cases: each cycle goes through `build`, which
 * wraps the window's attributes and stamps the record at a fixed noon, and one key of the result
 * is compared. `session_started` and `identity` supply a minimal boundary record and a consistent
 * order, which the cases change as they need. The reader tests skip the builder where they need
 * the by-reference form, which it does not write. The tests share nothing but constants, so they
 * can run in any order.
 */
#include "journal/journal_record.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "foundation/json_line.hpp"
#include "foundation/operational_logger.hpp"
#include "foundation/runtime_identity.hpp"
#include "foundation/time_text.hpp"

namespace varnix {
namespace {

using json = nlohmann::ordered_json;

// The record's keys in their build order: the journal's file format.
const std::vector<std::string> kEntryKeys = {
    "submitted_trade_identity", "timestamp", "timestamp_monotonic", "run_id", "lifecycle_schema_version",
    "runtime_started_at", "runtime_ended_at", "runtime_id", "trade_session_id", "session_run_id",
    "session_run_sequence", "session_started_at", "session_ended_at", "session_state", "app_version", "runtime_code_sha", "bot_plan",
    "bot_type", "journal_event", "cycle_index", "logical_trade_id", "submission_intent", "submission_attempt",
    "submission_attempt_limit", "previous_submission_attempt_id", "submission_retry_status",
    "submission_retry_preparation", "trade_id", "ended_at", "action", "phase", "asset", "trading_style",
    "direction", "next_direction", "amount", "next_amount", "trade_percent", "payout_percentage",
    "payout_percentage_source", "payout_percentage_captured_at", "time_period", "trade_time",
    "placement_duration_seconds", "next_trade_percent", "next_time_period", "configuration_change",
    "trade_decision_timestamp", "trade_decision_recorded_at", "trade_placed_timestamp",
    "trade_placed_recorded_at", "submission_monotonic_timestamp", "expected_expiry_monotonic",
    "critical_path_timings", "deferred_journal_maintenance", "expected_expiry_recorded_at", "lifecycle_phase",
    "post_expiry_started_monotonic", "outcome", "payout", "profit", "trade_result_payout",
    "trade_result_profit", "realized_trade_profit", "result_source", "result_verified", "result_verification",
    "history_baseline_fingerprint", "history_baseline_available", "history_baseline_source",
    "balance_evidence_state", "submission_state", "click_evidence", "acceptance_status", "outcome_status",
    "trade_submission_confirmation", "submission_recovery", "history_latest_fingerprint",
    "history_verification", "settlement_validation", "historical_settlement_candidate",
    "closed_card_recovery_exhausted", "closed_card_blocker", "closed_card_recovery_limit",
    "closed_validation_purpose", "closed_validation_status",
    "closed_validation_page_unavailable_interruptions", "closed_recovery_active_elapsed_seconds",
    "closed_recovery_remaining_seconds", "closed_recovery_suspended", "closed_card_resolution_attempts",
    "closed_card_refresh_attempts", "page_unavailable_recovery", "settlement_balance_observation",
    "settlement_controller_state", "settlement_controller_attempts", "settlement_controller_last_checked_at",
    "settlement_controller_last_evidence", "closed_card_acquisition", "closed_card_attribution",
    "closed_card_evidence", "closed_card_post_balance", "closed_card_attempt_history",
    "trade_evidence_snapshot", "active_configuration_before", "active_configuration_after", "trade_integrity",
    "trade_integrity_state", "trade_integrity_reason", "precomputed_verified", "precomputed_verification",
    "balance", "starting_trade_capital", "trade_capital", "target_profit", "martingale_step", "num_losses",
    "num_cons_losses", "stop_reason", "should_stop", "broker_balance", "expected_broker_balance",
    "broker_balance_delta", "pre_trade_balance_source", "settlement_freshness", "balance_chain_endpoint",
    "balance_chain_invalidated", "balance_chain_advanced", "broker_balance_reconciliation",
    "pre_trade_balance", "pre_trade_balance_status", "placement_deduction_observed",
    "placement_deduction_observed_at", "latest_valid_balance", "latest_valid_balance_at",
    "balance_observations", "final_reconciliation_state", "expected_post_placement_balance",
    "actual_post_placement_balance", "post_placement_balance_read_count", "post_placement_balance_readings",
    "post_placement_balance_sampled_at", "post_placement_balance_stabilization",
    "post_placement_balance_evidence", "post_placement_balance_status", "expected_loss_balance",
    "expected_draw_balance", "expected_win_balance", "actual_final_balance", "final_balance_status",
    "last_balance_read", "last_balance_read_at", "last_balance_read_status", "reconciliation_wait_reason",
    "balance_reconciliation_observations", "target_aware_stake_applied", "target_aware_original_amount",
    "market_condition_pre_entry", "pre_entry_condition_timestamp", "pre_entry_stability_score",
    "pre_entry_stability_classification", "pre_entry_volatility", "pre_entry_direction_change_frequency",
    "pre_entry_choppiness", "pre_entry_price_movement_magnitude", "pre_entry_price_movement_rate",
    "pre_entry_directional_consistency", "pre_entry_trend_strength", "market_condition_during_trade",
    "during_trade_condition_timestamp", "during_trade_stability_score",
    "during_trade_stability_classification", "market_condition_post_trade", "post_trade_condition_timestamp",
    "post_trade_stability_score", "post_trade_stability_classification", "price_trace_quality",
    "price_trace_usable", "price_trace_outcome", "price_samples", "price_raw_observations",
    "price_trace_observed_seconds", "price_trace_first_sample_at", "price_trace_last_sample_at",
    "price_trace_sampling_source", "price_trace_expected_expiry_monotonic", "price_trace_sampling_started_at",
    "price_trace_sampling_ended_at", "price_trace_first_price_read_attempt_monotonic",
    "price_trace_first_retained_observation_monotonic", "price_trace_sampling_diagnostic_counts",
    "price_trace_sampling_diagnostics", "price_trace_unusable_reason", "price_trace_statistical_limit_reason",
    "price_trace_decimated", "price_trace_decimation_count", "price_trace_discarded_sample_count",
    "price_trace_post_window_observation_count", "price_trace_trade_window_started_at",
    "price_trace_trade_window_expected_end_at", "session_observation_evidence", "page_liveness_status",
    "page_liveness_recovery_status", "page_liveness_retry_count", "page_liveness_unchanged_signals",
    "previous_closing_price", "closing_price", "close_direction_signal", "price_movement_signal",
    "oscillate_price_history", "entry_gate_signal", "entry_gate_direction", "entry_gate_wait_seconds",
    "confluence_mode", "confluence_confidence_threshold", "confluence_supporting_categories",
    "confluence_opposing_categories", "confluence_market_quality", "confluence_market_quality_score",
    "confluence_context_window_seconds", "confluence_context_observed_seconds", "confluence_context_direction",
    "confluence_context_conflicts", "confluence_context_score", "confluence_context_confidence",
    "confluence_fallback_streak", "technical_confluence_signal", "technical_confluence_score",
    "technical_confluence_confidence", "technical_confluence_regime", "whipsaw_protection_enabled",
    "whipsaw_state", "whipsaw_classification", "whipsaw_efficiency", "whipsaw_flip_rate",
    "whipsaw_choppy_streak", "whipsaw_directional_streak", "martingale_suspended_by_whipsaw",
    "market_meter_direction", "market_meter_confidence", "timings",
};

// Iteration over an ordered_json follows insertion order, so comparing this list with kEntryKeys
// checks names, count and build order in one step.
std::vector<std::string> keys_of(const json& record) {
    std::vector<std::string> keys;
    for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
    return keys;
}

// Noon UTC on 1 June 2024, which the record must write as "2024-06-01T12:00:00+00:00".
const UtcTime kNoon{std::chrono::sys_days{std::chrono::year{2024} / 6 / 1} + std::chrono::hours(12)};

// Builds from a cycle passed as a const reference, which selects the copying overload and leaves
// the case's cycle as it was. With no window attributes given, a key that depends on the window
// alone comes out null.
json build(const json& cycle, const json& window_attributes = json::object()) {
    const LoggedWindowRecord gui(window_attributes);
    return build_trade_journal_entry(cycle, gui, [] { return kNoon; });
}

// The smallest boundary record the tests use. It has no order, trace or market condition, so what
// the record shows for those is its defaults.
json session_started() {
    return {{"action", "started"},     {"phase", "trade_start"},       {"journal_event", "session_started"},
            {"cycle_index", 0},        {"runtime_code_sha", "abc"},    {"timings", json::object()}};
}

// A consistent identity with single fields replaced. The figures belong together: 100.0 less a
// stake of 1.0 is 99.0, plus 0.92 is 100.92, and 100.0 plus 60 seconds is 160.0. Overrides do not
// recalculate the rest: a stake of 2.0 still leaves `expected_loss_balance` at 99.0.
json identity(json overrides = json::object()) {
    json record = {{"trade_id", "T-1"},
                   {"asset", "EUR/USD"},
                   {"direction", "call"},
                   {"stake", 1.0},
                   {"payout_percentage", 0.92},
                   {"duration_raw", "M1"},
                   {"duration_seconds", 60},
                   {"submitted_at", "2024-06-01T12:00:00+00:00"},
                   {"submitted_monotonic", 100.0},
                   {"expected_expiry", "2024-06-01T12:01:00+00:00"},
                   {"expected_expiry_monotonic", 160.0},
                   {"pre_trade_balance", 100.0},
                   {"expected_win_balance", 100.92},
                   {"expected_draw_balance", 100.0},
                   {"expected_loss_balance", 99.0},
                   {"expected_profit", 0.92},
                   {"selection_key", "M1"},
                   {"scheduled_duration_seconds", 60},
                   {"click_return_monotonic", 100.1}};
    // Existing keys are overwritten in place and keep their position. The default argument has to
    // be an object, since update throws on a null.
    record.update(overrides);
    return record;
}

// A record of an event without a trade still has the full key set. The test separates the keys
// that stay null, those with another default and those answered by the window.
TEST(JournalRecord, SessionStartedBoundaryRecord) {
    const json entry = build(session_started(), {{"trade_session_id", "s1"},
                                                 {"trade_percent", 0.92},
                                                 {"time_period", "M1"},
                                                 {"session_state", "active"},
                                                 {"session_started_at", "2024-06-01T11:59:00+00:00"},
                                                 {"current_balance", 100.0},
                                                 {"martingale_steps", 0}});
    // The strictest check of the file format: a key added, dropped, renamed or moved makes it
    // fail.
    EXPECT_EQ(keys_of(entry), kEntryKeys);
    EXPECT_EQ(entry["journal_event"], "session_started");
    EXPECT_EQ(entry["cycle_index"], 0);
    EXPECT_EQ(entry["trade_session_id"], "s1");
    EXPECT_EQ(entry["session_state"], "active");
    EXPECT_EQ(entry["session_started_at"], "2024-06-01T11:59:00+00:00");
    // Each of these has its source in an order, a trace, a condition or a section that this cycle
    // does not hold, and none has a default of its own.
    for (const char* key : {"submitted_trade_identity", "asset", "payout_percentage", "amount",
                            "realized_trade_profit", "click_evidence", "market_condition_pre_entry",
                            "price_trace_first_sample_at", "page_liveness_status", "stop_reason"}) {
        EXPECT_TRUE(entry[key].is_null()) << key;
    }
    // With no identity and no placement or next value in the cycle, the window is the last source
    // for the percentage, and likewise for the two time period keys below.
    EXPECT_EQ(entry["trade_percent"], 0.92);
    EXPECT_EQ(entry["time_period"], "M1");
    EXPECT_EQ(entry["trade_time"], "M1");
    // There is no settlement controller section, so these two take their default of false rather
    // than null.
    EXPECT_EQ(entry["closed_card_recovery_exhausted"], false);
    EXPECT_EQ(entry["closed_recovery_suspended"], false);
    for (const char* key : {"closed_validation_page_unavailable_interruptions", "closed_card_resolution_attempts",
                            "closed_card_refresh_attempts"}) {
        EXPECT_EQ(entry[key], 0) << key;
        // Needed beside the comparison: the JSON library treats 0 and 0.0 as equal, so a default
        // that had turned into a float would pass the line above.
        EXPECT_TRUE(entry[key].is_number_integer()) << key;
    }
    EXPECT_EQ(entry["lifecycle_schema_version"], 2);
    EXPECT_EQ(entry["timings"], json::object());
    EXPECT_EQ(entry["runtime_code_sha"], "abc");
    // The window's `current_balance` is written under the shorter name `balance`.
    EXPECT_EQ(entry["balance"], 100.0);
    // The window gives no loss count here, and the step is still 0 rather than null.
    EXPECT_EQ(entry["martingale_step"], 0);
    EXPECT_EQ(entry["timestamp"], "2024-06-01T12:00:00+00:00");
    EXPECT_EQ(entry["run_id"], RUN_ID);
    EXPECT_EQ(entry["runtime_id"], RUNTIME.runtime_id);
    EXPECT_EQ(entry["runtime_started_at"], RUNTIME.runtime_started_at);
    EXPECT_TRUE(entry["runtime_ended_at"].is_null());
}

// A cycle given up to the builder moves its evidence snapshot into the record: the record is the
// one a copy gives, key order included, whatever the cycle holds there.
TEST(JournalRecord, ACycleGivenUpGivesTheSameRecord) {
    const LoggedWindowRecord gui(json{{"trade_session_id", "s1"}});
    // A nested record with a list of mixed items, so that a move which lost or flattened an inner
    // level would show.
    const json evidence = {{"price_source_comparison_evidence", {{"records", json::array({{{"price", 1.5}}, 2})}}}};
    // A null and a text are held too, because the builder must hand the value on as it is, without
    // expecting a record there.
    for (const json& held : {evidence, json(nullptr), json("text")}) {
        SCOPED_TRACE(held.dump());
        json cycle = session_started();
        cycle["journal_event"] = "session_ended";
        cycle["session_observation_evidence"] = held;
        // The named cycle selects the copying overload and stays whole, which the next line relies
        // on when it makes its own copy to give up.
        const json copied = build_trade_journal_entry(cycle, gui, [] { return kNoon; });
        const json moved = build_trade_journal_entry(json(cycle), gui, [] { return kNoon; });
        EXPECT_EQ(keys_of(moved), kEntryKeys);
        // Equality of ordered_json depends on key order as well as on values, so this also shows
        // that the moved value did not land in another place.
        EXPECT_EQ(moved, copied);
        // Without this check the two builds could agree by both dropping the evidence.
        EXPECT_EQ(moved["session_observation_evidence"], held);
    }
    const json without = session_started();  // no evidence at all
    // A cycle with no evidence key at all must not upset the overload that moves it: both give the
    // same record.
    EXPECT_EQ(build_trade_journal_entry(json(without), gui, [] { return kNoon; }),
              build_trade_journal_entry(without, gui, [] { return kNoon; }));
}

// Guards the present written form: repeated values are stored as values. The older form, with
// references in their place, is covered by the two tests that follow.
TEST(JournalRecord, TheClosedCardValuesAreWrittenWholeWhereTheyRepeat) {
    // The acquisition is the newest attempt, and that attempt's attribution and post-card balance
    // are the record's own: each is still written as its value.
    const json attribution = {{"matched", true}, {"order_id", "1002"}};
    const json post_balance = {{"balance", 999.08}, {"status", "read"}};
    // An attempt whose attribution differs from the record's own and whose balance is null. It has
    // to come through unchanged beside the one that repeats the record's values.
    const json earlier = {
        {"attempt", 1}, {"attribution_snapshot", {{"matched", false}}}, {"post_card_balance", nullptr}};
    const json newest = {
        {"attempt", 2}, {"attribution_snapshot", attribution}, {"post_card_balance", post_balance}};
    const json history = json::array({earlier, newest});
    // The history sits inside the controller section, while the other three values are keys of the
    // cycle itself; the record brings them to one level.
    const json cycle = {
        {"closed_card_acquisition", newest},
        {"closed_card_attribution", attribution},
        {"closed_card_post_balance", post_balance},
        {"settlement_controller", {{"closed_card_attempt_history", history}}}};
    const json record = build(cycle);
    EXPECT_EQ(record["closed_card_acquisition"], newest);
    EXPECT_EQ(record["closed_card_attempt_history"], history);
    EXPECT_EQ(record["closed_card_attribution"], attribution);
    EXPECT_EQ(record["closed_card_post_balance"], post_balance);
    // No entry holds a reference, so reading the history adds nothing.
    EXPECT_EQ(closed_card_attempt_history_reference_bytes(record), 0u);
    // Reads the record once as built and once after a trip through text, since real readers get it
    // from a file.
    for (const json& read : {record, json::parse(record.dump())}) {
        EXPECT_EQ(closed_card_attempt_history_of(read), history);
        EXPECT_EQ(closed_card_acquisition_of(read), newest);
    }
}

// Covers the history reader together with its byte count. For each record the test states what is
// read and how many bytes the resolved references add.
TEST(JournalRecord, AnAttemptHistoryReadsInEitherForm) {
    const json attribution = {{"matched", true}};
    // Makes an attempt around any snapshot, so the same shape serves for a whole value, a
    // reference, and something that merely resembles one.
    const auto attempt = [](json snapshot) {
        return json{{"attempt", 1}, {"attribution_snapshot", std::move(snapshot)}};
    };
    // The reference form: a record whose single key names where the value stands.
    const json to_own = {{"value_of", "closed_card_attribution"}};
    struct Case {
        const char* name;
        json record;
        json read;
        std::size_t added;  // bytes the references add when read
    };
    // A snapshot is resolved when it is exactly the one-key reference to
    // `closed_card_attribution`. One that names another key, or has a second key beside it, is
    // data and stays as it is. Each reference counts the full text of its value, with nothing
    // taken off for the reference it replaces. Two of them therefore count twice, and one to a
    // null counts 4, the length of the word null. Entries that are not records pass through.
    const Case cases[] = {
        {"held whole (older records)",
         {{"closed_card_attribution", attribution},
          {"closed_card_attempt_history", json::array({attempt(attribution)})}},
         json::array({attempt(attribution)}), 0},
        {"by reference",
         {{"closed_card_attribution", attribution},
          {"closed_card_attempt_history", json::array({attempt(to_own)})}},
         json::array({attempt(attribution)}), json_line(attribution).size()},
        {"two references to one value",
         {{"closed_card_attribution", attribution},
          {"closed_card_attempt_history", json::array({attempt(to_own), attempt(to_own)})}},
         json::array({attempt(attribution), attempt(attribution)}), 2 * json_line(attribution).size()},
        {"by reference, the record's value null",
         {{"closed_card_attribution", nullptr},
          {"closed_card_attempt_history", json::array({attempt(to_own)})}},
         json::array({attempt(nullptr)}), 4},
        {"naming another key",
         {{"closed_card_attribution", attribution},
          {"closed_card_attempt_history", json::array({attempt({{"value_of", "closed_card_evidence"}})})}},
         json::array({attempt({{"value_of", "closed_card_evidence"}})}), 0},
        {"with another key beside it",
         {{"closed_card_attribution", attribution},
          {"closed_card_attempt_history",
           json::array({attempt({{"value_of", "closed_card_attribution"}, {"x", 1}})})}},
         json::array({attempt({{"value_of", "closed_card_attribution"}, {"x", 1}})}), 0},
        {"entries that are not records",
         {{"closed_card_attempt_history", json::array({1, "a", nullptr})}},
         json::array({1, "a", nullptr}), 0},
        {"no history", {{"closed_card_attempt_history", nullptr}}, nullptr, 0},
    };
    // Checks both functions on the same record, because the count is a promise about what the
    // reader adds and the two must change together.
    for (const Case& c : cases) {
        EXPECT_EQ(closed_card_attempt_history_of(c.record), c.read) << c.name;
        EXPECT_EQ(closed_card_attempt_history_reference_bytes(c.record), c.added) << c.name;
    }
}

// Covers the acquisition reader: a whole value, a reference into the history, and references that
// lead nowhere.
TEST(JournalRecord, AnAcquisitionReadsInEitherForm) {
    const json newest = {{"attempt", 2}, {"status", "acquired"}};
    // Two entries, so index 1 is the newest and index 2 is the first one out of range.
    const json history = json::array({{{"attempt", 1}}, newest});
    struct Case {
        const char* name;
        json record;
        json read;
    };
    // An index that does not exist (2, or -1) and a history that is not there both read as null,
    // without an error. A record that names another list is not taken for a reference and comes
    // back as it stands. The third case needs two steps: the index finds entry 0, and that entry's
    // own reference to `closed_card_attribution` is then resolved as well.
    const Case cases[] = {
        {"held whole (older records)", {{"closed_card_acquisition", newest}}, newest},
        {"by reference",
         {{"closed_card_acquisition", closed_card_acquisition_reference(1)},
          {"closed_card_attempt_history", history}},
         newest},
        {"by reference to an entry holding references",
         {{"closed_card_acquisition", closed_card_acquisition_reference(0)},
          {"closed_card_attribution", {{"matched", true}}},
          {"closed_card_attempt_history",
           json::array({{{"attempt", 1}, {"attribution_snapshot", {{"value_of", "closed_card_attribution"}}}}})}},
         {{"attempt", 1}, {"attribution_snapshot", {{"matched", true}}}}},
        {"by reference to the first",
         {{"closed_card_acquisition", closed_card_acquisition_reference(0)},
          {"closed_card_attempt_history", history}},
         history[0]},
        {"reference past the history",
         {{"closed_card_acquisition", closed_card_acquisition_reference(2)},
          {"closed_card_attempt_history", history}},
         nullptr},
        {"reference without a history",
         {{"closed_card_acquisition", closed_card_acquisition_reference(0)}},
         nullptr},
        {"negative index",
         {{"closed_card_acquisition", {{"entry_of", "closed_card_attempt_history"}, {"entry_index", -1}}},
          {"closed_card_attempt_history", history}},
         nullptr},
        {"another list named",
         {{"closed_card_acquisition", {{"entry_of", "elsewhere"}, {"entry_index", 0}}},
          {"closed_card_attempt_history", history}},
         {{"entry_of", "elsewhere"}, {"entry_index", 0}}},
        {"null", {{"closed_card_acquisition", nullptr}}, nullptr},
        {"absent", json::object(), nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(closed_card_acquisition_of(c.record), c.read) << c.name;
    }
}

// Pins how a key falls back. Some keys look elsewhere only when the cycle lacks them, others also
// when the held value tests false, and a mix-up of the two would change what a null in the journal
// means.
TEST(JournalRecord, AbsentKeysTakeDefaultsPresentNullsStayNull) {
    // The values are named after the window, so a result shows at once which side answered.
    const json window = {{"trade_session_id", "window-session"}, {"session_run_id", "run-w"},
                         {"runtime_code_sha", "w-sha"}, {"session_ended_at", "w-end"}};
    struct Case {
        const char* name;
        json cycle;
        const char* key;
        json expected;
    };
    // An absent `journal_event` gives "cycle_completed", but a null stays null; the session keys
    // and `timings` follow the same rule. The code sha, the end time and the runtime id also move
    // on when the cycle's value is empty. `history_baseline_available` is passed on as held, here
    // the text "yes", with no conversion to a boolean. A meter profile that is a list gives a null
    // confidence instead of failing the build.
    const Case cases[] = {
        {"event absent", json::object(), "journal_event", "cycle_completed"},
        {"event null", {{"journal_event", nullptr}}, "journal_event", nullptr},
        {"session absent", json::object(), "trade_session_id", "window-session"},
        {"session null", {{"trade_session_id", nullptr}}, "trade_session_id", nullptr},
        {"run id null", {{"session_run_id", nullptr}}, "session_run_id", nullptr},
        {"run sequence absent, window lacks it", json::object(), "session_run_sequence", nullptr},
        {"code sha empty", {{"runtime_code_sha", ""}}, "runtime_code_sha", "w-sha"},
        {"ended_at empty", {{"ended_at", ""}}, "session_ended_at", "w-end"},
        {"ended_at set", {{"ended_at", "c-end"}}, "session_ended_at", "c-end"},
        {"runtime id empty", {{"runtime_id", ""}}, "runtime_id", RUNTIME.runtime_id},
        {"runtime id set", {{"runtime_id", "r-1"}}, "runtime_id", "r-1"},
        {"timings absent", json::object(), "timings", json::object()},
        {"timings null", {{"timings", nullptr}}, "timings", nullptr},
        {"exhausted null", {{"settlement_controller", {{"closed_card_recovery_exhausted", nullptr}}}},
         "closed_card_recovery_exhausted", nullptr},
        {"controller state", {{"settlement_controller", {{"state", "verified"}}}}, "settlement_controller_state",
         "verified"},
        {"baseline source own", {{"history_baseline_source", "own"}, {"history_baseline", {{"source", "b"}}}},
         "history_baseline_source", "own"},
        {"baseline source section", {{"history_baseline_source", ""}, {"history_baseline", {{"source", "b"}}}},
         "history_baseline_source", "b"},
        {"baseline available as held", {{"history_baseline", {{"available", "yes"}}}},
         "history_baseline_available", "yes"},
        {"trace outcome from the cycle", {{"price_trace_outcome", "win"}, {"price_trace", {{"price_trace_outcome", "loss"}}}},
         "price_trace_outcome", "win"},
        {"meter confidence without profile", {{"market_meter_direction", "call"}, {"market_meter_profile", {1}}},
         "market_meter_confidence", nullptr},
        {"meter confidence", {{"market_meter_profile", {{"confidence", 0.7}}}}, "market_meter_confidence", 0.7},
        {"window lacks martingale_steps", json::object(), "martingale_step", nullptr},
    };
    // Each case builds a complete record and looks at one key, so an unrelated section that
    // started to throw would fail here too.
    for (const Case& c : cases) {
        EXPECT_EQ(build(c.cycle, window)[c.key], c.expected) << c.name;
    }
}

// The step of the ladder the stake stands on: the martingale limit's Pause starts its step count
// again while the recovery stake still stands for every loss.
TEST(JournalRecord, TheMartingaleStepIsTheLaddersStep) {
    // In each row the expected step is the larger of the two counts. The row with 1 and 4 gives 4,
    // which rules out their sum, and the row with 2 and 0 gives 2, which rules out the loss count
    // alone.
    const struct {
        int steps;
        int losses;
        int written;
    } cases[] = {{0, 0, 0}, {2, 2, 2}, {0, 3, 3}, {1, 4, 4}, {2, 0, 2}};
    for (const auto& c : cases) {
        EXPECT_EQ(build(json::object(), {{"martingale_steps", c.steps}, {"num_losses", c.losses}})["martingale_step"],
                  c.written)
            << c.steps << " " << c.losses;
    }
}

// Walks through the order in which the profit is found: minus the stake on a loss, then the
// reported profit, then payout less stake.
TEST(JournalRecord, RealizedProfit) {
    struct Case {
        const char* name;
        json cycle;
        json expected;
    };
    // A loss with stake 1 gives -1.0 even though 0.85 was reported; without a usable stake the
    // reported -1 answers. A reported "n/a" is not a number, so 3 - 2 = 1.0 is used. A null
    // `trade_result_payout` blocks the fallback to `payout`, and the result is null. For the tie,
    // 3.675 - 1 is stored just below 2.675 and so rounds to 2.67. The identity's stake of 2.0 goes
    // before the `placed_amount` of 5.
    const Case cases[] = {
        {"loss ignores the reported profit", {{"outcome", "loss"}, {"placed_amount", 1}, {"trade_result_profit", 0.85}}, -1.0},
        {"win from payout", {{"outcome", "win"}, {"placed_amount", 1}, {"trade_result_profit", nullptr},
                             {"trade_result_payout", 1.92}}, 0.92},
        {"payout fallback", {{"placed_amount", 1}, {"payout", 1.85}}, 0.85},
        {"present null payout", {{"placed_amount", 1}, {"payout", 1.85}, {"trade_result_payout", nullptr}}, nullptr},
        {"loss without stake", {{"outcome", "loss"}, {"placed_amount", nullptr}, {"trade_result_profit", -1}}, -1.0},
        {"stake as text", {{"outcome", "loss"}, {"placed_amount", "1.50"}}, -1.5},
        {"stake as list", {{"outcome", "loss"}, {"placed_amount", json::array()}, {"trade_result_payout", 2.0}}, nullptr},
        {"binary tie rounds down", {{"placed_amount", 1}, {"trade_result_payout", 3.675}}, 2.67},
        {"draw", {{"outcome", "draw"}, {"placed_amount", 1}, {"trade_result_payout", 1}}, 0.0},
        {"unparsable profit", {{"placed_amount", 2}, {"trade_result_profit", "n/a"}, {"trade_result_payout", 3}}, 1.0},
        {"boundary record", session_started(), nullptr},
        {"identity stake wins", {{"submitted_trade_identity", identity({{"stake", 2.0}})}, {"placed_amount", 5},
                                 {"outcome", "loss"}}, -2.0},
    };
    for (const Case& c : cases) {
        const json value = _realized_trade_profit(c.cycle);
        EXPECT_EQ(value, c.expected) << c.name;
        // The JSON library finds -1 and -1.0 equal, so the type is checked separately: a profit is
        // a float even when stake and payout were integers.
        if (!c.expected.is_null()) {
            EXPECT_TRUE(value.is_number_float()) << c.name;
        }
        // The same cycle goes through the whole build, which ties the record's key to the helper
        // tested above.
        EXPECT_EQ(build(c.cycle)["realized_trade_profit"], c.expected) << c.name;
    }
}

// The record keeps a fixed selection of the click evidence, with each kept value brought to its
// expected type.
TEST(JournalRecord, ClickEvidenceLeavesTheRawResultOut) {
    struct Case {
        const char* name;
        json cycle;
        json expected;
    };
    // An absent `requested` becomes false and a 1 becomes true. A status or exception type that is
    // not text becomes null. An exception given as plain text turns into a record with the type
    // "string" and the text as its message. The page address and its test are added when the
    // evidence holds an address; a `page_on_target` of 1 is no boolean and is written as null.
    const Case cases[] = {
        {"projected", {{"click_evidence", {{"raw_result", {{"node", 1}}}, {"status", 5},
                                           {"exception", {{"type", 7}, {"message", "boom"}}}}}},
         {{"requested", false}, {"status", nullptr}, {"exception", {{"type", nullptr}, {"message", "boom"}}}}},
        {"succeeded", {{"click_evidence", {{"requested", true}, {"status", "succeeded"}, {"exception", nullptr}}}},
         {{"requested", true}, {"status", "succeeded"}, {"exception", nullptr}}},
        {"exception of another kind", {{"click_evidence", {{"requested", 1}, {"exception", "Timeout"}}}},
         {{"requested", true}, {"status", nullptr}, {"exception", {{"type", "string"}, {"message", "Timeout"}}}}},
        {"the address after the press",
         {{"click_evidence", {{"requested", true}, {"status", "succeeded"}, {"exception", nullptr},
                              {"page_url", "https://elsewhere.test/en/real"}, {"page_on_target", false}}}},
         {{"requested", true}, {"status", "succeeded"}, {"exception", nullptr},
          {"page_url", "https://elsewhere.test/en/real"}, {"page_on_target", false}}},
        {"an address without its test",
         {{"click_evidence", {{"requested", true}, {"status", "succeeded"}, {"page_url", "u"}, {"page_on_target", 1}}}},
         {{"requested", true}, {"status", "succeeded"}, {"exception", nullptr}, {"page_url", "u"},
          {"page_on_target", nullptr}}},
        {"not a record", {{"click_evidence", "clicked"}}, nullptr},
        {"absent", json::object(), nullptr},
    };
    for (const Case& c : cases) {
        // An empty patch means equal content whatever the key order, and a failure prints the
        // paths that differ.
        EXPECT_EQ(json::diff(_journal_click_evidence(c.cycle), c.expected), json::array()) << c.name;
        // This comparison does depend on key order, so the record must hold exactly what the
        // helper returns.
        EXPECT_EQ(build(c.cycle)["click_evidence"], _journal_click_evidence(c.cycle)) << c.name;
    }
    // The helper answers null for a cycle that is not a record, whereas the full build throws on
    // one.
    EXPECT_TRUE(_journal_click_evidence(json::array()).is_null());
}

// Checks which source answers when several could, one case for each step in the chains for asset,
// percentage and time period, then the values taken from nested sections.
TEST(JournalRecord, OrderFallbacks) {
    // Both values differ from the ones in the cases, so an answer from the window cannot be
    // mistaken for one from the cycle.
    const json window = {{"trade_percent", 0.8}, {"time_period", "M5"}};
    struct Case {
        const char* name;
        json cycle;
        const char* key;
        json expected;
    };
    // With an identity present its null payout is final for `payout_percentage`, but
    // `trade_percent` goes on: it passes over the placement payout of 0.92 and takes 0.85. Without
    // an identity, a placement payout of 0 tests false and gives way to 0.7. When no source for
    // the asset tests true, the last one is written as held. A price trace that is a list reads as
    // no trace and does not fail the build. The expected balance after placement is the identity's
    // 100.0 less 1.0, not the cycle's 50.0.
    const Case cases[] = {
        {"identity asset null falls back to the configuration",
         {{"submitted_trade_identity", identity({{"asset", nullptr}})},
          {"active_configuration_before", {{"asset", "EUR/USD"}}}}, "asset", "EUR/USD"},
        {"snapshot asset without identity", {{"trade_evidence_snapshot", {{"asset", "GBP/USD"}}}}, "asset", "GBP/USD"},
        {"pre-entry asset", {{"market_condition_pre_entry", {{"asset", "AUD/USD"}}}}, "asset", "AUD/USD"},
        {"during-trade asset unchanged when nothing tests true",
         {{"market_condition_during_trade", {{"asset", ""}}}}, "asset", ""},
        {"identity payout null stays null",
         {{"submitted_trade_identity", identity({{"payout_percentage", nullptr}})},
          {"placement_payout_percentage", 0.92}, {"placement_trade_percent", 0.85}}, "payout_percentage", nullptr},
        {"trade percent falls to placement_trade_percent",
         {{"submitted_trade_identity", identity({{"payout_percentage", nullptr}})},
          {"placement_payout_percentage", 0.92}, {"placement_trade_percent", 0.85}}, "trade_percent", 0.85},
        {"trade percent falls to next_trade_percent", {{"next_trade_percent", 0.77}}, "trade_percent", 0.77},
        {"trade percent from the window", json::object(), "trade_percent", 0.8},
        {"payout from placement", {{"placement_payout_percentage", 0.9}, {"payout_percentage", 0.7}},
         "payout_percentage", 0.9},
        {"payout from the cycle", {{"placement_payout_percentage", 0}, {"payout_percentage", 0.7}},
         "payout_percentage", 0.7},
        {"time period from the identity", {{"submitted_trade_identity", identity({{"selection_key", "S30"}})},
                                            {"next_time_period", "M2"}}, "time_period", "S30"},
        {"time period from next", {{"next_time_period", "M2"}}, "trade_time", "M2"},
        {"empty controller list gives defaults", {{"settlement_controller", json::array()}},
         "closed_card_refresh_attempts", 0},
        {"liveness status only", {{"page_liveness", {{"status", "active"}, {"retry_count", 0}}}},
         "page_liveness_status", "active"},
        {"liveness retry count from recovery",
         {{"page_liveness", {{"status", "confirmed_stale"}, {"retry_count", 0},
                             {"recovery", {{"status", "deferred_to_settlement_controller"}, {"retry_count", 2}}}}}},
         "page_liveness_retry_count", 2},
        {"unchanged signals", {{"page_liveness", {{"initial_comparison", {{"unchanged_signals", {"balance"}}}}}}},
         "page_liveness_unchanged_signals", {"balance"}},
        {"first sample", {{"price_trace", {{"samples", {{{"local_time", 1.0}}, json::object()}}}}},
         "price_trace_first_sample_at", 1.0},
        {"last sample without time", {{"price_trace", {{"samples", {{{"local_time", 1.0}}, json::object()}}}}},
         "price_trace_last_sample_at", nullptr},
        {"one sample bounds both", {{"price_trace", {{"samples", {{{"local_time", 4.5}}}}}}},
         "price_trace_last_sample_at", 4.5},
        {"trace as a list", {{"price_trace", {1, 2}}, {"price_trace_outcome", "draw"}}, "price_samples", nullptr},
        {"post-placement balance from identity",
         {{"submitted_trade_identity", identity()}, {"expected_post_placement_balance", 50.0}},
         "expected_post_placement_balance", 99.0},
        {"post-placement balance from the cycle", {{"expected_post_placement_balance", 50.0}},
         "expected_post_placement_balance", 50.0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(build(c.cycle, window)[c.key], c.expected) << c.name;
    }
    // The section holds a retry count of 0, yet the record's count is null: it is taken from
    // `recovery`, which this section does not have.
    const json stale = build({{"page_liveness", {{"status", "active"}, {"retry_count", 0}}}});
    EXPECT_TRUE(stale["page_liveness_recovery_status"].is_null());
    EXPECT_TRUE(stale["page_liveness_retry_count"].is_null());
    EXPECT_TRUE(stale["page_liveness_unchanged_signals"].is_null());
}

// The record keeps each condition whole and also lifts its main values into flat keys. The test
// covers both, and conditions that are null, empty, of another type or only partly filled.
TEST(JournalRecord, MarketConditionsWholeAndFlattened) {
    // Seven different values, so two measurements lifted into each other's keys cannot go
    // unnoticed where they are checked.
    const json measurements = {{"short_term_volatility", 0.1},  {"direction_change_frequency", 0.2},
                               {"choppiness", 0.3},             {"price_movement_magnitude", 0.4},
                               {"price_movement_rate", 0.5},    {"directional_consistency", 0.6},
                               {"trend_strength", 0.7}};
    const json full = build({{"market_condition_pre_entry",
                              {{"timestamp", 12.5}, {"score", 72.5}, {"classification", "Stable"},
                               {"measurements", measurements}}},
                             {"market_condition_post_trade", {{"score", 40}, {"classification", "Unstable"}}}});
    EXPECT_EQ(full["pre_entry_stability_score"], 72.5);
    EXPECT_EQ(full["pre_entry_condition_timestamp"], 12.5);
    // `short_term_volatility` loses part of its name on the way; the key in the record is
    // `pre_entry_volatility`.
    EXPECT_EQ(full["pre_entry_volatility"], 0.1);
    EXPECT_EQ(full["pre_entry_trend_strength"], 0.7);
    EXPECT_EQ(full["market_condition_pre_entry"]["measurements"], measurements);
    EXPECT_EQ(full["post_trade_stability_classification"], "Unstable");
    EXPECT_TRUE(full["market_condition_during_trade"].is_null());

    // Four values that give no condition. The empty record counts among them: it is written as
    // null, not as an empty record.
    for (const json& held : {json(nullptr), json::object(), json::array({1}), json("Stable")}) {
        const json entry = build({{"market_condition_pre_entry", held}});
        // Going through kEntryKeys by prefix means that a `pre_entry_` key added later is covered
        // here without a change to the test. The whole condition has another prefix and is named
        // separately.
        for (const auto& key : kEntryKeys) {
            if (key.starts_with("pre_entry_") || key == "market_condition_pre_entry") {
                EXPECT_TRUE(entry[key].is_null()) << key << " for " << held.dump();
            }
        }
    }
    // Unusable measurements cost the record just the measured values; score and classification are
    // still lifted.
    for (const json& held : {json(nullptr), json::array({1})}) {
        const json entry = build({{"market_condition_pre_entry", {{"score", 72.5}, {"classification", "Stable"},
                                                                  {"measurements", held}}}});
        EXPECT_EQ(entry["pre_entry_stability_classification"], "Stable");
        EXPECT_TRUE(entry["pre_entry_choppiness"].is_null());
    }
    // The helper gives an empty record, not null, so its result can be searched for keys without a
    // check first.
    EXPECT_EQ(_market_condition(json::array(), "x"), json::object());
    EXPECT_EQ(_condition_measurement({{"measurements", {{"k", 1}}}}, "k"), 1);
}

// Two equal conditions are both written as values, and the reader still understands the older
// reference form.
TEST(JournalRecord, APostTradeConditionLikeTheDuringTradeOneIsWrittenWhole) {
    const json during = {{"timestamp", 20.0}, {"score", 55}, {"classification", "Moderate"}};
    const json later = {{"timestamp", 23.0}, {"score", 40}, {"classification", "Unstable"}};
    struct Case {
        const char* name;
        json during;
        json post;
        json written;  // the record's `market_condition_post_trade`
    };
    // An empty condition is written as null on the post-trade side as well. The case with no
    // condition during the trade shows that the later one does not depend on it.
    const Case cases[] = {
        {"the same", during, during, during},
        {"measured again", during, later, later},
        {"none after the trade", during, nullptr, nullptr},
        {"none during the trade", nullptr, later, later},
        {"both empty", json::object(), json::object(), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json record =
            build({{"market_condition_during_trade", c.during}, {"market_condition_post_trade", c.post}});
        EXPECT_EQ(record["market_condition_post_trade"], c.written);
        // The guard is needed because indexing a constant null throws instead of giving null.
        EXPECT_EQ(record["post_trade_stability_score"], c.written.is_object() ? c.written["score"] : json(nullptr));
        // The reader has to return the stored value unchanged for records written in the present
        // form, here after a trip through text.
        EXPECT_EQ(market_condition_post_trade_of(json::parse(record.dump())), c.written);
    }
    // Records written before may hold it by reference to the during-trade one.
    EXPECT_EQ(market_condition_post_trade_of({{"market_condition_during_trade", during},
                                              {"market_condition_post_trade", market_condition_post_trade_reference()}}),
              during);
    // A post-trade condition held as a value is returned even though a different during-trade one
    // stands beside it.
    EXPECT_EQ(market_condition_post_trade_of({{"market_condition_during_trade", during},
                                              {"market_condition_post_trade", later}}),
              later);
    // A record without either key reads as null and raises no error.
    EXPECT_EQ(market_condition_post_trade_of(json::object()), nullptr);
}

// Draws the line between a section that counts as empty and one that makes the whole build fail.
TEST(JournalRecord, MalformedSectionsFailTheBuild) {
    // The first two are not cycles at all. Most others hold something that tests true where a
    // record belongs, including the two records nested in `page_liveness`. For samples the outer
    // list and its ends count: a first item of 1, a record in place of the list, and a last item
    // of 5 all fail.
    const json failing[] = {
        json::array({1}),
        nullptr,
        {{"settlement_controller", {1}}},
        {{"history_baseline", "abc"}},
        {{"trade_evidence_snapshot", {1}}},
        {{"submitted_trade_identity", identity()}, {"trade_evidence_snapshot", "x"}},
        {{"submitted_trade_identity", "T-1"}},
        {{"active_configuration_before", {1}}},
        {{"page_liveness", "stale"}},
        {{"page_liveness", {{"recovery", {1}}}}},
        {{"page_liveness", {{"initial_comparison", 3}}}},
        {{"confluence_context_profile", {1}}},
        {{"technical_confluence_profile", "x"}},
        {{"price_trace", {{"samples", {1, 2}}}}},
        {{"price_trace", {{"samples", {{"a", 1}}}}}},
        {{"price_trace", {{"samples", {{{"local_time", 1.0}}, 5}}}}},
    };
    for (const json& cycle : failing) {
        // The exception type is part of the contract. The JSON library's own errors do not derive
        // from std::invalid_argument, so one that escaped from the builder would fail this check.
        EXPECT_THROW(build(cycle), std::invalid_argument) << cycle.dump();
    }
    // Sections that test false read as empty; an identity's own asset keeps the configuration unread.
    const json passing[] = {
        {{"settlement_controller", json::array()}, {"history_baseline", 0}, {"page_liveness", ""}},
        {{"submitted_trade_identity", identity()}, {"active_configuration_before", {1}}},
        {{"trade_evidence_snapshot", {{"asset", "EUR/USD"}}}, {"active_configuration_before", {1}}},
        {{"price_trace", {{"samples", json::array()}}}, {"market_meter_profile", "x"}},
    };
    // The configuration that holds a list made the build fail above, but passes here twice: the
    // asset was already found in the identity or the snapshot, so the configuration is not
    // consulted. An empty list of samples and a text as meter profile are accepted too.
    for (const json& cycle : passing) {
        EXPECT_NO_THROW(build(cycle)) << cycle.dump();
    }
}

// Once there is an identity, it answers for the order even where the cycle holds other values, and
// its facts are laid over the evidence snapshot.
TEST(JournalRecord, IdentityAnswersSubmittedKeys) {
    json snapshot = {{"history_baseline_fingerprint", "fp"}, {"asset", "OLD"}};
    // The cycle's own trade id and amount of 9 contradict the identity, so each check below shows
    // which of the two was used.
    const json entry = build({{"submitted_trade_identity", identity()},
                              {"trade_id", "cycle-id"},
                              {"placed_amount", 9},
                              {"trade_evidence_snapshot", snapshot}});
    EXPECT_EQ(entry["submitted_trade_identity"], identity());
    EXPECT_EQ(entry["trade_id"], "T-1");
    EXPECT_EQ(entry["amount"], 1.0);
    EXPECT_EQ(entry["direction"], "call");
    EXPECT_EQ(entry["asset"], "EUR/USD");
    // The moment the click returned, 100.1, and not the submission at 100.0.
    EXPECT_EQ(entry["trade_placed_timestamp"], 100.1);
    EXPECT_EQ(entry["trade_placed_recorded_at"], "2024-06-01T12:00:00+00:00");
    EXPECT_EQ(entry["placement_duration_seconds"], 60);
    EXPECT_EQ(entry["pre_trade_balance"], 100.0);
    EXPECT_EQ(entry["expected_win_balance"], 100.92);
    // Overlaying the snapshot keeps a key the identity does not answer, replaces "OLD" with the
    // identity's asset, and adds keys the snapshot did not have, such as the balance and the
    // submission time.
    EXPECT_EQ(entry["trade_evidence_snapshot"]["history_baseline_fingerprint"], "fp");
    EXPECT_EQ(entry["trade_evidence_snapshot"]["asset"], "EUR/USD");
    EXPECT_EQ(entry["trade_evidence_snapshot"]["broker_balance"], 100.0);
    EXPECT_EQ(entry["trade_evidence_snapshot"]["submission_recorded_at"], "2024-06-01T12:00:00+00:00");
}

// Shows that a record depends on nothing but its inputs and the clock, and that the builder leaves
// the cycle untouched.
TEST(JournalRecord, SameCycleTwiceDiffersOnlyInItsTimestampsAndInputsStayUnchanged) {
    // Has a nested list and a section as well as the identity, so a change made deep inside the
    // cycle would be caught by the comparison at the end.
    const json cycle = {{"submitted_trade_identity", identity()},
                        {"balance_observations", {{{"balance", 99.0}}}},
                        {"settlement_controller", {{"state", "verified"}}}};
    const json before = cycle;
    const LoggedWindowRecord gui(json{{"current_balance", 99.0}});
    json first = build_trade_journal_entry(cycle, gui, [] { return kNoon; });
    // The same inputs with a clock one second later; both time stamps must move by that second and
    // nothing else may.
    json second = build_trade_journal_entry(cycle, gui, [] { return kNoon + std::chrono::seconds(1); });
    EXPECT_NE(first["timestamp"], second["timestamp"]);
    // The monotonic stamp of the same moment: a given clock is the test's whole time.
    EXPECT_EQ(second["timestamp_monotonic"].get<double>() - first["timestamp_monotonic"].get<double>(), 1.0);
    // Without one it is the monotonic clock's reading.
    const double before_build = monotonic_seconds();
    const json live = build_trade_journal_entry(cycle, gui);
    // The monotonic clock does not run backwards, so a stamp read during the build must lie
    // between the readings taken before and after it.
    EXPECT_GE(live["timestamp_monotonic"].get<double>(), before_build);
    EXPECT_LE(live["timestamp_monotonic"].get<double>(), monotonic_seconds());
    // Both stamps have to go before the comparison, since they are the two keys that are meant to
    // differ.
    for (json* entry : {&first, &second}) {
        entry->erase("timestamp");
        entry->erase("timestamp_monotonic");
    }
    EXPECT_EQ(first, second);
    EXPECT_EQ(cycle, before);
}

// Covers the conversion the profit calculation relies on, where a stake or payout may arrive as a
// number or as text.
TEST(JournalRecord, NumberConversions) {
    struct Case {
        json value;
        std::optional<double> expected;
    };
    // Text counts when the whole of it is one number: surrounding spaces and an exponent are
    // accepted, but "1,5" is refused outright and not read as 1. Booleans convert to 1.0 and 0.0,
    // while null, lists and records give no value, which is different from zero.
    const Case cases[] = {
        {1, 1.0},         {2.5, 2.5},      {true, 1.0},      {false, 0.0},     {" 1.50 ", 1.5},
        {"-2e-3", -0.002}, {"1,5", std::nullopt}, {"", std::nullopt}, {nullptr, std::nullopt},
        {json::array(), std::nullopt}, {json::object(), std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(_number(c.value), c.expected) << c.value.dump();
    }
}

}  // namespace
}  // namespace varnix
