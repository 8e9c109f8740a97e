// The temporary files a killed writer leaves behind: each durable document replacement writes
// "<name>.json.<process>-<serial>.tmp" beside its target and the diagnostic report writes
// ".varnix-diagnostic-report.zip.<32 hex digits>.tmp" in its folder; a kill before the rename
// leaves that file for good. At start-up, once the single-instance lock is held, no other instance
// can be writing one, so every such file that is not this process's own is debris.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace varnix {

// True for a name that only the program's own durable writers give their temporary files.
bool is_own_temporary_name(std::string_view name);

// Removes, from the storage root and its folders Config, Logs, Data, Data/Backups, Data/Market and
// DiagnosticReports (not below them), every regular file (never a link or a folder) with an own
// temporary name that this process did not make. Returns how many it removed; a folder that cannot
// be listed and a file that cannot be removed are passed over. Call only while holding the
// single-instance lock.
std::size_t remove_leftover_temporaries(const std::filesystem::path& root);

}  // namespace varnix
