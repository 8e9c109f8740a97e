/*
 * Exercises the evidence summary by building small full reports in memory, running
 * build_runtime_summary on them and comparing chosen parts of the result with exact JSON. The
 * helpers stamp records with session "s1" and a second of one fixed minute, so a test controls
 * order and grouping through those two values. Source references in the expectations, such as
 * operational_events[4], are positions in the lists exactly as the test wrote them. A second group
 * walks finished summaries and follows their "$ref" pointers from the root, for one session and
 * for a whole runtime of nested sessions. The last part drives a real recovery controller and
 * logger into a data folder, writes full reports and summaries to disk, and checks the files read
 * back.
 */
#include "evidence/runtime_summary.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "evidence/evidence_test_files.hpp"
#include "evidence/runtime_evidence.hpp"
#include "evidence/summary_test_checks.hpp"
#include "foundation/json_line.hpp"
#include "foundation/logged_window.hpp"
#include "foundation/operational_logger.hpp"
#include "foundation/time_text.hpp"
#include "journal/journal_record.hpp"
#include "recovery/page_unavailable_recovery_controller.hpp"


namespace varnix::evidence {
namespace {

namespace fs = std::filesystem;

using evidence_test::parse;

// Pads one digit to two, so 7 gives "2026-03-01T08:00:07Z" and the texts sort in time order. The
// value must stay within 0 to 59 to be a valid second.
std::string at(int second) { return "2026-03-01T08:00:" + std::string(second < 10 ? "0" : "") + std::to_string(second) + "Z"; }

// Journal records carry their fields at the top level, next to the session and the time, unlike
// operational events, which keep theirs under "data".
Json journal(const std::string& event, int second, Json extra = Json::object()) {
    Json record = {{"journal_event", event}, {"trade_session_id", "s1"}, {"timestamp", at(second)}};
    // Merged last, so a test can replace the defaults as well as add fields: a trade_session_id of
    // "other" makes a foreign record, and a null timestamp an untimed one.
    record.update(extra);
    return record;
}

// The fields of a test go under "data", so a trade_id given here is read from inside the event's
// data. The session and the time cannot be replaced through the arguments; a test that needs
// another session changes the returned object.
Json event(const std::string& type, int second, Json data, const std::string& level = "INFO") {
    return {{"event_type", type},
            {"phase", "trade"},
            {"level", level},
            {"trade_session_id", "s1"},
            {"timestamp", at(second)},
            {"data", std::move(data)}};
}

// Wraps the given record lists in the head of a session report for "s1". Lists that a test leaves
// out are absent from the report, not empty, so the summary has to cope with missing lists in
// nearly every test here.
Json session_report(Json arrays) {
    Json report = {{"report_kind", "historical_session"},
                   {"evidence_scope", "trade_session"},
                   {"identity_semantics", "explicit_runtime_trade_session"},
                   {"report_generated_at", "2026-03-01T09:00:00+00:00"},
                   {"report_metadata", {{"session_id", "s1"}, {"trade_session_id", "s1"}}}};
    report.update(arrays);
    return report;
}

// The result points into `summary`, so that object must outlive it and stay unchanged. It is
// nullptr when no entry has the id, and the first match is taken.
const Json* entry_of(const Json& summary, const Json& trade_id) {
    for (const Json& entry : summary["trades"]) {
        if (entry["trade_id"] == trade_id) return &entry;
    }
    return nullptr;
}

// Every "$ref" of a file, followed from its root: it lands on a node written in full (no pointer
// itself) inside the same trade entry as the pointer.
std::string unescape(std::string token) {
    // "~1" has to be undone before "~0". The token "~01" stands for the key "~1": this loop finds
    // no "~1" in it, and the next one turns "~0" into "~". In the other order it would become "~1"
    // and then "/", which names a different key.
    for (std::size_t at = 0; (at = token.find("~1", at)) != std::string::npos;) token.replace(at, 2, "/");
    for (std::size_t at = 0; (at = token.find("~0", at)) != std::string::npos;) token.replace(at, 2, "~");
    return token;
}

// Walks one token at a time. For "#/trades/0/state" the tokens are "trades" (from 2), "0" (from 9)
// and "state" (from 11); then start is 17, past the size of 16, and the node reached is the
// answer. A missing key, an index out of range or a step into a scalar makes the node null, which
// ends the loop.
const Json* resolve(const Json& root, const std::string& pointer) {
    const Json* node = &root;
    std::size_t start = 2;  // after "#/"
    while (node != nullptr && start <= pointer.size()) {
        // find gives npos for the last token; the minimum turns that into the end of the text, so
        // the substring and the next start stay in range.
        const std::size_t end = std::min(pointer.find('/', start), pointer.size());
        const std::string token = unescape(pointer.substr(start, end - start));
        if (node->is_object()) {
            node = node->contains(token) ? &(*node)[token] : nullptr;
        } else if (node->is_array()) {
            // A token that is no number makes stoul throw, which fails the running test instead of
            // passing as an unresolved pointer.
            const std::size_t index = std::stoul(token);
            node = index < node->size() ? &(*node)[index] : nullptr;
        } else {
            node = nullptr;
        }
        start = end + 1;
    }
    return node;
}

// The "#/.../trades/<i>/" part of a location.
std::string entry_prefix(const std::string& location) {
    // Searched from the right so that a location in a nested session is cut at its own trade list:
    // "#/trade_sessions/2/trades/0/lifecycle/1" gives "#/trade_sessions/2/trades/0/".
    const std::size_t trades = location.rfind("/trades/");
    if (trades == std::string::npos) return "";
    // The 8 is the length of "/trades/", so the search starts at the entry's index and stops at
    // the slash after it. When nothing follows the index, npos + 1 wraps to 0 and the result is
    // empty, the same answer as for a location outside the trades.
    return location.substr(0, location.find('/', trades + 8) + 1);
}

// Visits the whole tree below `node` and returns how many pointers it met. Callers compare that
// number as well, because a summary without a single pointer would otherwise satisfy the checks
// without testing anything. `location` is the path of `node`, written in the form of a pointer so
// that entry_prefix can cut both alike.
std::size_t check_pointers(const Json& root, const Json& node, const std::string& location) {
    std::size_t count = 0;
    if (node.is_object()) {
        // An object counts as a pointer when "$ref" is its sole member. One that has further
        // members is walked like ordinary data.
        if (node.size() == 1 && node.contains("$ref")) {
            const std::string pointer = node["$ref"].get<std::string>();
            const Json* target = resolve(root, pointer);
            EXPECT_NE(target, nullptr) << pointer;
            if (target != nullptr) {
                // A pointer to another pointer fails here: a reader must reach the full value in
                // one step.
                EXPECT_FALSE(target->is_object() && target->contains("$ref")) << pointer;
            }
            // Sharing happens inside trade entries, so a pointer in session_events or coverage is
            // an error. Without this check two empty prefixes would compare equal on the next
            // line.
            EXPECT_FALSE(entry_prefix(location).empty()) << location;
            EXPECT_SAME(entry_prefix(pointer), entry_prefix(location)) << pointer << " at " << location;
            return 1;
        }
        for (const auto& [key, item] : node.items()) count += check_pointers(root, item, location + "/" + pointer_token(key));
    } else if (node.is_array()) {
        for (std::size_t i = 0; i < node.size(); ++i) count += check_pointers(root, node[i], location + "/" + std::to_string(i));
    }
    return count;
}

// 600 characters make a value large enough to be written once and pointed to when it repeats. The
// small maps in the other tests repeat too, but are expected written out in full.
std::string big_text(char fill) { return std::string(600, fill); }

// Copies are matched by number, not merely by content. The journal's two equal records stay two
// rows, while copies in later lists are set against rows that already exist and become a new row
// once those are used up.
TEST(RuntimeSummary, ExactDuplicatesMergeIntoTheJournalsRowAndDerivedOnlyRecordsAreAdded) {
    const Json placed = journal("trade_submitted", 1, {{"trade_id", "t1"}, {"cycle_index", 1}, {"action", "wait"}});
    const Json repeated = journal("cycle_completed", 2, {{"trade_id", "t1"}, {"outcome", "win"}});
    const Json only_derived = journal("cycle_completed", 3, {{"trade_id", "t2"}, {"outcome", "loss"}});
    const Json summary = build_runtime_summary(session_report(
        {{"journal_records", {placed, repeated, repeated}},
         {"backup_records", {placed}},
         {"diagnostic_records", {placed}},
         {"trade_records", {placed, repeated, repeated, repeated, only_derived}}}));
    const Json& coverage = summary["coverage"];
    // trade_records does not appear among the sources, since its records are derived from the
    // primary lists. Lists absent from the report are counted as 0.
    EXPECT_SAME(coverage["input_records_by_source"],
              parse(R"({"journal_records": 3, "backup_records": 1, "operational_events": 0, "diagnostic_records": 1})"));
    // placed (3 copies), repeated twice within the journal, two derived-only rows.
    EXPECT_SAME(coverage["unique_source_records"], 5);
    // The two duplicates are the copies of `placed` in the backup and diagnostic lists. The three
    // trade_records that find a matching row do not add to this number.
    EXPECT_SAME(coverage["duplicate_source_records"], 2);
    // The third copy of `repeated` in trade_records finds only two rows and adds one.
    EXPECT_SAME(coverage["derived_only_records_recovered"], parse(R"({"trade_records": 2})"));
    // The four completions are the journal's two copies, the third copy recovered from
    // trade_records, and the one of t2.
    EXPECT_SAME(coverage["event_counts"], parse(R"({"trade_submitted": 1, "cycle_completed": 4})"));
    EXPECT_SAME(coverage["trade_or_cycle_count"], 2);
    EXPECT_SAME(coverage["trade_id_count"], 2);

    const Json& first = *entry_of(summary, "t1");
    // Made up of the placement and three equal completions: two from the journal and one
    // recovered. Repeats count as records even though they leave no further step in the lifecycle.
    EXPECT_SAME(first["source_record_count"], 4);
    EXPECT_SAME(first["lifecycle"][0]["source"], "journal_records[0]");
    EXPECT_SAME(first["lifecycle"][1]["source"], "journal_records[1]");
    EXPECT_SAME(first["lifecycle"].size(), 2u);  // the repeats change nothing
    EXPECT_TRUE(first["placement_recorded"]);
    EXPECT_TRUE(first["cycle_completed_recorded"]);
    EXPECT_SAME(first["next_cycle_key"], "t2");
    EXPECT_SAME(first["state"]["outcome"], "win");
    // The index goes in as the number 1 and comes out as text.
    EXPECT_SAME(first["cycle_index"], "1");
    const Json& second = *entry_of(summary, "t2");
    // A recovered record is named by its place in trade_records, where it is the fifth item, and
    // not by its position among the rows.
    EXPECT_SAME(second["lifecycle"][0]["source"], "trade_records[4]");
    EXPECT_FALSE(second["next_cycle_observed"]);
    EXPECT_TRUE(second["next_cycle_key"].is_null());
    EXPECT_SAME(summary["warnings"], Json::array());
}

// An event that knows its cycle but not its trade may join a trade just when that cycle has
// exactly one. The test first gives cycle 4 one trade, then a second one, and the same event moves
// from t4 to an entry of its own.
TEST(RuntimeSummary, CycleOnlyEventsJoinTheOneTradeOfTheirCycleOrStandApart) {
    const Json cycle_event = event("trade_cycle_phase_completed", 5, {{"cycle_index", 4}, {"step", "wait"}});
    Json report = session_report({{"journal_records", {journal("trade_submitted", 1, {{"trade_id", "t4"}, {"cycle_index", 4}})}},
                                  {"operational_events", {cycle_event}}});
    const Json joined = build_runtime_summary(report);
    ASSERT_EQ(joined["trades"].size(), 1u);
    EXPECT_SAME(joined["trades"][0]["events"][0]["event"], "trade_cycle_phase_completed");
    // cycle_index is missing from the detail because it served to place the event and the entry
    // already holds it.
    EXPECT_SAME(joined["trades"][0]["events"][0]["detail"], parse(R"({"step": "wait"})"));
    EXPECT_SAME(joined["session_events"], Json::array());

    // The second trade of cycle 4 makes the owner of the event ambiguous. Joining it to either t4
    // or t5 would invent evidence, so it must stand apart with a warning.
    report["journal_records"].push_back(journal("trade_submitted", 2, {{"trade_id", "t5"}, {"cycle_index", 4}}));
    const Json split = build_runtime_summary(report);
    std::vector<Json> keys;
    // An entry without a trade id is identified by its cycle index, which is text here, so the
    // expected third key is "4".
    for (const Json& entry : split["trades"]) keys.push_back(entry["trade_id"].is_null() ? entry["cycle_index"] : entry["trade_id"]);
    EXPECT_EQ(keys, (std::vector<Json>{"t4", "t5", "4"}));
    // The "cycle:" prefix keeps the key of a cycle entry distinct from a trade whose id happens to
    // be "4".
    EXPECT_SAME(split["trades"][1]["next_cycle_key"], "cycle:4");
    EXPECT_SAME(split["trades"][2]["events"][0]["event"], "trade_cycle_phase_completed");
    EXPECT_SAME(split["warnings"], Json::array({"cycle 4: conflicting trade IDs; cycle-only events kept separate"}));
}

// Covers the ways a record can lack identity. A placement without trade or cycle still gets its
// own entry, because losing a placement would hide a trade; the session start, the "stray" record
// and the snapshot event get none.
TEST(RuntimeSummary, RecordsWithoutIdentityAreKeptApartOrOutOfEveryEntry) {
    const Json summary = build_runtime_summary(session_report(
        {{"journal_records",
          {journal("session_started", 1, {{"cycle_index", 7}}), journal("trade_submitted", 2, {{"action", "wait"}}),
           journal("cycle_completed", 3, {{"trade_id", "t1"}}), journal("stray", 4, {{"note", 1}})}},
         {"operational_events", {event("runtime_snapshot_logged", 5, {{"note", 2}, {"cycle", {{"action", "pause"}}}})}}}));
    // The two entries are the unidentified placement and t1. The session start makes no entry
    // although it carries cycle_index 7.
    ASSERT_EQ(summary["trades"].size(), 2u);
    const Json& unidentified = summary["trades"][0];
    EXPECT_TRUE(unidentified["trade_id"].is_null());
    EXPECT_TRUE(unidentified["cycle_index"].is_null());
    EXPECT_SAME(unidentified["next_cycle_key"], "t1");
    // The unidentified entry is part of "trades" but does not count here, since it has no id.
    EXPECT_SAME(summary["coverage"]["trade_id_count"], 1);
    EXPECT_SAME(summary["warnings"], Json::array({"journal_records[1]: no trade ID or cycle index; kept separate"}));
    // An event of no entry is a session event; its cycle state rides along.
    ASSERT_EQ(summary["session_events"].size(), 1u);
    // The cycle's state moves to "unattributed_cycle" so that a reader cannot take it for the
    // state of a known trade.
    EXPECT_SAME(summary["session_events"][0]["detail"], parse(R"({"note": 2, "unattributed_cycle": {"action": "pause"}})"));
    // "stray" shows up in neither list, so this count is the trace it leaves in the summary.
    EXPECT_SAME(summary["coverage"]["event_counts"]["stray"], 1);
}

TEST(RuntimeSummary, MalformedInputBecomesWarningsInTheOrderTheyArose) {
    const Json summary = build_runtime_summary(session_report(
        {{"journal_records", {journal("cycle_completed", 9, {{"cycle_index", 2}, {"trade_id", "a"}}), 5,
                              journal("cycle_completed", 8, {{"trade_session_id", "other"}}),
                              journal("cycle_completed", 7, {{"cycle_index", 2}, {"trade_id", "b"}})}},
         {"backup_records", "not a list"},
         {"operational_events", {event("x", 1, {{"trade_id", "a"}, {"submitted_trade_identity", "t"}})}},
         {"trade_records", {7, journal("cycle_completed", 8, {{"trade_session_id", "other"}})}}}));
    // The order follows the stages of the work: problems found while the lists are read come
    // first, then the clash of trades a and b over cycle 2, then the bad identity met while the
    // entries are built. The two unusable trade_records give no warning of their own.
    EXPECT_SAME(summary["warnings"], Json::array({"journal_records[1]: skipped non-object record",
                                                "journal_records[2]: excluded another session",
                                                "backup_records: expected an array",
                                                "cycle 2: conflicting trade IDs; cycle-only events kept separate",
                                                "operational_events[0]: malformed submitted identity"}));
    // A list that is present but no array is left out of the counts. That differs from an absent
    // list, which counts as 0, so a reader can tell "nothing there" from "could not be read".
    EXPECT_FALSE(summary["coverage"]["input_records_by_source"].contains("backup_records"));
    // The rows left are journal_records[0], journal_records[3] and the operational event. A
    // malformed submitted identity costs the event its identity, not its row.
    EXPECT_SAME(summary["coverage"]["unique_source_records"], 3);
    EXPECT_SAME(summary["coverage"]["derived_only_records_recovered"], Json::object());

    // Null, an array and an empty object must give the same full set of keys with empty values, so
    // a consumer can read a summary without first asking which keys exist.
    for (const Json& nothing : {Json(), Json::array(), Json::object()}) {
        const Json empty = build_runtime_summary(nothing);
        EXPECT_SAME(empty["trades"], Json::array());
        EXPECT_SAME(empty["session_events"], Json::array());
        EXPECT_SAME(empty["session_state_transitions"], Json::array());
        EXPECT_SAME(empty["warnings"], Json::array());
        EXPECT_SAME(empty["closed_validations"]["total"], 0);
        EXPECT_SAME(empty["page_unavailable_recovery"]["incidents"], 0);
        EXPECT_SAME(empty["evidence_scope"], "trade_session");
        // A session summary falls back to this text when the report states no semantics. The
        // whole-runtime summary leaves the key null instead, as a later test checks.
        EXPECT_SAME(empty["identity_semantics"], "legacy_trade_session");
        EXPECT_TRUE(empty["report_kind"].is_null());
        EXPECT_SAME(empty["report_metadata"], Json::object());
        EXPECT_SAME(empty["session_start"], Json::object());
        EXPECT_TRUE(empty["session_totals"].is_null());
        EXPECT_SAME(empty["report_schema_version"], 1);
        EXPECT_SAME(empty["evidence_level"], "summary");
        EXPECT_SAME(empty["forensic_evidence"]["available_via"], "varnix-evidence --level full");
    }
}

TEST(RuntimeSummary, RowsAreTimeOrderedWithUntimedRowsLast) {
    // The second record's text starts with a space, so it does not count as a time. Read leniently
    // it would be the earliest of the four and come first; instead it goes behind the timed rows,
    // before the null one, because untimed rows keep the order in which they were given.
    const Json summary = build_runtime_summary(session_report(
        {{"journal_records",
          {journal("cycle_completed", 5, {{"trade_id", "late"}}), journal("cycle_completed", 0, {{"trade_id", "untimed"}, {"timestamp", " 2026-03-01T08:00:00Z"}}),
           journal("cycle_completed", 1, {{"trade_id", "early"}}), journal("cycle_completed", 0, {{"trade_id", "none"}, {"timestamp", nullptr}})}}}));
    std::vector<Json> order;
    for (const Json& entry : summary["trades"]) order.push_back(entry["trade_id"]);
    EXPECT_EQ(order, (std::vector<Json>{"early", "late", "untimed", "none"}));
}

// The nine events check two rules together. Equal events of one type form a run even when another
// type lies between them, and balance observations leave the event list to be summed up as
// samples.
TEST(RuntimeSummary, EventRunsMergeEqualEventsOfOneStreamAndBalanceRunsBecomeSamples) {
    const Json observation = {{"balance", 100.0}, {"source", "finance_row"}};
    const Json balance = event("balance_observed_during_trade", 0, {{"trade_id", "t1"}, {"observation", observation}});
    // Takes the record by value, so each call stamps a fresh copy and `balance` itself stays as it
    // is for the next one.
    auto at_second = [](Json record, int second) {
        record["timestamp"] = at(second);
        return record;
    };
    Json changed = balance;
    // Only the source of the reading changes while the balance stays 100.0. That is enough to
    // start a new sample, and it leaves the numeric range with equal ends.
    changed["data"]["observation"]["source"] = "page_store";
    const Json summary = build_runtime_summary(session_report(
        {{"operational_events",
          {at_second(balance, 1), at_second(balance, 2), at_second(balance, 3),
           event("closed_card_attempt_completed", 4, {{"trade_id", "t1"}, {"attempt", 1}}),
           event("price_sampled", 5, {{"trade_id", "t1"}, {"n", 1}}), event("noise", 6, {{"trade_id", "t1"}}),
           event("price_sampled", 7, {{"trade_id", "t1"}, {"n", 1}}),
           event("closed_card_attempt_completed", 8, {{"trade_id", "t1"}, {"attempt", 2}}), at_second(changed, 9)}}}));
    const Json& entry = summary["trades"][0];
    std::vector<std::string> runs;
    for (const Json& run : entry["events"]) runs.push_back(run["event"].get<std::string>() + "x" + run["count"].dump());
    // The samples at seconds 5 and 7 merge across "noise" and stand where the first of them was.
    // The two attempt events do not merge, because their attempt numbers differ.
    EXPECT_EQ(runs, (std::vector<std::string>{"closed_card_attempt_completedx1", "price_sampledx2", "noisex1",
                                              "closed_card_attempt_completedx1"}));
    EXPECT_SAME(entry["events"][1]["first_source"], "operational_events[4]");
    EXPECT_SAME(entry["events"][1]["last_source"], "operational_events[6]");
    EXPECT_SAME(entry["events"][1]["last_timestamp"], at(7));
    // Counts events rather than runs, so the two attempts that stayed separate in the list add up
    // to 2 here. Types that have no part in recovery, such as price_sampled, are left out.
    EXPECT_SAME(entry["recovery"]["event_counts"], parse(R"({"closed_card_attempt_completed": 2})"));

    const Json& samples = entry["active_balance_samples"];
    // Four events make two samples: the three equal ones count as one, and the changed source
    // makes the second. The one transition is the step between them.
    EXPECT_SAME(samples["sample_count"], 2);
    EXPECT_SAME(samples["event_count"], 4);
    EXPECT_SAME(samples["first_source"], "operational_events[0]");
    EXPECT_SAME(samples["last_source"], "operational_events[8]");
    EXPECT_SAME(samples["last_event_timestamp"], at(9));
    EXPECT_SAME(samples["first"], parse(R"({"balance": 100.0, "source": "finance_row", "timestamp": ")" + at(1) +
                                      R"(", "phase": "trade", "level": "INFO"})"));
    EXPECT_SAME(samples["transitions"].size(), 1u);
    EXPECT_SAME(samples["numeric_ranges"], parse(R"({"balance": {"min": 100.0, "max": 100.0}})"));

    // Three equal events only: one sample standing for three.
    const Json three = build_runtime_summary(session_report(
        {{"operational_events", {at_second(balance, 1), at_second(balance, 2), at_second(balance, 3)}}}));
    EXPECT_SAME(three["trades"][0]["active_balance_samples"]["sample_count"], 1);
    EXPECT_SAME(three["trades"][0]["active_balance_samples"]["event_count"], 3);
    EXPECT_SAME(three["trades"][0]["events"], Json::array());
    // A trade without balance observations has no such key at all, rather than an empty summary,
    // so consumers must ask for it before reading it.
    EXPECT_FALSE(build_runtime_summary(session_report({{"journal_records", {journal("cycle_completed", 1, {{"trade_id", "t"}})}}}))
                     ["trades"][0]
                         .contains("active_balance_samples"));
}

TEST(RuntimeSummary, IdentityIsTakenAsPersistedAndOnlyAVerifiedResultIsFinal) {
    const Json identity = {{"trade_id", "t1"}, {"expected_win_balance", 109.2}, {"expected_draw_balance", 100},
                           {"expected_loss_balance", 90}, {"submitted_monotonic", 10.5},
                           {"expected_expiry_monotonic", 70.5}};
    // Differs from `identity` in one number, which is enough for a conflict. The first persisted
    // identity stands, and the later one is listed with its source instead of replacing it or
    // being merged into it.
    Json other = identity;
    other["expected_win_balance"] = 111;
    const struct {
        Json verified;
        Json outcome;
    } verdicts[] = {{true, "win"}, {"true", nullptr}, {1, nullptr}, {false, nullptr}};
    // Only the boolean true confirms an outcome. The text "true" and the number 1 look alike to a
    // lenient reader but must leave the final outcome null, as false does.
    for (const auto& verdict : verdicts) {
        const Json summary = build_runtime_summary(session_report(
            {{"journal_records",
              {journal("trade_submitted", 1,
                       {{"trade_id", "t1"}, {"trade_evidence_snapshot", {{"kept", true}}}, {"submission_monotonic_timestamp", 3}}),
               journal("trade_submitted", 2, {{"submitted_trade_identity", identity}, {"trade_evidence_snapshot", {{"late", true}}}}),
               journal("cycle_completed", 3,
                       {{"submitted_trade_identity", other}, {"outcome", "win"}, {"result_verified", verdict.verified},
                        {"post_expiry_started_monotonic", 72}, {"stop_reason", "target_profit"}, {"closed_card_blocker", nullptr},
                        {"closed_card_attempt_history", {1, 2}}})}}}));
        ASSERT_EQ(summary["trades"].size(), 1u);
        const Json& entry = summary["trades"][0];
        EXPECT_SAME(entry["final_verified_outcome"], verdict.outcome) << verdict.verified;
        EXPECT_SAME(entry["submitted_trade_identity"], identity);
        EXPECT_SAME(entry["identity_availability"], "canonical persisted identity");
        EXPECT_SAME(entry["identity_conflicts"], Json::array({{{"source", "journal_records[2]"}, {"identity", other}}}));
        EXPECT_SAME(entry["legacy_submission_evidence"], parse(R"({"kept": true})"));
        EXPECT_SAME(entry["expected_balances"], parse(R"({"win": 109.2, "draw": 100, "loss": 90})"));
        // The submission time comes from the identity (10.5), not from the first record's
        // timestamp of 3: 70.5 - 10.5 = 60.0 and 72 - 70.5 = 1.5. With the 3 the first delta would
        // be 67.5.
        EXPECT_SAME(entry["timing_deltas_seconds"],
                  parse(R"({"submission_to_expected_expiry": 60.0, "expiry_to_settlement_start": 1.5})"));
        // The null closed_card_blocker is dropped, so the map names just the blockers that hold a
        // value.
        EXPECT_SAME(entry["final_blockers"], parse(R"({"stop_reason": "target_profit"})"));
        EXPECT_SAME(entry["recovery"]["closed_attempt_history_count"], 2);
        EXPECT_TRUE(entry["recovery"]["controller_attempts"].is_null());
    }

    // Without an identity the state's times count, and only finite non-boolean numbers.
    const Json bare = build_runtime_summary(session_report(
        {{"journal_records",
          {journal("cycle_completed", 1,
                   {{"trade_id", "t1"}, {"submission_monotonic_timestamp", 10}, {"expected_expiry_monotonic", 70},
                    {"post_expiry_started_monotonic", true}, {"expected_win_balance", 5}})}}}));
    // 70 - 10 = 60 comes from the record's own fields, as no identity exists. The boolean true
    // must not be read as 1, so the second delta is absent rather than -69.
    EXPECT_SAME(bare["trades"][0]["timing_deltas_seconds"], parse(R"({"submission_to_expected_expiry": 60})"));
    EXPECT_SAME(bare["trades"][0]["identity_availability"], "not persisted");
    EXPECT_TRUE(bare["trades"][0]["submitted_trade_identity"].is_null());
    // Balances that were never recorded stay null beside the known one, and the three keys are
    // present either way.
    EXPECT_SAME(bare["trades"][0]["expected_balances"], parse(R"({"win": 5, "draw": null, "loss": null})"));

    // Numbers as the readers give them (unsigned), and extremes that must not overflow.
    const Json parsed = build_runtime_summary(session_report(
        {{"journal_records",
          {parse(R"({"journal_event": "cycle_completed", "trade_id": "t1", "submission_monotonic_timestamp": 10,
                     "expected_expiry_monotonic": 70, "post_expiry_started_monotonic": 18446744073709551615,
                     "closed_validation_purpose": "loss_confirmation",
                     "closed_validation_page_unavailable_interruptions": 1e300})")}}}));
    // The start time is the largest unsigned 64-bit number, which no signed one can hold. The
    // difference is therefore expected as a floating-point number; integer arithmetic would wrap
    // and give a small or negative delta.
    EXPECT_SAME(parsed["trades"][0]["timing_deltas_seconds"],
                parse(R"({"submission_to_expected_expiry": 60, "expiry_to_settlement_start": 1.8446744073709552e+19})"));
    // 1e300 interruptions still count as one interrupted validation: the tally asks whether the
    // number is positive and never converts it to an integer, where it would not fit.
    EXPECT_SAME(parsed["closed_validations"]["interrupted_by_page_unavailability"], 1);

    // An identity that is present but lacks the submission time must not be completed from the
    // record's timestamp of 10, since that would mix two sources in one delta. The result is no
    // delta at all.
    Json no_time = identity;
    no_time["submitted_monotonic"] = nullptr;
    const Json unknown = build_runtime_summary(session_report(
        {{"journal_records",
          {journal("cycle_completed", 1, {{"submitted_trade_identity", no_time}, {"submission_monotonic_timestamp", 10}})}}}));
    EXPECT_SAME(unknown["trades"][0]["timing_deltas_seconds"], Json::object());
}

// The journal may hold the acquisition as a reference into the attempt history, and an attempt's
// attribution as a reference to the record's own. The state has to read the same whichever form
// was stored.
TEST(RuntimeSummary, AnAcquisitionHeldByReferenceReadsAsTheAttemptItNames) {
    const Json first = {{"attempt", 1}, {"status", "browser_error"}};
    const Json attribution = {{"matched", true}};
    Json newest = {
        {"attempt", 2}, {"status", "acquired"}, {"order_id", "1002"}, {"attribution_snapshot", attribution}};
    Json history = Json::array({first, newest});
    Json held = history;  // as the journal holds it: the attempt's attribution is the record's
    held[1]["attribution_snapshot"] = {{"value_of", "closed_card_attribution"}};
    const struct {
        const char* name;
        Json acquisition;  // as the journal line holds it
        Json state;        // as the trade's state reads it
    } cases[] = {
        {"held whole", newest, newest},
        {"by reference", {{"entry_of", "closed_card_attempt_history"}, {"entry_index", 1}}, newest},
        {"by reference to an earlier one",
         {{"entry_of", "closed_card_attempt_history"}, {"entry_index", 0}},
         first},
        {"a reference past the history",
         {{"entry_of", "closed_card_attempt_history"}, {"entry_index", 5}},
         nullptr},
    };
    for (const auto& c : cases) {
        // Combines each form of the acquisition with both forms of the history. With `held`,
        // reading the second case takes two steps: the acquisition leads to the attempt, and the
        // attempt's attribution leads to the record's.
        for (const Json& stored : {history, held}) {
            const Json summary = build_runtime_summary(
                session_report({{"journal_records",
                                 {journal("cycle_completed", 1,
                                          {{"trade_id", "t1"},
                                           {"closed_card_acquisition", c.acquisition},
                                           {"closed_card_attribution", attribution},
                                           {"closed_card_attempt_history", stored}})}}}));
            ASSERT_EQ(summary["trades"].size(), 1u) << c.name;
            const Json& state = summary["trades"][0]["state"];
            EXPECT_SAME(state["closed_card_acquisition"], c.state) << c.name;
            EXPECT_SAME(state["closed_card_attempt_history"], history) << c.name;
            EXPECT_SAME(summary["trades"][0]["recovery"]["closed_attempt_history_count"], 2) << c.name;
        }
    }
}

// `value` with every "$ref" pointer of the summary replaced by the node it names.
Json pointers_followed(const Json& summary, const Json& value) {
    if (value.is_object() && value.size() == 1 && value.contains("$ref")) {
        // Drops the "#", because Json::json_pointer expects the part that starts with "/". A
        // pointer that names nothing makes at() throw and so fails the test.
        const std::string pointer = value["$ref"].get<std::string>().substr(1);
        return pointers_followed(summary, summary.at(Json::json_pointer(pointer)));
    }
    if (!value.is_structured()) return value;
    Json copy = value;
    // Visits array items and object values alike, and follows pointers that lie inside a node
    // already reached through another one.
    for (auto& item : copy) item = pointers_followed(summary, item);
    return copy;
}

// A short line can stand for a huge state when many attempts refer to one value. The test runs
// once well below the budget and once just above it, and checks that only the history gives way.
TEST(RuntimeSummary, ManyReferencesToOneLargeValueAreNotMultiplied) {
    // Each reference read through is a copy of its value: past the budget the history stays as
    // the line holds it, and the summary says so.
    const Json attribution = {{"blob", std::string(64 << 10, 'x')}};
    const Json reference = {{"value_of", "closed_card_attribution"}};
    const std::size_t value_bytes = json_line(attribution).size();
    // The smallest number of references that passes the budget. One value takes slightly more than
    // 65536 bytes, so 255 copies fit into the 16777216 allowed and `over` is 256.
    const std::size_t over = MAX_RESOLVED_REFERENCE_BYTES / value_bytes + 1;
    for (const std::size_t references : {std::size_t{2}, over}) {
        SCOPED_TRACE(references);
        // `held` is the history as the line stores it and `read` the same history with the values
        // filled in. Which of the two the state must equal depends on the budget.
        Json held = Json::array();
        Json read = Json::array();
        for (std::size_t i = 0; i < references; ++i) {
            held.push_back({{"attempt", i}, {"attribution_snapshot", reference}});
            read.push_back({{"attempt", i}, {"attribution_snapshot", attribution}});
        }
        const Json record = journal("cycle_completed", 1,
                                    {{"trade_id", "t1"},
                                     {"closed_card_acquisition",
                                      {{"entry_of", "closed_card_attempt_history"}, {"entry_index", references - 1}}},
                                     {"closed_card_attribution", attribution},
                                     {"closed_card_attempt_history", held}});
        // The cost is what the copies would add, references times the size of the value, and not
        // the length of the line. Two references come to about 128 KiB.
        EXPECT_EQ(closed_card_attempt_history_reference_bytes(record), references * value_bytes);
        const Json summary = build_runtime_summary(session_report({{"journal_records", {record}}}));
        ASSERT_EQ(summary["trades"].size(), 1u);
        const Json& state = summary["trades"][0]["state"];
        // The acquisition is one entry, read through either way.
        EXPECT_SAME(pointers_followed(summary, state["closed_card_acquisition"]), read.back());
        const bool refused = references * value_bytes > MAX_RESOLVED_REFERENCE_BYTES;
        // Guards the test itself: the first size must fall within the budget and the second beyond
        // it, or one branch would go unchecked.
        EXPECT_EQ(refused, references == over);
        // Pointers are followed first, because a value this large that repeats in the entry may
        // stand as "$ref". When refused, the history must still show its stored references and not
        // a partly expanded mix.
        EXPECT_SAME(pointers_followed(summary, state["closed_card_attempt_history"]), refused ? held : read);
        EXPECT_SAME(summary["trades"][0]["recovery"]["closed_attempt_history_count"], references);
        const std::string warning = "journal_records[0]: closed_card_attempt_history kept with its references";
        bool warned = false;
        // rfind with position 0 asks whether the text starts with the warning, so the rest of its
        // wording is free to change.
        for (const Json& each : summary["warnings"]) warned |= each.get<std::string>().rfind(warning, 0) == 0;
        EXPECT_EQ(warned, refused);
    }
}

// The journal and the log interleave by time: placement at 1, validation start at 2, decision at
// 3, completion at 4 and validation end at 5. Each lifecycle step holds what changed against the
// state before it, while "state" holds the final values in full.
TEST(RuntimeSummary, LifecycleStatePatchesAndSessionStateTransitions) {
    const Json summary = build_runtime_summary(session_report(
        {{"journal_records",
          {journal("trade_submitted", 1, {{"trade_id", "t1"}, {"action", "wait"}, {"settlement_freshness", {{"epoch", 1}, {"owner", "a"}}}}),
           journal("cycle_completed", 4, {{"trade_id", "t1"}, {"action", "continue"}, {"settlement_freshness", {{"epoch", 2}}},
                                          {"post_placement_balance_readings", {1, 2, 3}}, {"not_state", 1}})}},
         {"operational_events",
          {event("closed_validation_started", 2, {{"trade_id", "t1"}, {"purpose", "evidence_recovery"},
                                                  {"snapshot", {{"session_state", "active"}, {"balance", 100}}}}),
           event("settlement_validation_decision", 3, {{"trade_id", "t1"}, {"decision", "wait"}, {"snapshot", {{"balance", 100}}}}),
           event("closed_validation_completed", 5, {{"trade_id", "t1"}, {"snapshot", {{"session_state", "ending"}, {"balance", 100}}}})}}}));
    const Json& entry = summary["trades"][0];
    const Json& lifecycle = entry["lifecycle"];
    ASSERT_EQ(lifecycle.size(), 5u);
    EXPECT_SAME(lifecycle[0]["changes"], parse(R"({"action": "wait", "journal_event": "trade_submitted",
                                                 "settlement_freshness": {"epoch": 1, "owner": "a"}})"));
    // The event's purpose and its type are turned into the trade's validation fields: a start sets
    // the status to "active", and the later completion changes just that status.
    EXPECT_SAME(lifecycle[1]["changes"], parse(R"({"closed_validation_purpose": "evidence_recovery",
                                                 "closed_validation_status": "active"})"));
    // The snapshot is taken out of the decision, since balance and session state belong to the
    // session's own transitions.
    EXPECT_SAME(lifecycle[2]["changes"], parse(R"({"settlement_validation": {"trade_id": "t1", "decision": "wait"}})"));
    EXPECT_SAME(lifecycle[3]["event"], "cycle_completed");
    EXPECT_SAME(lifecycle[3]["timestamp"], at(4));
    // A changed map is stored as a difference. Going from epoch 1 with owner "a" to epoch 2 alone
    // records the new epoch and names "owner" as removed; without removed_keys, replaying the
    // patches would keep the old owner.
    EXPECT_SAME(lifecycle[3]["changes"]["settlement_freshness"],
              parse(R"({"object_changes": {"epoch": 2}, "removed_keys": ["owner"]})"));
    // The list of readings becomes a summary with its count, here 3, instead of the values
    // themselves.
    EXPECT_SAME(lifecycle[3]["changes"]["post_placement_balance_readings"]["sample_count"], 3);
    EXPECT_FALSE(lifecycle[3]["changes"].contains("not_state"));
    EXPECT_SAME(lifecycle[4]["changes"], parse(R"({"closed_validation_status": "completed"})"));
    // The final state carries every field seen, with its latest value.
    EXPECT_SAME(entry["state"]["settlement_freshness"], parse(R"({"epoch": 2})"));
    // The closing event names no purpose, and that absence does not erase the one set when the
    // validation started.
    EXPECT_SAME(entry["state"]["closed_validation_purpose"], "evidence_recovery");
    EXPECT_SAME(entry["events"][0]["detail"], parse(R"({"purpose": "evidence_recovery"})"));

    // Three events carry a snapshot but two transitions result. The one at second 3 repeats the
    // balance of 100 and lacks session_state, and a missing field is no change. The last lists
    // session_state alone because the balance is still 100.
    EXPECT_SAME(summary["session_state_transitions"],
              parse(R"([{"timestamp": ")" + at(2) + R"(", "source": "operational_events[0]",
                         "changes": {"session_state": "active", "balance": 100}},
                        {"timestamp": ")" + at(5) + R"(", "source": "operational_events[2]",
                         "changes": {"session_state": "ending"}}])"));
    // The end event counts as a successful evidence recovery through the purpose remembered from
    // the start.
    EXPECT_SAME(summary["closed_validations"],
              parse(R"({"total": 1, "loss_confirmations": 0, "draw_confirmations": 0, "evidence_recoveries": 1,
                        "evidence_recoveries_succeeded": 1, "evidence_recoveries_exhausted": 0,
                        "interrupted_by_page_unavailability": 0})"));
}

TEST(RuntimeSummary, ClosedValidationAndPageUnavailableTallies) {
    // The filler makes the map large enough to be shared by pointer within trade d, and the
    // incident id of d's events is found just in this map.
    const Json recovery = {{"incident_id", 7}, {"state", "recovering"}, {"filler", big_text('r')}};
    const Json summary = build_runtime_summary(session_report(
        {{"journal_records",
          {journal("cycle_completed", 1, {{"trade_id", "a"}, {"closed_validation_purpose", "loss_confirmation"},
                                          {"closed_validation_page_unavailable_interruptions", 1.0}}),
           journal("cycle_completed", 1, {{"trade_id", "b"}, {"closed_validation_purpose", "draw_confirmation"},
                                          {"closed_validation_page_unavailable_interruptions", true}}),
           journal("cycle_completed", 1, {{"trade_id", "c"}, {"closed_validation_purpose", "unknown"}})}},
         {"operational_events",
          {event("closed_validation_started", 2, {{"trade_id", "d"}, {"purpose", "evidence_recovery"}}),
           event("closed_validation_suspended_page_unavailable", 3, {{"trade_id", "d"}}),
           event("closed_validation_exhausted", 4, {{"trade_id", "d"}}),
           // Incident 7 at session level and in trade d; its recovery map repeats, so it is shared.
           event("page_unavailable_confirmed", 5, {{"incident_id", 7}, {"recovery", recovery}}),
           event("page_availability_check_performed", 6, {{"incident_id", 7}, {"status", "stale"}}),
           event("page_availability_check_performed", 7, {{"incident_id", 7}, {"status", "stale"}}),
           event("page_unavailable_refresh_attempted", 8, {{"trade_id", "d"}, {"recovery", recovery}}),
           event("page_unavailable_refresh_attempted", 9, {{"trade_id", "d"}, {"recovery", recovery}, {"again", 1}}),
           event("page_unavailable_restored", 10, {{"trade_id", "d"}, {"recovery", recovery}, {"source", "x"}}),
           event("page_unavailable_confirmed", 11, {{"incident_id", "8"}}),
           event("page_unavailable_recovery_exhausted", 12, {{"incident_id", "8"}}),
           event("page_unavailable_pause_entered", 13, {{"incident_id", 0}}),
           event("varnix_refresh_started", 14, {{"incident_id", 9}})}}}));
    // The total of 3 is a, b and d; the purpose "unknown" of c does not count. The interrupted
    // ones are a, through the number 1.0, and d, through its suspension event. The boolean true of
    // b is no number and adds nothing.
    EXPECT_SAME(summary["closed_validations"],
              parse(R"({"total": 3, "loss_confirmations": 1, "draw_confirmations": 1, "evidence_recoveries": 1,
                        "evidence_recoveries_succeeded": 0, "evidence_recoveries_exhausted": 1,
                        "interrupted_by_page_unavailability": 2})"));
    // Incidents are distinct ids, here 7 and "8"; the pause with id 0 and the refresh start with
    // id 9 add none. The two equal checks form one run but count twice, and the two refreshes are
    // the attempts in trade d, not the started event.
    EXPECT_SAME(summary["page_unavailable_recovery"],
              parse(R"({"incidents": 2, "restored": 1, "exhausted": 1, "availability_checks": 2,
                        "controlled_refreshes": 2})"));
    // The tallies read what the pointers stand for.
    const Json& d = *entry_of(summary, "d");
    // Confirms that sharing really happened in d. Otherwise the restored incident would have been
    // counted from a map written in full, and the tally's reading through pointers would go
    // untested.
    EXPECT_TRUE(d["events"].back()["detail"]["recovery"].contains("$ref"));
    EXPECT_GT(check_pointers(summary, summary, "#"), 0u);
}

TEST(RuntimeSummary, LargeRepeatedEvidenceIsSharedWithinOneTradeOnly) {
    const Json evidence = {{"card", big_text('c')}, {"balance", 100.5}};
    const auto trade = [&](const std::string& id, int second) {
        // The null in the middle record is needed: the evidence goes away and comes back, so it is
        // a change in the first and third steps. Without it the third record would change nothing
        // about the evidence and hold no pointer.
        return Json::array({journal("trade_submitted", second,
                                    {{"trade_id", id}, {"action", "wait"}, {"closed_card_evidence", evidence}}),
                            journal("trade_submitted", second + 1, {{"trade_id", id}, {"closed_card_evidence", nullptr}}),
                            journal("cycle_completed", second + 2, {{"trade_id", id}, {"closed_card_evidence", evidence}})});
    };
    Json records = trade("t1", 1);
    for (const Json& record : trade("t2", 10)) records.push_back(record);
    const Json summary = build_runtime_summary(session_report({{"journal_records", records}}));
    for (std::size_t i = 0; i < 2; ++i) {
        const Json& entry = summary["trades"][i];
        EXPECT_SAME(entry["state"]["closed_card_evidence"], evidence);
        // The full value stays in the state and the steps point to it, with the entry's own
        // position in the path. The outer parentheses keep the macro from splitting the
        // initialiser at its commas.
        EXPECT_SAME(entry["lifecycle"][0]["changes"]["closed_card_evidence"],
                  (Json{{"$ref", "#/trades/" + std::to_string(i) + "/state/closed_card_evidence"}}));
        EXPECT_SAME(entry["lifecycle"][2]["changes"]["closed_card_evidence"], entry["lifecycle"][0]["changes"]["closed_card_evidence"]);
    }
    // Written and read back, every pointer resolves inside its own trade.
    const Json written = parse(dump_json(summary, {std::nullopt, true, ",", ":"}));
    // Two steps in each of two trades give four pointers. The evidence of t2 equals that of t1,
    // yet t2 keeps its own full copy, so an entry can be read without the others.
    EXPECT_SAME(check_pointers(written, written, "#"), 4u);
}

// ---- the whole runtime ----

Json session_full_report(const std::string& id, const Json& run_id, int sequence, Json records) {
    // journal() stamps "s1" on its records. They must carry the id of the report that holds them,
    // or the summary would exclude them as another session's.
    for (Json& record : records) record["trade_session_id"] = id;
    return {{"report_kind", "historical_session"},
            {"evidence_scope", "trade_session"},
            {"report_metadata",
             {{"session_id", id}, {"trade_session_id", id}, {"runtime_id", "r1"}, {"session_run_id", run_id},
              {"session_run_sequence", sequence}}},
            {"journal_records", records}};
}

// Finished trades reach the sink in the order they finished, each once; a sink's failure ends the
// summary with that failure, and no trade after it is handed over.
TEST(RuntimeSummary, TradesReachTheSinkInOrderAndItsFailureEndsTheSummary) {
    class Held final : public SessionRecords {
    public:
        explicit Held(Json report) : report_(std::move(report)) {}
        const Json& head() const override { return report_; }
        Shape shape(std::string_view name) const override {
            const auto list = report_.find(std::string(name));
            if (list == report_.end()) return {};
            return {true, list->is_array(), list->is_array() ? list->size() : 0};
        }
        // Returns the item held in the report and leaves the storage argument unused. The
        // reference stays valid as long as this object, because the report never changes after
        // construction.
        const Json& item(std::string_view name, std::size_t i, Json&) const override {
            return report_[std::string(name)][i];
        }

    private:
        // release() keeps its default of doing nothing, so the records stay readable and the same
        // object can be summarised a second time below.
        Json report_;
    };
    Json records = Json::array();
    for (int t = 1; t <= 6; ++t) {
        records.push_back(journal("cycle_completed", t, {{"trade_id", "t" + std::to_string(t)}, {"cycle_index", t}}));
    }
    Held held(session_report({{"journal_records", records}}));
    std::vector<std::string> seen;
    // The position is the entry's place in the summary's trade order. With one completion per
    // trade the entries finish in that same order, so positions 0 to 5 arrive in sequence.
    const Json summary = _summarise_session(held, [&](std::size_t position, Json&& entry) {
        seen.push_back(std::to_string(position) + ":" + entry["trade_id"].get<std::string>());
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"0:t1", "1:t2", "2:t3", "3:t4", "4:t5", "5:t6"}));
    // The count covers the entries handed to the sink, although the summary itself does not hold
    // them.
    EXPECT_EQ(summary["coverage"]["trade_or_cycle_count"], 6);

    seen.clear();
    EXPECT_THROW(_summarise_session(held,
                                    [&](std::size_t position, Json&& entry) {
                                        // Throws before noting the entry, so t3 must be missing
                                        // from `seen`. Had the summary gone on after the failure,
                                        // "3:t4" and later ones would appear. The exception has to
                                        // come out with its own type.
                                        if (position == 2) throw std::runtime_error("no room for the trade");
                                        seen.push_back(std::to_string(position) + ":" +
                                                       entry["trade_id"].get<std::string>());
                                    }),
                 std::runtime_error);
    EXPECT_EQ(seen, (std::vector<std::string>{"0:t1", "1:t2"}));
}

// Sessions s1 and s2 share a run, s3 has none, and s3 alone holds evidence large enough for
// pointers. The runtime's own lists mix records of known sessions with two that belong to none.
TEST(WholeRuntimeSummary, SessionsRunGroupsRuntimeEventsAndPrefixedPointers) {
    const Json evidence = {{"card", big_text('e')}};
    const Json shared_trade = Json::array(
        {journal("trade_submitted", 1, {{"trade_id", "t1"}, {"action", "wait"}, {"closed_card_evidence", evidence}}),
         journal("cycle_completed", 2, {{"trade_id", "t1"}, {"closed_card_evidence", nullptr}}),
         journal("cycle_completed", 3, {{"trade_id", "t1"}, {"closed_card_evidence", evidence}})});
    Json incident_event = event("page_unavailable_restored", 4, {{"incident_id", 1}});
    Json third = session_full_report("s3", nullptr, 1, shared_trade);
    // session_full_report restamps just the journal records it is given, so this event needs its
    // session set by hand. It is then used twice: in s3's own report and in the runtime's list.
    incident_event["trade_session_id"] = "s3";
    third["operational_events"] = Json::array({incident_event});
    Json runtime_incident = event("page_unavailable_confirmed", 0, {{"incident_id", 1}});
    // With a null session this event belongs to the runtime. It names incident 1, the same id as
    // the event in s3.
    runtime_incident["trade_session_id"] = nullptr;
    Json unknown_session = journal("session_ended", 9, {{"trade_session_id", "gone"}});
    Json report = {
        {"evidence_scope", "runtime"},
        {"report_kind", "runtime"},
        {"identity_semantics", "explicit_runtime_trade_session"},
        {"report_generated_at", "2026-03-01T09:00:00+00:00"},
        {"report_metadata", {{"runtime_id", "r1"}, {"session_id", nullptr}}},
        {"trade_sessions",
         {session_full_report("s1", "run-a", 1, Json::array({journal("cycle_completed", 1, {{"trade_id", "t1"}})})),
          session_full_report("s2", "run-a", 2, Json::array({journal("cycle_completed", 1, {{"trade_id", "t1"}})})),
          third}},
        {"journal_records", {journal("session_started", 0, {{"trade_session_id", "s1"}}), unknown_session}},
        {"operational_events", {runtime_incident, incident_event}}};
    const Json summary = build_runtime_summary(report);
    EXPECT_SAME(summary["report_schema_version"], 2);
    EXPECT_SAME(summary["evidence_scope"], "runtime");
    EXPECT_SAME(summary["identity_semantics"], "explicit_runtime_trade_session");
    // s3 has a null session_run_id and so appears in no group, though it is still among the trade
    // sessions. Members are listed by their sequence in the run.
    EXPECT_SAME(summary["session_runs"],
              parse(R"([{"runtime_id": "r1", "session_run_id": "run-a",
                         "trade_sessions": [{"trade_session_id": "s1", "session_run_sequence": 1},
                                            {"trade_session_id": "s2", "session_run_sequence": 2}]}])"));
    ASSERT_EQ(summary["trade_sessions"].size(), 3u);
    EXPECT_SAME(summary["trade_sessions"][2]["forensic_evidence"]["source_scope"], "/trade_sessions/2");
    // Before nesting the pointer read "#/trades/0/...". Unless it were prefixed with the session's
    // position it would lead nowhere from the root of this file.
    EXPECT_SAME(summary["trade_sessions"][2]["trades"][0]["lifecycle"][0]["changes"]["closed_card_evidence"],
              (Json{{"$ref", "#/trade_sessions/2/trades/0/state/closed_card_evidence"}}));
    // The same trade id t1 occurs in each of the three sessions and counts three times, because
    // ids are not matched across sessions.
    EXPECT_SAME(summary["coverage"], parse(R"({"trade_session_count": 3, "trade_or_cycle_count": 3})"));
    // Tallies are summed over the session summaries and the runtime events, so incident 1 counts
    // once for s3 and once for the runtime.
    EXPECT_SAME(summary["page_unavailable_recovery"]["incidents"], 2);
    EXPECT_SAME(summary["page_unavailable_recovery"]["restored"], 1);
    EXPECT_SAME(summary["forensic_evidence"], parse(R"({"available_via": "varnix-evidence --scope runtime --level full"})"));

    // The runtime's own records: those of no session of the runtime, an unknown session's included.
    const Json& runtime_events = summary["runtime_events"];
    EXPECT_SAME(runtime_events["evidence_scope"], "runtime_events");
    // One journal record and one event remain. The start record of s1 and the event of s3 belong
    // to known sessions and are left to those, which keeps them from being counted twice.
    EXPECT_SAME(runtime_events["forensic_evidence"]["source_scope"], "/runtime_events");
    EXPECT_SAME(runtime_events["coverage"]["input_records_by_source"],
              parse(R"({"journal_records": 1, "backup_records": 0, "operational_events": 1, "diagnostic_records": 0})"));
    EXPECT_TRUE(runtime_events["report_kind"].is_null());
    EXPECT_TRUE(runtime_events["session_totals"].is_null());
    EXPECT_SAME(runtime_events["session_start"], Json::object());
    // The record of the unknown session "gone" is taken in without the "excluded another session"
    // warning that a session report would give.
    EXPECT_SAME(runtime_events["warnings"], Json::array());

    const Json written = parse(dump_json(summary, {std::nullopt, true, ",", ":"}));
    // Both pointers come from s3, where the evidence appears in the first and third lifecycle
    // steps.
    EXPECT_SAME(check_pointers(written, written, "#"), 2u);
}

TEST(WholeRuntimeSummary, ARuntimeWithoutSessionsSummarisesItsRecordsAsRuntimeEvents) {
    const Json summary = build_runtime_summary(
        {{"evidence_scope", "runtime"}, {"operational_events", {event("runtime_started", 0, {{"note", 1}})}}});
    // The event names session "s1", but the report lists no sessions, so that id is unknown here
    // and the event falls to the runtime.
    EXPECT_SAME(summary["trade_sessions"], Json::array());
    EXPECT_SAME(summary["session_runs"], Json::array());
    EXPECT_SAME(summary["coverage"], parse(R"({"trade_session_count": 0, "trade_or_cycle_count": 0})"));
    EXPECT_SAME(summary["runtime_events"]["session_events"][0]["event"], "runtime_started");
    EXPECT_TRUE(summary["identity_semantics"].is_null());
    EXPECT_TRUE(summary["report_metadata"].is_null());
    EXPECT_SAME(summary["closed_validations"]["total"], 0);
}

// The prefix goes on texts that start with "#/". The text "other" and the number 3 stay as they
// are, while a "$ref" beside other members is rewritten too and the walk goes on into those
// members.
TEST(WholeRuntimeSummary, PrefixingRewritesOnlyLocalPointers) {
    Json value = parse(R"({"a": {"$ref": "#/trades/0/state"}, "b": [{"$ref": "other"}, {"$ref": 3}],
                           "c": {"$ref": "#/x", "d": {"$ref": "#/y"}}})");
    _prefix_references(value, "/trade_sessions/1");
    EXPECT_SAME(value, parse(R"({"a": {"$ref": "#/trade_sessions/1/trades/0/state"}, "b": [{"$ref": "other"}, {"$ref": 3}],
                               "c": {"$ref": "#/trade_sessions/1/x", "d": {"$ref": "#/trade_sessions/1/y"}}})"));
}


// ---- a persisted run, summarised as a developer runs the tool ----

class PersistedRun {
public:
    // Keeps a reference to the data folder, so the folder must outlive this object. The window's
    // attributes are what the logger is given to describe the session with each event.
    explicit PersistedRun(const evidence_test::DataFolder& data) : data_(data) {
        window_.attributes = {{"trade_session_id", session}, {"session_state", "active"}, {"balance", 100.0},
                              {"trade_capital", 50.0},        {"bot_plan", "sova"},         {"is_running", true}};
    }

    void journal(const std::string& event, Json extra) {
        // Stamps the run on each record after the test's own fields, so these two values win over
        // any the caller passes.
        extra.update({{"session_run_id", "run-1"}, {"session_run_sequence", 1}});
        const Json record = evidence_test::journal_record(event, session, runtime, utc_now_iso(), std::move(extra));
        data_.journal(record);
        // The copy kept here is what backup() writes later, so the backup holds exactly the
        // records journalled up to that call.
        journal_.push_back(record);
    }
    void event(const std::string& type, const std::string& phase, Json data, const std::string& level = "INFO") {
        // Goes through the program's own logger instead of writing lines by hand, so the events
        // reach the evidence reader in the form the running program gives them.
        log_trade_session_event(window_, type, phase, data, level, data_.log_path(),
                                {{"runtime_id", runtime}, {"runtime_started_at", "2026-03-01T07:00:00+00:00"}});
    }
    void backup() const { data_.backup(session, journal_); }

    const std::string session = evidence_test::hex_id('a');
    const std::string runtime = "rt-1";
    LoggedWindowRecord window_;

private:
    const evidence_test::DataFolder& data_;
    Json journal_ = Json::array();
};

// One trade in flight through a page-unavailability incident: the Closed validation is suspended,
// the page is checked twice, refreshed once, restored and requalified, and the loss is confirmed.
void page_unavailable_run(PersistedRun& run) {
    // The controller reads time from this variable, so the run moves through its waits without
    // sleeping. It is captured by reference and declared first, so it outlives the controller.
    double clock = 1000.0;
    PageUnavailableRecoveryController controller(DEFAULT_PAGE_UNAVAILABLE_RECOVERY_POLICY, [&clock] { return clock; });
    // The numbers agree with each other: a balance of 100 with stake 1 and payout 0.92 gives
    // 100.92 on a win, 100 on a draw and 99 on a loss. The expiry lies 60 seconds after the
    // submission at 940, where the clock above starts.
    const Json identity = {{"trade_id", "T-1"}, {"stake", 1.0}, {"direction", "call"}, {"payout", 0.92},
                           {"expiry", "00:01:00"}, {"expected_win_balance", 100.92}, {"expected_draw_balance", 100.0},
                           {"expected_loss_balance", 99.0}, {"submitted_monotonic", 940.0},
                           {"expected_expiry_monotonic", 1000.0}};
    const Json owner = {{"trade_id", "T-1"}, {"cycle_index", 1}};
    const Json unavailable = {{"status", "target_application_unavailable"}, {"reason", "trade panel missing"},
                              {"browser_reachable", true}, {"strong_evidence", true}};

    run.journal("session_started", {{"balance", 100.0}, {"trade_capital", 50.0}, {"bot_plan", "sova"}});
    run.journal("trade_submitted", {{"trade_id", "T-1"}, {"cycle_index", 1}, {"submitted_trade_identity", identity},
                                    {"action", "wait"}, {"pre_trade_balance", 100.0},
                                    {"post_placement_balance_readings", {99.0, 99.0, 99.0}}});
    // Three readings with equal balance and source; only the last has a later observed_at. The
    // test below expects no transition from them, so a new observation time alone is no change.
    for (const char* at : {"2026-03-01T08:00:10+00:00", "2026-03-01T08:00:10+00:00", "2026-03-01T08:00:40+00:00"}) {
        run.event("balance_observed_during_trade", "wait_for_close_window",
                  {{"trade_id", "T-1"}, {"observation", {{"balance", 99.0}, {"source", "finance_row"}, {"observed_at", at}}}});
    }
    run.event("closed_validation_started", "result_recovery", {{"trade_id", "T-1"}, {"purpose", "loss_confirmation"}});
    const Json confirmed = controller.confirm("pu-1", owner);
    for (const char* type : {"page_unavailable_confirmed", "page_unavailable_recovery_started"}) {
        run.event(type, "page_unavailable_recovery",
                  {{"incident_id", "pu-1"}, {"owner", owner}, {"probes", {unavailable, unavailable}}, {"recovery", confirmed}},
                  "WARNING");
    }
    run.event("closed_validation_suspended_page_unavailable", "result_recovery",
              {{"trade_id", "T-1"}, {"purpose", "loss_confirmation"}, {"active_elapsed_seconds", 4.0},
               {"remaining_seconds", 11.0}, {"resolution_attempts", 1}, {"closed_refresh_attempts", 0}},
              "WARNING");
    for (int check = 0; check < 2; ++check) {
        clock += 30.0;
        // The controller is told of the probe before the event is logged, and the clock has moved
        // 30 seconds by then, so the two checks happen at 1030 and 1060.
        controller.record_probe(unavailable);
        run.event("page_availability_check_performed", "page_unavailable_recovery",
                  {{"incident_id", "pu-1"}, {"status", "target_application_unavailable"}, {"reason", "trade panel missing"},
                   {"final", false}},
                  "WARNING");
    }
    clock += 60.0;
    run.event("varnix_refresh_started", "page_unavailable_recovery", {{"reason", "target_application_unavailable"}});
    // Taken before the restoration probe, so the refresh event logged below shows the state right
    // after the refresh and not the restored one.
    const Json refreshed = controller.record_refresh();
    const Json available = {{"status", "available"}, {"reason", nullptr}, {"browser_reachable", true}};
    const Json restored = controller.record_restoration_probe(available);
    run.event("page_unavailable_refresh_attempted", "page_unavailable_recovery",
              {{"incident_id", "pu-1"}, {"page_ready", true}, {"post_refresh_probe", available},
               {"stabilization", {{"probes", {available}}}}, {"recovery", refreshed}});
    run.event("page_unavailable_restored", "page_unavailable_recovery",
              {{"incident_id", "pu-1"}, {"source", "scheduled_recovery_refresh"}});
    run.event("page_requalification_started", "page_unavailable_recovery", {{"incident_id", "pu-1"}});
    // Requalification follows the restoration probe and comes before complete(), whose result is
    // the final recovery state. Both the completion event and the cycle record carry that result.
    controller.begin_requalification();
    const Json requalified = controller.complete();
    run.event("page_requalification_completed", "page_unavailable_recovery",
              {{"incident_id", "pu-1"}, {"recovery", requalified}});
    // The validation resumes with the 11.0 seconds it had left when it was suspended; the time of
    // the incident is not charged to it.
    run.event("closed_validation_resumed", "result_recovery",
              {{"trade_id", "T-1"}, {"purpose", "loss_confirmation"}, {"remaining_seconds", 11.0}});
    run.event("closed_validation_completed", "result_recovery",
              {{"trade_id", "T-1"}, {"purpose", "loss_confirmation"}, {"active_elapsed_seconds", 6.5}});
    // The settlement started at 1001.5 against an expected expiry of 1000.0, which gives the 1.5
    // seconds checked in the summary.
    run.journal("cycle_completed",
                {{"trade_id", "T-1"}, {"cycle_index", 1}, {"submitted_trade_identity", identity}, {"outcome", "loss"},
                 {"result_verified", true}, {"profit", -1.0}, {"balance", 99.0}, {"post_expiry_started_monotonic", 1001.5},
                 {"closed_validation_purpose", "loss_confirmation"}, {"closed_validation_status", "completed"},
                 {"closed_validation_page_unavailable_interruptions", 1}, {"page_unavailable_recovery", requalified}});
    run.journal("session_ended", {{"stop_reason", "user_stopped"}, {"balance", 99.0}});
    // Has to come last, so that the backup repeats all four journal records.
    run.backup();
}

TEST(SummaryOfAPersistedRun, APageUnavailableIncidentWithATradeInFlight) {
    evidence_test::DataFolder data;
    PersistedRun run(data);
    page_unavailable_run(run);
    // The outputs go to a directory fixed at build time and not into the run's data folder, so
    // that full reports and summaries can be compared by eye afterwards.
    const fs::path kept = fs::path(VARNIX_EVIDENCE_KEEP_DIR) / "page_unavailable_run";
    fs::create_directories(kept);
    const std::string root = data.root().string();

    // The full reports and their summaries side by side, summaries through the tool.
    RuntimeEvidenceRequest full;
    // One request serves both full reports; between the calls just the scope and the output path
    // change.
    full.storage_root = data.root();
    full.scope = "latest_session";
    full.output = kept / "latest_session_runtime_evidence.json";
    generate_runtime_evidence(full);
    full.scope = "runtime";
    full.output = kept / "latest_runtime_evidence.json";
    generate_runtime_evidence(full);
    for (const auto& [scope, name] : {std::pair{"latest_session", "latest_session_runtime_summary.json"},
                                      std::pair{"runtime", "latest_runtime_summary.json"}}) {
        const evidence_test::ToolRun tool = evidence_test::run_tool({"--scope", scope, "--level", "summary", "--storage-root", root, "--output",
                                       (kept / name).string()},
                                      data.out("tool"));
        // Stops the test here, since the lines below read the files that the tool should have
        // written.
        ASSERT_EQ(tool.exit_code, 0) << tool.err;
    }

    const std::string session_text = evidence_test::read_bytes(kept / "latest_session_runtime_summary.json");
    // The first newline is also the last character. A text without any newline fails as well,
    // because find then gives npos.
    EXPECT_EQ(session_text.find("\n"), session_text.size() - 1);  // compact: one line
    const Json summary = parse(session_text);
    EXPECT_EQ(summary["evidence_level"], "summary");
    EXPECT_EQ(summary["report_kind"], "latest_session");
    EXPECT_SAME(summary["page_unavailable_recovery"],
                parse(R"({"incidents": 1, "restored": 1, "exhausted": 0, "availability_checks": 2,
                          "controlled_refreshes": 1})"));
    EXPECT_SAME(summary["closed_validations"],
                parse(R"({"total": 1, "loss_confirmations": 1, "draw_confirmations": 0, "evidence_recoveries": 0,
                          "evidence_recoveries_succeeded": 0, "evidence_recoveries_exhausted": 0,
                          "interrupted_by_page_unavailability": 1})"));
    ASSERT_EQ(summary["trades"].size(), 1u);
    const Json& trade = summary["trades"][0];
    EXPECT_EQ(trade["trade_id"], "T-1");
    EXPECT_EQ(trade["final_verified_outcome"], "loss");
    EXPECT_EQ(trade["identity_availability"], "canonical persisted identity");
    EXPECT_SAME(trade["timing_deltas_seconds"],
                parse(R"({"submission_to_expected_expiry": 60.0, "expiry_to_settlement_start": 1.5})"));
    EXPECT_EQ(trade["state"]["closed_validation_status"], "completed");
    EXPECT_EQ(trade["active_balance_samples"]["event_count"], 3);
    EXPECT_EQ(trade["active_balance_samples"]["transitions"], Json::array());
    // The journal's copies win over the backup's, which count as duplicates.
    EXPECT_EQ(summary["coverage"]["duplicate_source_records"], 4);
    // With the whole backup counted as duplicates, the rows left are the journal's and the log's,
    // one for each record. Nothing comes from a derived list alone.
    EXPECT_EQ(summary["coverage"]["unique_source_records"], summary["coverage"]["input_records_by_source"]["journal_records"].get<int>() +
                                                                summary["coverage"]["input_records_by_source"]["operational_events"].get<int>());
    EXPECT_EQ(summary["warnings"], Json::array());
    EXPECT_EQ(summary["forensic_evidence"]["available_via"], "varnix-evidence --level full");
    EXPECT_EQ(summary["session_end"]["stop_reason"], "user_stopped");
    EXPECT_GT(check_pointers(summary, summary, "#"), 0u);
    // Compares the sizes of the two files on disk: the summary must be smaller than the full
    // report even for a run with one trade.
    EXPECT_LT(session_text.size(), evidence_test::read_bytes(kept / "latest_session_runtime_evidence.json").size());

    const Json whole = parse(evidence_test::read_bytes(kept / "latest_runtime_summary.json"));
    EXPECT_EQ(whole["report_kind"], "runtime");
    // The runtime has one session and its tallies are sums, so they repeat that session's numbers.
    // A 2 here would mean that the session's records were also taken as the runtime's own.
    EXPECT_EQ(whole["page_unavailable_recovery"]["incidents"], 1);
    EXPECT_EQ(whole["closed_validations"]["interrupted_by_page_unavailability"], 1);
    EXPECT_SAME(whole["session_runs"],
                Json::array({{{"runtime_id", "rt-1"}, {"session_run_id", "run-1"},
                              {"trade_sessions", {{{"trade_session_id", run.session}, {"session_run_sequence", 1}}}}}}));
    EXPECT_EQ(whole["trade_sessions"][0]["trades"][0]["final_verified_outcome"], "loss");
    EXPECT_GT(check_pointers(whole, whole, "#"), 0u);
}

}  // namespace
}  // namespace varnix::evidence
