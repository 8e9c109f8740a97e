// The trade-session evidence report: the full forensic record of one persisted trade session, which
// session was selected and why, which sources held it, every matching record unchanged, the records
// classified as trades, settlements and price traces, and two projections of the observation
// evidence the journal carried.
//
// Report (schema 4), written with sorted keys: report_schema_version, evidence_level,
// evidence_scope, identity_semantics, report_generated_at, report_kind, session_selection,
// report_metadata, source_availability (five sources), session_start_record,
// session_terminal_record, session_summary, journal_records, backup_records, operational_events,
// diagnostic_records, trade_records, settlement_records, price_trace_records,
// session_observation_evidence, price_source_comparison_evidence, missing_evidence,
// persistence_observation.
//
// Single-threaded, no state between calls; a latest report is written only when the selected
// session is still the newest just before the write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "evidence/evidence_sources.hpp"
#include "foundation/json_line.hpp"  // TextSink
#include "foundation/spill_file.hpp"

namespace varnix::evidence {

// A report and the file it was (or, with the write flag off, would be) written to.
struct EvidenceResult {
    Json report;
    std::filesystem::path destination;
};

struct TradeSessionEvidenceRequest {
    std::optional<std::string> session_id;  // naming one makes the selection explicit
    bool latest = true;
    OptionalPath storage_root;
    OptionalPath output;
    std::string evidence_level = "full";
    std::optional<std::string> runtime_id;
    bool write = true;
    // False when only the file is wanted: the full report is then written from its parts and not
    // returned (the result's report is null), so no second copy of its records is ever made.
    bool return_report = true;
    // Tests only: called after the destination is known, just before the re-checks.
    std::function<void()> before_replacement_check;
    // Told the name of each step of the work as it ends (the tool's --timings).
    std::function<void(std::string_view step)> step_done;
};

EvidenceResult _generate_trade_session_evidence(const TradeSessionEvidenceRequest& request);

// The full report of `selected` among `candidates` (newest first), from one reading of the sources.
Json build_trade_session_report(const PersistedSources& sources, const std::vector<SessionCandidate>& candidates,
                                const SessionCandidate& selected, bool latest);

// The records of each session in each source, in source order, pointing into one reading: a
// report of many sessions finds them in one pass instead of one pass per session.
struct SessionSlices {
    std::vector<const Json*> journal;
    std::vector<std::pair<const Json*, std::size_t>> backups;  // the record and its backup's index
    std::vector<const Json*> operational;
};
class SessionIndex {
public:
    SessionIndex(const PersistedSources& sources, const std::vector<SessionCandidate>& candidates);
    // With the candidate rows already counted elsewhere (the sources then need hold only the
    // selected session's records).
    SessionIndex(const PersistedSources& sources, const std::vector<SessionCandidate>& candidates, Json rows);
    const PersistedSources& sources() const { return sources_; }
    const std::vector<SessionCandidate>& candidates() const { return candidates_; }
    const SessionSlices& slices(const std::string& session_id) const;
    // The rows of the newest candidates, none marked selected.
    const Json& candidate_rows() const { return rows_; }

private:
    const PersistedSources& sources_;
    const std::vector<SessionCandidate>& candidates_;
    std::map<std::string, SessionSlices, std::less<>> slices_;
    Json rows_;
};
Json build_trade_session_report(const SessionIndex& index, const SessionCandidate& selected, bool latest);

// A value of a report that is a piece of one source record: its member at `path` (the record
// itself when empty), written from the record's text without being built when that text is in the
// writer's form.
struct RecordPiece {
    const Json* record = nullptr;
    std::vector<std::string> path;
};

// A JSON object written key by key, in the document writer's sorted order and layout, so that
// none of its record lists is ever held built: `head` holds every key, those named below as null.
struct StreamedObject {
    Json head = Json::object();
    std::vector<std::pair<std::string, std::vector<const Json*>>> records;  // built again one at a time
    std::vector<std::pair<std::string, RecordPiece>> pieces;
    std::vector<std::pair<std::string, StreamedObject>> objects;
    // Lists of objects made one at a time: the producer calls `each` with every item in order.
    using Producer = std::function<void(const std::function<void(const StreamedObject& item)>& each)>;
    std::vector<std::pair<std::string, Producer>> object_lists;
    const PersistedSources* sources = nullptr;  // where outlined records find their text
    // The whole object, each list built (for the summary level).
    Json to_json() const;
};

// The same report with its record lists pointing into the index's sources instead of copied, so
// it can be written while memory holds each record once.
struct TradeSessionReportParts {
    Json head;  // every key; the listed record keys, pieces and objects hold null
    std::vector<std::pair<std::string, std::vector<const Json*>>> arrays;
    // The terminal record, and the two projections (which hold pieces of the session's records).
    std::vector<std::pair<std::string, RecordPiece>> pieces;
    std::vector<std::pair<std::string, StreamedObject>> objects;
    const PersistedSources* sources = nullptr;  // where outlined records find their text
    Json to_json() const;
};
TradeSessionReportParts trade_session_report_parts(const SessionIndex& index, const SessionCandidate& selected,
                                                   bool latest);
// Writes the full report of `parts` exactly as _atomic_write_json writes parts.to_json().
void write_report_parts(const std::filesystem::path& path, TradeSessionReportParts&& parts);

// The summary of a session's report parts, its records built one at a time: `head` is the summary
// with "trades" null (or the entries, when kept), the entries' texts wait in a scratch file.
struct SessionSummaryText {
    Json head;
    struct Trade {
        std::uint64_t offset = 0;
        std::size_t size = 0;
        std::optional<std::string> held;  // when the scratch file refused it
    };
    std::vector<Trade> trades;
    SpillFile spill;
};
SessionSummaryText summarise_parts(const TradeSessionReportParts& parts, bool keep_trades);
// The summary file, byte for byte what _atomic_write_json(path, summary, true) writes of the whole
// summary.
void write_session_summary(const std::filesystem::path& path, const SessionSummaryText& summary);
// Its object's text, with `head` in place of the summary's own head and the trades' "$ref"
// pointers moved under `prefix` as _prefix_references moves them (none when empty).
// `head` as one summary object, its keys sorted, with the list under `listed` written an item at a
// time by `item` (`count` of them) instead of from a tree.
void write_summary_object_listing(const TextSink& out, const Json& head, std::string_view listed, std::size_t count,
                                  const std::function<void(std::size_t)>& item);
void write_session_summary_object(const TextSink& out, const Json& head, const SessionSummaryText& summary,
                                  std::string_view prefix);

StreamedObject streamed_object(const TradeSessionReportParts& parts);
// The same taking the parts' head and lists over rather than copying them.
StreamedObject streamed_object(TradeSessionReportParts&& parts);
// The object's text as _atomic_write_json writes its to_json(), `pad` before every line but the first.
void write_streamed_object(const TextSink& out, const StreamedObject& object, const std::string& pad = "");
// The object as a report file, replaced in one step, for the owner alone.
void write_streamed_document(const std::filesystem::path& path, const StreamedObject& object);

struct TerminalDetails {
    Json record;  // the terminal "session_ended" record, or null
    Json ended_at;
    Json state;   // its stop_reason when set, else "ended"; "incomplete" without one
    const Json* chosen = nullptr;  // the record chosen, where it lies
};
TerminalDetails _terminal_details(const Records& records);
// `ended_at` parsed, else `timestamp` parsed.
std::optional<UtcTime> _record_time(const Json& record);

// (SourceStatus, matching records) of a JSON Lines source.
std::pair<Json, Records> _source_status(const std::filesystem::path& path, const Records& records,
                                        std::string_view session_id, std::string_view reason);

// Records whose journal_event is "cycle_completed" or "trade_submitted", or whose trade_id is set.
bool is_trade_record(const Json& record);
bool is_settlement_record(const Json& record);
bool is_price_trace_record(const Json& record);
Records classify_trade_records(const Records& records);
// Records whose outcome is "win", "draw" or "loss".
Records classify_settlement_records(const Records& records);
// Records with a non-null price_trace_quality or price_samples.
Records classify_price_trace_records(const Records& records);

Json _persisted_session_observation_evidence(const Records& session_records);
Json _persisted_price_source_comparison_evidence(const Records& session_records, bool from_journal);

}  // namespace varnix::evidence
