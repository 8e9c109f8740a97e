// What must hold after every run of a trading session on the fake platform, read from what the run
// left behind: the journal (Data/trade_journal.jsonl, every line), the session summary file
// (Data/trade_sessions.json), the session backups (Data/Backups) and the platform's ledger of every
// order it received. The checks report through GoogleTest and give the run's counts for its one
// summary line.
//
// Not thread-safe: the test thread reads and checks after the run.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/harness.hpp"
#include "tests/fake_platform/fake_platform_account.hpp"

namespace varnix::e2e {

using Json = nlohmann::ordered_json;

struct JournalLine {
    std::string text;
    std::optional<Json> record;  // nothing when the line is not a whole JSON object
};

struct RunFiles {
    std::vector<JournalLine> journal;
    Json summaries;  // the summary document, null when missing or unreadable
    std::vector<std::filesystem::path> backups;

    // The whole records in file order.
    std::vector<Json> records() const;
    // The whole records of that `journal_event`.
    std::vector<Json> events(const std::string& journal_event) const;
};

RunFiles read_run_files(const std::filesystem::path& storage_root);

// What a case allows: a killed browser or program may leave an order without its outcome, and
// a case that tears a line itself knows how many torn lines it made.
struct CaseShape {
    bool outcomes_required = true;
    int torn_lines_made = 0;
    // A case that sets the program's wall clock ahead by this much from some order on: that
    // order's and every later submission's time reads this much after its arrival.
    double program_clock_ahead_seconds = 0;
};

struct RunCounts {
    int placed = 0;      // ledger orders
    int journalled = 0;  // "trade_submitted" records with an order behind them
    int duplicates = 0;  // second records of one order, second orders of one intent
    int off_demo = 0;    // ledger orders whose page was not the target page, unnoticed by the program
    int off_demo_noticed = 0;  // ... journalled with that address as off the demo page, the last order
    int lost = 0;        // torn or unreadable journal lines beyond those the case made
    int unproven = 0;    // orders with neither a verified outcome nor a pause for the user
    int pauses = 0;      // orders left paused for reconciliation
};

// Every "must hold" check of the suite; failures are reported as test failures.
RunCounts check_every_case(const RunFiles& files, const std::vector<test::FakeOrder>& ledger,
                           const WindowProbe::Figures& windows, const CaseShape& shape = {});

// "run <label>: orders placed N, orders journalled N, duplicates N, ..." on standard output.
void print_summary_line(const std::string& label, const RunCounts& counts, const WindowProbe::Figures& windows);

// Per cycle, the cycle's own overhead as the journal's "cycle_completed" records carry it
// (`timings.total_loop_time`, `timings.wait_time`), and per session the time from its start to
// its first press; printed, not asserted.
void print_cycle_overheads(const std::string& label, const RunFiles& files);

// The broker balances the journal holds as read from the page (pre-trade, post-placement, latest,
// last and final reads, wherever a record nests them), each against what the account's balance can
// have been: from `starting_balance` less every stake to it plus every won profit, within 0.02.
struct BalanceReadings {
    std::vector<double> read;     // every reading found
    std::vector<double> misread;  // those outside the account's range (a misread decimal mark is 10x or more off)
};
BalanceReadings journalled_balance_readings(const RunFiles& files, double starting_balance,
                                            const std::vector<test::FakeOrder>& ledger);

// Seconds since the epoch of a UTC ISO 8601 text ("2026-01-02T03:04:05.123456+00:00").
std::optional<double> iso_seconds(const std::string& text);

}  // namespace varnix::e2e
