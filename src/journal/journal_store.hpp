// The trade journal's storage: where its files live under the storage root, the journal's line
// format and its readers, the journal lock, and the document, time and digest operations the rest
// of the journal shares.
//
// Files (every path is joined onto the storage root; nothing is resolved or made absolute):
//   root/Data/trade_journal.jsonl            the journal, one record a line, append-only
//   root/Data/trade_sessions.json            the session summary document
//   root/Data/trade_journal_migrations.json  the legacy-import manifest
//   root/Data/Backups                        per-session backups
//   root/Exports                             default folder of trade-data exports (not under Data)
//
// Journal line: the foundation's JSON line (json_line.hpp: sorted keys, ", " and ": ", pure ASCII,
// shortest floats, NaN/Infinity as bare words) and one line break. Readers accept LF, CR LF and a
// lone CR, and skip blank lines, lines that are not one JSON object, and lines that are not valid
// UTF-8, so one damaged byte costs one line, never the journal.
//
// Documents are the foundation's indented form, rewritten through "<name>.tmp" that is synced
// before it is renamed over the target; the folder is synced after the rename.
//
// Thread-safety: every function is safe from any thread. Readers take no lock: a read racing an
// append sees the new line whole or as a torn last line, which it skips. `_journal_lock` is the one
// process-wide re-entrant lock that the journal's writers hold while they change the journal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/app_paths.hpp"
#include "foundation/json_line.hpp"
#include "foundation/time_text.hpp"

namespace varnix {

inline constexpr std::string_view TRADE_JOURNAL_DIR = DATA_DIR;
inline constexpr std::string_view TRADE_JOURNAL_FILE = "trade_journal.jsonl";
inline constexpr std::string_view SESSION_SUMMARY_FILE = "trade_sessions.json";
inline constexpr std::string_view MIGRATION_MANIFEST_FILE = "trade_journal_migrations.json";
inline constexpr std::string_view MIGRATED_DIGESTS_FILE = "trade_journal_migrated_digests.txt";
inline constexpr std::string_view BACKUP_DIR = "Backups";
inline constexpr std::string_view EXPORT_DIR = EXPORTS_DIR;
inline constexpr std::string_view LEGACY_TRADE_JOURNAL_DIR = "trade_logs";
inline constexpr double MAX_SUBMITTED_TRADE_RESULT_DELAY_SECONDS = 300.0;

// Serialises the journal's writers: the durable append and the legacy import hold it while they
// change the journal, and the summary refresh and backup run under it when the append calls them.
extern std::recursive_mutex _journal_lock;

// A storage root as a caller passes it; nothing means the per-user root.
using StorageRoot = std::optional<std::filesystem::path>;

// The given root exactly as passed (neither resolved nor created), else app_data_root(create=true),
// which creates the per-user root. Determined afresh on every call.
std::filesystem::path _storage_root(const StorageRoot& storage_root = std::nullopt);
// root/Data/trade_journal.jsonl
std::filesystem::path trade_journal_path(const StorageRoot& storage_root = std::nullopt);
// root/Data/trade_sessions.json
std::filesystem::path session_summary_path(const StorageRoot& storage_root = std::nullopt);
// root/Data
std::filesystem::path data_location(const StorageRoot& storage_root = std::nullopt);

// The wall clock the journal reads; an empty one is the system's UTC clock.
using JournalClock = std::function<UtcTime()>;

// The clock's time as UTC ISO 8601 text: "2024-01-01T00:00:00.500000+00:00", without the fraction
// when the microseconds are zero.
std::string _utc_now_iso(const JournalClock& clock = {});

// One journal line: json_line(record) and the line break (LF on this platform).
std::string _journal_line(const nlohmann::ordered_json& record);

// Appends `text` to the file at `path` (created with its folder when missing) in one write, then
// flushes, syncs to disk and closes. When the file does not end in a line feed (a torn last line
// of an interrupted append), a line feed goes first, so the torn line stays one skipped line and
// `text` starts a line of its own (the foundation's DurableLineAppender). Throws
// std::system_error or std::filesystem::filesystem_error on any failure; what part of `text`
// reached the file is taken back where the file's size was known.
void _append_journal_text(const std::filesystem::path& path, std::string_view text);

// SHA-256 of the line's bytes as 64 lower-case hexadecimal digits.
std::string _json_line_digest(std::string_view line);

// The usable lines of the journal at `path`, in file order: each line's trimmed text and the object
// parsed from it. A missing or unreadable file gives what was read (none when it cannot be opened).
std::vector<JsonLine> _read_json_lines(const std::filesystem::path& path);

// Calls `visit` with the trimmed text of each line of the file at `path` that is not blank, in
// file order, read in pieces as _visit_json_lines reads it; the same result.
bool _visit_json_line_texts(const std::filesystem::path& path, const std::function<void(std::string_view)>& visit);
// As _visit_json_line_texts, with the file offset at which each trimmed text starts.
bool _visit_json_line_spans(const std::filesystem::path& path,
                            const std::function<void(std::string_view, std::uint64_t)>& visit);
// As _visit_json_line_spans, telling what the read came to. Only a regular file is read (a FIFO or
// a device at the name is never opened to be read); a line longer than MAX_JSON_LINE_BYTES is
// skipped without being held whole, counted, and the count logged ("journal_long_lines_skipped").
LineFileRead _read_json_line_spans(const std::filesystem::path& path,
                                   const std::function<void(std::string_view, std::uint64_t)>& visit);
// Calls `visit` with each usable line of the file at `path`, in file order, reading the file in
// pieces so that memory holds one piece and what `visit` keeps. True when the file was read to its
// end; false when it could not be opened or a read failed part way (the whole lines read before the
// failure were visited).
bool _visit_json_lines(const std::filesystem::path& path, const std::function<void(JsonLine&)>& visit);

// The journal's records in file order: `path` when given, else trade_journal_path(storage_root).
// With a session id, only records whose `trade_session_id` is that exact text, and only lines that
// can hold the id are parsed; the journal is read as a stream, so memory holds only the records
// returned. When memory runs out, std::bad_alloc reaches the caller and the records read so far are
// taken apart without allocating (dismantle_json), so the process goes on.
std::vector<nlohmann::ordered_json> read_trade_journal_entries(
    const std::optional<std::string>& session_id = std::nullopt, const StorageRoot& storage_root = std::nullopt,
    const std::optional<std::filesystem::path>& path = std::nullopt);

// One record of a session as read_trade_journal_entries finds it, with where its trimmed line
// text lies in the file.
struct SessionLine {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    nlohmann::ordered_json record;
};
// The records of the session in file order, read as read_trade_journal_entries reads them and
// handed to `visit` one at a time, so that memory holds one record; a line `wanted` (when given)
// refuses from its text is passed over unparsed.
void _visit_session_lines(const std::filesystem::path& path, const std::string& session_id,
                          const std::function<bool(std::string_view)>& wanted,
                          const std::function<void(SessionLine&)>& visit);

// Replaces the document at `path` by `value` in one step (see the file comment). Throws
// std::filesystem::filesystem_error on any failure; the target is then the old document.
void _atomic_write_json(const std::filesystem::path& path, const nlohmann::ordered_json& value);

// Replaces the document at `path` by `text`, already in the document form, as _atomic_write_json does.
void _atomic_write_document_text(const std::filesystem::path& path, std::string_view text);

// The same with the text handed piece by piece to the sink `produce` is given, in order.
void _atomic_write_document_pieces(const std::filesystem::path& path, const std::function<void(const TextSink&)>& produce);

// The document at `path` when it reads as one JSON text of the same kind as `fallback` (an object
// for an object, a list for a list), else `fallback` itself. Missing, unreadable, empty, torn,
// non-UTF-8 and byte-order-marked files give `fallback`.
nlohmann::ordered_json _read_json_object(const std::filesystem::path& path, nlohmann::ordered_json fallback);

}  // namespace varnix
