// The diagnostic report: one ZIP beside the user's data with a summary, the exception, this run's
// operational events, the failed trade session's backup and the end of the text log, saved whenever
// a coded error is shown. Nothing is ever sent anywhere; the user may attach it to a support request.
//
// There is only ever one current report: each new one is written to its own work file beside the
// target and moved over the previous report in one step, so readers see the old or the new ZIP,
// never a partial one. No lock is taken; two reports at once use different work files and the one
// that replaces last stays. Any thread may call these.
#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varnix {

inline constexpr std::string_view REPORT_DIRECTORY = "DiagnosticReports";
inline constexpr std::string_view REPORT_FILENAME = "varnix-diagnostic-report.zip";
inline constexpr std::string_view TEXT_LOG_FILE = "log_file.txt";
inline constexpr std::array<std::string_view, 2> SESSION_BACKUP_DIRECTORY = {"Data", "Backups"};
inline constexpr std::size_t TEXT_LOG_TAIL_BYTES = 65536;

struct DiagnosticReportOptions {
    std::optional<std::string> error_code = std::nullopt;  // the user error code, such as "VNX-005"
    std::optional<std::string> phase = std::nullopt;
    std::optional<std::string> session_id = std::nullopt;  // the failed trade session; its backup goes in
    // Default: REPORT_DIRECTORY under the storage root.
    std::optional<std::filesystem::path> output_directory = std::nullopt;
};

// Writes the report and returns the path of the finished ZIP. Missing inputs (no log, no backup,
// no text log) only change the summary's counts; failing to create the folder, write the ZIP or
// replace the old report throws, leaving no work file and the previous report untouched.
std::filesystem::path create_diagnostic_report(std::exception_ptr error,
                                               const DiagnosticReportOptions& options = {});

// Reveals the report in the file manager without waiting; false when `path` is not an existing
// file or no file manager starts.
bool open_diagnostic_report(const std::filesystem::path& path);

// Parts of the report, open for checks.

// A trade-session id that can name a backup file: letters, digits, '-' and '_' only (so no folder
// separator, drive, NUL, "." or "..").
bool is_plain_session_id(std::string_view session_id);

// `bytes` as UTF-8 with each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_with_replacements(std::string_view bytes);

// The exception with every error it was raised from (its cause) or while handling (its context),
// the underlying ones first.
std::string format_exception_chain(std::exception_ptr error);

}  // namespace varnix
