/*
 * Collects the evidence of the current run into one ZIP that the user may share.
 * create_diagnostic_report gathers everything in memory first: this run's log events, the session
 * backup, the end of the text log and the exception chain. Only then does it write a work file and
 * rename it over the final name, so a failure while writing leaves an earlier report as it was. A
 * missing backup or text log does not stop the report; report.txt says whether each was included.
 * The helpers return nullopt for what could not be read, and the text helpers turn exceptions and
 * raw bytes into printable text.
 */
#include "foundation/diagnostic_report.hpp"

#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "foundation/app_errors.hpp"
#include "foundation/app_paths.hpp"
#include "foundation/build_metadata.hpp"
#include "foundation/json_line.hpp"
#include "foundation/operational_logger.hpp"
#include "foundation/runtime_identity.hpp"
#include "foundation/time_text.hpp"
#include "foundation/zip_archive.hpp"
#include "platform/file_manager.hpp"
#include "platform/file_sync.hpp"
#include "platform/runtime_info.hpp"

namespace varnix {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Accepts ASCII letters, digits, '-' and '_' only. Dots and slashes are refused, so "../x" cannot
// lead the backup path out of its folder. The ranges are spelled out so that the locale has no
// say.
bool is_plain_session_id(std::string_view session_id) {
    if (session_id.empty()) {
        return false;
    }
    for (char c : session_id) {
        const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           c == '-' || c == '_';
        if (!plain) {
            return false;
        }
    }
    return true;
}

// Copies valid UTF-8 and puts U+FFFD in place of each broken part. For the bytes E2 82 41, the
// lead asks for three bytes, 82 fits and 41 does not, so E2 82 becomes one replacement and 41 is
// then read afresh as 'A'. Nothing that follows a broken part is swallowed.
std::string utf8_with_replacements(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    auto at = [&bytes](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    while (i < n) {
        const unsigned char lead = at(i);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        // Length of the sequence and the allowed range of its second byte (Unicode table 3-7).
        std::size_t length = 0;
        // Only the second byte has a narrower range. After E0 and F0 it shuts out overlong forms,
        // after ED the surrogates, and after F4 anything above U+10FFFF.
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        }
        // The byte cannot start a sequence: a stray continuation byte, C0, C1, or F5 and above.
        // Each one gets its own replacement.
        if (length == 0) {
            out.append(kReplacement);
            ++i;
            continue;
        }
        // Consume the longest valid prefix; an incomplete one is one maximal subpart.
        std::size_t good = 1;
        while (good < length && i + good < n) {
            const unsigned char c = at(i + good);
            const bool ok = good == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
            if (!ok) {
                break;
            }
            ++good;
        }
        if (good == length) {
            out.append(bytes.substr(i, length));
        } else {
            out.append(kReplacement);
        }
        // At least 1, since the lead byte counts, so the loop always moves forward.
        i += good;
    }
    return out;
}

namespace {

// The two ways an error can point at an earlier one. Either may be null, and both may be set.
struct Links {
    std::exception_ptr cause;
    std::exception_ptr context;
};

// Reads the cause from the program's own error types and the context from std::nested_exception.
// The latter is a separate base class, as in errors thrown with std::throw_with_nested, so it
// needs a cast of its own.
Links links_of(const std::exception& error) {
    Links links;
    if (const auto* startup = dynamic_cast<const VarnixtartupError*>(&error)) {
        links.cause = startup->cause;
    } else if (const auto* runtime = dynamic_cast<const VarnixRuntimeError*>(&error)) {
        links.cause = runtime->cause;
    }
    if (const auto* nested = dynamic_cast<const std::nested_exception*>(&error)) {
        links.context = nested->nested_ptr();
    }
    return links;
}

// Appends the chain of `error`, underlying errors first; a cycle is printed once.
void append_chain(std::string& out, const std::exception_ptr& error, std::unordered_set<const void*>& seen) {
    // An exception_ptr can be inspected only by throwing it again. It must not be null here, which
    // both the callers and the link checks below ensure. The recursion runs inside the handler, so
    // `e` stays alive until its own line is written.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // Recorded by address before the links are followed, so a chain that leads back to this
        // error stops here and does not recurse without end.
        if (!seen.insert(&e).second) {
            out += "(already shown above)\n";
            return;
        }
        const Links links = links_of(e);
        if (links.cause) {
            append_chain(out, links.cause, seen);
            out += "\nThe above exception was the direct cause of the following exception:\n\n";
        }
        if (links.context) {
            append_chain(out, links.context, seen);
            out += "\nDuring handling of the above exception, another exception occurred:\n\n";
        }
        // Written after its links, so the newest error comes last. For B caused by A the text is
        // A, the "direct cause" sentence, then B.
        out += exception_type_name(e) + ": " + e.what() + "\n";
    } catch (...) {
        out += "unknown exception (not derived from std::exception)\n";
    }
}

struct ErrorSummary {
    std::string type_name;
    std::string message;
};

// Null gives nullopt, which the report prints as "not available". Something thrown that is not a
// std::exception still gives a summary, with an empty message.
std::optional<ErrorSummary> summary_of(const std::exception_ptr& error) {
    if (!error) {
        return std::nullopt;
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return ErrorSummary{exception_type_name(e), e.what()};
    } catch (...) {
        return ErrorSummary{"unknown exception", ""};
    }
}

// Returns the whole file unchanged. An empty file gives an empty string, while nullopt means it
// could not be opened or read.
std::optional<std::string> read_file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) {
        return std::nullopt;
    }
    return std::move(content).str();
}

// Returns at most the last `limit` bytes. Opening at the end makes tellg() the file size: with 10
// bytes and a limit of 4 reading starts at 6, and a 3-byte file is read from 0.
std::optional<std::string> read_tail(const fs::path& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        return std::nullopt;
    }
    const std::streamoff size = in.tellg();
    if (size < 0) {
        return std::nullopt;
    }
    const std::streamoff start = size > static_cast<std::streamoff>(limit) ? size - static_cast<std::streamoff>(limit) : 0;
    in.seekg(start);
    std::string bytes(static_cast<std::size_t>(size - start), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The file can become shorter after its size was taken, so only the bytes really read are
    // kept. That short read is not treated as a failure.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (in.bad()) {
        return std::nullopt;
    }
    return bytes;
}

// Falls back to the current time on an error, because the time is only a stamp on a ZIP entry and
// not worth losing the report for.
std::time_t file_mtime(const fs::path& path) {
    std::error_code error;
    const fs::file_time_type written = fs::last_write_time(path, error);
    if (error) {
        return std::time(nullptr);
    }
    // The file clock may count from another epoch and in other ticks than the system clock, so the
    // value is converted and then cast before to_time_t.
    const auto system = std::chrono::file_clock::to_sys(written);
    return std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(system));
}

// Treats an empty value like an absent one, so no line of the report ends without a value.
std::string text_or(const std::optional<std::string>& value, std::string_view fallback) {
    return value && !value->empty() ? *value : std::string(fallback);
}

}  // namespace

// A null error gives a fixed sentence, so exception.txt has content either way. One `seen` set
// serves the whole chain, so an error reached by two paths is printed in full once.
std::string format_exception_chain(std::exception_ptr error) {
    if (!error) {
        return "No exception was recorded.\n";
    }
    std::string out;
    std::unordered_set<const void*> seen;
    append_chain(out, error, seen);
    return out;
}

fs::path create_diagnostic_report(std::exception_ptr error, const DiagnosticReportOptions& options) {
    // 1. Root and destination.
    const fs::path root = app_data_root(true);
    const fs::path destination = options.output_directory ? *options.output_directory : root / REPORT_DIRECTORY;
    // Everything up to the try block runs before the work file exists, so an exception from these
    // steps leaves nothing to clean up.
    create_directories_synced(destination, fs::perms::owner_all);

    // 2. Creation time, final path and this report's own work file.
    const std::string created = utc_now_iso();
    const std::time_t now = std::time(nullptr);
    const fs::path final_path = destination / REPORT_FILENAME;
    // Placed in the destination folder so that the rename stays within one file system. The id in
    // the name keeps two reports being made at once from writing to the same file.
    const fs::path work_path = destination / ("." + std::string(REPORT_FILENAME) + "." + new_session_id() + ".tmp");

    // 3. This run's events, rewritten in the log's own line form.
    std::string events;
    std::size_t event_count = 0;
    for (const JsonLine& line : read_json_lines(logs_path({fs::path(OPERATIONAL_LOG_FILE)}, false))) {
        // The log can hold events of other runs, so only records carrying this run's id are kept.
        if (record_runtime_id(line.record) == RUN_ID) {
            events += json_line(line.record);
            events += '\n';
            ++event_count;
        }
    }

    // 4. The session backup, only for an id that can only name a file of that folder.
    const std::optional<std::string> session_id =
        options.session_id && !options.session_id->empty() ? options.session_id : std::nullopt;
    std::optional<std::string> backup_bytes;
    std::string backup_entry;
    std::time_t backup_mtime = now;
    // An id that fails the check only loses the backup. It is still printed in report.txt and
    // lifecycle.json.
    if (session_id && is_plain_session_id(*session_id)) {
        const std::string name = "session-" + *session_id + ".json";
        const fs::path backup = app_data_path({fs::path(SESSION_BACKUP_DIRECTORY[0]), fs::path(SESSION_BACKUP_DIRECTORY[1]), fs::path(name)}, false);
        std::error_code not_there;
        // The error_code form makes a missing or unreachable file a plain false and not an
        // exception.
        if (fs::is_regular_file(backup, not_there)) {
            backup_bytes = read_file_bytes(backup);
            // Joined with forward slashes by hand, as ZIP entry names use them on every platform,
            // while a path converted to text may not.
            backup_entry = std::string(SESSION_BACKUP_DIRECTORY[0]) + "/" + std::string(SESSION_BACKUP_DIRECTORY[1]) +
                           "/" + name;
            backup_mtime = file_mtime(backup);
        }
    }

    // 5. The end of the text log.
    std::optional<std::string> tail;
    // The cut is made by bytes and can fall inside a character. If it leaves two continuation
    // bytes at the front, the tail begins with two replacement characters.
    if (auto bytes = read_tail(logs_path({fs::path(TEXT_LOG_FILE)}, false), TEXT_LOG_TAIL_BYTES)) {
        tail = utf8_with_replacements(*bytes);
    }

    // 6. The summary.
    const std::optional<ErrorSummary> summary = summary_of(error);
    std::string report;
    auto line = [&report](const std::string& text) { report += text + "\n"; };
    line("Varnix diagnostic report");
    line("Created (UTC): " + created);
    line("App version: " + get_app_version());
    line("Run ID: " + RUN_ID);
    line("Runtime ID: " + RUN_ID);
    line("Trade Session ID: " + text_or(session_id, "not available"));
    line("Error code: " + text_or(options.error_code, "not classified"));
    line("Error phase: " + text_or(options.phase, "not available"));
    line("Exception: " + (summary ? summary->type_name + ": " + summary->message : std::string("not available")));
    line("Operational events included: " + std::to_string(event_count));
    line(std::string("Session backup included: ") + (backup_bytes ? "yes" : "no"));
    line(std::string("Text-log tail included: ") + (tail ? "yes" : "no"));
    line("The text-log tail is limited to recent entries and can include an earlier run.");
    line("");
    line("This ZIP was saved automatically by Varnix. Attach it to a support message if you choose to share it.");

    ordered_json lifecycle = runtime_context();
    // Written as an explicit null when there is no session, so the key is present in either case.
    lifecycle["trade_session_id"] = session_id ? ordered_json(*session_id) : ordered_json(nullptr);
    lifecycle["evidence_scope"] = "runtime";
    lifecycle["backup_scope"] = "trade_session";

    // 7-9. Write the work file, then move it over the report in one step.
    try {
        ZipArchiveWriter zip(work_path, "diagnostic report");
        zip.add("report.txt", std::move(report), now);
        zip.add("lifecycle.json", dump_json(lifecycle, JsonFormat{std::nullopt, false, ", ", ": "}), now);
        zip.add("exception.txt", format_exception_chain(error), now);
        zip.add("Logs/operational_events.jsonl", std::move(events), now);
        if (backup_bytes) {
            zip.add(backup_entry, std::move(*backup_bytes), backup_mtime);
        }
        if (tail) {
            zip.add("Logs/log_file_tail.txt", std::move(*tail), now);
        }
        // The writer is still in scope at the rename, so the archive has to be finished here and
        // not left to its destructor.
        zip.close();
        // The report holds the run's log and session data: the user's alone, like the log.
        fs::permissions(work_path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        // Comes after the permissions are set, so the new report never appears under its final
        // name with wider ones. An earlier report of that name is replaced.
        fs::rename(work_path, final_path);
    } catch (...) {
        std::error_code ignored;
        // The writer has already been destroyed when this handler runs. The error_code form keeps
        // a failed removal from hiding the exception that is passed on below.
        fs::remove(work_path, ignored);
        throw;
    }
    return final_path;
}

// Shows the report in the system's file manager and does not unpack it; the result is passed on as
// it is.
bool open_diagnostic_report(const fs::path& path) { return reveal_in_file_manager(path); }

}  // namespace varnix
