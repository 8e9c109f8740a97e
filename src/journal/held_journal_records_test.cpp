/*
 * Drives the held-record queue through the real journal calls: appending, writing the held records
 * on their own, and probing whether the journal takes a record. The tests work in temporary
 * folders, and those that hold records use a local queue rather than the program's own. The usual
 * path is to refuse the journal with RefusedJournal, check what was thrown and held, call
 * restore(), and read the journal back from disk. The last test forks real processes to check how
 * leftover probe files are swept.
 */
#include "journal/held_journal_records.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/leftover_temporaries.hpp"
#include "foundation/test_scaffold.hpp"
#include "journal/journal_append.hpp"
#include "journal/journal_test_files.hpp"
#include "journal/session_files.hpp"

namespace varnix {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using journal_test::boundary;
using journal_test::read_bytes;
using journal_test::RefusedJournal;
using journal_test::window;
using testing_support::TempFolder;

// Day 20000 after the epoch is 2024-10-04, and the 12 extra hours make it noon, which is where the
// timestamps expected below come from.
const UtcTime kHeldNoon = UtcTime{std::chrono::hours(24 * 20000 + 12)};

// Gives the journal's lines in file order as "event@timestamp", so one comparison checks both the
// order and the moment of each record. A missing field reads as empty text instead of throwing.
std::vector<std::string> journalled_events(const fs::path& root) {
    std::vector<std::string> events;
    for (const auto& line : _read_json_lines(trade_journal_path(root))) {
        events.push_back(line.record.value("journal_event", "") + "@" + line.record.value("timestamp", ""));
    }
    return events;
}

// Fixes the clock at noon plus `minute`, so a record written late can be told from one stamped
// late. The options point to `held`, which must outlive them.
JournalAppendOptions held_options(const fs::path& root, HeldJournalRecords& held, int minute) {
    JournalAppendOptions options;
    options.storage_root = root;
    options.held = &held;
    options.clock = [minute] { return kHeldNoon + std::chrono::minutes(minute); };
    return options;
}

TEST(HeldJournalRecords, ReasonsAreTheUsersWords) {
    const struct {
        int error;
        const char* reason;
    } cases[] = {{ENOSPC, "the disk is full"},          {EDQUOT, "the disk is full"},
                 {EACCES, "the folder is not writable"}, {EPERM, "the folder is not writable"},
                 {EROFS, "the folder is not writable"},  {EISDIR, "the folder is not writable"}};
    for (const auto& c : cases) {
        EXPECT_EQ(storage_failure_reason(std::error_code(c.error, std::generic_category())), c.reason) << c.error;
    }
    // EIO is in neither group of known errors, so the system's own text must come through
    // unchanged.
    const std::error_code io(EIO, std::generic_category());
    EXPECT_EQ(storage_failure_reason(io), io.message());
}

// A record the folder refuses is held with its own moment; later records wait behind it, and all
// go to the journal in their order, with their own timestamps, once it takes writes again.
TEST(HeldJournalRecords, RefusedRecordsWaitInOrderAndGoFirstOnceTheFolderTakesWrites) {
    TempFolder temp;
    HeldJournalRecords held;
    // Written before the refusal starts, so the journal already has a record that the held ones
    // must follow.
    append_trade_journal_entry(boundary("session_started"), window(), held_options(temp.path(), held, 0));
    RefusedJournal refused(temp.path());
    for (int minute : {1, 2}) {
        try {
            append_trade_journal_entry(boundary(minute == 1 ? "trade_submitted" : "cycle_completed"), window(),
                                       held_options(temp.path(), held, minute));
            // Without this line an append that wrongly succeeded would skip the handler and its
            // checks, and the test would pass.
            ADD_FAILURE() << "a refused journal took a record";
        } catch (const JournalWriteFailed& failed) {
            EXPECT_TRUE(failed.held());
            EXPECT_EQ(failed.held_record().value("journal_event", ""),
                      minute == 1 ? "trade_submitted" : "cycle_completed");
            // The count includes the record just refused: 1 after minute 1, and 2 after minute 2,
            // when the second joins the first.
            EXPECT_EQ(failed.held_count(), static_cast<std::size_t>(minute));
            EXPECT_FALSE(failed.trouble().reason.empty());
            EXPECT_EQ(failed.trouble().path, trade_journal_path(temp.path()));
        }
    }
    EXPECT_EQ(held.size(), 2u);
    // These records give neither a trade_id nor a cycle_index, so each description ends after
    // "cycle " with nothing behind it.
    EXPECT_EQ(held.describe(), json::array({"trade_submitted cycle ", "cycle_completed cycle "}));
    refused.restore();
    json diagnostics = json::object();
    JournalAppendOptions options = held_options(temp.path(), held, 3);
    options.maintenance_diagnostics = &diagnostics;
    // This one append writes three lines: the two held records and then its own.
    append_trade_journal_entry(boundary("session_ended", {{"should_stop", true}, {"action", "break"}}), window(),
                               options);
    EXPECT_TRUE(held.empty());
    // Counts the held records alone, not the new one that pushed them out.
    EXPECT_EQ(diagnostics["held_records_written"], 2);
    // The middle two keep minutes 1 and 2, although they reached the file during the append of
    // minute 3.
    EXPECT_EQ(journalled_events(temp.path()),
              (std::vector<std::string>{"session_started@2024-10-04T12:00:00+00:00",
                                        "trade_submitted@2024-10-04T12:01:00+00:00",
                                        "cycle_completed@2024-10-04T12:02:00+00:00",
                                        "session_ended@2024-10-04T12:03:00+00:00"}));
    const json document = json::parse(read_bytes(session_summary_path(temp.path())));
    // One record before the refusal, two held and one new make 4, so the summary must count the
    // held ones too.
    EXPECT_EQ(document["sessions"][journal_test::kSession]["record_count"], 4);
}

// Written on their own (the halted session's retries): in order, then the session's summary.
TEST(HeldJournalRecords, WrittenOnTheirOwnWhenTheFolderTakesThemAndKeptWhileItDoesNot) {
    TempFolder temp;
    HeldJournalRecords held;
    append_trade_journal_entry(boundary("session_started"), window(), held_options(temp.path(), held, 0));
    RefusedJournal refused(temp.path());
    EXPECT_THROW(append_trade_journal_entry(boundary("cycle_completed"), window(), held_options(temp.path(), held, 1)),
                 JournalWriteFailed);
    // A retry that fails must neither drop the record nor hold it a second time, hence the size of
    // 1 checked next.
    EXPECT_THROW(write_held_journal_records(held_options(temp.path(), held, 2)), JournalWriteFailed);
    EXPECT_EQ(held.size(), 1u);
    refused.restore();
    // Returns how many held records it wrote. The second call finds the queue empty and gives 0
    // without throwing, so a caller may repeat it freely.
    EXPECT_EQ(write_held_journal_records(held_options(temp.path(), held, 2)), 1u);
    EXPECT_TRUE(held.empty());
    EXPECT_EQ(write_held_journal_records(held_options(temp.path(), held, 2)), 0u);
    EXPECT_EQ(journalled_events(temp.path()).size(), 2u);
    const json document = json::parse(read_bytes(session_summary_path(temp.path())));
    EXPECT_EQ(document["sessions"][journal_test::kSession]["record_count"], 2);
}

// A session start the journal refuses starts no session: it is not kept, behind held records or alone.
TEST(HeldJournalRecords, ARefusedSessionStartIsNotKept) {
    TempFolder temp;
    HeldJournalRecords held;
    append_trade_journal_entry(boundary("session_started"), window(), held_options(temp.path(), held, 0));
    RefusedJournal refused(temp.path());
    JournalAppendOptions start = held_options(temp.path(), held, 1);
    // Asks that a refused record be left out of the queue; the failure is still thrown, but with
    // held() false.
    start.keep_refused = false;
    for (int round = 0; round < 2; ++round) {
        try {
            append_trade_journal_entry(boundary("session_started"), window(), start);
            ADD_FAILURE() << "a refused journal took a record";
        } catch (const JournalWriteFailed& failed) {
            EXPECT_FALSE(failed.held());
        }
        // Round 0 starts with an empty queue and must leave it at 0. The cycle_completed held
        // below makes it 1, and the start refused in round 1 must leave it at 1.
        EXPECT_EQ(held.size(), static_cast<std::size_t>(round));
        // A held record ahead of the next start.
        if (round == 0) {
            EXPECT_THROW(append_trade_journal_entry(boundary("cycle_completed"), window(),
                                                    held_options(temp.path(), held, 2)),
                         JournalWriteFailed);
        }
    }
    refused.restore();
    // Only the cycle_completed was held, so one record is written. With the first session_started
    // the journal then has 2 lines, and neither refused start is among them.
    EXPECT_EQ(write_held_journal_records(held_options(temp.path(), held, 3)), 1u);
    EXPECT_EQ(journalled_events(temp.path()).size(), 2u);
}

// Without a queue a refused append only raises, as before: nothing is kept.
TEST(HeldJournalRecords, WithoutAQueueAFailureOnlyRaises) {
    TempFolder temp;
    RefusedJournal refused(temp.path());
    // `held` is left unset here, unlike in held_options(), so the append has no queue to use.
    JournalAppendOptions options;
    options.storage_root = temp.path();
    try {
        append_trade_journal_entry(boundary("cycle_completed"), window(), options);
        ADD_FAILURE() << "a refused journal took a record";
    } catch (const JournalWriteFailed&) {
        // This handler stands before the one for std::system_error so that the two outcomes stay
        // apart: a JournalWriteFailed fails the test, while a plain system error is the expected
        // end.
        ADD_FAILURE() << "a failure without a queue reported a held record";
    } catch (const std::system_error&) {
    }
}

// The probe before a press: a journal that opens for appending and a folder that takes a record's
// size; nothing is left behind; held records go first.
TEST(HeldJournalRecords, TheProbeBeforeAPressTellsWhetherTheJournalTakesARecord) {
    TempFolder temp;
    HeldJournalRecords held;
    JournalAppendOptions options = held_options(temp.path(), held, 0);
    // Run before anything is appended, so the probe must also cope with a folder that has no
    // journal yet.
    EXPECT_NO_THROW(prove_trade_journal_writable(options));
    const fs::path data = trade_journal_path(temp.path()).parent_path();
    for (const auto& entry : fs::directory_iterator(data)) {
        // The journal itself may exist after the probe, even with no record in it; another name
        // would be a leftover.
        EXPECT_EQ(entry.path().filename(), "trade_journal.jsonl") << "the probe left " << entry.path();
    }
    append_trade_journal_entry(boundary("session_started"), window(), options);
    RefusedJournal refused(temp.path());
    try {
        prove_trade_journal_writable(options);
        ADD_FAILURE() << "the probe took a refused journal as writable";
    } catch (const JournalWriteFailed& failed) {
        // A probe carries no record of its own, so its failure reports none as held.
        EXPECT_FALSE(failed.held());
        EXPECT_EQ(failed.trouble().reason, "the folder is not writable");
    }
    EXPECT_THROW(append_trade_journal_entry(boundary("cycle_completed"), window(), held_options(temp.path(), held, 1)),
                 JournalWriteFailed);
    // Now a record is waiting as well, and the probe must still fail while the folder refuses
    // writes.
    EXPECT_THROW(prove_trade_journal_writable(options), JournalWriteFailed);
    refused.restore();
    // This probe also writes the waiting record, which is why the queue is empty afterwards and
    // the journal has 2 lines: the session_started and the cycle_completed.
    EXPECT_NO_THROW(prove_trade_journal_writable(options));
    EXPECT_TRUE(held.empty());
    EXPECT_EQ(journalled_events(temp.path()).size(), 2u);

    // A FIFO at the journal's name takes no record, and the probe does not wait on it.
    TempFolder other;
    const fs::path fifo = trade_journal_path(other.path());
    // mkfifo does not create missing folders, so the parent has to exist first.
    fs::create_directories(fifo.parent_path());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    JournalAppendOptions on_fifo;
    on_fifo.storage_root = other.path();
    // Opening a FIFO for writing normally blocks until a reader comes, and there is none here, so
    // a blocking open would hang the test instead of failing it.
    EXPECT_THROW(prove_trade_journal_writable(on_fifo), JournalWriteFailed);
    EXPECT_THROW(append_trade_journal_entry(boundary("session_started"), window(), on_fifo), std::system_error);
    // The refused calls must not have replaced the FIFO with a regular file.
    EXPECT_TRUE(fs::is_fifo(fifo));
}

// Lists the names in `folder` that begin with the probe's prefix, whichever process they belong
// to. The folder must exist, or the iterator throws.
std::vector<std::string> probe_files(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(TRADE_JOURNAL_PROBE_NAME)) names.push_back(name);
    }
    return names;
}

// Probes killed in the middle leave their files; the next start's sweep removes those of the dead
// writers (the first serial, 0, included) and no other, and a leftover under this process's own id
// never makes the journal look unwritable.
TEST(HeldJournalRecords, AKilledProbesFileIsSweptAtTheNextStart) {
    TempFolder temp;
    const fs::path root = temp / "Varnix";
    JournalAppendOptions options;
    options.storage_root = root;
    // A complete first probe creates the data folder, which probe_files() needs from the first
    // check of the loop on.
    prove_trade_journal_writable(options);
    const fs::path data = trade_journal_path(root).parent_path();
    // Whether a kill lands inside a probe is a matter of timing, so the loop goes on until three
    // files are left or 400 children have been tried.
    for (int kill_number = 0; kill_number < 400 && probe_files(data).size() < 3; ++kill_number) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child never leaves this loop, so it cannot run on into the rest of the test;
            // SIGKILL ends it.
            for (;;) prove_trade_journal_writable(options);
        }
        // The wait grows in steps of 97 microseconds from 200 to 3983 (200 + 97 * 39) and then
        // starts over, which spreads the kills over different points of the probe.
        std::this_thread::sleep_for(std::chrono::microseconds(200 + 97 * (kill_number % 40)));
        ::kill(child, SIGKILL);
        int status = 0;
        // Reaping matters: a killed child that is not waited for keeps its process id as a zombie,
        // and could still look alive to the sweep.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
    }
    const std::vector<std::string> left = probe_files(data);
    // With no leftover from a dead process, the sweep's count below would be checked against 0 and
    // show nothing.
    ASSERT_FALSE(left.empty()) << "no kill landed inside a probe: the test proves nothing";

    // A leftover of a run that had this process's id, and a living writer's probe.
    const std::string own = std::to_string(::getpid());
    // Takes the serials 0 to 63 under this process's id, so the next probe may meet names that
    // already exist and must still succeed.
    for (int serial = 0; serial < 64; ++serial) {
        testing_support::write_file(data / (std::string(TRADE_JOURNAL_PROBE_NAME) + "." + own + "-" +
                                            std::to_string(serial) + ".tmp"), "");
    }
    EXPECT_NO_THROW(prove_trade_journal_writable(options));
    const pid_t living = ::fork();
    ASSERT_GE(living, 0);
    if (living == 0) {
        // pause() returns after a handled signal, so the loop keeps the child, and with it its
        // process id, alive until the kill at the end.
        for (;;) ::pause();
    }
    const fs::path living_probe = data / (std::string(TRADE_JOURNAL_PROBE_NAME) + "." + std::to_string(living) + "-0.tmp");
    testing_support::write_file(living_probe, "\n");
    // Close to a probe's name, but with the serial written as 00; the sweep must leave such a file
    // alone.
    const fs::path users = data / (std::string(TRADE_JOURNAL_PROBE_NAME) + ".42-00.tmp");
    testing_support::write_file(users, "\n");

    // The exact count shows that the killed children's files went and that none of the files added
    // since was counted with them.
    EXPECT_EQ(remove_leftover_temporaries(root), left.size());
    EXPECT_TRUE(fs::exists(living_probe));
    EXPECT_TRUE(fs::exists(users));
    std::size_t own_left = 0;
    // Each comparison adds 0 or 1, so the sum is the number of names carrying this process's id;
    // all 64 must remain.
    for (const std::string& name : probe_files(data)) own_left += name.find("." + own + "-") != std::string::npos;
    EXPECT_EQ(own_left, 64u) << "this process's own probes may be in the middle of their write";
    ::kill(living, SIGKILL);
    // Reaps the paused child after its kill, so the test leaves no zombie behind.
    int status = 0;
    ::waitpid(living, &status, 0);
}

}  // namespace
}  // namespace varnix
