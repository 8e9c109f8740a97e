/*
 * Appends records to journals in temporary folders and reads the files back, so the returned
 * record and the diagnostics are checked against the journal, the summary document and the backups
 * on disk. Where a case needs lines without upkeep beside maintained ones, it copies its options
 * and turns perform_maintenance off in the copy. The observer, the journal lock and the journal
 * index belong to the process, not to a folder: the case that sets an observer removes it again,
 * and _forget_journal_index() plays the part of a new process. The crash case forks real writer
 * processes and kills them, so it needs POSIX.
 */
#include "journal/journal_append.hpp"
#include "journal/journal_record.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <set>
#include <sstream>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/test_scaffold.hpp"
#include "journal/journal_test_files.hpp"
#include "journal/session_files.hpp"
#include "journal/session_summary.hpp"

namespace varnix {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::TempFolder;
using journal_test::read_bytes;
using journal_test::write_bytes;

using journal_test::boundary;
using journal_test::kSession;
using journal_test::window;

// The root folder does not exist beforehand, so this append has to make the folders as well as the
// file.
TEST(JournalAppend, DeferredFirstAppendCreatesTheJournalWithOneLine) {
    TempFolder temp;
    // A key of the caller's own, to show that the append adds its keys to the object instead of
    // replacing it.
    json diagnostics = {{"caller_key", 1}};
    JournalAppendOptions options;
    options.storage_root = temp / "root";
    options.perform_maintenance = false;
    options.maintenance_diagnostics = &diagnostics;
    const json record = append_trade_journal_entry(boundary("trade_submitted"), window(), options);

    const auto lines = _read_json_lines(trade_journal_path(temp / "root"));
    ASSERT_EQ(lines.size(), 1u);
    // Compared as plain nlohmann::json, whose objects are sorted by key; two ordered_json objects
    // with the same members in a different order would count as unequal.
    EXPECT_EQ(nlohmann::json(lines[0].record), nlohmann::json(record));
    EXPECT_EQ(record.size(), TRADE_JOURNAL_ENTRY_KEY_COUNT);
    EXPECT_EQ(diagnostics["caller_key"], 1);
    EXPECT_EQ(diagnostics["maintenance_deferred"], true);
    // An exact comparison of doubles: both keys must carry the same measurement, not two taken
    // close together.
    EXPECT_EQ(diagnostics["append_duration_seconds"], diagnostics["durable_append_duration_seconds"]);
    for (const char* key : {"append_duration_seconds", "maintenance_duration_seconds", "total_duration_seconds"}) {
        EXPECT_GE(diagnostics[key].get<double>(), 0.0) << key;
    }
    EXPECT_EQ(diagnostics["storage_root"], (temp / "root").string());
    EXPECT_TRUE(diagnostics["append_completed_at"].is_string());
    // The summary document belongs to the maintenance, so a deferred append must leave none
    // behind.
    EXPECT_FALSE(fs::exists(session_summary_path(temp / "root")));
}

// Root and legacy paths are filled in beside the explicit path, which has to win over both.
TEST(JournalAppend, ExplicitPathRunsNoMaintenanceAndOtherDiagnosticsAreIgnored) {
    TempFolder temp;
    const fs::path legacy = temp / "old" / "trade_logs" / "trade_journal.jsonl";
    // A line an import could take, so the absent root folder below shows that the import did not
    // run, not that it found nothing.
    write_bytes(legacy, "{\"timestamp\": \"t\", \"trade_session_id\": \"" + kSession + "\"}\n");
    json diagnostics = json::object();
    JournalAppendOptions options;
    options.path = temp / "elsewhere.jsonl";
    options.storage_root = temp / "root";
    options.legacy_paths = std::vector<fs::path>{legacy};
    options.maintenance_diagnostics = &diagnostics;
    // An ended session is the case in which a maintained append would also write a backup.
    append_trade_journal_entry(boundary("session_ended", {{"should_stop", true}}), window(), options);
    EXPECT_EQ(_read_json_lines(temp / "elsewhere.jsonl").size(), 1u);
    EXPECT_TRUE(diagnostics["storage_root"].is_null());
    // perform_maintenance kept its default of true, so the append does not count as deferred
    // although an explicit path runs no maintenance.
    EXPECT_EQ(diagnostics["maintenance_deferred"], false);
    EXPECT_FALSE(fs::exists(temp / "root"));

    // Null and an array stand for pointers that lead to something other than an object. The copy
    // in `before` is needed because the append holds a pointer to `ignored` itself.
    for (json ignored : {json(nullptr), json::array()}) {
        options.maintenance_diagnostics = &ignored;
        const json before = ignored;
        EXPECT_EQ(append_trade_journal_entry(boundary("cycle_completed"), window(), options).size(),
                  TRADE_JOURNAL_ENTRY_KEY_COUNT);
        EXPECT_EQ(ignored, before);
    }
}

TEST(JournalAppend, MaintainedRecordsImportRefreshAndBackUpACompleteSession) {
    TempFolder temp;
    const fs::path legacy = temp / "old" / "trade_logs" / "trade_journal.jsonl";
    // The second line holds the byte 0xff, which is not valid UTF-8, so only the first line can be
    // imported.
    write_bytes(legacy, "{\"timestamp\": \"2000-01-01T00:00:00+00:00\", \"trade_session_id\": \"other\"}\n"
                        "{\"bad\": \"\xff\", \"timestamp\": \"t\"}\n");
    json diagnostics = json::object();
    JournalAppendOptions options;
    options.storage_root = temp.path();
    options.legacy_paths = std::vector<fs::path>{legacy};
    options.maintenance_diagnostics = &diagnostics;
    append_trade_journal_entry(boundary("session_started"), window(), options);
    EXPECT_FALSE(fs::exists(temp / "Data" / "Backups"));  // not complete yet
    append_trade_journal_entry(boundary("session_ended", {{"should_stop", true}, {"action", "break"}}), window(),
                               options);
    // A legacy line that cannot be read is passed over; it does not count as a failed import.
    EXPECT_FALSE(diagnostics.contains("legacy_import_error")) << diagnostics.dump();
    // One imported line plus the two appended here.
    EXPECT_EQ(_read_json_lines(trade_journal_path(temp.path())).size(), 3u);
    const json document = json::parse(read_bytes(session_summary_path(temp.path())));
    // The imported line counts for its own session, so the import reaches the summary document as
    // well as the journal.
    EXPECT_EQ(document["sessions"][kSession]["record_count"], 2);
    EXPECT_EQ(document["sessions"]["other"]["record_count"], 1);
    const json backup = json::parse(read_bytes(temp / "Data" / "Backups" / ("session-" + kSession + ".json")));
    EXPECT_EQ(backup["records"].size(), 2u);
    EXPECT_EQ(backup["summary"]["is_complete"], true);
}

// The backup the append writes from its own refresh is the one a backup rebuilt from the file
// gives, byte for byte, for a session backed up at its end and again by a later record.
TEST(JournalAppend, BackupFromTheAppendsRefreshEqualsOneRebuiltFromTheJournal) {
    TempFolder temp;
    // One fixed moment for all records, summaries and backups; with a running clock the times in
    // the files could differ and a byte comparison would mean nothing.
    const UtcTime at{std::chrono::sys_days{std::chrono::year{2024} / 3 / 5}};
    JournalAppendOptions options;
    options.storage_root = temp.path();
    // An empty list, unlike an unset one, names no legacy file at all, so the import has nothing
    // to add to the counts below.
    options.legacy_paths = std::vector<fs::path>{};
    options.clock = [at] { return at; };
    const fs::path backup = temp / "Data" / "Backups" / ("session-" + kSession + ".json");
    append_trade_journal_entry(boundary("session_started"), window(), options);
    JournalAppendOptions deferred = options;
    deferred.perform_maintenance = false;
    append_trade_journal_entry(boundary("trade_submitted", {{"trade_id", kSession + ":1"}}), window(), deferred);
    // A record of a second session between those of the first, so that a backup taking every
    // journal line would be noticed.
    append_trade_journal_entry(boundary("session_started", {{"trade_session_id", "fedcba9876543210fedcba9876543210"}}),
                               window(), options);
    // Round one ends the session: the journal then has 4 lines and the backup 3 records. Round two
    // adds a late record to the complete session, giving 5 lines and 4 records, so the backup has
    // to be written again.
    for (const json& last : {boundary("session_ended", {{"should_stop", true}, {"action", "break"}}),
                             boundary("cycle_completed", {{"trade_id", kSession + ":1"}, {"outcome", "win"}})}) {
        append_trade_journal_entry(last, window(), options);
        const std::string from_append = read_bytes(backup);
        const std::string document_from_append = read_bytes(session_summary_path(temp.path()));
        // The rebuild writes to the same path, which is why the append's bytes were read into
        // strings first.
        ASSERT_EQ(backup_trade_session(kSession, temp.path(), options.clock), backup);
        EXPECT_EQ(read_bytes(backup), from_append);
        EXPECT_EQ(read_bytes(session_summary_path(temp.path())), document_from_append);
        const json written = json::parse(from_append);
        // Every line but the one of the second session.
        EXPECT_EQ(written["records"].size(), _read_json_lines(trade_journal_path(temp.path())).size() - 1);
        EXPECT_EQ(nlohmann::json(written["summary"]),
                  nlohmann::json(json::parse(document_from_append)["sessions"][kSession]));
    }
}

// The observer sees the moments of each append in order, under the journal lock: the line is in
// the journal when the append reports it durable, the summary document follows, and the backup only
// once the session is complete. A deferred append reports the durable write alone.
TEST(JournalAppend, ObserverSeesTheDurableWriteBeforeTheMaintenance) {
    TempFolder temp;
    // What is on disk has to be sampled inside the callback: once the append returns, its later
    // steps have run too and the order can no longer be seen.
    struct Seen {
        JournalAppendMoment moment;
        std::string event;
        std::size_t journal_lines;
        bool document;
        bool backup;
        bool lock_held_elsewhere;
    };
    std::vector<Seen> seen;
    const fs::path backup = temp / "Data" / "Backups" / ("session-" + kSession + ".json");
    set_journal_append_observer([&](JournalAppendMoment moment, const json& record) {
        bool elsewhere = false;
        // The lock is tried from another thread because the calling one already holds it: there
        // try_lock would be undefined for a plain mutex and would succeed for a recursive one. The
        // join makes the result readable before it is stored.
        std::thread([&] {
            elsewhere = !_journal_lock.try_lock();
            // A try that succeeded has taken the lock, so it must be given back before the helper
            // thread ends.
            if (!elsewhere) _journal_lock.unlock();
        }).join();
        seen.push_back({moment, record.value("journal_event", ""),
                        _read_json_lines(trade_journal_path(temp.path())).size(),
                        fs::exists(session_summary_path(temp.path())), fs::exists(backup), elsewhere});
    });
    JournalAppendOptions options;
    options.storage_root = temp.path();
    options.legacy_paths = std::vector<fs::path>{};
    JournalAppendOptions deferred = options;
    deferred.perform_maintenance = false;
    append_trade_journal_entry(boundary("trade_submitted"), window(), deferred);
    append_trade_journal_entry(boundary("session_started"), window(), options);
    append_trade_journal_entry(boundary("session_ended", {{"should_stop", true}, {"action", "break"}}), window(),
                               options);
    // The observer refers to locals of this test, so it must be gone before they are. The append
    // that follows must leave `seen` as it is, which the size check below covers.
    set_journal_append_observer({});
    append_trade_journal_entry(boundary("cycle_completed"), window(), options);

    using M = JournalAppendMoment;
    // One moment for the deferred append, two for the start and three for the end of the session.
    // The document is already there when session_ended turns durable because the append before it
    // wrote one; the backup appears only in the last row.
    const struct {
        M moment;
        const char* event;
        std::size_t journal_lines;
        bool document;
        bool backup;
    } expected[] = {
        {M::durable, "trade_submitted", 1, false, false},
        {M::durable, "session_started", 2, false, false},
        {M::summary_refreshed, "session_started", 2, true, false},
        {M::durable, "session_ended", 3, true, false},
        {M::summary_refreshed, "session_ended", 3, true, false},
        {M::session_backup_written, "session_ended", 3, true, true},
    };
    // An assertion that stops the test, since the loop indexes both lists by the same number.
    ASSERT_EQ(seen.size(), std::size(expected));
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].moment, expected[i].moment);
        EXPECT_EQ(seen[i].event, expected[i].event);
        EXPECT_EQ(seen[i].journal_lines, expected[i].journal_lines);
        EXPECT_EQ(seen[i].document, expected[i].document);
        EXPECT_EQ(seen[i].backup, expected[i].backup);
        EXPECT_TRUE(seen[i].lock_held_elsewhere);
    }
}

TEST(JournalAppend, MaintenanceFailuresAfterTheWriteAreReportedNotRaised) {
    TempFolder temp;
    journal_test::write_unreadable_retention_archive(temp.path());  // the import cannot tell what retention moved
    // With a plain file in the folder's place, no backup can be written below it.
    write_bytes(temp / "Data" / "Backups", "a file where the folder belongs");
    const fs::path legacy = temp / "old" / "trade_logs" / "trade_journal.jsonl";
    write_bytes(legacy, "{\"timestamp\": \"t\", \"n\": 1}\n");
    json diagnostics = json::object();
    JournalAppendOptions options;
    options.storage_root = temp.path();
    options.legacy_paths = std::vector<fs::path>{legacy};
    options.maintenance_diagnostics = &diagnostics;
    const json record =
        append_trade_journal_entry(boundary("session_ended", {{"should_stop", true}}), window(), options);
    EXPECT_EQ(record["trade_session_id"], kSession);
    EXPECT_EQ(diagnostics["legacy_import_error"]["error_type"], "filesystem_error");
    // The refresh stands between the two failing steps and still succeeds: one failed step does
    // not stop the next.
    EXPECT_FALSE(diagnostics.contains("summary_refresh_error"));
    EXPECT_EQ(diagnostics["session_backup_error"]["error_type"], "filesystem_error");
    EXPECT_TRUE(diagnostics["total_duration_seconds"].is_number());
    const auto lines = _read_json_lines(trade_journal_path(temp.path()));
    // At least one, not exactly one: how many legacy lines got in despite the import's error is
    // left open here.
    ASSERT_GE(lines.size(), 1u);
    // The new record is the first line because it is written before the import starts.
    EXPECT_EQ(lines[0].record["journal_event"], "session_ended");
    EXPECT_EQ(json::parse(read_bytes(session_summary_path(temp.path())))["sessions"][kSession]["is_complete"], true);

    // A session id that is not of the program's form gets no backup, and says so.
    json foreign = json::object();
    options.maintenance_diagnostics = &foreign;
    // With the blocking file removed, the error that follows can only come from the session id.
    fs::remove(temp / "Data" / "Backups");
    append_trade_journal_entry(boundary("session_ended", {{"trade_session_id", "../x"}, {"should_stop", true}}),
                               window(), options);
    EXPECT_EQ(foreign["session_backup_error"]["error_type"], "invalid_argument");
    EXPECT_FALSE(fs::exists(temp / "Data" / "x.json"));
    // The id is refused before the backup folder is made, so not even an empty folder remains.
    EXPECT_FALSE(fs::exists(temp / "Data" / "Backups"));
}

TEST(JournalAppend, FailedDurableWriteRaisesAndLeavesTheDiagnostics) {
    TempFolder temp;
    fs::create_directories(trade_journal_path(temp.path()));  // the journal cannot be opened as a file
    json diagnostics = {{"kept", true}};
    JournalAppendOptions options;
    options.storage_root = temp.path();
    options.maintenance_diagnostics = &diagnostics;
    EXPECT_ANY_THROW(append_trade_journal_entry(boundary("cycle_completed"), window(), options));
    // The whole object is compared, so a single added key would show.
    EXPECT_EQ(diagnostics, json({{"kept", true}}));
    // A cycle that is not an object is refused by the builder, before the journal is opened, and
    // with a type of its own.
    EXPECT_THROW(append_trade_journal_entry(json::array(), window(), options), std::invalid_argument);
}

TEST(JournalAppend, AppendAfterATornLineIsWhole) {
    TempFolder temp;
    // The fragment has no newline at its end. A record written straight after it would share its
    // line, and both would be unreadable.
    write_bytes(trade_journal_path(temp.path()), "{\"trade_session_id\": \"a\"}\n{\"torn\": tr");
    JournalAppendOptions options;
    options.storage_root = temp.path();
    options.perform_maintenance = false;
    append_trade_journal_entry(boundary("cycle_completed"), window(), options);
    const auto lines = _read_json_lines(trade_journal_path(temp.path()));
    // The whole line from before and the new record; the reader passes over the fragment between
    // them.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].record["journal_event"], "cycle_completed");
}

TEST(JournalAppend, TwoThreadsAppendWholeLines) {
    TempFolder temp;
    JournalAppendOptions options;
    options.storage_root = temp.path();
    options.perform_maintenance = false;
    // Both threads share one options object, which the appends only read; the diagnostics pointer
    // stays null, so there is no shared object to write to.
    const auto writer = [&](int thread) {
        for (int i = 0; i < 1000; ++i) {
            // Thread 0 uses the indexes 0 to 999 and thread 1 uses 1000 to 1999, so each record
            // can be told apart.
            append_trade_journal_entry(boundary("cycle_completed", {{"cycle_index", thread * 1000 + i}}), window(),
                                       options);
        }
    };
    std::thread first(writer, 0);
    std::thread second(writer, 1);
    first.join();
    second.join();
    const std::string bytes = read_bytes(trade_journal_path(temp.path()));
    // Counted in the raw bytes, because the reader passes over broken lines: 2000 newlines and
    // 2000 readable lines together mean that no line was split or glued.
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 2000);
    const auto lines = _read_json_lines(trade_journal_path(temp.path()));
    ASSERT_EQ(lines.size(), 2000u);
    // With exactly 2000 lines, all 2000 marks set means that each index was stored once, none lost
    // and none doubled.
    std::vector<bool> seen(2000, false);
    for (const auto& line : lines) seen[line.record["cycle_index"].get<std::size_t>()] = true;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 2000);
}

// A writer process killed at random moments, many times over one journal; every third time the
// journal is also cut inside a line, as a crash in the middle of a write would leave it.
TEST(JournalAppendCrash, KilledWritersLoseNoAcknowledgedRecordAndNeverGlueToATornLine) {
    TempFolder temp;
    const fs::path journal = trade_journal_path(temp.path());
    window();  // built before the fork
    // The indexes a child reported through the pipe, each sent only after its append had returned.
    std::set<int> acknowledged;
    // The fixed seed repeats the delays from run to run; where in an append the kill lands still
    // depends on timing.
    std::mt19937 random(20240305);
    constexpr int kKills = 12;
    int first = 0;
    for (int kill_number = 0; kill_number < kKills; ++kill_number) {
        // The child reports through this pipe. The parent must close its own copy of the write
        // end, or the reading loop after the kill would wait forever instead of meeting the end of
        // the data.
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // The parent does not append in this test, so each child has to work from the journal as
        // the child before it left it on disk.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            JournalAppendOptions options;
            options.storage_root = temp.path();
            options.perform_maintenance = false;
            // The loop has no end of its own: the child leaves by the kill, or through _exit when
            // the pipe fails.
            for (int i = first;; ++i) {
                append_trade_journal_entry(boundary("cycle_completed", {{"cycle_index", i}}), window(), options);
                // The index goes out after the append, so a reported record is one the append
                // called durable. So small a pipe write is not split, and _exit keeps the copied
                // process from running the test program's own exit handlers.
                if (::write(fds[1], &i, sizeof i) != static_cast<ssize_t>(sizeof i)) ::_exit(1);
            }
        }
        ::close(fds[1]);
        // Killed at a random moment once it has acknowledged its first record.
        int value = 0;
        // Waits until the first append is acknowledged, so the kill comes after at least one whole
        // record of this round.
        if (::read(fds[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value)) acknowledged.insert(value);
        ::usleep(static_cast<useconds_t>(random() % 60000));
        ::kill(child, SIGKILL);
        // Once the child is reaped nothing more can enter the pipe, while the indexes already in
        // it stay readable for the loop below.
        int status = 0;
        ::waitpid(child, &status, 0);
        while (::read(fds[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value)) acknowledged.insert(value);
        ::close(fds[0]);
        // Gives each round its own range, 0 upwards, then 100000 upwards and so on, so an index
        // names one record of one round.
        first += 100000;
        // True for rounds 2, 5, 8 and 11, so four cuts in twelve rounds. A cut that follows a
        // half-written line only makes that same line longer.
        if (kill_number % 3 == 2) {
            std::ofstream(journal, std::ios::binary | std::ios::app) << "{\"cycle_index\": 99, \"torn";
        }
    }
    ASSERT_FALSE(acknowledged.empty());

    std::set<int> stored;
    for (const auto& line : _read_json_lines(journal)) stored.insert(line.record["cycle_index"].get<int>());
    // Checked in this direction only: a child killed between its append and its report leaves a
    // stored record that nobody acknowledged, which is allowed.
    for (const int index : acknowledged) EXPECT_TRUE(stored.contains(index)) << index;

    // Each torn line is one line of its own, and the line after it is a whole record.
    std::istringstream lines(read_bytes(journal));
    std::string text;
    int torn = 0;
    bool after_torn = false;
    while (std::getline(lines, text)) {
        const bool whole = parse_json_lines(text).size() == 1;
        if (!whole) {
            ++torn;
            // Each round acknowledges a record before its kill, so at least one whole line
            // separates the torn ends of two rounds.
            EXPECT_FALSE(after_torn) << "two unreadable lines in a row";
        }
        after_torn = !whole;
    }
    // A round leaves one torn end at most, hence 12 as the upper bound; the four deliberate cuts
    // give the lower one, 12 / 3 = 4.
    EXPECT_LE(torn, kKills);
    EXPECT_GE(torn, kKills / 3);
}

// The appends keep the start-up check's state current: a start after a session whose upkeep was
// done reads nothing, and one after a line without its upkeep (a kill) checks the files.
TEST(JournalAppend, AStartAfterACleanSessionReadsNothing) {
    TempFolder temp;
    const fs::path root = temp / "root";
    JournalAppendOptions options;
    options.storage_root = root;
    options.legacy_paths = std::vector<fs::path>{};
    JournalAppendOptions deferred = options;
    deferred.perform_maintenance = false;
    // Returns the repair's report: `checked` tells whether the files had to be looked at,
    // `summaries_refreshed` how many sessions were behind.
    const auto start = [&] {
        _forget_journal_index();  // as a new process finds the folder
        return repair_session_files(root, 100);
    };
    start();  // a folder with no journal yet
    append_trade_journal_entry(boundary("session_started"), window(), options);
    // Deferred, but the maintained append of the same session right after it brings the summary up
    // to date for both lines.
    append_trade_journal_entry(boundary("trade_submitted"), window(), deferred);
    append_trade_journal_entry(boundary("cycle_completed", {{"outcome", "win"}}), window(), options);
    append_trade_journal_entry(boundary("session_ended", {{"should_stop", true}}), window(), options);
    ASSERT_TRUE(fs::exists(root / "Data" / "Backups" / ("session-" + journal_test::kSession + ".json")));
    EXPECT_FALSE(start().checked);
    // A maintained record after the session's end must also leave the state current, not only the
    // one that ended it.
    append_trade_journal_entry(boundary("session_started"), window(), options);
    EXPECT_FALSE(start().checked);

    // The session's deferred line, then another session's maintained one: the first is behind.
    const std::string other = "ffeeddccbbaa99887766554433221100";
    const LoggedWindowRecord other_window(json{{"trade_session_id", other}, {"current_balance", 5.0}});
    append_trade_journal_entry(boundary("trade_submitted"), window(), deferred);
    append_trade_journal_entry(boundary("session_started", {{"trade_session_id", other}}), other_window, options);
    SessionFilesRepair repair = start();
    EXPECT_TRUE(repair.checked);
    // Only the first session was behind; the other one's summary was refreshed by its own append.
    EXPECT_EQ(repair.summaries_refreshed, 1u);
    // The repair records its own work, so the next start has nothing left to check.
    EXPECT_FALSE(start().checked);

    // A line whose upkeep never came, as a kill leaves it.
    append_trade_journal_entry(boundary("cycle_completed", {{"outcome", "loss"}}), window(), deferred);
    repair = start();
    EXPECT_TRUE(repair.checked);
    EXPECT_EQ(repair.summaries_refreshed, 1u);
    EXPECT_FALSE(start().checked);
}

// Goes through the key-sorted json type, so a different order of members does not count as a
// difference.
bool same_json(const json& a, const json& b) { return nlohmann::json(a) == nlohmann::json(b); }

// The summary kept as records are appended equals the one built from the journal, record after
// record, whatever the order of the timestamps, other sessions, writers outside the process or a
// restart; and the backup holds the session's records in file order.
TEST(JournalAppend, RunningSessionSummaryEqualsTheOneBuiltFromTheJournal) {
    const std::string other = "ffeeddccbbaa99887766554433221100";
    // One append of a script, with what happens to the journal or the index just before it. With
    // `maintain` false the append is deferred and its summary is not compared.
    struct Step {
        const char* event;
        int second;          // the clock's second of the minute for this record
        json extra;
        bool maintain = true;
        enum { none, outside_line, restart } before = none;
    };
    struct Script {
        const char* name;
        std::vector<Step> steps;
    };
    const auto order = [](int index, const char* outcome = nullptr, double amount = 1.0) {
        json cycle = {{"cycle_index", index}, {"placed_amount", amount}};
        // A submitted order has no outcome yet, so the key is left out instead of being set to
        // null.
        if (outcome != nullptr) cycle["outcome"] = outcome;
        return cycle;
    };
    // In the second script the clock runs 20, 30, 25, 31, 32, so file order and time order differ.
    // In the third, a line the program did not append comes before the record of second 2, and the
    // index is dropped before that of second 5.
    const std::vector<Script> scripts = {
        {"in order",
         {{"session_started", 0, json::object()},
          {"trade_submitted", 1, order(1), false},
          {"cycle_completed", 5, order(1, "win")},
          {"trade_submitted", 6, order(2), false},
          {"cycle_completed", 9, order(2, "loss")},
          {"session_ended", 10, {{"stop_reason", "user"}}}}},
        {"a clock that went back",
         {{"session_started", 20, json::object()},
          {"cycle_completed", 30, order(1, "win")},
          {"cycle_completed", 25, order(2, "draw")},
          {"cycle_completed", 31, order(3, "loss", 2.0)},
          {"session_ended", 32, json::object()}}},
        {"another session, an outside writer and a restart",
         {{"session_started", 0, json::object()},
          {"cycle_completed", 2, order(1, "win"), true, Step::outside_line},
          {"session_started", 3, {{"trade_session_id", other}}},
          {"cycle_completed", 4, order(2, "loss")},
          {"cycle_completed", 5, order(3, "win"), true, Step::restart},
          {"session_ended", 6, json::object()}}},
    };
    for (const Script& script : scripts) {
        SCOPED_TRACE(script.name);
        TempFolder temp;
        const fs::path root = temp / "root";
        for (const Step& step : script.steps) {
            if (step.before == Step::outside_line) {
                // The stream does not create folders, so this cannot be a script's first step. The
                // line has no journal_event, which later reads must cope with.
                std::ofstream(trade_journal_path(root), std::ios::binary | std::ios::app)
                    << R"({"outcome": "win", "amount": 3.0, "timestamp": "2024-03-05T00:00:01+00:00", "trade_session_id": ")"
                    << kSession << "\"}\n";
            } else if (step.before == Step::restart) {
                // The next append has no running summary to build on and must get the same result
                // from the journal.
                _forget_journal_index();
            }
            // Seconds are added to midnight of the day, so 25 gives 00:00:25; the clock holds a
            // copy, fixed for this step.
            const UtcTime at{std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + std::chrono::seconds(step.second)};
            JournalAppendOptions options;
            options.storage_root = root;
            options.perform_maintenance = step.maintain;
            options.clock = [at] { return at; };
            const json record = append_trade_journal_entry(boundary(step.event, step.extra), window(), options);
            // A deferred line leaves the stored summary behind for a while: in the first script
            // the order of second 1 is compared only with the record of second 5.
            if (!step.maintain) continue;
            // Taken from the record because one step belongs to the other session.
            const std::string id = record["trade_session_id"];
            json stored = _read_json_object(session_summary_path(root), json::object())["sessions"][id];
            json built = build_session_summary(read_trade_journal_entries(id, root), options.clock);
            ASSERT_TRUE(stored.is_object()) << step.event;
            // updated_at is dropped on both sides, so only what follows from the records
            // themselves is compared.
            stored.erase("updated_at");
            built.erase("updated_at");
            EXPECT_EQ(nlohmann::json(stored), nlohmann::json(built)) << step.event << " at " << step.second;
        }
        const std::string backup_bytes = read_bytes(root / "Data" / "Backups" / ("session-" + kSession + ".json"));
        // Parsing the backup and writing it again must give the same bytes, so the file is in the
        // document format with one newline at its end.
        EXPECT_EQ(backup_bytes, json_document(parse_json_lenient(backup_bytes)) + "\n");
        const json backup = _read_json_object(root / "Data" / "Backups" / ("session-" + kSession + ".json"), json::object());
        const std::vector<json> records = read_trade_journal_entries(kSession, root);
        const std::vector<json> indexed = session_journal_records(kSession, root);
        ASSERT_EQ(indexed.size(), records.size());
        for (std::size_t i = 0; i < records.size(); ++i) EXPECT_TRUE(same_json(indexed[i], records[i])) << i;
        // Handed over one at a time, through the index and through the journal itself; a line
        // refused from its text is never built.
        for (const bool through_index : {true, false}) {
            // The index still stands in the first pass and is dropped for the second, so the order
            // true, false matters.
            if (!through_index) _forget_journal_index();
            std::vector<json> visited, wanted_only;
            // Nothing writes to the journal during the visits, and neither of them may call for a
            // restart.
            int restarts = 0;
            const auto restart = [&] { ++restarts; };
            // An empty filter lets every line through.
            visit_session_journal_records(kSession, {}, restart, [&](const json& r) { visited.push_back(r); }, root);
            visit_session_journal_records(
                kSession, [](std::string_view line) {
                    // Works on the raw text, so it depends on the space the journal writes after
                    // the colon. The outside line has no such key and passes.
                    return line.find(R"("journal_event": "session_ended")") == std::string_view::npos;
                },
                restart, [&](const json& r) { wanted_only.push_back(r); }, root);
            EXPECT_EQ(restarts, 0);
            ASSERT_EQ(visited.size(), records.size()) << through_index;
            std::vector<json> expected_wanted;
            for (std::size_t i = 0; i < records.size(); ++i) {
                EXPECT_TRUE(same_json(visited[i], records[i])) << i;
                // The empty default is for the outside line, which has no journal_event; it
                // belongs to the wanted records.
                if (records[i].value("journal_event", "") != "session_ended") expected_wanted.push_back(records[i]);
            }
            ASSERT_EQ(wanted_only.size(), expected_wanted.size()) << through_index;
            for (std::size_t i = 0; i < wanted_only.size(); ++i) EXPECT_TRUE(same_json(wanted_only[i], expected_wanted[i]));
        }
        ASSERT_EQ(backup["records"].size(), records.size());
        // Compared place by place, so a backup sorted by timestamp would fail in the script whose
        // clock went back.
        for (std::size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(nlohmann::json(backup["records"][i]), nlohmann::json(records[i])) << i;
        }
    }
}

}  // namespace
}  // namespace varnix
