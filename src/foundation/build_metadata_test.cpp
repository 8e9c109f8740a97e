/*
 * Checks the source order for version and commit against real files in a temporary folder tree,
 * then against the metadata beside the test binary itself. The fixture holds both environment
 * variables unset and maps three subfolders to the three folder roles. Tests write a metadata file
 * into one or two of those folders and compare what the lookups return. Because the file is read
 * again on each lookup, one test can rewrite it case after case.
 */
#include "foundation/build_metadata.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "foundation/json_line.hpp"
#include "foundation/test_scaffold.hpp"

namespace varnix {
namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempFolder;

class BuildMetadataTest : public ::testing::Test {
protected:
    // Replaces whatever an earlier case left in that folder. The stream is a temporary, so it is
    // closed and flushed before the next statement reads the file; binary mode keeps the bytes
    // exactly as given.
    void write(const fs::path& folder, const std::string& content) {
        fs::create_directories(folder);
        std::ofstream(folder / RUNTIME_BUILD_METADATA, std::ios::binary) << content;
    }
    TempFolder temp;
    // The initialisers go resource, executable, program, which is not the order of search: "bin"
    // is tried first although it stands second here.
    RunFolders folders{temp / "unpacked", temp / "bin", temp / "program"};
    // A value set in the surrounding environment would outrank the files the tests write, so both
    // variables start out unset.
    ScopedEnv no_version{"VARNIX_VERSION", std::nullopt};
    ScopedEnv no_sha{"VARNIX_RUNTIME_CODE_SHA", std::nullopt};
};

TEST_F(BuildMetadataTest, PlacesAreTheExecutableThenResourceThenProgramFolder) {
    EXPECT_EQ(build_metadata_places(folders),
              (std::vector<fs::path>{temp / "bin/build_metadata.json", temp / "unpacked/build_metadata.json",
                                     temp / "program/build_metadata.json"}));
    EXPECT_EQ(build_metadata_places(RunFolders{std::nullopt, temp / "bin", std::nullopt}),
              (std::vector<fs::path>{temp / "bin/build_metadata.json"}));
    EXPECT_EQ(build_metadata_places(RunFolders{std::nullopt, temp / "bin", temp / "bin"}),
              (std::vector<fs::path>{temp / "bin/build_metadata.json"}))
        << "one folder in two roles is read once";
}

TEST_F(BuildMetadataTest, VersionComesFromTheEnvironmentThenTheMetadataThenDevelopment) {
    EXPECT_EQ(get_app_version(folders), "development") << "no metadata file at all";

    // Inside the raw string \n is a JSON escape; parsing makes it a real newline, which is then
    // stripped with the spaces.
    write(temp / "bin", R"({"version": "  2.4.1 \n"})");
    EXPECT_EQ(get_app_version(folders), "2.4.1");
    {
        // A blank variable counts as unset, so the file still decides.
        ScopedEnv blank("VARNIX_VERSION", "   ");
        EXPECT_EQ(get_app_version(folders), "2.4.1");
    }
    {
        ScopedEnv set("VARNIX_VERSION", " 9.9.9 ");
        EXPECT_EQ(get_app_version(folders), "9.9.9");
    }
    // All four are valid JSON objects, so the file is accepted and only the version lookup fails,
    // which leads to the default.
    for (const char* unusable : {R"({"version": "   "})", R"({"version": 3})", R"({"version": null})", "{}"}) {
        write(temp / "bin", unusable);
        EXPECT_EQ(get_app_version(folders), "development") << unusable;
    }
}

TEST_F(BuildMetadataTest, UnusableFilesArePassedOverForTheNextPlace) {
    // This file stays in place for the whole test. It is the last place searched, so
    // "from-program" shows that the file in "bin" was passed over.
    write(temp / "program", R"({"version": "from-program"})");
    struct Case {
        const char* name;
        std::string executable_file;
        const char* expected;
    } cases[] = {
        {"a byte-order mark is read normally", "\xEF\xBB\xBF{\"version\": \"bom\"}", "bom"},
        {"a JSON list is not metadata", R"(["version", "1"])", "from-program"},
        {"text that does not parse", R"({"version": )", "from-program"},
        {"an empty file", "", "from-program"},
        {"a byte-order mark alone", "\xEF\xBB\xBF", "from-program"},
    };
    for (const Case& c : cases) {
        write(temp / "bin", c.executable_file);
        EXPECT_EQ(get_app_version(folders), c.expected) << c.name;
    }
    // The file has to go first, since a folder cannot be created under a name that a file still
    // holds.
    fs::remove(temp / "bin" / RUNTIME_BUILD_METADATA);
    fs::create_directories(temp / "bin" / RUNTIME_BUILD_METADATA);  // unreadable: a folder
    EXPECT_EQ(get_app_version(folders), "from-program");
    // With no folders there are no places to try, which gives the empty object rather than null.
    EXPECT_EQ(load_build_metadata(RunFolders{}), nlohmann::ordered_json::object());
}

TEST_F(BuildMetadataTest, CodeIdentifierTakesTheFirstUsableKey) {
    struct Case {
        const char* metadata;
        std::optional<std::string> expected;
    } cases[] = {
        {R"({"git_commit_sha": " abc123 ", "commit_sha": "def", "source_commit": "fed"})", "abc123"},
        {R"({"git_commit_sha": "", "commit_sha": "def456"})", "def456"},
        {R"({"git_commit_sha": 12, "commit_sha": "  ", "source_commit": "fed789"})", "fed789"},
        {R"({"version": "1.0"})", std::nullopt},
    };
    for (const Case& c : cases) {
        write(temp / "bin", c.metadata);
        EXPECT_EQ(get_runtime_code_sha(folders), c.expected) << c.metadata;
    }
    // Set only after the loop, because the variable would outrank the file in all of the cases
    // above.
    ScopedEnv sha("VARNIX_RUNTIME_CODE_SHA", "  cafe  ");
    EXPECT_EQ(get_runtime_code_sha(folders), "cafe");
}

TEST_F(BuildMetadataTest, NoIdentifierAnywhereIsNothing) {
    EXPECT_EQ(get_runtime_code_sha(folders), std::nullopt);
    EXPECT_EQ(get_runtime_code_sha(RunFolders{}), std::nullopt);
}

// The build writes build_metadata.json beside every program; this binary reads its own.
TEST_F(BuildMetadataTest, TheBuildPutsItsMetadataBesideTheProgram) {
    const RunFolders current = current_run_folders();
    // Stops the test here, since the next line dereferences the folder.
    ASSERT_TRUE(current.executable_folder);
    const auto written = read_json_document(*current.executable_folder / RUNTIME_BUILD_METADATA);
    ASSERT_TRUE(written) << "the build did not write build_metadata.json beside the test binary";
    ASSERT_TRUE(written->is_object());
    // The left side is stripped and the right side is not, so equality also requires the build to
    // write the version without surrounding blanks.
    EXPECT_EQ(get_app_version(), written->value("version", std::string()));
    // Metadata without a commit is accepted; when one is present it must have the 40 hexadecimal
    // digits of a full SHA-1 git id.
    if (written->contains("git_commit_sha")) {
        const std::string sha = (*written)["git_commit_sha"];
        EXPECT_EQ(sha.size(), 40u);
        EXPECT_EQ(get_runtime_code_sha(), sha);
    }
}

}  // namespace
}  // namespace varnix
