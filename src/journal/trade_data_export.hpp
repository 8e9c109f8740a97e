// The trade-data export: one ZIP of every durable trade file of a storage root, after the legacy
// journal import has run (or failed: the export never fails for it).
//
// Members, each only when it is a regular file of the data folder (reached from the root without
// a link) when the archive is written, Deflate-compressed with the file's modification time, no
// folder entries, no comment; anything else at a member's name is skipped and logged
// ("trade_data_export_member_skipped"):
//   Data/trade_journal.jsonl, Data/trade_sessions.json, Data/trade_journal_migrations.json,
//   Data/Backups/<name> for every "*.json" file directly in root/Data/Backups (listing order).
//
// The journal's and the backups' records go into the archive with every value they hold by
// reference written out (_write_record_values), so that the archive reads without the program; a
// line or a backup in the program's own form that holds no reference is stored unchanged, and so is
// a record whose values written out would come to more than 8 times its text and 16 MiB (a line of
// many references to one large value, which would fill the disk; a session's end comes to about 3).
//
// The archive, and each member written anew, is written as "<name>.<process>-<serial>.tmp" beside
// the target (created exclusively: never through a link), and the archive renamed over the target,
// so a failed export leaves no partial archive (the temporaries are removed; those a kill leaves in
// root/Exports go at the next start) and an earlier archive of that name stays whole until the new
// one is complete. An existing target that is not a ZIP archive is
// never replaced.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "foundation/json_line.hpp"

#include "journal/journal_store.hpp"

namespace varnix {

// "varnix-trade-data-%Y%m%d-%H%M%S.zip" of the clock's time in local time.
std::string trade_data_archive_name(const JournalClock& clock = {});

// Runs the legacy import (an import that cannot finish is logged, "trade_data_export_legacy_import_failed",
// and the export goes on), writes the archive and returns its path. `destination`: nothing means
// root/Exports; a path whose extension is ".zip" in any letter case is the archive itself; any
// other path is a folder (created when missing) that receives the archive. Throws on any failure
// (std::filesystem::filesystem_error for an existing target that is not a ZIP archive).
std::filesystem::path export_trade_data(const std::optional<std::filesystem::path>& destination = std::nullopt,
                                        const StorageRoot& storage_root = std::nullopt,
                                        const JournalClock& clock = {});

// Writes `record` as json_line would (`level` nothing), or as the document form at nesting
// `level`, but with each value it holds by reference written as the value it names: the
// closed-card acquisition, an attempt's attribution and post-card balance, the post-trade
// condition, and of a session's end the price comparisons' repeated parts and their rows. Only
// one of those values is made at a time.
void _write_record_values(const nlohmann::ordered_json& record, const TextSink& out,
                          std::optional<std::size_t> level = std::nullopt);

}  // namespace varnix
