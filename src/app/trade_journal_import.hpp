// Start-up's import of the trade journals that earlier releases left in trade_logs folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "journal/journal_store.hpp"

namespace varnix {

// Runs the legacy journal import and returns how many records it appended. A failure never stops
// start-up: it becomes the warning "Failed to import legacy trade journal: <error>" on the
// start-up diagnostics and a count of 0.
std::int64_t import_legacy_trade_journals_at_startup(
    const StorageRoot& storage_root = std::nullopt,
    const std::optional<std::vector<std::filesystem::path>>& legacy_paths = std::nullopt);

}  // namespace varnix
