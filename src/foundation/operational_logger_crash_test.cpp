// The log's durability under a writer that dies mid-stream and under a write the disk cuts short.
// Each case forks a child writer, so the killed or limited process is never the test itself.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/json_line.hpp"
#include "foundation/operational_logger.hpp"
#include "foundation/test_scaffold.hpp"

namespace varnix {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing_support::ScopedEnv;
using testing_support::TempFolder;

using testing_support::read_file;

std::size_t count_lines(const fs::path& file) {
    const std::string text = read_file(file);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Splits at line feeds: the complete lines and whatever follows the last line feed.
std::pair<std::vector<std::string>, std::string> lines_and_tail(const std::string& text) {
    std::vector<std::string> complete;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        complete.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return {complete, text.substr(start)};
}

class OperationalLogCrashTest : public ::testing::Test {
protected:
    TempFolder temp;
    fs::path log = temp / "events.jsonl";
};

TEST_F(OperationalLogCrashTest, AWriterKilledMidStreamLeavesOnlyWholeLinesBeforeAtMostOneTornOne) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int i = 0;; ++i) {
            const std::string filler(static_cast<std::size_t>((i * 7919) % 20000), 'x');
            write_operational_event("stream", std::nullopt, {{"index", i}, {"filler", filler}}, nullptr, "INFO", log);
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (count_lines(log) < 40 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    const std::string text = read_file(log);
    const auto [complete, tail] = lines_and_tail(text);
    ASSERT_GE(complete.size(), 40u);
    for (std::size_t i = 0; i < complete.size(); ++i) {
        ordered_json record;
        ASSERT_NO_THROW(record = parse_json_lenient(complete[i])) << "line " << i;
        EXPECT_EQ(record["data"]["index"], i) << "no line lost or repeated";
    }
    // Whatever the kill cut off can only be the last, unterminated line.
    EXPECT_EQ(parse_json_lines(text).size(), complete.size()) << "tail: " << tail.substr(0, 80);

    // A torn last line (as a power cut mid-append leaves it) is skipped; nothing before it is lost.
    const std::string torn = json_line({{"event_type", "torn"}, {"data", {{"k", "v"}}}}).substr(0, 30);
    std::ofstream(log, std::ios::binary | std::ios::app) << torn;
    const std::vector<JsonLine> read = read_json_lines(log);
    ASSERT_EQ(read.size(), complete.size());
    EXPECT_EQ(read.back().record["data"]["index"], complete.size() - 1);

    // The next process's first event lands after the torn tail and is read back whole; only the
    // fragment is lost. (This process never wrote the file: the killed child did.)
    write_operational_event("after_torn", std::nullopt, {{"k", "v"}}, nullptr, "INFO", log);
    const std::vector<JsonLine> after = read_json_lines(log);
    ASSERT_EQ(after.size(), complete.size() + 1);
    EXPECT_EQ(after.back().record["event_type"], "after_torn");
    EXPECT_EQ(after.back().record["data"], (ordered_json{{"k", "v"}}));
    EXPECT_EQ(after[after.size() - 2].record["data"]["index"], complete.size() - 1);
}

// A disk that takes only part of a line (full disk, quota) must not leave that part in the file:
// the next event's line would be glued to it and lost to every reader.
TEST_F(OperationalLogCrashTest, AnAppendCutShortIsTakenBackSoTheNextLineStaysReadable) {
    write_operational_event("first", std::nullopt, nullptr, nullptr, "INFO", log);
    const std::uintmax_t intact = fs::file_size(log);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        testing_support::limit_file_size(intact + 100);
        write_operational_event("cut_short", std::nullopt, {{"filler", std::string(500, 'y')}}, nullptr, "INFO",
                                log);
        const bool taken_back = fs::file_size(log) == intact;
        testing_support::lift_file_size_limit();
        write_operational_event("after", std::nullopt, nullptr, nullptr, "INFO", log);
        std::_Exit(taken_back ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the partial line stayed in the file";

    const std::vector<JsonLine> read = read_json_lines(log);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].record["event_type"], "first");
    EXPECT_EQ(read[1].record["event_type"], "after");
    EXPECT_EQ(count_lines(log), 2u);
}

}  // namespace
}  // namespace varnix
