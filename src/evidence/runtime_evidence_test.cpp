/*
 * Checks how runtime evidence reports are generated: how stored runtimes are found, what a report
 * on a whole runtime or a single session holds, which requests are refused, and what the command
 * line tool prints and returns. Each test fills its own DataFolder, with three_session_runtime as
 * the common base, then builds a request and inspects the returned JSON, the written file or both.
 * The expected counts follow from that base, so changing it moves numbers in several tests. Some
 * tests alter one request step by step, so the order of their statements matters.
 */
#include "evidence/runtime_evidence.hpp"

#include <gtest/gtest.h>

#include <set>

#include "evidence/evidence_test_files.hpp"

namespace varnix::evidence {
namespace {

namespace fs = std::filesystem;

using evidence_test::DataFolder;
using evidence_test::hex_id;
using evidence_test::journal_record;
using evidence_test::run_tool;
using evidence_test::ToolRun;

// Gives back the refusal that generating a report for this request ends in, so a test can compare
// it with the `message` constants. The request is used as it stands, so fields left over from an
// earlier step still take part.
std::string refusal_of(const RuntimeEvidenceRequest& request) {
    return evidence_test::refusal([&] { generate_runtime_evidence(request); });
}

// Three sessions of runtime r2, one of an older runtime r1, runtime-level events of r2.
void three_session_runtime(const DataFolder& data) {
    // The tests count on these totals: r2 gets six journal records (two for each of its sessions),
    // five events (its start, three session starts and its end) and one backup record. r1 has one
    // journal record and one event, which must stay out of a report on r2.
    data.event("runtime_started", {{"runtime_id", "r1"}, {"runtime_started_at", "2026-03-01T06:00:00+00:00"}});
    data.journal(journal_record("session_started", hex_id('0'), "r1", "2026-03-01T06:10:00Z"));
    data.event("runtime_started", {{"runtime_id", "r2"}, {"runtime_started_at", "2026-03-01T07:00:00+00:00"},
                                   {"trade_session_id", nullptr}});
    // The tag decides both the session id and the hour: '1' starts at 08:00, '2' at 09:00 and '3'
    // at 10:00. Tag order is therefore age order, and session 3 is the newest of r2.
    for (char tag : std::string("123")) {
        const std::string session = hex_id(tag);
        const std::string hour = tag == '1' ? "08" : tag == '2' ? "09" : "10";
        data.journal(journal_record("session_started", session, "r2", "2026-03-01T" + hour + ":00:00Z"));
        data.journal(journal_record("cycle_completed", session, "r2", "2026-03-01T" + hour + ":05:00Z",
                                    {{"trade_id", std::string("t") + tag}, {"outcome", "win"}}));
        data.event("trade_session_started", {{"runtime_id", "r2"}, {"trade_session_id", session}});
    }
    // Built from the same arguments as the journal's start record of session 1, so one start is
    // stored in two sources. Sessions 2 and 3 have no backup.
    data.backup(hex_id('1'), Json::array({journal_record("session_started", hex_id('1'), "r2", "2026-03-01T08:00:00Z")}));
    data.event("runtime_ended", {{"runtime_id", "r2"}, {"runtime_ended_at", "2026-03-01T12:00:00+00:00"},
                                 {"trade_session_id", nullptr}});
}

TEST(RuntimeDiscovery, RuntimesAreOrderedByTheirEarliestInstantAndLegacyIdsAreMarked) {
    DataFolder data;
    three_session_runtime(data);
    // With its runtime fields erased, the record can be tied to a runtime only through its older
    // run id. Discovery must still list it, under that id and with the legacy marking.
    Json legacy = journal_record("session_started", hex_id('9'), "legacy-run", "2026-02-01T08:00:00Z");
    legacy.erase("runtime_id");
    legacy.erase("runtime_started_at");
    data.journal(legacy);
    // This record names a runtime but carries no timestamp, so it cannot be placed in time and
    // must not add a fourth runtime.
    data.journal(Json{{"journal_event", "cycle_completed"}, {"runtime_id", "no-time"}});
    const auto runtimes = discover_persisted_runtimes(data.root());
    ASSERT_EQ(runtimes.size(), 3u);
    // The newest runtime comes first: r2 began an hour after r1, and the legacy run a month before
    // both.
    EXPECT_EQ(runtimes[0].runtime_id, "r2");
    // The runtime's own start event at 07:00 counts here, not its first session, which began at
    // 08:00.
    EXPECT_EQ(_utc_iso(runtimes[0].started_at), "2026-03-01T07:00:00+00:00");
    EXPECT_EQ(runtimes[0].runtime_ended_at, "2026-03-01T12:00:00+00:00");
    EXPECT_EQ(runtimes[0].identity_semantics, "explicit_runtime_trade_session");
    EXPECT_EQ(runtimes[1].runtime_id, "r1");
    EXPECT_EQ(runtimes[2].runtime_id, "legacy-run");
    EXPECT_EQ(runtimes[2].identity_semantics, "legacy_run_id");
    EXPECT_TRUE(runtimes[2].runtime_started_at.is_null());
}

TEST(RuntimeEvidence, TheRuntimeReportHoldsItsSessionsOldestFirstAndItsOwnEvents) {
    DataFolder data;
    three_session_runtime(data);
    RuntimeEvidenceRequest request;
    request.storage_root = data.root();
    request.output = data.out("latest_runtime_evidence.json");
    const auto [report, destination] = generate_runtime_evidence(request);
    EXPECT_EQ(destination, *request.output);
    EXPECT_EQ(report["report_kind"], "runtime");
    EXPECT_EQ(report["evidence_scope"], "runtime");
    EXPECT_EQ(report["report_metadata"], (Json{{"runtime_id", "r2"},
                                               {"runtime_started_at", "2026-03-01T07:00:00+00:00"},
                                               {"runtime_ended_at", "2026-03-01T12:00:00+00:00"},
                                               {"session_id", nullptr}}));
    // The session of r1 is not a candidate, although it lies in the same store: three, not four.
    EXPECT_EQ(report["session_selection"]["candidate_session_count"], 3);
    EXPECT_EQ(report["session_selection"]["selection_reason"], "all Trade Sessions in selected Runtime");
    const Json& sessions = report["trade_sessions"];
    ASSERT_EQ(sessions.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(sessions[i]["session_selection"]["selected_session_id"], hex_id(static_cast<char>('1' + i)));
        // Sessions 1 and 2 each have a later one in the runtime, so the flag is true for i = 0 and
        // i = 1 and false for the last.
        EXPECT_EQ(sessions[i]["session_selection"]["newer_session_detected"], i < 2);
        EXPECT_EQ(sessions[i]["report_kind"], "historical_session");
    }
    // Each session's part holds exactly that session's records of every source, in source order.
    const PersistedSources fresh = read_persisted_sources(data.root());
    const auto as_json = [](const Records& records) { return Json(records); };
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string id = hex_id(static_cast<char>('1' + i));
        EXPECT_EQ(sessions[i]["journal_records"], as_json(_records_for_session(fresh.journal, id)));
        EXPECT_EQ(sessions[i]["backup_records"], as_json(_read_selected_backups(fresh.backups, id).first));
        EXPECT_EQ(sessions[i]["operational_events"], as_json(_records_for_session(fresh.operational, id)));
        const Json& rows = sessions[i]["session_selection"]["newest_candidates"];
        ASSERT_EQ(rows.size(), 3u);
        // The candidate rows are the same three sessions in each part; what differs is which one
        // is marked as selected.
        for (const Json& row : rows) {
            EXPECT_EQ(row["selected"], row["session_id"] == id);
            // Session 1 has two journal records and one backup record, which makes 3; the others
            // have two journal records, which makes 2. The trade_session_started event of a
            // session does not raise this number.
            EXPECT_EQ(row["matching_persisted_record_count"], row["session_id"] == hex_id('1') ? 3 : 2);
        }
    }
    EXPECT_EQ(report["journal_records"].size(), 6u);
    EXPECT_EQ(report["backup_records"].size(), 1u);
    EXPECT_EQ(report["operational_events"].size(), 5u);
    // Each session has one cycle_completed record, and that record shows up both as a trade and as
    // a settlement, hence three of each.
    EXPECT_EQ(report["trade_records"].size(), 3u);
    EXPECT_EQ(report["settlement_records"].size(), 3u);
    EXPECT_EQ(report["source_availability"]["diagnostic_report"],
              (Json{{"available", false}, {"matching_record_count", 0}}));
    EXPECT_EQ(report["source_availability"]["per_session_backups"],
              (Json{{"available", true}, {"matching_record_count", 1}}));
    const Json& events = report["runtime_events"]["operational_events"];
    // Of the five events, the three session starts belong to their sessions. What is left for the
    // runtime itself is its start and its end, in that order.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["event_type"], "runtime_started");
    EXPECT_TRUE(events[0]["trade_session_id"].is_null());
    EXPECT_EQ(events[1]["event_type"], "runtime_ended");
    EXPECT_EQ(report["runtime_events"]["journal_records"], Json::array());
    // Written indented, what was returned; written record by record when only the file is
    // wanted, the same report but for the instants of its making.
    const std::string text = evidence_test::read_bytes(destination);
    EXPECT_EQ(text.substr(0, 4), "{\n  ");
    EXPECT_EQ(parse_json_lenient(text)["trade_sessions"].size(), 3u);
    const fs::path reference = data.out("reference.json");
    // Writing the returned report through the plain document writer must give the same bytes, so
    // the file and the return value cannot drift apart in content or layout.
    _atomic_write_json(reference, report);
    EXPECT_EQ(text, evidence_test::read_bytes(reference));
    {
        RuntimeEvidenceRequest file_only = request;
        // With return_report off, the caller gets a null report and the file is the only result,
        // so the comparison has to read it back from disk.
        file_only.return_report = false;
        file_only.output = data.out("file-only.json");
        EXPECT_TRUE(generate_runtime_evidence(file_only).report.is_null());
        Json written = parse_json_lenient(evidence_test::read_bytes(*file_only.output));
        Json returned = report;
        // The two reports were made at different moments, so the time of making is removed at the
        // top and in every session before they are compared. All other fields have to match.
        written.erase("report_generated_at");
        returned.erase("report_generated_at");
        for (Json& session : returned["trade_sessions"]) session.erase("report_generated_at");
        for (Json& session : written["trade_sessions"]) session.erase("report_generated_at");
        EXPECT_EQ(json_document(written), json_document(returned));
        // The streamed text is the document writer's own layout.
        const fs::path relaid = data.out("relaid.json");
        _atomic_write_json(relaid, parse_json_lenient(evidence_test::read_bytes(*file_only.output)));
        EXPECT_EQ(evidence_test::read_bytes(*file_only.output), evidence_test::read_bytes(relaid));
    }

    // Named runtime: its own name by default; an unsafe id is refused before anything is written.
    request.runtime_id = "r1";
    request.output = data.out("runtime-r1.json");
    const auto older = generate_runtime_evidence(request);
    EXPECT_EQ(older.report["trade_sessions"].size(), 1u);
    // Newer sessions exist under r2, yet the flag stays false: only sessions of the named runtime
    // are weighed against each other.
    EXPECT_EQ(older.report["trade_sessions"][0]["session_selection"]["newer_session_detected"], false);
}

// A report of one runtime keeps only that runtime's records and its sessions', yet is whole:
// a session's record that lost its runtime id still shows in that session's part.
TEST(RuntimeEvidence, OneRuntimeOfManyHoldsItsOwnSessionsWhole) {
    DataFolder data;
    three_session_runtime(data);
    // A trade of session 2 with neither runtime_id nor run_id. Only its session id links it to r2,
    // which is the case the whole test turns on.
    Json unmarked = journal_record("cycle_completed", hex_id('2'), "", "2026-03-01T09:06:00Z",
                                   {{"trade_id", "t9"}, {"outcome", "loss"}});
    unmarked.erase("runtime_id");
    unmarked.erase("run_id");
    data.journal(unmarked);
    // The same situation in a backup: t10 belongs to session 3 and names no runtime, while the
    // session_started record beside it does name r2.
    Json unmarked_copy = unmarked;
    unmarked_copy["trade_id"] = "t10";
    unmarked_copy["trade_session_id"] = hex_id('3');
    data.backup(hex_id('3'), Json::array({journal_record("session_started", hex_id('3'), "r2", "2026-03-01T10:00:00Z"),
                                          unmarked_copy}));
    // Twenty trades, old0 to old19, give r1 enough records of its own to show up if a report on r2
    // let them through. Together with its session start, r1 has 21 journal records.
    for (int n = 0; n < 20; ++n) {
        data.journal(journal_record("cycle_completed", hex_id('0'), "r1", "2026-03-01T06:20:00Z",
                                    {{"trade_id", "old" + std::to_string(n)}, {"outcome", "win"}}));
    }
    for (const std::string level : {"full", "summary"}) {
        SCOPED_TRACE(level);
        RuntimeEvidenceRequest request;
        request.storage_root = data.root();
        request.evidence_level = level;
        request.output = data.out("latest_runtime_" + std::string(level == "full" ? "evidence" : "summary") + ".json");
        const Json report = generate_runtime_evidence(request).report;
        EXPECT_EQ(report["report_metadata"]["runtime_id"], "r2");
        // A summary has no record arrays to compare, so its text is searched instead: the two
        // unmarked trades must be in it and nothing of r1. Searching for "old1" also matches old10
        // to old19.
        if (level == "summary") {
            EXPECT_FALSE(report.dump().find("old1") != std::string::npos);
            EXPECT_NE(report.dump().find("t9"), std::string::npos);
            EXPECT_NE(report.dump().find("t10"), std::string::npos);
            continue;
        }
        const PersistedSources fresh = read_persisted_sources(data.root());
        const Json& sessions = report["trade_sessions"];
        ASSERT_EQ(sessions.size(), 3u);
        EXPECT_EQ(sessions[1]["journal_records"], Json(_records_for_session(fresh.journal, hex_id('2'))));
        // Start, completed cycle and the unmarked t9 make three.
        EXPECT_EQ(sessions[1]["journal_records"].size(), 3u);
        EXPECT_EQ(sessions[2]["backup_records"], Json(_read_selected_backups(fresh.backups, hex_id('3')).first));
        EXPECT_EQ(sessions[2]["backup_records"].size(), 2u);
        // The runtime's own lists are what they were: records that name it.
        EXPECT_EQ(report["journal_records"].size(), 6u);
        // One start record each from the backups of sessions 1 and 3. The unmarked t10 is found in
        // its session's part, but not in this list, because it does not name the runtime.
        EXPECT_EQ(report["backup_records"].size(), 2u);
        EXPECT_EQ(report.dump().find("old1"), std::string::npos);
    }
    RuntimeEvidenceRequest older;
    older.storage_root = data.root();
    older.runtime_id = "r1";
    older.output = data.out("runtime-r1.json");
    const Json report = generate_runtime_evidence(older).report;
    ASSERT_EQ(report["trade_sessions"].size(), 1u);
    EXPECT_EQ(report["trade_sessions"][0]["journal_records"].size(), 21u);
    EXPECT_EQ(report["journal_records"].size(), 21u);
    // The unmarked trade must not leak into another runtime's report either; its session belongs
    // to r2.
    EXPECT_EQ(report.dump().find("t9"), std::string::npos);
}

TEST(RuntimeEvidence, DispatchOfScopesLevelsAndSessions) {
    DataFolder data;
    RuntimeEvidenceRequest request;
    request.storage_root = data.root();
    request.output = data.out("report.json");
    // An empty store is refused like one in which no runtime can be found.
    EXPECT_EQ(refusal_of(request), message::NO_RUNTIME);

    // A legacy session with no runtime identity at all is reachable only by its id.
    Json legacy = journal_record("session_started", hex_id('9'), "", "2026-02-01T08:00:00Z");
    legacy.erase("runtime_id");
    legacy.erase("run_id");
    data.journal(legacy);
    // The stored record has a session but no runtime under either name, so choosing a runtime
    // still fails. Giving the session id below goes round that choice.
    EXPECT_EQ(refusal_of(request), message::NO_RUNTIME);
    request.session_id = hex_id('9');
    EXPECT_EQ(generate_runtime_evidence(request).report["report_kind"], "historical_session");
    request.session_id.reset();

    three_session_runtime(data);
    // Scope and level are both wrong here, and the message is about the scope, so the scope is
    // checked first. Once it is corrected, the level is refused.
    request.scope = "everything";
    request.evidence_level = "nonsense";
    EXPECT_EQ(refusal_of(request), message::SCOPE);
    request.scope = "runtime";
    EXPECT_EQ(refusal_of(request), message::LEVEL);
    request.evidence_level = "full";
    request.scope = "trade_session";
    EXPECT_EQ(refusal_of(request), message::SCOPE_NEEDS_SESSION);
    request.runtime_id = "missing";
    request.scope = "runtime";
    EXPECT_EQ(refusal_of(request), message::NO_RUNTIME);

    // The newest session of the named runtime, even with a newer one elsewhere.
    data.journal(journal_record("session_started", hex_id('8'), "r3", "2026-03-02T08:00:00Z"));
    request.scope = "latest_session";
    request.runtime_id = "r2";
    request.output = data.out("latest_session_runtime_evidence.json");
    const auto latest = generate_runtime_evidence(request);
    EXPECT_EQ(latest.report["session_selection"]["selected_session_id"], hex_id('3'));
    EXPECT_EQ(latest.report["report_kind"], "latest_session");
    request.runtime_id.reset();
    // Without a named runtime the choice spans the whole store, so session 8 of r3 wins over
    // session 3 of r2.
    EXPECT_EQ(generate_runtime_evidence(request).report["session_selection"]["selected_session_id"], hex_id('8'));

    // A runtime without sessions: the empty-runtime report under a latest-session name.
    data.event("runtime_started", {{"runtime_id", "quiet"}, {"runtime_started_at", "2026-03-03T08:00:00+00:00"}});
    request.runtime_id = "quiet";
    const auto empty = generate_runtime_evidence(request);
    EXPECT_EQ(empty.report["report_kind"], "latest_session");
    EXPECT_EQ(empty.report["evidence_scope"], "trade_session");
    EXPECT_EQ(empty.report["session_selection"]["selection_reason"], "Runtime contains no Trade Session");
    EXPECT_EQ(empty.report["trade_sessions"], Json::array());
    EXPECT_EQ(empty.report["operational_events"], Json::array());
    // The runtime's own start event is counted as found in the log, although the list of events
    // above is empty.
    EXPECT_EQ(empty.report["source_availability"]["operational_log"]["matching_record_count"], 1);
    EXPECT_FALSE(empty.report.contains("runtime_events"));
    // The reserved file names are kept apart in both directions: a session report may not take the
    // runtime's name, and further down a runtime report may not take the session's name.
    request.output = data.out("latest_runtime_evidence.json");
    EXPECT_EQ(refusal_of(request), message::SESSION_OVER_RUNTIME_NAME);

    request.scope = "runtime";
    request.runtime_id.reset();
    request.output = data.out("latest_session_runtime_summary.json");
    EXPECT_EQ(refusal_of(request), message::RUNTIME_OVER_SESSION_NAME);
    request.output.reset();
    request.runtime_id = "../x";
    // The id is stored as a real runtime, so the request gets past the choice of a runtime and is
    // refused for the file name that would be built from the id, no output having been given.
    data.event("runtime_started", {{"runtime_id", "../x"}, {"runtime_started_at", "2026-03-04T08:00:00+00:00"}});
    EXPECT_NE(refusal_of(request).find("cannot be part of a report file name"), std::string::npos);
    std::set<std::string> written;
    // The folder holds just the two accepted outputs, which shows that the refused requests left
    // no file behind.
    for (const auto& entry : fs::directory_iterator(data.out(""))) written.insert(entry.path().filename());
    EXPECT_EQ(written, (std::set<std::string>{"report.json", "latest_session_runtime_evidence.json"}));
}

TEST(RuntimeEvidence, ChangesBeforeTheWriteRefuseItAndKeepThePreviousReport) {
    DataFolder data;
    three_session_runtime(data);
    RuntimeEvidenceRequest request;
    request.storage_root = data.root();
    request.output = data.out("latest_runtime_evidence.json");
    generate_runtime_evidence(request);
    const std::string before = evidence_test::read_bytes(*request.output);

    // The callback stands in for another process that writes while the report is being made: a
    // newer runtime appears after r2 was chosen as the latest, so that choice no longer holds.
    request.before_replacement_check = [&] {
        data.event("runtime_started", {{"runtime_id", "r9"}, {"runtime_started_at", "2026-03-05T08:00:00+00:00"}});
    };
    try {
        generate_runtime_evidence(request);
        ADD_FAILURE() << "written";
    } catch (const StaleSessionSelectionError& stale) {
        EXPECT_EQ(stale.what(), message::RUNTIME_CHANGED);
    }
    // Naming the runtime is not affected by another runtime, but is by a session of its own.
    request.runtime_id = "r2";
    request.before_replacement_check = [&] {
        data.journal(journal_record("session_started", hex_id('4'), "r2", "2026-03-01T11:00:00Z"));
    };
    try {
        generate_runtime_evidence(request);
        ADD_FAILURE() << "written";
    } catch (const StaleSessionSelectionError& stale) {
        EXPECT_EQ(stale.what(), message::SESSIONS_CHANGED);
    }
    // After two refusals the first report is still there byte for byte, and the count below shows
    // that no temporary file was left next to it.
    EXPECT_EQ(evidence_test::read_bytes(*request.output), before);
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(request.output->parent_path())) files += entry.is_regular_file();
    EXPECT_EQ(files, 1u);
}

TEST(EvidenceTool, ReportsRefusalsAndTornLinesOfARunStillWriting) {
    DataFolder data;
    // The reports written here outlive the test: the folder comes from the build and not from the
    // temporary data folder.
    const fs::path kept = fs::path(VARNIX_EVIDENCE_KEEP_DIR);
    const fs::path work = data.out("tool");
    const std::string root = data.root().string();

    const ToolRun help = run_tool({"--help"}, work);
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("--storage-root"), std::string::npos);
    EXPECT_EQ(run_tool({"--bogus"}, work).exit_code, 2);

    const ToolRun nothing = run_tool({"--storage-root", root, "--output", (work / "r.json").string()}, work);
    // Refused requests and unknown options both end with 2, and the refusal text goes to the error
    // stream as a single line.
    EXPECT_EQ(nothing.exit_code, 2);
    EXPECT_EQ(nothing.err, std::string(message::NO_RUNTIME) + "\n");

    three_session_runtime(data);
    // A third session still trading: its last lines are torn mid-write.
    evidence_test::append_bytes(data.journal_path(), "{\"journal_event\": \"cycle_comp");
    evidence_test::append_bytes(data.log_path(), "{\"event_type\": \"trade_cyc");
    const fs::path latest = kept / "latest_session_runtime_evidence.json";
    const ToolRun session = run_tool({"--scope", "latest_session", "--storage-root", root, "--output", latest.string()}, work);
    ASSERT_EQ(session.exit_code, 0) << session.err;
    // On success the tool prints the path of the report and nothing else, so a script can use the
    // output directly.
    EXPECT_EQ(session.out, latest.string() + "\n");
    EXPECT_EQ(parse_json_lenient(evidence_test::read_bytes(latest))["session_selection"]["selected_session_id"],
              hex_id('3'));

    const fs::path runtime = kept / "latest_runtime_evidence.json";
    // The option is joined to its value with an equals sign here, and no scope is given, so this
    // also covers the default of a whole runtime.
    const ToolRun whole = run_tool({"--storage-root=" + root, "--output", runtime.string()}, work);
    ASSERT_EQ(whole.exit_code, 0) << whole.err;
    EXPECT_EQ(parse_json_lenient(evidence_test::read_bytes(runtime))["trade_sessions"].size(), 3u);

    const ToolRun reserved =
        run_tool({"--storage-root", root, "--output", (work / "latest_session_runtime_summary.json").string()}, work);
    EXPECT_EQ(reserved.exit_code, 2);
    EXPECT_EQ(reserved.err, std::string(message::RUNTIME_OVER_SESSION_NAME) + "\n");

    // An output folder that cannot be made is named, and nothing falls back elsewhere.
    evidence_test::append_bytes(work / "a-file", "x");
    const ToolRun unwritable =
        run_tool({"--storage-root", root, "--output", (work / "a-file" / "report.json").string()}, work);
    EXPECT_EQ(unwritable.exit_code, 1);
    EXPECT_NE(unwritable.err.find((work / "a-file").string()), std::string::npos) << unwritable.err;
}

}  // namespace
}  // namespace varnix::evidence
