// The import of journals left by earlier releases (trade_logs/trade_journal.jsonl beside the
// program or inside older storage roots) into the canonical journal, once and incrementally.
//
// Manifest root/Data/trade_journal_migrations.json:
//   {"sources": {resolved path: {"size": bytes, "modified_ns": ns since the epoch}}, "updated_at": text}
// An unchanged source (same signature) is never opened again. A changed one is read whole, and
// only its lines whose SHA-256 (of the trimmed text) neither the canonical journal nor the digest
// list holds are appended, raw, so an import never duplicates a line. Legacy files are only read.
//
// Digest list root/Data/trade_journal_migrated_digests.txt: the SHA-256 of every legacy line an
// import took in (appended, or found in the journal or an archive already), one per line. A list
// that is missing while the manifest names a source unchanged is built from that source without
// appending (a folder from before the list). A list that is no regular file or is above
// MAX_MIGRATED_DIGESTS_BYTES counts as empty, and a line that is no digest is skipped; both are
// logged. A list or a manifest that cannot be written (a folder at its name, a full disk) is
// logged: the list's failure lets the import go on, as a folder at the manifest's name does (the
// signatures are then kept in memory only); another failure of the manifest's write reaches the
// caller after the lines were appended.
//
// No record twice, none left out, whatever became of the list and the manifest: the lines are
// appended before the list and the manifest are written, so neither ever names a line the journal
// never received, and a kill or a failed write between them only leaves them behind. What they
// leave out is found where the lines went: before appending, a line is looked for in the journal
// and, when neither it nor the list holds it, in every retention archive (retention moves old
// journal lines there at start-up). A session's end stands in the orders archive with its price
// comparisons emptied (whole only in the bulk archive, which goes first under the archives' cap),
// so a line is also looked for in the form retention gives it there (archived_journal_line). The
// list is then only the memory of the lines that retention archived and the archives' limits let
// go since; the archives are read only when a line is found nowhere else.
//
// Guards beyond the plain copy: the process's working folder is no candidate; a legacy line is
// imported only when it is one JSON object with a text `timestamp` and at most
// MAX_LEGACY_JOURNAL_LINE_BYTES long; a legacy file above MAX_LEGACY_JOURNAL_FILE_BYTES is passed
// over; lines that are not valid UTF-8 are skipped like other unusable lines; a source's signature is
// stored only once it was read to its end; a canonical journal or a retention archive that cannot
// be read to its end stops the import before anything is written; a torn last line of the journal gets its line break
// first; the appended lines are synced before the manifest records them.
//
// The default candidates are resolved once per storage root, home folder and application-data
// environment of the process (the import follows every journal append); an unchanged run then
// costs one status query per candidate, of the digest list and of the manifest, which is read
// again only when the file is no longer as this process last read or wrote it. A source an import
// could not finish (a read or a write failed) is tried again when it, the manifest or the list
// changes, or at the next start: an unchanged run costs the same queries then.
//
// Thread-safety: holds `_journal_lock` from the manifest read to the summary rewrite; the
// candidate list is built before.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "journal/journal_store.hpp"

namespace varnix {

inline constexpr std::uintmax_t MAX_LEGACY_JOURNAL_FILE_BYTES = std::uintmax_t{1} << 30;
inline constexpr std::size_t MAX_LEGACY_JOURNAL_LINE_BYTES = std::size_t{16} << 20;
// The largest manifest read: an entry is a path and two numbers, some hundred bytes, one for each
// legacy journal ever found (a handful); a larger file is no manifest of the program's and counts as
// empty.
inline constexpr std::uintmax_t MAX_JOURNAL_MIGRATION_MANIFEST_BYTES = std::uintmax_t{1} << 20;
// A digest and its line break.
inline constexpr std::uintmax_t MIGRATED_DIGEST_LINE_BYTES = 65;
// The shortest line an import takes in, with its line break: {"timestamp":""}.
inline constexpr std::uintmax_t MIN_IMPORTED_LINE_BYTES = 17;
// The largest digest list read: one digest for each line the largest legacy journal admitted can
// hold (about 4 GB). An import never writes a larger one, so every list written is read; a larger
// file counts as empty.
inline constexpr std::uintmax_t MAX_MIGRATED_DIGESTS_BYTES =
    (MAX_LEGACY_JOURNAL_FILE_BYTES / MIN_IMPORTED_LINE_BYTES + 1) * MIGRATED_DIGEST_LINE_BYTES;

// The resolved candidate legacy journals, first seen first, without duplicates and never the
// canonical journal: beside the executable, then in each of legacy_storage_roots(storage_root).
// They need not exist.
std::vector<std::filesystem::path> legacy_trade_journal_paths(const StorageRoot& storage_root = std::nullopt);

// {"size", "modified_ns"} of one status query of `path`; a file-system error reaches the caller.
nlohmann::ordered_json _file_signature(const std::filesystem::path& path);

// One import; returns how many lines were appended to the canonical journal. `legacy_paths`
// replaces the candidates when given (an empty list imports nothing). Throws std::system_error
// (a filesystem_error for a canonical journal that cannot be read to its end, before anything is
// written; also for a retention archive) when a read, the append or the manifest's or the summaries'
// rewrite fails.
std::int64_t migrate_legacy_trade_journals(const StorageRoot& storage_root = std::nullopt,
                                           const std::optional<std::vector<std::filesystem::path>>& legacy_paths =
                                               std::nullopt,
                                           const JournalClock& clock = {});

// Tests only: forgets what this process knows of the import's files, as a new process finds them.
void _forget_legacy_import_memory();

}  // namespace varnix
