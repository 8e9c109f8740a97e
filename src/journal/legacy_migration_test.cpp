#include "journal/legacy_migration.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "foundation/test_scaffold.hpp"
#include "journal/journal_test_files.hpp"

namespace varnix {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::TempFolder;
using journal_test::read_bytes;
using journal_test::write_bytes;

const UtcTime kFirst{std::chrono::sys_days{std::chrono::year{2024} / 3 / 5}};

class LegacyImport : public ::testing::Test {
protected:
    fs::path root() const { return temp_ / "root"; }
    fs::path legacy() const { return temp_ / "old" / "trade_logs" / "trade_journal.jsonl"; }
    fs::path canonical() const { return trade_journal_path(root()); }
    fs::path manifest() const { return root() / "Data" / "trade_journal_migrations.json"; }
    std::int64_t run(std::optional<std::vector<fs::path>> paths = std::nullopt, UtcTime at = kFirst) {
        if (!paths) paths = std::vector<fs::path>{legacy()};
        return migrate_legacy_trade_journals(root(), paths, [at] { return at; });
    }
    TempFolder temp_;
};

const std::string kCanonical = R"({"a": 1, "timestamp": "t0", "trade_session_id": "s1"})";
const std::string kSpaced = R"({"b": 2, "timestamp": "t1", "trade_session_id": "s2"})";
const std::string kReordered = R"({"trade_session_id": "s2", "b": 2, "timestamp": "t1"})";

std::string legacy_text() {
    return kCanonical + "\n  " + kSpaced + "  \n" + kReordered + "\n[1]\noops\n\n" + kSpaced + "\n" +
           R"({"c": 3, "trade_session_id": "s3"})" + "\n" + "{\"c\": \"\xff\", \"timestamp\": \"t\"}\n";
}

TEST_F(LegacyImport, AppendsOnlyNewTimestampedLinesRawAndRebuildsTheirSessions) {
    write_bytes(canonical(), kCanonical + "\n");
    write_bytes(legacy(), legacy_text());
    const json s1_before = {{"keep", true}, {"record_count", 1}};
    _atomic_write_json(session_summary_path(root()), {{"schema_version", 1}, {"sessions", {{"s1", s1_before}}}});

    EXPECT_EQ(run(), 2);
    EXPECT_EQ(read_bytes(canonical()), kCanonical + "\n" + kSpaced + "\n" + kReordered + "\n");
    const json stored = json::parse(read_bytes(manifest()));
    const std::string key = fs::weakly_canonical(legacy()).string();
    EXPECT_EQ(nlohmann::json(stored["sources"][key]), nlohmann::json(_file_signature(legacy())));
    EXPECT_EQ(stored["updated_at"], "2024-03-05T00:00:00+00:00");
    const json document = json::parse(read_bytes(session_summary_path(root())));
    EXPECT_EQ(document["sessions"]["s2"]["record_count"], 2);
    EXPECT_EQ(document["sessions"]["s1"], s1_before);

    // Unchanged signature: the file is not opened (new bytes of the same size stay unread).
    const auto modified = fs::last_write_time(legacy());
    std::string same_size = legacy_text();
    same_size.replace(same_size.rfind("\"t1\""), 4, "\"t2\"");  // a line that would be new
    ASSERT_EQ(same_size.size(), legacy_text().size());
    write_bytes(legacy(), same_size);
    fs::last_write_time(legacy(), modified);
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(json::parse(read_bytes(manifest()))["updated_at"], "2024-03-05T00:00:00+00:00");

    // A touch alone: read again, nothing new, a new signature, no summary rebuilt.
    write_bytes(legacy(), legacy_text());
    fs::last_write_time(legacy(), modified + std::chrono::seconds(5));
    const std::string summaries = read_bytes(session_summary_path(root()));
    EXPECT_EQ(run(std::nullopt, kFirst + std::chrono::hours(1)), 0);
    const json touched = json::parse(read_bytes(manifest()));
    EXPECT_EQ(touched["updated_at"], "2024-03-05T01:00:00+00:00");
    EXPECT_EQ(nlohmann::json(touched["sources"][key]), nlohmann::json(_file_signature(legacy())));
    EXPECT_EQ(read_bytes(session_summary_path(root())), summaries);
}

TEST_F(LegacyImport, DefaultCandidatesSeeEveryChangeOfTheirFiles) {
    const fs::path own = root() / "trade_logs" / "trade_journal.jsonl";
    const auto import_defaults = [&] { return migrate_legacy_trade_journals(root(), std::nullopt, [] { return kFirst; }); };
    EXPECT_EQ(import_defaults(), 0);
    write_bytes(own, kSpaced + "\n");
    EXPECT_EQ(import_defaults(), 1);
    EXPECT_EQ(import_defaults(), 0);
    write_bytes(own, kSpaced + "\n" + kReordered + "\n");
    EXPECT_EQ(import_defaults(), 1);
    EXPECT_EQ(read_bytes(canonical()), kSpaced + "\n" + kReordered + "\n");

    // The stored signature is the file's size and modification time as the file system tells them.
    const auto modified = std::chrono::file_clock::to_sys(fs::last_write_time(own)).time_since_epoch();
    const json expected = {{"size", fs::file_size(own)},
                           {"modified_ns", std::chrono::duration_cast<std::chrono::nanoseconds>(modified).count()}};
    EXPECT_EQ(nlohmann::json(_file_signature(own)), nlohmann::json(expected));
    const json stored = json::parse(read_bytes(manifest()));
    EXPECT_EQ(nlohmann::json(stored["sources"][fs::weakly_canonical(fs::absolute(own)).string()]),
              nlohmann::json(expected));
    EXPECT_THROW(_file_signature(temp_ / "missing"), fs::filesystem_error);
}

// The manifest is read as a regular file of a manifest's size only, and once while it stays as it
// was: anything else counts as empty, is told of once, and the next import writes a good one
// (the digests keep the legacy lines from coming in twice).
TEST_F(LegacyImport, AManifestThatIsNoSmallRegularFileCountsAsEmptyAndIsToldOfOnce) {
    const struct {
        const char* name;
        std::function<void(const fs::path&)> plant;
        const char* reason;
    } cases[] = {
        {"a FIFO", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "a FIFO"},
        {"a sparse 256 MiB",
         [](const fs::path& file) {
             write_bytes(file, "{\"sources\": {\"pad\": [0,0,0,0");
             fs::resize_file(file, std::uintmax_t{256} << 20);
         },
         "larger than 1048576 bytes"},
        {"torn", [](const fs::path& file) { write_bytes(file, "{\"sources\": {"); }, "not valid JSON: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder data;
        testing_support::ScopedEnv data_root("VARNIX_APP_DATA_DIR", data.path().string());
        fs::remove_all(root());
        write_bytes(canonical(), kSpaced + "\n");
        write_bytes(legacy(), kSpaced + "\n");
        c.plant(manifest());
        EXPECT_EQ(run(), 0) << "the journal holds the line already";
        EXPECT_EQ(run(), 0);
        EXPECT_EQ(read_bytes(canonical()), kSpaced + "\n");
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(manifest())));
        const json stored = json::parse(read_bytes(manifest()));
        EXPECT_EQ(nlohmann::json(stored["sources"][fs::weakly_canonical(legacy()).string()]),
                  nlohmann::json(_file_signature(legacy())));
        const auto told = testing_support::events_of("journal_migration_manifest_refused");
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0]["data"]["manifest"], manifest().string());
        EXPECT_NE(told[0]["data"]["reason"].get<std::string>().find(c.reason), std::string::npos) << told[0];
    }
}

TEST_F(LegacyImport, NothingToImport) {
    write_bytes(legacy(), kSpaced + "\n");
    EXPECT_EQ(run(std::vector<fs::path>{}), 0);
    EXPECT_EQ(run(std::vector<fs::path>{temp_ / "missing" / "trade_journal.jsonl"}), 0);
    write_bytes(canonical(), kCanonical + "\n");
    EXPECT_EQ(run(std::vector<fs::path>{root() / "Data" / "." / "trade_journal.jsonl"}), 0);
    EXPECT_FALSE(fs::exists(manifest()));
    EXPECT_FALSE(fs::exists(session_summary_path(root())));
    EXPECT_EQ(read_bytes(canonical()), kCanonical + "\n");
}

TEST_F(LegacyImport, TornJournalGetsItsLineBreakFirst) {
    write_bytes(canonical(), kCanonical + "\n{\"torn\": ");
    write_bytes(legacy(), kSpaced + "\n");
    EXPECT_EQ(run(), 1);
    const auto lines = _read_json_lines(canonical());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].text, kSpaced);
}

TEST_F(LegacyImport, JournalThatCannotBeReadImportsNothing) {
    fs::create_directories(canonical());  // exists, but no read reaches its end
    write_bytes(legacy(), kSpaced + "\n");
    EXPECT_THROW(run(), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(manifest()));
}

TEST_F(LegacyImport, CandidatesLeaveTheWorkingFolderOutAndIncludeTheRootsOwnLegacyJournal) {
    const fs::path previous = fs::current_path();
    write_bytes(temp_ / "cwd" / "trade_logs" / "trade_journal.jsonl", kSpaced + "\n");
    fs::current_path(temp_ / "cwd");
    const auto candidates = legacy_trade_journal_paths(root());
    fs::current_path(previous);
    const fs::path in_cwd = fs::weakly_canonical(temp_ / "cwd" / "trade_logs" / "trade_journal.jsonl");
    EXPECT_EQ(std::count(candidates.begin(), candidates.end(), in_cwd), 0);
    const fs::path own = fs::weakly_canonical(fs::absolute(root() / "trade_logs" / "trade_journal.jsonl"));
    EXPECT_EQ(std::count(candidates.begin(), candidates.end(), own), 1);
    EXPECT_EQ(std::count(candidates.begin(), candidates.end(), fs::weakly_canonical(fs::absolute(canonical()))), 0);
}

}  // namespace
}  // namespace varnix
