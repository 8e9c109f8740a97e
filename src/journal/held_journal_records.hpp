// Journal records that were built but could not be written: the data folder was full or not
// writable when their append came. They are kept here, in order, and go to the journal before any
// later record (journal_append.hpp writes them), so the journal's order stays the order in which
// the records were made, and each keeps the timestamps of its own moment.
//
// Thread-safety: every member takes the queue's own lock; the journal's writers change the queue
// only under `_journal_lock`, which keeps a write of the held records whole.
#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

namespace varnix {

// Why a write to the data folder failed, in the user's words: "the disk is full" for a full disk or
// quota, "the folder is not writable" for a refused, read-only or missing target, else the system's
// own text.
std::string storage_failure_reason(const std::error_code& error);

// The last failed write: the journal file, the system error and its reason text.
struct JournalWriteTrouble {
    std::filesystem::path path;
    std::error_code error;
    std::string reason;
};

class HeldJournalRecords {
public:
    void hold(nlohmann::ordered_json record, JournalWriteTrouble trouble);
    // The front record, without taking it (nothing when none is held).
    std::optional<nlohmann::ordered_json> front() const;
    // Takes the front record once it is written.
    void pop_front();
    // A later failure of the held records' own write.
    void note_trouble(JournalWriteTrouble trouble);
    std::size_t size() const;
    bool empty() const { return size() == 0; }
    std::optional<JournalWriteTrouble> trouble() const;
    // Short descriptions of the held records ("<journal_event> <trade_id or cycle_index>"), oldest first.
    nlohmann::ordered_json describe() const;
    void clear();

private:
    mutable std::mutex lock_;
    std::deque<nlohmann::ordered_json> records_;
    std::optional<JournalWriteTrouble> trouble_;
};

// The program's one queue: the journal is one file per process.
HeldJournalRecords& held_trade_journal_records();

}  // namespace varnix
