#include "foundation/leftover_temporaries.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/json_line.hpp"
#include "foundation/test_scaffold.hpp"
#include "platform/runtime_info.hpp"

namespace varnix {
namespace {

namespace fs = std::filesystem;
using testing_support::TempFolder;
using testing_support::write_file;

std::vector<std::string> temporaries_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".tmp")) names.push_back(name);
    }
    return names;
}

// A process id that named a process a moment ago and names none now.
long dead_process_id() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// A process that stays alive until it is ended, as a writer in the middle of its write.
struct LiveWriter {
    pid_t pid = ::fork();
    LiveWriter() {
        if (pid == 0) {
            for (;;) ::pause();
        }
    }
    ~LiveWriter() {
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
};

TEST(LeftoverTemporaries, OnlyTheWritersOwnNamesCount) {
    const std::string beyond = std::to_string(highest_process_id() + 1);
    const std::string backup = "session-0123456789abcdef0123456789abcdef.json";
    const struct {
        const char* folder;
        std::string name;
        bool own;
    } cases[] = {
        {"Config", "trade_plan_settings.json.4242-17.tmp", true},
        {"Config", "instruction_config.json.1-1.tmp", true},
        {"Data", "trade_sessions.json.4242-1.tmp", true},
        {"Data", "retention_state.json.7-3.tmp", true},
        {"Data", "trade_journal_migrations.json.7-3.tmp", true},
        {"Data", "trade_journal_migrated_digests.txt.7-3.tmp", true},
        {"Logs", "log_file_migrations.json.7-3.tmp", true},
        {"Logs", "operational_log_migrations.json.7-3.tmp", true},
        {"Data/Backups", backup + ".1-1.tmp", true},
        {"Data", "trade_journal_probe.json.4242-0.tmp", true},  // the probe's first serial
        {"Data", "trade_journal_probe.json.4242-12.tmp", true},
        {"DiagnosticReports", ".varnix-diagnostic-report.zip.0123456789abcdef0123456789abcdef.tmp", true},
        // Names that only look like a writer's.
        {"Data/Backups", "session-abc.json.1-1.tmp", false},           // not a session id of the program's
        {"Data", backup + ".1-1.tmp", false},                          // a backup's name outside Backups
        {"Data", "my_trades.json.2023-1.tmp", false},                   // not a document of the program's
        {"Config", "trade_sessions.json.4242-1.tmp", false},            // another folder's document
        {"Config", "trade_plan_settings.json.20240101-1.tmp", false},   // no process can have that id
        {"Config", "trade_plan_settings.json." + beyond + "-1.tmp", false},
        {"Config", "trade_plan_settings.json.0-1.tmp", false},
        {"Config", "trade_plan_settings.json.042-1.tmp", false},        // not how a process id is written
        {"Config", "trade_plan_settings.json.42-06.tmp", false},        // nor a serial
        {"Data", "trade_journal_probe.json.42-00.tmp", false},
        {"Config", "trade_journal_probe.json.42-0.tmp", false},         // the probe writes beside the journal
        {"Config", "trade_plan_settings.json.tmp", false},              // no process and serial
        {"Config", "trade_plan_settings.json.42a2-17.tmp", false},
        {"Config", "trade_plan_settings.json.4242-.tmp", false},
        {"Config", "trade_plan_settings.json.4242-17.tmp.bak", false},
        {"", "notes.json.2024-06.tmp", false},
        {"", "trade_plan_settings.json.4242-17.tmp", false},            // the root holds no document of ours
        {"Config", ".varnix-diagnostic-report.zip.0123456789abcdef0123456789abcdef.tmp", false},
        {"DiagnosticReports", ".varnix-diagnostic-report.zip.0123.tmp", false},
        {"DiagnosticReports", ".varnix-diagnostic-report.zip.0123456789ABCDEF0123456789ABCDEF.tmp", false},
        {"Data", "export.zip.tmp", false},
        {"Exports", "varnix-trade-data-20261224-192302.zip.4242-1.tmp", true},
        {"Exports", "varnix-trade-data-20261224-192302.zip.4242-1.tmp.Ab12Cd", true},  // the ZIP writer's own
        {"Exports", "varnix-trade-data-20261224-192302.zip.4242-1.tmp.Ab1-Cd", false},
        {"Exports", "varnix-trade-data-20261224-192302.zip.4242-1.tmp.Ab12C", false},
        {"Exports", "varnix-trade-data-20261224-192302.zip.tmp", false},
        {"Exports", "varnix-trade-data-2026122-192302.zip.4242-1.tmp", false},
        {"Exports", "my-trades.zip.4242-1.tmp", false},
        {"Data", "varnix-trade-data-20261224-192302.zip.4242-1.tmp", false},
        {"Data", "trade_sessions.json.4242-1.tmp.Ab12Cd", false},  // no ZIP writer works on a document
    };
    for (const auto& c : cases) EXPECT_EQ(is_own_temporary_name(c.folder, c.name), c.own) << c.folder << "/" << c.name;
}

TEST(LeftoverTemporaries, StartUpRemovesOnlyTheDeadWritersTemporariesOfItsOwnDocuments) {
    TempFolder temp;
    const fs::path root = temp / "Varnix";
    const std::string own = std::to_string(current_process_id());
    const std::string dead = std::to_string(dead_process_id());
    const std::string other_dead = std::to_string(dead_process_id());
    const LiveWriter live;
    const std::string alive = std::to_string(live.pid);
    const std::vector<fs::path> debris = {
        root / "Config" / ("trade_plan_settings.json." + dead + "-3.tmp"),
        root / "Data" / ("trade_sessions.json." + dead + "-8.tmp"),
        root / "Data" / "Backups" / ("session-0123456789abcdef0123456789abcdef.json." + other_dead + "-1.tmp"),
        root / "Logs" / ("log_file_migrations.json." + other_dead + "-2.tmp"),
        root / "DiagnosticReports" / ".varnix-diagnostic-report.zip.0123456789abcdef0123456789abcdef.tmp",
        root / "Exports" / ("varnix-trade-data-20261224-192302.zip." + dead + "-1.tmp"),
        root / "Exports" / ("varnix-trade-data-20261224-192302.zip." + dead + "-2.tmp.x7Kq2P"),
    };
    const std::vector<fs::path> kept = {
        root / "Config" / "trade_plan_settings.json",
        root / "Config" / ("trade_plan_settings.json." + own + "-1.tmp"),    // this process may be writing it
        root / "Data" / ("trade_sessions.json." + alive + "-4.tmp"),         // so may a living writer
        root / "Config" / ("instruction_config.json." + alive + "-1.tmp"),
        // A user's files that look like temporaries.
        root / "notes.json.2024-06.tmp",
        root / "Data" / "my_trades.json.2023-1.tmp",
        root / "Config" / "trade_plan_settings.json.20240101-1.tmp",
        root / "Config" / ("trade_plan_settings.json." + std::to_string(highest_process_id() + 1) + "-1.tmp"),
        root / "Data" / "Backups" / ("session-mine.json." + dead + "-1.tmp"),
        root / ("trade_sessions.json." + dead + "-1.tmp"),
        root / "Config" / "user-notes.tmp",
        root / "Data" / "Exports" / ("x.json." + dead + "-1.tmp"),  // not a folder the writers use for documents
        root / "Temp" / ("x.json." + dead + "-1.tmp"),
        root / "Exports" / "varnix-trade-data-20261224-192302.zip",
        root / "Exports" / ("varnix-trade-data-20261224-192302.zip." + alive + "-1.tmp"),
    };
    for (const auto& path : debris) write_file(path, "{");
    for (const auto& path : kept) write_file(path, "{}");
    // A link or a folder with the name is never the writer's: neither it nor its target is touched.
    write_file(temp / "outside.json", "{}");
    const fs::path link = root / "Data" / ("trade_sessions.json." + dead + "-5.tmp");
    const fs::path folder = root / "Data" / ("trade_sessions.json." + dead + "-6.tmp");
    fs::create_symlink(temp / "outside.json", link);
    fs::create_directories(folder);

    EXPECT_EQ(remove_leftover_temporaries(root), debris.size());
    for (const auto& path : debris) EXPECT_FALSE(fs::exists(path)) << path;
    for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(temp / "outside.json"));
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(remove_leftover_temporaries(root), 0u);
    EXPECT_EQ(remove_leftover_temporaries(temp / "missing"), 0u);
}

// A writer in another process that is replacing a document while the sweep runs keeps its
// temporary and completes its replacement.
TEST(LeftoverTemporaries, ALivingWritersReplacementCompletes) {
    TempFolder temp;
    const fs::path root = temp / "Varnix";
    const fs::path target = root / "Config" / "trade_plan_settings.json";
    write_text_atomic(target, "{\"round\": -1}\n");
    int ready[2];
    int go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The temporary made and filled, then held until the parent has swept.
        write_text_atomic_streamed(target, [&](const TextSink& out) {
            out("{\"round\": 1}\n");
            char c = 'r';
            (void)!::write(ready[1], &c, 1);
            (void)!::read(go[0], &c, 1);
        });
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(temporaries_in(target.parent_path()).size(), 1u);
    EXPECT_EQ(remove_leftover_temporaries(root), 0u);
    ASSERT_EQ(::write(go[1], &c, 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_json_document(target), nlohmann::ordered_json({{"round", 1}}));
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

TEST(LeftoverTemporaries, KillsDuringDocumentSavesLeaveNothingAfterTheNextStart) {
    TempFolder temp;
    const fs::path root = temp / "Varnix";
    const fs::path target = root / "Config" / "trade_plan_settings.json";
    const std::string filler(1 << 20, 'x');
    write_text_atomic(target, "{\"round\": -1}\n");
    for (int round = 0; round < 12; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 0;; ++i) {
                write_text_atomic(target, "{\"filler\": \"" + filler + "\", \"round\": " + std::to_string(i) + "}\n");
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + 3 * round));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
    }
    const std::size_t left = temporaries_in(target.parent_path()).size();
    EXPECT_EQ(remove_leftover_temporaries(root), left);
    EXPECT_TRUE(temporaries_in(target.parent_path()).empty());
    // The document itself is whole: the old content or a complete new one.
    EXPECT_TRUE(read_json_document(target).has_value());
}

}  // namespace
}  // namespace varnix
