#include "evidence/runtime_evidence.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "evidence/runtime_summary.hpp"
#include "foundation/runtime_identity.hpp"

namespace varnix::evidence {

namespace fs = std::filesystem;

void RuntimeDiscovery::consider(const Json& record) {
    const auto id = record_runtime_id(record);
    if (!id) {
        return;
    }
    auto instant = _parse_timestamp(field(record, "runtime_started_at"));
    if (!instant) instant = _parse_timestamp(field(record, "timestamp"));
    if (!instant) {
        return;
    }
    auto [slot, created] = by_id_.try_emplace(*id, candidates_.size());
    if (created) {
        candidates_.push_back(RuntimeCandidate{*id, *instant, Json(), Json(), "legacy_run_id"});
    }
    RuntimeCandidate& candidate = candidates_[slot->second];
    candidate.started_at = std::min(candidate.started_at, *instant);
    if (const Json& started = field(record, "runtime_started_at"); is_set(started)) {
        candidate.runtime_started_at = started;
    }
    if (const Json& ended = field(record, "runtime_ended_at"); is_set(ended)) {
        candidate.runtime_ended_at = ended;
    }
    if (is_set(field(record, "runtime_id"))) {
        candidate.identity_semantics = "explicit_runtime_trade_session";
    }
}

std::vector<RuntimeCandidate> RuntimeDiscovery::take() {
    std::vector<RuntimeCandidate> candidates = std::move(candidates_);
    by_id_.clear();
    std::sort(candidates.begin(), candidates.end(), [](const RuntimeCandidate& a, const RuntimeCandidate& b) {
        return std::tie(a.started_at, a.runtime_id) > std::tie(b.started_at, b.runtime_id);
    });
    return candidates;
}

std::vector<RuntimeCandidate> discover_runtimes_in(const PersistedSources& sources) {
    RuntimeDiscovery discovery;
    for (const Json& record : sources.journal) discovery.consider(record);
    for (const BackupFile& backup : sources.backups) {
        for (const Json& record : backup.records) discovery.consider(record);
    }
    for (const Json& record : sources.operational) discovery.consider(record);
    return discovery.take();
}

std::vector<RuntimeCandidate> discover_persisted_runtimes(const OptionalPath& storage_root) {
    return discover_runtimes_in(read_persisted_sources(storage_root, {true, false, false}));
}

void _check_runtime_selection(const OptionalPath& storage_root, const std::string& selected_runtime_id) {
    const std::vector<RuntimeCandidate> now = discover_persisted_runtimes(storage_root);
    if (now.empty() || now.front().runtime_id != selected_runtime_id) {
        throw StaleSessionSelectionError(std::string(message::RUNTIME_CHANGED));
    }
}

namespace {

std::vector<std::string> session_ids(const std::vector<SessionCandidate>& sessions) {
    std::vector<std::string> ids;
    for (const SessionCandidate& session : sessions) ids.push_back(session.session_id);
    return ids;
}

// The records of `records` that belong to none of `ids` (a missing or non-text id included).
Json outside_sessions(const Json& records, const std::set<std::string, std::less<>>& ids) {
    Json outside = Json::array();
    for (const Json& record : records) {
        const Json& id = field(record, "trade_session_id");
        if (!id.is_string() || ids.count(id.get_ref<const std::string&>()) == 0) outside.push_back(record);
    }
    return outside;
}

Json availability(std::size_t count) { return {{"available", count > 0}, {"matching_record_count", count}}; }

// The runtime's records of each source, pointing into the reading.
struct RuntimeRecords {
    std::vector<Json*> journal;
    std::vector<Json*> backups;
    std::vector<Json*> operational;
};

RuntimeRecords runtime_records(PersistedSources& sources, const std::string& runtime_id) {
    RuntimeRecords records;
    const auto of_runtime = [&](const Json& record) { return record_runtime_id(record) == runtime_id; };
    for (Json& record : sources.journal) {
        if (of_runtime(record)) records.journal.push_back(&record);
    }
    for (BackupFile& backup : sources.backups) {
        for (Json& record : backup.records) {
            if (of_runtime(record)) records.backups.push_back(&record);
        }
    }
    for (Json& record : sources.operational) {
        if (of_runtime(record)) records.operational.push_back(&record);
    }
    return records;
}

template <class Keep>
void add_copies(Json& list, const std::vector<Json*>& records, Keep keep) {
    for (const Json* record : records) {
        if (keep(*record)) list.push_back(*record);
    }
}

// The last use of these records: they move into the report.
Json moved_json(const std::vector<Json*>& records) {
    Json list = Json::array();
    for (Json* record : records) list.push_back(std::move(*record));
    return list;
}

// Consumes the records of `sources`: each is copied where the report holds it twice and moved
// into its last place.
Json runtime_report(PersistedSources& sources, const RuntimeCandidate& runtime,
                    const std::vector<SessionCandidate>& sessions, bool empty_runtime) {
    Records diagnostics = _runtime_diagnostics(sources.diagnostics, runtime.runtime_id);
    RuntimeRecords records = runtime_records(sources, runtime.runtime_id);
    Json report = object_with_room(19);
    report["report_schema_version"] = 4;
    report["evidence_level"] = "full";
    report["report_generated_at"] = utc_now_iso();
    report["report_kind"] = empty_runtime ? "latest_session" : "runtime";
    report["evidence_scope"] = empty_runtime ? "trade_session" : "runtime";
    report["identity_semantics"] = runtime.identity_semantics;
    report["report_metadata"] = {{"runtime_id", runtime.runtime_id},
                                 {"runtime_started_at", runtime.runtime_started_at},
                                 {"runtime_ended_at", runtime.runtime_ended_at},
                                 {"session_id", nullptr}};
    report["session_selection"] = {
        {"selected_session_id", nullptr},
        {"candidate_session_count", sessions.size()},
        {"selection_reason", empty_runtime ? "Runtime contains no Trade Session" : "all Trade Sessions in selected Runtime"}};
    Json journal_status = availability(records.journal.size());
    journal_status["unreadable_line_count"] = sources.journal_unreadable_lines;
    Json operational_status = availability(records.operational.size());
    operational_status["unreadable_line_count"] = sources.operational_unreadable_lines;
    report["source_availability"] = {{"canonical_trade_journal", std::move(journal_status)},
                                     {"operational_log", std::move(operational_status)},
                                     {"per_session_backups", availability(records.backups.size())},
                                     {"diagnostic_report", availability(diagnostics.size())}};
    report["missing_evidence"] = Json::array();
    Json trade_sessions = Json::array();
    if (empty_runtime) {
        for (const char* key : {"journal_records", "backup_records", "operational_events", "diagnostic_records",
                                "trade_records", "settlement_records", "price_trace_records"}) {
            report[key] = Json::array();
        }
        report["trade_sessions"] = std::move(trade_sessions);
        return report;
    }
    {
        const SessionIndex index(sources, sessions);
        for (auto session = sessions.rbegin(); session != sessions.rend(); ++session) {
            trade_sessions.push_back(build_trade_session_report(index, *session, false));
        }
    }
    report["trade_sessions"] = std::move(trade_sessions);
    // Journal records first, then backup records, as one list would hold them.
    for (const auto& [key, keep] : {std::pair{"trade_records", &is_trade_record},
                                    std::pair{"settlement_records", &is_settlement_record},
                                    std::pair{"price_trace_records", &is_price_trace_record}}) {
        Json list = Json::array();
        add_copies(list, records.journal, keep);
        add_copies(list, records.backups, keep);
        report[key] = std::move(list);
    }
    report["journal_records"] = moved_json(records.journal);
    report["backup_records"] = moved_json(records.backups);
    report["operational_events"] = moved_json(records.operational);
    report["diagnostic_records"] = records_json(std::move(diagnostics));

    std::set<std::string, std::less<>> ids;
    for (const SessionCandidate& session : sessions) ids.insert(session.session_id);
    Json events = Json::object();
    for (const char* key : {"journal_records", "backup_records", "operational_events", "diagnostic_records"}) {
        events[key] = outside_sessions(report[key], ids);
    }
    report["runtime_events"] = std::move(events);
    return report;
}

EvidenceResult write_runtime_report(const RuntimeEvidenceRequest& request, PersistedSources sources,
                                    const RuntimeCandidate& runtime, const std::vector<SessionCandidate>& sessions,
                                    EvidenceLevel level) {
    const bool empty_runtime = request.scope == "latest_session";
    Json report = runtime_report(sources, runtime, sessions, empty_runtime);
    const bool summary = level == EvidenceLevel::summary;
    fs::path destination = empty_runtime ? _output_path(std::nullopt, true, request.output, level)
                                         : runtime_output_path(request.runtime_id, request.output, level);
    if (summary) {
        report = empty_runtime ? build_runtime_summary(report) : _build_whole_runtime_summary(report);
    }
    if (request.before_replacement_check) request.before_replacement_check();
    // Both re-checks look at one fresh reading of the sources, which is not kept.
    RuntimeDiscovery runtimes_now;
    SessionDiscovery sessions_now(runtime.runtime_id);
    visit_persisted_records(request.storage_root, true,
                            [&](const Json& record, std::string_view source, const fs::path& path) {
                                runtimes_now.consider(record);
                                if (source != SOURCE_OPERATIONAL) sessions_now.consider(record, source, path);
                            });
    if (!request.runtime_id) {
        const std::vector<RuntimeCandidate> runtimes = runtimes_now.take();
        if (runtimes.empty() || runtimes.front().runtime_id != runtime.runtime_id) {
            throw StaleSessionSelectionError(std::string(message::RUNTIME_CHANGED));
        }
    }
    if (session_ids(sessions_now.take()) != session_ids(sessions)) {
        throw StaleSessionSelectionError(std::string(message::SESSIONS_CHANGED));
    }
    _atomic_write_json(destination, report, summary);
    return {std::move(report), std::move(destination)};
}

TradeSessionEvidenceRequest session_request(const RuntimeEvidenceRequest& request) {
    TradeSessionEvidenceRequest session;
    session.session_id = request.session_id;
    session.latest = request.latest;
    session.storage_root = request.storage_root;
    session.output = request.output;
    session.evidence_level = request.evidence_level;
    session.runtime_id = request.runtime_id;
    session.before_replacement_check = request.before_replacement_check;
    session.return_report = request.return_report;
    return session;
}

}  // namespace

EvidenceResult generate_runtime_evidence(const RuntimeEvidenceRequest& request) {
    if (request.scope != "runtime" && request.scope != "trade_session" && request.scope != "latest_session") {
        throw RuntimeEvidenceError(std::string(message::SCOPE));
    }
    const EvidenceLevel level = parse_evidence_level(request.evidence_level);
    if (request.session_id) {
        return _generate_trade_session_evidence(session_request(request));
    }
    if (request.scope == "trade_session") {
        throw RuntimeEvidenceError(std::string(message::SCOPE_NEEDS_SESSION));
    }
    if (request.scope == "latest_session" && !request.runtime_id) {
        return _generate_trade_session_evidence(session_request(request));
    }
    // One reading serves the runtime choice, its sessions and the whole report.
    PersistedSources sources = read_persisted_sources(request.storage_root);
    const std::vector<RuntimeCandidate> runtimes = discover_runtimes_in(sources);
    const RuntimeCandidate* runtime = nullptr;
    for (const RuntimeCandidate& candidate : runtimes) {
        if (request.runtime_id ? candidate.runtime_id == *request.runtime_id : runtime == nullptr) {
            runtime = &candidate;
        }
    }
    if (runtime == nullptr) {
        throw RuntimeEvidenceError(std::string(message::NO_RUNTIME));
    }
    const std::vector<SessionCandidate> sessions = discover_sessions_in(sources, runtime->runtime_id);
    if (request.scope == "latest_session" && !sessions.empty()) {
        TradeSessionEvidenceRequest latest = session_request(request);
        latest.latest = true;
        return _generate_trade_session_evidence(latest);
    }
    return write_runtime_report(request, std::move(sources), *runtime, sessions, level);
}

}  // namespace varnix::evidence
