/*
 * Runs the migrations out of retired data folders against real files in a temporary folder. The
 * shared fixture points the environment at that folder; a test typically writes some legacy files,
 * calls a migration, reads back the results, and often calls again to see that a repeat run adds
 * nothing. The log tests also look at the JSON manifests under Logs, which carry what is known of
 * each source from one run to the next.
 */
#include "foundation/storage_migrations.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/json_line.hpp"
#include "foundation/operational_logger.hpp"
#include "foundation/test_scaffold.hpp"

namespace varnix {
namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempFolder;

using testing_support::read_file;

using testing_support::write_file;

// Counts back from now on the file clock, so which of two files is newest does not depend on how
// fast they were written.
void age(const fs::path& path, std::chrono::hours by) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - by);
}

// A machine whose retired locations all live under one temporary folder.
class MigrationTest : public ::testing::Test {
protected:
    fs::path current() const { return base_ / "current"; }
    fs::path profile_root() const { return base_ / "home" / "VarnixData"; }
    fs::path local_root() const { return base_ / "local" / "Varnix"; }
    fs::path roaming_root() const { return base_ / "roaming" / "Varnix"; }
    // A manifest that cannot be read comes back as JSON null. Taking "sources" from it then gives
    // null again, with size 0, rather than an exception.
    nlohmann::ordered_json manifest(std::string_view name) const {
        return read_json_document(current() / "Logs" / name).value_or(nullptr);
    }

    // Declared first because the initialisers below build their paths from it. Members go in
    // reverse order, so the environment guards are destroyed while the folder still stands.
    TempFolder base_;
    ScopedEnv root_{"VARNIX_APP_DATA_DIR", (base_ / "current").string()};
    ScopedEnv home_{"HOME", (base_ / "home").string()};
    ScopedEnv profile_{"USERPROFILE", (base_ / "home").string()};
    ScopedEnv local_{"LOCALAPPDATA", (base_ / "local").string()};
    ScopedEnv roaming_{"APPDATA", (base_ / "roaming").string()};
};

TEST_F(MigrationTest, NothingAnywhereFindsNothingAndWritesNoManifest) {
    EXPECT_EQ(legacy_app_data_roots(), (std::vector<fs::path>{profile_root(), local_root(), roaming_root()}));
    EXPECT_TRUE(migrate_legacy_storage_layout().empty());
    EXPECT_TRUE(migrate_legacy_user_files().empty());
    EXPECT_EQ(migrate_legacy_text_logs(), 0u);
    EXPECT_EQ(migrate_legacy_operational_logs(), 0u);
    EXPECT_FALSE(fs::exists(current() / "Logs" / "log_file_migrations.json"));
    EXPECT_FALSE(fs::exists(current() / "Logs" / "operational_log_migrations.json"));
    EXPECT_FALSE(fs::exists(current() / "Logs" / "operational_log.jsonl"));
    for (const auto& root : legacy_app_data_roots()) {
        EXPECT_FALSE(fs::exists(root)) << "a migration must not create a retired root: " << root;
    }
}

TEST_F(MigrationTest, RetiredRootsInOrderWithoutTheCurrentRoot) {
    // A packaged root sits below a folder whose name varies, so unlike the three fixed roots it is
    // listed only when found on disk, and after them.
    const fs::path packaged = base_ / "local" / "Packages" / "Vendor.Varnix_1" / "LocalCache" / "Local" / "Varnix";
    fs::create_directories(packaged);
    fs::create_directories(base_ / "local" / "Packages" / "Other_2");  // no redirected folder inside
    EXPECT_EQ(legacy_app_data_roots(),
              (std::vector<fs::path>{profile_root(), local_root(), roaming_root(), packaged}));

    // With the override pointing at the default root, that root is the current one, not retired.
    ScopedEnv same{"VARNIX_APP_DATA_DIR", local_root().string()};
    EXPECT_EQ(legacy_app_data_roots(), (std::vector<fs::path>{profile_root(), roaming_root(), packaged}));
    EXPECT_EQ(legacy_storage_roots().front(), local_root());
}

TEST_F(MigrationTest, LayoutFoldersAreCopiedFileByFileWithoutReplacing) {
    write_file(profile_root() / "User Data" / "Default" / "Preferences", "legacy prefs");
    write_file(profile_root() / "User Data" / "Local State", "legacy state");
    write_file(profile_root() / "trade_logs" / "Backups" / "session-a.json", "{}");
    write_file(local_root() / "analytics" / "market_performance.sqlite3", "db");
    write_file(current() / "User Data" / "Default" / "Cookies", "in use where it is");
    write_file(current() / "trade_logs" / "Backups" / "session-b.json", "{\"b\": 1}");
    write_file(current() / "Data" / "BrowserProfiles" / "Local State", "current state");

    const auto created = migrate_legacy_storage_layout();
    // Four files are new at their destination: Preferences, the two session backups and the
    // database. Local State is not, since the current root already holds one.
    EXPECT_EQ(created.size(), 4u);
    EXPECT_EQ(read_file(current() / "Data" / "BrowserProfiles" / "Default" / "Preferences"), "legacy prefs");
    EXPECT_EQ(read_file(current() / "Data" / "BrowserProfiles" / "Local State"), "current state");
    // The current root's own User Data folder is left alone, although its trade_logs/Backups
    // folder is a source just like the legacy ones.
    EXPECT_FALSE(fs::exists(current() / "Data" / "BrowserProfiles" / "Default" / "Cookies"));
    EXPECT_EQ(read_file(current() / "Data" / "Backups" / "session-a.json"), "{}");
    EXPECT_EQ(read_file(current() / "Data" / "Backups" / "session-b.json"), "{\"b\": 1}");
    EXPECT_EQ(read_file(current() / "Data" / "Market" / "market_performance.sqlite3"), "db");
    EXPECT_TRUE(fs::is_directory(current() / "Drivers"));
    EXPECT_EQ(read_file(profile_root() / "User Data" / "Default" / "Preferences"), "legacy prefs")
        << "sources stay";
    EXPECT_TRUE(migrate_legacy_storage_layout().empty());
}

TEST_F(MigrationTest, NewestSettingsWinOnceAndNeverReplace) {
    write_file(profile_root() / "settings.json", "{\"old\": true}");
    // Both candidates lie under the same root and feed the same destination; their ages tell them
    // apart, and 1 hour old beats 48.
    age(profile_root() / "settings.json", std::chrono::hours(48));
    write_file(profile_root() / "Config" / "settings.json", "{\"newer\": true}");
    age(profile_root() / "Config" / "settings.json", std::chrono::hours(1));
    write_file(roaming_root() / "instruction_config.json", "{\"steps\": []}");

    const auto created = migrate_legacy_user_files();
    EXPECT_EQ(created, (std::vector<fs::path>{current() / "Config" / "trade_plan_settings.json",
                                              current() / "Config" / "instruction_config.json"}));
    EXPECT_EQ(read_file(current() / "Config" / "trade_plan_settings.json"), "{\"newer\": true}");

    // The legacy file is now the newest of all, yet the destination exists and so is kept.
    // Otherwise an older install saving its settings would overwrite the current ones.
    write_file(profile_root() / "settings.json", "{\"newest\": true}");
    EXPECT_TRUE(migrate_legacy_user_files().empty());
    EXPECT_EQ(read_file(current() / "Config" / "trade_plan_settings.json"), "{\"newer\": true}");
    EXPECT_TRUE(migrate_legacy_user_files({"unknown.txt"}).empty());
}

TEST_F(MigrationTest, TextLogsMergeWithoutDuplication) {
    const std::string newest = "2024-01-02 started\n2024-01-02 stopped\n";
    const std::string other = "2023-05-01 older install";  // no final line end
    write_file(profile_root() / "log_file.txt", newest);
    write_file(local_root() / "log_file.txt", other);
    age(local_root() / "log_file.txt", std::chrono::hours(24 * 30));

    // The user-file migration takes the newest whole; the text-log import adds only the other.
    EXPECT_EQ(migrate_legacy_user_files({"log_file.txt"}).size(), 1u);
    // The destination already holds the 38 bytes of the newest log, so that source adds 0 and the
    // 24 bytes of the other are the whole result. No line break goes between them because the
    // newest log ends in one.
    EXPECT_EQ(migrate_legacy_text_logs(), other.size());
    EXPECT_EQ(read_file(current() / "Logs" / "log_file.txt"), newest + other);
    const auto sources = manifest("log_file_migrations.json")["sources"];
    EXPECT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[(profile_root() / "log_file.txt").string()]["size"], newest.size());

    EXPECT_EQ(migrate_legacy_text_logs(), 0u);
    // A changed signature is read and compared again; contained bytes still add nothing.
    age(local_root() / "log_file.txt", std::chrono::hours(1));
    EXPECT_EQ(migrate_legacy_text_logs(), 0u);
    // New content in a legacy log goes after a line break.
    write_file(roaming_root() / "log_file.txt", "roaming line\n");
    // The log ended without a line break, so one is put in first. It is not counted: the result is
    // the 13 bytes of the source, while the log grows by 14.
    EXPECT_EQ(migrate_legacy_text_logs(), 13u);
    EXPECT_EQ(read_file(current() / "Logs" / "log_file.txt"), newest + other + "\nroaming line\n");
}

// Each event is a full line with its own number, so no two lines are equal and adjoining ranges
// join up: event_lines(0, 40) + event_lines(40, 10) is event_lines(0, 50).
std::string event_lines(int from, int count) {
    std::string bytes;
    for (int i = from; i < from + count; ++i) {
        bytes += "{\"event_type\": \"legacy\", \"index\": " + std::to_string(i) + "}\n";
    }
    return bytes;
}

TEST_F(MigrationTest, OperationalLogsContributeOnlyWhatIsNew) {
    const fs::path profile_log = profile_root() / "trade_logs" / "operational_log.jsonl";
    const fs::path local_log = local_root() / "trade_logs" / "operational_log.jsonl";
    const fs::path roaming_log = roaming_root() / "trade_logs" / "operational_log.jsonl";
    const fs::path current_log = current() / "Logs" / "operational_log.jsonl";
    const std::string first = event_lines(0, 40);
    write_file(profile_log, first);
    write_file(local_log, first);                          // identical: a duplicate
    // The 40 lines take 1510 bytes, so the cut falls at 758, 8 bytes into the line with index 20.
    // A prefix therefore has to be recognised by its bytes, not by whole lines.
    write_file(roaming_log, first.substr(0, first.size() / 2 + 3));  // a prefix of the first

    // Candidates need not exist: the current root's own old place comes first.
    EXPECT_EQ(legacy_operational_log_paths(),
              (std::vector<fs::path>{current() / "trade_logs" / "operational_log.jsonl", profile_log, local_log,
                                     roaming_log}));
    EXPECT_EQ(migrate_legacy_operational_logs(), first.size());
    EXPECT_EQ(read_file(current_log), first);
    auto sources = manifest("operational_log_migrations.json")["sources"];
    EXPECT_FALSE(sources[profile_log.string()].contains("duplicate_of"));
    EXPECT_EQ(sources[local_log.string()]["duplicate_of"], profile_log.string());
    EXPECT_EQ(sources[roaming_log.string()]["duplicate_of"], profile_log.string());
    EXPECT_TRUE(sources[profile_log.string()]["modified_ns"].is_number_integer());

    EXPECT_EQ(migrate_legacy_operational_logs(), 0u) << "a second run does nothing";
    EXPECT_EQ(read_file(current_log), first);

    // Grown: only the new tail.
    const std::string grown = event_lines(40, 10);
    write_file(profile_log, first + grown);
    // The profile log is now 1890 bytes, of which 1510 were taken before, so 380 are added.
    // Appending it whole would repeat the first 40 events.
    EXPECT_EQ(migrate_legacy_operational_logs(), grown.size());
    EXPECT_EQ(read_file(current_log), first + grown);

    // Shrunk: appended whole again.
    const std::string shrunk = event_lines(100, 3);
    write_file(profile_log, shrunk);
    // At 117 bytes the file is shorter than what was taken from it, so there is no tail to
    // continue from and its content counts as new.
    EXPECT_EQ(migrate_legacy_operational_logs(), shrunk.size());
    EXPECT_EQ(read_file(current_log), first + grown + shrunk);
}

TEST_F(MigrationTest, AnImportedLogEndingInATornLineDoesNotSwallowTheNextEvent) {
    log_app_event("before_import");
    write_file(profile_root() / "trade_logs" / "operational_log.jsonl", event_lines(0, 3) + "{\"event_type\": \"to");
    EXPECT_GT(migrate_legacy_operational_logs(), 0u);
    log_app_event("after_import");
    const auto lines = read_json_lines(current() / "Logs" / "operational_log.jsonl");
    // One event before, three whole legacy events and one after; the torn fragment is not among
    // them. Had the last event been written straight behind the fragment, it would be unreadable
    // too, leaving 4.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines.front().record["event_type"], "before_import");
    EXPECT_EQ(lines.back().record["event_type"], "after_import");
}

// A FIFO or a link to a device at the operational log's name takes no import: nothing waits on it
// and no line goes into it; the legacy log stays to be imported once the log is a file again.
TEST_F(MigrationTest, AFifoOrADeviceAtTheOperationalLogTakesNoImport) {
    const fs::path current_log = current() / "Logs" / "operational_log.jsonl";
    write_file(profile_root() / "trade_logs" / "operational_log.jsonl", event_lines(0, 3));
    fs::create_directories(current_log.parent_path());
    ASSERT_EQ(::mkfifo(current_log.c_str(), 0600), 0);
    // Held open here, so a blocking writer would not wait; what it wrote would stand in the FIFO.
    const int held = ::open(current_log.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(held, 0);
    EXPECT_EQ(migrate_legacy_operational_logs(), 0u);
    char byte = 0;
    // Read and write access keeps a writer on the FIFO, so when it is empty the non-blocking read
    // fails with -1; without a writer it would return 0, as at end of file.
    EXPECT_EQ(::read(held, &byte, 1), -1) << "nothing was written into the FIFO";
    ::close(held);
    fs::remove(current_log);
    fs::create_symlink("/dev/null", current_log);
    // The device accepts writes and discards them, so an import through the link would seem to
    // succeed and lose the events.
    EXPECT_EQ(migrate_legacy_operational_logs(), 0u);
    fs::remove(current_log);
    // All 111 bytes arrive, which shows that the two refused runs did not record the source as
    // imported.
    EXPECT_EQ(migrate_legacy_operational_logs(), event_lines(0, 3).size());
}

TEST_F(MigrationTest, WorkingDirectoryIsNeverASource) {
    const fs::path elsewhere = base_ / "cwd";
    write_file(elsewhere / "settings.json", "{\"from\": \"cwd\"}");
    write_file(elsewhere / "log_file.txt", "cwd log\n");
    // The working directory belongs to the whole process, so it is put back before any check runs;
    // the results wait in variables until then.
    const fs::path previous = fs::current_path();
    fs::current_path(elsewhere);
    const auto created = migrate_legacy_user_files();
    const auto appended = migrate_legacy_text_logs();
    fs::current_path(previous);
    EXPECT_TRUE(created.empty());
    EXPECT_EQ(appended, 0u);
    EXPECT_FALSE(fs::exists(current() / "Config" / "trade_plan_settings.json"));
}

TEST_F(MigrationTest, DamagedManifestCountsAsEmpty) {
    const fs::path legacy = profile_root() / "trade_logs" / "operational_log.jsonl";
    write_file(legacy, event_lines(0, 5));
    write_file(current() / "Logs" / "operational_log_migrations.json", "{not json");
    // A damaged manifest gives no earlier state, so the log is taken from its start: 5 lines of 37
    // bytes, 185 in all.
    EXPECT_EQ(migrate_legacy_operational_logs(), event_lines(0, 5).size());
    const auto written = read_file(current() / "Logs" / "operational_log_migrations.json");
    // Parsing the new manifest and writing it out again gives the same bytes, so the damaged text
    // was replaced, not added to.
    EXPECT_EQ(written, json_document(parse_json_lenient(written)) + "\n");
    EXPECT_FALSE(fs::exists(current() / "Logs" / "operational_log_migrations.json.tmp"));
}

}  // namespace
}  // namespace varnix
