#include "journal/session_files.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "foundation/writer_form.hpp"
#include "platform/contained_files.hpp"
#include "platform/parallel_reads.hpp"
#include "journal/session_summary.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

Json fresh_document() { return Json{{"schema_version", 1}, {"sessions", Json::object()}}; }

// "20240101T000000.123456Z": a UTC time that is a valid file name everywhere.
std::string file_time_text(const JournalClock& clock) {
    using namespace std::chrono;
    const UtcTime now = clock ? clock() : utc_now();
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss time{now - day};
    char text[40];
    std::snprintf(text, sizeof text, "%04d%02u%02uT%02d%02d%02d.%06dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return text;
}

// True for a document the program can trust: one object whose `sessions` is a record of
// summaries, each an object holding a whole `record_count`.
bool trusted_document(const Json& document) {
    if (!document.is_object()) return false;
    const auto sessions = document.find("sessions");
    if (sessions == document.end() || !sessions->is_object()) return false;
    for (const Json& entry : *sessions) {
        if (!entry.is_object()) return false;
        const auto count = entry.find("record_count");
        if (count == entry.end() || !count->is_number_integer() || count->get<std::int64_t>() < 0) return false;
    }
    return true;
}

// What the derived files may hold at most: the summary document is about 1.1 KB a session, the
// check's state a few hundred bytes a backup. A larger file is no document of the program's.
constexpr std::uintmax_t kSummaryDocumentLimit = 256u << 20;
constexpr std::uintmax_t kCheckedStateLimit = 16u << 20;
// A backup is read from its end; a whole one only when its end is not in the writer's form.
constexpr std::uintmax_t kWholeBackupLimit = 64u << 20;

// Why the file at `path` is not read as a derived file: not a regular file (a FIFO would block the
// read, a link to a device never end it) or larger than `limit`. Nothing for a missing file.
std::optional<std::string> refused_reason(const std::filesystem::path& path, std::uintmax_t limit) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    switch (status.type()) {
        case fs::file_type::regular: {
            const std::uintmax_t size = fs::file_size(path, error);
            if (!error && size > limit) return "larger than " + std::to_string(limit) + " bytes";
            return std::nullopt;
        }
        case fs::file_type::none:
        case fs::file_type::not_found: return std::nullopt;
        case fs::file_type::fifo: return "a FIFO";
        case fs::file_type::character:
        case fs::file_type::block: return "a device";
        case fs::file_type::directory: return "a folder";
        case fs::file_type::socket: return "a socket";
        default: return "not a regular file";
    }
}

// `path` moved aside as "<name>.corrupt-<UTC time>"; throws when it cannot be moved.
std::filesystem::path moved_aside(const std::filesystem::path& path, const JournalClock& clock) {
    std::filesystem::path aside = path;
    aside += ".corrupt-" + file_time_text(clock);
    std::filesystem::rename(path, aside);
    return aside;
}

// The same, noted in `noted` (when given) with the reason; a file that cannot be moved is noted
// with an empty place.
void set_aside(const std::filesystem::path& path, const std::string& reason, const JournalClock& clock,
               std::vector<SetAsideFile>* noted) {
    std::filesystem::path aside;
    try {
        aside = moved_aside(path, clock);
    } catch (const std::filesystem::filesystem_error&) {
    }
    if (noted) noted->push_back({path, aside, reason});
}

// The stored document, or nothing when it has to be rebuilt: it exists but cannot be read, is no
// regular file of a document's size, or is not one the program can trust (see trusted_document).
// Such a file is moved aside first; one that is no document file at all is noted in `noted`.
std::optional<Json> stored_document(const std::filesystem::path& path, const JournalClock& clock,
                                    std::vector<SetAsideFile>* noted = nullptr) {
    std::error_code missing;
    if (!std::filesystem::exists(path, missing)) {
        return fresh_document();
    }
    const std::optional<std::string> refused = refused_reason(path, kSummaryDocumentLimit);
    std::optional<Json> stored;
    const DismantledOnUnwind guard(stored);
    if (!refused) stored = read_json_document(path, kSummaryDocumentLimit);
    if (stored && trusted_document(*stored)) return stored;
    dismantle_json(stored);
    std::filesystem::path aside = moved_aside(path, clock);
    if (refused && noted) noted->push_back({path, std::move(aside), *refused});
    return std::nullopt;
}

using SummaryFieldsBySession = std::map<std::string, std::vector<Json>>;

// The fields a summary reads of each record of the journal, by session, sessions in first-seen order.
void gather_summary_fields(const std::filesystem::path& journal, SummaryFieldsBySession& by_session,
                           std::vector<std::string>& order) {
    _visit_json_line_texts(journal, [&](std::string_view text) {
        std::optional<Json> record = _summary_fields(text);
        const DismantledAtScopeEnd guard(record);
        if (!record) return;
        const auto id = record->find("trade_session_id");
        if (id == record->end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
            return;
        }
        auto [entry, added] = by_session.try_emplace(id->get<std::string>());
        if (added) order.push_back(entry->first);
        entry->second.push_back(std::move(*record));
    });
}

// Every session's summary, from one read of the journal; only the fields a summary reads of each
// record are held, and taken apart without allocating when memory runs out part way.
Json all_session_summaries(const std::filesystem::path& journal, const JournalClock& clock) {
    SummaryFieldsBySession by_session;
    std::vector<std::string> order;
    Json sessions = Json::object();
    try {
        gather_summary_fields(journal, by_session, order);
        for (const std::string& id : order) sessions[id] = build_session_summary(by_session[id], clock);
    } catch (...) {
        for (auto& [id, records] : by_session) dismantle_json(records);
        dismantle_json(sessions);
        throw;
    }
    return sessions;
}

struct LineSpan {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// Where each session's lines lie in one journal file, and the running summary of the session last
// refreshed, valid while the file is as the journal's writers last left it. Built by one read of
// the file when it is not known, then kept up by every durable append. Guarded by _journal_lock.
struct JournalIndex {
    std::filesystem::path journal;
    JournalFileStamp stamp;
    // Session id -> the lines that may hold it, in file order; `verified` once each was parsed
    // and kept only when its own trade_session_id is the id.
    struct Lines {
        std::vector<LineSpan> spans;
        bool verified = false;
    };
    std::unordered_map<std::string, Lines> sessions;
    std::string folded_session;
    bool fold_valid = false;
    SessionSummaryFold fold;
};

std::optional<JournalIndex>& journal_index() {
    static std::optional<JournalIndex> index;
    return index;
}

bool text_equals(const Json& record, std::string_view key, std::string_view text) {
    const auto found = record.find(key);
    return found != record.end() && found->is_string() && found->get_ref<const std::string&>() == text;
}

// The session ids a journal line may belong to, from its text: the plain string values written
// after a "trade_session_id" key. A line that could spell its id otherwise (an escaped key or value)
// is parsed and gives its own id.
void add_line_candidates(JournalIndex& index, std::string_view text, std::uint64_t offset) {
    static constexpr std::string_view kKey = "\"trade_session_id\"";
    const LineSpan span{offset, text.size()};
    bool uncertain = false;
    std::string_view last_added;
    std::size_t at = text.find(kKey);
    const bool found_any = at != std::string_view::npos;
    for (; at != std::string_view::npos; at = text.find(kKey, at + kKey.size())) {
        std::size_t value = at + kKey.size();
        while (value < text.size() && (text[value] == ' ' || text[value] == '\t' || text[value] == '\n' || text[value] == '\r')) ++value;
        if (value >= text.size() || text[value] != ':') continue;  // the text of a value, not a key
        ++value;
        while (value < text.size() && (text[value] == ' ' || text[value] == '\t' || text[value] == '\n' || text[value] == '\r')) ++value;
        if (value >= text.size() || text[value] != '"') continue;  // not a text value
        const std::size_t end = text.find_first_of("\"\\", value + 1);
        if (end == std::string_view::npos || text[end] == '\\') {
            uncertain = true;
            continue;
        }
        const std::string_view id = text.substr(value + 1, end - value - 1);
        if (id.empty() || id == last_added) continue;
        auto& lines = index.sessions[std::string(id)].spans;
        if (lines.empty() || lines.back().offset != offset) lines.push_back(span);
        last_added = id;
    }
    if (uncertain || (!found_any && text.find('\\') != std::string_view::npos)) {
        const auto record =
            parse_json_object_members(text, [](std::string_view key) { return key == "trade_session_id"; });
        if (!record) return;
        const auto id = record->find("trade_session_id");
        if (id == record->end() || !id->is_string() || id->get_ref<const std::string&>().empty()) return;
        auto& lines = index.sessions[id->get<std::string>()].spans;
        if (lines.empty() || lines.back().offset != offset) lines.push_back(span);
    }
}

// The index of the journal, rebuilt by one read of the file when it is not known or the file
// changed under it; nothing when the file is missing or changed while it was read.
JournalIndex* current_index(const std::filesystem::path& journal) {
    std::optional<JournalIndex>& index = journal_index();
    const std::optional<JournalFileStamp> now = _journal_file_stamp(journal);
    if (index && now && index->journal == journal && index->stamp == *now) {
        return &*index;
    }
    index.reset();
    if (!now) return nullptr;
    JournalIndex built{journal, *now, {}, {}, false, {}};
    if (!_visit_json_line_spans(journal, [&](std::string_view text, std::uint64_t offset) {
            add_line_candidates(built, text, offset);
        })) {
        return nullptr;
    }
    if (_journal_file_stamp(journal) != now) return nullptr;
    index = std::move(built);
    return &*index;
}

// The session's record in the writer's form `text`: an object whose "trade_session_id" is the
// session's id, read from the text without building the record.
std::optional<bool> writer_form_record_of(std::string_view text, const std::string& session_id) {
    const auto members = writer_form_members(text);
    if (!members) return std::nullopt;
    const std::string id = json_line(Json(session_id));
    for (const auto& [key, value] : *members) {
        if (key == "trade_session_id") return value == id;
    }
    return false;
}

// The session's lines through the index, in file order, each read back and given to `take`, which
// says whether it is the session's; the spans it takes become the verified index. False when a line
// could not be read back as the index has it, or a verified index holds a line not the session's.
bool walk_indexed_session_spans(JournalIndex& index, const std::string& session_id,
                                const std::function<bool(const std::string&)>& take) {
    const auto entry = index.sessions.find(session_id);
    if (entry == index.sessions.end()) return true;
    ContainedFile in = open_regular_file(index.journal);
    if (!in.is_open()) return false;
    std::vector<LineSpan> verified;
    std::string text;
    for (const LineSpan& span : entry->second.spans) {
        text.resize(span.length);
        if (!in.read_exactly_at(text.data(), span.length, span.offset)) return false;
        if (!take(text)) {
            if (entry->second.verified) return false;
            continue;
        }
        verified.push_back(span);
    }
    entry->second.spans = std::move(verified);
    entry->second.verified = true;
    return true;
}

// The session's lines through the index, in file order, each as its text with the record parsed
// from it, unless `parsed_only_when_needed` and the line is in the writer's form (null then); false
// when a line could not be read back as the index has it (the caller then reads the journal
// itself, and forgets what was visited).
bool visit_indexed_session_lines(JournalIndex& index, const std::string& session_id, bool parsed_only_when_needed,
                                 const std::function<void(std::string_view, Json*)>& visit) {
    return walk_indexed_session_spans(index, session_id, [&](const std::string& text) {
        std::optional<Json> record;
        const DismantledAtScopeEnd guard(record);
        std::optional<bool> ours = parsed_only_when_needed ? writer_form_record_of(text, session_id) : std::nullopt;
        if (!ours) {
            record = parse_json_object_line(text);
            ours = record && text_equals(*record, "trade_session_id", session_id);
        }
        if (!*ours) return false;
        visit(text, record ? &*record : nullptr);
        return true;
    });
}

// What the session's summary reads of each of its records (_summary_fields), through the index as
// visit_indexed_session_lines reads it, so that no record is held whole; false as there.
bool indexed_session_summary_fields(JournalIndex& index, const std::string& session_id, std::vector<Json>& records) {
    records.clear();
    return walk_indexed_session_spans(index, session_id, [&](const std::string& text) {
        std::optional<Json> fields = _summary_fields(text);
        const DismantledAtScopeEnd guard(fields);
        if (!fields || !text_equals(*fields, "trade_session_id", session_id)) return false;
        records.push_back(std::move(*fields));
        return true;
    });
}

// The same read of the whole journal, for a session the index cannot give.
std::vector<Json> session_summary_fields(const std::filesystem::path& journal, const std::string& session_id) {
    std::vector<Json> records;
    const DismantledOnUnwind guard(records);
    _visit_json_line_texts(journal, [&](std::string_view text) {
        std::optional<Json> fields = _summary_fields(text);
        const DismantledAtScopeEnd guard_fields(fields);
        if (fields && text_equals(*fields, "trade_session_id", session_id)) records.push_back(std::move(*fields));
    });
    return records;
}

// The document form's text of a value written `levels` deep (two spaces a level): each line after
// the first indented by as much more.
std::string nested_text(const Json& value, std::size_t levels) {
    const std::string text = json_document(value);
    const std::string indent(2 * levels, ' ');
    // One pass: inserting into the text at every line break is quadratic, and a session's end
    // record runs to millions of lines.
    std::string out;
    out.reserve(text.size() + indent.size() * static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
    std::size_t from = 0;
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', from)) {
        out.append(text, from, at + 1 - from);
        out += indent;
        from = at + 1;
    }
    out.append(text, from, std::string::npos);
    return out;
}

// The session's summary, folded on as its records came when it is known, else built from its
// records; null when the journal holds none of them.
Json current_session_summary(const std::filesystem::path& journal, const std::string& session_id,
                             const JournalClock& clock) {
    JournalIndex* index = current_index(journal);
    if (index && index->fold_valid && index->folded_session == session_id) {
        return index->fold.summary(clock);
    }
    std::vector<Json> records;
    const DismantledAtScopeEnd guard(records);
    if (!index || !indexed_session_summary_fields(*index, session_id, records)) {
        journal_index().reset();
        dismantle_json(records);
        records = session_summary_fields(journal, session_id);
        return build_session_summary(records, clock);
    }
    index->fold = SessionSummaryFold{};
    for (const Json* record : _summary_order(records)) index->fold.add(*record);
    index->folded_session = session_id;
    index->fold_valid = true;
    return index->fold.summary(clock);
}

// The summary document as this process last wrote it, valid while the file is unchanged since: its
// members other than `sessions`, and the text of the `sessions` entries as the document form writes
// them, so that a rewrite formats only the entries that changed and holds no other parsed summary.
struct DocumentCache {
    std::filesystem::path path;
    JournalFileStamp stamp;
    Json members;  // the document with `sessions` empty
    // The entries' text, each "\n    <id>: <entry>," in key order; the last one's comma is not written.
    std::string entries;
    struct Span {
        std::size_t offset = 0;
        std::size_t length = 0;
    };
    std::map<std::string, Span> spans;  // by id, in the writer's key order

    static std::string entry_piece(const std::string& id, const Json& summary) {
        return "\n    " + json_line(Json(id)) + ": " + nested_text(summary, 2) + ",";
    }

    // Puts in or replaces the entry of `id`.
    void set_entry(const std::string& id, const Json& summary) {
        const std::string piece = entry_piece(id, summary);
        auto [at, added] = spans.try_emplace(id);
        std::size_t old_length = 0;
        if (added) {
            const auto next = std::next(at);
            at->second.offset = next == spans.end() ? entries.size() : next->second.offset;
            entries.insert(at->second.offset, piece);
        } else {
            old_length = at->second.length;
            entries.replace(at->second.offset, old_length, piece);
        }
        at->second.length = piece.size();
        const std::ptrdiff_t moved = static_cast<std::ptrdiff_t>(piece.size()) - static_cast<std::ptrdiff_t>(old_length);
        if (moved == 0) return;
        for (auto later = std::next(at); later != spans.end(); ++later) {
            later->second.offset = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(later->second.offset) + moved);
        }
    }
};

// `document` split into what this cache keeps. Its `sessions` member is emptied.
DocumentCache make_document_cache(const std::filesystem::path& path, Json document) {
    DocumentCache cache{path, {}, Json(), {}, {}};
    Json sessions = std::move(document["sessions"]);
    const DismantledAtScopeEnd guard(sessions, document);
    document["sessions"] = Json::object();
    cache.members = std::move(document);
    // Formatted first and joined once, in key order, whatever order the stored entries had.
    std::map<std::string, std::string> pieces;
    for (auto it = sessions.begin(); it != sessions.end(); ++it) {
        pieces[it.key()] = DocumentCache::entry_piece(it.key(), it.value());
    }
    dismantle_json(sessions);
    for (auto& [id, piece] : pieces) {
        cache.spans[id] = DocumentCache::Span{cache.entries.size(), piece.size()};
        cache.entries += piece;
        std::string().swap(piece);
    }
    return cache;
}

// The document's text, json_document(document) + "\n" of the whole document, in three pieces: the
// members before the entries, the entries (kept in the cache), and the members after them.
struct DocumentText {
    std::string before;
    std::string_view entries;
    std::string after;

    explicit DocumentText(const DocumentCache& cache) : before(json_document(cache.members)) {
        if (cache.entries.empty()) {
            before += "\n";
            return;
        }
        // Keys are sorted and only top-level members start a line with two spaces.
        static constexpr std::string_view kEmpty = "\n  \"sessions\": {}";
        const std::size_t at = before.find(kEmpty);
        if (at == std::string::npos) throw std::logic_error("the summary document has no sessions member");
        after = "\n  " + before.substr(at + kEmpty.size() - 1) + "\n";
        before.resize(at + kEmpty.size() - 1);
        entries = std::string_view(cache.entries).substr(0, cache.entries.size() - 1);
    }
    void write(const TextSink& sink) const {
        sink(before);
        if (!entries.empty()) sink(entries);
        if (!after.empty()) sink(after);
    }
    std::size_t size() const { return before.size() + entries.size() + after.size(); }
};

std::optional<DocumentCache>& document_cache() {
    static std::optional<DocumentCache> cache;
    return cache;
}

SummaryDocumentWriteTimes& last_write_times() {
    static SummaryDocumentWriteTimes times;
    return times;
}

constexpr std::string_view kCheckedStateFile = "session_files_state.json";

Json version_record(const std::optional<JournalFileStamp>& version) {
    if (!version) return nullptr;
    return Json{{"device", version->device},
                {"identity", version->identity},
                {"size", version->size},
                {"modified_ns", version->modified_ns},
                {"changed_ns", version->changed_ns}};
}

// A file's version as stored against one taken now, whatever the order of their keys.
bool same_version(const Json& stored, const std::optional<JournalFileStamp>& now) {
    return json_line(stored) == json_line(version_record(now));
}

std::filesystem::path backup_file(const std::filesystem::path& root, const std::string& session_id) {
    return root / TRADE_JOURNAL_DIR / BACKUP_DIR / ("session-" + session_id + ".json");
}

// What is known to agree: the journal, the summary document and the backups as they were when the
// derived files last agreed with the journal, kept current by this process's own writes. Stored
// in Data/session_files_state.json as
//   {schema_version, journal: version, summary_document: version,
//    backups: [{session, version}, ...] (ended sessions' backups, the session that ended last first)}
// A start that finds every file as the state says reads nothing. Guarded by _journal_lock.
struct CheckedFiles {
    std::filesystem::path root;
    Json journal;
    Json document;
    // (session id, version) in the order of Backups above.
    std::vector<std::pair<std::string, Json>> backups;
    // Sessions with lines since the check whose entry is not stored yet, and ended sessions whose
    // backup is not written since their entry: while either holds one, the state is not stored.
    std::set<std::string> behind;
    std::set<std::string> unbacked;

    Json state() const {
        Json list = Json::array();
        for (const auto& [id, version] : backups) list.push_back(Json{{"session", id}, {"version", version}});
        return Json{{"schema_version", 1}, {"journal", journal}, {"summary_document", document}, {"backups", list}};
    }
};

std::optional<CheckedFiles>& checked_files() {
    static std::optional<CheckedFiles> checked;
    return checked;
}

CheckedFiles* checked_files_of(const std::filesystem::path& root) {
    std::optional<CheckedFiles>& checked = checked_files();
    return checked && checked->root == root ? &*checked : nullptr;
}

// A line this process appended: the state moves on with the journal while it was as the state says.
void note_checked_append(const std::filesystem::path& journal, const std::optional<JournalFileStamp>& before,
                         const nlohmann::ordered_json& record) {
    std::optional<CheckedFiles>& checked = checked_files();
    if (!checked) return;
    const std::optional<JournalFileStamp> after = _journal_file_stamp(journal);
    if (trade_journal_path(checked->root) != journal || !same_version(checked->journal, before) || !after) {
        checked.reset();
        return;
    }
    checked->journal = version_record(after);
    const auto id = record.find("trade_session_id");
    if (id != record.end() && id->is_string() && !id->get_ref<const std::string&>().empty()) {
        checked->behind.insert(id->get<std::string>());
    }
}

// The summary document rewritten by this process with `summaries`, from the document as it was
// `before` the rewrite.
void note_checked_document(const std::filesystem::path& root, const std::optional<JournalFileStamp>& before,
                           const nlohmann::ordered_json& summaries) {
    CheckedFiles* checked = checked_files_of(root);
    if (checked == nullptr) return;
    if (!same_version(checked->document, before)) {
        checked_files().reset();
        return;
    }
    checked->document = version_record(_journal_file_stamp(session_summary_path(root)));
    for (auto it = summaries.begin(); it != summaries.end(); ++it) {
        checked->behind.erase(it.key());
        const Json& summary = it.value();
        if (is_program_session_id(it.key()) && summary.is_object() && summary.value("is_complete", false) == true) {
            checked->unbacked.insert(it.key());
        } else {
            checked->unbacked.erase(it.key());
        }
    }
}

// A session's backup written by this process: the session ended last.
void note_checked_backup(const std::filesystem::path& root, const std::string& session_id) {
    CheckedFiles* checked = checked_files_of(root);
    if (checked == nullptr) return;
    std::erase_if(checked->backups, [&](const auto& entry) { return entry.first == session_id; });
    checked->backups.insert(checked->backups.begin(),
                            {session_id, version_record(_journal_file_stamp(backup_file(root, session_id)))});
    checked->unbacked.erase(session_id);
}

}  // namespace

bool is_program_session_id(std::string_view session_id) {
    if (session_id.size() != 32) {
        return false;
    }
    for (const char c : session_id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

void _store_session_summaries(const std::filesystem::path& root, const std::filesystem::path& journal,
                              const nlohmann::ordered_json& summaries, const JournalClock& clock) {
    std::scoped_lock lock(_journal_lock);
    const std::filesystem::path path = session_summary_path(root);
    std::optional<DocumentCache>& cache = document_cache();
    SummaryDocumentWriteTimes& times = last_write_times();
    times = {};
    auto lap = std::chrono::steady_clock::now();
    const auto take_lap = [&lap] {
        const auto now = std::chrono::steady_clock::now();
        return std::chrono::duration<double>(now - std::exchange(lap, now)).count();
    };
    std::optional<DocumentCache> current;
    const std::optional<JournalFileStamp> before = _journal_file_stamp(path);
    if (cache && cache->path == path && before == cache->stamp) {
        current = std::move(cache);
    }
    cache.reset();
    if (!current) {
        std::optional<Json> document = stored_document(path, clock);
        const DismantledOnUnwind guard(document);
        if (!document) {
            document = fresh_document();
            (*document)["sessions"] = all_session_summaries(journal, clock);
        }
        current = make_document_cache(path, std::move(*document));
    }
    times.read_seconds = take_lap();
    for (auto it = summaries.begin(); it != summaries.end(); ++it) current->set_entry(it.key(), it.value());
    current->members["updated_at"] = _utc_now_iso(clock);
    const DocumentText text(*current);
    times.serialise_seconds = take_lap();
    _atomic_write_document_pieces(path, [&](const TextSink& sink) { text.write(sink); });
    note_checked_document(root, before, summaries);
    times.write_seconds = take_lap();
    times.bytes = text.size();
    if (const auto stamp = _journal_file_stamp(path)) {
        current->stamp = *stamp;
        cache = std::move(current);
    }
}

std::optional<JournalFileStamp> _journal_file_stamp(const std::filesystem::path& path) { return file_version(path); }

void _note_journal_append(const std::filesystem::path& journal, const std::optional<JournalFileStamp>& before,
                          std::string_view line, const nlohmann::ordered_json& record) {
    note_checked_append(journal, before, record);
    std::optional<JournalIndex>& index = journal_index();
    if (!index || index->journal != journal) return;
    const std::optional<JournalFileStamp> after = _journal_file_stamp(journal);
    if (!before || *before != index->stamp || !after || line.empty() || after->size < line.size()) {
        index.reset();
        return;
    }
    index->stamp = *after;
    const auto id = record.find("trade_session_id");
    if (id == record.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) return;
    const std::string& session_id = id->get_ref<const std::string&>();
    // The line is the file's last bytes; its text is all of it but the line break.
    const LineSpan span{after->size - line.size(), line.size() - 1};
    JournalIndex::Lines& lines = index->sessions[session_id];
    if (lines.spans.empty()) lines.verified = true;
    lines.spans.push_back(span);
    if (index->fold_valid && index->folded_session == session_id) {
        if (index->fold.fits(record)) {
            index->fold.add(record);
        } else {
            index->fold_valid = false;
        }
    }
}

void _forget_journal_index() {
    journal_index().reset();
    checked_files().reset();
}

void _keep_session_files_state(const std::filesystem::path& root) {
    std::scoped_lock lock(_journal_lock);
    CheckedFiles* checked = checked_files_of(root);
    if (checked == nullptr || !checked->behind.empty() || !checked->unbacked.empty()) return;
    if (!same_version(checked->journal, _journal_file_stamp(trade_journal_path(root))) ||
        !same_version(checked->document, _journal_file_stamp(session_summary_path(root)))) {
        // Another writer (the legacy import, say) changed a file: the next start checks them all.
        checked_files().reset();
        return;
    }
    // Unsynced: the state names the versions of files already on disk, so a state lost or older
    // after a power cut names a journal or a document other than the ones there, and the next
    // start checks them; one cut short does not read.
    write_text_atomic_unsynced(data_location(root) / kCheckedStateFile, json_document(checked->state()) + "\n");
}

SummaryDocumentWriteTimes _last_summary_document_write() {
    std::scoped_lock lock(_journal_lock);
    return last_write_times();
}

namespace {

// visit_session_journal_records, each record handed over to be kept.
void visit_session_records(const std::string& session_id, const std::function<bool(std::string_view)>& wanted,
                           const std::function<void()>& restart, const std::function<void(Json&)>& visit,
                           const StorageRoot& storage_root) {
    std::scoped_lock lock(_journal_lock);
    const std::filesystem::path journal = trade_journal_path(storage_root);
    if (JournalIndex* index = current_index(journal)) {
        bool visited = false;
        const bool served = visit_indexed_session_lines(*index, session_id, true, [&](std::string_view text, Json* record) {
            if (wanted && !wanted(text)) return;
            visited = true;
            if (record != nullptr) {
                visit(*record);
            } else {
                std::optional<Json> parsed = parse_json_object_line(text);
                const DismantledAtScopeEnd guard(parsed);
                if (parsed) visit(*parsed);
            }
        });
        if (served) return;
        if (visited && restart) restart();
    }
    journal_index().reset();
    _visit_session_lines(journal, session_id, wanted, [&](SessionLine& line) { visit(line.record); });
}

}  // namespace

std::vector<nlohmann::ordered_json> session_journal_records(const std::string& session_id,
                                                            const StorageRoot& storage_root) {
    std::vector<Json> records;
    // As read_trade_journal_entries: taken apart when memory runs out, the failure the caller's.
    const DismantledOnUnwind guard(records);
    visit_session_records(
        session_id, {}, [&] { dismantle_json(records); records.clear(); },
        [&](Json& record) { records.push_back(std::move(record)); }, storage_root);
    return records;
}

void visit_session_journal_records(const std::string& session_id, const std::function<bool(std::string_view)>& wanted,
                                   const std::function<void()>& restart,
                                   const std::function<void(const nlohmann::ordered_json&)>& visit,
                                   const StorageRoot& storage_root) {
    visit_session_records(session_id, wanted, restart, [&](Json& record) { visit(record); }, storage_root);
}

nlohmann::ordered_json refresh_session_summary(const std::optional<std::string>& session_id,
                                               const StorageRoot& storage_root, const JournalClock& clock) {
    if (!session_id || session_id->empty()) {
        return nullptr;
    }
    std::scoped_lock lock(_journal_lock);
    const std::filesystem::path root = _storage_root(storage_root);
    const std::filesystem::path journal = trade_journal_path(root);
    Json summary = current_session_summary(journal, *session_id, clock);
    if (summary.is_null()) {
        return nullptr;
    }
    _store_session_summaries(root, journal, Json{{*session_id, summary}}, clock);
    return summary;
}

std::filesystem::path _write_session_backup(const std::filesystem::path& root, const std::string& session_id,
                                            nlohmann::ordered_json summary) {
    if (!is_program_session_id(session_id)) {
        throw std::invalid_argument("no backup for a trade session id that the program did not make: \"" +
                                    session_id + "\"");
    }
    std::scoped_lock lock(_journal_lock);
    const std::filesystem::path journal = trade_journal_path(root);
    const std::filesystem::path path = backup_file(root, session_id);
    const std::string summary_text = nested_text(summary, 1);
    // The document form of {"records": [...], "summary": ...} (keys sorted), written as it is made:
    // each record laid out from its line's text, never built, so a session's end record of tens of
    // megabytes costs a copy and the document is never held whole.
    struct StaleIndex {};
    const auto write = [&](bool through_index) {
        _atomic_write_document_pieces(path, [&](const TextSink& out) {
            out("{\n  \"records\": [");
            bool first = true;
            const auto next = [&] {
                out(first ? "\n    " : ",\n    ");
                first = false;
            };
            const auto put_line = [&](std::string_view line, Json* record) {
                next();
                if (record != nullptr) {
                    out(nested_text(*record, 2));
                } else {
                    write_indented(line, 2, out);
                }
            };
            if (through_index) {
                JournalIndex* index = current_index(journal);
                if (!index || !visit_indexed_session_lines(*index, session_id, true, put_line)) throw StaleIndex{};
            } else {
                // One record at a time, as the journal holds them.
                _visit_session_lines(journal, session_id, {}, [&](SessionLine& line) {
                    next();
                    out(nested_text(line.record, 2));
                });
            }
            out(first ? "]" : "\n  ]");
            out(",\n  \"summary\": ");
            out(summary_text);
            out("\n}\n");
        });
    };
    try {
        write(true);
    } catch (const StaleIndex&) {
        // Nothing of the half-made document stays; the journal itself is read instead.
        journal_index().reset();
        write(false);
    }
    note_checked_backup(root, session_id);
    return path;
}

namespace {

// Equal but for the time each was made.
bool same_summary(const Json& a, const Json& b) {
    if (!a.is_object() || !b.is_object()) return false;
    nlohmann::json left(a);
    nlohmann::json right(b);
    left.erase("updated_at");
    right.erase("updated_at");
    return left == right;
}

std::optional<std::uint64_t> stored_record_count(const Json& summary) {
    const auto count = summary.find("record_count");
    if (count == summary.end() || !count->is_number_integer() || count->get<std::int64_t>() < 0) return std::nullopt;
    return count->get<std::uint64_t>();
}

// The summary a backup holds: read from the end of the file, where the writers put it (a session's
// records run to tens of megabytes), else from the whole document; nothing when it has none.
std::optional<Json> stored_backup_summary(const std::filesystem::path& path) {
    constexpr std::uint64_t kTail = 1u << 20;
    constexpr std::string_view kMember = "\n  \"summary\": ";
    ContainedFile file = open_regular_file(path);
    if (!file.is_open()) return std::nullopt;
    if (const auto identity = file.identity()) {
        const std::uint64_t tail = std::min<std::uint64_t>(identity->size, kTail);
        std::string text(tail, '\0');
        const bool read = file.read_exactly_at(text.data(), tail, identity->size - tail);
        const std::size_t at = read ? text.rfind(kMember) : std::string::npos;
        const std::size_t close = text.rfind('}');
        if (at != std::string::npos && close != std::string::npos && close > at + kMember.size()) {
            try {
                Json summary = parse_json_lenient(std::string_view(text).substr(at + kMember.size(), close - at - kMember.size()));
                if (summary.is_object()) return summary;
            } catch (const JsonParseError&) {
            }
        }
    }
    std::optional<Json> document = read_json_document(path, kWholeBackupLimit);
    if (!document || !document->is_object()) return std::nullopt;
    const auto summary = document->find("summary");
    if (summary == document->end() || !summary->is_object()) return std::nullopt;
    return std::move(*summary);
}

// What `known` (a stored state) says agrees, when every file is as it says: the journal, the
// document and the backups of the `backup_limit` sessions that ended last.
std::optional<CheckedFiles> state_holds(const Json& known, const std::filesystem::path& root, std::size_t backup_limit) {
    if (!known.is_object()) return std::nullopt;
    const auto journal = known.find("journal");
    const auto document = known.find("summary_document");
    const auto backups = known.find("backups");
    if (journal == known.end() || document == known.end() || backups == known.end() || !backups->is_array()) {
        return std::nullopt;  // a state of an earlier version: it said nothing of the backups
    }
    if (!same_version(*journal, _journal_file_stamp(trade_journal_path(root))) ||
        !same_version(*document, _journal_file_stamp(session_summary_path(root)))) {
        return std::nullopt;
    }
    CheckedFiles checked{root, *journal, *document, {}, {}, {}};
    for (std::size_t k = 0; k < backups->size(); ++k) {
        const Json& entry = (*backups)[k];
        if (!entry.is_object() || !entry.contains("session") || !entry["session"].is_string()) return std::nullopt;
        const std::string id = entry["session"].get<std::string>();
        if (!is_program_session_id(id) || !entry.contains("version")) return std::nullopt;
        if (k >= backup_limit) break;  // retention's to let go (see repair_session_files)
        if (!same_version(entry["version"], _journal_file_stamp(backup_file(root, id)))) return std::nullopt;
        checked.backups.emplace_back(id, entry["version"]);
    }
    return checked;
}

double ended_seconds(const Json& summary) {
    for (const char* key : {"session_ended_at", "ended_at", "updated_at"}) {
        const auto found = summary.find(key);
        if (found == summary.end()) continue;
        if (const auto seconds = _timestamp_seconds(*found)) return *seconds;
    }
    return -std::numeric_limits<double>::infinity();
}

}  // namespace

SessionFilesRepair repair_session_files(const StorageRoot& storage_root, std::size_t backup_limit,
                                        const JournalClock& clock) {
    SessionFilesRepair done;
    std::scoped_lock lock(_journal_lock);
    const std::filesystem::path root = _storage_root(storage_root);
    const std::filesystem::path journal = trade_journal_path(root);
    const std::filesystem::path document_path = session_summary_path(root);
    const std::filesystem::path state_path = data_location(root) / kCheckedStateFile;
    checked_files().reset();
    if (!_journal_file_stamp(journal)) {
        // Nothing to agree with: the appends of this run keep what they write known.
        checked_files() = CheckedFiles{root, nullptr, version_record(_journal_file_stamp(document_path)), {}, {}, {}};
        return done;
    }
    if (const auto refused = refused_reason(journal, std::numeric_limits<std::uintmax_t>::max())) {
        // The journal is the truth: never moved, and not read while it is no file to read.
        done.set_aside.push_back({journal, {}, *refused});
        return done;
    }
    std::optional<Json> known;
    if (const auto refused = refused_reason(state_path, kCheckedStateLimit)) {
        set_aside(state_path, *refused, clock, &done.set_aside);
    } else {
        known = read_json_document(state_path, kCheckedStateLimit);
    }
    // The appends of this run keep what is known current from here on.
    if (known) {
        if (std::optional<CheckedFiles> holds = state_holds(*known, root, backup_limit)) {
            checked_files() = std::move(holds);
            return done;
        }
    }
    done.checked = true;
    JournalIndex* index = current_index(journal);
    if (index == nullptr) throw std::runtime_error("the trade journal changed while it was read");

    std::optional<Json> document = stored_document(document_path, clock, &done.set_aside);
    if (!document) {
        done.document_set_aside = true;
        document = fresh_document();
    }
    const Json& stored = (*document)["sessions"];

    std::vector<std::string> ids;
    ids.reserve(index->sessions.size());
    for (const auto& entry : index->sessions) ids.push_back(entry.first);
    std::sort(ids.begin(), ids.end());
    Json repairs = Json::object();
    // Each session of the journal with its summary as the document will hold it.
    std::vector<std::pair<std::string, const Json*>> sessions;
    // An entry that counts every line of its session is the one its last append stored; the
    // others are rebuilt, a few sessions at once (a folder the program has not seen may have no
    // entry that agrees).
    std::vector<std::string> rebuild;
    for (const std::string& id : ids) {
        const auto entry = stored.find(id);
        if (entry != stored.end() && stored_record_count(*entry) == index->sessions.find(id)->second.spans.size()) {
            sessions.emplace_back(id, &*entry);
        } else {
            rebuild.push_back(id);
        }
    }
    std::vector<Json> rebuilt(rebuild.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stale{false};
    std::exception_ptr failure;
    std::mutex failure_lock;
    // Each session's entry of the index is its own: threads that take different sessions share
    // nothing but the index's map, which none of them changes.
    const auto work = [&] {
        std::vector<Json> records;
        try {
            for (std::size_t k = next++; k < rebuild.size() && !stale; k = next++) {
                if (!indexed_session_summary_fields(*index, rebuild[k], records)) {
                    stale = true;
                    return;
                }
                rebuilt[k] = build_session_summary(records, clock);
            }
        } catch (...) {
            std::scoped_lock keep(failure_lock);
            if (!failure) failure = std::current_exception();
            stale = true;
        }
    };
    const std::size_t threads = std::clamp<std::size_t>(rebuild.size() / 16, 1, parallel_file_readers());
    {
        std::vector<std::jthread> helpers;
        for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
        work();
    }
    if (failure) std::rethrow_exception(failure);
    if (stale) {
        journal_index().reset();
        throw std::runtime_error("the trade journal changed while it was read");
    }
    for (std::size_t k = 0; k < rebuild.size(); ++k) {
        const std::string& id = rebuild[k];
        Json& summary = rebuilt[k];
        if (summary.is_null()) continue;  // lines that only name the session
        const auto entry = stored.find(id);
        const bool present = entry != stored.end();
        if (present && same_summary(*entry, summary)) {
            sessions.emplace_back(id, &*entry);
            continue;
        }
        ++(present ? done.summaries_refreshed : done.summaries_added);
        repairs[id] = std::move(summary);
    }
    rebuilt.clear();
    for (auto it = repairs.begin(); it != repairs.end(); ++it) sessions.emplace_back(it.key(), &it.value());
    done.sessions = sessions.size();
    if (!repairs.empty() || done.document_set_aside) _store_session_summaries(root, journal, repairs, clock);

    struct Ended {
        double at;
        const std::string* id;
        const Json* summary;
    };
    std::vector<Ended> ended;
    for (const auto& [id, summary] : sessions) {
        if (is_program_session_id(id) && summary->is_object() && summary->value("is_complete", false) == true) {
            ended.push_back({ended_seconds(*summary), &id, summary});
        }
    }
    std::sort(ended.begin(), ended.end(),
              [](const Ended& a, const Ended& b) { return a.at != b.at ? a.at > b.at : *a.id < *b.id; });
    CheckedFiles checked{root, nullptr, nullptr, {}, {}, {}};
    // The session that ended first is written first: retention keeps the backups changed last, and
    // they are then the sessions that ended last, the ones kept here.
    for (std::size_t k = ended.size(); k-- > 0;) {
        const Ended& session = ended[k];
        const std::filesystem::path path = backup_file(root, *session.id);
        if (const auto refused = refused_reason(path, std::numeric_limits<std::uintmax_t>::max())) {
            set_aside(path, *refused, clock, &done.set_aside);
        }
        // Past the sessions kept, a backup is retention's to let go: written again, it would be
        // the one changed last, and retention would take a kept one in its place.
        if (k >= backup_limit) continue;
        std::error_code missing;
        if (!std::filesystem::exists(path, missing)) {
            _write_session_backup(root, *session.id, *session.summary);
            ++done.backups_written;
        } else if (const std::optional<Json> kept = stored_backup_summary(path);
                   !kept || !same_summary(*kept, *session.summary)) {
            _write_session_backup(root, *session.id, *session.summary);
            ++done.backups_refreshed;
        }
        if (const auto version = _journal_file_stamp(path)) checked.backups.emplace_back(*session.id, version_record(version));
    }
    std::reverse(checked.backups.begin(), checked.backups.end());
    checked.journal = version_record(_journal_file_stamp(journal));
    checked.document = version_record(_journal_file_stamp(document_path));
    write_text_atomic(state_path, json_document(checked.state()) + "\n");
    checked_files() = std::move(checked);
    return done;
}

std::optional<std::filesystem::path> backup_trade_session(const std::optional<std::string>& session_id,
                                                          const StorageRoot& storage_root, const JournalClock& clock) {
    const std::filesystem::path root = _storage_root(storage_root);
    if (session_id && !session_id->empty() && !is_program_session_id(*session_id)) {
        throw std::invalid_argument("no backup for a trade session id that the program did not make: \"" +
                                    *session_id + "\"");
    }
    Json summary = refresh_session_summary(session_id, root, clock);
    if (summary.is_null()) {
        return std::nullopt;
    }
    return _write_session_backup(root, *session_id, std::move(summary));
}

}  // namespace varnix
