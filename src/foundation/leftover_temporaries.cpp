#include "foundation/leftover_temporaries.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <system_error>

#include "foundation/app_paths.hpp"
#include "foundation/diagnostic_report.hpp"
#include "foundation/storage_migrations.hpp"
#include "platform/runtime_info.hpp"

namespace varnix {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTemporarySuffix = ".tmp";

// The documents the program replaces whole, by folder under the storage root, and the journal's
// writability probe (a file of its own name and the same form, removed at once). The session
// backups ("session-<id>.json" in Data/Backups) are matched by their form.
struct OwnDocuments {
    std::string_view folder;
    std::array<std::string_view, 6> names;
};
constexpr std::string_view kBackupFolder = "Data/Backups";
const OwnDocuments kOwnDocuments[] = {
    {CONFIG_DIR, {TRADE_PLAN_SETTINGS_FILENAME, "instruction_config.json", {}, {}, {}, {}}},
    {LOGS_DIR, {TEXT_LOG_MIGRATION_MANIFEST_FILE, OPERATIONAL_MIGRATION_MANIFEST_FILE, {}, {}, {}, {}}},
    {DATA_DIR, {"trade_sessions.json", "trade_journal_migrations.json", "trade_journal_migrated_digests.txt",
                "retention_state.json", "session_files_state.json", TRADE_JOURNAL_PROBE_NAME}},
};

bool all_of_kind(std::string_view text, bool (*keep)(char)) {
    return !text.empty() && std::all_of(text.begin(), text.end(), keep);
}

bool is_digit_char(char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex_char(char c) { return is_digit_char(c) || (c >= 'a' && c <= 'f'); }

// A positive number as std::to_string writes it: digits, no leading zero.
bool is_written_number(std::string_view text) {
    return all_of_kind(text, is_digit_char) && text.front() != '0' && text.size() <= 19;
}

// A serial as the writers spell it: 0 (the probe's first) or a positive number.
bool is_written_serial(std::string_view text) { return text == "0" || is_written_number(text); }

// "<prefix><8 digits>-<6 digits>.zip", as the export names its archives.
bool is_trade_data_archive(std::string_view name) {
    constexpr std::string_view suffix = ".zip";
    if (!name.starts_with(TRADE_DATA_ARCHIVE_PREFIX) || !name.ends_with(suffix)) return false;
    const std::string_view stamp =
        name.substr(TRADE_DATA_ARCHIVE_PREFIX.size(), name.size() - TRADE_DATA_ARCHIVE_PREFIX.size() - suffix.size());
    return stamp.size() == 15 && stamp[8] == '-' && all_of_kind(stamp.substr(0, 8), is_digit_char) &&
           all_of_kind(stamp.substr(9), is_digit_char);
}

bool is_own_document(std::string_view folder, std::string_view target) {
    if (folder == EXPORTS_DIR) return is_trade_data_archive(target);
    if (folder == kBackupFolder) {
        constexpr std::string_view prefix = "session-";
        constexpr std::string_view suffix = ".json";
        if (!target.starts_with(prefix) || !target.ends_with(suffix)) return false;
        const std::string_view id = target.substr(prefix.size(), target.size() - prefix.size() - suffix.size());
        return id.size() == 32 && all_of_kind(id, is_lower_hex_char);
    }
    for (const OwnDocuments& documents : kOwnDocuments) {
        if (documents.folder != folder) continue;
        for (const std::string_view name : documents.names) {
            if (!name.empty() && name == target) return true;
        }
    }
    return false;
}

bool is_alnum_char(char c) { return is_lower_hex_char(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The writer's process id of a document temporary of the program's own in `folder`, or 0. In
// Exports the ZIP writer's own "<temporary>.XXXXXX" counts as the temporary's.
long document_temporary_writer(std::string_view folder, std::string_view name) {
    constexpr std::size_t kZipWorkSuffix = 7;  // "." and six letters or digits
    if (folder == EXPORTS_DIR && name.size() > kZipWorkSuffix && name[name.size() - kZipWorkSuffix] == '.' &&
        all_of_kind(name.substr(name.size() - kZipWorkSuffix + 1), is_alnum_char)) {
        name.remove_suffix(kZipWorkSuffix);
    }
    if (name.size() <= kTemporarySuffix.size() || !name.ends_with(kTemporarySuffix)) return 0;
    name.remove_suffix(kTemporarySuffix.size());
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return 0;
    const std::string_view stamp = name.substr(dot + 1);
    const std::size_t dash = stamp.find('-');
    if (dash == std::string_view::npos) return 0;
    const std::string_view process = stamp.substr(0, dash);
    const std::string_view serial = stamp.substr(dash + 1);
    if (!is_written_number(process) || !is_written_serial(serial) || !is_own_document(folder, name.substr(0, dot))) {
        return 0;
    }
    const long pid = std::strtol(std::string(process).c_str(), nullptr, 10);
    // A process id the system cannot give was never one of the program's writers.
    return pid > 0 && pid <= highest_process_id() ? pid : 0;
}

bool is_report_work_name(std::string_view folder, std::string_view name) {
    if (folder != REPORT_DIRECTORY) return false;
    const std::string prefix = "." + std::string(REPORT_FILENAME) + ".";
    if (!name.starts_with(prefix) || !name.ends_with(kTemporarySuffix)) return false;
    const std::string_view id = name.substr(prefix.size(), name.size() - prefix.size() - kTemporarySuffix.size());
    return id.size() == 32 && all_of_kind(id, is_lower_hex_char);
}

}  // namespace

bool is_own_temporary_name(std::string_view folder, std::string_view name) {
    return document_temporary_writer(folder, name) != 0 || is_report_work_name(folder, name);
}

std::size_t remove_leftover_temporaries(const fs::path& root) {
    const long own_process = current_process_id();
    std::size_t removed = 0;
    const std::string_view folders[] = {CONFIG_DIR, LOGS_DIR, DATA_DIR, kBackupFolder, REPORT_DIRECTORY, EXPORTS_DIR};
    for (const std::string_view folder : folders) {
        std::error_code error;
        fs::directory_iterator it(root / fs::path(folder), error);
        if (error) continue;
        for (const fs::directory_entry& entry : it) {
            const std::string name = entry.path().filename().string();
            const long writer = document_temporary_writer(folder, name);
            if (writer == 0 && !is_report_work_name(folder, name)) continue;
            // A writer still alive may be in the middle of its write: this process, or another
            // that holds the id now.
            if (writer != 0 && (writer == own_process || process_is_alive(writer))) continue;
            std::error_code type_error;
            if (!fs::is_regular_file(entry.symlink_status(type_error)) || type_error) continue;
            std::error_code remove_error;
            if (fs::remove(entry.path(), remove_error) && !remove_error) ++removed;
        }
    }
    return removed;
}

}  // namespace varnix
