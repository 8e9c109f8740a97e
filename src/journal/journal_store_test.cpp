/*
 * Checks what callers can see of the journal store: where its paths lead, the exact bytes of
 * journal lines and documents, which lines the readers keep, the digest, the clock text and the
 * lock. The file tests put raw bytes into a temporary folder of their own with write_bytes and
 * read them back through the store, so a fixture can hold damage that the store's writers would
 * not produce. Expected bytes, counts and record numbers are spelt out by hand, so a change of
 * format fails here even when the writer and the reader still agree with each other. The session
 * filter is also compared with a plain parse of every line.
 */
#include "journal/journal_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "foundation/test_scaffold.hpp"
#include "journal/journal_test_files.hpp"

namespace varnix {
namespace {

using json = nlohmann::ordered_json;
using testing_support::ScopedEnv;
using testing_support::TempFolder;
using journal_test::read_bytes;
using journal_test::write_bytes;

TEST(JournalPaths, FilesLieInDataAndExportsBesideIt) {
    // A relative root, so that a path made absolute on the way would no longer equal the expected
    // one.
    const std::filesystem::path root = "some/root";
    EXPECT_EQ(trade_journal_path(root), root / "Data" / "trade_journal.jsonl");
    EXPECT_EQ(session_summary_path(root), root / "Data" / "trade_sessions.json");
    EXPECT_EQ(data_location(root), root / "Data");
    EXPECT_EQ(_storage_root(root), root);
    EXPECT_EQ(std::string(EXPORT_DIR), "Exports");
    EXPECT_EQ(std::string(BACKUP_DIR), "Backups");
    EXPECT_EQ(std::string(MIGRATION_MANIFEST_FILE), "trade_journal_migrations.json");
    EXPECT_EQ(std::string(LEGACY_TRADE_JOURNAL_DIR), "trade_logs");
    EXPECT_EQ(MAX_SUBMITTED_TRADE_RESULT_DELAY_SECONDS, 300.0);
    // A given root is used as passed: nothing is created or resolved.
    EXPECT_FALSE(std::filesystem::exists(root));
}

// Both "nested" and "Varnix" are missing at first, so the root has to be created along with its
// parent. The folder appears as a side effect of asking for a path, which is why the directory
// check comes after the trade_journal_path() call.
TEST(JournalPaths, NoRootMeansThePerUserRootWhichIsCreated) {
    TempFolder temp;
    const auto root = temp / "nested" / "Varnix";
    ScopedEnv env("VARNIX_APP_DATA_DIR", root.string());
    EXPECT_EQ(trade_journal_path(), root / "Data" / "trade_journal.jsonl");
    EXPECT_TRUE(std::filesystem::is_directory(root));
    // The journal and the Data folder come only with the first append.
    EXPECT_FALSE(std::filesystem::exists(root / "Data"));
}

// Fixes the line's bytes exactly, since a digest of the line changes with a single byte.
TEST(JournalLineFormat, SortedPureAsciiShortestFloatsOneLineBreak) {
    json record = json::object();
    record["b"] = 1;
    record["a"] = "\xc3\xa9";
    // The floats sit on both sides of the switch to exponent form: 0.0001 and 1e15 are written out
    // in full, while 1e-05 and 1e16 take an exponent. 1e16 gains a plus sign, and whole values
    // keep ".0" so that they read back as floats.
    record["c"] = json::array({1.0, 1e-05, 1e16, 1e15, std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity(), 0.1, 0.0001});
    record["d"] = "\xf0\x9f\x98\x80\x7f\t";
    const std::string expected =
        R"({"a": "\u00e9", "b": 1, "c": [1.0, 1e-05, 1e+16, 1000000000000000.0, NaN, Infinity, 0.1, 0.0001], )"
        R"("d": "\ud83d\ude00\u007f\t"})"
        "\n";
    EXPECT_EQ(_journal_line(record), expected);

    // ordered_json keeps insertion order, so this holds the same members in another order. Equal
    // output shows that the sorting is done while the line is written. The texts are compared
    // because the NaN inside would make the two values unequal.
    json reordered = json::object();
    for (const char* key : {"d", "c", "a", "b"}) reordered[key] = record[key];
    EXPECT_EQ(_journal_line(reordered), expected);

    // The integer 0 and the float 0.0 stay distinct in the text, and "f" sorts ahead of "i".
    EXPECT_EQ(_journal_line(json{{"i", 0}, {"f", 0.0}}), "{\"f\": 0.0, \"i\": 0}\n");
}

TEST(JournalLineFormat, NonAsciiTextReadsBackEqual) {
    TempFolder temp;
    const auto path = temp / "j.jsonl";
    const json record = {{"asset", "EUR/USD \xe2\x82\xac"}, {"note", "\xf0\x9f\x98\x80 \"q\" \\"}};
    write_bytes(path, _journal_line(record));
    const auto lines = _read_json_lines(path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].record, record);
    // The cast matters: where char is signed, a byte from 0x80 up is negative and would pass the
    // comparison unnoticed.
    for (const char c : lines[0].text) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
}

// The Data folder does not exist yet, so the first write has to create it. The expected text also
// shows that an empty object stays "{}" on its line while filled ones open over several lines, two
// spaces a level.
TEST(JournalDocumentFormat, IndentedSortedWithTrailingBreakAndNoTemporary) {
    TempFolder temp;
    const auto path = temp / "Data" / "doc.json";
    _atomic_write_json(path, json{{"sessions", json::object()},
                                  {"schema_version", 1},
                                  {"x", json::array({1, json{{"k", nullptr}}})}});
    EXPECT_EQ(read_bytes(path),
              "{\n  \"schema_version\": 1,\n  \"sessions\": {},\n  \"x\": [\n    1,\n    {\n      \"k\": null\n"
              "    }\n  ]\n}\n");
    // A second write replaces the whole document; no temporary stays beside it.
    _atomic_write_json(path, json::array());
    EXPECT_EQ(read_bytes(path), "[]\n");
    // The temporary is written beside its target, so one left over would show up as a second entry
    // of this folder.
    for (const auto& entry : std::filesystem::directory_iterator(temp / "Data")) {
        EXPECT_EQ(entry.path().filename(), "doc.json");
    }
}

TEST(JournalDocumentFormat, FailedWriteRaisesAndKeepsWhatIsThere) {
    TempFolder temp;
    const auto path = temp / "doc.json";
    // write_bytes creates the parent folder, so doc.json itself becomes a folder holding "kept". A
    // file cannot be renamed over a folder, so the write fails at its last step, after the
    // temporary has been made.
    write_bytes(path / "kept", "old");  // the target cannot be replaced
    EXPECT_THROW(_atomic_write_json(path, json{{"v", 2}}), std::filesystem::filesystem_error);
    EXPECT_EQ(read_bytes(path / "kept"), "old");
    for (const auto& entry : std::filesystem::directory_iterator(temp.path())) {
        EXPECT_EQ(entry.path().filename(), "doc.json");  // the temporary was removed
    }
}

TEST(JournalReader, KeepsOnlyObjectLinesOfADamagedFile) {
    TempFolder temp;
    const auto path = temp / "trade_journal.jsonl";
    // Nine lines, of which two are kept. The others are an empty line, a blank one, a list, a bare
    // number, an object with a byte that is not UTF-8, that byte alone, and a torn object without
    // a line break.
    write_bytes(path, std::string("{\"a\": 1}\n\n   \n[1, 2]\n5\n  {\"b\": 2}  \n{\"x\": \"\xff\"}\n\xff\n{\"c\": "));
    const auto lines = _read_json_lines(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "{\"a\": 1}");
    EXPECT_EQ(lines[0].record, json({{"a", 1}}));
    // The text comes back without the two spaces on either side, so a digest taken of it does not
    // depend on the padding in the file.
    EXPECT_EQ(lines[1].text, "{\"b\": 2}");
    EXPECT_EQ(lines[1].record, json({{"b", 2}}));
}

TEST(JournalReader, LineBreaksOfEveryConvention) {
    TempFolder temp;
    const auto path = temp / "j.jsonl";
    // Lone CR, CR LF and LF in turn, then a last line with no break at all, which still counts
    // because its object is complete.
    write_bytes(path, "{\"a\": 1}\r{\"a\": 2}\r\n{\"a\": 3}\n{\"a\": 4}");
    std::vector<int> values;
    for (const auto& line : _read_json_lines(path)) values.push_back(line.record["a"].get<int>());
    EXPECT_EQ(values, (std::vector<int>{1, 2, 3, 4}));
}

TEST(JournalReader, StreamedReadOfALargeJournalKeepsEveryLineInOrder) {
    TempFolder temp;
    const auto path = temp / "big.jsonl";
    std::string bytes;
    for (int i = 0; i < 40000; ++i) {
        // Every third record, starting with 0, belongs to session "b" and the rest to "a".
        bytes += "{\"i\": " + std::to_string(i) + ", \"trade_session_id\": \"" + (i % 3 ? "a" : "b") + "\"}";
        bytes += i % 2 ? "\r\n" : "\n";  // some CR LF pairs straddle the read pieces
    }
    write_bytes(path, bytes);
    // Guards the fixture: at roughly 38 bytes a line the file comes to about 1.5 million bytes,
    // above the 1,048,576 asked for here. Shorter lines could let the test pass without ever
    // crossing a piece boundary.
    ASSERT_GT(bytes.size(), 1u << 20);  // more than one read piece
    const auto all = read_trade_journal_entries(std::nullopt, std::nullopt, path);
    ASSERT_EQ(all.size(), 40000u);
    for (int i = 0; i < 40000; ++i) ASSERT_EQ(all[static_cast<std::size_t>(i)]["i"], i);
    const auto b = read_trade_journal_entries("b", std::nullopt, path);
    // The multiples of 3 from 0 to 39999 number 39999 / 3 + 1 = 13334, and 39999 is itself one, so
    // it has to be the last record returned.
    EXPECT_EQ(b.size(), 13334u);
    EXPECT_EQ(b.back()["i"], 39999);
    EXPECT_EQ(_read_json_lines(path).size(), 40000u);
    EXPECT_TRUE(_visit_json_lines(path, [](JsonLine&) {}));
    // A missing file is told apart from an empty one only by this return value, as
    // _read_json_lines gives an empty list for both.
    EXPECT_FALSE(_visit_json_lines(temp / "missing.jsonl", [](JsonLine&) {}));
}

TEST(JournalReader, MissingFileAndSessionFilters) {
    TempFolder temp;
    EXPECT_TRUE(_read_json_lines(temp / "missing.jsonl").empty());
    EXPECT_TRUE(read_trade_journal_entries(std::nullopt, temp.path()).empty());

    // Only records 1 and 6 carry exactly "s1". The others have no id, another case, a leading
    // space or null, so the filter may neither fold case, trim nor convert.
    write_bytes(trade_journal_path(temp.path()),
                "{\"trade_session_id\": \"s1\", \"n\": 1}\n"
                "{\"n\": 2}\n"
                "{\"trade_session_id\": \"S1\", \"n\": 3}\n"
                "{\"trade_session_id\": \" s1\", \"n\": 4}\n"
                "{\"trade_session_id\": null, \"n\": 5}\n"
                "{\"trade_session_id\": \"s1\", \"n\": 6}\n");
    const auto numbers = [](const std::vector<json>& records) {
        std::vector<int> out;
        for (const auto& record : records) out.push_back(record["n"].get<int>());
        return out;
    };
    EXPECT_EQ(numbers(read_trade_journal_entries(std::nullopt, temp.path())),
              (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(numbers(read_trade_journal_entries("s1", temp.path())), (std::vector<int>{1, 6}));
    EXPECT_TRUE(read_trade_journal_entries("s9", temp.path()).empty());

    // With both a path and a root, the path is read.
    const auto other = temp / "elsewhere.jsonl";
    write_bytes(other, "{\"n\": 7}\n");
    EXPECT_EQ(numbers(read_trade_journal_entries(std::nullopt, temp.path(), other)), (std::vector<int>{7}));
}

// Lines that are passed over unparsed must be exactly those that hold no record of the session:
// the filtered read equals parsing every line and keeping the session's, for ids written as they
// stand, through \u and short escapes, inside other keys, as a prefix of a longer id, and on lines
// with backslashes of their own.
TEST(JournalReader, SessionFilterPassesOverOnlyLinesWithoutTheSession) {
    TempFolder temp;
    const auto path = temp / "trade_journal.jsonl";
    const std::string id = "0123456789abcdef0123456789abcdef";
    write_bytes(path, "{\"trade_session_id\": \"" + id + "\", \"n\": 1}\n"
                      // the id spelt with \u escapes, in lower and upper case hex
                      "{\"trade_session_id\": \"\\u0030123456789abcdef0123456789abcde\\u0066\", \"n\": 2}\n"
                      "{\"n\": 3, \"trade_session_id\": \"0123456789ABCDEF0123456789abcdef\"}\n"
                      "{\"trade_session_id\": \"\\u00301\\u00323456789abcdef0123456789abcdef\", \"n\": 4}\r\n"
                      // the id only in another key, or as part of a longer id
                      "{\"note\": \"" + id + "\", \"trade_session_id\": \"other\", \"n\": 5}\r"
                      "{\"trade_session_id\": \"" + id + "0\", \"n\": 6}\n"
                      // backslashes of the line's own, with and without the id
                      "{\"path\": \"C:\\\\Users\\\\trader\", \"trade_session_id\": \"" + id + "\", \"n\": 7}\n"
                      "{\"path\": \"C:\\\\users\\\\trader\", \"trade_session_id\": \"other\", \"n\": 8}\n"
                      "{\"trade_session_id\": \"a\\/b\", \"n\": 9}\n"
                      "{\"trade_session_id\": \"a/b\", \"n\": 10}\n"
                      "{\"trade_session_id\": \"tab\\there\", \"n\": 11}\n"
                      // a torn line and a non-object line holding the id
                      "[\"" + id + "\"]\n"
                      "{\"trade_session_id\": \"" + id + "\", \"n\": 12");
    const auto numbers = [](const std::vector<json>& records) {
        std::vector<int> out;
        for (const auto& record : records) out.push_back(record["n"].get<int>());
        return out;
    };
    // The reference for the filter: it parses each line and compares the parsed id, with no
    // shortcut on the text. The lookup uses find because operator[] on a const object must not be
    // given a missing key.
    const auto every_line_parsed = [&](const std::string& session) {
        std::vector<json> kept;
        for (const JsonLine& line : _read_json_lines(path)) {
            const auto found = line.record.find("trade_session_id");
            if (found != line.record.end() && *found == session) kept.push_back(line.record);
        }
        return kept;
    };
    const struct {
        std::string session;
        std::vector<int> expected;
    } cases[] = {
        {id, {1, 2, 4, 7}},
        {"0123456789ABCDEF0123456789abcdef", {3}},
        {id + "0", {6}},
        {"other", {5, 8}},
        {"a/b", {9, 10}},
        {"tab\there", {11}},
        {"", {}},
        {"absent", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(numbers(read_trade_journal_entries(c.session, std::nullopt, path)), c.expected) << c.session;
        // Holding the reference to the same hand-written numbers shows whether a failure lies in
        // the filter or in the fixture and parser.
        EXPECT_EQ(numbers(every_line_parsed(c.session)), c.expected) << c.session;
    }
}

TEST(JournalDocumentReader, GivesTheFallbackUnlessTheKindMatches) {
    TempFolder temp;
    struct Case {
        const char* name;
        std::string bytes;
        json fallback;
        json expected;
    };
    // Not empty on purpose: the byte-order-mark case holds "{}", and with an empty fallback a
    // wrongly accepted document would look the same as a refused one.
    const json record_fallback = {{"default", true}};
    const Case cases[] = {
        {"record", "{\"k\": [1]}", json::object(), {{"k", {1}}}},
        {"list for a record", "[1, 2]", record_fallback, record_fallback},
        {"empty file", "", record_fallback, record_fallback},
        {"torn", "{\"k\": ", record_fallback, record_fallback},
        {"byte order mark", "\xef\xbb\xbf{}", record_fallback, record_fallback},
        {"not utf-8", "{\"k\": \"\xff\"}", record_fallback, record_fallback},
        {"list", "[1, {\"a\": null}]", json::array(), json::array({1, {{"a", nullptr}}})},
        {"record for a list", "{}", json::array({0}), json::array({0})},
    };
    for (const Case& c : cases) {
        const auto path = temp / "doc.json";
        // All cases share one path, and each write truncates the file, so nothing of the previous
        // case remains.
        write_bytes(path, c.bytes);
        EXPECT_EQ(_read_json_object(path, c.fallback), c.expected) << c.name;
    }
    EXPECT_EQ(_read_json_object(temp / "missing.json", record_fallback), record_fallback);
}

TEST(JournalDigest, Sha256OfTheLineText) {
    // The digest covers just the bytes passed in. These texts have no line break, so the result
    // differs from a digest of what _journal_line returns for the same record.
    EXPECT_EQ(_json_line_digest("{}"), "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
    EXPECT_EQ(_json_line_digest("{\"a\": 1}"), "f9d86028c6e0d64e225186f96acb69338b2c59764df79162107f5c4bb34d1310");
}

TEST(JournalClockText, MicrosecondsOnlyWhenNotZero) {
    using namespace std::chrono;
    const UtcTime midnight{sys_days{year{2024} / 1 / 1}};
    EXPECT_EQ(_utc_now_iso([&] { return midnight; }), "2024-01-01T00:00:00+00:00");
    // 500 milliseconds are 500000 microseconds, and the fraction is written with all six digits.
    EXPECT_EQ(_utc_now_iso([&] { return midnight + milliseconds(500); }), "2024-01-01T00:00:00.500000+00:00");
    // With no clock given the time is the system's and changes from run to run, so only the UTC
    // offset can be checked.
    EXPECT_TRUE(_utc_now_iso().ends_with("+00:00"));
}

TEST(JournalLock, IsReEntrantAndSharedAcrossThreads) {
    std::scoped_lock outer(_journal_lock);
    {
        std::scoped_lock inner(_journal_lock);
    }
    bool other_got_it = true;
    // The attempt must come from a second thread, because the holder's own try_lock would succeed
    // on a recursive mutex. The flag starts as true so that only a refused attempt can clear it,
    // and join() ends the thread before the flag is read.
    std::thread([&] { other_got_it = _journal_lock.try_lock(); }).join();
    EXPECT_FALSE(other_got_it);
}

}  // namespace
}  // namespace varnix
