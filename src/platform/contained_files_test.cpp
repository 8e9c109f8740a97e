/*
 * Checks on real files that an identity keeps its node while a file grows and changes it when
 * another file takes over the name, then checks the byte search against a table of offsets.
 * Windows gives no identity, so there the first test expects just that.
 */
#include "platform/contained_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/byte_search.hpp"

namespace varnix {
namespace {

namespace fs = std::filesystem;

// A scratch folder removed with the object. The name is built from the seed and the running test's
// name and can repeat between runs, so leftovers are cleared first. Build it inside a test:
// elsewhere there is no current test to ask.
struct Folder {
    Folder() {
        path = fs::temp_directory_path() / ("contained-files-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~Folder() { fs::remove_all(path); }
    fs::path path;
};

TEST(ContainedFiles, AnIdentityTellsTheSameFileFromOneRenamedOverItsName) {
    Folder folder;
    // The temporary stream closes at the end of the statement, so the bytes are written before the
    // file is opened again.
    std::ofstream(folder.path / "a.jsonl", std::ios::binary) << "one\n";
    const ContainedFile first = open_contained_file(folder.path, "a.jsonl");
    const auto before = first.identity();
#ifdef _WIN32
    EXPECT_FALSE(before.has_value());
#else
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(before->size, 4u);
    std::ofstream(folder.path / "a.jsonl", std::ios::binary | std::ios::app) << "two\n";
    const auto grown = open_contained_file(folder.path, "a.jsonl").identity();
    ASSERT_TRUE(grown.has_value());
    EXPECT_EQ(grown->node, before->node);
    EXPECT_EQ(grown->size, 8u);
    // The same 8 bytes as the grown file, so the size cannot tell them apart and the node has to.
    std::ofstream(folder.path / "b.jsonl", std::ios::binary) << "one\ntwo\n";
    fs::rename(folder.path / "b.jsonl", folder.path / "a.jsonl");
    const auto replaced = open_contained_file(folder.path, "a.jsonl").identity();
    ASSERT_TRUE(replaced.has_value());
    EXPECT_NE(replaced->node, before->node);
    EXPECT_FALSE(ContainedFile().identity().has_value());
#endif
}

TEST(ByteSearch, FindsTheFirstPlaceOfAWord) {
    // In the first case the word's opening quote is at offset 6. In the second `_at` stands where
    // the closing quote should be, so nothing matches. The last needs explicit lengths because of
    // its zero byte.
    const struct {
        std::string_view text;
        std::string_view word;
        std::size_t at;
    } cases[] = {
        {R"({"a": "session_started"})", R"("session_started")", 6},
        {R"({"session_started_at": 1})", R"("session_started")", std::string_view::npos},
        {"abcabc", "bc", 1},
        {"abc", "abcd", std::string_view::npos},
        {"abc", "", std::string_view::npos},
        {std::string_view("a\0b", 3), std::string_view("\0b", 2), 1},
    };
    for (const auto& c : cases) EXPECT_EQ(find_bytes(c.text, c.word), c.at) << c.text << " / " << c.word;
}

}  // namespace
}  // namespace varnix
