// Start-up data retention: keeps the local logs and completed-session data from growing without end.
//
// Archive-first: everything a run drops is written into a ZIP under Data/RetentionArchives, synced
// to disk and moved to its final name before any source is replaced or deleted, so an interrupted
// or failed run leaves every record either in its source file or in an archive (possibly both).
// A run's archive holds the orders; the evidence bulk it drops (the session backups, and each
// session's end line whole with its price comparisons) goes into a second archive of the same name
// ending in "-bulk.zip", while the orders archive keeps that end line with its comparison rows and
// records emptied. When the archives pass their size cap, bulk archives go before any orders.
// The JSON Lines files are read line by line in two passes with constant memory, whatever their
// size, and only when something may be due: what a run learns of each file (size, line count,
// earliest time, digests of its first and last bytes) is kept in
// Data/retention_state.json, so the next run reads only the lines appended
// since to tell whether a cap or an age is passed. A run never throws; its failures are texts in
// the report's `errors`.
//
// Thread-safety: one run at a time, while nothing else writes the five sources (start-up, before
// any worker or the operational log's writers exist). It takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/time_text.hpp"

namespace varnix {

inline constexpr std::string_view ARCHIVE_DIRECTORY = "RetentionArchives";
// How the name of a run's bulk archive ends (its orders archive's name ends in ".zip" alone).
inline constexpr std::string_view BULK_ARCHIVE_SUFFIX = "-bulk.zip";

// The trade journal's lines that runs moved into the archives, for a reader that must know them (the
// import of older journals): each line of every archive's journal members ("Data/trade_journal.archived.jsonl",
// and "Data/trade_journal.session_ended.archived.jsonl" of a bulk archive) in
// root/Data/RetentionArchives, trimmed, blank ones left out; a line longer than `max_line_bytes` is
// passed over unheld. A file at an archive's name that is no archive of ours (a link, a folder, a
// file that does not start as ours do) is passed over, as a run passes it. Throws
// std::filesystem::filesystem_error when an archive of ours cannot be read to its end.
void visit_archived_journal_lines(const std::filesystem::path& storage_root,
                                  const std::function<void(std::string_view)>& visit, std::size_t max_line_bytes);

// What an orders archive holds in place of the journal line `line` when it is not the line itself:
// a session's end with its price comparisons emptied (the bulk archive keeps the whole line).
// Nothing when the line is archived as it stands.
std::optional<std::string> archived_journal_line(std::string_view line);

// Points at which a test can stop a run the way a killed process would.
struct RetentionHooks {
    // The archive is complete in the work folder, not yet at its final name.
    std::function<void()> before_archive_move;
    // The archive is at its final name; no source has been changed yet.
    std::function<void()> after_archive_written;
    // One staged replacement has just been applied.
    std::function<void(const std::filesystem::path& source)> after_replacement;
    // A source has to be read whole: its file name and how far the run is through it, in bytes of
    // the passes it makes; called at the start, every few megabytes, and at the end of the passes.
    std::function<void(const std::string& source, std::uint64_t done, std::uint64_t total)> progress;
};

// Runs retention in `storage_root` (default: the per-user root, created when missing) as of `now`
// (default: the current time) under `policy` (default or empty: the developer retention policy).
// Returns the report: enabled, started_at, archive_path (the run's orders archive, or its bulk
// archive when that is the only one), archived_files and archived_bytes (over both archives),
// reclaimed_bytes, expired_archive_bytes, errors and, unless disabled, removed_work_folders (the
// stale work folders in Temp that killed runs left behind, removed by this one), bulk_archive_path
// (when anything was archived: the bulk archive, or null) and completed_at.
nlohmann::ordered_json run_developer_data_retention(const std::optional<std::filesystem::path>& storage_root = std::nullopt,
                                                    const std::optional<UtcTime>& now = std::nullopt,
                                                    const nlohmann::ordered_json& policy = nullptr,
                                                    const RetentionHooks& hooks = {});

}  // namespace varnix
