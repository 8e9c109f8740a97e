// Whole-runtime evidence and the component's one entry point. A runtime is one application
// lifetime, named by the runtime id the program stamps on its journal records and operational
// events (or, in older records, their run_id). `generate_runtime_evidence` dispatches a request to
// a trade-session report or builds the runtime report: every trade session of the runtime (oldest
// first, each a full trade-session report), the runtime's records of every source, and
// `runtime_events`, the records that belong to none of its sessions (start-up, preparation,
// shut-down).
//
// Runtime report (schema 4), written with sorted keys: report_schema_version, evidence_level,
// report_generated_at, report_kind, evidence_scope, identity_semantics, report_metadata,
// session_selection, trade_sessions, journal_records, backup_records, operational_events,
// diagnostic_records, trade_records, settlement_records, price_trace_records,
// source_availability, missing_evidence, runtime_events.
//
// Single-threaded, no state between calls. Before a write the runtime choice (when no runtime id was
// named) and the runtime's list of sessions are discovered again; a change refuses the write with
// StaleSessionSelectionError and leaves the previous report as it was.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "evidence/trade_session_evidence.hpp"

namespace varnix::evidence {

struct RuntimeCandidate {
    std::string runtime_id;
    UtcTime started_at;
    Json runtime_started_at;  // the last set value seen, as stored, or null
    Json runtime_ended_at;
    std::string identity_semantics = "legacy_run_id";
};

// Newest first; equal instants put the greater id first. Never fails: unreadable sources add
// nothing.
std::vector<RuntimeCandidate> discover_persisted_runtimes(const OptionalPath& storage_root = std::nullopt);

// The same discovery fed one record at a time, in the order journal, backups, operational log.
class RuntimeDiscovery {
public:
    void consider(const Json& record);
    // Newest first, as discover_persisted_runtimes; the discovery starts empty again.
    std::vector<RuntimeCandidate> take();

private:
    std::vector<RuntimeCandidate> candidates_;
    std::map<std::string, std::size_t, std::less<>> by_id_;
};

// Raises StaleSessionSelectionError when the newest runtime is no longer `selected_runtime_id`.
void _check_runtime_selection(const OptionalPath& storage_root, const std::string& selected_runtime_id);

struct RuntimeEvidenceRequest {
    std::optional<std::string> session_id;
    bool latest = true;
    OptionalPath storage_root;
    OptionalPath output;
    std::string evidence_level = "full";   // "full" or "summary"
    std::string scope = "runtime";         // "runtime", "trade_session" or "latest_session"
    std::optional<std::string> runtime_id;  // null or a non-empty text
    // False when only the file is wanted: a full report, or the whole run's summary, is then not
    // returned.
    bool return_report = true;
    // Tests only: called after the destination is known, just before the re-checks.
    std::function<void()> before_replacement_check;
    // Told the name of each step of the work as it ends (the tool's --timings).
    std::function<void(std::string_view step)> step_done;
};

// The report written (or its summary at the summary level) and its destination.
EvidenceResult generate_runtime_evidence(const RuntimeEvidenceRequest& request);

}  // namespace varnix::evidence
