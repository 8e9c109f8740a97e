// The temporary files a killed writer leaves behind: each durable document replacement writes
// "<target>.<process>-<serial>.tmp" beside its target, the journal's writability probe
// "trade_journal_probe.json.<process>-<serial>.tmp" beside the journal, and the diagnostic report writes
// ".varnix-diagnostic-report.zip.<32 hex digits>.tmp" in its folder, and the trade-data export writes
// its archive and each member it rewrites as "<archive>.<process>-<serial>.tmp" in Exports (the ZIP
// writer closes an archive through "<that>.<6 letters or digits>" of its own); a kill before the
// rename leaves that file for good. At start-up, once the single-instance lock of the data folder is held,
// such a file is debris when it is the temporary of one of the program's own documents and the
// process that made it is gone. Anything else with a similar name is a user's and stays.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace varnix {

// The journal's writability probe writes "<this>.<process>-<serial>.tmp" in the journal's folder.
inline constexpr std::string_view TRADE_JOURNAL_PROBE_NAME = "trade_journal_probe.json";
// The trade-data export's archives are "<this><YYYYMMDD>-<HHMMSS>.zip".
inline constexpr std::string_view TRADE_DATA_ARCHIVE_PREFIX = "varnix-trade-data-";

// True for a name that the program's own writers give the temporary of a file they write in
// `folder` (relative to the storage root: "Config", "Logs", "Data", "Data/Backups",
// "DiagnosticReports", "Exports"): a document of the program's own, a process id no larger than the system
// allows and a serial, each as the writers spell numbers; or the diagnostic report's work name.
bool is_own_temporary_name(std::string_view folder, std::string_view name);

// Removes, from the storage root's folders Config, Logs, Data, Data/Backups, DiagnosticReports and Exports
// (not below them), every regular file (never a link or a folder) with an own temporary name whose
// writer is no longer alive (a report's work file is the program's alone: only this process could
// be writing one). Returns how many it removed; a folder that cannot be listed and a file that
// cannot be removed are passed over. Call only while holding the data folder's single-instance lock.
std::size_t remove_leftover_temporaries(const std::filesystem::path& root);

}  // namespace varnix
