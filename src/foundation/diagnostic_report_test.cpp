/*
 * Runs the diagnostic report end to end on a temporary storage root: tests plant log lines, a
 * session backup or a text log, call create_diagnostic_report, then read the finished ZIP back
 * through libzip. Reading turns the archive into entries in memory, from which small helpers pick
 * names, contents and lines to compare. After repeated or failing writes the report folder itself
 * is listed, since a leftover work file would show up there. UTF-8 repair and exception-chain
 * formatting are also called directly, without a ZIP.
 */
#include "foundation/diagnostic_report.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <map>
#include <sstream>

#include "foundation/app_errors.hpp"
#include "foundation/json_line.hpp"
#include "foundation/operational_logger.hpp"
#include "foundation/runtime_identity.hpp"
#include "foundation/test_scaffold.hpp"

namespace varnix {
namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempFolder;

// One archive member copied out whole, so it stays usable after the archive is closed.
struct ZipEntry {
    std::string name;
    std::string content;
    zip_int32_t method = 0;
};

// Entries come back in archive index order, which the order checks rely on. An archive that does
// not open records a test failure and gives an empty list, so the caller goes on and its lookups
// get the missing-entry marker.
std::vector<ZipEntry> read_zip(const fs::path& path) {
    int code = 0;
    zip_t* archive = zip_open(path.string().c_str(), ZIP_RDONLY, &code);
    if (archive == nullptr) {
        ADD_FAILURE() << "cannot open " << path;
        return {};
    }
    std::vector<ZipEntry> entries;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t stat;
        zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
        // The name is copied because libzip owns stat.name only while the archive is open. The
        // content is sized to the uncompressed length first, since zip_fread fills a buffer it is
        // given and does not grow one.
        ZipEntry entry{stat.name, std::string(stat.size, '\0'), stat.comp_method};
        zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        zip_fread(file, entry.content.data(), stat.size);
        zip_fclose(file);
        entries.push_back(std::move(entry));
    }
    zip_close(archive);
    return entries;
}

std::vector<std::string> names(const std::vector<ZipEntry>& entries) {
    std::vector<std::string> out;
    for (const ZipEntry& e : entries) {
        out.push_back(e.name);
    }
    return out;
}

// The result refers into `entries`, so it lives no longer than that vector; a caller passing a
// temporary must use or copy it within the same statement.
const std::string& content(const std::vector<ZipEntry>& entries, const std::string& name) {
    for (const ZipEntry& e : entries) {
        if (e.name == name) {
            return e.content;
        }
    }
    // An absent entry gives this text instead of an empty one, so a check that an entry is empty
    // cannot pass when the entry was never written.
    static const std::string none = "<missing entry>";
    return none;
}

using testing_support::write_file;

// getline drops each line feed and gives no extra empty line for a final one: "a\nb\n" and "a\nb"
// both give two lines. A final line feed therefore needs a check on the raw text.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Each test gets its own storage root, so no log, backup or report carries over from one test to
// the next.
class DiagnosticReport : public ::testing::Test {
protected:
    TempFolder root;
    // Declared after `root` because its initializer reads root.path(), and members are built in
    // declaration order. In reverse order at the end, the variable is released before the folder.
    ScopedEnv env{"VARNIX_APP_DATA_DIR", root.path().string()};

    fs::path reports() const { return root / "DiagnosticReports"; }
    fs::path log() const { return root / "Logs" / "operational_log.jsonl"; }
    // Writes a raw line past the logger, so a test can plant lines of another run or lines that
    // are not JSON. The stream is a temporary, closed at the end of the statement, so the line is
    // in the file before a report reads it.
    void append_log(const std::string& line) const {
        fs::create_directories(log().parent_path());
        std::ofstream(log(), std::ios::app | std::ios::binary) << line << "\n";
    }
};

// An error with a separate underlying cause, so the report has two messages whose order can be
// checked.
std::exception_ptr session_error() {
    return std::make_exception_ptr(with_cause(BrowserSessionError("The browser window was closed."),
                                              std::make_exception_ptr(std::runtime_error("socket closed"))));
}

// Six lines go into the log and three must come out: the two logged events and the older line. The
// line of another runtime, the broken line and the JSON array are left out without failing the
// report.
TEST_F(DiagnosticReport, EntriesInOrderWithThisRunsEventsBackupAndTail) {
    log_app_event("first_event", "startup", {{"note", "caf\xC3\xA9"}});
    append_log(R"({"event_type": "other_run", "runtime_id": "0000feed"})");
    // Carries this run's id under "run_id" and has no "runtime_id"; it must still count as this
    // run's, and is later expected back character for character.
    append_log(R"({"event_type": "older_line", "run_id": ")" + RUN_ID + R"("})");
    append_log("not json at all");
    append_log(R"(["a", "list"])");
    log_app_event("second_event");
    const std::string session = "0123456789abcdef0123456789abcdef";
    // The CRLF and the byte 0xFF, which is never valid UTF-8, show that the backup is copied as
    // bytes; any newline translation or UTF-8 repair would change it.
    const std::string backup_bytes = "{\"session\": 1}\r\n\xFF raw bytes kept";
    write_file(root / "Data" / "Backups" / ("session-" + session + ".json"), backup_bytes);
    write_file(root / "Logs" / "log_file.txt", "line one\nline two\n");

    const fs::path report = create_diagnostic_report(
        session_error(), {.error_code = "VNX-004", .phase = "trading_runtime", .session_id = session});

    EXPECT_EQ(report, reports() / "varnix-diagnostic-report.zip");
    const std::vector<ZipEntry> entries = read_zip(report);
    EXPECT_EQ(names(entries), (std::vector<std::string>{"report.txt", "lifecycle.json", "exception.txt",
                                                        "Logs/operational_events.jsonl",
                                                        "Data/Backups/session-" + session + ".json",
                                                        "Logs/log_file_tail.txt"}));
    for (const ZipEntry& e : entries) {
        EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
    }

    const std::vector<std::string> events = lines_of(content(entries, "Logs/operational_events.jsonl"));
    // Fatal on a wrong count, because the checks below index events[0] to events[2].
    ASSERT_EQ(events.size(), 3u);
    EXPECT_NE(events[0].find("\"event_type\": \"first_event\""), std::string::npos);
    EXPECT_NE(events[0].find("caf\\u00e9"), std::string::npos);  // the log's own ASCII line form
    EXPECT_EQ(events[1], R"({"event_type": "older_line", "run_id": ")" + RUN_ID + R"("})");
    EXPECT_NE(events[2].find("second_event"), std::string::npos);
    EXPECT_EQ(json_line(parse_json_lenient(events[0])), events[0]);  // keys sorted at every level

    EXPECT_EQ(content(entries, "Data/Backups/session-" + session + ".json"), backup_bytes);
    EXPECT_EQ(content(entries, "Logs/log_file_tail.txt"), "line one\nline two\n");

    const std::vector<std::string> summary = lines_of(content(entries, "report.txt"));
    ASSERT_EQ(summary.size(), 15u);
    EXPECT_EQ(summary[0], "Varnix diagnostic report");
    EXPECT_TRUE(summary[1].starts_with("Created (UTC): 20")) << summary[1];
    EXPECT_TRUE(summary[1].ends_with("+00:00")) << summary[1];
    EXPECT_TRUE(summary[2].starts_with("App version: "));
    EXPECT_EQ(summary[3], "Run ID: " + RUN_ID);
    // Both id lines carry the same value, the id of the running process.
    EXPECT_EQ(summary[4], "Runtime ID: " + RUN_ID);
    EXPECT_EQ(summary[5], "Trade Session ID: " + session);
    EXPECT_EQ(summary[6], "Error code: VNX-004");
    EXPECT_EQ(summary[7], "Error phase: trading_runtime");
    EXPECT_EQ(summary[8], "Exception: BrowserSessionError: The browser window was closed.");
    EXPECT_EQ(summary[9], "Operational events included: 3");
    EXPECT_EQ(summary[10], "Session backup included: yes");
    EXPECT_EQ(summary[11], "Text-log tail included: yes");
    EXPECT_EQ(summary[12], "The text-log tail is limited to recent entries and can include an earlier run.");
    EXPECT_EQ(summary[13], "");
    EXPECT_EQ(summary[14],
              "This ZIP was saved automatically by Varnix. Attach it to a support message if you choose to share it.");
    EXPECT_TRUE(content(entries, "report.txt").ends_with("share it.\n"));

    // Compared as exact text, so key order, spacing and the null end time are all part of what is
    // fixed here, and there is no final line feed.
    EXPECT_EQ(content(entries, "lifecycle.json"),
              "{\"lifecycle_schema_version\": 2, \"runtime_id\": \"" + RUN_ID + "\", \"runtime_started_at\": \"" +
                  RUNTIME.runtime_started_at +
                  "\", \"runtime_ended_at\": null, \"trade_session_id\": \"" + session +
                  "\", \"evidence_scope\": \"runtime\", \"backup_scope\": \"trade_session\"}");

    const std::string exception = content(entries, "exception.txt");
    const auto cause_at = exception.find("std::runtime_error: socket closed");
    const auto error_at = exception.find("BrowserSessionError: The browser window was closed.");
    // Both positions must be found before they are compared: npos is the largest value, so a
    // missing outer error would otherwise make the order check pass.
    ASSERT_NE(cause_at, std::string::npos) << exception;
    ASSERT_NE(error_at, std::string::npos) << exception;
    EXPECT_LT(cause_at, error_at);  // underlying errors first
}

// With no session, log or text log, the backup and tail entries are left out, but the events entry
// is still written, empty.
TEST_F(DiagnosticReport, NothingToIncludeGivesEmptyEventsAndNotAvailableLines) {
    const fs::path report = create_diagnostic_report(std::make_exception_ptr(VarnixRuntimeError("boom")));
    const std::vector<ZipEntry> entries = read_zip(report);
    EXPECT_EQ(names(entries), (std::vector<std::string>{"report.txt", "lifecycle.json", "exception.txt",
                                                        "Logs/operational_events.jsonl"}));
    EXPECT_EQ(content(entries, "Logs/operational_events.jsonl"), "");
    const std::string summary = content(entries, "report.txt");
    // Each expected text has a line feed on both sides, so it must match a whole summary line and
    // not the start of a longer one.
    for (const char* expected :
         {"\nTrade Session ID: not available\n", "\nError code: not classified\n", "\nError phase: not available\n",
          "\nException: VarnixRuntimeError: boom\n", "\nOperational events included: 0\n",
          "\nSession backup included: no\n", "\nText-log tail included: no\n"}) {
        EXPECT_NE(summary.find(expected), std::string::npos) << expected;
    }
    EXPECT_NE(content(entries, "lifecycle.json").find("\"trade_session_id\": null,"), std::string::npos);
}

TEST_F(DiagnosticReport, SecondReportReplacesFirstAndLeavesNoWorkFile) {
    create_diagnostic_report(session_error(), {.error_code = "VNX-004"});
    const fs::path second = create_diagnostic_report(session_error(), {.error_code = "VNX-021"});
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(reports())) {
        files.push_back(entry.path().filename().string());
    }
    // Comparing the whole listing checks two things at once: the target name is reused, and
    // neither run left its work file behind.
    EXPECT_EQ(files, std::vector<std::string>{"varnix-diagnostic-report.zip"});
    EXPECT_NE(content(read_zip(second), "report.txt").find("Error code: VNX-021"), std::string::npos);
}

// Unpacked, every entry is a plain file the others may read but not change; the ZIP itself holds
// this run's log and is the user's alone.
TEST_F(DiagnosticReport, EntriesUnpackAsPlainFilesAndTheZipIsTheUsersAlone) {
    const fs::path report = create_diagnostic_report(session_error(), {.error_code = "VNX-004"});
    // Exact modes, 0600 for the ZIP and 0700 for its folder; an extra group or other bit fails the
    // test.
    EXPECT_EQ(fs::status(report).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(report.parent_path()).permissions(), fs::perms::owner_all);
    int code = 0;
    zip_t* archive = zip_open(report.string().c_str(), ZIP_RDONLY, &code);
    ASSERT_NE(archive, nullptr);
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    EXPECT_GT(count, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        ASSERT_EQ(zip_file_get_external_attributes(archive, static_cast<zip_uint64_t>(i), 0, &system, &attributes), 0);
        // The host system decides how the attributes are read: only for Unix do the upper 16 bits
        // hold a file mode.
        EXPECT_EQ(system, ZIP_OPSYS_UNIX);
        // Octal 0100644 is the regular-file type 0100000 plus mode 0644: the owner reads and
        // writes, the others read.
        EXPECT_EQ(attributes >> 16, 0100644u) << zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
    }
    zip_close(archive);
}

TEST_F(DiagnosticReport, OutputDirectoryIsCreatedWithParents) {
    const fs::path elsewhere = root / "a" / "b";
    // A null exception is accepted and shows as "not available" in the summary. The given folder
    // replaces the default one, which must not be created as a side effect.
    EXPECT_EQ(create_diagnostic_report(nullptr, {.output_directory = elsewhere}),
              elsewhere / "varnix-diagnostic-report.zip");
    const std::vector<ZipEntry> entries = read_zip(elsewhere / "varnix-diagnostic-report.zip");
    EXPECT_NE(content(entries, "report.txt").find("Exception: not available"), std::string::npos);
    EXPECT_FALSE(fs::exists(reports()));
}

TEST_F(DiagnosticReport, UnsafeSessionIdNeverBecomesAPath) {
    // Files an unsafe id would reach if it were joined into a path.
    write_file(root / "Data" / "Backups" / "session-x" / "placeholder", "");
    // Joined unchecked, "x/../../secret" would give Data/Backups/session-x/../../secret.json,
    // which is this file. The session-x folder has to exist for that path to resolve, hence the
    // placeholder in it.
    write_file(root / "Data" / "secret.json", "{\"secret\": true}");
    // The name an empty id would produce.
    write_file(root / "Data" / "Backups" / "session-.json", "{}");
    // The id with a NUL is built with its length, since a plain literal would end at the NUL and
    // leave just "x". The last id holds a line break.
    const std::string unsafe[] = {"x/../../secret",
                                  "x\\..\\..\\secret",
                                  "..",
                                  ".",
                                  "C:secret",
                                  std::string("x\0y", 3),
                                  "/etc/passwd",
                                  "x y",
                                  "x\nError code: VNX-001"};
    for (const std::string& id : unsafe) {
        const std::vector<ZipEntry> entries = read_zip(create_diagnostic_report(nullptr, {.session_id = id}));
        // The four are the summary, lifecycle, exception and events entries; a fifth would be a
        // backup found through the id.
        EXPECT_EQ(entries.size(), 4u) << id;
        EXPECT_NE(content(entries, "report.txt").find("Session backup included: no"), std::string::npos) << id;
    }
    EXPECT_TRUE(is_plain_session_id("0123456789abcdef0123456789abcdef"));
    EXPECT_TRUE(is_plain_session_id("6f1c2d3e-aaaa-bbbb-cccc-0123456789ab"));
    // An empty id has no forbidden character, so it needs a refusal of its own.
    EXPECT_FALSE(is_plain_session_id(""));
}

TEST_F(DiagnosticReport, TextLogTailIsTheLast64KiBWithCutCharactersReplaced) {
    // 100,000 bytes whose cut point falls after the first byte of a three-byte character.
    const std::size_t size = 100000;
    // 100000 - 65536 = 34464. The filler stops at 34463 bytes, so the euro sign takes offsets
    // 34463 to 34465 and the tail begins at its second byte.
    const std::size_t cut = size - TEXT_LOG_TAIL_BYTES;
    std::string log(cut - 1, 'a');
    log += "\xE2\x82\xAC";  // the euro sign, starting one byte before the cut
    log += std::string(size - log.size(), 'z');
    ASSERT_EQ(log.size(), size);
    write_file(root / "Logs" / "log_file.txt", log);

    const std::string tail = content(read_zip(create_diagnostic_report(nullptr)), "Logs/log_file_tail.txt");
    // The two continuation bytes left of the euro sign each become a three-byte U+FFFD, and the
    // text goes on unchanged from cut + 2. The entry is thus 65540 bytes: the limit applies before
    // the repair.
    EXPECT_EQ(tail, "\xEF\xBF\xBD\xEF\xBF\xBD" + log.substr(cut + 2));
    EXPECT_EQ(log.substr(cut).size(), TEXT_LOG_TAIL_BYTES);
}

// Covers two stages of failure: the folder cannot be created because a file stands in its path,
// and the finished ZIP cannot replace what holds its name.
TEST_F(DiagnosticReport, FolderInTheWayRaisesAndLeavesNoWorkFile) {
    write_file(root / "blocked", "a file where the folder should be");
    EXPECT_THROW(create_diagnostic_report(nullptr, {.output_directory = root / "blocked" / "reports"}),
                 fs::filesystem_error);

    // The report's own name taken by a non-empty folder: the replace fails.
    fs::create_directories(reports() / "varnix-diagnostic-report.zip" / "inside");
    EXPECT_ANY_THROW(create_diagnostic_report(nullptr));
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(reports())) {
        files.push_back(entry.path().filename().string());
    }
    // Only the blocking folder remains, so the work file was removed when the replace failed, and
    // the folder's own content is untouched.
    EXPECT_EQ(files, std::vector<std::string>{"varnix-diagnostic-report.zip"});
    EXPECT_TRUE(fs::is_directory(reports() / "varnix-diagnostic-report.zip" / "inside"));
}

TEST_F(DiagnosticReport, OpenMissingReportStartsNothing) {
    EXPECT_FALSE(open_diagnostic_report(root / "gone.zip"));
    EXPECT_FALSE(open_diagnostic_report(root.path()));  // a folder is not a report
}

struct Utf8Case {
    // Becomes the test name's suffix, so it must be unique and hold only letters, digits or
    // underscores.
    const char* name;
    std::string bytes;
    std::string expected;
};

class Utf8Repair : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Repair, ReplacesEachMaximalInvalidSubsequence) {
    EXPECT_EQ(utf8_with_replacements(GetParam().bytes), GetParam().expected);
}

const std::string R = "\xEF\xBF\xBD";
// Bytes that begin a valid sequence but break off count as one: F0 9F 98 before "a" gives one
// mark. E0 80 AF gives three, since 80 may not follow E0 and no longer prefix is valid. The "a" is
// a separate literal because it would otherwise be read as a further hex digit of \x98.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Repair,
    ::testing::Values(Utf8Case{"Ascii", "plain", "plain"},
                      Utf8Case{"ValidMultibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
                      Utf8Case{"LoneContinuations", "\x80\xBF", R + R},
                      Utf8Case{"OverlongTwoByte", "\xC0\xAF", R + R},
                      Utf8Case{"OverlongThreeByte", "\xE0\x80\xAF", R + R + R},
                      Utf8Case{"Surrogate", "\xED\xA0\x80", R + R + R},
                      Utf8Case{"BeyondUnicode", "\xF4\x90\x80\x80", R + R + R + R},
                      Utf8Case{"TruncatedThenAscii", "\xF0\x9F\x98" "a", R + "a"},
                      Utf8Case{"TruncatedAtEnd", "ok\xE2\x82", "ok" + R},
                      Utf8Case{"InvalidLead", "\xFF\xF5x", R + R + "x"}),
    [](const auto& info) { return std::string(info.param.name); });

// Builds an error with both kinds of link: a cause attached by with_cause and a context from the
// exception being handled. Each must come before the outer error; their order between themselves
// is left open.
TEST(ExceptionChain, ContextAndCauseComeFirst) {
    std::exception_ptr error;
    try {
        try {
            throw std::logic_error("while handling this");
        } catch (...) {
            // throw_with_nested captures the exception being handled at that moment, so it has to
            // run inside this catch block for the logic_error to become the context.
            std::throw_with_nested(with_cause(UnexpectedStartupError("outer"),
                                              std::make_exception_ptr(BrowserTimeoutError("the cause"))));
        }
    } catch (...) {
        error = std::current_exception();
    }
    const std::string text = format_exception_chain(error);
    const auto cause = text.find("BrowserTimeoutError: the cause");
    const auto context = text.find("std::logic_error: while handling this");
    const auto outer = text.find("UnexpectedStartupError: outer");
    ASSERT_NE(cause, std::string::npos) << text;
    ASSERT_NE(context, std::string::npos) << text;
    ASSERT_NE(outer, std::string::npos) << text;
    EXPECT_LT(cause, outer);
    EXPECT_LT(context, outer);
    EXPECT_NE(text.find("direct cause of the following exception"), std::string::npos);
    EXPECT_EQ(format_exception_chain(nullptr), "No exception was recorded.\n");
}

}  // namespace
}  // namespace varnix
