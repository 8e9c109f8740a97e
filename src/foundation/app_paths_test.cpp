/*
 * Checks where storage paths land and which folders each call really creates, then how resource
 * lookup chooses among its candidates, all against real directories. The storage fixture points
 * VARNIX_APP_DATA_DIR at a folder inside a temporary one, and several tests lay a further override
 * on top. The resource fixture hands its own RunFolders to the lookup, so its results do not
 * depend on where the test binary lies. The two closing tests use the running binary's actual
 * folders instead.
 */
#include "foundation/app_paths.hpp"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "foundation/test_scaffold.hpp"
#include "platform/app_data.hpp"

namespace varnix {
namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempFolder;

class AppPathsTest : public ::testing::Test {
protected:
    // Members are initialised in declaration order, so temp must precede root, and root must
    // precede the override that reads it. The root is only named here, not created, which lets the
    // tests observe when it appears.
    TempFolder temp;
    fs::path root = temp / "root";
    ScopedEnv override_root{"VARNIX_APP_DATA_DIR", root.string()};
};

TEST_F(AppPathsTest, OverrideIsStrippedAndUsedAsGiven) {
    ScopedEnv padded("VARNIX_APP_DATA_DIR", "  \t" + root.string() + " \n");
    // The default argument creates the folder too, which the next check relies on.
    EXPECT_EQ(app_data_root(), root);
    EXPECT_TRUE(fs::is_directory(root));

    // Relative overrides are not made absolute.
    ScopedEnv relative("VARNIX_APP_DATA_DIR", " some/relative ");
    // Passing false keeps a stray some/relative from being created in the working directory.
    EXPECT_EQ(app_data_root(false), fs::path("some/relative"));
}

TEST_F(AppPathsTest, OverrideOfBlanksFallsBackToTheLocalApplicationDataChain) {
    struct Case {
        const char* name;
        std::optional<std::string> xdg_data_home;
        std::optional<std::string> home;
        // A callable rather than a finished path, because the last row must ask user_home_folder()
        // after the loop has changed HOME, not while the table is being built.
        std::function<fs::path()> expected;
    };
    const fs::path xdg = temp / "xdg";
    const fs::path home = temp / "home";
    const Case cases[] = {
        {"local data folder first", " " + xdg.string() + " ", home.string(), [&] { return xdg / "Varnix"; }},
        {"local data folder blank: the home's", "  ", home.string(),
         [&] { return home / ".local" / "share" / "Varnix"; }},
        {"local data folder unset: the home's", std::nullopt, home.string(),
         [&] { return home / ".local" / "share" / "Varnix"; }},
        {"nothing in the environment: the account's home", std::nullopt, " ",
         [] { return user_home_folder() / "Varnix"; }},
    };
    // Three blanks must count as no override at all; otherwise the root would be a folder named by
    // spaces and no row would match.
    ScopedEnv blank_override("VARNIX_APP_DATA_DIR", "   ");
    for (const Case& c : cases) {
        // A row's nullopt means the variable is unset, which is tried separately from a blank
        // value; both must lead to the home folder.
        ScopedEnv xdg_env("XDG_DATA_HOME", c.xdg_data_home);
        ScopedEnv home_env("HOME", c.home);
        // Nothing is created here, which matters for the last row, whose path lies in the
        // account's real home.
        EXPECT_EQ(app_data_root(false), c.expected()) << c.name;
    }
    ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_FALSE(user_home_folder().empty()) << "the user database knows the account's home";
}

TEST_F(AppPathsTest, EachCategoryFunctionAddressesItsFolder) {
    struct Case {
        const char* name;
        std::function<fs::path(PathSegments, bool)> function;
        fs::path category;
    };
    const Case cases[] = {
        {"config_path", config_path, "Config"},     {"logs_path", logs_path, "Logs"},
        {"data_path", data_path, "Data"},           {"market_data_path", market_data_path, "Data/Market"},
        {"app_data_path", app_data_path, ""},       {"cache_dir", cache_dir, "Cache"},
        {"temp_dir", temp_dir, "Temp"},             {"drivers_dir", drivers_dir, "Drivers"},
        {"data_dir", data_dir, "Data"},             {"app_data_dir", app_data_dir, ""},
    };
    for (const Case& c : cases) {
        // Both sides are normalised so that the empty category and the two-part "Data/Market"
        // cannot fail on spelling alone.
        const fs::path expected = (root / c.category / "x" / "y.json").lexically_normal();
        // The flag means create_parent for the file functions and create for the folder functions,
        // so one signature fits both kinds; false leaves just the root on disk.
        EXPECT_EQ(c.function({"x", "y.json"}, false).lexically_normal(), expected) << c.name;
    }
    EXPECT_EQ(existing_user_file("trade_plan_settings.json"), root / "Config" / "trade_plan_settings.json");
}

TEST_F(AppPathsTest, FilePathsCreateTheRootAndOnlyTheParentAskedFor) {
    const fs::path settings = config_path({fs::path(TRADE_PLAN_SETTINGS_FILENAME)}, false);
    EXPECT_EQ(settings, root / "Config" / "trade_plan_settings.json");
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_FALSE(fs::exists(root / "Config"));

    EXPECT_EQ(config_path(), root / "Config");
    EXPECT_FALSE(fs::exists(root / "Config")) << "no segment: only the root is made";

    // Here "nested" is part of the parent, so Logs and Logs/nested are both made while the last
    // segment stays a mere name.
    const fs::path log = logs_path({"nested", "operational_log.jsonl"});
    EXPECT_TRUE(fs::is_directory(root / "Logs" / "nested"));
    EXPECT_FALSE(fs::exists(log)) << "the file itself is never created";

    market_data_path({"market_performance.sqlite3"});
    EXPECT_TRUE(fs::is_directory(root / "Data" / "Market"));
}

TEST_F(AppPathsTest, FolderFunctionsCreateTheFolderOnlyWhenAsked) {
    EXPECT_EQ(temp_dir({"a", "b"}), root / "Temp" / "a" / "b");
    EXPECT_TRUE(fs::is_directory(root / "Temp" / "a" / "b"));

    // Clearing the tree keeps folders left by the first call from hiding a mistake. It also shows
    // that the root comes back even when create is false.
    fs::remove_all(root);
    EXPECT_EQ(temp_dir({"a"}, false), root / "Temp" / "a");
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_FALSE(fs::exists(root / "Temp"));
}

TEST_F(AppPathsTest, EnsureStorageDirectoriesMakesTheWholeLayout) {
    fs::create_directories(root / "Logs");  // existing folders are fine
    EXPECT_EQ(ensure_storage_directories(), root);
    for (const char* folder : {"Config", "Logs", "Data", "Data/Market", "Cache", "Temp", "Drivers"}) {
        EXPECT_TRUE(fs::is_directory(root / folder)) << folder;
    }
    // A second run over a complete layout must succeed as well, since each folder then already
    // exists.
    EXPECT_EQ(ensure_storage_directories(), root);
}

// The storage holds the signed-in browser profile and the logs: every folder made for it is the
// user's alone, whatever the umask, and so is a missing parent made on the way.
TEST_F(AppPathsTest, EveryFolderItMakesIsTheUsersAlone) {
    // A umask of 022 lets group and others read, turning a default 0777 into 0755, so a folder
    // made without an explicit private mode would be caught. The mask belongs to the whole
    // process, hence its restoration before the checks.
    const mode_t before = ::umask(022);
    // Neither "parent" nor "root" exists yet, so the calls have to make a missing parent above the
    // storage root too.
    ScopedEnv nested("VARNIX_APP_DATA_DIR", (temp / "parent" / "root").string());
    ensure_storage_directories();
    data_dir({"BrowserProfiles", "Varnix"});
    logs_path({"operational_log.jsonl"});
    ::umask(before);
    const fs::path made = temp / "parent" / "root";
    for (const fs::path& folder : {made.parent_path(), made, made / "Config", made / "Logs", made / "Data",
                                   made / "Data" / "Market", made / "Data" / "BrowserProfiles",
                                   made / "Data" / "BrowserProfiles" / "Varnix", made / "Cache", made / "Temp",
                                   made / "Drivers"}) {
        EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all) << folder;
    }
}

TEST_F(AppPathsTest, AFolderThatCannotBeCreatedReachesTheCaller) {
    // A regular file in the place of a parent folder blocks creation even for a privileged user,
    // whom permission bits would not stop.
    std::ofstream(temp / "plain_file") << "x";
    ScopedEnv blocked("VARNIX_APP_DATA_DIR", (temp / "plain_file" / "root").string());
    EXPECT_THROW(app_data_root(), fs::filesystem_error);
    EXPECT_THROW(logs_path({"operational_log.jsonl"}), fs::filesystem_error);
    EXPECT_THROW(ensure_storage_directories(), fs::filesystem_error);
    // Without creation the path is merely computed, so the blocked location goes unnoticed.
    EXPECT_NO_THROW(app_data_root(false));
}

class ApplicationResourcePathTest : public ::testing::Test {
protected:
    // The content is irrelevant, because the lookup asks only whether a regular file exists.
    void put(const fs::path& folder, const fs::path& relative) {
        fs::create_directories((folder / relative).parent_path());
        std::ofstream(folder / relative) << "png";
    }
    TempFolder temp;
    // The lookup returns paths under resolved roots, so the expected ones must start from a
    // resolved folder too, or a temporary directory reached through a link would break the
    // comparisons. Only temp is resolved, since canonical() needs a path that exists and the
    // subfolders come later.
    fs::path resources = fs::canonical(temp.path()) / "resources";
    fs::path executable = fs::canonical(temp.path()) / "bin";
    fs::path program = fs::canonical(temp.path()) / "program";
    // The order of the fields is also the search order: resources, then executable, then program.
    RunFolders folders{resources, executable, program};

    void SetUp() override {
        // The lookup skips roots that do not exist, so all three must be there before a test body
        // runs.
        for (const fs::path& folder : {resources, executable, program}) {
            fs::create_directories(folder);
        }
    }
};

TEST_F(ApplicationResourcePathTest, PathsLeavingTheRootAreRefused) {
    // The rows reach outside in different ways: a leading "..", climbing out by separate segments,
    // the same within one segment, and an absolute path alone or after a folder. In the last row
    // joining discards "varnix_images" and leaves /etc/passwd.
    const std::vector<std::function<void()>> escapes = {
        [&] { application_resource_path({"..", "secret.png"}, folders); },
        [&] { application_resource_path({"varnix_images", "..", "..", "x.png"}, folders); },
        [&] { application_resource_path({"varnix_images/../../x.png"}, folders); },
        [&] { application_resource_path({"/etc/passwd"}, folders); },
        [&] { application_resource_path({"varnix_images", "/etc/passwd"}, folders); },
    };
    for (const auto& call : escapes) {
        try {
            call();
            // Reached only if nothing was thrown. ADD_FAILURE records that and lets the remaining
            // rows run.
            ADD_FAILURE() << "an escaping resource path was accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(),
                         "Application resource paths must be relative and stay within the runtime asset root.");
        }
    }
}

TEST_F(ApplicationResourcePathTest, TheFirstRootHoldingTheFileWins) {
    // The file goes into the second root first and is found there because resources lacks it;
    // adding it to resources below must then change the answer.
    put(executable, "varnix_images/image_bg.png");
    EXPECT_EQ(application_resource_path({"varnix_images", "image_bg.png"}, folders),
              executable / "varnix_images" / "image_bg.png");

    put(resources, "varnix_images/image_bg.png");
    EXPECT_EQ(application_resource_path({"varnix_images", "image_bg.png"}, folders),
              resources / "varnix_images" / "image_bg.png");

    put(program, "varnix_images/only_here.png");
    EXPECT_EQ(application_resource_path({"varnix_images", "only_here.png"}, folders),
              program / "varnix_images" / "only_here.png");

    // A folder of that name is not a resource file.
    fs::create_directories(resources / "varnix_images" / "folder.png");
    put(program, "varnix_images/folder.png");
    EXPECT_EQ(application_resource_path({"varnix_images", "folder.png"}, folders),
              program / "varnix_images" / "folder.png");
}

TEST_F(ApplicationResourcePathTest, AMissingResourceIsAddressedUnderTheFirstUsableRoot) {
    EXPECT_EQ(application_resource_path({"varnix_images", "none.png"}, folders),
              resources / "varnix_images" / "none.png");

    // Unresolvable roots are skipped; links are resolved; duplicates count once.
    fs::create_symlink(executable, temp / "bin_link");
    // The missing folder is skipped, the link resolves to bin, and the third entry repeats bin, so
    // a single root remains and the absent file is addressed there.
    const RunFolders odd{temp / "missing", temp / "bin_link", executable};
    EXPECT_EQ(application_resource_path({"varnix_images", "none.png"}, odd), executable / "varnix_images/none.png");
    put(program, "varnix_images/p.png");
    // An unset folder is passed over, and executable has no p.png, so the search has to continue
    // to program.
    const RunFolders no_resource_folder{std::nullopt, executable, program};
    EXPECT_EQ(application_resource_path({"varnix_images", "p.png"}, no_resource_folder),
              program / "varnix_images" / "p.png");
}

TEST(RunFolders, TheExecutableFolderIsTheRunningBinarysFolder) {
    const RunFolders folders = current_run_folders();
    ASSERT_TRUE(folders.executable_folder);
    const auto self = executable_path();
    ASSERT_TRUE(self);
    EXPECT_TRUE(fs::is_regular_file(*self));
    EXPECT_EQ(*folders.executable_folder, self->parent_path());
    EXPECT_EQ(folders.program_folder, folders.executable_folder);
    // With no resource folder and two equal others, the lookup in a real run comes down to one
    // root.
    EXPECT_FALSE(folders.resource_folder);
}

// The build delivers the resource images beside every program.
TEST(RunFolders, EveryResourceImageIsFoundBesideTheProgram) {
    for (const auto& [folder, name] : RUNTIME_RESOURCE_PATHS) {
        // A missing image still yields a path, because the lookup falls back to the first root;
        // the regular-file check is what detects the absence.
        const fs::path found = application_resource_path({fs::path(folder), fs::path(name)});
        EXPECT_TRUE(fs::is_regular_file(found)) << found;
        // Two steps up from root/varnix_images/name lead back to the root. The expected side is
        // resolved because the lookup resolves its roots, while current_run_folders() returns the
        // folder as it got it.
        EXPECT_EQ(found.parent_path().parent_path(), fs::canonical(*current_run_folders().executable_folder));
    }
}

}  // namespace
}  // namespace varnix
