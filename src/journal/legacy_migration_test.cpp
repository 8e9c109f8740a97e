#include "journal/legacy_migration.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "foundation/data_retention.hpp"
#include "foundation/test_scaffold.hpp"
#include "journal/journal_file_faults.hpp"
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

// A retention that keeps the newest 62 journal lines and archives every older one, its archives
// capped at `archive_bytes`.
json small_retention_policy(std::int64_t archive_bytes = 1073741824) {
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
                {"archive_max_bytes", archive_bytes}};
}

// Counts each record of `text` by its "n".
void count_records(std::string_view text, std::map<std::int64_t, int>& seen) {
    visit_json_line_texts(text, [&](std::string_view line) {
        const json record = json::parse(line);
        ++seen[record.at("n").get<std::int64_t>()];
    });
}

// The records of the journal member of every retention archive in `folder`, read back from the
// ZIPs; a bulk archive's session ends stand in their orders archive too (their comparisons emptied)
// and are not counted again. `slimmed` counts the session ends stored so.
void count_archived_records(const fs::path& folder, std::map<std::int64_t, int>& seen, int& slimmed) {
    if (!fs::is_directory(folder)) return;
    for (const auto& entry : fs::directory_iterator(folder)) {
        int code = 0;
        zip_t* archive = zip_open(entry.path().c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
        ASSERT_NE(archive, nullptr) << entry.path();
        for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
            zip_stat_t stat;
            ASSERT_EQ(zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat), 0);
            if (std::string_view(stat.name) != "Data/trade_journal.archived.jsonl") continue;
            std::string bytes(stat.size, '\0');
            zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
            ASSERT_NE(file, nullptr);
            EXPECT_EQ(zip_fread(file, bytes.data(), stat.size), static_cast<zip_int64_t>(stat.size));
            zip_fclose(file);
            count_records(bytes, seen);
            for (std::size_t at = bytes.find("\"records\": []"); at != std::string::npos;
                 at = bytes.find("\"records\": []", at + 1)) {
                ++slimmed;
            }
        }
        zip_discard(archive);
    }
}

// 300 records, every fiftieth a session's end with its price comparisons (4 KB of digits that do
// not compress away), in the writer's form.
std::string three_hundred_records() {
    std::mt19937 random(7);
    std::string text;
    for (int n = 0; n < 300; ++n) {
        json record = {{"n", n},
                       {"timestamp", "2020-01-01T00:00:00+00:00"},
                       {"trade_session_id", "s" + std::to_string(n % 3)}};
        if (n % 50 == 0) {
            std::string prices;
            while (prices.size() < 4096) prices += std::to_string(random());
            record["journal_event"] = "session_ended";
            record["session_observation_evidence"] = {
                {"price_source_comparison_evidence", {{"records", json::array({{{"n", n}, {"prices", prices}}})}}}};
        }
        text += json_line(record) + "\n";
    }
    return text;
}

// Import, retention moves most imported records into an archive (each session end's comparisons
// into the bulk archive, which the archives' cap lets go at once), the import's memory of them is
// damaged or a write fails on the way, then twice a new start imports again and retention runs:
// every legacy record stands once across the journal and the archives.
TEST_F(LegacyImport, RecordsRetentionMovedAreNotImportedAgainWhateverTheListAndManifestCameTo) {
    const UtcTime retention_at{std::chrono::sys_days{std::chrono::year{2026} / 6 / 1}};
    // Above an orders archive of these records, below it and their bulk archive.
    constexpr std::int64_t kCap = 12 << 10;
    const auto remove_manifest = [this] { fs::remove(manifest()); };
    const auto oversize_manifest = [this] {
        write_bytes(manifest(), "{\"sources\": {}, \"pad\": \"");
        fs::resize_file(manifest(), (std::uintmax_t{1} << 20) + 1);
    };
    const auto list_as = [this](const std::function<void(const fs::path&)>& plant) {
        fs::remove_all(digests());
        plant(digests());
    };
    const auto folder = [](const fs::path& file) { fs::create_directories(file); };
    const auto fifo = [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); };
    const auto empty = [](const fs::path& file) { write_bytes(file, ""); };
    const auto nothing = [](const fs::path&) {};
    const struct {
        const char* name;
        std::function<void()> before;  // before the first import
        std::function<void()> lose;    // once retention has run
    } cases[] = {
        {"the manifest removed", {}, remove_manifest},
        {"the manifest over 1 MiB", {}, oversize_manifest},
        {"a data folder from before the digest list, then the manifest removed", {},
         [this] {
             fs::remove(digests());
             EXPECT_EQ(run(), 0) << "the unchanged source is listed, nothing appended";
             EXPECT_EQ(fs::file_size(digests()), 300u * 65u);
             fs::remove(manifest());
         }},
        {"a folder at the list's name", [this] { fs::create_directories(digests()); }, {}},
        {"a folder at the list's name, then the manifest removed", [this] { fs::create_directories(digests()); },
         remove_manifest},
        {"the list and the manifest removed", {},
         [&] {
             list_as(nothing);
             remove_manifest();
         }},
        {"the list a FIFO, the manifest removed", {},
         [&] {
             list_as(fifo);
             remove_manifest();
         }},
        {"the list over its limit, the manifest removed", {},
         [&] {
             list_as([](const fs::path& file) {
                 write_bytes(file, "");
                 fs::resize_file(file, MAX_MIGRATED_DIGESTS_BYTES + 1);
             });
             remove_manifest();
         }},
        {"the list emptied, the manifest removed", {},
         [&] {
             list_as(empty);
             remove_manifest();
         }},
        {"the list in upper case, the manifest removed", {},
         [&] {
             std::string listed = read_bytes(digests());
             for (char& c : listed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             write_bytes(digests(), listed);
             remove_manifest();
         }},
        {"the list removed, the manifest a folder", {},
         [&] {
             list_as(nothing);
             remove_manifest();
             fs::create_directories(manifest());
         }},
        {"the list emptied, the manifest over 1 MiB", {},
         [&] {
             list_as(empty);
             oversize_manifest();
         }},
        {"the list a folder, the manifest a FIFO", {},
         [&] {
             list_as(folder);
             remove_manifest();
             fifo(manifest());
         }},
        // A failing rename fails the list's write and the manifest's: the journal holds the lines as
        // a kill between the append and the list would leave it.
        {"the list's and the manifest's writes failing after the append",
         [] { fail_journal_file_step_after("rename", 0); }, {}},
        {"the manifest's write failing after the list's", [] { fail_journal_file_step_after("rename", 1); }, {}},
        {"the append's write failing (a full disk)", [] { fail_journal_file_step_after("write", 0); }, {}},
        {"the append's sync failing", [] { fail_journal_file_step_after("sync", 0); }, {}},
    };
    const std::string text = three_hundred_records();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder data;
        testing_support::ScopedEnv data_root("VARNIX_APP_DATA_DIR", data.path().string());
        fs::remove_all(root());
        _forget_legacy_import_memory();
        write_bytes(legacy(), text);
        if (c.before) c.before();
        try {
            run();
        } catch (const std::exception&) {
        }
        clear_journal_file_faults();
        const json first = run_developer_data_retention(root(), retention_at, small_retention_policy(kCap));
        ASSERT_TRUE(first["errors"].empty()) << first;
        const auto kept = [this](std::string_view ending) {
            std::error_code error;
            int found = 0;
            for (const auto& entry : fs::directory_iterator(root() / "Data" / ARCHIVE_DIRECTORY, error)) {
                found += entry.path().string().ends_with(ending) ? 1 : 0;
            }
            return found;
        };
        EXPECT_EQ(kept(BULK_ARCHIVE_SUFFIX), 0) << "the bulk archive is let go under the cap";
        if (c.lose) c.lose();
        for (int start = 0; start < 2; ++start) {
            _forget_legacy_import_memory();  // as a new process finds the folder
            EXPECT_NO_THROW(run());
            const json again = run_developer_data_retention(root(), retention_at, small_retention_policy(kCap));
            EXPECT_TRUE(again["errors"].empty()) << again;
        }

        std::map<std::int64_t, int> seen;
        int slimmed = 0;
        count_records(read_bytes(canonical()), seen);
        count_archived_records(root() / "Data" / ARCHIVE_DIRECTORY, seen, slimmed);
        EXPECT_EQ(seen.size(), 300u);
        EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const auto& record) { return record.second != 1; }), 0)
            << "records that stand twice";
        EXPECT_EQ(slimmed, 5) << "the session ends archived without their comparisons";
        EXPECT_EQ(kept(BULK_ARCHIVE_SUFFIX), 0);
        EXPECT_GE(kept(".zip"), 1);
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

// A folder at the list's name is told of and passed by as the manifest's is: the lines come in
// once, the manifest records the source, and the next import reads nothing.
TEST_F(LegacyImport, AFolderAtTheListsNameIsToldOfAndTheImportGoesOn) {
    testing_support::ScopedEnv data_root("VARNIX_APP_DATA_DIR", (temp_ / "app").string());
    fs::create_directories(digests());
    write_bytes(legacy(), kSpaced + "\n" + kReordered + "\n");
    EXPECT_EQ(run(), 2);
    const auto told = testing_support::events_of("journal_migration_digests_not_written");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0]["data"]["digests"], digests().string());
    EXPECT_EQ(told[0]["data"]["reason"], "a folder");
    const json stored = json::parse(read_bytes(manifest()));
    EXPECT_EQ(nlohmann::json(stored["sources"][fs::weakly_canonical(legacy()).string()]),
              nlohmann::json(_file_signature(legacy())));
    _forget_legacy_import_memory();  // as a new process finds the folder
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(read_bytes(canonical()), kSpaced + "\n" + kReordered + "\n");
}

// An import that cannot finish is tried once while nothing it reads changes: the next one reads
// neither the journal nor the legacy file (a read fault would stop it), and a new start imports
// every line once.
TEST_F(LegacyImport, AnImportThatCannotFinishIsNotTriedAgainAtEveryAppend) {
    const struct {
        const char* name;
        std::function<void()> plant;
        std::function<void()> mend;
    } cases[] = {
        {"a folder at the list's name", [this] { fs::create_directories(digests()); }, {}},
        {"a folder at the manifest's name", [this] { fs::create_directories(manifest()); }, {}},
        {"the append failing", [] { fail_journal_file_step_after("write", 0); }, {}},
        {"the manifest's write failing", [] { fail_journal_file_step_after("rename", 0); }, {}},
        {"a legacy read failing part way", [] { fail_journal_file_step_after("read", 1); }, {}},
        {"a retention archive that cannot be read",
         [this] { journal_test::write_unreadable_retention_archive(root()); },
         [this] { fs::remove_all(root() / "Data" / ARCHIVE_DIRECTORY); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder data;
        testing_support::ScopedEnv data_root("VARNIX_APP_DATA_DIR", data.path().string());
        fs::remove_all(root());
        _forget_legacy_import_memory();
        write_bytes(canonical(), kCanonical + "\n");
        write_bytes(legacy(), kSpaced + "\n" + kReordered + "\n");
        c.plant();
        try {
            run();
        } catch (const std::exception&) {
        }
        clear_journal_file_faults();
        fail_journal_file_step_after("read", 0);
        EXPECT_NO_THROW(EXPECT_EQ(run(), 0));
        clear_journal_file_faults();
        if (c.mend) c.mend();
        _forget_legacy_import_memory();  // as a new process finds the folder
        run();
        EXPECT_EQ(read_bytes(canonical()), kCanonical + "\n" + kSpaced + "\n" + kReordered + "\n");
    }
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
        {"a sparse one over the limit",
         [](const fs::path& file) {
             write_bytes(file, _json_line_digest(kSpaced) + "\n");
             fs::resize_file(file, MAX_MIGRATED_DIGESTS_BYTES + 1);
         },
         2, "journal_migration_digests_refused",
         {{"reason", "larger than " + std::to_string(MAX_MIGRATED_DIGESTS_BYTES) + " bytes"}}},
        // 65 bytes a record: the size of the list 1.1 million legacy records leave.
        {"a sparse 72 MiB",
         [](const fs::path& file) {
             write_bytes(file, _json_line_digest(kSpaced) + "\n");
             fs::resize_file(file, std::uintmax_t{72} << 20);
         },
         1, "journal_migration_digests_lines_skipped", {{"skipped_lines", 1}}},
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
