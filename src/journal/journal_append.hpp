// The one way new records enter the trade journal: build the record, append its journal line with
// one write, a flush and a disk sync, then (unless deferred) the maintenance: the legacy import,
// the session's summary refresh and, once the session is complete, its backup.
//
// The durable write is the truth and the only part that can fail the append: a failure of the
// builder, the folder, the open, the write, the flush, the sync or the close raises, and then the
// diagnostics record is left as it was. A failure of the maintenance after the record is on disk
// never turns the written record into a reported failure: the record is returned and the error is
// put into the diagnostics under its own key ("legacy_import_error", "summary_refresh_error",
// "session_backup_error": {"error_type", "error"}) for the caller to log.
//
// Diagnostics keys written after a durable append: append_completed_at, append_duration_seconds,
// durable_append_duration_seconds, maintenance_duration_seconds, total_duration_seconds (monotonic
// seconds, never negative), maintenance_deferred, storage_root (text, or null with an explicit path).
//
// Held records: with `held` set, records that could not be written wait there (built, with the
// timestamps of their own moment) and every later append writes them first, in order. While any is
// still held a new record joins them unwritten, so the journal keeps the order the records were
// made in. A failed durable write then throws JournalWriteFailed, the record held.
//
// Thread-safety: the write and the maintenance run under `_journal_lock`; the record is built
// before the lock is taken.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/logged_window.hpp"
#include "journal/held_journal_records.hpp"
#include "journal/journal_store.hpp"

namespace varnix {

struct JournalAppendOptions {
    // An explicit journal file: no root, and no maintenance whatever perform_maintenance says.
    std::optional<std::filesystem::path> path;
    StorageRoot storage_root;
    // Given to the legacy import unchanged.
    std::optional<std::vector<std::filesystem::path>> legacy_paths;
    bool perform_maintenance = true;
    // Filled after a durable append when it points to an object; anything else is ignored.
    nlohmann::ordered_json* maintenance_diagnostics = nullptr;
    JournalClock clock;
    // Where records that cannot be written wait; null: a failure only raises.
    HeldJournalRecords* held = nullptr;
    // False: the held records still go first, but this record is not kept when it cannot be
    // written (a session start that does not happen then).
    bool keep_refused = true;
};

// The journal did not take a record (or, from the probe, would not take one): the file, the
// system's error and its reason text; `held` says the record waits among the held records.
class JournalWriteFailed : public std::system_error {
public:
    JournalWriteFailed(JournalWriteTrouble trouble, bool held, std::size_t held_count,
                       nlohmann::ordered_json held_record = nullptr);
    const JournalWriteTrouble& trouble() const { return trouble_; }
    bool held() const { return held_; }
    std::size_t held_count() const { return held_count_; }
    // Of a held record: its journal_event, trade_id and result_verified (null otherwise).
    const nlohmann::ordered_json& held_record() const { return held_record_; }

private:
    JournalWriteTrouble trouble_;
    bool held_;
    std::size_t held_count_;
    nlohmann::ordered_json held_record_;
};

// The moments of one append, for an observer: the journal line synced to disk and its file closed
// ("durable"), then, when the maintenance runs for a session, the summary document rewritten
// ("summary_refreshed") and the backup written ("session_backup_written"). Called on the appending
// thread under `_journal_lock`, so an observer only takes note; none is set in the program.
enum class JournalAppendMoment { durable, summary_refreshed, session_backup_written };
using JournalAppendObserver = std::function<void(JournalAppendMoment, const nlohmann::ordered_json& record)>;
// Replaces the process-wide observer; an empty one removes it.
void set_journal_append_observer(JournalAppendObserver observer);

// Appends the journal record of `cycle` on `gui` and returns it.
nlohmann::ordered_json append_trade_journal_entry(const nlohmann::ordered_json& cycle, const LoggedWindow& gui,
                                                  const JournalAppendOptions& options = {});
// The same of a cycle given up to it (build_trade_journal_entry's own form of that).
nlohmann::ordered_json append_trade_journal_entry(nlohmann::ordered_json&& cycle, const LoggedWindow& gui,
                                                  const JournalAppendOptions& options = {});

// Writes the held records of `options.held` in order (with the maintenance of their sessions
// unless deferred) and returns how many it wrote; throws JournalWriteFailed when some are left.
std::size_t write_held_journal_records(const JournalAppendOptions& options);

// Before an order is pressed: the held records are written first, the journal file opens for
// appending, and the journal's folder takes a file of one record's size (the largest trade
// record written so far, at least 64 KiB), removed at once. Throws JournalWriteFailed otherwise.
void prove_trade_journal_writable(const JournalAppendOptions& options = {});

}  // namespace varnix
