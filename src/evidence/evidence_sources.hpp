// What every evidence report stands on: the durable sources the trading program leaves under a
// storage root, how each is read, the discovery of persisted trade sessions, the output folder and
// its reserved names, the atomic writer, and the two refusal types.
//
// Sources below the root (reading never fails):
//   Data/trade_journal.jsonl                     JSON Lines, one journal record a line
//   Data/Backups/session-*.json                  {summary, records: [journal records]}, name order
//   Data/trade_sessions.json                     {schema_version, sessions: {id: summary}, updated_at}
//   Logs/operational_log.jsonl                   JSON Lines, one operational event a line
//   DiagnosticReports/varnix-diagnostic-report.zip   its ".jsonl" members, read in memory, never extracted
// Lines that are blank, torn, not JSON or not an object are skipped; NaN and Infinity are kept.
// The folder may come from someone else: no link is followed below the root, only regular files
// are read, a line longer than MAX_SOURCE_LINE_BYTES is dropped without being held whole, and the
// lines dropped as unreadable (not blank) are counted for the report.
//
// Which session is newest is decided only by the parsed start instants of "session_started"
// copies (journal and backups): never by file times, file order or line order.
//
// Stateless: the trading program may append and replace these files while they are read; the
// re-checks just before a write and the one-step replacement of the report keep the result
// consistent. A large file is read in parts on several threads, their results taken in file
// order. Nothing here changes a source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/json_line.hpp"  // TextSink
#include "foundation/record_fields.hpp"  // object_with_room
#include "foundation/time_text.hpp"
#include "platform/contained_files.hpp"

namespace varnix::evidence {

using Json = nlohmann::ordered_json;
using Records = std::vector<Json>;
using OptionalPath = std::optional<std::filesystem::path>;

// A refusal of the evidence component: a plain runtime error outside the program's error family.
class RuntimeEvidenceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The selection changed on disk between discovery and the write; nothing was written.
class StaleSessionSelectionError : public RuntimeEvidenceError {
public:
    using RuntimeEvidenceError::RuntimeEvidenceError;
};

namespace message {
inline constexpr std::string_view LEVEL = "Evidence level must be 'full' or 'summary'.";
inline constexpr std::string_view SCOPE = "Scope must be runtime, latest_session or trade_session.";
inline constexpr std::string_view SCOPE_NEEDS_SESSION = "A Trade Session scope requires session_id.";
inline constexpr std::string_view NO_SESSION = "No legitimate persisted session_started record was found.";
inline constexpr std::string_view NO_RUNTIME =
    "No persisted Runtime identity was found; legacy Trade Sessions can be selected explicitly.";
inline constexpr std::string_view SESSION_OVER_RUNTIME_NAME =
    "Trade Session evidence cannot overwrite a reserved Runtime report.";
inline constexpr std::string_view HISTORICAL_OVER_LATEST =
    "An explicitly selected historical session cannot overwrite the latest-session report.";
inline constexpr std::string_view LEVEL_NAME_MISMATCH = "Evidence level does not match the reserved output filename.";
inline constexpr std::string_view RUNTIME_OVER_SESSION_NAME =
    "Runtime evidence cannot overwrite a reserved latest-Trade-Session report.";
inline constexpr std::string_view STARTS_DISAPPEARED = "Persisted session starts disappeared before evidence replacement.";
inline constexpr std::string_view RUNTIME_CHANGED = "Runtime selection changed before evidence replacement.";
inline constexpr std::string_view SESSIONS_CHANGED = "Trade Session boundaries changed before evidence replacement.";
// "No legitimate persisted session_started record exists for '<id>'."
std::string session_not_found(std::string_view requested_id);
}  // namespace message

inline constexpr std::string_view LATEST_RUNTIME_EVIDENCE_FILE = "latest_session_runtime_evidence.json";
inline constexpr std::string_view LATEST_RUNTIME_SUMMARY_FILE = "latest_session_runtime_summary.json";
inline constexpr std::string_view _RUNTIME_FULL_FILE = "latest_runtime_evidence.json";
inline constexpr std::string_view _RUNTIME_SUMMARY_FILE = "latest_runtime_summary.json";
inline constexpr std::string_view RUNTIME_EVIDENCE_DIR_NAME = "runtime_evidence";
inline constexpr std::size_t _CANDIDATE_DIAGNOSTIC_LIMIT = 5;
inline constexpr std::size_t _SESSION_OBSERVATION_REPORT_SNAPSHOT_LIMIT = 25;
// A ZIP member larger than this, uncompressed, counts as unreadable.
inline constexpr std::size_t MAX_DIAGNOSTIC_MEMBER_BYTES = std::size_t{256} << 20;
// A longer JSON Lines line is dropped as unreadable (the program's longest are tens of megabytes).
inline constexpr std::size_t MAX_SOURCE_LINE_BYTES = std::size_t{256} << 20;
// A larger JSON document (a backup, the session index) counts as unreadable.
inline constexpr std::size_t MAX_SOURCE_DOCUMENT_BYTES = std::size_t{1} << 30;

inline constexpr std::string_view SOURCE_JOURNAL = "canonical_trade_journal";
inline constexpr std::string_view SOURCE_BACKUP = "per_session_backup";

// The output folder: "runtime_evidence" beside the running executable (the evidence tool). Throws
// std::runtime_error when the system does not tell where the executable lies.
std::filesystem::path RUNTIME_EVIDENCE_DIR();

// ---- conventions ----

// Present and not null, false, zero, "", [] or {}.
bool is_set(const Json& value);
// record[key], or null when the record is no object or lacks the key.
const Json& field(const Json& record, std::string_view key);
// The record's runtime identity (runtime_id when set, else run_id) as JSON text, or null.
Json runtime_identity(const Json& record);

// Trims, turns every "Z" into "+00:00" and reads an ISO 8601 date or date-time; a date alone is
// midnight, no offset is UTC. Nothing for anything else, blank text and non-text values.
std::optional<UtcTime> _parse_timestamp(const Json& value);
// ISO 8601 with "+00:00", the six-digit fraction only when it is not zero; null for nothing.
Json _utc_iso(const std::optional<UtcTime>& instant);

// A name that may become part of an output file name: letters, digits, '.', '_' and '-', 1 to 128
// characters, not starting with '.'.
bool is_plain_name_token(std::string_view text);

// ---- sources ----

// The caller's root as given, else the per-user root, never created.
std::filesystem::path _storage_root(const OptionalPath& storage_root);

struct SourcePaths {
    std::filesystem::path root;  // nothing above it is read through a link
    std::filesystem::path journal;
    std::filesystem::path backups;
    std::filesystem::path session_index;
    std::filesystem::path operational_log;
    std::filesystem::path diagnostic_report;
};
// With an explicit root the log is root/Logs/operational_log.jsonl; with the default root it is
// where the storage path service puts it (which creates the root and Logs).
SourcePaths source_paths(const OptionalPath& storage_root);

Records _read_json_lines(const std::filesystem::path& path);

// How a JSON Lines source was read: whether it could be opened, and how many of its lines that are
// not blank were dropped (too long, not UTF-8, not JSON, not an object, torn).
struct LineReading {
    bool opened = false;
    bool complete = false;  // read to its end
    std::size_t unreadable_lines = 0;
};
// The lines of `path`, opened below `root` (or, outside it, below its own folder) without
// following a link; `parse(text)` tells which lines are parsed (all when empty). A parsed line is
// unreadable when it holds no JSON object; one passed over unparsed, when it does not even look
// like a whole record (looks_like_whole_record), unless `count_unparsed` is off. `visit` gets each
// parsed object with its text.
using LineFilter = std::function<bool(std::string_view text)>;
LineReading visit_source_records(const std::filesystem::path& root, const std::filesystem::path& path,
                                 const LineFilter& parse,
                                 const std::function<void(Json& record, std::string_view text)>& visit,
                                 std::size_t max_line_bytes = MAX_SOURCE_LINE_BYTES, bool count_unparsed = true);
// The same read in parts on several threads (line_parts): the parsed records that `keep` passes
// (called on those threads) are added to `kept` in file order.
LineReading collect_source_records(const std::filesystem::path& root, const std::filesystem::path& path,
                                   const LineFilter& parse, const std::function<bool(const Json& record)>& keep,
                                   Records& kept, std::size_t max_line_bytes = MAX_SOURCE_LINE_BYTES,
                                   bool count_unparsed = true);
struct PersistedSources;
// collect_source_records for a reading that holds outlines: the records `keep` passes (asked of
// their outlines) are added to `kept` as outlines (record_outline), their texts left in the file,
// which `sources` keeps open. A line in the writer's form is outlined from its text, never built.
// `kept` must not grow after.
LineReading collect_outlined_records(const std::filesystem::path& root, const std::filesystem::path& path,
                                     const LineFilter& parse, const std::function<bool(const Json& record)>& keep,
                                     PersistedSources& sources, Records& kept);
// visit_source_records on an open file from `from` on (up to `to`, a line's start); `look`, when
// given, sees every line that is not blank with its file offset. `end` is where the reading stopped.
struct FileReading {
    LineReading reading;
    std::uint64_t end = 0;
};
using LineObserver = std::function<void(std::string_view text, std::uint64_t offset)>;
inline constexpr std::uint64_t TO_THE_END = ~std::uint64_t{0};
FileReading visit_file_records(ContainedFile& file, std::uint64_t from, const LineFilter& parse,
                               const std::function<void(Json& record, std::string_view text)>& visit,
                               std::size_t max_line_bytes = MAX_SOURCE_LINE_BYTES, bool count_unparsed = true,
                               const LineObserver& look = {}, std::uint64_t to = TO_THE_END);

// A large file read in parts at once. `line_parts` gives the offsets from `from` on at which
// each part starts: a line's first byte, about evenly apart below `size`, the first `from`; a part
// is read to the next one's start (visit_file_records with `to`), the last one to the end. A line
// belongs to the part it starts in, so the parts' lines in order are the whole reading's.
std::vector<std::uint64_t> line_parts(ContainedFile& file, std::uint64_t from, std::uint64_t size);
// Runs `work(i)` for each i below `count` on threads of its own (the caller's among them) and
// returns when all are done; the first exception one of them threw is thrown again here.
void run_in_parallel(std::size_t count, const std::function<void(std::size_t)>& work);
// Runs `work(i, file)` for each of `paths`, opened as any source (not open when it cannot be): the
// files of up to `shared_bytes` a few at once on several threads, then the larger ones one at a
// time on the calling thread, so that no more than one large text is held at once.
void for_each_source_file(const std::filesystem::path& root, const std::vector<std::filesystem::path>& paths,
                          std::uint64_t shared_bytes, const std::function<void(std::size_t, ContainedFile&)>& work);
inline constexpr std::uint64_t SHARED_SOURCE_FILE_BYTES = std::uint64_t{2} << 20;
// A source opened as visit_source_records opens it.
ContainedFile open_source_file(const std::filesystem::path& root, const std::filesystem::path& path);

// Where each session's lines lie in a JSON Lines file, learnt from the text of one reading so a
// second reading visits only the lines of a few sessions: a line goes under every id that stands
// as the value of a "trade_session_id" key in it, and under `unknown` when a \u escape or an
// escaped quote could hide one. A line under neither names no session.
struct LineSpot {
    std::uint64_t offset = 0;
    std::size_t size = 0;
};
struct SessionLineIndex {
    std::map<std::string, std::vector<LineSpot>, std::less<>> by_session;
    std::vector<LineSpot> unknown;
    std::uint64_t end = 0;  // the bytes the reading saw
};
void note_session_lines(SessionLineIndex& index, std::string_view text, std::uint64_t offset);
// One indexed line as a reader made it: its record (or an outline of it), its text (empty when
// only the record is wanted), and whether that text is in the writer's form.
struct MadeLine {
    Json record;
    std::string text;
    bool writer_form = false;
    // Set by the maker when the text may stay in the file: a line whose place the reader knows then
    // comes without its text, with its place in `spot`.
    bool may_refer = false;
    std::optional<LineSpot> spot = std::nullopt;
};
using LineMaker = std::function<std::optional<MadeLine>(std::string text)>;
// Makes the indexed lines of `ids` (and the unknown ones) on several threads (`make` must be safe to
// call on them at once; nothing drops a line), then the lines appended after the indexed reading,
// and hands what was made to `keep` in file order on the calling thread. A read failure ends the
// reading there. False, having kept nothing, when the file is shorter than the index saw.
bool visit_indexed_records(ContainedFile& file, const SessionLineIndex& index, const std::vector<std::string>& ids,
                           const LineMaker& make, const std::function<void(MadeLine& line)>& keep);

// "{" ... "}" in valid UTF-8: what every whole line of the program's writers is, and what a torn
// line, foreign text or a damaged byte is not.
bool looks_like_whole_record(std::string_view line);
// The whole content of a regular file reached the same way, or nothing (also beyond `limit`).
std::optional<std::string> read_source_text(const std::filesystem::path& root, const std::filesystem::path& path,
                                            std::size_t limit = MAX_SOURCE_DOCUMENT_BYTES);
// The same of a file already open, from where it stands.
std::optional<std::string> read_open_text(ContainedFile& file, std::size_t limit = MAX_SOURCE_DOCUMENT_BYTES);
// True when `text` may hold the JSON string `word` (ASCII letters, digits, '_', '-' and '.'):
// it stands there between its quotes, or some character of the text is spelled by a \u escape of
// printable ASCII. False only when no string of the text can equal it.
bool may_hold_json_text(std::string_view text, std::string_view word);
// A filter for the texts that may hold one of `ids` as may_hold_json_text tells, by skipping
// searches; any id that is not a plain name token makes every text worth parsing.
LineFilter may_name_any(const std::vector<std::string>& ids);
// True when `text` holds a \u escape of printable ASCII, the one way JSON can spell such a word.
bool has_printable_ascii_escape(std::string_view text);
// The records as one JSON list, in order.
Json records_json(Records records);
Json _read_json_object(const std::filesystem::path& path, Json fallback);
// The regular files "session-*.json" of the folder in name order; none when it cannot be listed.
// Links are not listed, and with `root` no folder between it and `folder` may be a link.
std::vector<std::filesystem::path> list_session_backups(const std::filesystem::path& folder,
                                                        const std::filesystem::path& root = {});

struct BackupFile {
    std::filesystem::path path;
    Records records;  // the object elements of its `records` list
};
// The backup when its content is an object with a `records` list.
std::optional<BackupFile> read_session_backup(const std::filesystem::path& path,
                                             const std::filesystem::path& root = {});
// The same from the backup's text; with `parse`, only the records whose text it passes.
std::optional<BackupFile> parse_session_backup(const std::filesystem::path& path, std::string_view text,
                                               const LineFilter& parse = {});
// Every listed backup whose content is an object with a `records` list.
std::vector<BackupFile> read_session_backups(const std::filesystem::path& folder);

struct DiagnosticMember {
    std::string name;
    Records records;
};
struct DiagnosticArchive {
    bool exists = false;
    std::filesystem::path path;
    // Its ".jsonl" members in archive order, up to the first that could not be read.
    std::vector<DiagnosticMember> members;
    // False when the archive, or one of its ".jsonl" members, could not be read.
    bool complete = true;
};
// `keep`, when given, chooses the records each member keeps.
DiagnosticArchive read_diagnostic_archive(const std::filesystem::path& path, const std::filesystem::path& root = {},
                                          const std::function<bool(const Json&)>& keep = {});

// One reading of the sources, shared by every part of one report so that its arrays, its
// candidates and its sessions come from the same moment. The re-checks read afresh.
struct PersistedSources {
    SourcePaths paths;
    Records journal;
    std::vector<BackupFile> backups;
    Records operational;
    Json session_index;
    DiagnosticArchive diagnostics;
    std::size_t journal_unreadable_lines = 0;
    std::size_t operational_unreadable_lines = 0;
    // Records held as their outline (record_outline) with their whole text, held here or left in
    // its source file (kept open, so it is the very file read even if replaced since), so memory
    // holds at most a session's records as text; each is built again where a report shows it.
    struct RecordText {
        std::string held;
        std::shared_ptr<ContainedFile> file;  // where the text lies when it is not held
        std::uint64_t offset = 0;
        std::size_t size = 0;
    };
    std::unordered_map<const Json*, RecordText> record_texts;
    void hold_text(const Json& record, std::string text);
    void refer_text(const Json& record, std::shared_ptr<ContainedFile> file, std::uint64_t offset, std::size_t size);
    // The record itself, or the whole record its outline stands for (built into `storage`; a text
    // left in a file is read again, std::runtime_error when the file no longer gives it).
    const Json& whole(const Json& record, Json& storage) const;
    // The text an outlined record stands for when it is in the writer's form (writer_form.hpp).
    std::optional<std::string> writer_form_text(const Json& record) const;
    // Writes the text an outlined record stands for, laid out as the document writer lays out the
    // record at nesting `level`, without building it, when that text is in the writer's form;
    // false, having written nothing, otherwise. With `path`, only the record's member there (null
    // when it has none), as field() finds it key by key.
    bool write_text_indented(const Json& record, std::size_t level, const TextSink& out,
                             const std::vector<std::string>& path = {}) const;
    // The texts write_text_indented writes for `records`, laid out at once on several threads:
    // the one of a record whose text is not in the writer's form (or not held) is empty.
    std::vector<std::optional<std::string>> texts_indented(const std::vector<const Json*>& records,
                                                           std::size_t level) const;
    // The length of the text an outlined record stands for; 0 for a record held built.
    std::size_t text_size(const Json& record) const;
    // Which texts were found in the writer's form, each looked at once.
    mutable std::unordered_map<const Json*, bool> writer_form_texts;
};
// The text of the member at `path` of the object `text` holds (in the writer's form), key by key;
// nothing when a member is missing or a value on the way is no object.
std::optional<std::string_view> writer_form_member_at(std::string_view text, const std::vector<std::string>& path);
// The fields the reports decide by (ids, event, times, stop reason, outcome, trade, and whether
// the trace and observation fields are there); the rest stays in the text.
Json record_outline(const Json& record);
// record_outline of the record `text` holds, made from its members' texts without building it,
// when the text is an object in the writer's form (writer_form.hpp); nothing otherwise.
std::optional<Json> writer_form_outline(std::string_view text);
struct SourceSelection {
    bool operational = true;
    bool session_index = true;
    bool diagnostics = true;
    // Journal, backup and operational records as outlines with their texts.
    bool outlines = false;
    // When given, the journal, backup and operational records kept (asked of the outline when
    // outlined); the others stream past and are never held.
    std::function<bool(const Json&)> keep;
};
PersistedSources read_persisted_sources(const OptionalPath& storage_root, SourceSelection selection = {});

Records _records_for_session(const Records& records, std::string_view session_id);
Records records_of_runtime(const Records& records, std::string_view runtime_id);
// (records of the session in backup then file order, paths of the backups that held one)
std::pair<Records, std::vector<std::string>> _read_selected_backups(const std::vector<BackupFile>& backups,
                                                                    std::string_view session_id);
std::pair<Records, std::vector<std::string>> _read_selected_backups(const OptionalPath& storage_root,
                                                                    std::string_view session_id);
// (records of the session from the members in name order, archive path text or null when missing);
// an archive or member that cannot be read gives no records and the path.
std::pair<Records, Json> _read_selected_diagnostics(const DiagnosticArchive& archive, std::string_view session_id);
std::pair<Records, Json> _read_selected_diagnostics(const OptionalPath& storage_root, std::string_view session_id);
// Records of the runtime from the members in archive order, up to a read failure.
Records _runtime_diagnostics(const DiagnosticArchive& archive, std::string_view runtime_id);
Records _runtime_diagnostics(const OptionalPath& storage_root, std::string_view runtime_id);
Records _operational_records(const OptionalPath& storage_root);

// ---- session discovery ----

struct SessionCandidate {
    std::string session_id;
    Json runtime_id;  // text or null: of the first copy found
    UtcTime started_at;
    Json sources = Json::array();  // [{source, path}] in discovery order
    std::size_t start_record_count = 0;
    Records start_records;
};

// Newest first; equal instants put the greater id first. A runtime filter keeps only copies of
// that runtime identity.
std::vector<SessionCandidate> discover_persisted_sessions(const OptionalPath& storage_root = std::nullopt,
                                                          const std::optional<std::string>& runtime_id = std::nullopt);
std::vector<SessionCandidate> discover_sessions_in(const PersistedSources& sources,
                                                   const std::optional<std::string>& runtime_id);

// The same discovery fed one record at a time: journal records first, then backup records.
class SessionDiscovery {
public:
    explicit SessionDiscovery(std::optional<std::string> runtime_id);
    void consider(const Json& record, std::string_view source, const std::filesystem::path& path);
    // Newest first, as discover_sessions_in; the discovery starts empty again.
    std::vector<SessionCandidate> take();

private:
    std::optional<std::string> runtime_id_;
    std::vector<SessionCandidate> candidates_;
    std::map<std::string, std::size_t, std::less<>> by_id_;
};

inline constexpr std::string_view SOURCE_OPERATIONAL = "operational_log";
using RecordVisitor =
    std::function<void(const Json& record, std::string_view source, const std::filesystem::path& path)>;
// A fresh reading of the journal, the backups and, when asked, the operational log, visited record
// by record in that order (as read_persisted_sources holds them), each as its outline
// (record_outline), while memory holds one block of a file or one backup: the re-checks before a
// write keep nothing of what they read, and look at nothing an outline leaves out.
void visit_persisted_records(const OptionalPath& storage_root, bool operational, const RecordVisitor& visit);

// ---- destinations and the write ----

enum class EvidenceLevel { full, summary };
// "full" or "summary"; anything else raises the level message.
EvidenceLevel parse_evidence_level(std::string_view level);

// Destination of a trade-session report. Raises on a reserved name, and on a session id that
// cannot name a file when the default session-specific name is used.
std::filesystem::path _output_path(const std::optional<std::string>& session_id, bool latest,
                                   const OptionalPath& output = std::nullopt,
                                   EvidenceLevel level = EvidenceLevel::full);
// Destination of a runtime report; `named_runtime_id` when the caller named the runtime.
std::filesystem::path runtime_output_path(const std::optional<std::string>& named_runtime_id,
                                          const OptionalPath& output, EvidenceLevel level);

// Sorted keys, ASCII escapes and one final line feed; compact "," ":" or two-space indentation.
// The foundation's atomic replacement; its failures propagate.
void _atomic_write_json(const std::filesystem::path& path, const Json& value, bool compact = false);

// The stale-selection guard of a latest report: discovers again and raises
// StaleSessionSelectionError when the selected session is gone or no longer newest.
void check_latest_session_still_newest(const OptionalPath& storage_root, const std::optional<std::string>& runtime_id,
                                       const SessionCandidate& selected);
// The same guard on a discovery already made afresh (`now`, newest first).
void check_still_newest(const std::vector<SessionCandidate>& now, const SessionCandidate& selected);

}  // namespace varnix::evidence
