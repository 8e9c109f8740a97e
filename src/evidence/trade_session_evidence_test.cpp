/*
 * Builds small folders of journal lines, backups, log events and index entries, generates
 * trade-session evidence from them, and checks the returned JSON, the refusal messages or the
 * bytes on disk. The earlier tests pin single rules with hand-written expectations: which session
 * is selected, how records are classified, which destinations are refused and what happens when
 * the journal changes before the write. The later ones compare two routes to one result, such as
 * the streamed report against build_trade_session_report over a whole reading, or a written file
 * against what _atomic_write_json makes of the built report. Those comparisons drop the generation
 * stamps where the two sides were made at different instants. Each test owns its folder, and the
 * order of appends matters, because expectations index records by their place in the source.
 */
#include "evidence/trade_session_evidence.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "evidence/evidence_test_files.hpp"
#include "evidence/runtime_evidence.hpp"
#include "evidence/runtime_summary.hpp"
#include "foundation/json_line.hpp"
#include "foundation/runtime_identity.hpp"
#include "journal/journal_append.hpp"
#include "observation/price_source_comparison_stream.hpp"

namespace varnix::evidence {
namespace {

namespace fs = std::filesystem;

using evidence_test::DataFolder;
using evidence_test::hex_id;
using evidence_test::journal_record;

// The evidence snapshot a journal record carries, with a comparison table when `comparison`.
Json observation(int marker, bool comparison) {
    // The marker is what tells one snapshot from another in the expectations, so a test can see
    // which record a projection drew on.
    Json snapshot = {{"schema_version", 1}, {"marker", marker}};
    if (comparison) {
        // The table has neither a discarded_record_count nor a records_truncated member, so a
        // report showing 0 and false for them has filled them in itself.
        snapshot["price_source_comparison_evidence"] = {{"available", true},
                                                        {"schema_version", 2},
                                                        {"session_id", "s"},
                                                        {"summary", {{"marker", marker}}},
                                                        {"retained_record_count", 3},
                                                        {"chronological_rows", Json::array({marker})},
                                                        {"records", Json::array({{{"price", 1.5}}})}};
    }
    return snapshot;
}

// Gives a request for the latest session at the full level that leaves the disk alone. The result
// still carries the destination a write would have used, so naming rules can be checked without a
// file.
TradeSessionEvidenceRequest unwritten(const DataFolder& data) {
    TradeSessionEvidenceRequest request;
    request.storage_root = data.root();
    request.write = false;
    return request;
}

// Runs a complete generation, including any before_replacement_check hook, for the refusal text
// alone. The report is discarded, so callers compare just the message.
std::string refusal_of(const TradeSessionEvidenceRequest& request) {
    return evidence_test::refusal([&] { _generate_trade_session_evidence(request); });
}

// One session without a session_ended record beside an older one, with sources that are partly
// filled: this pins the shape of a latest report first and then of a historical report from the
// same folder.
TEST(TradeSessionEvidence, AnUnfinishedSessionIsIncompleteAndItsRecordsAreClassified) {
    DataFolder data;
    const std::string session = hex_id('1');
    // The code SHA and run fields sit on the start record because report_metadata is expected to
    // show them: abc123 becomes git_commit_sha_being_tested.
    data.journal(journal_record("session_started", session, "r1", "2026-03-01T08:00:00+00:00",
                                {{"runtime_code_sha", "abc123"}, {"session_run_id", "run"}, {"session_run_sequence", 1}}));
    // The four records of this session are made to fall into overlapping classes. This one and the
    // cycle_completed below are trade records (2), the outcome makes one settlement, and
    // price_samples there plus price_trace_quality on the note make two price traces.
    data.journal(journal_record("trade_submitted", session, "r1", "2026-03-01T08:01:00+00:00", {{"trade_id", "t1"}}));
    data.journal(journal_record("cycle_completed", session, "r1", "2026-03-01T08:02:00+00:00",
                                {{"trade_id", "t1"}, {"outcome", "win"}, {"price_samples", Json::array({1.0})}}));
    // The note has no trade_id and its event is neither of the two trade events, so it counts as a
    // price trace and not as a trade.
    data.journal(journal_record("note", session, "r1", "2026-03-01T08:03:00+00:00", {{"price_trace_quality", "good"}}));
    // The older session has this single journal record. It raises the candidate count to 2 and
    // serves as the historical report at the end of the test.
    data.journal(journal_record("session_started", hex_id('9'), "r0", "2026-02-01T08:00:00+00:00"));
    data.event("trade_session_started", {{"trade_session_id", session}});
    // A log event whose session id is null belongs to no session, so operational_events is
    // expected to hold just the one above.
    data.event("runtime_started", {{"trade_session_id", nullptr}});
    // An index entry that is text instead of a map stands for a damaged index. The older session
    // is then reported as if it had no entry.
    data.index({{session, {{"trade_count", 1}}}, {hex_id('9'), "not a map"}});

    const auto [report, destination] = _generate_trade_session_evidence(unwritten(data));
    EXPECT_EQ(report["report_schema_version"], 4);
    EXPECT_EQ(report["evidence_level"], "full");
    EXPECT_EQ(report["evidence_scope"], "trade_session");
    EXPECT_EQ(report["report_kind"], "latest_session");
    EXPECT_EQ(report["identity_semantics"], "explicit_runtime_trade_session");
    const Json& selection = report["session_selection"];
    EXPECT_EQ(selection["selected_session_id"], session);
    EXPECT_EQ(selection["selected_session_started_at"], "2026-03-01T08:00:00+00:00");
    // With no session_ended record there is no end time, and the state falls back to "incomplete".
    EXPECT_TRUE(selection["selected_session_ended_at"].is_null());
    EXPECT_EQ(selection["selected_session_terminal_state"], "incomplete");
    EXPECT_EQ(selection["candidate_session_count"], 2);
    EXPECT_EQ(selection["newer_session_detected"], false);
    EXPECT_EQ(selection["selection_reason"], "selected the greatest timezone-normalized persisted session_started instant");
    ASSERT_EQ(selection["newest_candidates"].size(), 2u);
    // The row is compared whole, so an added key breaks the test. The source count is 1 because
    // only the journal holds the session, and the 4 matching records are its journal lines: the
    // log event naming the same session is not counted.
    EXPECT_EQ(selection["newest_candidates"][0],
              (Json{{"session_id", session},
                    {"normalized_started_at", "2026-03-01T08:00:00+00:00"},
                    {"source_count", 1},
                    {"start_record_count", 1},
                    {"matching_persisted_record_count", 4},
                    {"terminal_state", "incomplete"},
                    {"selected", true}}));
    const Json& metadata = report["report_metadata"];
    EXPECT_TRUE(metadata["stop_reason"].is_null());
    EXPECT_TRUE(metadata["session_end_timestamp"].is_null());
    EXPECT_EQ(metadata["runtime_id"], "r1");
    EXPECT_EQ(metadata["session_run_sequence"], 1);
    EXPECT_EQ(metadata["git_commit_sha_being_tested"], "abc123");
    EXPECT_EQ(metadata["runtime_code_sha_availability"], "persisted_at_session_start");
    EXPECT_TRUE(report["session_terminal_record"].is_null());
    // The summary is the session's index entry itself, passed through unchanged.
    EXPECT_EQ(report["session_summary"], (Json{{"trade_count", 1}}));

    EXPECT_EQ(report["journal_records"].size(), 4u);
    EXPECT_EQ(report["trade_records"].size(), 2u);
    EXPECT_EQ(report["settlement_records"].size(), 1u);
    EXPECT_EQ(report["price_trace_records"].size(), 2u);
    EXPECT_EQ(report["operational_events"].size(), 1u);
    // The list names the sources that hold nothing for the selected session. Here the journal, log
    // and index each have something, which leaves the backups and the diagnostic report.
    EXPECT_EQ(report["missing_evidence"], (Json::array({"per_session_backups", "diagnostic_report"})));
    const Json& sources = report["source_availability"];
    // Here terminal_state is null, while the selection says "incomplete": a source reports only a
    // terminal record it holds itself, and the fallback word belongs to the selection.
    EXPECT_EQ(sources["canonical_trade_journal"],
              (Json{{"available", true}, {"reason", nullptr}, {"path", data.journal_path().string()},
                    {"matching_record_count", 4}, {"terminal_session_ended_found", false}, {"terminal_state", nullptr},
                    {"unreadable_line_count", 0}}));
    EXPECT_EQ(sources["per_session_backups"]["reason"], "no per-session backup exists for the selected session");
    EXPECT_EQ(sources["per_session_backups"]["paths"], Json::array());
    EXPECT_EQ(sources["diagnostic_report"]["path"], nullptr);
    EXPECT_EQ(sources["diagnostic_report"]["reason"],
              "no session-specific diagnostic records exist for the selected session");
    EXPECT_EQ(sources["session_index"]["available"], true);
    // None of the records carries observation evidence, so the projection gives a reason instead
    // of a table.
    EXPECT_EQ(report["price_source_comparison_evidence"]["unavailable_reason"],
              "price_source_comparison_evidence_not_persisted");
    EXPECT_EQ(report["persistence_observation"]["message"],
              "No newer legitimate persisted session_started record exists than the selected session.");

    // Nothing written, no folder made.
    EXPECT_EQ(destination, RUNTIME_EVIDENCE_DIR() / "latest_session_runtime_evidence.json");
    // The default destination lies outside the data folder, so this checks the folder the other
    // tests write to, which a request with the write flag off must not create.
    EXPECT_FALSE(fs::exists(data.out("")));

    // The older session: a historical report whose index entry is no map.
    auto request = unwritten(data);
    // Naming a session makes the selection explicit even though the request's latest flag is still
    // true, and the report kind changes with it.
    request.session_id = hex_id('9');
    const auto historical = _generate_trade_session_evidence(request);
    EXPECT_EQ(historical.report["report_kind"], "historical_session");
    EXPECT_EQ(historical.report["session_selection"]["newer_session_detected"], true);
    EXPECT_EQ(historical.report["persistence_observation"]["newer_session_started_record_exists"], true);
    EXPECT_TRUE(historical.report["session_summary"].is_null());
    // The log exists and has events, but none names this session, so operational_log is missing
    // for it. Availability is judged for the selected session and not by whether a file is there.
    EXPECT_EQ(historical.report["missing_evidence"],
              (Json::array({"per_session_backups", "operational_log", "session_index", "diagnostic_report"})));
    // A historical report has the session id in its default file name, so it cannot land on the
    // latest report.
    EXPECT_EQ(historical.destination, RUNTIME_EVIDENCE_DIR() / ("session-" + hex_id('9') + "-runtime-evidence.json"));
}

// Several start and end records compete across the journal and a backup. The test pins which one
// of each the report takes, and how a session without lifecycle or code SHA fields is described.
TEST(TradeSessionEvidence, TerminalRecordStartRecordAndLegacyIdentity) {
    DataFolder data;
    const std::string session = hex_id('2');
    // An empty SHA must count as absent: the metadata is expected to hold null and the sentence
    // about unavailability, not an empty text.
    Json start = journal_record("session_started", session, "r1", "2026-03-01T08:00:00Z", {{"runtime_code_sha", ""}});
    // Without lifecycle_schema_version the session is described as legacy_trade_session rather
    // than explicit_runtime_trade_session.
    start.erase("lifecycle_schema_version");
    Json backup_start = start;
    backup_start["timestamp"] = "2026-03-01T07:59:00Z";  // the earlier timestamp makes it the start record
    // The extra member tells the two otherwise similar start records apart in the report.
    backup_start["copy"] = "backup";
    data.journal(start);
    // The journal's end records are appended out of time order, 09:30 before 09:00, so taking the
    // last line would give "manual" where the later instant gives "target_profit".
    data.journal(journal_record("session_ended", session, "r1", "2026-03-01T09:30:00Z", {{"stop_reason", "target_profit"}}));
    data.journal(journal_record("session_ended", session, "r1", "2026-03-01T09:00:00Z", {{"stop_reason", "manual"}}));
    // The backup's end record is the latest of the three, at 10:00, and has an empty stop_reason.
    // It must not displace the journal's 09:30 record, since the terminal state comes from the
    // journal's copies when there are some.
    data.backup(session, Json::array({backup_start, journal_record("session_ended", session, "r1", "2026-03-01T10:00:00Z",
                                                                   {{"stop_reason", ""}})}));
    const auto [report, destination] = _generate_trade_session_evidence(unwritten(data));
    EXPECT_EQ(report["identity_semantics"], "legacy_trade_session");
    EXPECT_EQ(report["session_start_record"]["copy"], "backup");
    EXPECT_EQ(report["session_terminal_record"]["stop_reason"], "target_profit");
    EXPECT_EQ(report["session_selection"]["selected_session_terminal_state"], "target_profit");
    EXPECT_EQ(report["session_selection"]["selected_session_ended_at"], "2026-03-01T09:30:00Z");
    EXPECT_EQ(report["report_metadata"]["stop_reason"], "target_profit");
    EXPECT_TRUE(report["report_metadata"]["git_commit_sha_being_tested"].is_null());
    EXPECT_EQ(report["report_metadata"]["runtime_code_sha_availability"],
              "unavailable: this historical session did not persist a runtime code SHA");
    // Looked at alone, the backup ends with an empty stop_reason, which reads as "ended". Each
    // source keeps its own terminal state beside the one chosen for the session.
    EXPECT_EQ(report["source_availability"]["per_session_backups"]["terminal_state"], "ended");
    EXPECT_EQ(report["source_availability"]["canonical_trade_journal"]["terminal_state"], "target_profit");

    // Neither record has an ended_at or a timestamp, so there is no instant to compare. The first
    // in order is kept, and the end time stays null.
    const TerminalDetails untimed = _terminal_details(
        {Json{{"journal_event", "session_ended"}, {"stop_reason", "first"}},
         Json{{"journal_event", "session_ended"}, {"stop_reason", "second"}}});
    EXPECT_EQ(untimed.state, "first");
    EXPECT_TRUE(untimed.ended_at.is_null());
}

// Thirty snapshots, twenty-five of them with a comparison table, and an end record in the middle:
// the numbers are picked so that the kept window and the chosen comparison can each be told from
// nearby wrong answers.
TEST(TradeSessionEvidence, ObservationProjectionsKeepTheLast25AndPointAtTheChosenComparison) {
    DataFolder data;
    const std::string session = hex_id('3');
    // Record 0 carries a snapshot without a comparison, so it adds to the snapshot count but not
    // to the comparison count.
    data.journal(journal_record("session_started", session, "r1", "2026-03-01T08:00:00Z",
                                {{"session_observation_evidence", observation(0, false)}}));
    // Records 1 to 29 follow the start record, so a record's index in journal_records equals its
    // cycle_index. Comparisons appear from 5 on, which gives 29 - 5 + 1 = 25 of them.
    for (int i = 1; i < 30; ++i) {
        // The end record is put at 7, well before the last comparison, so choosing by position
        // would be caught.
        const bool ended = i == 7;
        // The minute needs its leading zero below 10, because the text must stay a valid ISO
        // timestamp.
        data.journal(journal_record(ended ? "session_ended" : "cycle_completed", session, "r1",
                                    "2026-03-01T08:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ":00Z",
                                    {{"cycle_index", i}, {"session_observation_evidence", observation(i, i >= 5)}}));
    }
    const auto [report, destination] = _generate_trade_session_evidence(unwritten(data));
    const Json& observed = report["session_observation_evidence"];
    EXPECT_EQ(observed["available"], true);
    EXPECT_EQ(observed["persisted_snapshot_count"], 30);
    // All 30 snapshots are counted but only 25 are kept, and the flag tells a reader that the list
    // is shorter than the count.
    EXPECT_EQ(observed["truncated"], true);
    ASSERT_EQ(observed["snapshots"].size(), 25u);
    // The last 25 of 30 start at index 30 - 25 = 5, so markers 0 to 4 have been dropped from the
    // front.
    EXPECT_EQ(observed["snapshots"][0]["cycle_index"], 5);
    EXPECT_EQ(observed["snapshots"][0]["snapshot"]["marker"], 5);

    const Json& comparison = report["price_source_comparison_evidence"];
    // This counts the snapshots that carry a comparison and is not limited by the window: records
    // 5 to 29.
    EXPECT_EQ(comparison["persisted_snapshot_count"], 25);
    // The end record's comparison wins over the 22 later cycle records that carry one as well. The
    // source member says where it was found, with a null trade_id because that record has none.
    EXPECT_EQ(comparison["source"], (Json{{"journal_record_index", 7}, {"journal_event", "session_ended"},
                                           {"cycle_index", 7}, {"trade_id", nullptr}}));
    // The location is a path into this same report, so its index must be the record's place in
    // journal_records: 7 here.
    EXPECT_EQ(comparison["full_records_location"],
              "journal_records[7].session_observation_evidence.price_source_comparison_evidence.records");
    EXPECT_EQ(comparison["summary"], (Json{{"marker", 7}}));
    EXPECT_EQ(comparison["chronological_rows"], Json::array({7}));
    EXPECT_EQ(comparison["retained_record_count"], 3);
    // The source table holds neither of these two members, so 0 and false are the values given in
    // their absence.
    EXPECT_EQ(comparison["discarded_record_count"], 0);
    EXPECT_EQ(comparison["records_truncated"], false);
    EXPECT_EQ(comparison["available"], true);
    // The raw records are left out of the projection and stay reachable through
    // full_records_location, which avoids holding them twice.
    EXPECT_FALSE(comparison.contains("records"));
}

// An end record holds each comparison once, its rows by reference to its records; one written
// before holds the rows as a list. Both give the same table.
TEST(TradeSessionEvidence, ComparisonRowsOfEitherEndRecordForm) {
    // The expected row is made from this record by the stream's own row function, so the test
    // follows that layout instead of repeating it.
    const Json record = {{"sequence", 4}, {"phase", "active_trade"}, {"selected", {{"source", "chart_quote"}}}};
    const Json row = price_source_comparison_row(record);
    // The first round gives the rows as a list, the second as a reference to 1 row, which the
    // report must rebuild from the record stored beside it.
    for (const Json& rows : {Json::array({row}), price_source_comparison_rows_reference(1)}) {
        SCOPED_TRACE(rows.dump());
        DataFolder data;
        const std::string session = hex_id('4');
        data.journal(journal_record("session_started", session, "r1", "2026-03-01T08:00:00Z"));
        Json snapshot = observation(1, true);
        snapshot["price_source_comparison_evidence"]["chronological_rows"] = rows;
        // The helper's own record is replaced, since a reference can give the expected row only if
        // the records it is resolved from are the ones that row was made from.
        snapshot["price_source_comparison_evidence"]["records"] = Json::array({record});
        data.journal(journal_record("session_ended", session, "r1", "2026-03-01T08:01:00Z",
                                    {{"session_observation_evidence", snapshot}}));
        const auto [report, destination] = _generate_trade_session_evidence(unwritten(data));
        // Both sides are compared as serialised lines, so the way a value is written counts as
        // well as its content.
        EXPECT_EQ(json_line(report["price_source_comparison_evidence"]["chronological_rows"]),
                  json_line(Json::array({row})));
    }
}

// An end record holds a part that repeats from one comparison to the next by reference to the
// record that holds it whole; one written before holds it in every record. Both give the same table.
TEST(TradeSessionEvidence, ComparisonRowsOfRecordsHoldingTheirRepeatedPartsEitherWay) {
    // This part and the reader part below are identical in both comparisons, which is the
    // repetition that a reference stands for.
    const Json identity = {{"canvas_count", 1}, {"selected_canvas_index", 0}};
    // Builds a record whose two repeating parts may each be given whole or as a reference, with
    // the chart symbol held in the record either way.
    const auto comparison = [](int sequence, Json chart_identity, Json reader) {
        return Json{{"sequence", sequence},
                    {"react", {{"chart_identity", std::move(chart_identity)}, {"chart_symbol", "EURUSD"}}},
                    {"reader", std::move(reader)}};
    };
    const Json reader = {{"execution_state", "captured"}};
    const Json whole = Json::array({comparison(0, identity, reader), comparison(1, identity, reader)});
    // In the second form, record 1 points at record 0 for both parts. A row built from record 1
    // alone would lack them.
    const Json referenced =
        Json::array({comparison(0, identity, reader), comparison(1, price_source_comparison_part_reference(0),
                                                                 price_source_comparison_part_reference(0))});
    // The expected rows come from the whole records and are used for both rounds, so the
    // referenced form must resolve to the same content.
    const Json rows =
        Json::array({price_source_comparison_row(whole[0]), price_source_comparison_row(whole[1])});
    for (const Json& records : {whole, referenced}) {
        SCOPED_TRACE(records.dump());
        DataFolder data;
        const std::string session = hex_id('4');
        data.journal(journal_record("session_started", session, "r1", "2026-03-01T08:00:00Z"));
        Json snapshot = observation(1, true);
        // The rows are given by reference in both rounds, so the report has to derive them from
        // the records and cannot copy a finished list.
        snapshot["price_source_comparison_evidence"]["chronological_rows"] =
            price_source_comparison_rows_reference(2);
        snapshot["price_source_comparison_evidence"]["records"] = records;
        data.journal(journal_record("session_ended", session, "r1", "2026-03-01T08:01:00Z",
                                    {{"session_observation_evidence", snapshot}}));
        const auto [report, destination] = _generate_trade_session_evidence(unwritten(data));
        EXPECT_EQ(json_line(report["price_source_comparison_evidence"]["chronological_rows"]),
                  json_line(rows));
    }
}

// The session exists only in its backup, so the backup must be enough to make it a candidate and
// to fill the classified lists and the projections.
TEST(TradeSessionEvidence, ASessionWhoseJournalLinesAreGoneIsReportedFromItsBackup) {
    DataFolder data;
    const std::string session = hex_id('4');
    // The journal is present but holds just another session's line. That line is not a start
    // record, so it creates no rival candidate.
    data.journal(journal_record("cycle_completed", hex_id('0'), "r1", "2026-03-01T07:00:00Z"));
    data.backup(session, Json::array({journal_record("session_started", session, "r1", "2026-03-01T08:00:00Z"),
                                      journal_record("cycle_completed", session, "r1", "2026-03-01T08:01:00Z",
                                                     {{"trade_id", "t"}, {"outcome", "loss"},
                                                      {"session_observation_evidence", observation(1, true)}})}));
    const auto [report, destination] = _generate_trade_session_evidence(unwritten(data));
    EXPECT_EQ(report["journal_records"], Json::array());
    EXPECT_EQ(report["backup_records"].size(), 2u);
    EXPECT_EQ(report["settlement_records"].size(), 1u);
    // With no journal record for the session, the location names backup_records. Index 1 is the
    // cycle record that follows the start record in the backup.
    EXPECT_EQ(report["price_source_comparison_evidence"]["full_records_location"],
              "backup_records[1].session_observation_evidence.price_source_comparison_evidence.records");
    // The journal is listed as missing although the file exists, because it has nothing for this
    // session.
    EXPECT_EQ(report["missing_evidence"][0], "canonical_trade_journal");
    EXPECT_EQ(report["source_availability"]["per_session_backups"]["paths"],
              Json::array({data.backup_path(session).string()}));
}

// The requests differ by one setting at a time, and each setting is put back before the next, so
// that a refusal has a single cause.
TEST(TradeSessionEvidence, SelectionFailuresAndTheCandidateLimit) {
    DataFolder data;
    auto request = unwritten(data);
    // The folder holds no session at this point, so this is the refusal for a search that finds no
    // candidate.
    EXPECT_EQ(refusal_of(request), message::NO_SESSION);
    // One digit serves as both the id's tag and the day, so session 7 is the newest and session 1
    // the oldest.
    for (char tag : std::string("1234567")) {
        data.journal(journal_record("session_started", hex_id(tag), "r1",
                                    std::string("2026-03-0") + tag + "T08:00:00Z"));
    }
    request.session_id = "absent";
    EXPECT_EQ(refusal_of(request), "No legitimate persisted session_started record exists for 'absent'.");
    request.session_id.reset();
    // With latest off and no session named, nothing selects a session. The request is handled as a
    // search for an empty id, which is why the message shows ''.
    request.latest = false;
    EXPECT_EQ(refusal_of(request), "No legitimate persisted session_started record exists for ''.");
    request.latest = true;
    request.evidence_level = "detailed";
    EXPECT_EQ(refusal_of(request), message::LEVEL);
    request.evidence_level = "full";
    // All seven sessions were written under runtime r1, so this filter leaves no candidate, and
    // the refusal is the same as for an empty folder.
    request.runtime_id = "other";
    EXPECT_EQ(refusal_of(request), message::NO_SESSION);
    request.runtime_id.reset();
    const auto [report, destination] = _generate_trade_session_evidence(request);
    const Json& rows = report["session_selection"]["newest_candidates"];
    // The rows stop at the five newest, 7 down to 3, while candidate_session_count below still
    // gives all 7.
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0]["session_id"], hex_id('7'));
    EXPECT_EQ(rows[4]["session_id"], hex_id('3'));
    EXPECT_EQ(report["session_selection"]["candidate_session_count"], 7);
}

// Destinations that would mix up report kinds, or that cannot be formed from the session id, are
// refused before anything is created on disk.
TEST(TradeSessionEvidence, ReservedAndUnsafeDestinationsWriteNothing) {
    DataFolder data;
    const std::string session = hex_id('5');
    data.journal(journal_record("session_started", session, "r1", "2026-03-01T08:00:00Z"));
    // These two ids contain path separators. They are valid candidates, but both are older than
    // the ordinary session, so the latest selection is unaffected.
    data.journal(journal_record("session_started", "../x", "r1", "2026-03-01T07:00:00Z"));
    data.journal(journal_record("session_started", "a/b", "r1", "2026-03-01T06:00:00Z"));
    // The write flag stays on here, unlike in most tests above, so the missing folder checked
    // later proves that the refusals come before the write.
    TradeSessionEvidenceRequest request;
    request.storage_root = data.root();

    // This name belongs to the whole runtime's report, and a session report must not take it.
    request.output = data.out("latest_runtime_evidence.json");
    EXPECT_EQ(refusal_of(request), message::SESSION_OVER_RUNTIME_NAME);
    request.output = data.out("latest_session_runtime_evidence.json");
    // A summary aimed at the full report's latest name is refused, since a reader of that name
    // expects the full level.
    request.evidence_level = "summary";
    EXPECT_EQ(refusal_of(request), message::LEVEL_NAME_MISMATCH);
    request.evidence_level = "full";
    // The named session is also the newest, yet naming it makes the report historical, and a
    // historical report may not take a latest name.
    request.session_id = session;
    request.output = data.out("latest_session_runtime_summary.json");
    EXPECT_EQ(refusal_of(request), message::HISTORICAL_OVER_LATEST);
    // Without an explicit output the file name is formed from the id, and that is where a
    // separator would lead outside the intended folder.
    request.output.reset();
    for (const std::string unsafe : {"../x", "a/b"}) {
        request.session_id = unsafe;
        EXPECT_NE(refusal_of(request).find("cannot be part of a report file name"), std::string::npos) << unsafe;
    }
    EXPECT_FALSE(fs::exists(data.out("")));
    // An explicit path needs no id in its name.
    request.output = data.out("x.json");
    // The same id is accepted once the path is given, because the id then appears only inside the
    // report.
    EXPECT_EQ(_generate_trade_session_evidence(request).report["session_selection"]["selected_session_id"], "a/b");
    EXPECT_TRUE(fs::exists(data.out("x.json")));
}

// The hook runs after the selection and before the re-check, which lets the test place a newer
// session in exactly that interval.
TEST(TradeSessionEvidence, ANewerStartBeforeTheWriteLeavesTheOldLatestReportUntouched) {
    DataFolder data;
    const std::string session = hex_id('6');
    const std::string newer = hex_id('7');
    data.journal(journal_record("session_started", session, "r1", "2026-03-01T08:00:00Z"));
    TradeSessionEvidenceRequest request;
    request.storage_root = data.root();
    request.output = data.out("latest_session_runtime_evidence.json");
    // A first, undisturbed run puts a real latest report in place, so the refused run has
    // something it could damage.
    _generate_trade_session_evidence(request);
    const std::string before = evidence_test::read_bytes(*request.output);
    ASSERT_NE(before.find(session), std::string::npos);

    request.before_replacement_check = [&] {
        // 09:00 at +01:00 is 08:00 UTC, the same instant as the selected start and therefore not
        // newer. Comparing the texts would wrongly rank it above 08:30Z.
        data.journal(journal_record("session_started", newer, "r1", "2026-03-01T09:00:00+01:00"));
        // 08:30 UTC is the only start later than the selected one, so the message must name
        // session 8.
        data.journal(journal_record("session_started", hex_id('8'), "r1", "2026-03-01T08:30:00Z"));
    };
    try {
        _generate_trade_session_evidence(request);
        // Reaching this line means that no exception was thrown, and the test has to fail
        // explicitly. An exception of another type is not caught below and fails the test too.
        ADD_FAILURE() << "the stale selection was written";
    } catch (const StaleSessionSelectionError& stale) {
        // Both instants are shown in normalised form, with +00:00 where the journal had Z.
        EXPECT_EQ(std::string(stale.what()),
                  "Refusing to replace latest-session evidence: selected " + session +
                      " (2026-03-01T08:00:00+00:00) but newer " + hex_id('8') +
                      " (2026-03-01T08:30:00+00:00) exists in " + data.journal_path().string() + ".");
    }
    // The comparison is made on bytes, so even a rewrite with the same session and a new stamp
    // would be noticed.
    EXPECT_EQ(evidence_test::read_bytes(*request.output), before);
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(request.output->parent_path())) {
        (void)entry;
        ++files;
    }
    // The single file is the earlier report: a refused run must not leave a temporary file beside
    // it.
    EXPECT_EQ(files, 1u);

    // The starts vanish: the other message.
    DataFolder gone;
    gone.journal(journal_record("session_started", session, "r1", "2026-03-01T08:00:00Z"));
    // The output path still points into the first folder. Only the sources change for this second
    // refusal.
    request.storage_root = gone.root();
    // Removing the journal takes away its only session, so the re-check finds no start at all
    // instead of a newer one.
    request.before_replacement_check = [&] { fs::remove(gone.journal_path()); };
    EXPECT_EQ(refusal_of(request), message::STARTS_DISAPPEARED);
}

// The re-check must not assume that the journal has only grown since it was read. In both rounds
// the newer start lies in the first line, where a check limited to appended bytes would miss it.
TEST(TradeSessionEvidence, TheReCheckSeesAJournalReplacedOrRewrittenInPlace) {
    const std::string session = hex_id('6');
    const std::string newer = hex_id('7');
    const Json old_start = journal_record("session_started", session, "r1", "2026-03-01T08:00:00Z");
    const Json new_start = journal_record("session_started", newer, "r1", "2026-03-01T09:00:00Z");
    // The expected text stops before the journal's path, which differs from one round's folder to
    // the other's, so it is matched as a prefix.
    const std::string expected = "Refusing to replace latest-session evidence: selected " + session +
                                 " (2026-03-01T08:00:00+00:00) but newer " + newer + " (2026-03-01T09:00:00+00:00)";
    // Another file renamed over the journal: its starts are all read again, the first line too.
    // The same file rewritten in place, its last line changed and none shorter: the same.
    for (const bool in_place : {false, true}) {
        SCOPED_TRACE(in_place ? "rewritten in place" : "replaced");
        DataFolder data;
        data.journal(old_start);
        // The second line gives the original journal content behind the first line, so the change
        // is not confined to a single record.
        data.journal(journal_record("cycle_completed", session, "r1", "2026-03-01T08:05:00Z", {{"trade_id", "t1"}}));
        TradeSessionEvidenceRequest request;
        request.storage_root = data.root();
        request.output = data.out("latest_session_runtime_evidence.json");
        request.before_replacement_check = [&] {
            // The newer start goes first and the selected one second, so the selected session is
            // still present and the refusal must come from the newer one.
            const std::string text = _journal_line(new_start) + _journal_line(old_start);
            if (in_place) {
                // Opening with both in and out writes over the file from its first byte without
                // truncating it. It stays the same file, and old bytes beyond the new text remain.
                std::ofstream(data.journal_path(), std::ios::binary | std::ios::in | std::ios::out) << text;
            } else {
                // The text is written to a sibling file that is then renamed over the journal, so
                // the path stays the same while the file behind it is another one.
                const fs::path other = data.journal_path().string() + ".other";
                std::ofstream(other, std::ios::binary) << text;
                fs::rename(other, data.journal_path());
            }
        };
        // A reverse search limited to position 0 returns 0 only when the message starts with the
        // expected text.
        EXPECT_EQ(refusal_of(request).rfind(expected, 0), 0u) << refusal_of(request);
    }
}

// Membership depends on the parsed trade_session_id and not on whether the id's text occurs in a
// line. The lines below go wrong under a plain text search in both directions.
TEST(TradeSessionEvidence, OnlyTheSessionsOwnLinesAreItsRecordsAndItsDamagedLinesCount) {
    DataFolder data;
    const std::string session = hex_id('6');
    const std::string other = hex_id('5');
    data.journal(journal_record("session_started", other, "r1", "2026-03-01T07:00:00Z"));
    data.journal(journal_record("session_started", session, "r1", "2026-03-01T08:00:00Z"));
    // Another session's line naming the selected id in its strings, as a key and as a value.
    data.journal(journal_record("cycle_completed", other, "r1", "2026-03-01T08:01:00Z",
                                {{"note", session}, {session, session}, {"trade_id", "t0"}}));
    data.journal(journal_record("cycle_completed", session, "r1", "2026-03-01T08:02:00Z", {{"trade_id", "t1"}}));
    // A line of the session spelling its id with escapes, and one not in the writer's form (its
    // keys unsorted): both are its records all the same.
    std::string escaped = _journal_line(
        journal_record("trade_submitted", session, "r1", "2026-03-01T08:03:00Z", {{"trade_id", "t2"}}));
    // The id's first character, a 6, is replaced by its JSON escape. The id no longer occurs in
    // the raw line, but parsing yields it unchanged.
    escaped.replace(escaped.find(session), 1, "\\u0036");
    evidence_test::append_bytes(data.journal_path(), escaped);
    evidence_test::append_bytes(data.journal_path(), "{\"trade_session_id\": \"" + session +
                                                         "\", \"journal_event\": \"cycle_completed\", \"trade_id\": \"t2\", "
                                                         "\"timestamp\": \"2026-03-01T08:04:00Z\"}\n");
    // A line of the session with a damaged byte, and a torn one: unreadable, not records.
    std::string damaged = _journal_line(journal_record("cycle_completed", session, "r1", "2026-03-01T08:05:00Z",
                                                       {{"trade_id", "t3"}, {"note", "caf-"}}));
    // The byte 0xff cannot occur in valid UTF-8, so the line is unreadable even though its JSON
    // structure is intact.
    damaged[damaged.find("caf-") + 3] = '\xff';
    evidence_test::append_bytes(data.journal_path(), damaged);
    // The line is cut inside a key but still ends in a newline, so it counts as one bad line and
    // does not swallow a following one.
    evidence_test::append_bytes(data.journal_path(), "{\"trade_session_id\": \"" + session + "\", \"journal_\n");

    const Json report = _generate_trade_session_evidence(unwritten(data)).report;
    std::vector<std::string> trades;
    for (const Json& record : report["journal_records"]) trades.push_back(record.value("trade_id", ""));
    // The empty first item is the start record, which has no trade_id. The order is that of the
    // file, and neither the other session's t0 nor the damaged t3 appears.
    EXPECT_EQ(trades, (std::vector<std::string>{"", "t1", "t2", "t2"}));
    EXPECT_EQ(report["journal_records"][2]["trade_session_id"], session);
    // Both unreadable lines carry the selected id and are counted for this session, apart from its
    // records.
    EXPECT_EQ(report["source_availability"]["canonical_trade_journal"]["unreadable_line_count"], 2);
    for (const Json& row : report["session_selection"]["newest_candidates"]) {
        // The selected session has its start, t1 and the two t2 lines, which makes 4. The other
        // has its start and the line naming the selected id, which makes 2.
        EXPECT_EQ(row["matching_persisted_record_count"], row["session_id"] == session ? 4 : 2) << row.dump();
    }
}

// The other tests write journal lines through a helper. This one goes through
// append_trade_journal_entry, so a change in what that function writes shows up here.
TEST(TradeSessionEvidence, RecordsWrittenByTheJournalsOwnAppendAreFound) {
    DataFolder data;
    RuntimeIdentity identity;
    const std::string session = new_session_id();
    const LoggedWindowRecord gui(Json{{"trade_session_id", session}, {"current_balance", 10.0}}, std::nullopt, &identity);
    JournalAppendOptions options;
    options.storage_root = data.root();
    for (const char* event : {"session_started", "cycle_completed", "session_ended"}) {
        Json cycle = {{"journal_event", event}, {"trade_session_id", session}, {"timings", Json::object()}};
        // Only the ending cycle asks to stop, and it is the one that must be recognised as the
        // session's terminal record.
        if (std::string(event) == "session_ended") cycle["should_stop"] = true;
        append_trade_journal_entry(cycle, gui, options);
    }
    const auto [report, destination] = _generate_trade_session_evidence(unwritten(data));
    EXPECT_EQ(report["session_selection"]["selected_session_id"], session);
    // None of the cycles sets a runtime id, so the value in the report has come from the identity
    // handed over with the window record.
    EXPECT_EQ(report["report_metadata"]["runtime_id"], identity.runtime_id);
    EXPECT_EQ(report["identity_semantics"], "explicit_runtime_trade_session");
    EXPECT_EQ(report["journal_records"].size(), 3u);
    EXPECT_EQ(report["source_availability"]["canonical_trade_journal"]["terminal_session_ended_found"], true);
}

}  // namespace
}  // namespace varnix::evidence

namespace varnix::evidence {
namespace {

// The full report written record by record from its parts is byte for byte the one the document
// writer prints from the whole report, returned or not.
TEST(TradeSessionEvidence, TheReportWrittenFromItsPartsIsTheDocumentWritersOwn) {
    DataFolder data;
    const std::string session = hex_id('1');
    // The members cover the places where a layout can differ: an empty list and an empty map, text
    // with an accent, quotes and a newline, and a list nested in a map holding an integer, a
    // fraction and a null.
    const Json nested = {{"empty_list", Json::array()}, {"empty_map", Json::object()},
                         {"text", "caf\u00e9 \"quoted\"\nline"}, {"deep", {{"a", Json::array({1, 2.5, nullptr})}}}};
    const Json records[] = {
        journal_record("session_started", session, "r1", "2026-03-01T08:00:00+00:00"),
        journal_record("trade_submitted", session, "r1", "2026-03-01T08:01:00+00:00", {{"trade_id", "t1"}, {"x", nested}}),
        journal_record("cycle_completed", session, "r1", "2026-03-01T08:02:00+00:00",
                       {{"trade_id", "t1"}, {"outcome", "loss"}, {"price_samples", Json::array({1.0, 2.0})}}),
        journal_record("session_ended", session, "r1", "2026-03-01T08:03:00+00:00", {{"stop_reason", ""}}),
    };
    for (const Json& record : records) data.journal(record);
    // The backup repeats just the first and third records, so the two record lists differ in
    // length and cannot be confused.
    data.backup(session, Json::array({records[0], records[2]}));
    data.event("trade_session_started", {{"trade_session_id", session}});

    for (const bool returned : {true, false}) {
        TradeSessionEvidenceRequest request;
        request.storage_root = data.root();
        request.output = data.out(returned ? "returned.json" : "file-only.json");
        request.return_report = returned;
        const EvidenceResult result = _generate_trade_session_evidence(request);
        EXPECT_EQ(result.report.is_null(), !returned);
        // When no report is returned, the file itself is parsed and printed again. Equal bytes
        // then show that the file is already in the document writer's form.
        const Json report = returned ? result.report : parse_json_lenient(evidence_test::read_bytes(result.destination));
        ASSERT_EQ(report["journal_records"].size(), 4u);
        ASSERT_EQ(report["backup_records"].size(), 2u);
        const fs::path reference = data.out("reference.json");
        _atomic_write_json(reference, report);
        std::string written = evidence_test::read_bytes(result.destination);
        std::string expected = evidence_test::read_bytes(reference);
        if (!returned) {
            // Generated at another instant: only that stamp may differ.
            const auto stamp = [](std::string& text) {
                // The stamp is removed from its key to the end of its line, which relies on the
                // indented layout giving it a line of its own.
                const std::size_t at = text.find("\"report_generated_at\"");
                text.erase(at, text.find('\n', at) - at);
            };
            stamp(written);
            stamp(expected);
        }
        EXPECT_EQ(written, expected) << (returned ? "returned" : "file only");
    }
}

// Records are laid out a batch at a time on several threads: the report stays the document
// writer's own across every kind of batch edge, in order.
TEST(TradeSessionEvidence, RecordsLaidOutInBatchesAreWrittenInOrder) {
    struct Case {
        const char* name;
        int trades;            // "trade_submitted" records between the start and the end
        std::size_t large_at;  // the trade whose record is larger than a batch (0: none)
        int foreign_at;        // the trade whose line is not in the writer's spacing (0: none)
    };
    // Each case moves one irregular record relative to the batches: none at all but many records,
    // a large one in the middle, a large one directly after the start record, and one that needs
    // another way of writing.
    const Case cases[] = {
        {"more records than a batch holds", 600, 0, 0},
        {"a record larger than a batch, between batches", 40, 17, 0},
        {"a large record first", 40, 1, 0},
        {"a line in another spacing inside a batch", 40, 0, 9},
    };
    for (const Case& c : cases) {
        DataFolder data;
        const std::string session = hex_id('5');
        data.journal(journal_record("session_started", session, "r1", "2026-03-01T08:00:00+00:00"));
        // Trades are numbered from 1, which is what lets 0 mean "none" in large_at and foreign_at.
        for (int t = 1; t <= c.trades; ++t) {
            Json fields = {{"trade_id", "t" + std::to_string(t)},
                           {"cycle_index", t},
                           {"deep", {{"n", t}, {"list", {t, "x"}}}}};
            // The 300000 characters of padding are what makes this single record exceed a batch.
            if (static_cast<std::size_t>(t) == c.large_at) fields["pad"] = std::string(300000, 'p');
            // The trades share one timestamp, so their order in the report can come only from
            // their order in the file.
            const Json record = journal_record("trade_submitted", session, "r1", "2026-03-01T08:01:00+00:00", fields);
            if (t == c.foreign_at) {
                // Compact: parsed and dumped where the others are laid out from their text.
                evidence_test::append_bytes(data.journal_path(), record.dump() + "\n");
            } else {
                data.journal(record);
            }
        }
        data.journal(
            journal_record("session_ended", session, "r1", "2026-03-01T08:09:00+00:00", {{"stop_reason", ""}}));

        TradeSessionEvidenceRequest request;
        request.storage_root = data.root();
        request.output = data.out("report.json");
        request.return_report = true;
        const EvidenceResult result = _generate_trade_session_evidence(request);
        // The start and end records are added to the trades, so the first case expects 602.
        ASSERT_EQ(result.report["journal_records"].size(), static_cast<std::size_t>(c.trades + 2))
            << c.name;
        const fs::path reference = data.out("reference.json");
        // The returned report is printed by the document writer and serves as the reference.
        // Record order is covered too, because the bytes of the whole file are compared.
        _atomic_write_json(reference, result.report);
        EXPECT_EQ(evidence_test::read_bytes(result.destination), evidence_test::read_bytes(reference)) << c.name;
    }
}

// The summary level builds its records one at a time and keeps finished trades as text: its file
// and its returned report are the summary of the full report, byte for byte, with a trade that
// finishes after the next one began, backup copies of journal lines and trade events in the log.
TEST(TradeSessionEvidence, TheSummaryIsTheSummaryOfTheFullReport) {
    // The records interleave on purpose: t1 starts, t2 starts and finishes, and only then does a
    // loss arrive for cycle 0. It has no trade_id and shares just the cycle index with t1, while
    // the draw after it has neither.
    DataFolder data;
    const std::string session = hex_id('4');
    const auto at = [](int minute) { return "2026-03-01T08:" + std::string(minute < 10 ? "0" : "") + std::to_string(minute) + ":00+00:00"; };
    const Json records = Json::array({
        journal_record("session_started", session, "r1", at(0)),
        journal_record("trade_submitted", session, "r1", at(1), {{"trade_id", "t1"}, {"cycle_index", 0}}),
        journal_record("trade_submitted", session, "r1", at(2), {{"trade_id", "t2"}, {"cycle_index", 1}}),
        journal_record("cycle_completed", session, "r1", at(3),
                       {{"trade_id", "t2"}, {"cycle_index", 1}, {"outcome", "win"}, {"note", std::string(3000, 'n')}}),
        journal_record("cycle_completed", session, "r1", at(4), {{"cycle_index", 0}, {"outcome", "loss"}}),
        journal_record("cycle_completed", session, "r1", at(5), {{"outcome", "draw"}}),
        journal_record("session_ended", session, "r1", at(6), {{"stop_reason", "user"}}),
    });
    for (const Json& record : records) data.journal(record);
    // The backup repeats the start record and both records of t2. These copies must not produce
    // further trades.
    data.backup(session, Json::array({records[0], records[2], records[3]}));
    data.event("trade_session_started", {{"trade_session_id", session}});
    data.event("balance_observed_during_trade", {{"trade_session_id", session}, {"trade_id", "t1"}});

    TradeSessionEvidenceRequest full;
    full.storage_root = data.root();
    full.output = data.out("full.json");
    // The reference takes the long way round: the full report is built completely and then
    // summarised.
    const Json summary_of_full = build_runtime_summary(_generate_trade_session_evidence(full).report);
    // Three entries are expected from the five trade records, with t1 first because it began
    // first, although t2 finished before it.
    ASSERT_EQ(summary_of_full["trades"].size(), 3u);
    ASSERT_EQ(summary_of_full["trades"][0]["trade_id"], "t1");

    // Made at other instants: only those stamps may differ.
    const auto unstamped = [](std::string text) {
        // The keys include their opening quote, so the first cannot match inside the longer second
        // one. They also include the value's opening quote, which fits the compact form where no
        // space follows the colon.
        for (const std::string key : {"\"report_generated_at\":\"", "\"source_report_generated_at\":\""}) {
            for (std::size_t from = text.find(key); from != std::string::npos; from = text.find(key, from + 1)) {
                const std::size_t start = from + key.size();
                text.erase(start, text.find('"', start) - start);
            }
        }
        return text;
    };
    const fs::path reference = data.out("reference.json");
    _atomic_write_json(reference, summary_of_full, true);
    const std::string expected = unstamped(evidence_test::read_bytes(reference));
    for (const bool returned : {false, true}) {
        TradeSessionEvidenceRequest request;
        request.storage_root = data.root();
        request.evidence_level = "summary";
        request.output = data.out(returned ? "returned.json" : "file-only.json");
        request.return_report = returned;
        const EvidenceResult result = _generate_trade_session_evidence(request);
        EXPECT_EQ(unstamped(evidence_test::read_bytes(result.destination)), expected) << returned;
        if (returned) {
            // The reference file is overwritten here. That does no harm, because the expected text
            // was read into memory before the loop.
            _atomic_write_json(reference, result.report, true);
            EXPECT_EQ(unstamped(evidence_test::read_bytes(reference)), expected);
        } else {
            EXPECT_TRUE(result.report.is_null());
        }
    }
}

// The streamed report keeps the selected session's records as outlines and text; it is the
// report a whole reading of the folder builds, for a session in the journal and for one left
// only in its backup: terminal record, observation snapshots and the chosen comparison included.
TEST(TradeSessionEvidence, TheStreamedReportIsTheOneAWholeReadingBuilds) {
    // One session is in both the journal and a backup, the other in a backup alone, and both have
    // the same kinds of records, so each source is read through the same edge cases.
    DataFolder data;
    const std::string kept = hex_id('1');
    const std::string gone = hex_id('2');
    const Json comparison = {{"available", true}, {"records", Json::array({{{"price", 1.5}}})},
                             {"chronological_rows", Json::array({1, 2})}, {"summary", {{"n", 1}}}};
    const auto session_records = [&](const std::string& session, const std::string& day) {
        // The records mix awkward values: a null price_trace_quality beside real samples, a number
        // as trade_id, observation evidence that is not a map, and an ended_at that differs from
        // the timestamp.
        return Json::array(
            {journal_record("session_started", session, "r1", day + "T08:00:00+00:00"),
             journal_record("cycle_completed", session, "r1", day + "T08:02:00+00:00",
                            {{"trade_id", "t1"}, {"cycle_index", 0}, {"outcome", "win"}, {"price_trace_quality", nullptr},
                             {"price_samples", Json::array({1.0})},
                             {"session_observation_evidence", {{"n", 1}, {"price_source_comparison_evidence", comparison}}}}),
             journal_record("cycle_completed", session, "r1", day + "T08:03:00+00:00",
                            {{"trade_id", 7}, {"cycle_index", 1}, {"outcome", "loss"}, {"price_trace_quality", "good"},
                             {"session_observation_evidence", "not a map"}}),
             journal_record("session_ended", session, "r1", day + "T08:04:00+00:00",
                            {{"stop_reason", "target"}, {"ended_at", day + "T08:05:00Z"}, {"detail", {{"deep", {1, 2}}}},
                             {"session_observation_evidence", {{"price_source_comparison_evidence", comparison}}}})});
    };
    for (const Json& record : session_records(kept, "2026-03-02")) data.journal(record);
    data.backup(kept, session_records(kept, "2026-03-02"));
    data.backup(gone, session_records(gone, "2026-03-01"));
    data.event("trade_session_started", {{"trade_session_id", kept}});

    for (const std::string& session : {kept, gone}) {
        TradeSessionEvidenceRequest request;
        request.storage_root = data.root();
        request.output = data.out("streamed.json");
        // The journal's session starts a day later and is found as the latest. The older one has
        // to be named.
        if (session == gone) request.session_id = session;
        Json streamed = _generate_trade_session_evidence(request).report;
        const PersistedSources sources = read_persisted_sources(data.root());
        const std::vector<SessionCandidate> candidates = discover_sessions_in(sources, std::nullopt);
        const auto selected = std::find_if(candidates.begin(), candidates.end(),
                                           [&](const SessionCandidate& c) { return c.session_id == session; });
        ASSERT_NE(selected, candidates.end());
        // The last argument says whether this is a latest report. It must match how the streamed
        // request selected its session, or the report kinds would differ.
        Json whole = build_trade_session_report(sources, candidates, *selected, session == kept);
        ASSERT_FALSE(streamed["session_terminal_record"].is_null());
        // A nested value of the terminal record is checked directly, so two reports that were
        // wrong in the same way would not pass on equality alone.
        EXPECT_EQ(streamed["session_terminal_record"]["detail"]["deep"], Json::array({1, 2}));
        // The two reports were built at different instants, and this is the one member where they
        // are meant to differ.
        streamed.erase("report_generated_at");
        whole.erase("report_generated_at");
        EXPECT_EQ(json_document(streamed), json_document(whole)) << session;
    }
}

}  // namespace
}  // namespace varnix::evidence

namespace varnix::evidence {
namespace {

// A folder large enough for its journal and log to be read in parts on several threads, and with
// more backups than threads (one of them larger than the ones read a few at once): the report is
// still the one a whole reading builds, its records in file order and its dropped lines counted.
TEST(TradeSessionEvidence, AFolderReadInPartsGivesTheReportOfAWholeReading) {
    DataFolder data;
    const std::string selected = hex_id('5');
    // At 200 KiB each, the padded lines of other sessions supply nearly all of the bytes, so the
    // folder gets large while the selected session's records stay small.
    const std::string pad(200 << 10, 'p');
    std::string journal;
    std::string log;
    const auto line = [](const Json& record) { return json_line(record) + "\n"; };
    for (int day = 1; day <= 4; ++day) {
        const std::string other = hex_id(static_cast<char>('0' + day));
        const std::string at = "2026-03-0" + std::to_string(day) + "T08:00:00+00:00";
        journal += line(journal_record("session_started", other, "r1", at));
        journal += line(journal_record("session_ended", other, "r1", at, {{"stop_reason", "target"}}));
    }
    journal += line(journal_record("session_started", selected, "r1", "2026-03-09T08:00:00+00:00"));
    // Each round adds a little over 200 KiB, so reaching 36 MiB takes about 180 rounds. That is
    // what the lower bounds of 100 records and 10 bad lines further down rest on.
    for (int cycle = 0; journal.size() < (std::size_t{36} << 20); ++cycle) {
        journal += line(journal_record("cycle_completed", selected, "r1", "2026-03-09T09:00:00+00:00",
                                       {{"cycle_index", cycle}, {"trade_id", "t" + std::to_string(cycle)},
                                        {"outcome", "win"}}));
        journal += line(journal_record("cycle_completed", hex_id('2'), "r1", "2026-03-02T09:00:00+00:00",
                                       {{"cycle_index", cycle}, {"pad", pad}}));
        // Every seventh round adds a line with an invalid byte and a carriage return before the
        // newline. It names the selected session, so it must show in that session's unreadable
        // count, about 26 in all.
        if (cycle % 7 == 0) journal += "{\"trade_session_id\": \"" + selected + "\", \"bad\": \"\xff\"}\r\n";
        log += line({{"event_type", "trade_cycle_phase_completed"}, {"trade_session_id", selected}, {"cycle", cycle}});
        log += line({{"event_type", "other"}, {"trade_session_id", hex_id('3')}, {"pad", pad}});
    }
    journal += line(journal_record("session_ended", selected, "r1", "2026-03-09T10:00:00+00:00",
                                   {{"stop_reason", "user_stop"}}));
    evidence_test::append_bytes(data.journal_path(), journal);
    // The log ends in a fragment without a newline, which is the single unreadable line expected
    // of it.
    evidence_test::append_bytes(data.log_path(), log + "{\"torn");
    for (int b = 0; b < 20; ++b) {
        const std::string id = hex_id(static_cast<char>('a' + b));
        Json records = Json::array({journal_record("session_started", id, "r1", "2026-02-01T08:00:00+00:00")});
        // One backup carries a 3 MiB record, which makes it the one too large to be read together
        // with others.
        if (b == 3) {
            records.push_back(journal_record("cycle_completed", id, "r1", "2026-02-01T09:00:00+00:00",
                                             {{"pad", std::string(3 << 20, 'q')}}));
        }
        data.backup(id, records);
    }
    // The selected session has a small backup too, which has to be found among the twenty that
    // belong to others.
    data.backup(selected,
                Json::array({journal_record("session_started", selected, "r1", "2026-03-09T08:00:00+00:00")}));

    Json streamed = _generate_trade_session_evidence(unwritten(data)).report;
    const PersistedSources sources = read_persisted_sources(data.root());
    const std::vector<SessionCandidate> candidates = discover_sessions_in(sources, std::nullopt);
    ASSERT_FALSE(candidates.empty());
    // The backups start in February and the other journal sessions in the first days of March, so
    // the start on 9 March is the newest.
    ASSERT_EQ(candidates.front().session_id, selected);
    Json whole = build_trade_session_report(sources, candidates, candidates.front(), true);
    EXPECT_GT(streamed["journal_records"].size(), 100u);
    EXPECT_GT(streamed["source_availability"]["canonical_trade_journal"]["unreadable_line_count"], 10);
    EXPECT_EQ(streamed["source_availability"]["operational_log"]["unreadable_line_count"], 1);

    // The summary level, whose records are parsed a few at once, is the summary of that report.
    TradeSessionEvidenceRequest summary = unwritten(data);
    summary.evidence_level = "summary";
    Json summarised = _generate_trade_session_evidence(summary).report;
    // The expected summary is built from the streamed report, which is compared with the whole
    // reading only below. Both checks are needed to tie the summary to that reading.
    Json expected = build_runtime_summary(streamed);
    EXPECT_GT(expected["trades"].size(), 100u);
    // The summary and the report it was taken from were generated in separate runs, so both stamps
    // are removed from both sides.
    for (Json* report : {&summarised, &expected}) {
        report->erase("report_generated_at");
        report->erase("source_report_generated_at");
    }
    EXPECT_EQ(json_document(summarised), json_document(expected));

    // The stamp is taken out only now, because the expected summary above was built from this
    // report while it was still complete.
    streamed.erase("report_generated_at");
    whole.erase("report_generated_at");
    EXPECT_EQ(json_document(streamed), json_document(whole));
}

// The rows of the sessions beside the selected one are counted in the same streamed pass that
// reads the selected one: journal and backup copies both, the terminal state from the journal's
// copies when there are any.
TEST(TradeSessionEvidence, TheNewestCandidatesAreCountedAcrossJournalAndBackups) {
    // Three sessions are spread over the two sources so that each row tests something else: one
    // only in the journal, one only in a backup, and one whose records are in both.
    DataFolder data;
    const std::string a = hex_id('a'), b = hex_id('b'), c = hex_id('c');
    data.journal(journal_record("session_started", b, "r1", "2026-03-01T08:00:00+00:00"));
    data.journal(journal_record("trade_submitted", b, "r1", "2026-03-01T08:01:00+00:00", {{"trade_id", "t"}}));
    data.journal(journal_record("session_ended", b, "r1", "2026-03-01T08:02:00+00:00", {{"stop_reason", "target_profit"}}));
    data.journal(journal_record("session_started", a, "r1", "2026-03-01T10:00:00+00:00"));
    // This backup is filed under session c but also holds an end record of b. A record counts for
    // the session it names, not for the one whose backup contains it.
    data.backup(c, Json::array({journal_record("session_started", c, "r1", "2026-03-01T09:00:00+00:00"),
                                journal_record("session_ended", c, "r1", "2026-03-01T09:30:00+00:00", {{"stop_reason", ""}}),
                                journal_record("session_ended", b, "r1", "2026-03-01T08:05:00+00:00",
                                               {{"stop_reason", "user_stop"}})}));
    TradeSessionEvidenceRequest request;
    request.storage_root = data.root();
    request.write = false;
    const Json rows = _generate_trade_session_evidence(request).report["session_selection"]["newest_candidates"];
    ASSERT_EQ(rows.size(), 3u);
    const struct {
        std::string id;
        int count;
        const char* terminal;
        bool selected;
    } expected[] = {{a, 1, "incomplete", true}, {c, 2, "ended", false}, {b, 4, "target_profit", false}};
    // The rows run from the newest start to the oldest: a at 10:00, c at 09:00, b at 08:00. For b,
    // three journal records and one backup record make 4, and its state is the journal's
    // target_profit, although the backup's end record is three minutes later.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(rows[i]["session_id"], expected[i].id);
        EXPECT_EQ(rows[i]["matching_persisted_record_count"], expected[i].count) << expected[i].id;
        EXPECT_EQ(rows[i]["terminal_state"], expected[i].terminal) << expected[i].id;
        EXPECT_EQ(rows[i]["selected"], expected[i].selected) << expected[i].id;
    }
}

}  // namespace
}  // namespace varnix::evidence

namespace varnix::evidence {
namespace {

// A comparison record as the session's stream keeps it.
Json comparison_record(int sequence) {
    // The time and the pending price change with each sequence number, while the react, selected
    // and ui parts repeat. Integer division puts three records on each trade, so sequences 0 to 2
    // belong to t0 and 3 to 5 to t1.
    return {{"sequence", sequence},
            {"session_id", "s"},
            {"timing", {{"browser_captured_at_epoch_ms", 1700000000000 + sequence}, {"process_read_started_at", "t"}}},
            {"pending", {{"numeric_price", 1.08 + sequence * 0.0001}, {"original_text", "1.08"}, {"available", true}}},
            {"react", {{"normalized_numeric_price", 1.08}, {"chart_symbol", "EUR/USD"}, {"store_metadata", {{"k", {1, 2}}}}}},
            {"selected", {{"source", "react"}, {"normalized_price", 1.08}}},
            {"ui", {{"active_tab_id", 3}}},
            {"trade_id", "t" + std::to_string(sequence / 3)},
            {"cycle_index", sequence / 3}};
}

// What the tool writes is what a whole reading of the same folder writes: every file of both
// levels, byte for byte but for the instants of writing, for a session in the journal (its end
// record's comparisons held by reference, more snapshots than the report keeps, a line of another
// writer, old and new forms of a closed card's acquisition) and for one left only in its backup.
TEST(TradeSessionEvidence, TheWrittenFilesAreTheOnesAWholeReadingWrites) {
    DataFolder data;
    const std::string kept = hex_id('1');
    const std::string gone = hex_id('2');
    const auto session_records = [&](const std::string& session, int day) {
        const auto at = [day](int minute) {
            return "2026-03-0" + std::to_string(day) + "T08:" + (minute < 10 ? "0" : "") + std::to_string(minute) +
                   ":00+00:00";
        };
        Json records = Json::array({journal_record("session_started", session, "r1", at(0))});
        // The 28 cycles give 28 snapshots and the end record adds one more. At 29 the list passes
        // the limit of 25 and has to be cut.
        for (int cycle = 0; cycle < 28; ++cycle) {
            const std::string trade = "t" + std::to_string(cycle);
            records.push_back(journal_record("trade_submitted", session, "r1", at(1 + cycle),
                                             {{"trade_id", trade}, {"cycle_index", cycle}}));
            // The second attempt carries 600 characters of rows, so writing the acquisition again
            // in full costs visibly more than pointing at the history's last entry.
            const Json attempts = Json::array({{{"attempt", 1}, {"found", false}},
                                               {{"attempt", 2}, {"found", true}, {"rows", std::string(600, 'r')}}});
            // The acquisition as the attempt history's last entry itself, or pointing at it.
            const Json acquisition = cycle % 2 == 0 ? attempts.back()
                                                    : Json{{"same_as", "closed_card_attempt_history"}, {"entry", -1}};
            // Every fourth cycle has a comparison table of its own with a single row. The end
            // record's table has 40, so the row count checked later shows which one was chosen.
            records.push_back(journal_record(
                "cycle_completed", session, "r1", at(1 + cycle),
                {{"trade_id", trade},
                 {"cycle_index", cycle},
                 {"outcome", cycle % 3 == 0 ? "loss" : "win"},
                 {"price_trace_quality", "good"},
                 {"closed_card_attempt_history", attempts},
                 {"closed_card_acquisition", acquisition},
                 {"session_observation_evidence", observation(cycle, cycle % 4 == 0)}}));
        }
        Json comparisons = Json::array();
        for (int sequence = 0; sequence < 40; ++sequence) comparisons.push_back(comparison_record(sequence));
        // The note puts quotes, brackets, braces, a backslash and a tab inside a text, which would
        // mislead a writer that finds the end of a value by its brackets without following strings
        // and escapes.
        records.push_back(journal_record(
            "session_ended", session, "r1", at(40),
            {{"stop_reason", "target_profit"},
             {"balance", 1012.5},
             {"note", "said \"stop\", then: {go} [back]\\ \t now"},
             {"session_observation_evidence",
              {{"schema_version", 1},
               {"price_source_comparison_evidence",
                {{"available", true},
                 {"capture_scope", "session"},
                 {"included_record_count", 40},
                 {"summary", {{"rows", 40}}},
                 {"chronological_rows", price_source_comparison_rows_reference(40)},
                 {"records", std::move(comparisons)}}}}}}));
        return records;
    };
    const Json records = session_records(kept, 2);
    // The journal and the backup receive the same records, so the session's records are present
    // twice and both lists appear in the report.
    for (const Json& record : records) data.journal(record);
    // A line of another writer: its keys unsorted and spaced its own way, an escape in a text.
    evidence_test::append_bytes(data.journal_path(),
                                "{\"trade_session_id\":\"" + kept +
                                    "\",\"journal_event\":\"note\",\"timestamp\":\"2026-03-02T08:50:00+00:00\","
                                    "\"text\":\"caf\\u00e9\",\"trade_id\":\"t3\"}\n");
    data.backup(kept, records);
    data.backup(gone, session_records(gone, 1));
    data.event("trade_session_started", {{"trade_session_id", kept}});
    data.event("balance_observed_during_trade", {{"trade_session_id", kept}, {"trade_id", "t2"}});
    data.index({{kept, {{"trade_count", 28}}}});

    // Made at other instants: only those stamps may differ.
    const auto unstamped = [](std::string text) {
        // The keys stop at the colon, and the value's opening quote is searched for afterwards.
        // The same function therefore works on the indented full report and on the compact
        // summary.
        for (const std::string key : {"\"report_generated_at\":", "\"source_report_generated_at\":"}) {
            for (std::size_t from = text.find(key); from != std::string::npos; from = text.find(key, from + 1)) {
                const std::size_t start = text.find('"', from + key.size()) + 1;
                text.erase(start, text.find('"', start) - start);
            }
        }
        return text;
    };
    // The folder is read once for both sessions. That holds because the sources are complete by
    // now, and the loop writes only report files.
    const PersistedSources sources = read_persisted_sources(data.root());
    const std::vector<SessionCandidate> candidates = discover_sessions_in(sources, std::nullopt);
    for (const std::string& session : {kept, gone}) {
        const auto selected = std::find_if(candidates.begin(), candidates.end(),
                                           [&](const SessionCandidate& c) { return c.session_id == session; });
        ASSERT_NE(selected, candidates.end());
        const Json whole = build_trade_session_report(sources, candidates, *selected, session == kept);
        // These two sizes are asserted first, so the byte comparisons below are known to cover a
        // cut snapshot list and a full set of rebuilt rows.
        ASSERT_EQ(whole["session_observation_evidence"]["snapshots"].size(), 25u);
        ASSERT_EQ(whole["price_source_comparison_evidence"]["chronological_rows"].size(), 40u);
        for (const std::string level : {"full", "summary"}) {
            const fs::path reference = data.out("reference-" + level + ".json");
            // The last argument asks for the compact form, which is how a summary file is written,
            // while the full report is indented.
            _atomic_write_json(reference, level == "full" ? whole : build_runtime_summary(whole), level == "summary");
            TradeSessionEvidenceRequest request;
            request.storage_root = data.root();
            request.evidence_level = level;
            request.output = data.out("written-" + level + ".json");
            // Without a returned report the file is written straight from its parts, which is the
            // route this test is about.
            request.return_report = false;
            if (session == gone) request.session_id = session;
            const EvidenceResult result = _generate_trade_session_evidence(request);
            EXPECT_EQ(unstamped(evidence_test::read_bytes(result.destination)),
                      unstamped(evidence_test::read_bytes(reference)))
                << session << " " << level;
        }
    }
    // The whole run's report, both sessions in it: the file written record by record is the one the
    // built report gives, and its summary the summary of that report.
    RuntimeEvidenceRequest built;
    built.storage_root = data.root();
    built.output = data.out("runtime-built.json");
    // This report is returned as built JSON, and both references below are derived from it.
    const Json runtime = generate_runtime_evidence(built).report;
    ASSERT_EQ(runtime["trade_sessions"].size(), 2u);
    for (const std::string level : {"full", "summary"}) {
        const fs::path reference = data.out("runtime-reference-" + level + ".json");
        // The runtime summary is made here by the function that works on a complete report, as the
        // counterpart of the one written piece by piece.
        _atomic_write_json(reference, level == "full" ? runtime : _build_whole_runtime_summary(runtime),
                           level == "summary");
        RuntimeEvidenceRequest request;
        request.storage_root = data.root();
        request.evidence_level = level;
        request.output = data.out("runtime-written-" + level + ".json");
        request.return_report = false;
        const EvidenceResult result = generate_runtime_evidence(request);
        EXPECT_EQ(unstamped(evidence_test::read_bytes(result.destination)), unstamped(evidence_test::read_bytes(reference)))
            << "runtime " << level;
        // The trades' shared evidence points into their session, as the built summary's does.
        if (level == "summary") {
            // The second session of the list has index 1. Looking for its prefix shows that
            // pointers were moved under their session, and the byte comparison above carries that
            // over to the written file.
            EXPECT_NE(evidence_test::read_bytes(reference).find("\"$ref\":\"#/trade_sessions/1/trades/"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace varnix::evidence
