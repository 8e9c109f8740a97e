// The files derived from the journal: the session summary document and one backup per session.
// Both are rebuilt from the journal and replaced whole (write-then-rename); the journal stays the
// truth and both can be lost and rebuilt.
//
//   root/Data/trade_sessions.json             {schema_version, sessions: {id: SessionSummary}, updated_at}
//                                             plus any other member as stored
//   root/Data/Backups/session-<id>.json       {summary, records: the session's records in file order}
//
// A stored document that cannot be read, is not one JSON object, or whose `sessions` is not a
// record is kept aside as trade_sessions.json.corrupt-<UTC time>, and the summary of every session
// in the journal is rebuilt, so one damaged file never drops the other sessions' summaries.
//
// Backups are written only for session ids of the program's own form (32 lower-case hexadecimal
// digits): an id read from a journal line never names a path.
//
// No lock is taken here: the journal's writers call these under `_journal_lock`. Errors of the
// document or backup writes reach the caller; each target keeps its old content then.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "journal/journal_store.hpp"

namespace varnix {

// True for an id of the form new_session_id makes: 32 lower-case hexadecimal digits.
bool is_program_session_id(std::string_view session_id);

// Writes the given summaries (session id -> SessionSummary) into the summary document, replacing
// those sessions' entries and keeping every other member, in one rewrite. A document that has to be
// kept aside gets the summary of every session in `journal` first.
void _store_session_summaries(const std::filesystem::path& root, const std::filesystem::path& journal,
                              const nlohmann::ordered_json& summaries, const JournalClock& clock = {});

// Rebuilds the session's entry in the summary document and returns the new summary. Null, with no
// file read or written, for an empty id, and null, with the document untouched, when the journal
// holds no record of the session.
nlohmann::ordered_json refresh_session_summary(const std::optional<std::string>& session_id,
                                               const StorageRoot& storage_root = std::nullopt,
                                               const JournalClock& clock = {});

// One refresh of a session: the summary stored in the document and the records it was built from
// (the session's records in file order), so that a backup can follow without reading the journal
// again. `summary` is null, and nothing was written, as for refresh_session_summary.
struct SessionRefresh {
    nlohmann::ordered_json summary;
    std::vector<nlohmann::ordered_json> records;
};
SessionRefresh _refresh_session_summary_records(const std::optional<std::string>& session_id,
                                                const StorageRoot& storage_root = std::nullopt,
                                                const JournalClock& clock = {});

// Writes the session's backup from a refresh that returned a summary, and returns its path. Throws
// std::invalid_argument, before anything is written, for an id that is not of the program's form.
std::filesystem::path _write_session_backup(const std::filesystem::path& root, const std::string& session_id,
                                            SessionRefresh refreshed);

// Refreshes the session, then writes its backup and returns the backup's path; nothing when the
// refresh gives null. Throws std::invalid_argument, before anything is written, for an id that is
// not of the program's form.
std::optional<std::filesystem::path> backup_trade_session(const std::optional<std::string>& session_id,
                                                          const StorageRoot& storage_root = std::nullopt,
                                                          const JournalClock& clock = {});

}  // namespace varnix
