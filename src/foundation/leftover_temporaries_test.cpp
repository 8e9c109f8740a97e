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

TEST(LeftoverTemporaries, OnlyTheWritersOwnNamesCount) {
    const struct {
        const char* name;
        bool own;
    } cases[] = {
        {"trade_plan_settings.json.4242-17.tmp", true},
        {"session-abc.json.1-1.tmp", true},
        {".varnix-diagnostic-report.zip.0123456789abcdef0123456789abcdef.tmp", true},
        {"trade_plan_settings.json.tmp", false},            // no process and serial
        {"notes.txt.4242-17.tmp", false},                   // not a document of ours
        {".json.4242-17.tmp", false},                       // no target name
        {"settings.json.42a2-17.tmp", false},               // not a process number
        {"settings.json.4242-.tmp", false},                 // no serial
        {"settings.json.4242-17.tmp.bak", false},
        {".varnix-diagnostic-report.zip.0123.tmp", false},  // not a report id
        {".varnix-diagnostic-report.zip.0123456789ABCDEF0123456789ABCDEF.tmp", false},
        {"export.zip.tmp", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_own_temporary_name(c.name), c.own) << c.name;
}

TEST(LeftoverTemporaries, StartUpRemovesOnlyOthersRegularFilesInTheDataFolders) {
    TempFolder temp;
    const fs::path root = temp / "Varnix";
    const std::string own = std::to_string(current_process_id());
    const std::vector<fs::path> debris = {
        root / "Config" / "trade_plan_settings.json.999999-3.tmp",
        root / "Data" / "trade_sessions.json.999999-8.tmp",
        root / "Data" / "Backups" / "session-a.json.77-1.tmp",
        root / "Logs" / "log_file_migrations.json.77-2.tmp",
        root / "DiagnosticReports" / ".varnix-diagnostic-report.zip.0123456789abcdef0123456789abcdef.tmp",
    };
    const std::vector<fs::path> kept = {
        root / "Config" / "trade_plan_settings.json",
        root / "Config" / ("trade_plan_settings.json." + own + "-1.tmp"),  // this process may be writing it
        root / "Config" / "user-notes.tmp",
        root / "Data" / "Exports" / "x.json.77-1.tmp",  // not a folder the writers use for documents
        root / "Temp" / "x.json.77-1.tmp",
    };
    for (const auto& path : debris) write_file(path, "{");
    for (const auto& path : kept) write_file(path, "{}");
    // A link or a folder with the name is never the writer's: neither it nor its target is touched.
    write_file(temp / "outside.json", "{}");
    fs::create_symlink(temp / "outside.json", root / "Data" / "linked.json.77-5.tmp");
    fs::create_directories(root / "Data" / "folder.json.77-6.tmp");

    EXPECT_EQ(remove_leftover_temporaries(root), debris.size());
    for (const auto& path : debris) EXPECT_FALSE(fs::exists(path)) << path;
    for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_TRUE(fs::is_symlink(root / "Data" / "linked.json.77-5.tmp"));
    EXPECT_TRUE(fs::exists(temp / "outside.json"));
    EXPECT_TRUE(fs::is_directory(root / "Data" / "folder.json.77-6.tmp"));
    EXPECT_EQ(remove_leftover_temporaries(root), 0u);
    EXPECT_EQ(remove_leftover_temporaries(temp / "missing"), 0u);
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
