// Sessions whose books are threatened from outside the page: the data folder's disk fills while an
// order is open, and the program's wall clock runs five minutes ahead during one order. Judged
// against the platform's ledger as every session case is (session_checks.hpp).
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/e2e/road_test.hpp"
#include "tests/e2e/session_checks.hpp"
#include "tests/e2e/session_road.hpp"

namespace varnix::e2e {
namespace {

constexpr const char* JOURNAL_NOTICE = "Trade Records Not Saved (VNX-017)";

// The data folder on a disk of its own: a tmpfs over <root>/Data in the binary's private mount
// namespace (root or the namespace's own user may mount there), which the test fills to the last
// page and frees again.
class DataDisk {
public:
    explicit DataDisk(std::filesystem::path folder) : folder_(std::move(folder)) {
        std::filesystem::create_directories(folder_);
        if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64m,mode=0755") != 0) {
            error_ = std::strerror(errno);
        }
    }
    ~DataDisk() {
        if (error_.empty()) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    const std::string& error() const { return error_; }
    // No page left: the disk's size becomes what its files hold now (again while they grow).
    bool fill() {
        for (int attempt = 0; attempt < 50; ++attempt) {
            struct statvfs disk {};
            if (::statvfs(folder_.c_str(), &disk) != 0) return false;
            const unsigned long long used =
                static_cast<unsigned long long>(disk.f_blocks - disk.f_bfree) * disk.f_frsize;
            if (resize("size=" + std::to_string(used))) return true;
            std::this_thread::sleep_for(milliseconds(20));
        }
        return false;
    }
    bool free() { return resize("size=64m"); }

private:
    bool resize(const std::string& size) {
        return ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV, size.c_str()) == 0;
    }
    std::filesystem::path folder_;
    std::string error_;
};

const Json KELDA_LONG{{"TRADE_CAPITAL", "50"}, {"TARGET_PROFIT", "20"}, {"PAYOUT_ALERT_THRESHOLD", "80"},
                      {"TIME_PERIOD", "S3"}};

class JournalRoad : public SessionRoad {};

// The disk fills while the second order is open: its records cannot be written. No order follows,
// the user is told at once in the coded notice that names the data folder and the reason, the
// records wait in memory and reach the journal once the disk has room again, and the user's Stop
// ends the session with every order of the ledger journalled once with its proven outcome.
TEST_F(JournalRoad, ADiskThatFillsWithAnOrderOpenStopsNewOrdersAndKeepsItsRecords) {
    open_road("journal_DiskFullWithAnOrderOpen", KELDA, 0, KELDA_LONG);
    road->platform().account().script_outcomes({"win", "win", "win", "win", "win", "win", "win", "win"});
    const std::filesystem::path data = road->storage_root() / "Data";
    DataDisk disk(data);
    ASSERT_TRUE(disk.error().empty()) << "no disk of its own for the data folder: " << disk.error();
    ASSERT_NO_FATAL_FAILURE(reach_trading_window());
    ASSERT_NO_FATAL_FAILURE(press_start());

    bool filled = false;
    ASSERT_TRUE(wait_until(
        [&] {
            std::this_thread::sleep_for(milliseconds(100));
            answer_questions();
            const auto ledger = road->platform().account().ledger();
            if (ledger.size() >= 2 && !ledger.back().outcome) filled = disk.fill();
            return filled;
        },
        SESSION_LIMIT))
        << "no second order to fill the disk under; ledger " << road->platform().account().ledger_json().dump();
    screenshot(*road, road->x().find_window(plan_.title), label_ + "_disk_full");

    // Told at once: the notice shows while the order's records fail.
    const auto notice = road->x().wait_for_window(JOURNAL_NOTICE, seconds(30));
    ASSERT_TRUE(notice) << "no notice of the unwritten records; " << describe(road->events());
    std::this_thread::sleep_for(milliseconds(300));
    screenshot(*road, notice, label_ + "_notice");
    // No order after the failed record: the open one settles and nothing follows it.
    ASSERT_TRUE(wait_until(settled_after(2), seconds(60))) << road->platform().account().ledger_json().dump();
    EXPECT_EQ(road->platform().account().ledger().size(), 2u);
    EXPECT_EQ(logged("trade_journal_halt"), 1);
    EXPECT_GE(logged("trade_journal_write_failed"), 1);
    bool named = false;
    for (const Json& event : road->events()) {
        if (event.value("event_type", "") != "trade_journal_halt") continue;
        const Json& detail = event["data"];
        named = detail.value("data_folder", "") == data.string() && detail.value("reason", "") == "the disk is full";
    }
    EXPECT_TRUE(named) << "the halt does not name the data folder and the full disk; " << describe(road->events());
    EXPECT_LT(journal_count("cycle_completed"), 2) << "a record was written to a full disk";

    // Room again: the held records reach the journal, in order, without an order more.
    ASSERT_TRUE(disk.free());
    ASSERT_TRUE(wait_until([&] { return journal_count("cycle_completed") == 2; }, seconds(30)))
        << "the held records were not written once the disk had room; " << describe(road->events());
    EXPECT_GE(logged("trade_journal_held_records_written"), 1);
    EXPECT_EQ(road->platform().account().ledger().size(), 2u);

    // The user closes the notice and stops the session.
    ASSERT_TRUE(close_window(JOURNAL_NOTICE, seconds(5)));
    ASSERT_NO_FATAL_FAILURE(press_stop());
    std::this_thread::sleep_for(milliseconds(1500));
    answer_questions();
    const RunCounts counts = check();
    EXPECT_EQ(counts.placed, 2);
    EXPECT_EQ(counts.journalled, 2);
    EXPECT_EQ(counts.unproven, 0);
    EXPECT_EQ(logged("trade_journal_records_unwritten"), 0);
    // The held records were the order's own: its result is known, no order is left open.
    EXPECT_EQ(logged("trade_session_ended_with_open_orders"), 0);
    ASSERT_NO_FATAL_FAILURE(close_program());
}

// The program's wall clock moves five minutes ahead between the second order's submission and its
// result, and stays there (the page's clock true): every order counts in the summary as on the
// ledger; none is taken for a delayed result.
TEST_F(JournalRoad, AWallClockMovedFiveMinutesAheadDuringAnOrderChangesNoCount) {
    open_road("journal_WallClockAheadDuringAnOrder", KELDA, 0,
              Json{{"TRADE_CAPITAL", "50"}, {"TARGET_PROFIT", "2"}, {"PAYOUT_ALERT_THRESHOLD", "80"},
                   {"TIME_PERIOD", "S3"}});
    road->platform().account().script_outcomes({"win", "win", "win", "win", "win", "win", "win", "win"});
    const std::filesystem::path offset = road->work() / "wall_clock_offset";
    std::ofstream(offset) << "0";
    varnix = road->start_varnix("varnix", {{"VARNIX_TEST_WALL_CLOCK_OFFSET_FILE", offset.string()}});
    ASSERT_NO_FATAL_FAILURE(press_plan(*road, plan_.colour));
    ASSERT_TRUE(road->wait_for_event("startup_completed", BROWSER_LIMIT)) << describe(road->events());
    ASSERT_TRUE(road->x().wait_for_window(plan_.title, seconds(20))) << "no trading window";
    ASSERT_NO_FATAL_FAILURE(press_start());

    // Moved as soon as the second order's submission is journalled, before its expiry.
    ASSERT_TRUE(wait_until(
        [&] {
            std::this_thread::sleep_for(milliseconds(20));
            return journal_count("trade_submitted") >= 2;
        },
        SESSION_LIMIT))
        << describe(road->events());
    std::ofstream(offset) << "301";
    EXPECT_LT(journal_count("cycle_completed"), 2) << "the second result came before the clock moved";
    ASSERT_NO_FATAL_FAILURE(run_to_stop());
    EXPECT_GE(road->platform().account().ledger().size(), 3u);
    CaseShape shape;
    shape.program_clock_ahead_seconds = 301;
    check(shape);
    const auto files = read_run_files(road->storage_root());
    const auto ledger = road->platform().account().ledger();
    int wins = 0;
    for (const auto& order : ledger) wins += order.outcome == std::optional<std::string>("win");
    ASSERT_TRUE(files.summaries.is_object() && files.summaries.contains("sessions"));
    for (const auto& [session, summary] : files.summaries["sessions"].items()) {
        EXPECT_EQ(summary.value("delayed_result_count", -1), 0) << session;
        EXPECT_EQ(summary.value("wins", -1), wins) << session;
        EXPECT_EQ(summary.value("completed_trades", -1), static_cast<int>(ledger.size())) << session;
    }
    ASSERT_NO_FATAL_FAILURE(close_program());
}

}  // namespace
}  // namespace varnix::e2e
