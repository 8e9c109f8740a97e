/*
 * Runs the start-up import against temporary folders, once with a usable root and once with a root
 * that cannot hold a journal. The fixture collects the diagnostics as "level: line" strings, so
 * each test can check both the returned count and what was reported.
 */
#include "app/trade_journal_import.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/startup_controller.hpp"
#include "foundation/test_scaffold.hpp"

namespace varnix {
namespace {

namespace fs = std::filesystem;
using testing_support::TempFolder;

// Creates the missing parent folders first, because opening a stream does not.
void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

using testing_support::read_file;

class StartupTradeJournalImport : public ::testing::Test {
protected:
    void SetUp() override {
        set_startup_diagnostic_sink(
            [this](std::string_view level, std::string_view line) { lines.emplace_back(std::string(level) + ": " + std::string(line)); });
    }
    // The sink captures `this`, so it must be removed before the fixture is destroyed.
    void TearDown() override { set_startup_diagnostic_sink(nullptr); }

    TempFolder folder;
    std::vector<std::string> lines;
    const std::string record = R"({"timestamp": "2024-01-01T00:00:00+00:00", "trade_session_id": ""})";
};

TEST_F(StartupTradeJournalImport, ImportsTheLegacyJournalOnceAndCountsItsRecords) {
    const fs::path legacy = folder.path() / "old" / "trade_logs" / "trade_journal.jsonl";
    write_file(legacy, record + "\n");
    const fs::path root = folder.path() / "root";
    EXPECT_EQ(import_legacy_trade_journals_at_startup(root, std::vector<fs::path>{legacy}), 1);
    EXPECT_EQ(read_file(root / "Data" / "trade_journal.jsonl"), record + "\n");
    // The legacy file is still passed in, yet the second run must add nothing: its one record is
    // already in the journal.
    EXPECT_EQ(import_legacy_trade_journals_at_startup(root, std::vector<fs::path>{legacy}), 0);
    EXPECT_TRUE(lines.empty());
}

TEST_F(StartupTradeJournalImport, AFailedImportIsAWarningAndCountsZero) {
    const fs::path legacy = folder.path() / "old" / "trade_logs" / "trade_journal.jsonl";
    write_file(legacy, record + "\n");
    // A root that is a file: the journal's folder cannot be made under it.
    const fs::path root = folder.path() / "root";
    write_file(root, "not a folder");
    // Starts at -1 so that the 0 checked below can only have come from the call.
    std::int64_t imported = -1;
    EXPECT_NO_THROW(imported = import_legacy_trade_journals_at_startup(root, std::vector<fs::path>{legacy}));
    EXPECT_EQ(imported, 0);
    ASSERT_EQ(lines.size(), 1u);
    // `rfind` with position 0 matches only at the start, making this a prefix test; the next check
    // requires some error text after the prefix.
    EXPECT_EQ(lines[0].rfind("warning: Failed to import legacy trade journal: ", 0), 0u) << lines[0];
    EXPECT_GT(lines[0].size(), std::string("warning: Failed to import legacy trade journal: ").size());
}

}  // namespace
}  // namespace varnix
