/*
 * Appends a record to the trade journal as one synced line, then brings the session files derived
 * from the journal up to date. Both append overloads build the record and hand it to one routine,
 * which serialises it, takes `_journal_lock`, writes records held from earlier failures first,
 * then the new line, and runs maintenance under the same lock. A failed write is thrown, and the
 * record may join the caller's held queue; exceptions from maintenance steps become entries in the
 * caller's diagnostics. Two further entry points write the held records without a new one, and
 * test whether the journal can be opened and its folder takes a probe file.
 */
#include "journal/journal_append.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <set>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <stdexcept>
#include <system_error>

#include "foundation/leftover_temporaries.hpp"
#include "journal/journal_record.hpp"
#include "journal/legacy_migration.hpp"
#include "journal/session_files.hpp"
#include "platform/file_sync.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

// Seconds on the steady clock, so a change of the wall clock cannot bend a measured duration.
double monotonic_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The most derived types are tested first: filesystem_error is a system_error, which is a
// runtime_error, so testing the base earlier would hide the more exact name.
const char* error_type_name(const std::exception& error) {
    if (dynamic_cast<const std::bad_alloc*>(&error)) return "bad_alloc";
    if (dynamic_cast<const std::filesystem::filesystem_error*>(&error)) return "filesystem_error";
    if (dynamic_cast<const std::system_error*>(&error)) return "system_error";
    if (dynamic_cast<const std::invalid_argument*>(&error)) return "invalid_argument";
    if (dynamic_cast<const std::runtime_error*>(&error)) return "runtime_error";
    return "exception";
}

// Runs one maintenance step; its failure goes into `errors` under `key` instead of upward.
template <class Step>
void best_effort(Json& errors, const char* key, Step&& step) {
    try {
        step();
    } catch (const std::exception& error) {
        errors[key] = Json{{"error_type", error_type_name(error)}, {"error", error.what()}};
    }
}

// Guards `current_observer` only. Readers copy the shared pointer and release this lock before
// calling, so an observer replaced in the middle of an append stays alive until that append drops
// its copy.
std::mutex observer_lock;
std::shared_ptr<const JournalAppendObserver> current_observer;

std::shared_ptr<const JournalAppendObserver> append_observer() {
    std::scoped_lock lock(observer_lock);
    return current_observer;
}

void notify(const std::shared_ptr<const JournalAppendObserver>& observer, JournalAppendMoment moment,
            const Json& record) {
    if (observer) (*observer)(moment, record);
}

}  // namespace

void set_journal_append_observer(JournalAppendObserver observer) {
    std::scoped_lock lock(observer_lock);
    // An empty function is stored as a null pointer, which `notify` skips; passing one therefore
    // removes the observer.
    current_observer = observer ? std::make_shared<const JournalAppendObserver>(std::move(observer)) : nullptr;
}

namespace {

Json append_built_entry(Json record, const JournalAppendOptions& options);

}  // namespace

nlohmann::ordered_json append_trade_journal_entry(const nlohmann::ordered_json& cycle, const LoggedWindow& gui,
                                                  const JournalAppendOptions& options) {
    return append_built_entry(build_trade_journal_entry(cycle, gui, options.clock), options);
}

nlohmann::ordered_json append_trade_journal_entry(nlohmann::ordered_json&& cycle, const LoggedWindow& gui,
                                                  const JournalAppendOptions& options) {
    // Differs from the overload above only in moving the cycle into the builder.
    return append_built_entry(build_trade_journal_entry(std::move(cycle), gui, options.clock), options);
}

namespace {

// The probe's size stays within these bounds, whatever size of order record was last seen; the
// floor is also the size of one write in the probe's loop.
constexpr std::size_t kProbeFloorBytes = 64 * 1024;
constexpr std::size_t kProbeCeilingBytes = 4 * 1024 * 1024;
// The largest order record written so far: the size the probe asks the folder to take.
std::atomic<std::size_t> largest_trade_line{0};

// Rethrows the stored failure to reach its type. A failure that carries no error code, bad_alloc
// for example, is reported as io_error, so the caller gets a nonzero code unless the exception
// itself carried zero.
std::error_code error_code_of(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& error) {  // filesystem_error included
        return error.code();
    } catch (...) {
    }
    return std::make_error_code(std::errc::io_error);
}

JournalWriteTrouble trouble_of(const std::filesystem::path& journal, const std::exception_ptr& failure) {
    const std::error_code code = error_code_of(failure);
    return {journal, code, storage_failure_reason(code)};
}

void note_line_size(const Json& record, std::size_t size) {
    const auto event = record.find("journal_event");
    if (event == record.end() || !event->is_string()) return;
    const auto& text = event->get_ref<const std::string&>();
    if (text != "trade_submitted" && text != "cycle_completed") return;
    // Raises the maximum without a lock. A failed exchange reloads `seen`, so a larger size stored
    // meanwhile ends the loop: with 100 seen and 300 to store, another thread's 500 is left in
    // place.
    std::size_t seen = largest_trade_line.load();
    while (size > seen && !largest_trade_line.compare_exchange_weak(seen, size)) {
    }
}

// One line synced to the journal and noted in its index. Under `_journal_lock`.
void durable_line(const std::filesystem::path& journal, const std::string& line, const Json& record) {
    // The stamp has to be taken before the write, as the index is given the file's state from
    // before this line together with the line itself.
    std::optional<JournalFileStamp> before;
    try {
        before = _journal_file_stamp(journal);
        _append_journal_text(journal, line);
    } catch (...) {
        // After a failure it is not known how much of the line reached the file, so the index is
        // dropped instead of being kept beside a file it may no longer match.
        _forget_journal_index();
        throw;
    }
    _note_journal_append(journal, before, line, record);
    note_line_size(record, line.size());
}

// The record's session id, or nothing when the key is missing, not a string or empty; such a
// record is written but causes no summary refresh.
std::optional<std::string> session_of(const Json& record) {
    const auto id = record.find("trade_session_id");
    if (id != record.end() && id->is_string() && !id->get_ref<const std::string&>().empty()) {
        return id->get<std::string>();
    }
    return std::nullopt;
}

// Writes the held records in order, noting their sessions; false when one failed (it stays, with
// the ones after it). Under `_journal_lock`.
bool write_held(HeldJournalRecords& held, const std::filesystem::path& journal, std::set<std::string>& sessions,
                std::size_t& written) {
    // A record leaves the queue only after its line is durable, so a failure loses none. With
    // three held and the second failing, `written` rises by one, two stay in their order, and the
    // result is false with the trouble noted on the queue.
    while (const std::optional<Json> front = held.front()) {
        try {
            durable_line(journal, _journal_line(*front), *front);
        } catch (...) {
            held.note_trouble(trouble_of(journal, std::current_exception()));
            return false;
        }
        if (auto session = session_of(*front)) sessions.insert(std::move(*session));
        held.pop_front();
        ++written;
    }
    return true;
}

// Throws with the held flag set and the queue's present size, so a record that has just been
// refused must be put in the queue before this is called.
[[noreturn]] void throw_held(const HeldJournalRecords& held, const std::filesystem::path& journal,
                             Json held_record = nullptr) {
    JournalWriteTrouble trouble =
        held.trouble().value_or(JournalWriteTrouble{journal, std::make_error_code(std::errc::io_error), "unknown"});
    throw JournalWriteFailed(std::move(trouble), true, held.size(), std::move(held_record));
}

// What a caller keeps of a record it was told is held: the keys that tell which order it is.
Json held_keys(const Json& record) {
    // A key the record lacks is set to null, so the three keys are present in the result.
    Json keys = Json::object();
    for (const char* key : {"journal_event", "trade_id", "result_verified"}) {
        const auto found = record.find(key);
        keys[key] = found == record.end() ? Json(nullptr) : *found;
    }
    return keys;
}

// `root` is empty when the caller named an explicit journal path. Maintenance dereferences it, so
// it may run only when no path was given; both callers of `maintain` check that.
struct Destination {
    std::optional<std::filesystem::path> root;
    std::filesystem::path journal;
};

Destination destination_of(const JournalAppendOptions& options) {
    Destination d;
    if (!options.path) d.root = _storage_root(options.storage_root);
    d.journal = options.path ? *options.path : trade_journal_path(d.root);
    return d;
}

// The legacy import once, then each session's summary refresh and, once complete, its backup.
// `record` (when given) is the appended record the observer is told about. Under `_journal_lock`.
void maintain(const Destination& d, const JournalAppendOptions& options, const std::set<std::string>& sessions,
              const Json* record, const std::shared_ptr<const JournalAppendObserver>& observer, Json& errors) {
    best_effort(errors, "legacy_import_error",
                [&] { migrate_legacy_trade_journals(d.root, options.legacy_paths, options.clock); });
    // Stays empty when only held records were written; the refreshes then run without telling the
    // observer.
    const std::optional<std::string> own = record ? session_of(*record) : std::nullopt;
    for (const std::string& session_id : sessions) {
        // `sessions` can also hold the sessions of held records written just before. They are
        // refreshed too, but the observer hears only about the session of the record being
        // appended.
        const bool observed = record != nullptr && own == session_id;
        // Remains null when the refresh throws, and the backup below is then skipped. If only the
        // observer throws, the summary is already assigned, so the backup still goes ahead while
        // the error is noted.
        Json summary;
        best_effort(errors, "summary_refresh_error", [&] {
            summary = refresh_session_summary(session_id, d.root, options.clock);
            if (observed && !summary.is_null()) notify(observer, JournalAppendMoment::summary_refreshed, *record);
        });
        // The backup is made from this refresh: the same summary, under the same lock, so the
        // document is rewritten once.
        if (summary.is_object() && !summary.empty() && summary.value("is_complete", false) == true) {
            best_effort(errors, "session_backup_error", [&] {
                _write_session_backup(*d.root, session_id, std::move(summary));
                if (observed) notify(observer, JournalAppendMoment::session_backup_written, *record);
            });
        }
    }
    // Once the derived files have caught up, the next start reads nothing; a state not stored only
    // makes it check them again.
    try {
        _keep_session_files_state(*d.root);
    } catch (const std::exception&) {
    }
}

Json append_built_entry(Json record, const JournalAppendOptions& options) {
    const double started = monotonic_now();
    // An explicit path turns maintenance off even when it was asked for, since there is no storage
    // root to maintain.
    const bool maintain_after = options.perform_maintenance && !options.path;
    const Destination d = destination_of(options);
    // Serialised before the lock: a record without a JSON form fails with nothing written.
    std::string line = _journal_line(record);

    Json errors = Json::object();
    double append_started = 0.0;
    double append_ended = 0.0;
    std::size_t held_written = 0;
    std::string completed_at;
    {
        // Taken before the lock, so the append duration includes the wait for `_journal_lock` and
        // the writing of held records.
        append_started = monotonic_now();
        const auto observer = append_observer();
        std::scoped_lock lock(_journal_lock);
        std::set<std::string> sessions;
        if (options.held && !write_held(*options.held, d.journal, sessions, held_written)) {
            // Behind a record still held: this one waits too, so the journal keeps the order.
            if (!options.keep_refused) throw JournalWriteFailed(*options.held->trouble(), false, options.held->size());
            // The keys are copied out first, because the next statement moves the record into the
            // queue.
            Json keys = held_keys(record);
            options.held->hold(std::move(record), *options.held->trouble());
            throw_held(*options.held, d.journal, std::move(keys));
        }
        try {
            durable_line(d.journal, line, record);
        } catch (...) {
            // Without a held queue the original exception goes on unchanged. With one, the caller
            // gets JournalWriteFailed, whose held flag tells whether this record was kept for a
            // later attempt or must be handled by the caller.
            if (!options.held) throw;
            JournalWriteTrouble trouble = trouble_of(d.journal, std::current_exception());
            if (!options.keep_refused) throw JournalWriteFailed(std::move(trouble), false, options.held->size());
            Json keys = held_keys(record);
            options.held->hold(std::move(record), std::move(trouble));
            throw_held(*options.held, d.journal, std::move(keys));
        }
        append_ended = monotonic_now();
        // A long session's end line is tens of megabytes, and its backup reads it back from the
        // journal: the written copy goes first.
        std::string().swap(line);
        notify(observer, JournalAppendMoment::durable, record);
        completed_at = _utc_now_iso(options.clock);
        if (maintain_after) {
            // The set merges this session with those of the held records, so a session that
            // appears in both is refreshed once.
            if (auto own = session_of(record)) sessions.insert(std::move(*own));
            maintain(d, options, sessions, &record, observer, errors);
        }
    }
    Json* diagnostics = options.maintenance_diagnostics;
    if (diagnostics != nullptr && diagnostics->is_object()) {
        const double ended = monotonic_now();
        // Whatever is not append time counts as maintenance, including the serialising before the
        // lock. Started at 10.0, append from 10.1 to 10.4 and ended at 11.0 gives 0.3 for the
        // append, 1.0 in total and 0.7 for maintenance.
        const double append_seconds = std::max(0.0, append_ended - append_started);
        const double total_seconds = std::max(0.0, ended - started);
        (*diagnostics)["append_completed_at"] = completed_at;
        (*diagnostics)["append_duration_seconds"] = append_seconds;
        (*diagnostics)["durable_append_duration_seconds"] = append_seconds;
        (*diagnostics)["maintenance_duration_seconds"] = std::max(0.0, total_seconds - append_seconds);
        (*diagnostics)["total_duration_seconds"] = total_seconds;
        (*diagnostics)["maintenance_deferred"] = !options.perform_maintenance;
        (*diagnostics)["storage_root"] = d.root ? Json(d.root->string()) : Json(nullptr);
        if (held_written > 0) (*diagnostics)["held_records_written"] = held_written;
        // Each failed step adds its own key beside the timings, so a caller finds out about failed
        // maintenance here and not through an exception.
        for (auto it = errors.begin(); it != errors.end(); ++it) (*diagnostics)[it.key()] = it.value();
    }
    return record;
}

}  // namespace

// The base class is initialised before the members, so the message reads the trouble's path and
// reason before `trouble_` takes them by move.
JournalWriteFailed::JournalWriteFailed(JournalWriteTrouble trouble, bool held, std::size_t held_count,
                                       nlohmann::ordered_json held_record)
    : std::system_error(trouble.error, "the trade journal " + trouble.path.string() + " was not written (" +
                                           trouble.reason + ")"),
      trouble_(std::move(trouble)),
      held_(held),
      held_count_(held_count),
      held_record_(std::move(held_record)) {}

// Returns how many held records were written, or zero without a queue or with an empty one. When
// one still fails it throws, even if earlier ones were written.
std::size_t write_held_journal_records(const JournalAppendOptions& options) {
    if (!options.held) return 0;
    const Destination d = destination_of(options);
    std::scoped_lock lock(_journal_lock);
    if (options.held->empty()) return 0;
    std::set<std::string> sessions;
    std::size_t written = 0;
    const bool clear = write_held(*options.held, d.journal, sessions, written);
    // Runs before the throw below, so the sessions of records that did get written are refreshed
    // even when a later record failed.
    if (written > 0 && options.perform_maintenance && !options.path) {
        Json errors = Json::object();
        maintain(d, options, sessions, nullptr, append_observer(), errors);
    }
    if (!clear) throw_held(*options.held, d.journal);
    return written;
}

void prove_trade_journal_writable(const JournalAppendOptions& options) {
    const Destination d = destination_of(options);
    // Comes before the lock is taken here, because this call takes `_journal_lock` itself. It
    // throws if a record stays held, and no probe is then made.
    if (options.held) write_held_journal_records(options);
    std::scoped_lock lock(_journal_lock);
    // Always throws, and the code after each call relies on that. An error number of zero becomes
    // EIO, so the exception never carries a code that means success.
    const auto fail = [&d](int error) {
        const std::error_code code(error == 0 ? EIO : error, std::generic_category());
        throw JournalWriteFailed({d.journal, code, storage_failure_reason(code)}, false, 0);
    };
    const std::filesystem::path folder = d.journal.parent_path();
    if (!folder.empty()) {
        std::error_code made;
        create_directories_synced(folder, made);
        if (made) fail(made.value());
    }
    // Without blocking: a FIFO at the journal's name must not hold the press; it takes no record.
    const int journal = ::open(d.journal.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
    if (journal < 0) fail(errno);
    struct stat kind {};
    // Opening a FIFO that has a reader succeeds, so the open alone proves nothing; the file's kind
    // is checked on the open descriptor, not by name, and so belongs to the file that was opened.
    const bool regular = ::fstat(journal, &kind) == 0 && S_ISREG(kind.st_mode);
    ::close(journal);
    if (!regular) fail(EINVAL);
    // A document temporary's name: a probe a kill leaves behind is swept at the next start. A name
    // taken (a dead run's leftover under a process id this run got again) moves on to the next serial.
    static std::atomic<unsigned> serial{0};
    std::filesystem::path probe;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        probe = (folder.empty() ? std::filesystem::path(".") : folder) /
                (std::string(TRADE_JOURNAL_PROBE_NAME) + "." + std::to_string(::getpid()) + "-" +
                 std::to_string(serial++) + ".tmp");
        fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // Only a name already taken is tried again, up to attempt 1000; any other error ends the
        // probe at once.
        if (fd < 0 && (errno != EEXIST || attempt >= 1000)) fail(errno);
    }
    // With no order record written yet this gives 64 KiB; a largest line of 200,000 bytes is used
    // as it is, and one of 10 MiB is cut to 4 MiB.
    const std::size_t size = std::clamp(largest_trade_line.load(), kProbeFloorBytes, kProbeCeilingBytes);
    const std::string block(kProbeFloorBytes, '\n');
    int error = 0;
    // Writes real bytes, so a full disk shows here. A size of 200,000 goes out as three pieces of
    // 65,536 and one of 3,392; a short write only lowers `left` by what was taken, and a write of
    // zero bytes counts as no space.
    for (std::size_t left = size; left > 0 && error == 0;) {
        const std::size_t piece = std::min(left, block.size());
        const ssize_t wrote = ::write(fd, block.data(), piece);
        if (wrote <= 0) {
            error = wrote < 0 ? errno : ENOSPC;
        } else {
            left -= static_cast<std::size_t>(wrote);
        }
    }
    // Some file systems report a failed write only at close, so its result counts when the writes
    // went well. After an earlier error the close result is ignored, which keeps the first cause.
    if (error == 0 && ::close(fd) != 0) {
        error = errno;
    } else if (error != 0) {
        ::close(fd);
    }
    ::unlink(probe.c_str());
    // Thrown only after the unlink, so a failed probe does not leave its file taking up space.
    if (error != 0) fail(error);
}

}  // namespace varnix
