/*
 * Checks that a frozen order identity gives the same answers whether a cycle is held as the live
 * record or as plain JSON. BothForms applies each change to both and compares each answer, so a
 * rule that drifts in one implementation fails here. The tests go from reading a fact, through
 * writing facts back and freezing them once, to the identity as a value and its place in the log
 * and the cycle summary. Most setups go through place(), which writes the placement keys first
 * because the identity is built from them.
 */
#include "trading/session/submitted_trade_identity.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/cycle_summary.hpp"
#include "foundation/json_line.hpp"
#include "foundation/submitted_trade_facts.hpp"
#include "foundation/test_scaffold.hpp"
#include "trading/session/settlement_cycle_fixture.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

// Tests copy this constant before changing it. The expected values below rest on its content: a
// put on EUR/USD with stake 2.5, payout 0.92, 30 seconds and balance 100.0.
const Json kSnapshot = testing_support::sample_trade_evidence_snapshot();

// One cycle in both of its forms, the live record and the JSON form, changed alike. Every answer
// is asked of both and must be the same.
struct BothForms {
    SettlementCycle record;
    Json plain = Json::object();

    // Writing to one form alone would make the full comparison in project() fail.
    void set(const std::string& key, const Json& value) {
        record.set(key, value);
        plain[key] = value;
    }
    // The placement path up to the click, then the frozen identity; the JSON form is the record's.
    void place(const Json& snapshot) {
        set("trade_id", "s1:3");
        set("placed_amount", 2.5);
        set("placement_time_period", "S30");
        set("placement_duration_seconds", 30);
        set("expected_loss_balance", 97.5);
        set("submission_monotonic_timestamp", 100.5);
        set("expected_expiry_recorded_at", "2026-01-01T10:00:30+00:00");
        set("trade_evidence_snapshot", snapshot);
        // Only the live record can be frozen, so the JSON form is then replaced by the record's
        // snapshot. That gives it the stored identity and the projected keys too.
        establish_submitted_trade(record, "2026-01-01T10:00:00+00:00", 100.6);
        plain = record.snapshot();
    }
    Json value(std::string_view field, const Json& fallback = nullptr) {
        // The live answer is returned after the comparison, so a test states its expected value
        // once and covers both forms.
        const Json live = submitted_value(record, field, fallback);
        EXPECT_EQ(live, submitted_value(plain, field, fallback)) << field;
        return live;
    }
    bool project() {
        const bool live = project_submitted_trade(record);
        EXPECT_EQ(live, project_submitted_trade(plain));
        // ordered_json compares objects as sequences, so this also requires both forms to hold
        // their keys in the same order.
        EXPECT_EQ(record.snapshot(), plain);
        return live;
    }
};

TEST(SubmittedValue, OneTableOnBothForms) {
    // The key stays present with a null value, which lets the cases tell a null answer from an
    // absent one.
    Json null_direction = kSnapshot;
    null_direction["direction"] = nullptr;
    // The projection repeats the snapshot's seven values and appends two times, so the merged
    // record is the snapshot plus these two keys.
    Json merged = kSnapshot;
    merged.update(Json{{"submission_recorded_at", "2026-01-01T10:00:00+00:00"},
                       {"expected_expiry_recorded_at", "2026-01-01T10:00:30+00:00"}});

    struct Case {
        const char* name;
        std::function<void(BothForms&)> setup;
        const char* field;
        Json fallback;
        Json expected;
    };
    const auto nothing = [](BothForms&) {};
    const auto placed = [](BothForms& forms) { forms.place(kSnapshot); };
    const std::vector<Case> cases = {
        {"no identity: the cycle's value", [](BothForms& f) { f.set("placed_amount", 7); }, "placed_amount", 5, 7},
        {"no identity: an absent key gives the default", nothing, "placed_amount", 5, 5},
        {"no identity: a key holding null is no absent key",
         [](BothForms& f) { f.set("direction", nullptr); }, "direction", "call", nullptr},
        {"no identity: the cycle's snapshot as it stands",
         [](BothForms& f) { f.set("trade_evidence_snapshot", "text"); }, "trade_evidence_snapshot", nullptr, "text"},
        {"identity: a null direction is the answer",
         [&](BothForms& f) { f.place(null_direction); }, "direction", "call", nullptr},
        {"identity: a field it holds as null ignores the default", placed, "expected_trade_profit", 5, nullptr},
        {"identity: a later write does not change the frozen stake",
         [&](BothForms& f) {
             // The cycle key placed_amount maps to the identity's stake. After the write of 9 the
             // cycle holds 9, yet the answer stays 2.5.
             f.place(kSnapshot);
             f.set("placed_amount", 9);
         },
         "placed_amount", nullptr, 2.5},
        {"identity: a mapped field", placed, "expected_post_placement_balance", nullptr, 97.5},
        {"identity: the click's wall-clock time", placed, "trade_placed_recorded_at", nullptr,
         "2026-01-01T10:00:00+00:00"},
        {"identity: asset by its own name", placed, "asset", nullptr, "EUR/USD"},
        {"identity: duration_raw by its own name", placed, "duration_raw", nullptr, "00:00:30"},
        {"identity: a field it does not answer comes from the cycle", placed, "outcome", "open", "open"},
        {"identity: the merged snapshot", placed, "trade_evidence_snapshot", nullptr, merged},
        {"identity: a snapshot that tests false merges onto an empty record",
         [&](BothForms& f) {
             f.place(kSnapshot);
             f.set("trade_evidence_snapshot", "");
         },
         "trade_evidence_snapshot", nullptr,
         Json{{"asset", "EUR/USD"}, {"direction", "put"}, {"stake", 2.5}, {"payout_percentage", 0.92},
              {"expiry", "00:00:30"}, {"timeframe_seconds", 30}, {"broker_balance", 100.0},
              {"submission_recorded_at", "2026-01-01T10:00:00+00:00"},
              {"expected_expiry_recorded_at", "2026-01-01T10:00:30+00:00"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from empty forms, so no write carries over to the next one.
        BothForms forms;
        c.setup(forms);
        EXPECT_EQ(forms.value(c.field, c.fallback), c.expected);
    }

    // The cast names the pointer overload. An absent cycle, a null JSON value and a JSON array all
    // count as a cycle without keys and give the fallback 5.
    EXPECT_EQ(submitted_value(static_cast<const SettlementCycle*>(nullptr), "placed_amount", 5), 5);
    EXPECT_EQ(submitted_value(Json(), "placed_amount", 5), 5);
    EXPECT_EQ(submitted_value(Json::array(), "placed_amount", 5), 5);
}

TEST(SubmittedValue, ASnapshotThatIsNoRecordFailsOnBothForms) {
    BothForms forms;
    forms.place(kSnapshot);
    // An array with one element tests true but is no object, so there is nothing to merge the
    // projection onto.
    forms.set("trade_evidence_snapshot", Json::array({1}));
    EXPECT_THROW(submitted_value(forms.record, "trade_evidence_snapshot"), std::invalid_argument);
    EXPECT_THROW(submitted_value(forms.plain, "trade_evidence_snapshot"), std::invalid_argument);
    EXPECT_THROW(project_submitted_trade(forms.record), std::invalid_argument);
    // The untouched array shows that the projection is worked out before the first key is written.
    EXPECT_EQ(forms.record.at("trade_evidence_snapshot"), Json::array({1})) << "nothing written on failure";
}

TEST(ProjectSubmittedTrade, WritesTheFrozenFactsBackOnBothForms) {
    BothForms without;
    without.set("placed_amount", 9);
    EXPECT_FALSE(without.project());
    // The key list shows that a projection without an identity adds no keys, not even null ones.
    EXPECT_EQ(without.record.keys(), (std::vector<std::string>{"placed_amount"}));

    BothForms forms;
    forms.place(kSnapshot);
    // These writes play a later change of the cycle. Projecting must bring back 2.5 and "put" from
    // the frozen facts.
    forms.set("placed_amount", 9);
    forms.set("direction", "call");
    EXPECT_TRUE(forms.project());
    EXPECT_EQ(forms.record.at("placed_amount"), 2.5);
    EXPECT_EQ(forms.record.at("direction"), "put");
    EXPECT_EQ(forms.record.at("trade_evidence_snapshot")["submission_recorded_at"], "2026-01-01T10:00:00+00:00");
    // After the click every legacy key equals the identity.
    const auto identity = forms.record.submitted_trade_identity();
    // Walking the mapping table means that a pair added to it is checked without a change to this
    // test.
    for (const auto& [cycle_key, field] : SUBMITTED_TRADE_CYCLE_FIELDS) {
        EXPECT_EQ(forms.record.at(cycle_key), identity->field(field)) << cycle_key;
    }
}

TEST(EstablishSubmittedTrade, FreezesOnceFromTheSnapshotAndPlacementKeys) {
    BothForms forms;
    forms.place(kSnapshot);
    // Kept for comparison with the identity after the second call further down.
    const auto first = forms.record.submitted_trade_identity();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->trade_id(), "s1:3");
    EXPECT_EQ(first->stake(), 2.5);
    EXPECT_EQ(first->duration_raw(), "00:00:30");
    EXPECT_EQ(first->duration_seconds(), 30);
    EXPECT_EQ(first->pre_trade_balance(), 100.0);
    EXPECT_EQ(first->submitted_monotonic(), 100.5);
    EXPECT_EQ(first->click_return_monotonic(), 100.6);
    EXPECT_EQ(first->selection_key(), "S30");
    EXPECT_EQ(first->scheduled_duration_seconds(), 30);
    // place() never sets expected_win_balance, so freezing reads an absent key.
    EXPECT_TRUE(first->expected_win_balance().is_null()) << "missing values become null";

    // If the second call rebuilt the identity, it would pick up stake 99, the later submission
    // time and the click return 5.0. Equality with the first shows that none of them was read.
    forms.record.set("trade_evidence_snapshot", Json{{"stake", 99}});
    const SubmittedTradeIdentity again = establish_submitted_trade(forms.record, "2027-01-01T00:00:00+00:00", 5.0);
    EXPECT_EQ(again, *first);
    EXPECT_EQ(*forms.record.submitted_trade_identity(), *first);

    // A trade id alone is not enough; the check on the snapshot comes before the identity is
    // stored, so the cycle still holds none.
    SettlementCycle bare(Json{{"trade_id", "s1:4"}});
    EXPECT_THROW(establish_submitted_trade(bare, "2026-01-01T10:00:00+00:00", 1.0), std::invalid_argument);
    EXPECT_FALSE(bare.submitted_trade_identity());
}

TEST(SubmittedTradeIdentityValue, FieldsProjectionAndEquality) {
    // Three fields are set and the rest stay null, which lets the test see that null fields keep
    // their keys.
    SubmittedTradeIdentity::Fields fields;
    fields.trade_id = "t";
    fields.duration_raw = "M1";
    fields.submitted_at = "2026-01-01T10:00:00+00:00";
    const SubmittedTradeIdentity identity(fields);

    std::vector<std::string> keys;
    for (const auto& [key, value] : identity.as_dict().items()) {
        keys.push_back(key);
    }
    // The vectors compare in sequence, so this checks the declared order as well as the names.
    EXPECT_EQ(keys, std::vector<std::string>(SUBMITTED_TRADE_IDENTITY_FIELDS.begin(),
                                             SUBMITTED_TRADE_IDENTITY_FIELDS.end()));
    // The projection renames fields: duration_raw "M1" appears as expiry and submitted_at as
    // submission_recorded_at.
    EXPECT_EQ(identity.snapshot_projection(),
              (Json{{"asset", nullptr}, {"direction", nullptr}, {"stake", nullptr}, {"payout_percentage", nullptr},
                    {"expiry", "M1"}, {"timeframe_seconds", nullptr}, {"broker_balance", nullptr},
                    {"submission_recorded_at", "2026-01-01T10:00:00+00:00"},
                    {"expected_expiry_recorded_at", nullptr}}));
    EXPECT_EQ(identity, SubmittedTradeIdentity(fields));
    // One changed field is enough to make two identities unequal, as the whole object is compared.
    fields.stake = 1.0;
    EXPECT_FALSE(identity == SubmittedTradeIdentity(fields));
    // placed_amount is a key of the cycle; the identity knows the same fact as stake.
    EXPECT_THROW(identity.field("placed_amount"), std::out_of_range);
    EXPECT_EQ(submitted_identity_dict(identity.as_dict()), identity.as_dict());
}

// The operational log and the cycle summary read a full cycle record through its JSON form.
TEST(CycleRecordInTheOperationalLog, CarriesTheIdentityAndTheSummaryKeys) {
    const testing_support::TempFolder folder;
    // The window has a session id of its own, so the id expected in the line below shows that this
    // one is not what gets written.
    const LoggedWindowRecord window(Json{{"trade_session_id", "window-session"}});
    const SettlementCycle cycle = testing_support::full_settlement_cycle();
    const auto identity = cycle.submitted_trade_identity();
    ASSERT_TRUE(identity);

    log_trade_cycle_event(window, "trade_cycle_completed", cycle.snapshot(), std::nullopt, nullptr, "INFO",
                          folder.path() / "events.jsonl");
    const auto lines = read_json_lines(folder.path() / "events.jsonl");
    ASSERT_EQ(lines.size(), 1u);
    const Json& line = lines.front().record;
    EXPECT_EQ(line["phase"], "resolve_result");
    EXPECT_EQ(line["trade_session_id"], "fedcba9876543210fedcba9876543210");
    const Json& summary = line["data"]["cycle"];
    // The log's line sorts its keys; the content is what counts there.
    EXPECT_EQ(nlohmann::json::parse(summary["submitted_trade_identity"].dump()),
              nlohmann::json::parse(identity->as_dict().dump()));
    EXPECT_EQ(summary["placed_amount"], 2.5);
    EXPECT_EQ(summary["closed_validation_status"], "completed");
    EXPECT_EQ(summary["closed_card_resolution_attempts"], 1);
    EXPECT_EQ(summary["price_trace"]["exit_price"], 1.0851);

    const Json direct = summarize_cycle(cycle.snapshot());
    // The count pins the size of the summary, so adding or removing a summary key means changing
    // this number.
    EXPECT_EQ(direct.size(), 73u);
    EXPECT_EQ(direct["submitted_trade_identity"], identity->as_dict());
    // A cycle holding only its phase must give the same keys in the same order as the full one, so
    // readers can rely on one shape.
    const Json gate = summarize_cycle(Json{{"phase", "entry_gate"}});
    std::vector<std::string> keys;
    std::vector<std::string> gate_keys;
    for (const auto& [key, value] : direct.items()) {
        keys.push_back(key);
    }
    for (const auto& [key, value] : gate.items()) {
        gate_keys.push_back(key);
    }
    EXPECT_EQ(keys, gate_keys);
}

}  // namespace
}  // namespace varnix
