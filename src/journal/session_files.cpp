#include "journal/session_files.hpp"

#include <chrono>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "journal/session_summary.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

Json fresh_document() { return Json{{"schema_version", 1}, {"sessions", Json::object()}}; }

// "20240101T000000.123456Z": a UTC time that is a valid file name everywhere.
std::string file_time_text(const JournalClock& clock) {
    using namespace std::chrono;
    const UtcTime now = clock ? clock() : utc_now();
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss time{now - day};
    char text[40];
    std::snprintf(text, sizeof text, "%04d%02u%02uT%02d%02d%02d.%06dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return text;
}

// The stored document, or nothing when it has to be rebuilt: it exists but cannot be read, is not
// one object, or holds a `sessions` that is not a record. Such a file is moved aside first.
std::optional<Json> stored_document(const std::filesystem::path& path, const JournalClock& clock) {
    std::error_code missing;
    if (!std::filesystem::exists(path, missing)) {
        return fresh_document();
    }
    std::optional<Json> stored = read_json_document(path);
    if (stored && stored->is_object()) {
        const auto sessions = stored->find("sessions");
        if (sessions == stored->end()) {
            (*stored)["sessions"] = Json::object();
            return stored;
        }
        if (sessions->is_object()) {
            return stored;
        }
    }
    std::filesystem::path aside = path;
    aside += ".corrupt-" + file_time_text(clock);
    std::filesystem::rename(path, aside);
    return std::nullopt;
}

// Every session's summary, from one read of the journal.
Json all_session_summaries(const std::filesystem::path& journal, const JournalClock& clock) {
    std::map<std::string, std::vector<Json>> by_session;
    std::vector<std::string> order;
    for (Json& record : read_trade_journal_entries(std::nullopt, std::nullopt, journal)) {
        const auto id = record.find("trade_session_id");
        if (id == record.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
            continue;
        }
        auto [entry, added] = by_session.try_emplace(id->get<std::string>());
        if (added) order.push_back(entry->first);
        entry->second.push_back(std::move(record));
    }
    Json sessions = Json::object();
    for (const std::string& id : order) {
        sessions[id] = build_session_summary(by_session[id], clock);
    }
    return sessions;
}

}  // namespace

bool is_program_session_id(std::string_view session_id) {
    if (session_id.size() != 32) {
        return false;
    }
    for (const char c : session_id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

void _store_session_summaries(const std::filesystem::path& root, const std::filesystem::path& journal,
                              const nlohmann::ordered_json& summaries, const JournalClock& clock) {
    const std::filesystem::path path = session_summary_path(root);
    std::optional<Json> document = stored_document(path, clock);
    if (!document) {
        document = fresh_document();
        (*document)["sessions"] = all_session_summaries(journal, clock);
    }
    for (auto it = summaries.begin(); it != summaries.end(); ++it) {
        (*document)["sessions"][it.key()] = it.value();
    }
    (*document)["updated_at"] = _utc_now_iso(clock);
    _atomic_write_json(path, *document);
}

SessionRefresh _refresh_session_summary_records(const std::optional<std::string>& session_id,
                                                const StorageRoot& storage_root, const JournalClock& clock) {
    SessionRefresh refreshed{nullptr, {}};
    if (!session_id || session_id->empty()) {
        return refreshed;
    }
    const std::filesystem::path root = _storage_root(storage_root);
    const std::filesystem::path journal = trade_journal_path(root);
    refreshed.records = read_trade_journal_entries(session_id, std::nullopt, journal);
    Json summary = build_session_summary(refreshed.records, clock);
    if (summary.is_null()) {
        return SessionRefresh{nullptr, {}};
    }
    _store_session_summaries(root, journal, Json{{*session_id, summary}}, clock);
    refreshed.summary = std::move(summary);
    return refreshed;
}

std::filesystem::path _write_session_backup(const std::filesystem::path& root, const std::string& session_id,
                                            SessionRefresh refreshed) {
    if (!is_program_session_id(session_id)) {
        throw std::invalid_argument("no backup for a trade session id that the program did not make: \"" +
                                    session_id + "\"");
    }
    Json records = Json::array();
    for (Json& record : refreshed.records) records.push_back(std::move(record));
    const std::filesystem::path path = root / TRADE_JOURNAL_DIR / BACKUP_DIR / ("session-" + session_id + ".json");
    _atomic_write_json(path, Json{{"summary", std::move(refreshed.summary)}, {"records", std::move(records)}});
    return path;
}

nlohmann::ordered_json refresh_session_summary(const std::optional<std::string>& session_id,
                                               const StorageRoot& storage_root, const JournalClock& clock) {
    return _refresh_session_summary_records(session_id, storage_root, clock).summary;
}

std::optional<std::filesystem::path> backup_trade_session(const std::optional<std::string>& session_id,
                                                          const StorageRoot& storage_root, const JournalClock& clock) {
    const std::filesystem::path root = _storage_root(storage_root);
    if (session_id && !session_id->empty() && !is_program_session_id(*session_id)) {
        throw std::invalid_argument("no backup for a trade session id that the program did not make: \"" +
                                    *session_id + "\"");
    }
    // The records the refresh read are the backup's: one read of the journal serves both.
    SessionRefresh refreshed = _refresh_session_summary_records(session_id, root, clock);
    if (refreshed.summary.is_null()) {
        return std::nullopt;
    }
    return _write_session_backup(root, *session_id, std::move(refreshed));
}

}  // namespace varnix
