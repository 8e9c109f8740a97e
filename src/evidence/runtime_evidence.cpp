/*
 * Answers an evidence request either by handing it to the trade-session report or by reporting on
 * one whole runtime. A first pass over the sources picks the runtime and notes its session ids,
 * and a second keeps the records that concern them. The report's lists then point into that
 * reading instead of copying it, so the sources, the sessions and the session index must stay
 * alive until the file is written. Between building and writing, the sources are visited once
 * more, and a changed choice throws before the destination is touched.
 */
#include "evidence/runtime_evidence.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "evidence/runtime_summary.hpp"
#include "foundation/json_line.hpp"
#include "foundation/runtime_identity.hpp"

namespace varnix::evidence {

namespace fs = std::filesystem;

// Folds one record into the candidate of its runtime, which the first dated record creates. A
// record without a runtime id or without a readable time changes nothing, not even a candidate
// that already exists.
void RuntimeDiscovery::consider(const Json& record) {
    const auto id = record_runtime_id(record);
    if (!id) {
        return;
    }
    // The runtime's own start is preferred to the time of the record. Without it the earliest
    // record stands in: records at 09:05 and 09:01 give a start of 09:01.
    auto instant = _parse_timestamp(field(record, "runtime_started_at"));
    if (!instant) instant = _parse_timestamp(field(record, "timestamp"));
    if (!instant) {
        return;
    }
    // The map holds positions and not pointers, because the vector may move its elements as it
    // grows. The size is the position the new candidate is about to take; for a known id it is
    // ignored and the old position stays.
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
    // One record with a set runtime_id settles this for good; later records without one do not
    // turn it back.
    if (is_set(field(record, "runtime_id"))) {
        candidate.identity_semantics = "explicit_runtime_trade_session";
    }
}

// The map is cleared along with the move, since its positions refer to the vector that has just
// been given away.
std::vector<RuntimeCandidate> RuntimeDiscovery::take() {
    std::vector<RuntimeCandidate> candidates = std::move(candidates_);
    by_id_.clear();
    // Ids are unique among the candidates, so time and id together leave no ties and the result
    // does not depend on the order of the records.
    std::sort(candidates.begin(), candidates.end(), [](const RuntimeCandidate& a, const RuntimeCandidate& b) {
        return std::tie(a.started_at, a.runtime_id) > std::tie(b.started_at, b.runtime_id);
    });
    return candidates;
}

std::vector<RuntimeCandidate> discover_persisted_runtimes(const OptionalPath& storage_root) {
    // Streamed: a re-check holds no source.
    RuntimeDiscovery discovery;
    visit_persisted_records(storage_root, true,
                            [&](const Json& record, std::string_view, const fs::path&) { discovery.consider(record); });
    return discovery.take();
}

// Finding no runtime at all counts as a change too, and is tested first because an empty list has
// no front. write_runtime_report makes the same comparison on its own shared pass, so the two
// rules have to stay alike.
void _check_runtime_selection(const OptionalPath& storage_root, const std::string& selected_runtime_id) {
    const std::vector<RuntimeCandidate> now = discover_persisted_runtimes(storage_root);
    if (now.empty() || now.front().runtime_id != selected_runtime_id) {
        throw StaleSessionSelectionError(std::string(message::RUNTIME_CHANGED));
    }
}

namespace {

// Keeps the order of the sessions, so comparing two such lists notices a changed order as well as
// a changed set.
std::vector<std::string> session_ids(const std::vector<SessionCandidate>& sessions) {
    std::vector<std::string> ids;
    for (const SessionCandidate& session : sessions) ids.push_back(session.session_id);
    return ids;
}

// The records of `records` that belong to none of `ids` (a missing or non-text id included).
std::vector<const Json*> outside_sessions(const std::vector<const Json*>& records,
                                          const std::set<std::string, std::less<>>& ids) {
    std::vector<const Json*> outside;
    for (const Json* record : records) {
        // The type is tested before the lookup, because taking a string reference from a value
        // that is not text would throw.
        const Json& id = field(*record, "trade_session_id");
        if (!id.is_string() || ids.count(id.get_ref<const std::string&>()) == 0) outside.push_back(record);
    }
    return outside;
}

// The same rule for a list that is already built, here the diagnostics: it copies the records
// where the other overload returns pointers. Both must judge a record alike, or the lists of
// runtime_events would disagree.
Json outside_sessions(const Json& records, const std::set<std::string, std::less<>>& ids) {
    Json outside = Json::array();
    for (const Json& record : records) {
        const Json& id = field(record, "trade_session_id");
        if (!id.is_string() || ids.count(id.get_ref<const std::string&>()) == 0) outside.push_back(record);
    }
    return outside;
}

// Available means that at least one record matched; a source that was read well but holds nothing
// of this runtime is reported as unavailable with a count of 0.
Json availability(std::size_t count) { return {{"available", count > 0}, {"matching_record_count", count}}; }

// The runtime's records of each source, pointing into the reading.
struct RuntimeRecords {
    std::vector<const Json*> journal;
    std::vector<const Json*> backups;
    std::vector<const Json*> operational;
};

// Sorts the reading into one list per source, each in reading order and the backups file by file.
// The pointers are good for as long as `sources` lives and its lists are not changed.
RuntimeRecords runtime_records(const PersistedSources& sources, const std::string& runtime_id) {
    RuntimeRecords records;
    // A record without a runtime id never equals the wanted one. The reading may hold such records
    // because they belong to one of the runtime's sessions, and they stay out of these lists.
    const auto of_runtime = [&](const Json& record) { return record_runtime_id(record) == runtime_id; };
    for (const Json& record : sources.journal) {
        if (of_runtime(record)) records.journal.push_back(&record);
    }
    for (const BackupFile& backup : sources.backups) {
        for (const Json& record : backup.records) {
            if (of_runtime(record)) records.backups.push_back(&record);
        }
    }
    for (const Json& record : sources.operational) {
        if (of_runtime(record)) records.operational.push_back(&record);
    }
    return records;
}

// The runtime report with its record lists pointing into `sources` and its trade sessions made
// one at a time as they are written; `index` must outlive it.
StreamedObject runtime_report(const PersistedSources& sources, const SessionIndex& index, const RuntimeCandidate& runtime,
                              const std::vector<SessionCandidate>& sessions, bool empty_runtime) {
    Records diagnostics = _runtime_diagnostics(sources.diagnostics, runtime.runtime_id);
    RuntimeRecords records = runtime_records(sources, runtime.runtime_id);
    StreamedObject object;
    object.sources = &sources;
    Json& report = object.head;
    // 19 is the number of top-level keys set below for a runtime that has sessions.
    report = object_with_room(19);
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
    // The count of unreadable lines is that of the whole source: a line that can't be read has no
    // runtime id by which to assign it.
    Json journal_status = availability(records.journal.size());
    journal_status["unreadable_line_count"] = sources.journal_unreadable_lines;
    Json operational_status = availability(records.operational.size());
    operational_status["unreadable_line_count"] = sources.operational_unreadable_lines;
    report["source_availability"] = {{"canonical_trade_journal", std::move(journal_status)},
                                     {"operational_log", std::move(operational_status)},
                                     {"per_session_backups", availability(records.backups.size())},
                                     {"diagnostic_report", availability(diagnostics.size())}};
    report["missing_evidence"] = Json::array();
    // A runtime without sessions gets empty lists straight in the head and nothing to stream. The
    // counts in source_availability still tell of the records it has.
    if (empty_runtime) {
        for (const char* key : {"journal_records", "backup_records", "operational_events", "diagnostic_records",
                                "trade_records", "settlement_records", "price_trace_records"}) {
            report[key] = Json::array();
        }
        report["trade_sessions"] = Json::array();
        return object;
    }
    // The places of the lists are kept, so a built report has its keys in the same order.
    report["trade_sessions"] = nullptr;
    // This runs when the report is written, after the function has returned, which is why `index`
    // and `sessions` are captured by reference and must be kept by the caller. The sessions come
    // newest first, so walking backwards writes the oldest first.
    object.object_lists.emplace_back("trade_sessions", [&index, &sessions](const auto& each) {
        for (auto session = sessions.rbegin(); session != sessions.rend(); ++session) {
            each(streamed_object(trade_session_report_parts(index, *session, false)));
        }
    });
    // Journal records first, then backup records, as one list would hold them.
    for (const auto& [key, keep] : {std::pair{"trade_records", &is_trade_record},
                                    std::pair{"settlement_records", &is_settlement_record},
                                    std::pair{"price_trace_records", &is_price_trace_record}}) {
        std::vector<const Json*> list;
        // Nothing is compared between the two parts, so a record that stands in both the journal
        // and a backup is listed twice.
        for (const auto* part : {&records.journal, &records.backups}) {
            for (const Json* record : *part) {
                if (keep(*record)) list.push_back(record);
            }
        }
        report[key] = nullptr;
        object.records.emplace_back(key, std::move(list));
    }
    // These ids decide what goes into runtime_events: with s1 in the set, a record of s1 appears
    // just in the report's own list, while one without a session id appears there and in
    // runtime_events.
    std::set<std::string, std::less<>> ids;
    for (const SessionCandidate& session : sessions) ids.insert(session.session_id);
    StreamedObject events;
    // The nested object needs its own link to the reading, because its lists too may point at
    // outlines that have to be made whole when written.
    events.sources = &sources;
    events.head = Json::object();
    for (const auto& [key, list] : {std::pair{"journal_records", &records.journal},
                                    std::pair{"backup_records", &records.backups},
                                    std::pair{"operational_events", &records.operational}}) {
        report[key] = nullptr;
        // Copies the pointers, not the records, so the lists outlive the local `records`.
        object.records.emplace_back(key, *list);
        events.head[key] = nullptr;
        events.records.emplace_back(key, outside_sessions(*list, ids));
    }
    // The order matters: the count was taken above while `diagnostics` was still full, and the
    // outside records are drawn here before the list itself is moved into the report.
    Json diagnostic_list = records_json(std::move(diagnostics));
    events.head["diagnostic_records"] = outside_sessions(diagnostic_list, ids);
    report["diagnostic_records"] = std::move(diagnostic_list);
    report["runtime_events"] = nullptr;
    object.objects.emplace_back("runtime_events", std::move(events));
    return object;
}

// The sessions of the runtime, their start copies whole.
std::vector<SessionCandidate> runtime_sessions(const PersistedSources& sources, const std::string& runtime_id) {
    // Feeds the journal and then the backups, leaving out operational events. The re-check before
    // the write leaves them out as well; otherwise the two session lists could differ with no
    // change in the sources.
    SessionDiscovery discovery(runtime_id);
    Json storage;
    const auto consider = [&](const Json& record, std::string_view source, const fs::path& path) {
        // Discovery looks at nothing else.
        if (field(record, "journal_event") != "session_started") return;
        // Other records are judged by their outline alone; a start record is made whole first, as
        // the discovery gets its content from it.
        discovery.consider(sources.whole(record, storage), source, path);
    };
    for (const Json& record : sources.journal) consider(record, SOURCE_JOURNAL, sources.paths.journal);
    for (const BackupFile& backup : sources.backups) {
        for (const Json& record : backup.records) consider(record, SOURCE_BACKUP, backup.path);
    }
    return discovery.take();
}

// The summary of the whole runtime's report, made without building it: each trade session's
// summary from its parts (its records built one at a time), then the runtime's own records.
// With `texts`, each session's trade entries are left there as text (its summary's "trades" null)
// instead of built.
Json runtime_summary(const StreamedObject& streamed, const SessionIndex& index,
                     const std::vector<SessionCandidate>& sessions, std::vector<SessionSummaryText>* texts) {
    std::vector<Json> summaries;
    // Oldest first, as in the full report. The texts are added in the same loop, so entry n of
    // `texts` belongs to entry n of the summaries, which write_runtime_summary relies on.
    for (auto session = sessions.rbegin(); session != sessions.rend(); ++session) {
        TradeSessionReportParts parts = trade_session_report_parts(index, *session, false);
        // The classified lists are drawn from the session's own records: they add no row.
        std::erase_if(parts.arrays, [](const auto& list) {
            return list.first == "trade_records" || list.first == "settlement_records" ||
                   list.first == "price_trace_records";
        });
        SessionSummaryText summary = summarise_parts(parts, texts == nullptr);
        // The head is moved out before the rest is stored, so the head left in `texts` must not be
        // read; the writer takes it from the finished summary instead.
        summaries.push_back(std::move(summary.head));
        if (texts != nullptr) texts->push_back(std::move(summary));
    }
    // The callback is asked for one named list and returns its records outside the known sessions,
    // as copies that do not depend on the reading.
    return _whole_runtime_summary(streamed.head, std::move(summaries), [&](std::string_view name, const Json& known_ids) {
        const auto known = [&known_ids](const Json& record) {
            const Json& session = field(record, "trade_session_id");
            return std::any_of(known_ids.begin(), known_ids.end(),
                               [&](const Json& id) { return values_equal(id, session); });
        };
        Json outside = Json::array();
        for (const auto& [key, list] : streamed.records) {
            if (key != name) continue;
            // The outline holds the record's session id as the record does.
            for (const Json* record : list) {
                if (known(*record)) continue;
                // The storage lasts for one record, so at most one rebuilt record exists here
                // beside the copies that are kept.
                Json storage;
                outside.push_back(streamed.sources->whole(*record, storage));
            }
            return outside;
        }
        // Lists that were built at once, such as diagnostic_records, are not among the streamed
        // ones and are found in the head. A name that holds no array there gives an empty list.
        const Json& held = field(streamed.head, name);
        if (held.is_array()) {
            for (const Json& record : held) {
                if (!known(record)) outside.push_back(record);
            }
        }
        return outside;
    });
}

// The whole run's summary file as _atomic_write_json(path, summary, true) writes it, each trade
// session's entries taken from its text.
void write_runtime_summary(const fs::path& path, const Json& summary, const std::vector<SessionSummaryText>& texts) {
    // A lasting empty array lets both branches yield a reference, so the sessions are not copied
    // and a summary without them is written with none.
    static const Json no_sessions = Json::array();
    const Json& sessions = summary.contains("trade_sessions") ? summary["trade_sessions"] : no_sessions;
    write_text_atomic_streamed(
        path,
        [&](const TextSink& out) {
            write_summary_object_listing(out, summary, "trade_sessions", sessions.size(), [&](std::size_t s) {
                // Pairs each session with its text by position, so both lists need the same length
                // and order. The path names the place in the document: the third session is
                // /trade_sessions/2.
                write_session_summary_object(out, sessions[s], texts[s], "/trade_sessions/" + std::to_string(s));
            });
            out("\n");
        },
        /*owner_only=*/true);
}

// Builds the report or its summary, checks that the choice still holds, then writes. All that can
// refuse the write on account of changed sources comes before the first write.
EvidenceResult write_runtime_report(const RuntimeEvidenceRequest& request, const PersistedSources& sources,
                                    const RuntimeCandidate& runtime, const std::vector<SessionCandidate>& sessions,
                                    EvidenceLevel level) {
    // The caller sends this scope here just when the named runtime turned out to have no session,
    // so the scope alone tells that the runtime is empty.
    const bool empty_runtime = request.scope == "latest_session";
    // Declared ahead of `streamed`, whose session list refers to it, so that it is destroyed
    // later.
    const SessionIndex index(sources, sessions);
    const StreamedObject streamed = runtime_report(sources, index, runtime, sessions, empty_runtime);
    const bool summary = level == EvidenceLevel::summary;
    fs::path destination = empty_runtime ? _output_path(std::nullopt, true, request.output, level)
                                         : runtime_output_path(request.runtime_id, request.output, level);
    const auto step = [&request](std::string_view name) {
        if (request.step_done) request.step_done(name);
    };
    Json report;
    // When only the file is wanted, the sessions' trade entries wait as text and are not returned.
    const bool summary_as_text = summary && !empty_runtime && !request.return_report;
    std::vector<SessionSummaryText> session_texts;
    // Without sessions the report is small enough to build whole and summarise directly. Otherwise
    // the summary is made session by session, a wanted full report is built, and an unwanted one
    // leaves `report` null until it is streamed below.
    if (summary && empty_runtime) {
        report = build_runtime_summary(streamed.to_json());
    } else if (summary) {
        report = runtime_summary(streamed, index, sessions, summary_as_text ? &session_texts : nullptr);
    } else if (request.return_report) {
        report = streamed.to_json();
    }
    step("report built");
    // The hook sits between building and re-checking, so a test can change the sources at the
    // moment the re-check has to notice.
    if (request.before_replacement_check) request.before_replacement_check();
    // Both re-checks look at one fresh reading of the sources, which is not kept.
    RuntimeDiscovery runtimes_now;
    SessionDiscovery sessions_now(runtime.runtime_id);
    visit_persisted_records(request.storage_root, true,
                            [&](const Json& record, std::string_view source, const fs::path& path) {
                                runtimes_now.consider(record);
                                if (source != SOURCE_OPERATIONAL) sessions_now.consider(record, source, path);
                            });
    // A runtime that was asked for by id need not be the newest, so a newer one starting meanwhile
    // does no harm. When the newest was chosen here, the same event refuses the write.
    if (!request.runtime_id) {
        const std::vector<RuntimeCandidate> runtimes = runtimes_now.take();
        if (runtimes.empty() || runtimes.front().runtime_id != runtime.runtime_id) {
            throw StaleSessionSelectionError(std::string(message::RUNTIME_CHANGED));
        }
    }
    // This holds for a named runtime too. A new session s3 turns s2, s1 into s3, s2, s1 and
    // refuses the write, while further records of s1 that leave the order alone do not.
    if (session_ids(sessions_now.take()) != session_ids(sessions)) {
        throw StaleSessionSelectionError(std::string(message::SESSIONS_CHANGED));
    }
    step("re-check");
    if (summary_as_text) {
        write_runtime_summary(destination, report, session_texts);
        report = Json();
    } else if (summary || request.return_report) {
        // The report returned is the one written.
        _atomic_write_json(destination, report, summary);
    } else {
        // Written record by record: no list of the report is ever built.
        write_streamed_document(destination, streamed);
    }
    step("write");
    return {std::move(report), std::move(destination)};
}

// Carries over every field but the scope, whose part is done once the request is passed to the
// trade-session report.
TradeSessionEvidenceRequest session_request(const RuntimeEvidenceRequest& request) {
    TradeSessionEvidenceRequest session;
    session.session_id = request.session_id;
    session.latest = request.latest;
    session.storage_root = request.storage_root;
    session.output = request.output;
    session.evidence_level = request.evidence_level;
    session.runtime_id = request.runtime_id;
    session.before_replacement_check = request.before_replacement_check;
    session.step_done = request.step_done;
    session.return_report = request.return_report;
    return session;
}

}  // namespace

// The cases are tried from the narrowest to the widest: a named session, the newest session of
// all, then a runtime. The scope and the level are checked before any source is read.
EvidenceResult generate_runtime_evidence(const RuntimeEvidenceRequest& request) {
    if (request.scope != "runtime" && request.scope != "trade_session" && request.scope != "latest_session") {
        throw RuntimeEvidenceError(std::string(message::SCOPE));
    }
    const EvidenceLevel level = parse_evidence_level(request.evidence_level);
    // A session id outweighs the scope: even a request with the runtime scope gets the report of
    // that session.
    if (request.session_id) {
        return _generate_trade_session_evidence(session_request(request));
    }
    if (request.scope == "trade_session") {
        throw RuntimeEvidenceError(std::string(message::SCOPE_NEEDS_SESSION));
    }
    if (request.scope == "latest_session" && !request.runtime_id) {
        return _generate_trade_session_evidence(session_request(request));
    }
    // A first pass, holding nothing, chooses the runtime and names its sessions. One reading then
    // serves the runtime's sessions and the whole report, and keeps only what the report can
    // show: the runtime's records and its sessions' (a session's record without a runtime id
    // included), never the rest of a year's journal. It holds them as text, each built again only
    // where the report (or its summary, a record at a time) reads it.
    RuntimeDiscovery discovery;
    // Session ids are gathered for every runtime, because which one is wanted is known only after
    // the last record when no id was given.
    std::map<std::string, std::set<std::string, std::less<>>, std::less<>> sessions_of_runtime;
    visit_persisted_records(request.storage_root, true,
                            [&](const Json& record, std::string_view source, const fs::path&) {
                                discovery.consider(record);
                                const Json& session = field(record, "trade_session_id");
                                // A session counts by its start record in the journal or a backup,
                                // with a text id; this keeps the set in line with what
                                // runtime_sessions will look at.
                                if (source == SOURCE_OPERATIONAL || field(record, "journal_event") != "session_started" ||
                                    !session.is_string()) {
                                    return;
                                }
                                if (const auto id = record_runtime_id(record)) {
                                    sessions_of_runtime[*id].insert(session.get<std::string>());
                                }
                            });
    const std::vector<RuntimeCandidate> runtimes = discovery.take();
    const RuntimeCandidate* runtime = nullptr;
    for (const RuntimeCandidate& candidate : runtimes) {
        // With an id given, the one candidate that bears it is taken. Without one, the pointer is
        // still null just for the first candidate, which is the newest.
        if (request.runtime_id ? candidate.runtime_id == *request.runtime_id : runtime == nullptr) {
            runtime = &candidate;
        }
    }
    if (runtime == nullptr) {
        throw RuntimeEvidenceError(std::string(message::NO_RUNTIME));
    }
    // A runtime without sessions gets an empty set here, and the second test of the filter below
    // then matches nothing.
    const std::set<std::string, std::less<>>& session_ids = sessions_of_runtime[runtime->runtime_id];
    SourceSelection selection;
    selection.outlines = true;
    // A record qualifies by its runtime or by its session: one of session s1 with no runtime id is
    // kept if s1 started in this runtime. The lambda refers to locals declared before `sources`,
    // which therefore outlive it.
    selection.keep = [&](const Json& record) {
        if (record_runtime_id(record) == runtime->runtime_id) return true;
        const Json& session = field(record, "trade_session_id");
        return session.is_string() && session_ids.count(session.get_ref<const std::string&>()) > 0;
    };
    const PersistedSources sources = read_persisted_sources(request.storage_root, std::move(selection));
    if (request.step_done) request.step_done("sources read");
    const std::vector<SessionCandidate> sessions = runtime_sessions(sources, runtime->runtime_id);
    // Only a request that names a runtime gets this far with this scope. `latest` is forced on, so
    // the newest session of that runtime is reported whatever the request said; with no session,
    // the empty runtime's report is written instead.
    if (request.scope == "latest_session" && !sessions.empty()) {
        TradeSessionEvidenceRequest latest = session_request(request);
        latest.latest = true;
        return _generate_trade_session_evidence(latest);
    }
    return write_runtime_report(request, sources, *runtime, sessions, level);
}

}  // namespace varnix::evidence
