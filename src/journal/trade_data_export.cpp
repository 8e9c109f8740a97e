#include "journal/trade_data_export.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/zip_archive.hpp"
#include "journal/legacy_migration.hpp"

namespace varnix {
namespace {

namespace fs = std::filesystem;

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool is_zip_extension(const fs::path& path) { return lower(path.extension().string()) == ".zip"; }

// A file that starts as a ZIP does: a local file header, or the end record of an empty archive.
bool looks_like_zip(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    char magic[4] = {};
    if (!in.read(magic, sizeof magic)) return false;
    const std::string head(magic, sizeof magic);
    return head == std::string("PK\x03\x04", 4) || head == std::string("PK\x05\x06", 4);
}

}  // namespace

std::string trade_data_archive_name(const JournalClock& clock) {
    const UtcTime now = clock ? clock() : utc_now();
    const std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return std::string("varnix-trade-data-") + stamp + ".zip";
}

fs::path export_trade_data(const std::optional<fs::path>& destination, const StorageRoot& storage_root,
                           const JournalClock& clock) {
    const fs::path root = _storage_root(storage_root);
    migrate_legacy_trade_journals(root, std::nullopt, clock);
    const std::string name = trade_data_archive_name(clock);

    fs::path archive;
    if (!destination) {
        archive = root / EXPORT_DIR / name;
    } else if (is_zip_extension(*destination)) {
        archive = *destination;
    } else {
        fs::create_directories(*destination);
        archive = *destination / name;
    }
    if (archive.has_parent_path()) {
        fs::create_directories(archive.parent_path());
    }
    if (fs::exists(archive) && (!fs::is_regular_file(archive) || !looks_like_zip(archive))) {
        throw fs::filesystem_error("Refusing to replace a file that is not a ZIP archive", archive,
                                   std::make_error_code(std::errc::file_exists));
    }

    const fs::path data = data_location(root);
    std::vector<std::pair<std::string, fs::path>> members = {
        {"Data/" + std::string(TRADE_JOURNAL_FILE), trade_journal_path(root)},
        {"Data/" + std::string(SESSION_SUMMARY_FILE), session_summary_path(root)},
        {"Data/" + std::string(MIGRATION_MANIFEST_FILE), data / MIGRATION_MANIFEST_FILE},
    };
    const fs::path backups = data / BACKUP_DIR;
    if (fs::is_directory(backups)) {
        for (const fs::directory_entry& entry : fs::directory_iterator(backups)) {
            const std::string file = entry.path().filename().string();
            if (entry.is_regular_file() && file.ends_with(".json")) {
                members.emplace_back("Data/" + std::string(BACKUP_DIR) + "/" + file, entry.path());
            }
        }
    }

    fs::path temporary = archive;
    temporary += ".tmp";
    try {
        ZipArchiveWriter zip(temporary, "trade-data export");
        for (const auto& [member, path] : members) {
            if (fs::is_regular_file(path)) zip.add_file(member, path);
        }
        zip.close();
        fs::rename(temporary, archive);
    } catch (...) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
    return archive;
}

}  // namespace varnix
