// The files derived from the journal: the session summary document and one backup per session.
// Both are rebuilt from the journal and replaced whole (written and synced beside the target, then
// put in its place in one step); the journal stays the truth and both can be lost and rebuilt.
//
//   root/Data/trade_sessions.json             {schema_version, sessions: {id: SessionSummary}, updated_at}
//                                             plus any other member as stored
//   root/Data/Backups/session-<id>.json       {summary, records: the session's records in file order}
//
// A stored document that cannot be read, is not one JSON object, has no `sessions` record, or holds
// an entry that is not an object with a whole `record_count`, is kept aside as
// trade_sessions.json.corrupt-<UTC time>, and the summary of every session in the journal is
// rebuilt, so one damaged file never drops the other sessions' summaries.
//
// Backups are written only for session ids of the program's own form (32 lower-case hexadecimal
// digits): an id read from a journal line never names a path.
//
// The journal lock is taken (re-entrantly) while the session index and the document are used; the
// journal's writers already hold it. Errors of the
// document or backup writes reach the caller; each target keeps its old content then.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "journal/journal_store.hpp"
#include "platform/file_sync.hpp"

namespace varnix {

// True for an id of the form new_session_id makes: 32 lower-case hexadecimal digits.
bool is_program_session_id(std::string_view session_id);

// Writes the given summaries (session id -> SessionSummary) into the summary document, replacing
// those sessions' entries and keeping every other member, in one rewrite. A document that has to be
// kept aside gets the summary of every session in `journal` first. While the document is as this
// process last wrote it (same identity, size and times), it is not read again: the text of every
// other entry is kept from the last rewrite and only the given entries are formatted anew.
void _store_session_summaries(const std::filesystem::path& root, const std::filesystem::path& journal,
                              const nlohmann::ordered_json& summaries, const JournalClock& clock = {});

// Rebuilds the session's entry in the summary document and returns the new summary. Null, with no
// file read or written, for an empty id, and null, with the document untouched, when the journal
// holds no record of the session. The session's summary is kept as its records are appended and
// read from the journal only when it is not known or the journal changed under it.
nlohmann::ordered_json refresh_session_summary(const std::optional<std::string>& session_id,
                                               const StorageRoot& storage_root = std::nullopt,
                                               const JournalClock& clock = {});

// Writes the session's backup with `summary` (the one its refresh just stored) and the session's
// records, one at a time, and returns its path; a failure part way (memory run out included) leaves
// the backup as it was. Throws std::invalid_argument, before anything is written, for an
// id that is not of the program's form.
std::filesystem::path _write_session_backup(const std::filesystem::path& root, const std::string& session_id,
                                            nlohmann::ordered_json summary);

// The session's records in file order, as read_trade_journal_entries(session_id) gives them, found
// through the journal's session index: no other session's line is read once the index is known.
// Memory that runs out is std::bad_alloc to the caller, as there.
std::vector<nlohmann::ordered_json> session_journal_records(const std::string& session_id,
                                                            const StorageRoot& storage_root = std::nullopt);
// The same handed to `visit` one at a time, so that memory holds one record and what `visit`
// keeps. A line `wanted` (when given) refuses from its text is never parsed. When the index cannot
// serve every line, `restart` is called and the records are given again from the first, read from
// the journal itself.
void visit_session_journal_records(const std::string& session_id,
                                   const std::function<bool(std::string_view line)>& wanted,
                                   const std::function<void()>& restart,
                                   const std::function<void(const nlohmann::ordered_json&)>& visit,
                                   const StorageRoot& storage_root = std::nullopt);

// What the journal's writers last saw of a file: another writer shows another size or time, and a
// file moved over it another identity.
using JournalFileStamp = FileVersion;
std::optional<JournalFileStamp> _journal_file_stamp(const std::filesystem::path& path);

// Tells the journal's session index of one line the durable append wrote at the file's end
// (`before`: the file's stamp just before the write), so that the session's records are found and
// its summary folded on without reading the journal again. Under _journal_lock.
void _note_journal_append(const std::filesystem::path& journal, const std::optional<JournalFileStamp>& before,
                          std::string_view line, const nlohmann::ordered_json& record);
// Forgets the index (after a write whose effect on the file is not known), and what is known to
// agree with the journal.
void _forget_journal_index();

// After an append's upkeep: when the derived files of `root` are known to agree with the journal
// (checked at start-up, and every line since written by this process with its upkeep done), stores
// that in Data/session_files_state.json, so that the next start reads nothing; a start after a kill
// finds the journal or a derived file other than the state says, and checks them. Throws what the
// write throws.
void _keep_session_files_state(const std::filesystem::path& root);

// Where the last rewrite of the summary document in this process spent its time: reading the
// stored document (nothing when the text this process last wrote still stands), forming the new
// text, and writing it (written, synced, moved over the document, the folder synced).
struct SummaryDocumentWriteTimes {
    double read_seconds = 0;
    double serialise_seconds = 0;
    double write_seconds = 0;
    std::uintmax_t bytes = 0;
};
SummaryDocumentWriteTimes _last_summary_document_write();

// A file the check would read that was no regular file of a sane size (a FIFO, a device, a link to
// one, a folder, a file far too large): a derived file moved from `path` to `aside` so that it is
// rebuilt, or left where it is and not read (`aside` empty: the journal, or a file that could not
// be moved); `reason` says what it was.
struct SetAsideFile {
    std::filesystem::path path;
    std::filesystem::path aside;
    std::string reason;
};

// What the start-up check of the derived files found and mended.
struct SessionFilesRepair {
    bool checked = false;                 // the journal was read: the files were not known to agree with it
    std::size_t sessions = 0;             // sessions with records in the journal
    std::size_t summaries_added = 0;      // entries missing from the summary document
    std::size_t summaries_refreshed = 0;  // entries that differed from their rebuild (behind the journal)
    bool document_set_aside = false;      // the stored document could not be trusted
    std::size_t backups_written = 0;      // ended sessions that had no backup
    std::size_t backups_refreshed = 0;    // backups that were behind their session
    std::vector<SetAsideFile> set_aside;  // the files that were no files to read
    bool repaired() const {
        return summaries_added + summaries_refreshed + backups_written + backups_refreshed > 0 || document_set_aside;
    }
};

// Makes the derived files agree with the journal, as a kill between a durable line and its upkeep
// leaves them behind: every session of the journal gets its entry in the summary document equal
// to its rebuild (missing ones added, others refreshed), and every ended session of the program's
// own id among the `backup_limit` that ended last a backup holding that summary and its records
// (one missing or behind is written again, the session that ended first first; older backups are
// for retention to let go, and it keeps the ones changed last). Runs under _journal_lock and reads the journal once, through the session
// index that the run's appends then keep using; parses only the lines of sessions whose entry does
// not count their lines. What it has checked is kept in Data/session_files_state.json (the journal,
// the document and each ended session's backup as they were then) and kept current by this
// process's appends: while they stay so, a later call reads nothing. A state, document or backup
// that is no regular file of a sane size is set aside (`set_aside`) and rebuilt. Errors of the
// reads and writes reach the caller.
SessionFilesRepair repair_session_files(const StorageRoot& storage_root, std::size_t backup_limit,
                                        const JournalClock& clock = {});

// Refreshes the session, then writes its backup and returns the backup's path; nothing when the
// refresh gives null. Throws std::invalid_argument, before anything is written, for an id that is
// not of the program's form.
std::optional<std::filesystem::path> backup_trade_session(const std::optional<std::string>& session_id,
                                                          const StorageRoot& storage_root = std::nullopt,
                                                          const JournalClock& clock = {});

}  // namespace varnix
