/*
 * Exercises the bounded comparison store through its public calls, judging it by the JSON it gives
 * back. A typical test builds records with `comparison_with`, passes them to `record`, and checks
 * `snapshot` against the copies `record` returned or against counts worked out by hand. The file
 * form takes one step more: it is written with `json_line`, parsed again, and given to the free
 * functions that resolve part references and rebuild rows, whose result must equal the plain
 * snapshot. Two tests feed those functions hand-made snapshots without a store. No state is shared
 * between tests, so they can run in any order.
 */
#include "observation/price_source_comparison_stream.hpp"
#include "foundation/json_line.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>
#include <thread>

namespace varnix {
namespace {

// A null `source` skips the selection step, and the store then counts the record as "unselected".
// `phase_text` shows only while the record is used directly: `record` overwrites the phase from
// its context, so with a default context even "idle" is counted as "unclassified".
Json comparison_with(const char* source, const char* phase_text = nullptr) {
    Json r = build_price_source_comparison(Json{{"chartPrice", 1.0}, {"chartSymbol", "EURUSD"}}, nullptr);
    if (source)
        r = apply_selected_price(r, {source, source, 1.0, true});
    if (phase_text)
        r["phase"] = phase_text;
    return r;
}

// The sequence numbers of the included records in snapshot order, so one comparison checks both
// which records were kept and that they run oldest to newest.
std::vector<std::int64_t> record_sequences(const Json& snapshot) {
    std::vector<std::int64_t> out;
    for (const auto& r : snapshot["records"]) out.push_back(r["sequence"].get<std::int64_t>());
    return out;
}

// Numbering goes on across evictions and starts again only on reset, so a record's sequence equals
// the number of records stored before it in the session.
TEST(PriceSourceComparisonStream, CapacityDropsOldestAndCountsDiscards) {
    PriceSourceComparisonStream store(2);
    store.reset("S1");
    // Sequences 0, 1 and 2 go into room for two: 0 is dropped, which leaves {1, 2} and one
    // discard.
    for (int i = 0; i < 3; ++i) store.record(comparison_with("chart_quote"));
    const Json s = store.snapshot();
    EXPECT_EQ(record_sequences(s), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(s["discarded_record_count"], 1);
    EXPECT_EQ(s["retained_record_count"], 2);
    EXPECT_EQ(s["session_id"], "S1");

    PriceSourceComparisonStream loaded(100);
    for (int i = 0; i < 1000; ++i) loaded.record(comparison_with("chart_quote"));
    // A limit of 0 includes no records, yet the retained and discarded counts still describe the
    // whole store: 1000 stored less 100 kept is 900 discarded.
    const Json l = loaded.snapshot(0);
    EXPECT_EQ(l["retained_record_count"], 100);
    EXPECT_EQ(l["discarded_record_count"], 900);
    // A limit takes the newest records, so 1 gives sequence 999, while the unlimited snapshot
    // below starts at 900, the oldest still held.
    const Json last = loaded.snapshot(1);
    EXPECT_EQ(record_sequences(last), (std::vector<std::int64_t>{999}));
    EXPECT_EQ(loaded.snapshot()["records"][0]["sequence"], 900);

    loaded.reset("S2");
    EXPECT_EQ(loaded.snapshot()["discarded_record_count"], 0);
    // Null is stored as a gap record, not refused, and uses up a sequence number like any other;
    // after the reset that number is 0.
    EXPECT_EQ(loaded.record(nullptr)["sequence"], 0);

    EXPECT_EQ(PriceSourceComparisonStream().max_records, DEFAULT_MAX_PRICE_SOURCE_COMPARISONS);
    // A capacity below 1 is raised to 1, whereas text that is no integer throws. A snapshot's
    // limit is more lenient: there "abc" counts as 0.
    EXPECT_EQ(PriceSourceComparisonStream(-3).max_records, 1);
    EXPECT_THROW(PriceSourceComparisonStream("abc"), std::invalid_argument);
}

// Records are held in a compact form: what a snapshot gives back must be exactly what was stored,
// and the summary must follow records out of the store as well as in.
TEST(PriceSourceComparisonStream, HeldRecordsComeBackExactlyAndSummaryFollowsEviction) {
    PriceSourceComparisonStream store(3);
    store.reset("S9");
    ComparisonContext context;
    // The records carry the symbol "EURUSD". The mismatch count of 0 below shows that the slash
    // makes no difference to the match.
    context.expected_asset = "EUR/USD";
    context.observation_epoch = 4;
    context.phase = "idle";
    context.read_started_monotonic = 10.0;
    context.read_completed_monotonic = 10.25;
    context.read_started_at = "2026-12-15T19:20:23.123456+00:00";
    std::vector<Json> given;
    // With room for three, the first two of these five are evicted, leaving "pending",
    // "chart_quote" and one unselected record.
    const char* sources[] = {"chart_quote", nullptr, "pending", "chart_quote", nullptr};
    for (const char* source : sources) {
        Json r = comparison_with(source);
        // Nesting, a null and a fraction inside a list give the packed form mixed leaves to
        // restore.
        r["react"]["chart_identity"] = {{"canvas_count", 1}, {"ids", {"a", nullptr, 2.5}}};
        // The returned copy already has its sequence and context, so it is the right thing to
        // compare a held record with; `r` itself lacks them.
        given.push_back(store.record(r, context));
    }
    const Json s = store.snapshot();
    ASSERT_EQ(s["records"].size(), 3u);
    // Comparing the dumped text is stricter than comparing values: 1 and 1.0 are equal as JSON
    // numbers but are written differently. The offset of 2 skips the evicted records.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(s["records"][i].dump(), given[i + 2].dump());
    EXPECT_EQ(s["summary"]["selected_source_counts"],
              (Json{{"chart_quote", 1}, {"pending", 1}, {"unselected", 1}}));
    EXPECT_EQ(s["summary"]["phase_counts"], (Json{{"idle", 3}}));
    EXPECT_EQ(s["summary"]["react_symbol_mismatch_count"], 0);

    // Storing something that is no object after eviction keeps counting right.
    store.record(Json(7));
    // The gap record pushed out the "pending" one. Its key must vanish from the counts, not stay
    // with 0, and the gap counts as unselected, which makes two.
    const Json t = store.snapshot(0);
    EXPECT_EQ(t["summary"]["selected_source_counts"], (Json{{"chart_quote", 1}, {"unselected", 2}}));
    EXPECT_EQ(t["summary"]["read_result_counts"], (Json{{"returned", 2}, {"unavailable", 1}}));
    store.reset("S10");
    EXPECT_EQ(store.snapshot(0)["summary"]["selected_source_counts"], Json::object());
}

// Records large enough that the dropped ones fill the spill file many times over: the file is
// rewritten with the held records only, and every held record still comes back exactly, in order.
TEST(PriceSourceComparisonStream, HeldRecordsSurviveManyEvictionsThroughTheSpillFile) {
    // About 200 KB a record over 120 records makes some 24 MB of leaves, of which the five held
    // ones need about 1 MB.
    PriceSourceComparisonStream store(5);
    store.reset("S3");
    std::vector<Json> given;
    for (int i = 0; i < 120; ++i) {
        Json r = comparison_with(i % 3 == 0 ? "pending" : "chart_quote", i % 2 ? "idle" : "active_trade");
        // Length and letter both vary with `i`, so leaves read from a wrong offset, or from a
        // neighbouring record, cannot pass for the right ones.
        r["pending"]["original_text"] = std::string(200000 + i, static_cast<char>('a' + i % 26));
        given.push_back(store.record(r));
        // Reads held records back midway, so that later writes and evictions follow a read. With a
        // limit of 2 the snapshot holds records 59 and 60, and index 1 is the one just stored.
        if (i == 60) {
            EXPECT_EQ(store.snapshot(2)["records"][1].dump(), given.back().dump());
        }
    }
    const Json s = store.snapshot();
    ASSERT_EQ(s["records"].size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(s["records"][i].dump(), given[115 + i].dump()) << i;
    EXPECT_EQ(s["discarded_record_count"], 115);
    // Records 115 to 119 remain, and of these only 117 is divisible by 3, hence one "pending".
    EXPECT_EQ(s["summary"]["selected_source_counts"], (Json{{"chart_quote", 4}, {"pending", 1}}));
}

TEST(PriceSourceComparisonStream, SnapshotLimits) {
    PriceSourceComparisonStream store;
    for (int i = 0; i < 5; ++i) store.record(comparison_with("chart_quote"));
    struct Case {
        Json limit;
        // The limit as the snapshot reports it, after it has been made a number.
        Json record_limit;
        std::vector<std::int64_t> included;
    };
    // Null stays null and means all records; text that is no number and negative values become 0;
    // "2" is read as 2. A limit above the number held is reported unchanged, so 50 stays 50
    // although only five records are included.
    const Case cases[] = {
        {nullptr, nullptr, {0, 1, 2, 3, 4}},
        {0, 0, {}},
        {"abc", 0, {}},
        {-5, 0, {}},
        {3, 3, {2, 3, 4}},
        {"2", 2, {3, 4}},
        {50, 50, {0, 1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        const Json s = store.snapshot(c.limit);
        SCOPED_TRACE(c.limit.dump());
        EXPECT_EQ(s["record_limit"], c.record_limit);
        EXPECT_EQ(record_sequences(s), c.included);
        EXPECT_EQ(s["chronological_rows"].size(), c.included.size());
        EXPECT_EQ(s["included_record_count"], c.included.size());
        EXPECT_EQ(s["records_truncated"], c.included.size() < 5);
        // The summary covers all five held records, however few the limit includes.
        EXPECT_EQ(s["summary"]["selected_source_counts"]["chart_quote"], 5);
    }
}

// For a file, the records write as the list of them and each row is not written again: its reference
// gives the same rows back.
TEST(PriceSourceComparisonStream, FileFormHoldsEachRecordOnce) {
    // Covers an empty store, a single record with nothing earlier to refer to, and 40 records in
    // room for 25, where the first record written has sequence 15 and not 0.
    for (const int count : {0, 1, 40}) {
        PriceSourceComparisonStream store(25);
        store.reset("S1");
        for (int i = 0; i < count; ++i) store.record(comparison_with(i % 3 ? "chart_quote" : nullptr, "idle"));
        for (const Json& limit : {Json(nullptr), Json(3)}) {
            SCOPED_TRACE(std::to_string(count) + " " + limit.dump());
            const Json as_file = store.snapshot(limit, true);
            const Json as_values = store.snapshot(limit);
            ASSERT_TRUE(preformatted_json_text(as_file["records"]));
            // Compared as written (sorted keys): the file's text is what a reader gets.
            const Json read_back = Json::parse(json_line(as_file));
            EXPECT_EQ(json_line(price_source_comparison_records(read_back)), json_line(as_values["records"]));
            // Records that hold their parts whole must pass through the reader unchanged, so
            // callers need not know which form they have.
            EXPECT_EQ(json_line(price_source_comparison_records(as_values)), json_line(as_values["records"]));
            // The reader's part, the same for every read here, is held whole by the first record only.
            std::size_t references = 0;
            for (const Json& record : read_back["records"])
                references += record["reader"].contains("same_as_record");
            // With n records the first holds the part and n - 1 refer to it: 40 stored with a
            // limit of 3 gives 2 references. The empty case is split off because 0 - 1 would wrap
            // round in an unsigned type.
            EXPECT_EQ(references, read_back["records"].empty() ? 0 : read_back["records"].size() - 1);
            EXPECT_EQ(json_line(read_back["chronological_rows"]),
                      json_line(price_source_comparison_rows_reference(as_values["records"].size())));
            EXPECT_EQ(json_line(price_source_comparison_rows(read_back)), json_line(as_values["chronological_rows"]));
            EXPECT_EQ(json_line(price_source_comparison_rows(as_values)), json_line(as_values["chronological_rows"]));
            // With the references resolved and the rows removed on both sides, what is left must
            // be equal, so the two forms may differ nowhere else.
            Json without_rows = read_back;
            without_rows["records"] = price_source_comparison_records(read_back);
            Json values_without_rows = as_values;
            without_rows.erase("chronological_rows");
            values_without_rows.erase("chronological_rows");
            EXPECT_EQ(json_line(without_rows), json_line(values_without_rows));
        }
        EXPECT_EQ(json_line(build_price_source_comparison_evidence_snapshot(&store, "S1", nullptr, true)),
                  json_line(store.snapshot(nullptr, true)));
    }
}

TEST(PriceSourceComparisonStream, RowsOfASnapshotInEveryForm) {
    // Goes through text once, so the record is in the state a file's reader would have it in.
    const Json record = Json::parse(json_line(comparison_with("chart_quote", "idle")));
    const Json row = price_source_comparison_row(record);
    struct Case {
        const char* name;
        Json snapshot;
        Json rows;
    };
    // Only a stored list or the exact reference form yields rows. Anything else, including a value
    // that is no object, gives an empty list and no error.
    const Case cases[] = {
        {"a stored list", {{"chronological_rows", Json::array({row})}}, Json::array({row})},
        {"the reference", {{"chronological_rows", price_source_comparison_rows_reference(1)}, {"records", {record}}},
         Json::array({row})},
        {"a reference without records", {{"chronological_rows", price_source_comparison_rows_reference(1)}},
         Json::array()},
        {"another object", {{"chronological_rows", {{"rows_of", "elsewhere"}}}, {"records", {record}}}, Json::array()},
        {"nothing", Json::object(), Json::array()},
        {"no object", Json("rows"), Json::array()},
    };
    for (const auto& c : cases) EXPECT_EQ(price_source_comparison_rows(c.snapshot), c.rows) << c.name;
}

TEST(PriceSourceComparisonStream, RecordsOfASnapshotInEveryForm) {
    const Json identity = {{"canvas_count", 1}, {"selected_canvas_index", 0}};
    const Json reader = {{"execution_state", "captured"}, {"reader_invoked", true}};
    // Each record gets the same sequence on purpose: a reference names a position in the list, so
    // the sequence must play no part in finding it.
    const auto record = [](Json chart_identity, Json reader_part) {
        return Json{{"sequence", 1},
                    {"react", {{"chart_identity", std::move(chart_identity)}}},
                    {"reader", std::move(reader_part)}};
    };
    const Json whole = record(identity, reader);
    const Json to_first = price_source_comparison_part_reference(0);
    struct Case {
        const char* name;
        Json records;  // as the file holds them
        Json read;     // as a reader gets them
    };
    // Reading goes forward once, so a reference resolves only to an earlier record. In the second
    // case record 1 takes both parts from record 0, while record 2 takes only its identity and
    // keeps its own reader. A reference to itself, to a later record or to one without the part
    // reads as null. An object counts as a reference only if `same_as_record` is its sole key and
    // not negative; otherwise it is kept as ordinary data.
    const Case cases[] = {
        {"held whole (older records)", Json::array({whole, whole}), Json::array({whole, whole})},
        {"by reference to the first",
         Json::array({whole, record(to_first, to_first), record(to_first, reader)}),
         Json::array({whole, whole, whole})},
        {"a reference to itself", Json::array({record(to_first, reader)}),
         Json::array({record(nullptr, reader)})},
        {"a reference to a later record",
         Json::array({record(price_source_comparison_part_reference(1), reader), whole}),
         Json::array({record(nullptr, reader), whole})},
        {"a reference to a record without the part",
         Json::array({Json{{"sequence", 1}}, record(to_first, to_first)}),
         Json::array({Json{{"sequence", 1}}, record(nullptr, nullptr)})},
        {"another key beside it is no reference",
         Json::array({whole, record({{"same_as_record", 0}, {"canvas_count", 2}}, reader)}),
         Json::array({whole, record({{"same_as_record", 0}, {"canvas_count", 2}}, reader)})},
        {"a negative index is no reference", Json::array({whole, record({{"same_as_record", -1}}, reader)}),
         Json::array({whole, record({{"same_as_record", -1}}, reader)})},
        {"records that are not records", Json::array({1, "text", nullptr}),
         Json::array({1, "text", nullptr})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(price_source_comparison_records(Json{{"records", c.records}}), c.read) << c.name;
    }
    EXPECT_EQ(price_source_comparison_records(Json::object()), Json::array());
    EXPECT_EQ(price_source_comparison_records(Json{{"records", "text"}}), Json::array());
}

// A session's records whose parts change now and then: each value is held whole where it first
// shows, and the rows read back are those of the records as held.
TEST(PriceSourceComparisonStream, FileFormHoldsARepeatedPartWholeWhereItChanges) {
    PriceSourceComparisonStream store;
    store.reset("S1");
    for (int i = 0; i < 6; ++i) {
        Json record = comparison_with("chart_quote", "idle");
        // The value changes at record 3, so records 0 and 3 hold it whole, 1 and 2 refer to 0, and
        // 4 and 5 refer to 3.
        record["ui"] = {{"active_tab_id", i < 3 ? "opened" : "closed"}};
        store.record(record);
    }
    const Json read_back = Json::parse(json_line(store.snapshot(nullptr, true)));
    const Json& records = read_back["records"];
    ASSERT_EQ(records.size(), 6u);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const bool first_of_its_tab = i == 0 || i == 3;
        EXPECT_EQ(records[i]["ui"].contains("same_as_record"), !first_of_its_tab) << i;
        if (!first_of_its_tab) {
            EXPECT_EQ(records[i]["ui"]["same_as_record"], i < 3 ? 0 : 3) << i;
        }
    }
    const Json as_values = store.snapshot();
    EXPECT_EQ(json_line(price_source_comparison_records(read_back)), json_line(as_values["records"]));
    EXPECT_EQ(json_line(price_source_comparison_rows(read_back)), json_line(as_values["chronological_rows"]));
}

// Stores six records, each odd in a different way. The second, the fourth (the gap) and the sixth
// have no selected price, which gives the three "unselected".
TEST(PriceSourceComparisonStream, SummaryCountsAndGapRecords) {
    PriceSourceComparisonStream store;
    store.record(comparison_with("chart_quote", "idle"));
    store.record(comparison_with(nullptr));
    Json no_reader = comparison_with("chart_quote");
    // A record without its reader part is still counted, under "unknown", so the state counts go
    // on covering it.
    no_reader.erase("reader");
    store.record(no_reader);
    store.record("not a record");
    ComparisonContext mismatch;
    // The only record with an expected asset that differs from its symbol. The others give no
    // expected asset and are not counted as mismatches.
    mismatch.expected_asset = "GBP/USD";
    store.record(comparison_with("chart_quote"), mismatch);
    store.record(build_price_source_comparison(nullptr, Json{{"result", "driver_access_unavailable"}}));

    const Json summary = store.snapshot(0)["summary"];
    EXPECT_EQ(summary["selected_source_counts"]["unselected"], 3);
    EXPECT_EQ(summary["reader_execution_state_counts"]["unknown"], 1);
    EXPECT_EQ(summary["read_result_counts"]["unavailable"], 1);  // the gap record
    EXPECT_EQ(summary["read_result_counts"]["driver_access_unavailable"], 1);
    EXPECT_EQ(summary["reader_not_attempted_reason_counts"], Json({{"driver_access_unavailable", 1}}));
    EXPECT_EQ(summary["phase_counts"]["unclassified"], 6);  // context replaces the record's phase
    EXPECT_EQ(summary["react_symbol_mismatch_count"], 1);
    EXPECT_EQ(summary["pending_value_state_counts"]["not_captured"], 1);

    // The last three of sequences 0 to 5 are 3, 4 and 5, so index 0 is the record made from "not a
    // record".
    const Json gap = store.snapshot(3)["records"][0];
    EXPECT_EQ(gap["reader"]["execution_state"], "capture_returned_unavailable");
    EXPECT_EQ(gap["pending"]["value_state"], "not_captured");
}

TEST(PriceSourceComparisonStream, CompactRowHasItsKeysInOrder) {
    PriceSourceComparisonStream store;
    ComparisonContext context;
    context.expected_asset = "EUR/USD";
    context.observation_epoch = 2;
    context.phase = "idle";
    context.provenance = "session_market_observer";
    context.read_started_at = "2026-01-01T00:00:00+00:00";
    store.record(comparison_with("chart_quote"), context);
    const Json row = store.snapshot()["chronological_rows"][0];
    // The order of the keys matters as well as their number, so the first and last keys are
    // checked too.
    ASSERT_EQ(row.size(), 48u);
    EXPECT_EQ(row.begin().key(), "sequence");
    EXPECT_EQ((--row.end()).key(), "read_result");
    EXPECT_EQ(row["epoch"], 2);
    EXPECT_EQ(row["react_symbol_matches_expected"], true);
    EXPECT_EQ(row["selected_source"], "chart_quote");
    EXPECT_EQ(row["process_read_started_at"], "2026-01-01T00:00:00+00:00");
    // Input that is no object still gives the full set of keys, so a reader of rows can count on
    // the same columns.
    EXPECT_EQ(price_source_comparison_row("x").size(), 48u);
}

TEST(PriceSourceComparisonStream, EvidenceForm) {
    // Without a store the result keeps its form, with an empty `records` list and the caller's
    // session id, and states why it is unavailable.
    const Json none = build_price_source_comparison_evidence_snapshot(nullptr, "S9");
    EXPECT_EQ(none["available"], false);
    EXPECT_EQ(none["unavailable_reason"], "price_source_comparisons_unavailable");
    EXPECT_EQ(none["session_id"], "S9");
    EXPECT_TRUE(none["records"].empty());

    PriceSourceComparisonStream store;
    store.record(comparison_with("chart_quote"));
    // The store has had no reset and so has no session id of its own; the caller's "S9" fills in.
    // After the reset below, the store's "S1" takes precedence over it. The default limit of 0
    // leaves the records out but still counts them.
    const Json filled = build_price_source_comparison_evidence_snapshot(&store, "S9");
    EXPECT_EQ(filled["session_id"], "S9");
    EXPECT_EQ(filled["included_record_count"], 0);
    EXPECT_EQ(filled["retained_record_count"], 1);
    store.reset("S1");
    EXPECT_EQ(build_price_source_comparison_evidence_snapshot(&store, "S9", nullptr)["session_id"], "S1");
}

// Four writers store 500 records each, using numbers 0 to 1999. Room for 1000 leaves exactly 1000
// to 1999.
TEST(PriceSourceComparisonStream, ConcurrentRecordsAreNumberedOnce) {
    PriceSourceComparisonStream store(1000);
    std::atomic<int> snapshots{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) store.record(comparison_with("chart_quote"));
        });
    }
    // Takes snapshots while the writers run, so that reading the counts overlaps with numbering
    // and eviction.
    threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
            store.snapshot(0);
            ++snapshots;
        }
    });
    // All threads use the local store by reference, so they must be joined before it is checked or
    // destroyed.
    for (auto& th : threads) th.join();
    const Json s = store.snapshot();
    EXPECT_EQ(s["retained_record_count"], 1000);
    EXPECT_EQ(s["discarded_record_count"], 1000);
    const auto seqs = record_sequences(s);
    // A number given twice, skipped or stored out of order would shift some position away from
    // 1000 + i.
    for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], static_cast<std::int64_t>(1000 + i));
    EXPECT_EQ(snapshots, 20);
}

}  // namespace
}  // namespace varnix
