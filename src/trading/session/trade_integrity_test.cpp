// The plain-value integrity rules: trusted chain endpoints, balance stabilisation, the
// pre-placement snapshot, the post-placement balance, the post-click check, outcome matching and
// the Closed validation purpose.
#include "trading/session/trade_integrity.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trading/session/integrity_values.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;
using Texts = std::vector<std::string>;

TEST(TrustedBalanceChain, EndpointsRoundTheBinaryValue) {
    struct Case {
        Json balance;
        Json expected;
    };
    // 2.675 is held slightly below its decimal value and goes down to 2.67. 100.125 is held
    // exactly, a true tie, and goes to the even cent, 100.12. Numeric text is read as a number;
    // other text and null give no endpoint.
    for (const Case& c : {Case{2.675, 2.67}, Case{100.125, 100.12}, Case{"98.5", 98.5}, Case{"abc", nullptr},
                          Case{nullptr, nullptr}}) {
        SCOPED_TRACE(c.balance.dump());
        const auto endpoint = new_trusted_balance_chain_endpoint(c.balance, "stable_pre_trade_read", "t1");
        if (c.expected.is_null()) {
            EXPECT_FALSE(endpoint);
            continue;
        }
        // Must stop the test on failure, because the next line dereferences the optional.
        ASSERT_TRUE(endpoint);
        EXPECT_EQ((*endpoint)["balance"], c.expected);
    }
    const auto endpoint = new_trusted_balance_chain_endpoint(100, 7, nullptr, "2026-03-01T10:00:00+01:00");
    ASSERT_TRUE(endpoint);
    // Comparing the dumps checks key order and number type as well as values: the integer 100 must
    // come out as 100.0 and the provenance 7 as text. Parsing first removes the line breaks of the
    // literal.
    EXPECT_EQ(endpoint->dump(), Json::parse(R"({"balance":100.0,"valid":true,"cycle_id":null,
        "established_at":"2026-03-01T10:00:00+01:00","provenance":"7","invalidated_at":null,
        "invalidation_reason":null})").dump());
    // Without a given time the endpoint takes the current one, so the test can only check that it
    // parses as a time with an offset.
    EXPECT_TRUE(parse_offset_time((*new_trusted_balance_chain_endpoint(1, "p"))["established_at"].get<std::string>()));
}

TEST(TrustedBalanceChain, InvalidationCopiesAndKeepsDiagnostics) {
    const Json endpoint = *new_trusted_balance_chain_endpoint(50, "read", "t9", "2026-03-01T10:00:00+00:00");
    const Json broken = invalidate_trusted_balance_chain(endpoint, "");
    EXPECT_EQ(broken["valid"], false);
    EXPECT_EQ(broken["invalidation_reason"], "trust_broken");
    EXPECT_TRUE(broken["invalidated_at"].is_string());
    // Fields that the invalidation does not write must survive in the copy.
    EXPECT_EQ(broken["cycle_id"], "t9");
    EXPECT_EQ(endpoint["valid"], true);  // the input is not changed
    EXPECT_EQ(invalidate_trusted_balance_chain(endpoint, "page_refreshed")["invalidation_reason"], "page_refreshed");

    const Json from_nothing = invalidate_trusted_balance_chain(nullptr, "lost");
    // With no record to copy, just the three keys written by the invalidation exist; no balance or
    // cycle id is made up.
    EXPECT_EQ(from_nothing.size(), 3u);
    EXPECT_EQ(from_nothing["valid"], false);
    EXPECT_EQ(from_nothing["invalidation_reason"], "lost");
    EXPECT_TRUE(from_nothing.contains("invalidated_at"));
}

TEST(BalanceStabilization, Cases) {
    struct Case {
        const char* name;
        Json readings;
        Json times;
        Json tolerance;
        const char* reason;
        bool stable;
        double quiet;
        int last_change_index;
    };
    // In the row with a change, 98 first appears at 0.2 and the last read is at 1.0, so the quiet
    // time is 0.8 and passes the required 0.75. In the moving row the last change is the last
    // sample, which leaves no quiet time. In the row with texts, "oops" is dropped with its time
    // 0.1, and the four pairs left run from 0 to 0.9.
    const std::vector<Case> cases = {
        {"four quiet reads", {100.0, 100.0, 100.0, 100.0}, {0, 0.2, 0.4, 0.6}, 0.02, "balance_stabilizing", false,
         0.6, 0},
        {"a fifth read", {100.0, 100.0, 100.0, 100.0, 100.0}, {0, 0.2, 0.4, 0.6, 0.8}, 0.02, "balance_stable", true,
         0.8, 0},
        {"settled after a change", {100.0, 98.0, 98.0, 98.0, 98.0}, {0, 0.2, 0.4, 0.6, 1.0}, 0.02, "balance_stable",
         true, 0.8, 1},
        {"three reads", {100.0, 100.0, 100.0}, {0, 0.2, 0.4}, 0.02, "insufficient_balance_samples", false, 0.4, 0},
        {"still moving", {100.0, 99.0, 98.0, 97.0}, {0, 1, 2, 3}, 0.02, "balance_still_moving", false, 0.0, 3},
        // A tolerance of 0 is the default 0.02: a cent of animation is not movement.
        {"zero tolerance", {100.0, 100.01, 100.0, 100.01, 100.0}, {0, 0.2, 0.4, 0.6, 0.8}, 0, "balance_stable", true,
         0.8, 0},
        {"texts and a bad pair", {"100.00", "oops", "100.00", "100.00", "100.00"}, {0, 0.1, 0.2, 0.4, 0.9}, 0.02,
         "balance_stable", true, 0.9, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Leaves out the read count and the quiet time, so the rows also pin the defaults of 4 and
        // 0.75 checked below.
        const Json r = assess_balance_stabilization(c.readings, c.times, c.tolerance);
        EXPECT_EQ(r["reason"], c.reason);
        EXPECT_EQ(r["stable"], c.stable);
        // Differences such as 1.0 - 0.2 are not exact in binary, so the quiet time is compared
        // with a small margin.
        EXPECT_NEAR(r["quiet_seconds"].get<double>(), c.quiet, 1e-12);
        EXPECT_EQ(r["last_change_index"], c.last_change_index);
        EXPECT_EQ(r["required_sample_count"], 4);
        EXPECT_EQ(r["minimum_stable_seconds"], 0.75);
    }
    const Json settled = assess_balance_stabilization(Json{100.0, 98.0, 98.0, 98.0, 98.0}, Json{0, 0.2, 0.4, 0.6, 1.0});
    // Both balances are 98: the one recorded at the last change is the new level, not the 100 it
    // left.
    EXPECT_EQ(settled["last_change_balance"], 98.0);
    EXPECT_EQ(settled["latest_balance"], 98.0);
    EXPECT_EQ(settled["sample_count"], 5);

    // Pairs stop at the shorter sequence; the caller picks its own count and quiet time.
    const Json three = assess_balance_stabilization(Json{5, 5, 5, 9}, Json{0, 1, 2}, 0.02, 3, 0);
    // The reading 9 has no time and is left out. Were it paired, the last three samples would be
    // 5, 5, 9, a spread of 4, and the balance would be still moving.
    EXPECT_EQ(three["reason"], "balance_stable");
    EXPECT_EQ(three["sample_count"], 3);

    EXPECT_EQ(assess_balance_stabilization(Json::array(), Json::array()).dump(),
              R"({"stable":false,"reason":"balance_samples_unavailable","sample_count":0})");
    // A single pair whose reading is no number leaves no sample, which gives the same answer as
    // empty input.
    EXPECT_EQ(assess_balance_stabilization(Json{"x"}, Json{0})["reason"], "balance_samples_unavailable");
}

TEST(PrePlacementSnapshot, HoldsWhatWasReadAndNamesItsIssues) {
    // A complete input with untidy but readable values: spaces around texts, a capital letter in
    // the direction and the stake as text. The cases below each start from a copy of it.
    PrePlacementSnapshotInput input;
    input.asset = "  EUR/USD ";
    input.direction = " Call";
    input.stake = "1.5";
    input.expiry = " 00:01:00 ";
    input.payout_percentage = 0.92;
    input.broker_balance = 100;
    input.history_baseline = Json{{"fingerprint", "abc"}, {"available", 1}, {"source", "closed_tab"}};
    input.captured_at = "2026-03-01T10:00:00+00:00";
    const Json snapshot = build_pre_placement_snapshot(input);
    // The dump fixes key order and types: "1.5" becomes a number, the expiry 00:01:00 also gives
    // 60.0 seconds, and the availability 1 becomes true.
    EXPECT_EQ(snapshot.dump(), Json::parse(R"({"schema_version":1,"captured_at":"2026-03-01T10:00:00+00:00",
        "asset":"EUR/USD","direction":"call","stake":1.5,"expiry":"00:01:00","timeframe_seconds":60.0,
        "payout_percentage":0.92,"broker_balance":100.0,"history_baseline_fingerprint":"abc",
        "history_baseline_available":true,"history_baseline_source":"closed_tab"})").dump());
    EXPECT_EQ(pre_placement_snapshot_issues(snapshot), Texts{});

    struct Case {
        const char* name;
        // A pointer to member lets each row name the one input field it replaces.
        Json PrePlacementSnapshotInput::*field;
        Json value;
        Texts issues;
    };
    // Each row spoils one field and expects exactly one issue, so the checks do not set each other
    // off. A null expiry also leaves the timeframe null, which has no issue of its own.
    const std::vector<Case> cases = {
        {"payout in percent", &PrePlacementSnapshotInput::payout_percentage, 92, {"payout_invalid"}},
        {"synonym kept", &PrePlacementSnapshotInput::direction, "up", {"direction_invalid"}},
        {"no asset", &PrePlacementSnapshotInput::asset, "  ", {"asset_missing"}},
        {"zero stake", &PrePlacementSnapshotInput::stake, 0, {"stake_invalid"}},
        {"no expiry", &PrePlacementSnapshotInput::expiry, nullptr, {"expiry_missing"}},
        {"no balance", &PrePlacementSnapshotInput::broker_balance, "n/a", {"broker_balance_missing"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PrePlacementSnapshotInput changed = input;
        // Changes the copy, so one row's bad value does not reach the next.
        changed.*c.field = c.value;
        EXPECT_EQ(pre_placement_snapshot_issues(build_pre_placement_snapshot(changed)), c.issues);
    }
    PrePlacementSnapshotInput synonym = input;
    synonym.direction = "up";
    // The unknown word is stored as read; rejecting it is left to pre_placement_snapshot_issues.
    EXPECT_EQ(build_pre_placement_snapshot(synonym)["direction"], "up");

    // Members of the default input are null and its time is absent, so captured_at is the current
    // time and the whole record cannot be compared as text.
    const Json empty = build_pre_placement_snapshot({});
    EXPECT_TRUE(empty["stake"].is_null());
    EXPECT_EQ(empty["history_baseline_available"], false);
    // All six issues come back together in a fixed order; the check does not stop at the first.
    EXPECT_EQ(pre_placement_snapshot_issues(empty), (Texts{"asset_missing", "direction_invalid", "stake_invalid",
                                                          "expiry_missing", "payout_invalid",
                                                          "broker_balance_missing"}));
    // A value that is no record gives its own single issue instead of the six field issues.
    EXPECT_EQ(pre_placement_snapshot_issues(nullptr), Texts{"pre_placement_snapshot_missing"});
}

TEST(PostPlacementBalance, Cases) {
    struct Case {
        const char* name;
        Json pre;
        Json stake;
        Json post;
        bool stable;
        const char* status;
        const char* reason;
    };
    // Starting from 100 with a stake of 10, the expected balance is 90. A stable 90 is deducted
    // and 100 is unchanged, while 95 is 5 away from both and therefore unexpected. The same 90 is
    // only transient when the read is not stable.
    const std::vector<Case> cases = {
        {"deducted", 100.0, 10, 90.0, true, "stake_deducted", "stake_deducted"},
        {"unchanged", 100.0, 10, 100.0, true, "not_yet_reflected", "balance_not_yet_reflected"},
        {"unexpected", 100.0, 10, 95.0, true, "unexpected", "post_placement_balance_incompatible_with_trade"},
        {"transient", 100.0, 10, 90.0, false, "transient", "post_placement_balance_transient"},
        // Deduction is tested first: a one-cent stake is read as deducted.
        {"one cent", 100.0, 0.01, 100.0, true, "stake_deducted", "stake_deducted"},
        {"no stake", 100.0, 0, 100.0, true, "unavailable", "pre_placement_evidence_incomplete"},
        {"no balance", nullptr, 10, 90.0, true, "unavailable", "pre_placement_evidence_incomplete"},
        {"no post read", 100.0, 10, "?", true, "unavailable", "post_placement_balance_unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json r = classify_post_placement_balance(c.pre, c.stake, c.post, c.stable);
        EXPECT_EQ(r["status"], c.status);
        EXPECT_EQ(r["reason"], c.reason);
        // The two balance fields exist only for the unexpected status, so a caller must check the
        // status before reading them.
        EXPECT_EQ(r.contains("expected_deducted_balance"), std::string(c.status) == "unexpected");
    }
    const Json unexpected = classify_post_placement_balance(100.0, 10, 95.0, true);
    EXPECT_EQ(unexpected["expected_deducted_balance"], 90.0);
    EXPECT_EQ(unexpected["observed_balance"], 95.0);
}

TEST(PostClickConfiguration, ComparesAssetAndExpiryOnly) {
    // Carries a payout as well, so that the first row can show that a changed payout raises no
    // issue.
    const Json before = {{"asset", "EUR/USD"}, {"expiry", "00:01:00"}, {"payout", 0.92}};
    struct Case {
        const char* name;
        Json after;
        Texts issues;
    };
    // Empty text and an absent key both count as missing. The row named "both" also fixes the
    // order, asset before expiry, whichever key the record holds.
    const std::vector<Case> cases = {
        {"payout refreshed", {{"asset", "EUR/USD"}, {"expiry", "00:01:00"}, {"payout", 0.85}}, {}},
        {"asset changed", {{"asset", "GBP/USD"}, {"expiry", "00:01:00"}}, {"post_click_asset_changed"}},
        {"expiry unreadable", {{"asset", "EUR/USD"}, {"expiry", ""}}, {"post_click_expiry_missing"}},
        {"both", {{"expiry", "00:05:00"}}, {"post_click_asset_missing", "post_click_expiry_changed"}},
        {"not a record", "EUR/USD", {"configuration_snapshot_missing"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(configuration_snapshot_issues(before, c.after), c.issues);
    }
    // The reading from before the click must be a record too, even when the later one is complete.
    EXPECT_EQ(configuration_snapshot_issues(nullptr, before), Texts{"configuration_snapshot_missing"});
}

TEST(BalanceOutcomeMatching, AllowsOnlyRoundingSlack) {
    // These balances fit a stake of 10 placed from 100 at a payout of 0.92: a win adds 9.2 and a
    // loss takes 10.
    const Json expected = {{"win", 109.2}, {"draw", 100.0}, {"loss", 90.0}};
    EXPECT_EQ(matching_balance_outcomes(expected, 109.2), Texts{"win"});
    EXPECT_EQ(matching_balance_outcomes(expected, 100.02), Texts{"draw"});
    // 95 is 5 away from both the draw and the loss; the nearest outcome is not chosen in place of
    // a match.
    EXPECT_EQ(matching_balance_outcomes(expected, 95.0), Texts{});
    // 10.05 - 10.03 is a little more than 0.02 in binary: the 1e-9 slack takes it in.
    ASSERT_GT(10.05 - 10.03, 0.02);
    EXPECT_EQ(matching_balance_outcomes(Json{{"win", 10.03}}, 10.05, 0.02), Texts{"win"});
    // Here the gap is about 0.0200001, beyond 0.02 plus 1e-9, so the slack does not widen the
    // tolerance by a meaningful amount.
    EXPECT_EQ(matching_balance_outcomes(Json{{"win", 10.03}}, 10.0500001, 0.02), Texts{});
    // 100.01 and 100.00 are both within 0.02 of the observed balance, so both are returned in the
    // record's order, and the null loss is skipped.
    EXPECT_EQ(matching_balance_outcomes(Json{{"win", 100.01}, {"draw", 100.0}, {"loss", nullptr}}, 100.0),
              (Texts{"win", "draw"}));
}

TEST(ClosedValidationPurpose, Cases) {
    struct Case {
        const char* name;
        Json decision;
        bool recovery;
        std::optional<std::string> purpose;
    };
    // A fully qualified loss. Its empty contradictions array must count as none, or the first row
    // would ask for no confirmation.
    const Json loss = {{"candidate_outcome", "loss"}, {"balance_qualified", true}, {"unique_match", true},
                       {"contradictions", Json::array()}, {"deduction_valid", true}};
    Json contradicted = loss;
    contradicted["contradictions"] = Json{"post_placement_balance_unexpected"};
    Json draw = loss;
    draw["candidate_outcome"] = "draw";
    // Copied before the next line clears the flag, so this draw keeps its valid deduction;
    // swapping the two lines would make both draws the same.
    Json deducted_draw = draw;
    draw["deduction_valid"] = false;
    Json unqualified = loss;
    unqualified["balance_qualified"] = false;
    // A draw with a valid deduction needs no confirmation and has no purpose unless recovery is
    // on. A contradicted or unqualified loss gets no loss confirmation, and recovery then decides
    // between evidence recovery and nothing.
    const std::vector<Case> cases = {
        {"loss", loss, false, "loss_confirmation"},
        {"draw without deduction", draw, false, "draw_confirmation"},
        {"draw with deduction", deducted_draw, false, std::nullopt},
        {"draw with deduction, recovery", deducted_draw, true, "evidence_recovery"},
        {"contradicted loss", contradicted, false, std::nullopt},
        {"unqualified loss", unqualified, true, "evidence_recovery"},
        {"not a record", "loss", false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(classify_closed_validation_purpose(c.decision, c.recovery), c.purpose);
    }
}

}  // namespace
}  // namespace varnix
