// The trade-data export: one ZIP of every durable trade file of a storage root, after the legacy
// journal import has run.
//
// Members, each only when it is a regular file when the archive is written, Deflate-compressed
// with the file's modification time, no folder entries, no comment:
//   Data/trade_journal.jsonl, Data/trade_sessions.json, Data/trade_journal_migrations.json,
//   Data/Backups/<name> for every "*.json" file directly in root/Data/Backups (listing order).
//
// The archive is written as "<name>.tmp" beside the target and renamed over it, so a failed
// export leaves no partial archive (the temporary file is removed) and an earlier archive of that
// name stays whole until the new one is complete. An existing target that is not a ZIP archive is
// never replaced.
#pragma once

#include <filesystem>
#include <optional>

#include "journal/journal_store.hpp"

namespace varnix {

// "varnix-trade-data-%Y%m%d-%H%M%S.zip" of the clock's time in local time.
std::string trade_data_archive_name(const JournalClock& clock = {});

// Runs the legacy import, writes the archive and returns its path. `destination`: nothing means
// root/Exports; a path whose extension is ".zip" in any letter case is the archive itself; any
// other path is a folder (created when missing) that receives the archive. Throws on any failure
// (std::filesystem::filesystem_error for an existing target that is not a ZIP archive).
std::filesystem::path export_trade_data(const std::optional<std::filesystem::path>& destination = std::nullopt,
                                        const StorageRoot& storage_root = std::nullopt,
                                        const JournalClock& clock = {});

}  // namespace varnix
