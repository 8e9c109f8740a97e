/*
 * Makes single steps of the file layer fail and checks what is left on disk: the journal's bytes,
 * the summary document and the manifest of the legacy import. A test arms a step, runs an append
 * or an import, disarms it where the work is to be tried again, and compares the files with their
 * state before. The armed steps are shared by the whole process, so the fixture clears them after
 * each test.
 */
#include "journal/journal_file_faults.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/test_scaffold.hpp"
#include "journal/journal_append.hpp"
#include "journal/journal_test_files.hpp"
#include "journal/legacy_migration.hpp"

namespace varnix {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::TempFolder;
using journal_test::read_bytes;
using journal_test::write_bytes;

using journal_test::boundary;
using journal_test::window;

class JournalFileFaults : public ::testing::Test {
protected:
    // Runs even when an assertion ends a test early, so an armed step cannot fail the next test.
    void TearDown() override { clear_journal_file_faults(); }
    fs::path journal() const { return trade_journal_path(temp_.path()); }
    // Maintenance stays on, so a fault can strike the summary rewrite as well as the durable
    // write; the empty legacy list keeps the import from reading sources.
    json append(const char* event, json* diagnostics = nullptr) {
        JournalAppendOptions options;
        options.storage_root = temp_.path();
        options.legacy_paths = std::vector<fs::path>{};
        options.maintenance_diagnostics = diagnostics;
        return append_trade_journal_entry(boundary(event), window(), options);
    }
    TempFolder temp_;
};

TEST_F(JournalFileFaults, AFailedOpenWriteFlushOrSyncRaisesAndTheNextAppendIsWhole) {
    // Gives the journal a first line, so taking back a failed one means cutting the file to its
    // former length, not emptying it.
    append("session_started");
    for (const char* step : {"open", "write", "flush", "sync"}) {
        SCOPED_TRACE(step);
        const auto before = read_bytes(journal());
        json diagnostics = {{"kept", true}};
        // With 0 further successes allowed, the very next call of the step fails.
        fail_journal_file_step_after(step, 0);
        EXPECT_ANY_THROW(append("cycle_completed", &diagnostics));
        clear_journal_file_faults();
        EXPECT_EQ(diagnostics, json({{"kept", true}}));
        // What reached the file of the failed line was taken back.
        EXPECT_EQ(read_bytes(journal()), before);
        append("cycle_completed");
        const std::string after = read_bytes(journal());
        EXPECT_EQ(after.back(), '\n');
        // As many readable lines as newlines means that no fragment of the failed line stayed
        // behind.
        EXPECT_EQ(_read_json_lines(journal()).size(),
                  static_cast<std::size_t>(std::count(after.begin(), after.end(), '\n')));
    }
    // The first record plus one successful append after each of the four failed steps.
    EXPECT_EQ(_read_json_lines(journal()).size(), 5u);
}

TEST_F(JournalFileFaults, AFailedSummaryRewriteAfterTheWriteReturnsTheRecord) {
    json diagnostics = json::object();
    fail_journal_file_step_after("rename", 0);
    const json record = append("session_started", &diagnostics);
    EXPECT_EQ(record["journal_event"], "session_started");
    EXPECT_EQ(diagnostics["summary_refresh_error"]["error_type"], "filesystem_error");
    EXPECT_EQ(_read_json_lines(journal()).size(), 1u);
    // The rename is what puts the document in its place, so without it there is none, not a
    // partial one.
    EXPECT_FALSE(fs::exists(session_summary_path(temp_.path())));
}

TEST_F(JournalFileFaults, ALegacyReadFailingHalfWayIsReadAgainNextRun) {
    // Over two read pieces of 1 MiB, so the second piece's read can fail.
    const fs::path legacy = temp_ / "old" / "trade_logs" / "trade_journal.jsonl";
    std::string text;
    int count = 0;
    // 1.5 MiB: one full piece and half of a second. At about 240 bytes a line that makes some
    // 6,500 records.
    while (text.size() < (std::size_t{3} << 20) / 2) {
        text += R"({"n": )" + std::to_string(count++) + R"(, "pad": ")" + std::string(200, 'x') +
                R"(", "timestamp": "t"})" "\n";
    }
    write_bytes(legacy, text);
    const auto run = [&] { return migrate_legacy_trade_journals(temp_.path(), std::vector<fs::path>{legacy}); };
    const fs::path manifest = temp_ / "Data" / "trade_journal_migrations.json";

    // The first piece is read and the second fails, so `first` counts only records from the first
    // piece.
    fail_journal_file_step_after("read", 1);
    const std::int64_t first = run();
    clear_journal_file_faults();
    EXPECT_GT(first, 0);
    EXPECT_LT(first, count);
    // The source is not entered as done, which is what lets a later process read it again.
    EXPECT_TRUE(json::parse(read_bytes(manifest))["sources"].empty());

    EXPECT_EQ(run(), 0) << "not read again at every append";
    _forget_legacy_import_memory();  // as a new process finds the folder
    // Only the remainder is added: the records of the first piece are recognised and not imported
    // twice.
    EXPECT_EQ(run(), count - first);
    EXPECT_EQ(json::parse(read_bytes(manifest))["sources"].size(), 1u);
    EXPECT_EQ(_read_json_lines(journal()).size(), static_cast<std::size_t>(count));
    EXPECT_EQ(run(), 0);
}

TEST_F(JournalFileFaults, ACanonicalJournalReadFailingHalfWayImportsNothing) {
    std::string text;
    while (text.size() < (std::size_t{3} << 20) / 2) {
        text += R"({"pad": ")" + std::string(200, 'y') + R"(", "timestamp": "t"})" "\n";
    }
    write_bytes(journal(), text);
    const fs::path legacy = temp_ / "old" / "trade_logs" / "trade_journal.jsonl";
    write_bytes(legacy, R"({"n": 1, "timestamp": "t"})" "\n");
    // The journal itself is longer than one piece here, so the fault strikes while it is being
    // read, before anything is added to it.
    fail_journal_file_step_after("read", 1);
    EXPECT_THROW(migrate_legacy_trade_journals(temp_.path(), std::vector<fs::path>{legacy}), fs::filesystem_error);
    EXPECT_EQ(read_bytes(journal()), text);
    // Without a manifest the legacy file does not count as imported, so a later run can still take
    // it.
    EXPECT_FALSE(fs::exists(temp_ / "Data" / "trade_journal_migrations.json"));
}

}  // namespace
}  // namespace varnix
