// A data folder someone else filled: a FIFO or a link to a device at the journal's or the
// manifest's name, and a journal line too long to hold. Every reader ends at once, holds no more
// than its limit, and reads the other lines.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "foundation/data_retention.hpp"
#include "foundation/json_line.hpp"
#include "foundation/test_scaffold.hpp"
#include "journal/journal_test_files.hpp"
#include "journal/legacy_migration.hpp"
#include "journal/orders_left_open.hpp"
#include "journal/session_files.hpp"
#include "journal/trade_data_export.hpp"

namespace varnix {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using journal_test::boundary;
using journal_test::in_a_child;
using journal_test::kSession;
using journal_test::write_bytes;
using testing_support::events_of;
using testing_support::ScopedEnv;
using testing_support::TempFolder;

// Runs `read` and gives it a while. A reader that waits in the open of the FIFO at `fifo` is let go
// (a writer comes and leaves, which ends its read), so a reader that blocks fails the case instead
// of hanging the run.
bool ends_soon(const fs::path& fifo, const std::function<void()>& read) {
    auto done = std::async(std::launch::async, [&] {
        try {
            read();
        } catch (const std::exception&) {
            // A clear error is an answer too.
        }
    });
    if (done.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return true;
    while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
    }
    return false;
}

json submitted(const std::string& id) {
    return boundary("trade_submitted", {{"trade_id", id}, {"submitted_trade_identity", {{"trade_id", id}}}});
}

TEST(HostileJournal, AFifoOrADeviceAtTheJournalOrTheManifestIsNeverWaitedOn) {
    const struct {
        const char* what;
        std::function<std::vector<json>(const fs::path& root)> read;
    } readers[] = {
        {"the journal's entries", [](const fs::path& root) { return read_trade_journal_entries(std::nullopt, root); }},
        {"a session's entries", [](const fs::path& root) { return read_trade_journal_entries(kSession, root); }},
        {"a session's records", [](const fs::path& root) { return session_journal_records(kSession, root); }},
        {"the orders left open", [](const fs::path& root) { return find_orders_left_open(root); }},
        {"the summary's refresh",
         [](const fs::path& root) {
             const json summary = refresh_session_summary(kSession, root);
             return summary.is_null() ? std::vector<json>{} : std::vector<json>{summary};
         }},
        {"the legacy import",
         [](const fs::path& root) {
             migrate_legacy_trade_journals(root, std::vector<fs::path>{});
             return std::vector<json>{};
         }},
        {"the export",
         [](const fs::path& root) {
             export_trade_data(root / "out", root);
             return std::vector<json>{};
         }},
    };
    for (const char* name : {"trade_journal.jsonl", "trade_journal_migrations.json"}) {
        for (const bool fifo : {true, false}) {
            for (const auto& reader : readers) {
                SCOPED_TRACE(std::string(reader.what) + " with " + (fifo ? "a FIFO" : "a link to a device") + " at " + name);
                TempFolder temp;
                ScopedEnv data_root("VARNIX_APP_DATA_DIR", temp.path().string());
                const fs::path planted = temp / "Data" / name;
                fs::create_directories(planted.parent_path());
                if (fifo) {
                    ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
                } else {
                    fs::create_symlink("/dev/zero", planted);
                }
                std::vector<json> records;
                EXPECT_TRUE(ends_soon(planted, [&] { records = reader.read(temp.path()); }));
                EXPECT_TRUE(records.empty());
                EXPECT_TRUE(fs::exists(fs::symlink_status(planted))) << "left where it was";
            }
        }
    }
}

// A line past MAX_JSON_LINE_BYTES (zero bytes after its start, so the file is sparse) is skipped
// without being held whole, counted and logged; the lines around it are read.
TEST(HostileJournal, ALineTooLongToHoldIsSkippedCountedAndTheRestRead) {
    TempFolder temp;
    ScopedEnv data_root("VARNIX_APP_DATA_DIR", temp.path().string());
    const fs::path journal = trade_journal_path(temp.path());
    const std::string first = json_line(submitted("s:1")) + "\n";
    write_bytes(journal, first + R"({"journal_event": "trade_submitted", "trade_id": "s:long", "pad": ")");
    fs::resize_file(journal, first.size() + MAX_JSON_LINE_BYTES + 1);
    std::ofstream(journal, std::ios::binary | std::ios::app) << "\"}\n" << json_line(submitted("s:2")) << "\n";

    OrdersLeftOpenLines skipped;
    const std::vector<json> open = find_orders_left_open(temp.path(), &skipped);
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open[0]["trade_id"], "s:1");
    EXPECT_EQ(open[1]["trade_id"], "s:2");
    EXPECT_EQ(skipped.too_long, 1u);
    EXPECT_EQ(skipped.unreadable, 0u);
    const auto logged = events_of("orders_left_open_lines_skipped");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["data"]["too_long_lines"], 1);

    EXPECT_EQ(read_trade_journal_entries(std::nullopt, temp.path()).size(), 2u);
    const auto long_lines = events_of("journal_long_lines_skipped");
    ASSERT_EQ(long_lines.size(), 2u) << "one for each read of the journal";
    EXPECT_EQ(long_lines[1]["data"]["skipped_lines"], 1);
    EXPECT_EQ(long_lines[1]["data"]["journal"], journal.string());
}

// One record of kSession whose line is 63 MiB: millions of values that a tree holds at many times
// their text's size.
std::string line_of_63_mib(const char* event, const char* timestamp) {
    constexpr std::size_t kLine = std::size_t{63} << 20;
    const std::string before = std::string("{\"journal_event\": \"") + event + "\", \"pad\": [";
    const std::string after = std::string("0], \"timestamp\": \"") + timestamp + "\", \"trade_session_id\": \"" + kSession + "\"}";
    std::string line = before;
    const std::size_t values = (kLine - before.size() - after.size() - 1) / 3;
    line.reserve(kLine);
    for (std::size_t k = 0; k < values; ++k) line += "0, ";
    line += after;
    return line + "\n";
}

// A session whose records are lines of 63 MiB: what a start reads of the journal
// (the session files' check, a session's running summary, the legacy import over it, the orders
// left open, retention)
// holds no record whole, so each runs in a fraction of what the records would take as trees.
TEST(HostileJournal, LinesOfTensOfMegabytesCostAStartNoMoreThanALine) {
    TempFolder temp;
    ScopedEnv data_root("VARNIX_APP_DATA_DIR", temp.path().string());
    const fs::path root = temp.path();
    const fs::path journal = trade_journal_path(root);
    fs::create_directories(journal.parent_path());
    {
        std::ofstream out(journal, std::ios::binary);
        out << json_line(boundary("session_started", {{"timestamp", "2026-01-01T00:00:00+00:00"}})) << "\n";
        for (int k = 0; k < 3; ++k) out << line_of_63_mib("cycle_completed", "2026-01-01T00:01:00+00:00");
        out << json_line(boundary("session_ended", {{"timestamp", "2026-01-01T00:02:00+00:00"}})) << "\n";
    }
    const fs::path legacy = temp / "old" / "trade_logs" / "trade_journal.jsonl";
    write_bytes(legacy, json_line(boundary("cycle_completed", {{"timestamp", "2026-01-01T00:01:30+00:00"}})) + "\n");

    const std::uint64_t room = std::uint64_t{768} << 20;  // three such records as trees take more
    const struct {
        const char* what;
        std::function<json()> read;
    } readers[] = {
        {"the session files' check",
         [&] {
             _forget_journal_index();
             const SessionFilesRepair repair = repair_session_files(root, 100);
             return json{{"sessions", repair.sessions}};
         }},
        {"a session's running summary",
         [&] {
             _forget_journal_index();
             return json{{"records", refresh_session_summary(kSession, root)["record_count"]}};
         }},
        {"the legacy import",
         [&] { return json{{"imported", migrate_legacy_trade_journals(root, std::vector<fs::path>{legacy})}}; }},
        {"the orders left open", [&] { return json{{"open", find_orders_left_open(root).size()}}; }},
        {"retention",
         [&] {
             const json report = run_developer_data_retention(root);
             return json{{"errors", report["errors"]}};
         }},
    };
    const json expected[] = {{{"sessions", 1}}, {{"records", 5}}, {{"imported", 1}}, {{"open", 0}},
                             {{"errors", json::array()}}};
    for (std::size_t k = 0; k < std::size(readers); ++k) {
        SCOPED_TRACE(readers[k].what);
        EXPECT_EQ(nlohmann::json(in_a_child(room, readers[k].read)), nlohmann::json(expected[k]));
    }
}

}  // namespace
}  // namespace varnix
