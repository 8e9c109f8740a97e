#include "foundation/leftover_temporaries.hpp"

#include <algorithm>
#include <string>
#include <system_error>

#include "foundation/app_paths.hpp"
#include "foundation/diagnostic_report.hpp"
#include "platform/runtime_info.hpp"

namespace varnix {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTemporarySuffix = ".tmp";

bool all_of_kind(std::string_view text, bool (*keep)(char)) {
    return !text.empty() && std::all_of(text.begin(), text.end(), keep);
}

bool is_digit_char(char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex_char(char c) { return is_digit_char(c) || (c >= 'a' && c <= 'f'); }

// The "<process>-<serial>" of a document temporary's name, without its ".tmp".
struct DocumentTemporary {
    std::string_view process;
    std::string_view serial;
};

bool split_document_temporary(std::string_view name, DocumentTemporary& parts) {
    if (name.size() <= kTemporarySuffix.size() || !name.ends_with(kTemporarySuffix)) return false;
    name.remove_suffix(kTemporarySuffix.size());
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view target = name.substr(0, dot);
    const std::string_view stamp = name.substr(dot + 1);
    const std::size_t dash = stamp.find('-');
    if (dash == std::string_view::npos) return false;
    parts = {stamp.substr(0, dash), stamp.substr(dash + 1)};
    // Only JSON documents are replaced this way, and the target has a name of its own.
    return target.size() > 5 && target.ends_with(".json") && all_of_kind(parts.process, is_digit_char) &&
           all_of_kind(parts.serial, is_digit_char);
}

bool is_report_work_name(std::string_view name) {
    const std::string prefix = "." + std::string(REPORT_FILENAME) + ".";
    if (!name.starts_with(prefix) || !name.ends_with(kTemporarySuffix)) return false;
    const std::string_view id = name.substr(prefix.size(), name.size() - prefix.size() - kTemporarySuffix.size());
    return id.size() == 32 && all_of_kind(id, is_lower_hex_char);
}

}  // namespace

bool is_own_temporary_name(std::string_view name) {
    DocumentTemporary parts;
    return split_document_temporary(name, parts) || is_report_work_name(name);
}

std::size_t remove_leftover_temporaries(const fs::path& root) {
    const std::string own_process = std::to_string(current_process_id());
    std::size_t removed = 0;
    const fs::path folders[] = {root,
                                root / CONFIG_DIR,
                                root / LOGS_DIR,
                                root / DATA_DIR,
                                root / DATA_DIR / "Backups",
                                root / fs::path(MARKET_DATA_DIR[0]) / fs::path(MARKET_DATA_DIR[1]),
                                root / REPORT_DIRECTORY};
    for (const fs::path& folder : folders) {
        std::error_code error;
        fs::directory_iterator it(folder, error);
        if (error) continue;
        for (const fs::directory_entry& entry : it) {
            const std::string name = entry.path().filename().string();
            DocumentTemporary parts;
            const bool document = split_document_temporary(name, parts);
            if (!document && !is_report_work_name(name)) continue;
            // This process's own may still be in the middle of its write.
            if (document && parts.process == own_process) continue;
            std::error_code type_error;
            if (!fs::is_regular_file(entry.symlink_status(type_error)) || type_error) continue;
            std::error_code remove_error;
            if (fs::remove(entry.path(), remove_error) && !remove_error) ++removed;
        }
    }
    return removed;
}

}  // namespace varnix
