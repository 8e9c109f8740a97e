// Test-only: whole-file reads and writes of raw bytes, for fixtures of the journal's files, and
// the session boundary records and window that the append tests journal, a journal the folder
// refuses, and a child process under an address-space cap.
#pragma once

#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/json_line.hpp"
#include "foundation/logged_window.hpp"
#include "foundation/test_scaffold.hpp"
#include "journal/journal_store.hpp"

namespace varnix::journal_test {

// Writes `bytes` as the whole file, creating its folder.
inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_bytes(const std::filesystem::path& path) { return testing_support::read_file(path); }

// A file in root/Data/RetentionArchives that starts as every retention archive does (its manifest
// the first member) but is no ZIP past that: an archive of retention's that cannot be read.
inline void write_unreadable_retention_archive(const std::filesystem::path& root) {
    const std::string member = "retention-manifest.json";
    std::string head("PK\x03\x04", 4);
    head += std::string(22, '\0');
    head += static_cast<char>(member.size());
    head += std::string(3, '\0');
    write_bytes(root / "Data" / "RetentionArchives" / "retention-20240101-000000-0000abcd.zip",
                head + member + "not deflated, no directory");
}

// A journal the folder refuses: a folder stands where the file was (root included, nobody can
// append to it), and the file comes back at its place when `restore` is called.
class RefusedJournal {
public:
    explicit RefusedJournal(const std::filesystem::path& root)
        : journal_(trade_journal_path(root)), aside_(journal_.string() + ".aside") {
        std::filesystem::create_directories(journal_.parent_path());
        if (std::filesystem::exists(journal_)) std::filesystem::rename(journal_, aside_);
        std::filesystem::create_directory(journal_);
    }
    void restore() {
        std::filesystem::remove(journal_);
        if (std::filesystem::exists(aside_)) std::filesystem::rename(aside_, journal_);
    }

private:
    std::filesystem::path journal_;
    std::filesystem::path aside_;
};

inline const std::string kSession = "00112233445566778899aabbccddeeff";

// A session boundary of kSession, with `extra` laid over it.
inline nlohmann::ordered_json boundary(const char* event,
                                       nlohmann::ordered_json extra = nlohmann::ordered_json::object()) {
    nlohmann::ordered_json cycle = {
        {"journal_event", event}, {"trade_session_id", kSession}, {"timings", nlohmann::ordered_json::object()}};
    cycle.update(extra);
    return cycle;
}

// A trading window of kSession.
inline const LoggedWindowRecord& window() {
    static const LoggedWindowRecord gui(
        nlohmann::ordered_json{{"trade_session_id", kSession}, {"current_balance", 10.0}});
    return gui;
}

// Runs `work` in a child whose address space may grow `room` bytes past what it holds now, as a
// start would run it: its answer, or the error it threw as {"error": kind}; a child that ended
// otherwise (an abort, a killed allocation) gives {"ended": status}, and one still running after
// `limit` is killed and gives {"ended": "did not end"}, so a read that blocks fails its case.
inline nlohmann::ordered_json in_a_child(std::uint64_t room, const std::function<nlohmann::ordered_json()>& work,
                                         std::chrono::milliseconds limit = std::chrono::minutes(10)) {
    int fds[2];
    if (::pipe(fds) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        const rlim_t cap = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + room;
        const rlimit limit{cap, cap};
        ::setrlimit(RLIMIT_AS, &limit);
        nlohmann::ordered_json out;
        try {
            out = work();
        } catch (const std::bad_alloc&) {
            out = {{"error", "bad_alloc"}};
        } catch (const std::exception& error) {
            out = {{"error", error.what()}};
        }
        const std::string text = json_line(out);
        if (::write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(2);
        ::_exit(0);
    }
    ::close(fds[1]);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string text;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{fds[0], POLLIN, 0};
        const int ready = left.count() > 0 ? ::poll(&readable, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            ::close(fds[0]);
            return {{"ended", "did not end"}};
        }
        const ssize_t got = ready > 0 ? ::read(fds[0], buffer, sizeof buffer) : -1;
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) return {{"ended", status}};
    return nlohmann::ordered_json::parse(text);
}

}  // namespace varnix::journal_test
