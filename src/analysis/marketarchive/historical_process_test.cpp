// The store against other processes: a second writer holding the lock, a writer killed at random
// moments, and a reader process during writes. Children are made by fork() and ended by their id.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "analysis/marketarchive/historical_store.hpp"
#include "analysis/marketarchive/store_test_support.hpp"
#include "foundation/test_scaffold.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;
using namespace testing_support;
namespace fs = std::filesystem;

// All of a pipe's lines until its writers are gone.
std::vector<std::string> read_lines(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

void write_line(int fd, const std::string& text) {
    const std::string line = text + "\n";
    // One write per line: a kill can cut the child off between lines, never inside one.
    [[maybe_unused]] const auto written = ::write(fd, line.data(), line.size());
}

// The sqlite3 shell on the file, fed through a pipe: holds a write transaction until closed.
class ShellHoldingTheLock {
public:
    explicit ShellHoldingTheLock(const std::string& db) {
        int in[2];
        int out[2];
        EXPECT_EQ(::pipe(in), 0);
        EXPECT_EQ(::pipe(out), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            ::execlp("sqlite3", "sqlite3", db.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
        write_line(input_, "BEGIN IMMEDIATE;\nSELECT 'held';");
        std::string seen;
        char c;
        while (seen.find("held\n") == std::string::npos && ::read(output_, &c, 1) == 1) seen += c;
        held_ = seen.find("held\n") != std::string::npos;
    }
    ~ShellHoldingTheLock() {
        ::close(input_);  // end of input: the shell quits and its transaction goes
        ::close(output_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    bool held() const { return held_; }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    bool held_ = false;
};

TEST(HistoricalStoreProcesses, ASecondProcessHoldingTheWriteLockSkipsTheWrite) {
    TempFolder folder;
    HistoricalMarketPerformanceStore store(std::nullopt, folder.path());
    ASSERT_TRUE(store.persist_completed_trade(trade_a()));
    {
        ShellHoldingTheLock shell(store.path.string());
        ASSERT_TRUE(shell.held());
        const auto warnings = warnings_of([&] { EXPECT_FALSE(store.persist_completed_trade(trade_b())); });
        EXPECT_EQ(warnings, std::vector<std::string>{"Historical analytics trade write skipped: database is locked"});
        // Reading goes on beside the writer.
        EXPECT_EQ(store.read_trades().size(), 1u);
    }
    EXPECT_TRUE(store.persist_completed_trade(trade_b()));
    EXPECT_EQ(query_value(store.path.string(), "SELECT count(*) FROM historical_trades"), "2");
}

TEST(HistoricalStoreProcesses, AWriterKilledAtRandomMomentsLosesNoAcknowledgedTrade) {
    TempFolder folder;
    HistoricalMarketPerformanceStore store(std::nullopt, folder.path());
    std::mt19937 random(20261006);
    std::set<std::string> acknowledged;
    for (int round = 0; round < 50; ++round) {
        int acks[2];
        ASSERT_EQ(::pipe(acks), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(acks[0]);
            for (int i = 0;; ++i) {
                Json record = i % 3 == 0 ? trade_b() : trade_a();
                record["trade_id"] = "r" + std::to_string(round) + "-" + std::to_string(i);
                record["trade_session_id"] = "S" + std::to_string(i % 4);
                if (store.persist_completed_trade(record)) write_line(acks[1], record["trade_id"].get<std::string>());
            }
        }
        ::close(acks[1]);
        // The kill falls at a random moment after the child's first write, whatever the load.
        std::string first;
        char c;
        while (::read(acks[0], &c, 1) == 1 && c != '\n') first += c;
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 80000)(random)));
        ::kill(child, SIGKILL);
        auto lines = read_lines(acks[0]);
        if (!first.empty()) lines.push_back(first);
        ::close(acks[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        acknowledged.insert(lines.begin(), lines.end());
        if (!fs::exists(store.path)) continue;  // killed before its first write
        ASSERT_EQ(query_value(store.path.string(), "PRAGMA integrity_check"), "ok") << "round " << round;
        std::set<std::string> stored;
        for (const auto& row : query(store.path.string(), "SELECT trade_key FROM historical_trades")) stored.insert(row[0]);
        for (const std::string& key : acknowledged) ASSERT_TRUE(stored.count(key)) << key << " lost in round " << round;
        EXPECT_EQ(query_value(store.path.string(),
                              "SELECT count(*) FROM historical_trades t LEFT JOIN historical_sessions s "
                              "ON s.trade_session_id = t.trade_session_id WHERE s.trade_session_id IS NULL"),
                  "0")
            << "round " << round;
    }
    EXPECT_GE(acknowledged.size(), 50u);  // each round acknowledges its first write at least
}

TEST(HistoricalStoreProcesses, AReaderProcessReadsDuringWrites) {
    TempFolder folder;
    HistoricalMarketPerformanceStore store(std::nullopt, folder.path());
    ASSERT_TRUE(store.persist_completed_trade(trade_a()));
    constexpr int kWrites = 80;
    int counts[2];
    ASSERT_EQ(::pipe(counts), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(counts[0]);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::size_t seen = 0;
        while (seen < kWrites + 1 && std::chrono::steady_clock::now() < deadline) {
            seen = store.read_trades().size();
            write_line(counts[1], std::to_string(seen));
        }
        ::_exit(0);
    }
    ::close(counts[1]);
    for (int i = 0; i < kWrites; ++i) {
        Json record = trade_b();
        record["trade_id"] = "w" + std::to_string(i);
        EXPECT_TRUE(store.persist_completed_trade(record));
    }
    const auto lines = read_lines(counts[0]);
    ::close(counts[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_FALSE(lines.empty());
    // Every read saw a committed state: never fewer rows than before, never a failed (empty) read.
    std::size_t previous = 1;
    for (const std::string& line : lines) {
        const std::size_t count = std::stoul(line);
        EXPECT_GE(count, previous);
        previous = count;
    }
    EXPECT_EQ(previous, static_cast<std::size_t>(kWrites + 1));
}

}  // namespace
}  // namespace varnix
