#include "journal/legacy_migration.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "foundation/data_retention.hpp"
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
    fs::path digests() const { return root() / "Data" / "trade_journal_migrated_digests.txt"; }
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

// A retention that keeps the newest 62 journal lines and archives every older one.
json small_retention_policy() {
    return json{{"enabled", true},
                {"operational_log_retention_days", 90},
                {"operational_log_max_bytes", 134217728},
                {"text_log_max_bytes", 16777216},
                {"trade_journal_retention_days", 365},
                {"trade_journal_max_bytes", 268435456},
                {"journal_minimum_records", 62},
                {"session_backup_retention_days", 365},
                {"session_backup_max_count", 100},
                {"session_summary_retention_days", 730},
                {"archive_retention_days", 3650},
                {"archive_max_bytes", 1073741824}};
}

void add_lines(const std::string& text, std::map<std::string, int>& seen) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) ++seen[text.substr(start, end - start)];
        start = end + 1;
    }
}

// The journal's lines of every retention archive in `folder`, read back from the ZIPs.
void add_archived_journal_lines(const fs::path& folder, std::map<std::string, int>& seen) {
    if (!fs::is_directory(folder)) return;
    for (const auto& entry : fs::directory_iterator(folder)) {
        int code = 0;
        zip_t* archive = zip_open(entry.path().c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
        ASSERT_NE(archive, nullptr) << entry.path();
        for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
            zip_stat_t stat;
            ASSERT_EQ(zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat), 0);
            if (!std::string_view(stat.name).starts_with("Data/trade_journal")) continue;
            std::string bytes(stat.size, '\0');
            zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
            ASSERT_NE(file, nullptr);
            EXPECT_EQ(zip_fread(file, bytes.data(), stat.size), static_cast<zip_int64_t>(stat.size));
            zip_fclose(file);
            add_lines(bytes, seen);
        }
        zip_discard(archive);
    }
}

// Import, retention moves most imported records into an archive, the manifest is lost, import
// again and retention again: every legacy record stands once across the journal and the archives.
TEST_F(LegacyImport, RecordsRetentionMovedAreNotImportedAgainWhenTheManifestIsLost) {
    const UtcTime retention_at{std::chrono::sys_days{std::chrono::year{2026} / 6 / 1}};
    const struct {
        const char* name;
        std::function<void()> lose;
    } cases[] = {
        {"the manifest removed", [this] { fs::remove(manifest()); }},
        {"the manifest over 1 MiB",
         [this] {
             write_bytes(manifest(), "{\"sources\": {}, \"pad\": \"");
             fs::resize_file(manifest(), (std::uintmax_t{1} << 20) + 1);
         }},
        {"a data folder from before the digest list, then the manifest removed",
         [this] {
             fs::remove(digests());
             EXPECT_EQ(run(), 0) << "the unchanged source is listed, nothing appended";
             EXPECT_EQ(fs::file_size(digests()), 300u * 65u);
             fs::remove(manifest());
         }},
    };
    std::string text;
    for (int n = 0; n < 300; ++n) {
        text += R"({"n": )" + std::to_string(n) + R"(, "timestamp": "2020-01-01T00:00:00+00:00", "trade_session_id": "s)" +
                std::to_string(n % 3) + "\"}\n";
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder data;
        testing_support::ScopedEnv data_root("VARNIX_APP_DATA_DIR", data.path().string());
        fs::remove_all(root());
        write_bytes(legacy(), text);
        ASSERT_EQ(run(), 300);
        const json first = run_developer_data_retention(root(), retention_at, small_retention_policy());
        ASSERT_TRUE(first["errors"].empty()) << first;
        ASSERT_EQ(_read_json_lines(canonical()).size(), 62u);

        c.lose();
        EXPECT_EQ(run(), 0);
        const json second = run_developer_data_retention(root(), retention_at, small_retention_policy());
        EXPECT_TRUE(second["errors"].empty()) << second;

        std::map<std::string, int> seen;
        add_lines(read_bytes(canonical()), seen);
        add_archived_journal_lines(root() / "Data" / ARCHIVE_DIRECTORY, seen);
        EXPECT_EQ(seen.size(), 300u);
        EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const auto& line) { return line.second != 1; }), 0)
            << "records that stand twice";
    }
}

// A folder at the manifest's name is told of and passed by: the lines come in once, and the
// signatures held in memory keep this process from reading the source again.
TEST_F(LegacyImport, AFolderAtTheManifestsNameIsToldOfAndTheImportGoesOn) {
    testing_support::ScopedEnv data_root("VARNIX_APP_DATA_DIR", (temp_ / "app").string());
    fs::create_directories(manifest());
    write_bytes(legacy(), kSpaced + "\n" + kReordered + "\n");
    EXPECT_EQ(run(), 2);
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(read_bytes(canonical()), kSpaced + "\n" + kReordered + "\n");
    EXPECT_TRUE(fs::is_directory(manifest()));
    const auto told = testing_support::events_of("journal_migration_manifest_not_written");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0]["data"]["manifest"], manifest().string());
    EXPECT_EQ(told[0]["data"]["reason"], "a folder");
    // Once the folder changes the source is read again, and nothing comes in twice.
    write_bytes(manifest() / "x", "");
    EXPECT_EQ(run(), 0);
    // A source that changes is read again, and only its new line comes in.
    write_bytes(legacy(), kSpaced + "\n" + kReordered + "\n" + kCanonical + "\n");
    EXPECT_EQ(run(), 1);
}

// The digest list is read as the data folder's other files are: a regular file of a list's size
// only (anything else counts as empty), a line that is no digest skipped; each is logged.
TEST_F(LegacyImport, ADigestListThatIsNoSmallRegularFileOrHasBadLinesIsToldOf) {
    const struct {
        const char* name;
        std::function<void(const fs::path&)> plant;
        std::int64_t imported;
        const char* event;
        json told;
    } cases[] = {
        {"a bad line and a long one",
         [](const fs::path& file) {
             write_bytes(file, "not a digest\n" + _json_line_digest(kSpaced) + "\n" + std::string(300, 'a') + "\n");
         },
         1, "journal_migration_digests_lines_skipped", {{"skipped_lines", 2}}},
        {"a FIFO", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, 2,
         "journal_migration_digests_refused", {{"reason", "not a regular file"}}},
        {"a sparse 128 MiB",
         [](const fs::path& file) {
             write_bytes(file, _json_line_digest(kSpaced) + "\n");
             fs::resize_file(file, std::uintmax_t{128} << 20);
         },
         2, "journal_migration_digests_refused", {{"reason", "larger than 67108864 bytes"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder data;
        testing_support::ScopedEnv data_root("VARNIX_APP_DATA_DIR", data.path().string());
        fs::remove_all(root());
        write_bytes(legacy(), kSpaced + "\n" + kReordered + "\n");
        fs::create_directories(digests().parent_path());
        c.plant(digests());
        EXPECT_EQ(run(), c.imported);
        const auto told = testing_support::events_of(c.event);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0]["data"]["digests"], digests().string());
        for (const auto& [key, value] : c.told.items()) EXPECT_EQ(told[0]["data"][key], value) << key;
        // Rewritten whole: every digest the import took in, one a line.
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(digests())));
        const std::string listed = read_bytes(digests());
        EXPECT_EQ(listed.size(), 2u * 65u);
        EXPECT_NE(listed.find(_json_line_digest(kReordered) + "\n"), std::string::npos);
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
