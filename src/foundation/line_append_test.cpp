#include "foundation/line_append.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/test_scaffold.hpp"

namespace varnix {
namespace {

namespace fs = std::filesystem;
using testing_support::TempFolder;

using testing_support::read_file;

void put(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

TEST(CloseTornLine, EndsOnlyAnUnterminatedTail) {
    TempFolder temp;
    const fs::path file = temp / "lines.jsonl";
    EXPECT_FALSE(close_torn_line(file)) << "a missing file is no error";
    EXPECT_FALSE(fs::exists(file));
    const struct {
        const char* before;
        bool wrote;
        const char* after;
    } cases[] = {
        {"", false, ""},
        {"{\"a\": 1}\n", false, "{\"a\": 1}\n"},
        {"{\"a\": 1}\r\n", false, "{\"a\": 1}\r\n"},
        {"{\"a\": 1}\n{\"b\": ", true, "{\"a\": 1}\n{\"b\": \n"},
        {"{\"a\": 1}\r", true, "{\"a\": 1}\r\n"},
    };
    for (const auto& c : cases) {
        put(file, c.before);
        EXPECT_EQ(close_torn_line(file), c.wrote) << c.before;
        EXPECT_EQ(read_file(file), c.after) << c.before;
    }
}

TEST(DurableLineAppender, ATornTailFromAnotherProcessIsEndedBeforeTheFirstLine) {
    TempFolder temp;
    const fs::path file = temp / "lines.jsonl";
    put(file, "{\"n\": 1}\n{\"n\": 2, \"cut");
    DurableLineAppender appender;
    appender.append(file, "{\"n\": 3}\n");
    appender.append(file, "{\"n\": 4}\n");
    EXPECT_EQ(read_file(file), "{\"n\": 1}\n{\"n\": 2, \"cut\n{\"n\": 3}\n{\"n\": 4}\n");
    const std::vector<JsonLine> lines = read_json_lines(file);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].record["n"], 3);
}

// After a failed append the writer cannot know what the file ends with, so it looks again; a line
// of megabytes, written without a buffer of its own, is taken back the same way.
TEST(DurableLineAppender, AFailedAppendMakesTheNextOneLookAtTheTailAgain) {
    for (const std::size_t filler : {std::size_t{200}, DurableLineAppender::LARGE_LINE_BYTES + 100}) {
        TempFolder temp;
        const fs::path file = temp / "lines.jsonl";
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            DurableLineAppender appender;
            appender.append(file, "{\"n\": 1}\n");
            testing_support::limit_file_size(fs::file_size(file) + 10);
            bool failed = false;
            try {
                appender.append(file, "{\"n\": 2, \"filler\": \"" + std::string(filler, 'y') + "\"}\n");
            } catch (const std::system_error&) {
                failed = true;
            }
            testing_support::lift_file_size_limit();
            // What a second writer torn by a crash in the meantime would leave.
            std::ofstream(file, std::ios::binary | std::ios::app) << "{\"torn\": ";
            appender.append(file, "{\"n\": 3}\n");
            std::_Exit(failed ? 0 : 3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the limited append did not fail, filler " << filler;
        EXPECT_EQ(read_file(file), "{\"n\": 1}\n{\"torn\": \n{\"n\": 3}\n") << filler;
    }
}

// This process's count of write calls so far (/proc/self/io).
std::uint64_t write_calls() {
    std::ifstream in("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (in >> key >> value) {
        if (key == "syscw:") return value;
    }
    return 0;
}

// A line goes to the system in one write whatever its length, so a crash never leaves a part of
// it that a later append would have to end.
TEST(DurableLineAppender, EveryLineGoesOutInOneWrite) {
    TempFolder temp;
    const fs::path file = temp / "lines.jsonl";
    DurableLineAppender appender;
    appender.append(file, "{}\n");  // the first append looks at the tail
    std::string expected = "{}\n";
    std::vector<std::uint64_t> calls;
    for (const std::size_t filler : {std::size_t{10}, std::size_t{100000}, DurableLineAppender::LARGE_LINE_BYTES * 3}) {
        const std::string line = "{\"filler\": \"" + std::string(filler, 'z') + "\"}\n";
        const std::uint64_t before = write_calls();
        appender.append(file, line);
        calls.push_back(write_calls() - before);
        expected += line;
    }
    EXPECT_EQ(calls, std::vector<std::uint64_t>(calls.size(), calls.front()));
    EXPECT_EQ(read_file(file), expected);
}

TEST(DurableLineAppender, AMissingFolderFailsWithoutCreatingAnything) {
    TempFolder temp;
    DurableLineAppender appender;
    EXPECT_THROW(appender.append(temp / "absent" / "lines.jsonl", "{}\n"), std::system_error);
    EXPECT_FALSE(fs::exists(temp / "absent"));
}

// A FIFO or a device at the name is refused at once: no wait for a reader, no line taken nowhere.
TEST(DurableLineAppender, AFileThatKeepsNoLinesIsRefusedAtOnce) {
    TempFolder temp;
    ASSERT_EQ(::mkfifo((temp / "fifo.jsonl").c_str(), 0600), 0);
    fs::create_symlink("/dev/null", temp / "null.jsonl");
    DurableLineAppender appender;
    for (const char* name : {"fifo.jsonl", "null.jsonl"}) {
        EXPECT_THROW(appender.append(temp / name, "{}\n"), std::system_error) << name;
    }
    appender.append(temp / "lines.jsonl", "{}\n");
    EXPECT_EQ(read_file(temp / "lines.jsonl"), "{}\n");
}

}  // namespace
}  // namespace varnix
