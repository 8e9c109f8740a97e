#include "journal/journal_append.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <stdexcept>
#include <system_error>

#include "journal/journal_record.hpp"
#include "journal/legacy_migration.hpp"
#include "journal/session_files.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

double monotonic_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

const char* error_type_name(const std::exception& error) {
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
    return append_built_entry(build_trade_journal_entry(std::move(cycle), gui, options.clock), options);
}

namespace {

Json append_built_entry(Json record, const JournalAppendOptions& options) {
    const double started = monotonic_now();
    const bool maintain = options.perform_maintenance && !options.path;
    std::optional<std::filesystem::path> root;
    if (!options.path) {
        root = _storage_root(options.storage_root);
    }
    const std::filesystem::path journal = options.path ? *options.path : trade_journal_path(root);
    // Serialised before the lock: a record without a JSON form fails with nothing written.
    std::string line = _journal_line(record);

    Json errors = Json::object();
    double append_started = 0.0;
    double append_ended = 0.0;
    std::string completed_at;
    {
        append_started = monotonic_now();
        const auto observer = append_observer();
        std::scoped_lock lock(_journal_lock);
        const std::optional<JournalFileStamp> before = _journal_file_stamp(journal);
        try {
            _append_journal_text(journal, line);
        } catch (...) {
            _forget_journal_index();
            throw;
        }
        append_ended = monotonic_now();
        _note_journal_append(journal, before, line, record);
        // A long session's end line is tens of megabytes, and its backup reads it back from the
        // journal: the written copy goes first.
        std::string().swap(line);
        notify(observer, JournalAppendMoment::durable, record);
        completed_at = _utc_now_iso(options.clock);
        if (maintain) {
            best_effort(errors, "legacy_import_error",
                        [&] { migrate_legacy_trade_journals(root, options.legacy_paths, options.clock); });
            const auto id = record.find("trade_session_id");
            if (id != record.end() && id->is_string() && !id->get_ref<const std::string&>().empty()) {
                const std::string session_id = id->get<std::string>();
                Json summary;
                best_effort(errors, "summary_refresh_error", [&] {
                    summary = refresh_session_summary(session_id, root, options.clock);
                    if (!summary.is_null()) notify(observer, JournalAppendMoment::summary_refreshed, record);
                });
                // The backup is made from this refresh: the same summary, under the same lock, so the
                // document is rewritten once.
                if (summary.is_object() && !summary.empty() && summary.value("is_complete", false) == true) {
                    best_effort(errors, "session_backup_error",
                                [&] {
                                    _write_session_backup(*root, session_id, std::move(summary));
                                    notify(observer, JournalAppendMoment::session_backup_written, record);
                                });
                }
            }
        }
    }
    Json* diagnostics = options.maintenance_diagnostics;
    if (diagnostics != nullptr && diagnostics->is_object()) {
        const double ended = monotonic_now();
        const double append_seconds = std::max(0.0, append_ended - append_started);
        const double total_seconds = std::max(0.0, ended - started);
        (*diagnostics)["append_completed_at"] = completed_at;
        (*diagnostics)["append_duration_seconds"] = append_seconds;
        (*diagnostics)["durable_append_duration_seconds"] = append_seconds;
        (*diagnostics)["maintenance_duration_seconds"] = std::max(0.0, total_seconds - append_seconds);
        (*diagnostics)["total_duration_seconds"] = total_seconds;
        (*diagnostics)["maintenance_deferred"] = !options.perform_maintenance;
        (*diagnostics)["storage_root"] = root ? Json(root->string()) : Json(nullptr);
        for (auto it = errors.begin(); it != errors.end(); ++it) (*diagnostics)[it.key()] = it.value();
    }
    return record;
}

}  // namespace

}  // namespace varnix
