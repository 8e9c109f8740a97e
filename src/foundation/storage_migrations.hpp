// One-time carrying of files from retired storage locations into the current layout.
//
// Every migration copies or appends and never moves, changes or deletes a source, and never
// replaces a file that already exists in the current layout, so an interrupted migration loses
// nothing and the next start simply goes on. The log imports remember what they took in manifests
// in Logs, so a later start does not append the same bytes again. Where no retired location exists
// (the usual case outside Windows) every migration finds nothing and writes nothing.
//
// Thread-safety: run one after another on the start-up thread before the launcher opens. The
// operational-log import holds the operational log's write lock for its whole run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnix {

inline constexpr std::string_view TEXT_LOG_MIGRATION_MANIFEST_FILE = "log_file_migrations.json";
inline constexpr std::string_view OPERATIONAL_MIGRATION_MANIFEST_FILE = "operational_log_migrations.json";

// The retired roots outside the current one, in order, absolute and resolved: the profile's
// VarnixData, LOCALAPPDATA/Varnix, APPDATA/Varnix and the store-packaged redirections under
// LOCALAPPDATA/Packages/*/LocalCache/Local/Varnix. Missing folders stay in the list.
std::vector<std::filesystem::path> legacy_app_data_roots(
    const std::optional<std::filesystem::path>& storage_root = std::nullopt);

// The current root first (it may still hold the old flat layout), then legacy_app_data_roots.
std::vector<std::filesystem::path> legacy_storage_roots(
    const std::optional<std::filesystem::path>& storage_root = std::nullopt);

// Copies "User Data", trade_logs/Backups and analytics of every storage root into Data/BrowserProfiles,
// Data/Backups and Data/Market, file by file where the destination is missing. Returns the files
// it created.
std::vector<std::filesystem::path> migrate_legacy_storage_layout();

// Copies the newest legacy copy of each named user file to its current place when that is missing
// ("settings.json" becomes Config/trade_plan_settings.json). Returns the files it created.
std::vector<std::filesystem::path> migrate_legacy_user_files(
    const std::vector<std::string>& filenames = {"settings.json", "instruction_config.json", "log_file.txt"});

// Appends each legacy log_file.txt whose bytes the current text log does not already contain.
// Returns the number of bytes appended.
std::uint64_t migrate_legacy_text_logs();

// The legacy operational logs that may be imported: trade_logs/operational_log.jsonl of every
// storage root, resolved, without the current log and without duplicates.
std::vector<std::filesystem::path> legacy_operational_log_paths();

// Appends what is new in each legacy operational log (its tail beyond the size recorded last time)
// to the current log, skipping logs whose content another imported log already holds. Returns the
// number of bytes appended.
std::uint64_t migrate_legacy_operational_logs();

}  // namespace varnix
