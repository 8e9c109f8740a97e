/*
 * Checks the readers, candidate discovery, destination rules and atomic writer of the evidence
 * code against real files. Nearly every test that touches the disk builds its own DataFolder,
 * writes journal, backup or archive bytes into it, calls the function under test and compares the
 * result with fixed values or with a plainer way of reading the same bytes. The reading tests rest
 * on one rule: an indexed, split or parallel reading must give what a single pass from start to
 * end gives. Some tests change a file between two readings, so the order of their statements is
 * part of what they check.
 */
#include "evidence/evidence_sources.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "evidence/evidence_test_files.hpp"
#include "platform/parallel_reads.hpp"

namespace varnix::evidence {
namespace {

namespace fs = std::filesystem;

using evidence_test::DataFolder;
using evidence_test::hex_id;
using evidence_test::journal_record;

// The outline taken straight from the text must equal the one built from the parsed record, so the
// parsed form serves as the reference and no expected outline is written out by hand.
TEST(EvidenceOutlines, AnOutlineComesFromTheTextAsTheParsedRecordGivesIt) {
    // The members stand in name order, and the nested object holds a string whose text is a
    // closing brace. A scan that counted braces without tracking strings would end that object too
    // early.
    const std::string record =
        R"({"cycle_index": 3, "journal_event": "cycle_completed", "price_samples": null, "price_trace_quality": "good", )"
        R"("session_observation_evidence": {"observations": [1, 2], "price_source_comparison_evidence": {"x": "}"}}, )"
        R"("timestamp": "2026-03-01T08:00:00Z", "trade_id": "T3", "trade_session_id": "s1"})";
    // Besides the full record, the loop covers evidence that is an array instead of an object, a
    // comparison member that is a number, an empty sample list and an object with no members.
    for (const std::string& text :
         {record, std::string(R"({"journal_event": "session_ended", "session_observation_evidence": [], "x": 1})"),
          std::string(R"({"price_samples": [], "session_observation_evidence": {"price_source_comparison_evidence": 1}})"),
          std::string(R"({})")}) {
        SCOPED_TRACE(text);
        const auto outline = writer_form_outline(text);
        ASSERT_TRUE(outline.has_value());
        EXPECT_EQ(*outline, record_outline(parse_json_lenient(text)));
    }
    // Valid JSON whose members are out of name order gets no outline at all, rather than one that
    // might differ from the parsed record's.
    EXPECT_FALSE(writer_form_outline(R"({"b": 1, "a": 2})").has_value());
}

TEST(EvidenceTimestamps, ParseTable) {
    struct Case {
        Json input;
        const char* expected;  // nullptr: no instant
    };
    // An offset is converted to UTC: 10:00 at +02:00 becomes 08:00, and 10:00 at -01:00 becomes
    // 11:00. Text without an offset is taken as UTC, a bare date as its midnight, and surrounding
    // white space is ignored. Trailing text, a day the calendar lacks and values that are not
    // strings give no instant.
    const Case cases[] = {
        {"2026-03-01T10:00:00+02:00", "2026-03-01T08:00:00+00:00"},
        {"2026-03-01T08:30:00Z", "2026-03-01T08:30:00+00:00"},
        {"2026-03-01T10:00:00", "2026-03-01T10:00:00+00:00"},
        {"2026-03-01", "2026-03-01T00:00:00+00:00"},
        {" 2026-03-01 10:00:00.250000-01:00\n", "2026-03-01T11:00:00.250000+00:00"},
        {"2026-03-01T10:00", "2026-03-01T10:00:00+00:00"},
        {"", nullptr},
        {"   ", nullptr},
        {"yesterday", nullptr},
        {"2026-02-30", nullptr},
        {"2026-03-01T10:00:00+02:00 junk", nullptr},
        {12345, nullptr},
        {nullptr, nullptr},
    };
    for (const Case& c : cases) {
        // Each input passes through both functions, so the table also fixes the output form: a
        // +00:00 offset, with fractions of a second shown only where there are some.
        const Json text = _utc_iso(_parse_timestamp(c.input));
        if (c.expected == nullptr) {
            EXPECT_TRUE(text.is_null()) << c.input.dump() << " gave " << text.dump();
        } else {
            EXPECT_EQ(text, c.expected) << c.input.dump();
        }
    }
}

TEST(EvidenceNames, PlainNameTokens) {
    // 128 characters is the longest name accepted; the list of bad names below holds one of 129.
    for (const std::string& ok : std::vector<std::string>{"a", "abc.DEF_1-2", std::string(128, 'x'), hex_id('f')}) {
        EXPECT_TRUE(is_plain_name_token(ok)) << ok;
    }
    // A dot is allowed inside a name but not at its start, which rules out hidden files and "..".
    // Separators of either kind, colons, spaces and letters outside ASCII are refused too.
    for (const std::string& bad : std::vector<std::string>{"", ".hidden", "../x", "a/b", "a\\b", "a b", std::string(129, 'x'), "é", "a:b"}) {
        EXPECT_FALSE(is_plain_name_token(bad)) << bad;
    }
}

TEST(EvidenceReaders, JsonLinesSkipWhatIsNotAnObjectAndKeepNonFiniteNumbers) {
    DataFolder data;
    // The bytes mix three line endings: LF, CR LF and a lone CR. The lone CR after the "d" record
    // must end that line, or the torn text behind it would spoil a good record. Three objects
    // remain once the plain text, the array, the blank lines and the torn tail are dropped.
    evidence_test::append_bytes(data.journal_path(),
                                "{\"a\": 1}\nnot json\n[1, 2]\n\n   \n{\"b\": NaN, \"c\": -Infinity}\r\n{\"d\": 4}\r"
                                "{\"torn\": ");
    const Records records = _read_json_lines(data.journal_path());
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0]["a"], 1);
    // NaN is not equal to itself, so it needs isnan where the infinity below can be compared
    // directly.
    EXPECT_TRUE(std::isnan(records[1]["b"].get<double>()));
    EXPECT_EQ(records[1]["c"].get<double>(), -INFINITY);
    EXPECT_EQ(records[2]["d"], 4);
    EXPECT_TRUE(_read_json_lines(data.root() / "missing.jsonl").empty());
}

// A second reading by the first one's index visits what a filtered reading of the whole file
// would, in order: every way a line can name the session, lines appended since, never a line
// naming another session only, and nothing when the file shrank.
TEST(EvidenceReaders, IndexedReadingVisitsTheLinesOfTheAskedSessions) {
    DataFolder data;
    const std::string a = hex_id('a');
    const std::string b = hex_id('b');
    const std::string lines[] = {
        R"({"trade_session_id": ")" + a + R"(", "n": 1})",
        R"({"trade_session_id": ")" + b + R"(", "n": 2})",
        R"({"n": 3, "trade_session_id"  :   ")" + a + R"("})",
        R"({"n": 4, "nested": {"trade_session_id": ")" + b + R"("}, "trade_session_id": ")" + a + R"("})",
        R"({"n": 5, "trade_session\u005fid": ")" + a + R"("})",
        R"({"n": 6, "trade_session_id": "x\"y"})",
        R"({"n": 7})",
        R"({"n": 8, "trade_session_id": ")" + a + R"(", "trade_session_id": ")" + b + R"("})",
        "not json " + a,
    };
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    text += R"({"n": 9, "trade_session_id": ")" + a + R"(", "torn": )";
    evidence_test::append_bytes(data.journal_path(), text);

    const auto read_all = [&](const std::vector<std::string>& ids, bool indexed) {
        std::vector<int> seen;
        // Both ways of reading share this check on the parsed record's own session id, so their
        // results can be compared number by number.
        const auto keep = [&](Json& record, std::string_view) {
            const Json& id = field(record, "trade_session_id");
            if (id.is_string() && std::find(ids.begin(), ids.end(), id.get<std::string>()) != ids.end()) {
                seen.push_back(record["n"].get<int>());
            }
        };
        const LineFilter any = [](std::string_view) { return true; };
        if (!indexed) {
            visit_source_records(data.root(), data.journal_path(), any, keep);
            return seen;
        }
        ContainedFile file = open_source_file(data.root(), data.journal_path());
        SessionLineIndex index;
        index.end = visit_file_records(
                        file, 0, any, [](Json&, std::string_view) {}, MAX_SOURCE_LINE_BYTES, true,
                        [&](std::string_view line, std::uint64_t offset) { note_session_lines(index, line, offset); })
                        .end;
        // Finished and appended after the first reading.
        evidence_test::append_bytes(data.journal_path(), "1}\n{\"n\": 10, \"trade_session_id\": \"" + a + "\"}\n");
        // The text is parsed before it is moved into the MadeLine, because the result carries both
        // the record and the line it came from. A line that is not an object yields nothing.
        const LineMaker make = [](std::string text) -> std::optional<MadeLine> {
            std::optional<Json> record = parse_json_object_line(text);
            if (!record) return std::nullopt;
            return MadeLine{std::move(*record), std::move(text)};
        };
        EXPECT_TRUE(visit_indexed_records(file, index, ids, make, [&](MadeLine& line) { keep(line.record, line.text); }));
        return seen;
    };
    const std::vector<int> indexed = read_all({a}, true);
    EXPECT_EQ(indexed, read_all({a}, false));
    EXPECT_EQ(indexed, (std::vector<int>{1, 3, 4, 5, 9, 10}));
    EXPECT_EQ(read_all({b}, false), (std::vector<int>{2, 8}));

    ContainedFile file = open_source_file(data.root(), data.journal_path());
    SessionLineIndex index;
    // Only the end offset matters here. It lies far beyond the 10 bytes the file is cut to below,
    // so the index no longer fits the file.
    index.end = visit_file_records(file, 0, {}, [](Json&, std::string_view) {}).end;
    fs::resize_file(data.journal_path(), 10);
    EXPECT_FALSE(visit_indexed_records(
        file, index, {a}, [](std::string text) { return std::optional<MadeLine>(MadeLine{Json::object(), text}); },
        [](MadeLine&) { ADD_FAILURE(); }));
}

// Lines that a reading in parts must take as a single reading does: blank ones, CR LF and a lone
// CR, a line that is not UTF-8, one that is not JSON, and long ones.
std::string awkward_lines(int n) {
    const std::string id = "\"s" + std::to_string(n) + "\"";
    // Each call adds three records with an "n", ended by LF, CR LF and a lone CR, and two
    // unreadable lines. The blank lines count as neither, and the filler line is valid JSON
    // without an "n".
    return "{\"n\": " + std::to_string(n) + ", \"trade_session_id\": " + id + "}\n" + "\n  \r\n" + "{\"n\": " +
           std::to_string(n + 1) + "}\r\n" + "{\"n\": " + std::to_string(n + 2) + "}\r" + "{\"bad\": \"\xff\"}\n" +
           "not json\n" + "{\"filler\": \"" + std::string(300, 'x') + "\"}\n";
}

// What one reading gives: the records kept, and the reader's own account of where it stopped and
// what it dropped.
struct Read {
    std::vector<Json> records;
    FileReading reading;
};

// One reading of [from, to) that keeps every record with an "n".
Read read_span(ContainedFile& file, std::uint64_t from, std::uint64_t to, std::size_t bound) {
    Read read;
    // The bound is the longest line accepted. With 1000, the 300-character filler passes and the
    // line of 2000 characters is dropped.
    read.reading = visit_file_records(
        file, from, [](std::string_view text) { return text.find("\"n\"") != std::string_view::npos; },
        [&](Json& record, std::string_view) { read.records.push_back(record); }, bound, true, {}, to);
    return read;
}

// Cut at any line's start, the two parts read one after the other are the whole reading.
TEST(EvidenceReaders, TwoPartsCutAtALinesStartAreTheWholeReading) {
    DataFolder data;
    const fs::path path = data.out("parts.jsonl");
    // An overlong line sits between two awkward batches and a torn line ends the file. That makes
    // 3 + 3 records and 2 + 2 + 1 unreadable lines; the torn tail is not among them.
    const std::string text = awkward_lines(1) + "{\"over\": \"" + std::string(2000, 'y') + "\"}\n" + awkward_lines(10) +
                             "{\"n\": 99, \"torn";
    evidence_test::append_bytes(path, text);
    ContainedFile file = open_source_file({}, path);
    const Read whole = read_span(file, 0, TO_THE_END, 1000);
    EXPECT_EQ(whole.records.size(), 6u);
    EXPECT_EQ(whole.reading.reading.unreadable_lines, 5u);  // two not UTF-8, two not JSON, one too long
    for (std::size_t cut = 1; cut < text.size(); ++cut) {
        // A cut between the CR and the LF of one pair is tried too. The second part then opens
        // with a lone LF, which must pass as a blank line and not change the counts.
        if (text[cut - 1] != '\n' && text[cut - 1] != '\r') continue;
        const Read first = read_span(file, 0, cut, 1000);
        const Read rest = read_span(file, cut, TO_THE_END, 1000);
        std::vector<Json> records = first.records;
        records.insert(records.end(), rest.records.begin(), rest.records.end());
        EXPECT_EQ(records, whole.records) << cut;
        // The first part ends exactly at a line's start, so it must report itself complete and
        // stop at the cut, with no torn line left over.
        EXPECT_TRUE(first.reading.reading.complete);
        EXPECT_EQ(first.reading.end, cut);
        EXPECT_EQ(first.reading.reading.unreadable_lines + rest.reading.reading.unreadable_lines,
                  whole.reading.reading.unreadable_lines)
            << cut;
        // The end is an offset in the whole file, not one counted from the cut, so both readings
        // must name the same position.
        EXPECT_EQ(rest.reading.end, whole.reading.end) << cut;
    }
}

// A file large enough to be read in parts on several threads gives what one reading gives: the
// same records in order and the same dropped lines, and each part starts a line.
TEST(EvidenceReaders, ALargeFileReadInPartsIsReadAsOneReading) {
    DataFolder data;
    const fs::path path = data.out("large.jsonl");
    std::string text;
    const std::string pad(64 << 10, 'p');
    // Each round adds a little over 512 KiB, nearly all of it padding, so 80 rounds pass 40 MiB.
    // Stepping n by 100 keeps the numbers of different rounds apart, so a record lost, repeated or
    // out of place shows up in the comparison.
    for (int n = 0; text.size() < (std::size_t{40} << 20); n += 100) {
        text += awkward_lines(n);
        for (int k = 0; k < 8; ++k) text += "{\"pad\": \"" + pad + "\"}\n";
    }
    text += "{\"n\": -1, \"torn";
    evidence_test::append_bytes(path, text);

    ContainedFile file = open_source_file({}, path);
    const std::vector<std::uint64_t> starts = line_parts(file, 0, text.size());
    // A file of this size is split into five parts at most, and into fewer when there are fewer
    // parallel readers.
    EXPECT_EQ(starts.size(), std::min<std::size_t>(parallel_file_readers(), 5));
    for (std::size_t i = 1; i < starts.size(); ++i) {
        // The starts must strictly increase, so that no part is empty and no line is read twice.
        EXPECT_GT(starts[i], starts[i - 1]);
        EXPECT_TRUE(text[starts[i] - 1] == '\n' || text[starts[i] - 1] == '\r') << starts[i];
    }

    const LineFilter named = [](std::string_view line) { return line.find("\"n\"") != std::string_view::npos; };
    std::vector<Json> alone;
    // The bound of 100 KiB lies above the 64 KiB padding lines, so none of them is dropped for its
    // length.
    const LineReading one = visit_source_records(
        {}, path, named, [&](Json& record, std::string_view) { alone.push_back(record); }, 100 << 10);
    std::vector<Json> in_parts;
    const LineReading parts = collect_source_records(
        {}, path, named, [](const Json& record) { return record.contains("n"); }, in_parts, 100 << 10);
    // Two empty lists would also be equal, so this makes sure that there was something to compare.
    // 80 rounds of three records give 240.
    EXPECT_GT(alone.size(), 200u);
    EXPECT_EQ(in_parts, alone);
    EXPECT_EQ(parts.unreadable_lines, one.unreadable_lines);
    EXPECT_EQ(parts.complete, one.complete);
}

TEST(EvidenceReaders, JsonObjectFallsBackForWhatIsNotAnObject) {
    DataFolder data;
    const fs::path path = data.root() / "doc.json";
    const Json fallback = {{"sessions", Json::object()}};
    // The file does not exist yet, so the first call covers a missing document and the next one a
    // document that is an array.
    EXPECT_EQ(_read_json_object(path, fallback), fallback);
    evidence_test::append_bytes(path, "[1]");
    EXPECT_EQ(_read_json_object(path, fallback), fallback);
    // append_bytes adds to an existing file, so the old text must go first or the document would
    // read as an array followed by an object.
    fs::remove(path);
    evidence_test::append_bytes(path, "{\"sessions\": {\"x\": 1}}");
    EXPECT_EQ(_read_json_object(path, fallback)["sessions"]["x"], 1);
}

TEST(EvidenceReaders, BackupsAreListedByNameAndDamagedOnesSkipped) {
    DataFolder data;
    const std::string a = hex_id('a');
    const std::string b = hex_id('b');
    // The backup of b is written before that of a, so a list in name order cannot come from the
    // order of creation.
    data.backup(b, Json::array({journal_record("cycle_completed", b, "r", "2026-03-01T09:00:00Z"),
                                journal_record("cycle_completed", a, "r", "2026-03-01T09:01:00Z")}));
    // The number and the text among the records are not objects and must be passed over without
    // losing the good record beside them.
    data.backup(a, Json::array({journal_record("cycle_completed", a, "r", "2026-03-01T08:00:00Z"), 7, "text"}));
    // Session c is an array instead of an object, and the records of session d are not a list. The
    // next two entries must not be listed at all: one lacks the "session-" prefix and the other is
    // a folder.
    evidence_test::append_bytes(data.root() / "Data" / "Backups" / "session-c.json", "[]");
    evidence_test::append_bytes(data.root() / "Data" / "Backups" / "session-d.json", "{\"records\": {}}");
    evidence_test::append_bytes(data.root() / "Data" / "Backups" / "other.json", "{\"records\": []}");
    fs::create_directories(data.root() / "Data" / "Backups" / "session-folder.json");

    const auto listed = list_session_backups(data.root() / "Data" / "Backups");
    // Listing goes by name and file type alone, so the damaged c and d are still among the four.
    // They drop out only when their content is read.
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[0].filename(), "session-" + a + ".json");
    EXPECT_EQ(listed[3].filename(), "session-d.json");

    // Every backup is searched, not only the one named after the session.
    const auto [records, paths] = _read_selected_backups(data.root(), a);
    // One record comes from a's own backup and one from b's, which also holds a record of b that
    // must be left out.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["timestamp"], "2026-03-01T08:00:00Z");
    EXPECT_EQ(records[1]["timestamp"], "2026-03-01T09:01:00Z");
    // Only files that gave a record are named, so c and d are missing here.
    EXPECT_EQ(paths, (std::vector<std::string>{data.backup_path(a).string(), data.backup_path(b).string()}));
    EXPECT_TRUE(list_session_backups(data.root() / "nowhere").empty());
}

TEST(EvidenceReaders, DiagnosticArchiveReadersDifferInOrderAndFailure) {
    DataFolder data;
    const std::string session = hex_id('5');
    // Missing archive.
    auto [none, none_path] = _read_selected_diagnostics(data.root(), session);
    EXPECT_TRUE(none.empty());
    // A missing archive gives a null path, while one that exists but cannot be read, as further
    // down, still gives its path.
    EXPECT_TRUE(none_path.is_null());
    EXPECT_TRUE(_runtime_diagnostics(data.root(), "r1").empty());

    // Members out of name order; only ".jsonl" members count.
    const std::string z_line = json_line(journal_record("e", session, "r1", "2026-03-01T08:00:00Z", {{"m", "z"}}));
    // Both lines carry the same time, so only the order of the members can decide which record
    // comes first.
    const std::string a_line = json_line(journal_record("e", session, "r1", "2026-03-01T08:00:00Z", {{"m", "a"}}));
    // The text report holds a line that would match, which shows that the member's name decides.
    // The broken line and the record of another session are skipped without harm to their
    // neighbours.
    data.diagnostic_zip({{"Logs/z.jsonl", z_line + "\nbroken\n"},
                         {"report.txt", a_line + "\n"},
                         {"Logs/a.jsonl", a_line + "\n" + json_line(Json{{"trade_session_id", "other"}}) + "\n"}});
    auto [records, path] = _read_selected_diagnostics(data.root(), session);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["m"], "a");
    EXPECT_EQ(records[1]["m"], "z");
    EXPECT_EQ(path, data.diagnostic_path().string());
    // This reader selects by runtime and keeps the archive's order, whereas the session reader
    // above takes the members by name.
    const Records runtime = _runtime_diagnostics(data.root(), "r1");
    ASSERT_EQ(runtime.size(), 2u);
    EXPECT_EQ(runtime[0]["m"], "z");  // archive order

    // Not a ZIP at all.
    fs::remove(data.diagnostic_path());
    evidence_test::append_bytes(data.diagnostic_path(), "PK but not really a zip archive");
    auto [broken, broken_path] = _read_selected_diagnostics(data.root(), session);
    EXPECT_TRUE(broken.empty());
    // The path is still reported, so a caller can tell an unreadable archive from one that is not
    // there.
    EXPECT_EQ(broken_path, data.diagnostic_path().string());
    EXPECT_TRUE(_runtime_diagnostics(data.root(), "r1").empty());
}

TEST(EvidenceReaders, ADamagedMemberEndsTheRuntimeReaderThereAndVoidsTheSessionReader) {
    DataFolder data;
    const std::string session = hex_id('6');
    const std::string line = json_line(journal_record("e", session, "r1", "2026-03-01T08:00:00Z"));
    std::string big(4096, 'x');
    data.diagnostic_zip({{"a.jsonl", line + "\n"}, {"b.jsonl", big}});
    // Corrupt the second member's compressed bytes (its data sits after the first one's).
    std::string bytes = evidence_test::read_bytes(data.diagnostic_path());
    // The first match is the name in the member's local header, since a ZIP file keeps its central
    // directory at the end.
    const auto second = bytes.find("b.jsonl");
    ASSERT_NE(second, std::string::npos);
    // The name is seven bytes long, so the change starts just past it. Twelve bytes are inverted
    // in place, which leaves the archive's length and the headers' offsets as they were.
    for (std::size_t i = second + 8; i < second + 20 && i < bytes.size(); ++i) bytes[i] = static_cast<char>(~bytes[i]);
    fs::remove(data.diagnostic_path());
    evidence_test::append_bytes(data.diagnostic_path(), bytes);

    // The runtime reader keeps the record of a.jsonl, read before the damage. The session reader
    // gives up that same record but still names the archive.
    EXPECT_EQ(_runtime_diagnostics(data.root(), "r1").size(), 1u);
    auto [records, path] = _read_selected_diagnostics(data.root(), session);
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(path, data.diagnostic_path().string());
}

TEST(EvidenceDiscovery, CopiesOfOneSessionFormOneCandidateWithTheEarliestStart) {
    DataFolder data;
    const std::string session = hex_id('1');
    // 10:00 at +02:00 is 08:00 UTC, earlier than the backup's 08:30. Comparing the texts instead
    // of the instants would pick the wrong start.
    data.journal(journal_record("session_started", session, "r1", "2026-03-01T10:00:00+02:00"));
    data.backup(session, Json::array({journal_record("session_started", session, "r1", "2026-03-01T08:30:00Z"),
                                      journal_record("session_ended", session, "r1", "2026-03-01T09:00:00Z")}));
    const auto candidates = discover_persisted_sessions(data.root());
    ASSERT_EQ(candidates.size(), 1u);
    const SessionCandidate& candidate = candidates[0];
    EXPECT_EQ(candidate.session_id, session);
    EXPECT_EQ(candidate.runtime_id, "r1");
    // The journal and the backup each hold one start; the end record in the backup is not counted.
    EXPECT_EQ(candidate.start_record_count, 2u);
    EXPECT_EQ(_utc_iso(candidate.started_at), "2026-03-01T08:00:00+00:00");
    EXPECT_EQ(candidate.sources, (Json::array({{{"source", "canonical_trade_journal"}, {"path", data.journal_path().string()}},
                                               {{"source", "per_session_backup"}, {"path", data.backup_path(session).string()}}})));
}

TEST(EvidenceDiscovery, StartInstantsOrderAndFilters) {
    DataFolder data;
    const std::string by_timestamp = hex_id('2');
    const std::string no_time = hex_id('3');
    const std::string low = hex_id('4');
    const std::string high = hex_id('5');
    const std::string legacy = hex_id('6');
    // The unreadable session_started_at makes the start fall back to the record's timestamp,
    // 07:00.
    data.journal(journal_record("session_started", by_timestamp, "r1", "2026-03-01T07:00:00Z",
                                {{"session_started_at", "not a time"}}));
    // Neither field holds a time here, so this session has no start instant and does not become a
    // candidate.
    data.journal(journal_record("session_started", no_time, "r1", "never", {{"session_started_at", nullptr}}));
    // Without an offset the time is taken as UTC, so this start equals the next one and only the
    // ids can order the two.
    data.journal(journal_record("session_started", high, "r1", "2026-03-01T10:00:00"));
    data.journal(journal_record("session_started", low, "r1", "2026-03-01T10:00:00+00:00"));
    // A start with an empty session id and a record that is not a start must both be passed over.
    data.journal(journal_record("session_started", "", "r1", "2026-03-01T11:00:00Z"));
    data.journal(journal_record("trade_submitted", hex_id('7'), "r1", "2026-03-01T12:00:00Z"));
    Json legacy_start = journal_record("session_started", legacy, "old-run", "2026-02-01T10:00:00Z");
    // Without runtime_id the record still has its run_id, "old-run", and the search by runtime
    // below must find it through that.
    legacy_start.erase("runtime_id");
    legacy_start.erase("lifecycle_schema_version");
    data.journal(legacy_start);
    data.journal(journal_record("session_started", hex_id('8'), "r2", "2026-03-02T10:00:00Z"));

    std::vector<std::string> order;
    for (const auto& candidate : discover_persisted_sessions(data.root(), std::string("r1"))) {
        order.push_back(candidate.session_id);
    }
    // Equal instants: the greater id is newest. The untimed start is not found.
    EXPECT_EQ(order, (std::vector<std::string>{high, low, by_timestamp}));

    const auto legacy_only = discover_persisted_sessions(data.root(), std::string("old-run"));
    ASSERT_EQ(legacy_only.size(), 1u);
    EXPECT_EQ(legacy_only[0].session_id, legacy);
    // Without a runtime filter five sessions remain: the three of r1, the legacy one and the one
    // of r2.
    EXPECT_EQ(discover_persisted_sessions(data.root()).size(), 5u);
    EXPECT_TRUE(discover_persisted_sessions(data.root() / "empty").empty());
}

TEST(EvidenceDestinations, ReservedNamesAndTheirMessages) {
    DataFolder data;
    struct Case {
        std::optional<std::string> session;
        bool latest;
        std::string name;
        EvidenceLevel level;
        std::string_view refusal;  // empty: accepted
    };
    const std::string id = hex_id('a');
    // The order of the checks shows in the sixth row: a chosen session at full level under the
    // latest summary name breaks two rules, and the refusal must be the one about overwriting the
    // latest report, not the one about the level.
    const Case cases[] = {
        {std::nullopt, true, "latest_runtime_evidence.json", EvidenceLevel::full, message::SESSION_OVER_RUNTIME_NAME},
        {id, false, "latest_runtime_summary.json", EvidenceLevel::summary, message::SESSION_OVER_RUNTIME_NAME},
        {std::nullopt, true, "latest_session_runtime_evidence.json", EvidenceLevel::summary, message::LEVEL_NAME_MISMATCH},
        {std::nullopt, true, "latest_session_runtime_summary.json", EvidenceLevel::full, message::LEVEL_NAME_MISMATCH},
        {id, false, "latest_session_runtime_evidence.json", EvidenceLevel::full, message::HISTORICAL_OVER_LATEST},
        {id, false, "latest_session_runtime_summary.json", EvidenceLevel::full, message::HISTORICAL_OVER_LATEST},
        {std::nullopt, true, "latest_session_runtime_evidence.json", EvidenceLevel::full, ""},
        {id, false, "anything.json", EvidenceLevel::summary, ""},
    };
    for (const Case& c : cases) {
        const fs::path output = data.out("folder") / c.name;
        if (c.refusal.empty()) {
            // An accepted path comes back unchanged, even though its folder does not exist.
            EXPECT_EQ(_output_path(c.session, c.latest, output, c.level), output);
            continue;
        }
        try {
            _output_path(c.session, c.latest, output, c.level);
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const RuntimeEvidenceError& refused) {
            EXPECT_EQ(refused.what(), c.refusal) << c.name;
        }
    }
    // Gives the refusal's text, or an empty string when the path is accepted, so both outcomes can
    // be checked by comparison.
    const auto runtime_refusal = [&](const std::string& name, EvidenceLevel level) {
        try {
            runtime_output_path(std::nullopt, data.out(name), level);
        } catch (const RuntimeEvidenceError& refused) {
            return std::string(refused.what());
        }
        return std::string();
    };
    // The rule also holds the other way round: a runtime report may not take a session report's
    // name, even when the level fits that name.
    EXPECT_EQ(runtime_refusal("latest_session_runtime_summary.json", EvidenceLevel::summary),
              message::RUNTIME_OVER_SESSION_NAME);
    EXPECT_EQ(runtime_refusal("latest_session_runtime_evidence.json", EvidenceLevel::full),
              message::RUNTIME_OVER_SESSION_NAME);
    EXPECT_EQ(runtime_refusal("latest_runtime_evidence.json", EvidenceLevel::summary), message::LEVEL_NAME_MISMATCH);
    EXPECT_EQ(runtime_refusal("latest_runtime_summary.json", EvidenceLevel::full), message::LEVEL_NAME_MISMATCH);
    EXPECT_EQ(runtime_refusal("latest_runtime_summary.json", EvidenceLevel::summary), "");
}

TEST(EvidenceDestinations, DefaultNamesSitInTheOutputFolderAndRefuseUnsafeIds) {
    const fs::path folder = RUNTIME_EVIDENCE_DIR();
    EXPECT_EQ(folder.filename(), "runtime_evidence");
    const std::string id = hex_id('b');
    EXPECT_EQ(_output_path(std::nullopt, true), folder / "latest_session_runtime_evidence.json");
    EXPECT_EQ(_output_path(std::nullopt, true, std::nullopt, EvidenceLevel::summary),
              folder / "latest_session_runtime_summary.json");
    EXPECT_EQ(_output_path(id, false), folder / ("session-" + id + "-runtime-evidence.json"));
    EXPECT_EQ(_output_path(id, false, std::nullopt, EvidenceLevel::summary),
              folder / ("session-" + id + "-runtime-summary.json"));
    EXPECT_EQ(runtime_output_path(std::nullopt, std::nullopt, EvidenceLevel::full), folder / "latest_runtime_evidence.json");
    // A dot inside the id is kept as it is; only the ids in the loop below are refused.
    EXPECT_EQ(runtime_output_path(std::string("r.1"), std::nullopt, EvidenceLevel::summary),
              folder / "runtime-r.1-summary.json");
    // The id becomes part of a file name, so one that could leave the folder, or an empty one,
    // must raise an error instead of giving a path.
    for (const std::string unsafe : {"../x", "a/b", "", ".."}) {
        EXPECT_THROW(_output_path(unsafe, false), RuntimeEvidenceError) << unsafe;
        EXPECT_THROW(runtime_output_path(unsafe, std::nullopt, EvidenceLevel::full), RuntimeEvidenceError) << unsafe;
    }
}

TEST(EvidenceWrite, FullReportsAreIndentedAndSummariesCompactBothSortedAndAscii) {
    DataFolder data;
    // The members are given out of order and the text is one accented letter in two UTF-8 bytes.
    // The output must sort names at both levels, write the letter as an ASCII escape and keep 1.0
    // from turning into 1.
    const Json value = {{"b", 1.0}, {"a", Json::array({1, "\xc3\xa9"})}, {"c", {{"z", nullptr}, {"y", true}}}};
    _atomic_write_json(data.out("full.json"), value);
    // The third argument selects the compact form. Both forms end with a newline.
    _atomic_write_json(data.out("summary.json"), value, true);
    EXPECT_EQ(evidence_test::read_bytes(data.out("summary.json")),
              "{\"a\":[1,\"\\u00e9\"],\"b\":1.0,\"c\":{\"y\":true,\"z\":null}}\n");
    EXPECT_EQ(evidence_test::read_bytes(data.out("full.json")),
              "{\n  \"a\": [\n    1,\n    \"\\u00e9\"\n  ],\n  \"b\": 1.0,\n  \"c\": {\n    \"y\": true,\n"
              "    \"z\": null\n  }\n}\n");
    // Listing the folder shows that both writes cleaned up after themselves: no temporary file may
    // remain beside the two reports.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(data.out(""))) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"full.json", "summary.json"}));
}

TEST(EvidenceWrite, ALinkWhereTheTemporaryFileGoesIsNeverFollowed) {
    DataFolder data;
    const fs::path target = data.out("report.json");
    fs::create_directories(target.parent_path());
    const fs::path victim = data.out("victim.txt");
    evidence_test::append_bytes(victim, "keep");
    // Plant links on the next temporary names this process would use.
    for (int serial = 1; serial < 200; ++serial) {
        // The planted names follow the pattern target, dot, process id, dash, serial, ".tmp"; for
        // process 42 the first is report.json.42-1.tmp. A writer that opened such a link would
        // write into the victim file.
        fs::path planted = target;
        planted += "." + std::to_string(::getpid()) + "-" + std::to_string(serial) + ".tmp";
        std::error_code ignored;
        fs::create_symlink(victim, planted, ignored);
    }
    _atomic_write_json(target, Json{{"k", 1}});
    // Both halves matter: the victim keeps its text, and the report is still written in full
    // although the names were taken.
    EXPECT_EQ(evidence_test::read_bytes(victim), "keep");
    EXPECT_EQ(evidence_test::read_bytes(target), "{\n  \"k\": 1\n}\n");
}

}  // namespace
}  // namespace varnix::evidence
