// A power cut drops every folder entry that was never synced into its parent, and everything below
// it. These cases run each writer on a fresh data folder and replay that rule over the folder syncs
// the file layer made: whatever the writer synced must still be reachable from the root's parent.
#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/app_paths.hpp"
#include "foundation/json_line.hpp"
#include "foundation/operational_logger.hpp"
#include "foundation/test_scaffold.hpp"
#include "platform/file_sync.hpp"

namespace varnix {
namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempFolder;

std::mutex g_synced_lock;
std::vector<fs::path> g_synced;

void remember_sync(const fs::path& folder) {
    std::lock_guard lock(g_synced_lock);
    g_synced.push_back(fs::weakly_canonical(folder));
}

class FolderSyncTest : public ::testing::Test {
protected:
    FolderSyncTest() {
        g_synced.clear();
        observe_directory_syncs(&remember_sync);
    }
    ~FolderSyncTest() override { observe_directory_syncs(nullptr); }

    // True when `path` survives the cut: it and each folder above it up to the root's parent (all
    // made by the test's writer) have their names synced into their own parents.
    bool survives_power_cut(const fs::path& path) const {
        const fs::path base = fs::weakly_canonical(temp.path());
        for (fs::path entry = fs::weakly_canonical(path); entry != base; entry = entry.parent_path()) {
            if (entry == entry.parent_path()) return false;  // outside the test's folder
            if (std::find(g_synced.begin(), g_synced.end(), entry.parent_path()) == g_synced.end()) return false;
        }
        return true;
    }

    TempFolder temp;
    fs::path root = temp / "Varnix";
    ScopedEnv override_root{"VARNIX_APP_DATA_DIR", root.string()};
};

TEST_F(FolderSyncTest, EveryWriterOnAFreshDataFolderSyncsEachFolderItMakes) {
    struct Case {
        const char* what;
        std::function<fs::path()> write;  // the file that must survive
    };
    const Case cases[] = {
        {"the layout", [] { return ensure_storage_directories() / "Data" / "Market"; }},
        {"a settings save",
         [] {
             const fs::path file = config_path({"trade_plan_settings.json"});
             write_text_atomic(file, "{}\n");
             return file;
         }},
        {"an operational event",
         [] {
             log_app_event("folder_sync_checked", "app");
             return logs_path({"operational_log.jsonl"}, false);
         }},
        {"a backup in a new nested folder",
         [] {
             const fs::path file = data_path({"Backups", "session-a.json"}, false);
             write_text_atomic(file, "{}\n");
             return file;
         }},
        {"a market data file's folder",
         [] { return market_data_path({"market_performance.sqlite3"}).parent_path(); }},
    };
    for (const Case& c : cases) {
        fs::remove_all(root);
        g_synced.clear();
        const fs::path file = c.write();
        EXPECT_TRUE(fs::exists(file)) << c.what;
        EXPECT_TRUE(survives_power_cut(file)) << c.what;
    }
}

TEST_F(FolderSyncTest, FoldersAreMadeOutermostFirstAndAnExistingOneCostsNoSync) {
    const fs::path deep = temp / "a" / "b" / "c";
    EXPECT_TRUE(create_directories_synced(deep, fs::perms::owner_all));
    const fs::path base = fs::weakly_canonical(temp.path());
    EXPECT_EQ(g_synced, (std::vector<fs::path>{base, base / "a", base / "a" / "b"}));
    EXPECT_EQ(fs::status(temp / "a").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(deep).permissions() & fs::perms::all, fs::perms::owner_all);

    g_synced.clear();
    EXPECT_FALSE(create_directories_synced(deep));
    EXPECT_TRUE(g_synced.empty());
}

TEST_F(FolderSyncTest, AFileInTheWayIsReportedAndNothingBelowItIsMade) {
    testing_support::write_file(temp / "file", "x");
    std::error_code error;
    EXPECT_FALSE(create_directories_synced(temp / "file" / "sub", error));
    EXPECT_TRUE(error);
    EXPECT_THROW(create_directories_synced(temp / "file" / "sub"), fs::filesystem_error);
    EXPECT_TRUE(g_synced.empty());
}

}  // namespace
}  // namespace varnix
