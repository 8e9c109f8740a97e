/*
 * Passes the migration's record count through and turns any `std::exception` into a warning and 0,
 * so the count alone cannot tell a failed import from one with nothing to add.
 */
#include "app/trade_journal_import.hpp"

#include <exception>
#include <string>

#include "app/startup_controller.hpp"
#include "journal/legacy_migration.hpp"

namespace varnix {

std::int64_t import_legacy_trade_journals_at_startup(
    const StorageRoot& storage_root, const std::optional<std::vector<std::filesystem::path>>& legacy_paths) {
    try {
        return migrate_legacy_trade_journals(storage_root, legacy_paths);
    } catch (const std::exception& error) {
        startup_diagnostic("warning", std::string("Failed to import legacy trade journal: ") + error.what());
        return 0;
    }
}

}  // namespace varnix
