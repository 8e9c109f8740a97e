/*
 * Appends records to a journal holding one JSON object per line, reads them back in full or for
 * one session, and replaces whole JSON documents. Reads run in layers: _read_json_line_spans walks
 * the file and reports overlong lines, the visitors built on it drop the offset or parse the text,
 * and read_trade_journal_entries collects the records. Appends share one appender under
 * _journal_lock. The appender, the span reader and the document writers consult a mutex-guarded
 * table of armed faults, so a named step can be made to fail on demand.
 */
#include "journal/journal_store.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "foundation/line_append.hpp"
#include "foundation/operational_logger.hpp"
#include "journal/journal_file_faults.hpp"
#include "platform/file_sync.hpp"

namespace varnix {

// Recursive, because _append_journal_text locks it again on a thread whose caller already holds
// it; a plain mutex would deadlock there.
std::recursive_mutex _journal_lock;

namespace {

// Guards the map from armed_faults(), which does no locking itself, so take this mutex before
// touching it.
std::mutex& faults_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Step -> successful calls left before it fails.
std::map<std::string, int, std::less<>>& armed_faults() {
    static std::map<std::string, int, std::less<>> armed;
    return armed;
}

}  // namespace

// Arming a step again overwrites its remaining count. With after = 2, two calls pass (2 to 1, 1 to
// 0) and the third fails; with 0 the very next call fails.
void fail_journal_file_step_after(std::string_view step, int after) {
    std::scoped_lock lock(faults_mutex());
    armed_faults()[std::string(step)] = after;
}

void clear_journal_file_faults() {
    std::scoped_lock lock(faults_mutex());
    armed_faults().clear();
}

// A count that has reached zero stays in the map, so the step keeps failing until it is armed
// afresh or the faults are cleared. Steps that were not armed never fail here.
bool journal_file_step_fails(std::string_view step) {
    std::scoped_lock lock(faults_mutex());
    // The map's transparent std::less<> lets find take the string_view directly, without building
    // a std::string for each check.
    const auto armed = armed_faults().find(step);
    if (armed == armed_faults().end()) return false;
    if (armed->second > 0) {
        --armed->second;
        return false;
    }
    return true;
}

std::filesystem::path _storage_root(const StorageRoot& storage_root) {
    return storage_root ? *storage_root : app_data_root(true);
}

std::filesystem::path data_location(const StorageRoot& storage_root) {
    return _storage_root(storage_root) / TRADE_JOURNAL_DIR;
}

std::filesystem::path trade_journal_path(const StorageRoot& storage_root) {
    return data_location(storage_root) / TRADE_JOURNAL_FILE;
}

std::filesystem::path session_summary_path(const StorageRoot& storage_root) {
    return data_location(storage_root) / SESSION_SUMMARY_FILE;
}

std::string _utc_now_iso(const JournalClock& clock) { return utc_iso_text(clock ? clock() : utc_now()); }

// The line end is part of the returned text, so record and terminator can be handed to the
// appender in one piece.
std::string _journal_line(const nlohmann::ordered_json& record) {
    std::string line = json_line(record);
    line += '\n';
    return line;
}

void _append_journal_text(const std::filesystem::path& path, std::string_view text) {
    // One appender for the journal: it remembers whether the file's end was last seen whole. Its
    // callers hold _journal_lock, which serialises it.
    static DurableLineAppender appender = [] {
        DurableLineAppender made;
        made.set_fault_hook([](std::string_view step) { return journal_file_step_fails(step); });
        return made;
    }();
    std::scoped_lock lock(_journal_lock);
    // A bare file name has no parent path, so there is no directory to create. Otherwise the
    // directory must exist before the appender opens the file.
    if (path.has_parent_path()) {
        create_directories_synced(path.parent_path());
    }
    appender.append(path, text);
}

// Returns lowercase hex, two characters per byte: 32 digest bytes give 64 characters. The bytes
// are hashed exactly as passed, so including or omitting the trailing newline changes the result.
std::string _json_line_digest(std::string_view line) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(line.data(), line.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 of a journal line failed");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(static_cast<std::size_t>(length) * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first: byte 0xA7 becomes "a7". The bytes are unsigned, which keeps the
        // shifted index within 0 to 15.
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0xF];
    }
    return hex;
}

std::vector<JsonLine> _read_json_lines(const std::filesystem::path& path) { return read_json_lines(path); }

bool _visit_json_line_texts(const std::filesystem::path& path, const std::function<void(std::string_view)>& visit) {
    return _visit_json_line_spans(path, [&](std::string_view text, std::uint64_t) { visit(text); });
}

bool _visit_json_line_spans(const std::filesystem::path& path,
                            const std::function<void(std::string_view, std::uint64_t)>& visit) {
    return _read_json_line_spans(path, visit).complete;
}

LineFileRead _read_json_line_spans(const std::filesystem::path& path,
                                   const std::function<void(std::string_view, std::uint64_t)>& visit) {
    const LineFileRead read =
        visit_file_line_spans(path, visit, MAX_JSON_LINE_BYTES, [] { return journal_file_step_fails("read"); });
    // Logged once after the walk with the total, not once per skipped line, so a damaged journal
    // cannot flood the log.
    if (read.long_lines > 0) {
        log_app_event("journal_long_lines_skipped", "journal_store",
                      {{"journal", path.string()},
                       {"skipped_lines", read.long_lines},
                       {"line_limit_bytes", MAX_JSON_LINE_BYTES}},
                      "WARNING");
    }
    return read;
}

// Lines that do not parse to a JSON object are passed over and do not affect the returned
// completeness flag. The visitor gets a mutable JsonLine and may move the record out of it.
bool _visit_json_lines(const std::filesystem::path& path, const std::function<void(JsonLine&)>& visit) {
    return _visit_json_line_texts(path, [&](std::string_view text) {
        auto record = parse_json_object_line(text);
        const DismantledAtScopeEnd guard_record(record);
        if (!record) return;
        JsonLine line{std::string(text), std::move(*record)};
        const DismantledAtScopeEnd guard_line(line);
        visit(line);
    });
}

namespace {

// Tells, from a line's text alone, whether one of its strings can be the session id. A string's
// text equals the id only when the id stands in the line as it is or the string spells some of it
// with escapes; for an id without a quote, backslash, solidus or control character only \u escapes
// can do that. Any other line is passed over unparsed: most of a long journal is other sessions.
class SessionLineFilter {
public:
    explicit SessionLineFilter(std::string_view session_id)
        : search_(session_id.begin(), session_id.end()),
          short_escapes_(std::any_of(session_id.begin(), session_id.end(), [](char c) {
              return c == '"' || c == '\\' || c == '/' || static_cast<unsigned char>(c) < 0x20;
          })) {}

    bool may_match(std::string_view line) const {
        if (std::search(line.begin(), line.end(), search_) != line.end()) return true;
        const std::size_t escape = line.find('\\');
        if (escape == std::string_view::npos) return false;
        return short_escapes_ || line.find("\\u", escape) != std::string_view::npos;
    }

private:
    // Holds iterators into the caller's session id, not a copy, so that string must outlive the
    // filter.
    std::boyer_moore_horspool_searcher<std::string_view::const_iterator> search_;
    bool short_escapes_;
};

}  // namespace

// Tests run from cheap to costly: the text filter, then the optional wanted check on raw text,
// then parsing, then the exact id comparison. Because wanted runs before that comparison, it can
// see lines of other sessions.
void _visit_session_lines(const std::filesystem::path& path, const std::string& session_id,
                          const std::function<bool(std::string_view)>& wanted,
                          const std::function<void(SessionLine&)>& visit) {
    const SessionLineFilter filter(session_id);
    _visit_json_line_spans(path, [&](std::string_view text, std::uint64_t offset) {
        if (!filter.may_match(text)) return;
        if (wanted && !wanted(text)) return;
        auto record = parse_json_object_line(text);
        const DismantledAtScopeEnd guard_record(record);
        if (!record) return;
        const auto found = record->find("trade_session_id");
        // The type test must come before get_ref, which throws when the value is not a string.
        if (found == record->end() || !found->is_string() || found->get_ref<const std::string&>() != session_id) {
            return;
        }
        // Carries the line's offset and byte length in place of its text, enough to locate it in
        // the file again.
        SessionLine line{offset, text.size(), std::move(*record)};
        const DismantledAtScopeEnd guard_line(line.record);
        visit(line);
    });
}

std::vector<nlohmann::ordered_json> read_trade_journal_entries(const std::optional<std::string>& session_id,
                                                               const StorageRoot& storage_root,
                                                               const std::optional<std::filesystem::path>& path) {
    std::vector<nlohmann::ordered_json> records;
    // Records of tens of megabytes: when memory runs out part way, those read are taken apart and
    // the failure (std::bad_alloc) reaches the caller, never a part of the journal as the whole.
    const DismantledOnUnwind guard(records);
    // An explicit path wins, and storage_root is then ignored.
    const std::filesystem::path journal = path ? *path : trade_journal_path(storage_root);
    if (!session_id) {
        _visit_json_lines(journal, [&](JsonLine& line) { records.push_back(std::move(line.record)); });
        return records;
    }
    // The empty function means no extra text check. A session id that is present but empty still
    // selects by comparison; only an absent one returns records of all sessions.
    _visit_session_lines(journal, *session_id, {}, [&](SessionLine& line) { records.push_back(std::move(line.record)); });
    return records;
}

void _atomic_write_json(const std::filesystem::path& path, const nlohmann::ordered_json& value) {
    // Checked before any writing, so an injected failure leaves the existing document as it was.
    // The three document writers share the "rename" count: armed with 1, the first write by any of
    // them passes and the next throws.
    if (journal_file_step_fails("rename")) {
        throw std::filesystem::filesystem_error("Unable to replace the document", path,
                                                std::make_error_code(std::errc::io_error));
    }
    write_json_atomic(path, value);
}

void _atomic_write_document_text(const std::filesystem::path& path, std::string_view text) {
    if (journal_file_step_fails("rename")) {
        throw std::filesystem::filesystem_error("Unable to replace the document", path,
                                                std::make_error_code(std::errc::io_error));
    }
    write_text_atomic(path, text);
}

void _atomic_write_document_pieces(const std::filesystem::path& path, const std::function<void(const TextSink&)>& produce) {
    // When the fault fires, produce is never called.
    if (journal_file_step_fails("rename")) {
        throw std::filesystem::filesystem_error("Unable to replace the document", path,
                                                std::make_error_code(std::errc::io_error));
    }
    write_text_atomic_streamed(path, produce);
}

// Returns the stored value only if its kind matches the fallback's, so callers can rely on the
// shape: with an object as fallback, a stored array is discarded. The fallback also serves when
// nothing could be read.
nlohmann::ordered_json _read_json_object(const std::filesystem::path& path, nlohmann::ordered_json fallback) {
    std::optional<nlohmann::ordered_json> stored = read_json_document(path);
    if (!stored) {
        return fallback;
    }
    // Values other than objects and arrays must match in exact JSON type, so an integer fallback
    // does not accept a stored 1.5.
    const bool same_kind = fallback.is_object()  ? stored->is_object()
                           : fallback.is_array() ? stored->is_array()
                                                 : stored->type() == fallback.type();
    return same_kind ? std::move(*stored) : fallback;
}

}  // namespace varnix
