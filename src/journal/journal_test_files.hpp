// Test-only: whole-file reads and writes of raw bytes, for fixtures of the journal's files, and
// the session boundary records and window that the append tests journal, and a journal the
// folder refuses.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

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

}  // namespace varnix::journal_test
