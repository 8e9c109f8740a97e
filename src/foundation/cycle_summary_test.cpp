/*
 * Checks how a trade cycle record becomes a summary of fixed shape, and how that summary is
 * written as a log event. The first tests pin summarize_cycle: the keys and their order, the
 * defaults that fill gaps, and when the submitted identity overrules the record.
 * cycle_summary_source is then held to the same result by summarizing its trimmed copy beside the
 * full record. The last tests send a record and a window through log_trade_cycle_event into a JSON
 * Lines file in a temporary folder and read the line back.
 */
#include "foundation/cycle_summary.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "foundation/json_line.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

// The summary's keys in the order they must be written. A key added here goes with the literal 73
// in the entry gate and event tests, and the source test builds its fullest record by looping over
// this list.
const std::vector<std::string> kExpectedKeys = {
    "submitted_trade_identity", "action", "click_evidence", "logical_trade_id", "submission_attempt",
    "submission_attempt_limit", "submission_retry_status", "acceptance_status", "outcome_status", "phase",
    "trade_id", "placed_amount", "placement_trade_percent", "placement_time_period",
    "placement_duration_seconds", "direction", "outcome", "payout", "profit", "next_amount",
    "next_direction", "next_trade_percent", "next_time_period", "configuration_change", "result_source",
    "result_verified", "result_verification", "precomputed_verified", "precomputed_verification",
    "stop_reason", "should_stop", "broker_balance", "expected_broker_balance", "broker_balance_delta",
    "broker_balance_reconciliation", "placement_deduction_observed", "latest_valid_balance",
    "final_reconciliation_state", "pre_trade_balance", "expected_post_placement_balance",
    "actual_post_placement_balance", "post_placement_balance_status", "expected_loss_balance",
    "expected_draw_balance", "expected_win_balance", "actual_final_balance", "final_balance_status",
    "last_balance_read", "last_balance_read_at", "last_balance_read_status", "reconciliation_wait_reason",
    "closed_validation_purpose", "closed_validation_status",
    "closed_validation_page_unavailable_interruptions", "closed_recovery_active_elapsed_seconds",
    "closed_recovery_remaining_seconds", "closed_recovery_suspended", "closed_card_resolution_attempts",
    "closed_card_refresh_attempts", "page_unavailable_recovery", "balance_reconciliation_observations",
    "target_profit_reached", "insufficient_balance", "price_trace", "price_trace_outcome",
    "market_conditions", "market_meter", "timings", "critical_path_timings", "selected_outcome_state",
    "precomputed_outcomes", "metadata", "trading_view_status",
};

// Walks the record in stored order, which for ordered_json is insertion order, so comparing two of
// these lists checks order as well as presence. It covers one level; a nested record needs its own
// call.
std::vector<std::string> keys_of(const Json& record) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) {
        keys.push_back(key);
    }
    return keys;
}

// A submitted trade whose figures agree: stake 2.5 at payout 0.92 earns 2.3, so from 100.0 a win
// leaves 102.3, a draw 100.0 and a loss 97.5; submission at 100.5 plus 30 seconds expires at
// 130.5. Returned by value, so a test can alter its own copy.
Json identity() {
    return Json{{"trade_id", "s1:3"},
                {"asset", "EUR/USD"},
                {"direction", "put"},
                {"stake", 2.5},
                {"payout_percentage", 0.92},
                {"duration_raw", "S30"},
                {"duration_seconds", 30},
                {"submitted_at", "2026-01-01T10:00:00.000000+00:00"},
                {"submitted_monotonic", 100.5},
                {"expected_expiry", "2026-01-01T10:00:30.000000+00:00"},
                {"expected_expiry_monotonic", 130.5},
                {"pre_trade_balance", 100.0},
                {"expected_win_balance", 102.3},
                {"expected_draw_balance", 100.0},
                {"expected_loss_balance", 97.5},
                {"expected_profit", 2.3},
                {"selection_key", "S30"},
                {"scheduled_duration_seconds", 30},
                {"click_return_monotonic", 100.6}};
}

TEST(SummarizeCycle, NonRecordsYieldAnEmptySummary) {
    for (const Json& input : {Json(), Json::array({1, 2}), Json("text"), Json(3)}) {
        const Json summary = summarize_cycle(input);
        // Checked apart from empty(), which is also true for null and for an empty array.
        EXPECT_TRUE(summary.is_object()) << input.dump();
        EXPECT_TRUE(summary.empty()) << input.dump();
    }
}

// The record holds six keys, so nearly every summary value here is a default: null for most, 0 for
// the counters, false for the suspended flag, and sections that are empty or hold null fields.
TEST(SummarizeCycle, EntryGateRecordHasEveryKeyInOrderWithItsDefaults) {
    const Json gate = {{"phase", "entry_gate"},
                       {"action", "skip"},
                       {"trade_id", "s1:1"},
                       {"placed_amount", 1.0},
                       {"direction", "call"},
                       {"market_meter_direction", "call"}};
    const Json summary = summarize_cycle(gate);
    // Stops the test when the count is off, because the lookups below use operator[] on a const
    // record, which requires the key to exist.
    ASSERT_EQ(summary.size(), 73u);
    EXPECT_EQ(keys_of(summary), kExpectedKeys);

    EXPECT_EQ(summary["trade_id"], "s1:1");
    EXPECT_EQ(summary["placed_amount"], 1.0);
    EXPECT_EQ(summary["direction"], "call");
    EXPECT_EQ(summary["phase"], "entry_gate");
    EXPECT_TRUE(summary["submitted_trade_identity"].is_null());
    EXPECT_TRUE(summary["outcome"].is_null());
    EXPECT_EQ(summary["closed_validation_page_unavailable_interruptions"], 0);
    EXPECT_EQ(summary["closed_card_resolution_attempts"], 0);
    EXPECT_EQ(summary["closed_card_refresh_attempts"], 0);
    EXPECT_EQ(summary["closed_recovery_suspended"], false);
    EXPECT_TRUE(summary["closed_validation_status"].is_null());

    // The record has no price_trace, yet the section is written with its 23 fields, all null, so
    // its shape does not depend on a trace having been taken.
    const Json& trace = summary["price_trace"];
    ASSERT_EQ(trace.size(), 23u);
    for (const auto& [key, value] : trace.items()) {
        EXPECT_TRUE(value.is_null()) << key;
    }
    // The parentheses around the expected value keep the commas inside its braces from splitting
    // the macro's arguments.
    EXPECT_EQ(keys_of(summary["market_conditions"]),
              (std::vector<std::string>{"pre_entry", "during_trade", "post_trade"}));
    EXPECT_EQ(keys_of(summary["market_conditions"]["pre_entry"]),
              (std::vector<std::string>{"timestamp", "score", "classification", "asset"}));
    // One field fewer than pre_entry, which also carries the asset.
    EXPECT_EQ(summary["market_conditions"]["post_trade"].size(), 3u);
    // The direction comes from the record's top-level market_meter_direction; the other four
    // fields belong to market_meter_profile, absent here, and so are null. Comparing ordered_json
    // objects also compares the order of their keys.
    EXPECT_EQ(summary["market_meter"],
              (Json{{"direction", "call"},
                    {"confidence", nullptr},
                    {"sample_count", nullptr},
                    {"average", nullptr},
                    {"late_average", nullptr}}));
    // The default differs by key: these three absent sections become empty objects, while absent
    // metadata stays null.
    EXPECT_EQ(summary["timings"], Json::object());
    EXPECT_EQ(summary["critical_path_timings"], Json::object());
    EXPECT_EQ(summary["selected_outcome_state"], Json::object());
    EXPECT_TRUE(summary["metadata"].is_null());
}

TEST(SummarizeCycle, KeyHoldingNullStaysNullWhereAbsenceHasADefault) {
    // A key present with null is not the same as a missing key: the two timing sections pass the
    // null through, where the entry gate record, lacking them, got empty objects.
    const Json cycle = {{"timings", nullptr}, {"critical_path_timings", nullptr}, {"selected_outcome_state", nullptr}};
    const Json summary = summarize_cycle(cycle);
    EXPECT_TRUE(summary["timings"].is_null());
    EXPECT_TRUE(summary["critical_path_timings"].is_null());
    // A null outcome state is not a record: the empty record stands in.
    EXPECT_EQ(summary["selected_outcome_state"], Json::object());
}

// The identity's payout wins when it is neither null nor zero; otherwise the record's value is
// used. Without an identity, placement_payout_percentage, payout_percentage and
// placement_trade_percent are tried in that order, skipping null and zero. The last one is taken
// as it stands, so 0.0 followed by 0 gives 0, not null.
TEST(SummarizeCycle, PlacementPayoutRule) {
    struct Case {
        const char* name;
        Json cycle;
        Json expected;
    };
    Json with_identity = identity();
    Json null_payout = identity();
    null_payout["payout_percentage"] = nullptr;
    Json zero_payout = identity();
    zero_payout["payout_percentage"] = 0;
    const std::vector<Case> cases = {
        {"identity wins", {{"submitted_trade_identity", with_identity}, {"placement_trade_percent", 0.85}}, 0.92},
        {"identity null falls back",
         {{"submitted_trade_identity", null_payout}, {"placement_trade_percent", 0.85}},
         0.85},
        {"identity zero falls back", {{"submitted_trade_identity", zero_payout}, {"placement_trade_percent", 0.0}}, 0.0},
        {"identity without record value", {{"submitted_trade_identity", null_payout}}, nullptr},
        {"payout percentage before trade percent",
         {{"placement_payout_percentage", nullptr}, {"payout_percentage", 0.9}, {"placement_trade_percent", 0.85}},
         0.9},
        {"placement payout first",
         {{"placement_payout_percentage", 0.8}, {"payout_percentage", 0.9}, {"placement_trade_percent", 0.85}},
         0.8},
        {"zeros skipped", {{"placement_payout_percentage", 0}, {"payout_percentage", 0.0}, {"placement_trade_percent", 0.85}}, 0.85},
        {"all zero keeps trade percent", {{"payout_percentage", 0.0}, {"placement_trade_percent", 0}}, 0},
        {"nothing at all", Json::object(), nullptr},
    };
    for (const auto& c : cases) {
        // JSON numbers compare by value, so an integer 0 and a 0.0 count as equal here.
        EXPECT_EQ(summarize_cycle(c.cycle)["placement_trade_percent"], c.expected) << c.name;
    }
}

TEST(SummarizeCycle, SubmittedFactsComeFromTheIdentity) {
    // Each record value below contradicts the identity, so a fact taken from the wrong place shows
    // up as a mismatch.
    const Json cycle = {{"submitted_trade_identity", identity()},
                        {"trade_id", "record-id"},
                        {"placed_amount", 9.0},
                        {"direction", "call"},
                        {"expected_post_placement_balance", 55.0},
                        {"expected_loss_balance", 1.0},
                        {"placement_time_period", "M1"},
                        {"placement_duration_seconds", 60}};
    const Json summary = summarize_cycle(cycle);
    EXPECT_EQ(summary["trade_id"], "s1:3");
    EXPECT_EQ(summary["placed_amount"], 2.5);
    EXPECT_EQ(summary["direction"], "put");
    // Both duration_raw and selection_key hold S30 in the identity, so this check is met by either
    // one.
    EXPECT_EQ(summary["placement_time_period"], "S30");
    EXPECT_EQ(summary["placement_duration_seconds"], 30);
    EXPECT_EQ(summary["pre_trade_balance"], 100.0);
    // The identity has no key of this name. 97.5 is its balance of 100.0 less the stake of 2.5,
    // and also its expected_loss_balance; the record's 55.0 is ignored.
    EXPECT_EQ(summary["expected_post_placement_balance"], 97.5);
    EXPECT_EQ(summary["expected_loss_balance"], 97.5);
    EXPECT_EQ(summary["expected_win_balance"], 102.3);
    EXPECT_EQ(summary["expected_draw_balance"], 100.0);

    const Json& frozen = summary["submitted_trade_identity"];
    ASSERT_EQ(frozen.size(), 19u);
    // The summary's copy must keep the identity's field order, not just its 19 fields.
    EXPECT_EQ(keys_of(frozen), keys_of(identity()));
}

TEST(SummarizeCycle, IdentityMissingFieldsAreWrittenAsNull) {
    // An identity with a single field still overrules the record: its other 18 fields come out
    // null, and the record's direction does not fill the gap.
    const Json cycle = {{"submitted_trade_identity", {{"trade_id", "x"}}}, {"direction", "call"}};
    const Json summary = summarize_cycle(cycle);
    EXPECT_EQ(summary["submitted_trade_identity"].size(), 19u);
    EXPECT_TRUE(summary["submitted_trade_identity"]["stake"].is_null());
    EXPECT_TRUE(summary["direction"].is_null()) << "the identity, not the record, holds the facts";
}

TEST(SummarizeCycle, NestedSectionsAreProjectedWithoutSamples) {
    // The sections carry extra keys, such as samples and extra, to show that a fixed set of fields
    // is picked rather than the section copied.
    const Json cycle = {
        {"price_trace",
         {{"quality", "ok"},
          {"usable", true},
          {"sample_count", 12},
          {"samples", Json::array({{{"price", 1.1}}, {{"price", 1.2}}})},
          {"entry_price", 1.1},
          {"draw_tolerance", 0.00001}}},
        {"market_condition_pre_entry", {{"timestamp", "t0"}, {"score", 81.5}, {"classification", "stable"}, {"asset", "EUR/USD"}, {"extra", 1}}},
        {"market_condition_during_trade", {{"timestamp", "t1"}, {"score", 60}, {"classification", "mixed"}, {"asset", "ignored"}}},
        {"market_condition_post_trade", "not a record"},
        {"market_meter_profile", {{"confidence", 0.7}, {"sample_count", 4}, {"average", 55.0}, {"late_average", 58.0}, {"samples", Json::array()}}},
        {"settlement_controller", {{"closed_validation_status", "completed"}, {"closed_card_resolution_attempts", 2}}},
        {"timings", {{"place_trade", 0.4}}},
        {"selected_outcome_state", {{"outcome", "win"}}},
    };
    const Json summary = summarize_cycle(cycle);
    const Json& trace = summary["price_trace"];
    EXPECT_EQ(trace.size(), 23u);
    EXPECT_FALSE(trace.contains("samples"));
    EXPECT_EQ(trace["quality"], "ok");
    EXPECT_EQ(trace["sample_count"], 12);
    EXPECT_EQ(trace["draw_tolerance"], 0.00001);
    EXPECT_TRUE(trace["exit_price"].is_null());

    EXPECT_EQ(summary["market_conditions"]["pre_entry"],
              (Json{{"timestamp", "t0"}, {"score", 81.5}, {"classification", "stable"}, {"asset", "EUR/USD"}}));
    // The asset is dropped during the trade even though the record supplies one.
    EXPECT_FALSE(summary["market_conditions"]["during_trade"].contains("asset"));
    // A section that is text instead of a record is treated like a missing one: its fields are
    // present and null.
    EXPECT_TRUE(summary["market_conditions"]["post_trade"]["score"].is_null());
    EXPECT_EQ(summary["market_meter"]["confidence"], 0.7);
    // The profile supplies the figures but not the direction, and this record has no
    // market_meter_direction.
    EXPECT_TRUE(summary["market_meter"]["direction"].is_null());
    EXPECT_FALSE(summary["market_meter"].contains("samples"));

    // A partial controller section: missing keys take their defaults.
    EXPECT_EQ(summary["closed_validation_status"], "completed");
    EXPECT_EQ(summary["closed_card_resolution_attempts"], 2);
    EXPECT_EQ(summary["closed_card_refresh_attempts"], 0);
    EXPECT_EQ(summary["closed_recovery_suspended"], false);
    EXPECT_EQ(summary["timings"], (Json{{"place_trade", 0.4}}));
    EXPECT_EQ(summary["selected_outcome_state"], (Json{{"outcome", "win"}}));
}

TEST(SummarizeCycle, RecordsAndListsArePassedOnUnchanged) {
    // Unlike the projected sections, these values are not cut to known fields, so nested content
    // must arrive whole.
    const Json observations = Json::array({{{"balance", 97.5}, {"status", "stake_deducted"}}});
    const Json cycle = {{"balance_reconciliation_observations", observations},
                        {"click_evidence", {{"requested", "put"}, {"status", "clicked"}}},
                        {"precomputed_outcomes", {{"win", {{"balance", 102.3}}}}}};
    const Json summary = summarize_cycle(cycle);
    EXPECT_EQ(summary["balance_reconciliation_observations"], observations);
    EXPECT_EQ(summary["click_evidence"]["status"], "clicked");
    EXPECT_EQ(summary["precomputed_outcomes"]["win"]["balance"], 102.3);
}

// The keys a cycle event reads, copied alone, summarize as the whole record does, and stamp the
// event with the same phase and identity.
TEST(CycleSummarySource, SummarizesAsTheWholeRecord) {
    // Each key gets its own text, value-1 to value-73, so a value read from the wrong key cannot
    // match by chance. Keys that need structure are then overwritten with records.
    Json every = Json::object();
    int n = 0;
    for (const std::string& key : kExpectedKeys) every[key] = "value-" + std::to_string(++n);
    every["submitted_trade_identity"] = identity();
    every["settlement_controller"] = {{"closed_validation_status", "completed"}, {"closed_card_refresh_attempts", 3}};
    every["price_trace"] = {{"quality", "ok"}, {"exit_price", 1.2}, {"samples", Json::array({{{"price", 1.1}}})}};
    every["market_condition_pre_entry"] = {{"timestamp", "t0"}, {"score", 70}, {"asset", "EUR/USD"}};
    every["market_condition_during_trade"] = {{"classification", "mixed"}};
    every["market_condition_post_trade"] = {{"score", 1}};
    every["market_meter_direction"] = "call";
    every["market_meter_profile"] = {{"confidence", 0.7}, {"average", 55.0}};
    every["trade_evidence_snapshot"] = {{"asset", "EUR/USD"}};
    every["runtime_id"] = "run-1";
    // Present but null on purpose: the copy must keep the key, since the event treats a null
    // session differently from a missing one.
    every["trade_session_id"] = nullptr;
    // Keys no event reads: left behind.
    every["page_liveness"] = {{"before_snapshot", {{"signals", Json::object()}}}};
    every["balance_observations"] = Json::array({{{"balance", 99.0}}});
    Json without_identity = every;
    // Without the identity the payout is resolved from the record, so the source must also carry
    // placement_payout_percentage, set to 0.8 below.
    without_identity.erase("submitted_trade_identity");
    without_identity["placement_payout_percentage"] = 0.8;
    without_identity["asset"] = "EUR/USD";

    struct Case {
        const char* name;
        Json record;
    };
    std::vector<Case> cases = {
        {"every key", every},
        {"no identity", without_identity},
        {"entry gate record", {{"action", "skip"}, {"phase", "entry_gate"}, {"cycle_index", 2}}},
        {"empty", Json::object()},
    };
    // A lookup may cut a mapping to the fields asked for, or answer it whole.
    for (const bool cut : {true, false}) {
    for (const Case& c : cases) {
        // The lookup is called with a key and the fields wanted from it, and answers nothing for
        // an absent key, so absence can be told from null.
        const Json source = cycle_summary_source(
            [&c, cut](std::string_view key, std::span<const std::string_view> fields) -> std::optional<Json> {
                const auto found = c.record.find(key);
                if (found == c.record.end()) return std::nullopt;
                // The value goes back whole when not cutting, when no fields were named, or when
                // it is not an object and has none to pick.
                if (!cut || fields.empty() || !found->is_object()) return *found;
                Json kept = Json::object();
                for (const std::string_view field : fields) {
                    // A field the record lacks is left out rather than set to null, because the
                    // summary may treat the two differently.
                    if (const auto f = found->find(field); f != found->end()) kept[std::string(field)] = *f;
                }
                return kept;
            });
        // Both sides go through summarize_cycle, so a key it reads but the source fails to copy
        // appears as a difference.
        EXPECT_EQ(summarize_cycle(source), summarize_cycle(c.record)) << c.name;
        for (const char* key : {"runtime_id", "trade_session_id", "phase"}) {
            // Presence is compared before the value, so a key missing from the record must be
            // missing from the copy too, not added as null.
            EXPECT_EQ(source.contains(key), c.record.contains(key)) << c.name << " " << key;
            if (c.record.contains(key)) {
                EXPECT_EQ(source[key], c.record[key]) << c.name << " " << key;
            }
        }
        EXPECT_FALSE(source.contains("page_liveness")) << c.name;
        EXPECT_FALSE(source.contains("balance_observations")) << c.name;
        // Checked only when the lookup cuts; one that answers whole hands the samples over along
        // with the rest.
        if (cut && source.contains("price_trace")) {
            EXPECT_FALSE(source["price_trace"].contains("samples")) << c.name;
        }
    }
    }
}

// Gives each test its own folder and a window whose session and balance the event may fall back
// on.
class CycleEventTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name together keep tests running at the same time out of each
        // other's folder.
        folder_ = std::filesystem::temp_directory_path() /
                  ("varnix-cycle-event-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an interrupted run with the same process id may have left; an old
        // events.jsonl would break the single-line check.
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        // The balance is text here, while the event's snapshot is expected to hold the number
        // 101.5.
        window_.attributes = Json{{"trade_session_id", "window-session"}, {"balance", "101.5"}};
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    Json only_line() const {
        const auto lines = read_json_lines(folder_ / "events.jsonl");
        // EXPECT rather than ASSERT, since ASSERT returns without a value and so cannot be used in
        // a function that returns one. The next line therefore guards front() against an empty
        // list.
        EXPECT_EQ(lines.size(), 1u);
        return lines.empty() ? Json() : lines.front().record;
    }

    std::filesystem::path folder_;
    LoggedWindowRecord window_;
};

TEST_F(CycleEventTest, RecordIdentityAndPhaseStampTheEvent) {
    const Json cycle = {{"phase", "resolve_result"}, {"trade_session_id", nullptr}, {"trade_id", "s1:1"}};
    // With no phase passed, the record's own is stamped on the event. The extra data holds a
    // snapshot key, which must replace the window's snapshot instead of being overwritten by it.
    log_trade_cycle_event(window_, "trade_cycle_phase_completed", cycle, std::nullopt,
                          Json{{"snapshot", "caller wins"}, {"extra", 1}}, "INFO", folder_ / "events.jsonl");
    const Json line = only_line();
    EXPECT_EQ(line["event_type"], "trade_cycle_phase_completed");
    EXPECT_EQ(line["phase"], "resolve_result");
    EXPECT_TRUE(line["trade_session_id"].is_null()) << "the record's null beats the window's session";
    EXPECT_EQ(line["data"]["cycle"]["trade_id"], "s1:1");
    EXPECT_EQ(line["data"]["cycle"].size(), 73u);
    EXPECT_EQ(line["data"]["snapshot"], "caller wins");
    EXPECT_EQ(line["data"]["extra"], 1);
}

TEST_F(CycleEventTest, WithoutRecordIdentityTheWindowsSessionStays) {
    // The record has no trade_session_id key at all, so the window's session stands; a null there
    // would have replaced it.
    const Json cycle = {{"phase", "entry_gate"}};
    // The phase passed here beats the record's entry_gate, and with null as extra data the
    // snapshot is taken from the window.
    log_trade_cycle_event(window_, "trade_loop_skipped_entry", cycle, std::string("custom_phase"), nullptr,
                          "WARNING", folder_ / "events.jsonl");
    const Json line = only_line();
    EXPECT_EQ(line["phase"], "custom_phase");
    EXPECT_EQ(line["level"], "WARNING");
    EXPECT_EQ(line["trade_session_id"], "window-session");
    EXPECT_EQ(line["data"]["snapshot"]["balance"], 101.5);
}

}  // namespace
}  // namespace varnix
