// The summary level of the evidence reports: a full report becomes a compact, read-only audit with
// one entry per trade (or per cycle when no trade id is known): its final state, a lifecycle of
// state patches, merged runs of equal events, sample summaries, and local "$ref" pointers in place
// of repeated large evidence. It never decides an outcome and never rebuilds a submitted-order
// identity: what the records say stands, and missing identity stays missing.
//
// Session summary (schema 1) keys: report_schema_version, evidence_level, report_kind,
// evidence_scope, identity_semantics, report_generated_at, source_report_generated_at,
// report_metadata, session_selection, source_availability, missing_evidence, session_start,
// session_end, session_totals, closed_validations, page_unavailable_recovery,
// session_state_transitions, trades, session_events, coverage, warnings, forensic_evidence.
// Runtime summary (schema 2): one session summary per trade session (oldest first), the summary of
// the runtime's own records under runtime_events, Session Run groups and the summed tallies; every
// pointer in it resolves from the file's root.
//
// Source references ("journal_records[3]") name an array of the full report and a zero-based
// position in it. Pure functions of the report; malformed input never raises: what cannot be used
// becomes a warning or is skipped. Stateless; any thread may call these.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "evidence/summary_values.hpp"

namespace varnix::evidence {

// The most that reading a record's references (its attempt history's, each a copy of the value it
// names) may add to its trade's state; past it the history stays as the record holds it, with a
// warning.
inline constexpr std::size_t MAX_RESOLVED_REFERENCE_BYTES = std::size_t{16} << 20;

// The per-trade state kept in each entry.
const KeySet& _STATE_FIELDS();
// What the summary keeps of the session's start and terminal records.
const KeySet& _SESSION_FIELDS();

// The tool command lines that write the matching full reports.
inline constexpr std::string_view SESSION_FULL_REPORT_COMMAND = "varnix-evidence --level full";
inline constexpr std::string_view RUNTIME_FULL_REPORT_COMMAND = "varnix-evidence --scope runtime --level full";

// The summary of a trade-session report (or of the empty-runtime report); a report whose
// evidence_scope is "runtime" gets the whole-runtime summary. A value that is no map reads as {}.
Json build_runtime_summary(const Json& report);
// The same of a report given up to it, whose records are let go one by one as they are taken in.
Json build_runtime_summary(Json&& report);

// A trade-session report whose record lists are read one record at a time, so that its summary
// never holds them all built.
class SessionRecords {
public:
    virtual ~SessionRecords() = default;
    // The report; its record lists may stand in it as null.
    virtual const Json& head() const = 0;
    struct Shape {
        bool present = false;  // set and not null
        bool list = false;
        std::size_t size = 0;
    };
    virtual Shape shape(std::string_view name) const = 0;
    // Item `i` of list `name`: the one held, or one made in `storage`.
    virtual const Json& item(std::string_view name, std::size_t i, Json& storage) const = 0;
    // Item `i` of list `name` is not read again.
    virtual void release(std::string_view /*name*/, std::size_t /*i*/) {}
    // Item `i`'s canonical text (_signature of the item), which tells exact copies apart.
    virtual std::string signature(std::string_view name, std::size_t i) const;
    // Item `i`, or an object holding at least its members that place its row (ROW_FIELDS) when
    // it is an object: what ordering and keying its row reads.
    virtual const Json& row_fields(std::string_view name, std::size_t i, Json& storage) const {
        return item(name, i, storage);
    }
};
// The members of a record that place its row among the summary's rows.
const KeySet& ROW_FIELDS();

// The summary of a trade-session report, as build_runtime_summary makes it, but with "trades" null:
// each trade entry goes to `trade` with its position as soon as no later record adds to it, in the
// order the entries complete. What stays in memory is the entries still open.
using TradeEntrySink = std::function<void(std::size_t position, Json&& entry)>;
Json _summarise_session(SessionRecords& records, const TradeEntrySink& trade);

// The summary of a whole-runtime report.
Json _build_whole_runtime_summary(const Json& report);
// The same of a report given in parts: `report` (its record lists and trade sessions may be
// missing), the summary of each of its trade sessions in order (as build_runtime_summary makes
// them), and the runtime's records of each primary list that belong to none of `known_ids`.
using OutsideRecords = std::function<Json(std::string_view list, const Json& known_ids)>;
Json _whole_runtime_summary(const Json& report, std::vector<Json> session_summaries, const OutsideRecords& outside);

// Rewrites in place every {"$ref": "#/..."} of `value` to "#" + prefix + "/...", so the pointers of a
// nested summary resolve from the root of the file that holds it.
void _prefix_references(Json& value, std::string_view prefix);

}  // namespace varnix::evidence
