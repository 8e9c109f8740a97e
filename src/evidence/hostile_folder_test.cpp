// A data folder copied from someone else: links out of it, a FIFO or a link to a device in place of
// a source, lines that are too long or not text, and the mode of the written report.
#include <sys/stat.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include "evidence/evidence_test_files.hpp"
#include "evidence/runtime_summary.hpp"
#include "evidence/trade_session_evidence.hpp"

namespace varnix::evidence {
namespace {

namespace fs = std::filesystem;

using evidence_test::DataFolder;
using evidence_test::hex_id;
using evidence_test::journal_record;

// Every journal record in these tests names this one runtime, so sessions are told apart by their
// own id and start time.
constexpr const char* kRuntime = "0123456789abcdef0123456789abcdef";

// Sets the root and turns writing off, so a test reads the returned report and no file is made;
// the last report test turns writing back on.
TradeSessionEvidenceRequest latest_of(const DataFolder& data) {
    TradeSessionEvidenceRequest request;
    request.storage_root = data.root();
    request.write = false;
    return request;
}

// Another data folder beside the one given, holding a newer session than the given one's.
struct Outside {
    // The outside session starts on 2 March, a day after the sessions the tests put in the given
    // folder. If a link were followed, the choice of the newest session would therefore fall on
    // this one and the test would see it.
    explicit Outside(const DataFolder& data) : root(data.out("outside")) {
        // The backup case of the first test spells this id out in its path, so the two have to
        // change together.
        session = hex_id('e');
        const Json start = journal_record("session_started", session, kRuntime, "2026-03-02T09:00:00+00:00");
        evidence_test::append_bytes(root / "Data" / "trade_journal.jsonl", json_line(start) + "\n");
        // The backup holds the same start record as the journal, so a link to either is enough to
        // bring the outside session in.
        write_json_atomic(root / "Data" / "Backups" / ("session-" + session + ".json"),
                          Json{{"summary", Json::object()}, {"records", Json::array({start})}});
        // The entry is not empty, so an index read through a link would show up as a session
        // summary that is not null.
        write_json_atomic(root / "Data" / "trade_sessions.json", Json{{"sessions", {{session, {{"x", 1}}}}}});
        evidence_test::append_bytes(root / "Logs" / "operational_log.jsonl",
                                    json_line({{"event_type", "e"}, {"trade_session_id", session}}) + "\n");
    }
    fs::path root;
    std::string session;
};

// Each case swaps one path of a fresh folder for a link to its counterpart outside, then checks
// both the discovery and the report that relies on it.
TEST(HostileFolder, NoLinkLeadsOutOfTheGivenFolder) {
    const struct {
        const char* what;
        fs::path link;    // below the given root
        fs::path target;  // below the outside folder
    } cases[] = {
        {"the journal", "Data/trade_journal.jsonl", "Data/trade_journal.jsonl"},
        {"the Data folder", "Data", "Data"},
        {"a backup", "Data/Backups/session-eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee.json",
         "Data/Backups/session-eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee.json"},
        {"the Backups folder", "Data/Backups", "Data/Backups"},
    };
    for (const auto& c : cases) {
        DataFolder data;
        const Outside outside(data);
        const std::string own = hex_id('a');
        data.backup(own, Json::array({journal_record("session_started", own, kRuntime, "2026-03-01T09:00:00+00:00")}));
        fs::create_directories((data.root() / c.link).parent_path());
        // Creating a link fails where something already exists, so the old path goes first. For
        // the Data and Backups cases this also deletes the folder's own backup, and with it the
        // folder's own session.
        fs::remove_all(data.root() / c.link);
        fs::create_symlink(outside.root / c.target, data.root() / c.link);
        const std::vector<SessionCandidate> found = discover_persisted_sessions(data.root());
        for (const SessionCandidate& candidate : found) EXPECT_NE(candidate.session_id, outside.session) << c.what;
        // With the Data or Backups folder replaced, no session of the folder's own is left to
        // find, so a report is asked for just where discovery gave one.
        if (!found.empty()) {
            const Json report = _generate_trade_session_evidence(latest_of(data)).report;
            EXPECT_NE(report["session_selection"]["selected_session_id"], outside.session) << c.what;
        }
    }
}

// The journal here is a real file that names the same session id as the outside files. Their rows
// would match the selected session, so an empty list can't be put down to a differing id.
TEST(HostileFolder, LinkedIndexLogAndArchiveAreNotRead) {
    DataFolder data;
    const Outside outside(data);
    const std::string id = outside.session;
    data.journal(journal_record("session_started", id, kRuntime, "2026-03-01T09:00:00+00:00"));
    fs::create_directories(data.root() / "Logs");
    fs::create_directories(data.root() / "DiagnosticReports");
    fs::create_symlink(outside.root / "Data" / "trade_sessions.json", data.root() / "Data" / "trade_sessions.json");
    fs::create_symlink(outside.root / "Logs" / "operational_log.jsonl", data.log_path());
    data.diagnostic_zip({{"Logs/operational_events.jsonl", json_line({{"trade_session_id", id}}) + "\n"}});
    // The archive is written in its usual place, moved away and linked back, so a complete archive
    // with a matching record lies behind the link.
    const fs::path real_zip = data.out("real.zip");
    fs::rename(data.diagnostic_path(), real_zip);
    fs::create_symlink(real_zip, data.diagnostic_path());

    const Json report = _generate_trade_session_evidence(latest_of(data)).report;
    EXPECT_EQ(report["session_summary"], nullptr);
    EXPECT_TRUE(report["operational_events"].empty());
    EXPECT_TRUE(report["diagnostic_records"].empty());
    // The journal is absent from this list because it is a real file. The backups are on it simply
    // because this folder has none, while the other three are links.
    EXPECT_EQ(report["missing_evidence"],
              Json::array({"per_session_backups", "operational_log", "session_index", "diagnostic_report"}));
}

TEST(HostileFolder, AFifoOrADeviceInPlaceOfASourceIsPassedOver) {
    DataFolder data;
    const std::string id = hex_id('a');
    data.backup(id, Json::array({journal_record("session_started", id, kRuntime, "2026-03-01T09:00:00+00:00")}));
    fs::create_directories(data.root() / "Logs");
    // Opening a FIFO for reading would wait for a writer forever; /dev/zero never ends.
    ASSERT_EQ(::mkfifo(data.journal_path().c_str(), 0600), 0);
    // The assertion stops the test if the FIFO can't be made; going on without it would check
    // nothing but a missing file.
    ASSERT_EQ(::mkfifo(data.log_path().c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", data.root() / "Data" / "trade_sessions.json");
    // This FIFO carries the name of a second session's backup and sits beside the real one, so
    // passing over it must not end the reading of the folder.
    ASSERT_EQ(::mkfifo(data.backup_path(hex_id('b')).c_str(), 0600), 0);

    const Json report = _generate_trade_session_evidence(latest_of(data)).report;
    EXPECT_EQ(report["session_selection"]["selected_session_id"], id);
    // One record means that the real backup was still read with the FIFO next to it.
    EXPECT_EQ(report["backup_records"].size(), 1u);
    EXPECT_EQ(report["missing_evidence"],
              Json::array({"canonical_trade_journal", "operational_log", "session_index", "diagnostic_report"}));
}

// Mixes two good journal records with blank and broken lines, then reads a separate file whose
// lines exceed a bound given by the test.
TEST(HostileFolder, DroppedLinesAreCountedAndAnOverlongLineIsNeverHeldWhole) {
    DataFolder data;
    const std::string id = hex_id('a');
    std::string journal;
    journal += json_line(journal_record("session_started", id, kRuntime, "2026-03-01T09:00:00+00:00")) + "\n";
    journal += "\n   \n";                                                    // blank: not counted
    journal += "{\"trade_session_id\": \"" + id + "\", \"note\": \"\xff\xfe\"}\n";  // not UTF-8
    journal += "not json\n";
    // This is valid JSON but not an object, so it counts as unreadable as well.
    journal += "[1, 2]\n";
    journal += json_line(journal_record("trade_submitted", id, kRuntime, "2026-03-01T09:01:00+00:00")) + "\n";
    // The last line has no newline and breaks off, as after an interrupted append; it is counted
    // like any other broken line.
    journal += "{\"torn\": ";
    evidence_test::append_bytes(data.journal_path(), journal);
    // The second log line is a lead byte followed by a byte that can't continue it, which is not
    // UTF-8.
    evidence_test::append_bytes(data.log_path(), "{\"event_type\": \"x\", \"trade_session_id\": \"" + id +
                                                     "\"}\n\xc3\x28\n");

    const Json report = _generate_trade_session_evidence(latest_of(data)).report;
    EXPECT_EQ(report["journal_records"].size(), 2u);
    // The four are the line that is not UTF-8, the plain words, the array and the torn end.
    EXPECT_EQ(report["source_availability"]["canonical_trade_journal"]["unreadable_line_count"], 4);
    EXPECT_EQ(report["source_availability"]["operational_log"]["unreadable_line_count"], 1);

    // A line over the bound streams past in pieces and counts once; the lines around it are read.
    const fs::path lines = data.out("long.jsonl");
    // The filler is 5 MiB and the bound passed below is 3 MiB, so the line can't fit.
    const std::string long_line = "{\"filler\": \"" + std::string(5 << 20, 'x') + "\"}";
    // The second long line ends the file without a newline, so the count at the end of the file is
    // covered as well as the one at a line break.
    evidence_test::append_bytes(lines, "{\"n\": 1}\n" + long_line + "\n{\"n\": 2}\n" + long_line);
    std::vector<Json> read;
    const LineReading reading = visit_source_records(
        {}, lines, {}, [&](Json& record, std::string_view) { read.push_back(record); }, std::size_t{3} << 20);
    EXPECT_TRUE(reading.complete);
    EXPECT_EQ(reading.unreadable_lines, 2u);
    EXPECT_EQ(read, (std::vector<Json>{{{"n", 1}}, {{"n", 2}}}));
}

TEST(HostileFolder, ALineOfManyReferencesToOneLargeValueIsNotMultipliedInTheSummary) {
    // Each attempt names the record's attribution: read through, every one would be a copy of it.
    DataFolder data;
    const std::string id = hex_id('a');
    const Json attribution = {{"blob", std::string(64 << 10, 'x')}};
    // Rounding down and adding one gives the smallest count whose copies together exceed the
    // limit. With a limit of 1000 and a size of 300 it would be 3 + 1 = 4 attempts, or 1200.
    const std::size_t attempts = MAX_RESOLVED_REFERENCE_BYTES / json_line(attribution).size() + 1;
    Json history = Json::array();
    for (std::size_t i = 0; i < attempts; ++i) {
        history.push_back({{"attempt", i}, {"attribution_snapshot", {{"value_of", "closed_card_attribution"}}}});
    }
    data.journal(journal_record("session_started", id, kRuntime, "2026-03-01T09:00:00+00:00"));
    data.journal(journal_record("cycle_completed", id, kRuntime, "2026-03-01T09:01:00+00:00",
                                {{"trade_id", "t1"},
                                 {"closed_card_attribution", attribution},
                                 {"closed_card_attempt_history", history}}));
    TradeSessionEvidenceRequest request = latest_of(data);
    request.evidence_level = "summary";
    const Json report = _generate_trade_session_evidence(request).report;
    ASSERT_EQ(report["trades"].size(), 1u);
    // Equality with the history as built shows that each attempt still holds its short reference
    // and not the large value.
    EXPECT_EQ(report["trades"][0]["state"]["closed_card_attempt_history"], history);
    bool warned = false;
    for (const Json& warning : report["warnings"]) {
        // Looks for a fragment, so the rest of the warning's wording may change without breaking
        // the test.
        warned |= warning.get<std::string>().find("closed_card_attempt_history kept with its references") !=
                  std::string::npos;
    }
    EXPECT_TRUE(warned) << report["warnings"].dump();
}

// Writes one report at each level, under its own file name, and checks the mode of both.
TEST(HostileFolder, ReportsAreTheOwnersAlone) {
    DataFolder data;
    const std::string id = hex_id('a');
    data.journal(journal_record("session_started", id, kRuntime, "2026-03-01T09:00:00+00:00"));
    for (const char* level : {"full", "summary"}) {
        TradeSessionEvidenceRequest request = latest_of(data);
        request.write = true;
        request.evidence_level = level;
        request.output = data.out(std::string("report-") + level + ".json");
        const fs::path written = _generate_trade_session_evidence(request).destination;
        // The mask keeps the nine permission bits, and the comparison is exact: a missing owner
        // bit fails just as an extra group bit does.
        EXPECT_EQ(fs::status(written).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
            << level;
    }
}

// The filter looks at the raw line, where JSON may spell any character as an escape. A false
// answer has to mean that the word is absent in every spelling.
TEST(HostileFolder, TextFilterMissesNoSpellingOfTheWord) {
    EXPECT_TRUE(may_hold_json_text(R"({"journal_event": "session_started"})", "session_started"));
    EXPECT_TRUE(may_hold_json_text(R"({"journal_event": "\u0073ession_started"})", "session_started"));
    // The same for the underscore, with an upper-case hex digit in the escape.
    EXPECT_TRUE(may_hold_json_text(R"({"journal_event": "session\u005Fstarted"})", "session_started"));
    // An escape elsewhere in the line, here an accented e, is not enough by itself for a true
    // answer.
    EXPECT_FALSE(may_hold_json_text(R"({"journal_event": "cycle_completed", "note": "caf\u00e9"})", "session_started"));
    EXPECT_FALSE(may_hold_json_text(R"({"journal_event": "session_ended"})", "session_started"));
}

}  // namespace
}  // namespace varnix::evidence
