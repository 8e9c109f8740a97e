#include "evidence/trade_session_evidence.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <stdexcept>
#include <memory>
#include <unordered_map>
#include <utility>

#include "foundation/json_line.hpp"
#include "foundation/writer_form.hpp"

#include "evidence/runtime_summary.hpp"
#include "observation/price_source_comparison_stream.hpp"

namespace varnix::evidence {

namespace fs = std::filesystem;

namespace {

bool is_event(const Json& record, std::string_view event) {
    const Json& value = field(record, "journal_event");
    return value.is_string() && value.get_ref<const std::string&>() == event;
}

Json reason_unless(bool available, std::string_view reason) { return available ? Json() : Json(reason); }

}  // namespace

std::optional<UtcTime> _record_time(const Json& record) {
    auto instant = _parse_timestamp(field(record, "ended_at"));
    return instant ? instant : _parse_timestamp(field(record, "timestamp"));
}

namespace {

// The terminal details of the records pointed at, so callers that only count need not copy.
TerminalDetails terminal_of(const std::vector<const Json*>& records) {
    const Json* terminal = nullptr;
    std::optional<UtcTime> terminal_time;
    for (const Json* record : records) {
        if (!is_event(*record, "session_ended")) continue;
        const auto time = _record_time(*record);
        // An untimed record counts as the earliest instant; the first of equal times wins.
        if (terminal == nullptr || (time && (!terminal_time || *time > *terminal_time))) {
            terminal = record;
            terminal_time = time;
        }
    }
    if (terminal == nullptr) {
        return {Json(), Json(), "incomplete", nullptr};
    }
    const Json& stop_reason = field(*terminal, "stop_reason");
    const Json& ended_at = field(*terminal, "ended_at");
    return {*terminal, is_set(ended_at) ? ended_at : field(*terminal, "timestamp"),
            is_set(stop_reason) ? stop_reason : Json("ended"), terminal};
}

void add_of_session(std::vector<const Json*>& matching, const Records& records, std::string_view session_id) {
    for (const Json& record : records) {
        const Json& id = field(record, "trade_session_id");
        if (id.is_string() && id.get_ref<const std::string&>() == session_id) matching.push_back(&record);
    }
}

}  // namespace

TerminalDetails _terminal_details(const Records& records) {
    std::vector<const Json*> pointers;
    pointers.reserve(records.size());
    for (const Json& record : records) pointers.push_back(&record);
    return terminal_of(pointers);
}

namespace {

// The status of one source for a session.
Json status_of(const fs::path& path, const std::vector<const Json*>& matching, std::string_view reason) {
    const bool available = !matching.empty();
    const TerminalDetails terminal = terminal_of(matching);
    const bool ended = !terminal.record.is_null();
    Json status = {{"available", available},
                   {"reason", reason_unless(available, reason)},
                   {"path", path.string()},
                   {"matching_record_count", matching.size()},
                   {"terminal_session_ended_found", ended},
                   {"terminal_state", ended ? terminal.state : Json()}};
    return status;
}

template <class Keep>
Records classified(const Records& records, Keep keep) {
    Records kept;
    for (const Json& record : records) {
        if (keep(record)) kept.push_back(record);
    }
    return kept;
}

template <class Keep>
std::vector<const Json*> classified_refs(const std::vector<const Json*>& records, Keep keep) {
    std::vector<const Json*> kept;
    for (const Json* record : records) {
        if (keep(*record)) kept.push_back(record);
    }
    return kept;
}

}  // namespace

std::pair<Json, Records> _source_status(const fs::path& path, const Records& records, std::string_view session_id,
                                        std::string_view reason) {
    std::vector<const Json*> matching;
    add_of_session(matching, records, session_id);
    Records copies;
    copies.reserve(matching.size());
    for (const Json* record : matching) copies.push_back(*record);
    return {status_of(path, matching, reason), std::move(copies)};
}

bool is_trade_record(const Json& record) {
    return is_event(record, "cycle_completed") || is_event(record, "trade_submitted") ||
           is_set(field(record, "trade_id"));
}

bool is_settlement_record(const Json& record) {
    const Json& outcome = field(record, "outcome");
    return outcome == "win" || outcome == "draw" || outcome == "loss";
}

bool is_price_trace_record(const Json& record) {
    return !field(record, "price_trace_quality").is_null() || !field(record, "price_samples").is_null();
}

Records classify_trade_records(const Records& records) { return classified(records, is_trade_record); }

Records classify_settlement_records(const Records& records) { return classified(records, is_settlement_record); }

Records classify_price_trace_records(const Records& records) { return classified(records, is_price_trace_record); }

namespace {

using RecordRefs = std::vector<const Json*>;

RecordRefs refs_of(const Records& records) {
    RecordRefs refs;
    refs.reserve(records.size());
    for (const Json& record : records) refs.push_back(&record);
    return refs;
}

// The piece built: the record built whole, then its member at the path, as field() finds it.
Json piece_value(const PersistedSources* sources, const RecordPiece& piece) {
    Json storage;
    const Json& whole = sources != nullptr ? sources->whole(*piece.record, storage) : *piece.record;
    const Json* value = &whole;
    for (const std::string& key : piece.path) value = &field(*value, key);
    return *value;
}

// The members of the object `text` holds (in the writer's form) that `wanted` names, each built,
// in the text's order.
Json members_built(std::string_view text, const std::function<bool(std::string_view key)>& wanted) {
    Json kept = Json::object();
    const std::size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos || text[start] != '{') return kept;
    for (const auto& [key, value] : members_of_writer_form(text.substr(start))) {
        if (wanted(key)) kept[std::string(key)] = parse_json_lenient(value);
    }
    return kept;
}

// The projection of the observation snapshots: each kept snapshot is a piece of its record, so
// none is built before it is written.
StreamedObject observation_projection(const RecordRefs& session_records, const PersistedSources* sources) {
    const auto has_snapshot = [](const Json* record) {
        return field(*record, "session_observation_evidence").is_object();
    };
    const auto count = static_cast<std::size_t>(std::count_if(session_records.begin(), session_records.end(), has_snapshot));
    std::size_t skip = count - std::min(count, _SESSION_OBSERVATION_REPORT_SNAPSHOT_LIMIT);
    std::vector<const Json*> kept;
    for (const Json* record : session_records) {
        if (!has_snapshot(record)) continue;
        if (skip > 0) {
            --skip;
            continue;
        }
        kept.push_back(record);
    }
    StreamedObject projection;
    projection.sources = sources;
    projection.head = {{"available", count > 0},
                       {"persisted_snapshot_count", count},
                       {"snapshots", nullptr},
                       {"truncated", count > _SESSION_OBSERVATION_REPORT_SNAPSHOT_LIMIT}};
    projection.object_lists.emplace_back("snapshots", [kept = std::move(kept), sources](const auto& each) {
        for (const Json* record : kept) {
            // The outline holds these fields as the record does.
            StreamedObject entry;
            entry.sources = sources;
            entry.head = {{"journal_event", field(*record, "journal_event")},
                          {"cycle_index", field(*record, "cycle_index")},
                          {"trade_id", field(*record, "trade_id")},
                          {"snapshot", nullptr}};
            entry.pieces.emplace_back("snapshot", RecordPiece{record, {"session_observation_evidence"}});
            each(entry);
        }
    });
    return projection;
}

const std::vector<std::string>& comparison_path() {
    static const std::vector<std::string> path = {"session_observation_evidence", "price_source_comparison_evidence"};
    return path;
}

// The comparison projection. From a record whose text is in the writer's form only the snapshot's
// small members are built, and its rows are made one comparison record at a time as they are
// written; otherwise the record is built whole.
StreamedObject comparison_projection(const RecordRefs& session_records, bool from_journal,
                                     const PersistedSources* sources) {
    StreamedObject projection;
    projection.sources = sources;
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < session_records.size(); ++i) {
        const Json& observation = field(*session_records[i], "session_observation_evidence");
        if (field(observation, "price_source_comparison_evidence").is_object()) positions.push_back(i);
    }
    if (positions.empty()) {
        projection.head = {{"available", false},
                           {"unavailable_reason", "price_source_comparison_evidence_not_persisted"},
                           {"persisted_snapshot_count", 0},
                           {"chronological_rows", Json::array()},
                           {"full_records_location", nullptr}};
        return projection;
    }
    std::size_t chosen = positions.back();
    for (const std::size_t position : positions) {
        if (is_event(*session_records[position], "session_ended")) chosen = position;
    }
    const Json* chosen_record = session_records[chosen];
    Json snapshot;
    Json rows;
    bool rows_from_records = false;
    const std::optional<std::string> text = sources != nullptr ? sources->writer_form_text(*chosen_record) : std::nullopt;
    const std::optional<std::string_view> snapshot_text =
        text ? writer_form_member_at(*text, comparison_path()) : std::nullopt;
    if (snapshot_text) {
        snapshot = members_built(*snapshot_text, [](std::string_view key) { return key != "records"; });
        rows = field(snapshot, "chronological_rows");
        if (!rows.is_array()) {
            rows_from_records = rows.is_object() && field(rows, "rows_of") == "records";
            rows = Json::array();
        }
    } else {
        Json storage;
        const Json& record = sources != nullptr ? sources->whole(*chosen_record, storage) : *chosen_record;
        snapshot = field(field(record, "session_observation_evidence"), "price_source_comparison_evidence");
        // An end record holds each comparison once, its rows by reference to its records.
        rows = price_source_comparison_rows(snapshot);
    }
    const auto or_default = [&](std::string_view key, Json fallback) {
        const Json& value = field(snapshot, key);
        return value.is_null() ? fallback : value;
    };
    const std::string array = from_journal ? "journal_records" : "backup_records";
    // The outline holds the record's own fields read here.
    projection.head = {{"available", is_set(field(snapshot, "available"))},
                       {"unavailable_reason", field(snapshot, "unavailable_reason")},
                       {"capture_scope", field(snapshot, "capture_scope")},
                       {"schema_version", field(snapshot, "schema_version")},
                       {"session_id", field(snapshot, "session_id")},
                       {"persisted_snapshot_count", positions.size()},
                       {"source",
                        {{"journal_record_index", chosen},
                         {"journal_event", field(*chosen_record, "journal_event")},
                         {"cycle_index", field(*chosen_record, "cycle_index")},
                         {"trade_id", field(*chosen_record, "trade_id")}}},
                       {"summary", or_default("summary", Json::object())},
                       {"retained_record_count", or_default("retained_record_count", 0)},
                       {"discarded_record_count", or_default("discarded_record_count", 0)},
                       {"included_record_count", or_default("included_record_count", 0)},
                       {"records_truncated", is_set(field(snapshot, "records_truncated"))},
                       {"chronological_rows", std::move(rows)},
                       {"full_records_location",
                        array + "[" + std::to_string(chosen) +
                            "].session_observation_evidence.price_source_comparison_evidence.records"}};
    if (rows_from_records) {
        projection.head["chronological_rows"] = nullptr;
        projection.object_lists.emplace_back("chronological_rows", [sources, chosen_record](const auto& each) {
            const std::optional<std::string> whole = sources->writer_form_text(*chosen_record);
            if (!whole) throw std::runtime_error("a source record could not be read again");
            const std::optional<std::string_view> at = writer_form_member_at(*whole, comparison_path());
            const auto items = at ? json_member_list_items(*at, "records") : std::nullopt;
            if (!items) return;
            // A record's repeated parts are held by reference to the record before that held them.
            PriceSourceComparisonRecordReader records;
            for (const std::string_view item : *items) {
                StreamedObject row;
                row.head = price_source_comparison_row(records.next(parse_json_lenient(item)));
                each(row);
            }
        });
    }
    return projection;
}

}  // namespace

Json _persisted_session_observation_evidence(const Records& session_records) {
    return observation_projection(refs_of(session_records), nullptr).to_json();
}

Json _persisted_price_source_comparison_evidence(const Records& session_records, bool from_journal) {
    return comparison_projection(refs_of(session_records), from_journal, nullptr).to_json();
}

namespace {

// Among the candidate's start copies, the one with the earliest parsed `timestamp`; copies without
// one come after those with one, so they never decide the choice while another copy can.
const Json& start_record_of(const SessionCandidate& candidate) {
    const Json* best = &candidate.start_records.front();
    std::optional<UtcTime> best_time = _parse_timestamp(field(*best, "timestamp"));
    for (const Json& record : candidate.start_records) {
        const auto time = _parse_timestamp(field(record, "timestamp"));
        if (time && (!best_time || *time < *best_time)) {
            best = &record;
            best_time = time;
        }
    }
    return *best;
}

std::vector<const Json*> backup_records_of(const SessionSlices& slices) {
    std::vector<const Json*> records;
    records.reserve(slices.backups.size());
    for (const auto& [record, backup] : slices.backups) records.push_back(record);
    return records;
}

Json candidate_rows_of(const SessionIndex& index) {
    const std::vector<SessionCandidate>& candidates = index.candidates();
    Json rows = Json::array();
    const std::size_t count = std::min(candidates.size(), _CANDIDATE_DIAGNOSTIC_LIMIT);
    for (std::size_t i = 0; i < count; ++i) {
        const SessionCandidate& candidate = candidates[i];
        const SessionSlices& slices = index.slices(candidate.session_id);
        const std::vector<const Json*> backups = backup_records_of(slices);
        rows.push_back({{"session_id", candidate.session_id},
                        {"normalized_started_at", _utc_iso(candidate.started_at)},
                        {"source_count", candidate.sources.size()},
                        {"start_record_count", candidate.start_record_count},
                        {"matching_persisted_record_count", slices.journal.size() + backups.size()},
                        {"terminal_state", terminal_of(slices.journal.empty() ? backups : slices.journal).state},
                        {"selected", false}});
    }
    return rows;
}

}  // namespace

SessionIndex::SessionIndex(const PersistedSources& sources, const std::vector<SessionCandidate>& candidates)
    : SessionIndex(sources, candidates, Json()) {
    rows_ = candidate_rows_of(*this);
}

SessionIndex::SessionIndex(const PersistedSources& sources, const std::vector<SessionCandidate>& candidates, Json rows)
    : sources_(sources), candidates_(candidates), rows_(std::move(rows)) {
    for (const SessionCandidate& candidate : candidates) slices_[candidate.session_id];
    const auto slices_of = [&](const Json& record) -> SessionSlices* {
        const Json& id = field(record, "trade_session_id");
        if (!id.is_string()) return nullptr;
        const auto found = slices_.find(id.get_ref<const std::string&>());
        return found == slices_.end() ? nullptr : &found->second;
    };
    for (const Json& record : sources.journal) {
        if (SessionSlices* slices = slices_of(record)) slices->journal.push_back(&record);
    }
    for (std::size_t backup = 0; backup < sources.backups.size(); ++backup) {
        for (const Json& record : sources.backups[backup].records) {
            if (SessionSlices* slices = slices_of(record)) slices->backups.emplace_back(&record, backup);
        }
    }
    for (const Json& record : sources.operational) {
        if (SessionSlices* slices = slices_of(record)) slices->operational.push_back(&record);
    }
}

const SessionSlices& SessionIndex::slices(const std::string& session_id) const {
    static const SessionSlices none;
    const auto found = slices_.find(session_id);
    return found == slices_.end() ? none : found->second;
}

Json build_trade_session_report(const PersistedSources& sources, const std::vector<SessionCandidate>& candidates,
                                const SessionCandidate& selected, bool latest) {
    return build_trade_session_report(SessionIndex(sources, candidates), selected, latest);
}

Json build_trade_session_report(const SessionIndex& index, const SessionCandidate& selected, bool latest) {
    return trade_session_report_parts(index, selected, latest).to_json();
}

Json TradeSessionReportParts::to_json() const {
    Json report = head;
    for (const auto& [key, records] : arrays) {
        Json list = Json::array();
        for (const Json* record : records) {
            Json storage;
            list.push_back(sources != nullptr ? sources->whole(*record, storage) : *record);
        }
        report[key] = std::move(list);
    }
    for (const auto& [key, piece] : pieces) report[key] = piece_value(sources, piece);
    for (const auto& [key, object] : objects) report[key] = object.to_json();
    return report;
}

namespace {

// `text` with every line after the first moved right by `pad`: the value's text as it stands one
// level deeper. Strings never hold a raw line break, so every one is the layout's.
void put_indented(const TextSink& out, std::string_view text, std::string_view pad) {
    std::string indented;
    indented.reserve(text.size() + text.size() / 16);
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find('\n', start);
        indented.append(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end + 1 - start));
        if (end == std::string_view::npos) break;
        indented.append(pad);
        start = end + 1;
    }
    out(indented);
}

}  // namespace

StreamedObject streamed_object(const TradeSessionReportParts& parts) {
    StreamedObject object;
    object.head = parts.head;
    object.records = parts.arrays;
    object.pieces = parts.pieces;
    object.objects = parts.objects;
    object.sources = parts.sources;
    return object;
}

StreamedObject streamed_object(TradeSessionReportParts&& parts) {
    StreamedObject object;
    object.head = std::move(parts.head);
    object.records = std::move(parts.arrays);
    object.pieces = std::move(parts.pieces);
    object.objects = std::move(parts.objects);
    object.sources = parts.sources;
    return object;
}

namespace {

template <class Items>
const typename Items::value_type::second_type* named(const Items& items, const std::string& key) {
    for (const auto& [name, value] : items) {
        if (name == key) return &value;
    }
    return nullptr;
}

}  // namespace

Json StreamedObject::to_json() const {
    Json object = head;
    for (const auto& [key, list] : records) {
        Json built = Json::array();
        for (const Json* record : list) {
            Json storage;
            built.push_back(sources != nullptr ? sources->whole(*record, storage) : *record);
        }
        object[key] = std::move(built);
    }
    for (const auto& [key, piece] : pieces) object[key] = piece_value(sources, piece);
    for (const auto& [key, inner] : objects) object[key] = inner.to_json();
    for (const auto& [key, produce] : object_lists) {
        Json built = Json::array();
        produce([&](const StreamedObject& item) { built.push_back(item.to_json()); });
        object[key] = std::move(built);
    }
    return object;
}

namespace {

// The texts of the records of one object list item, each dumped once however many of its lists
// show it (a trade session's records stand in up to five); dropped after the item.
using DumpCache = std::unordered_map<const Json*, std::string>;

// A batch of records laid out at once: their texts together at most this long, and no more of them.
constexpr std::size_t kLayoutBatchBytes = std::size_t{128} << 10;
constexpr std::size_t kLayoutBatchRecords = 256;

void write_object_cached(const TextSink& out, const StreamedObject& object, const std::string& pad, DumpCache* cache);

}  // namespace

void write_streamed_object(const TextSink& out, const StreamedObject& object, const std::string& pad) {
    write_object_cached(out, object, pad, nullptr);
}

namespace {

void write_object_cached(const TextSink& out, const StreamedObject& object, const std::string& pad, DumpCache* cache) {
    std::vector<std::string> keys;
    for (const auto& item : object.head.items()) keys.push_back(item.key());
    std::sort(keys.begin(), keys.end());
    if (keys.empty()) {
        out("{}");
        return;
    }
    const JsonFormat format = json_document_format();
    const std::string inner = pad + "  ";
    const std::string item_pad = inner + "  ";
    out("{\n");
    for (std::size_t i = 0; i < keys.size(); ++i) {
        out(i == 0 ? inner : ",\n" + inner);
        out(dump_json(Json(keys[i]), format));
        out(": ");
        if (const auto* list = named(object.records, keys[i])) {
            // The records' texts laid out a batch at a time on several threads, and written in
            // order; a large one alone, streamed, so that no more than a batch is held laid out.
            std::vector<const Json*> batch;
            std::vector<std::optional<std::string>> laid;
            std::size_t batch_start = 0;
            for (std::size_t j = 0; j < list->size(); ++j) {
                out(j == 0 ? "[\n" + item_pad : ",\n" + item_pad);
                const Json* pointer = (*list)[j];
                if (object.sources != nullptr && j >= batch_start + batch.size()) {
                    batch.clear();
                    batch_start = j;
                    std::size_t bytes = 0;
                    for (std::size_t k = j; k < list->size() && batch.size() < kLayoutBatchRecords; ++k) {
                        const std::size_t size = object.sources->text_size(*(*list)[k]);
                        if (size > kLayoutBatchBytes || bytes + size > kLayoutBatchBytes) break;
                        bytes += size;
                        batch.push_back((*list)[k]);
                    }
                    laid = object.sources->texts_indented(batch, item_pad.size() / 2);
                }
                if (j < batch_start + batch.size()) {
                    if (const std::optional<std::string>& text = laid[j - batch_start]) {
                        out(*text);
                        continue;
                    }
                } else if (object.sources != nullptr &&
                           object.sources->write_text_indented(*pointer, item_pad.size() / 2, out)) {
                    // A record whose own text is in the writer's form is laid out from it.
                    continue;
                }
                const auto dumped = [&] {
                    Json storage;
                    return dump_json(object.sources != nullptr ? object.sources->whole(*pointer, storage) : *pointer,
                                     format);
                };
                if (cache == nullptr) {
                    put_indented(out, dumped(), item_pad);
                } else {
                    auto found = cache->find(pointer);
                    if (found == cache->end()) found = cache->emplace(pointer, dumped()).first;
                    put_indented(out, found->second, item_pad);
                }
            }
            out(list->empty() ? "[]" : "\n" + inner + "]");
        } else if (const auto* piece = named(object.pieces, keys[i])) {
            // A piece in the writer's form is laid out from its record's text, never built.
            if (object.sources == nullptr ||
                !object.sources->write_text_indented(*piece->record, inner.size() / 2, out, piece->path)) {
                put_indented(out, dump_json(piece_value(object.sources, *piece), format), inner);
            }
        } else if (const auto* nested = named(object.objects, keys[i])) {
            write_object_cached(out, *nested, inner, cache);
        } else if (const auto* produce = named(object.object_lists, keys[i])) {
            bool first = true;
            (*produce)([&](const StreamedObject& item) {
                out(first ? "[\n" + item_pad : ",\n" + item_pad);
                first = false;
                DumpCache item_cache;
                write_object_cached(out, item, item_pad, &item_cache);
            });
            out(first ? "[]" : "\n" + inner + "]");
        } else {
            put_indented(out, dump_json(object.head[keys[i]], format), inner);
        }
    }
    out("\n" + pad + "}");
}

// A report file for the owner alone, replaced in one step, its text handed over a few lines at a
// time, with the line break that ends it.
void write_report_text(const fs::path& path, const std::function<void(const TextSink&)>& produce) {
    write_text_atomic_streamed(
        path,
        [&](const TextSink& out) {
            produce(out);
            out("\n");
        },
        /*owner_only=*/true);
}

}  // namespace

void write_streamed_document(const fs::path& path, const StreamedObject& object) {
    write_report_text(path, [&](const TextSink& out) { write_streamed_object(out, object); });
}

namespace {

// The parts' record lists read one record at a time, each outlined one built afresh.
class PartsRecords final : public SessionRecords {
public:
    // The summary reads nothing of the projections, and of the terminal record only its session
    // fields: only those are built.
    explicit PartsRecords(const TradeSessionReportParts& parts) : parts_(parts), head_(parts.head) {
        for (const auto& [key, piece] : parts.pieces) head_[key] = session_fields(piece);
    }
    const Json& head() const override { return head_; }
    Shape shape(std::string_view name) const override {
        if (const auto* list = list_of(name)) return {true, true, list->size()};
        const Json& value = field(parts_.head, name);
        return {!value.is_null(), value.is_array(), value.is_array() ? value.size() : 0};
    }
    const Json& item(std::string_view name, std::size_t i, Json& storage) const override {
        if (const auto* list = list_of(name)) {
            const Json& record = *(*list)[i];
            return parts_.sources != nullptr ? parts_.sources->whole(record, storage) : record;
        }
        return field(parts_.head, name)[i];
    }
    // From a text in the writer's form, without building the record.
    std::string signature(std::string_view name, std::size_t i) const override {
        if (const std::optional<std::string> text = form_text(name, i)) return writer_form_line(*text);
        return SessionRecords::signature(name, i);
    }
    const Json& row_fields(std::string_view name, std::size_t i, Json& storage) const override {
        if (const std::optional<std::string> text = form_text(name, i)) {
            const KeySet& keys = ROW_FIELDS();
            storage = members_built(*text, [&keys](std::string_view key) { return keys.count(key) != 0; });
            return storage;
        }
        return item(name, i, storage);
    }

private:
    std::optional<std::string> form_text(std::string_view name, std::size_t i) const {
        const auto* list = list_of(name);
        if (list == nullptr || parts_.sources == nullptr) return std::nullopt;
        return parts_.sources->writer_form_text(*(*list)[i]);
    }
    const std::vector<const Json*>* list_of(std::string_view name) const {
        for (const auto& [key, records] : parts_.arrays) {
            if (key == name) return &records;
        }
        return nullptr;
    }
    Json session_fields(const RecordPiece& piece) const {
        const KeySet& keys = _SESSION_FIELDS();
        const auto wanted = [&keys](std::string_view key) { return keys.count(key) != 0; };
        if (parts_.sources != nullptr) {
            if (const std::optional<std::string> text = parts_.sources->writer_form_text(*piece.record)) {
                if (const auto at = writer_form_member_at(*text, piece.path)) return members_built(*at, wanted);
                return Json();
            }
        }
        const Json whole = piece_value(parts_.sources, piece);
        if (!whole.is_object()) return whole;
        Json kept = Json::object();
        for (const auto& [key, value] : whole.items()) {
            if (wanted(key)) kept[key] = value;
        }
        return kept;
    }

    const TradeSessionReportParts& parts_;
    Json head_;
};

JsonFormat summary_format() { return {std::nullopt, true, ",", ":"}; }

}  // namespace

SessionSummaryText summarise_parts(const TradeSessionReportParts& parts, bool keep_trades) {
    SessionSummaryText summary;
    PartsRecords records(parts);
    std::vector<Json> trades;
    summary.head = _summarise_session(records, [&](std::size_t position, Json&& entry) {
        if (summary.trades.size() <= position) summary.trades.resize(position + 1);
        std::string text = dump_json(entry, summary_format());
        SessionSummaryText::Trade& trade = summary.trades[position];
        trade.size = text.size();
        if (const auto at = summary.spill.append(text)) {
            trade.offset = *at;
        } else {
            trade.held = std::move(text);
        }
        if (keep_trades) {
            if (trades.size() <= position) trades.resize(position + 1);
            trades[position] = std::move(entry);
        }
    });
    if (keep_trades) {
        summary.head["trades"] = Json::array();
        for (Json& entry : trades) summary.head["trades"].push_back(std::move(entry));
    }
    return summary;
}

namespace {

// `text` with every "$ref" pointer moved under `prefix`, as _prefix_references moves those of the
// value it holds: in compact text the pattern stands only where a "$ref" key holds such a pointer.
std::string with_prefixed_references(std::string text, std::string_view prefix) {
    static constexpr std::string_view kPointer = "\"$ref\":\"#/";
    if (prefix.empty()) return text;
    std::string moved;
    moved.reserve(text.size());
    std::size_t from = 0;
    for (std::size_t at = text.find(kPointer); at != std::string::npos; at = text.find(kPointer, from)) {
        moved.append(text, from, at + kPointer.size() - 1 - from);
        moved.append(prefix);
        moved += '/';
        from = at + kPointer.size();
    }
    moved.append(text, from, std::string::npos);
    return moved;
}

}  // namespace

void write_summary_object_listing(const TextSink& out, const Json& head, std::string_view listed, std::size_t count,
                                  const std::function<void(std::size_t)>& item) {
    std::vector<std::string> keys;
    for (const auto& entry : head.items()) keys.push_back(entry.key());
    std::sort(keys.begin(), keys.end());
    const JsonFormat format = summary_format();
    out("{");
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) out(",");
        out(dump_json(Json(keys[i]), format));
        out(":");
        if (keys[i] != listed) {
            out(dump_json(head[keys[i]], format));
            continue;
        }
        out("[");
        for (std::size_t at = 0; at < count; ++at) {
            if (at > 0) out(",");
            item(at);
        }
        out("]");
    }
    out("}");
}

void write_session_summary_object(const TextSink& out, const Json& head, const SessionSummaryText& summary,
                                  std::string_view prefix) {
    write_summary_object_listing(out, head, "trades", summary.trades.size(), [&](std::size_t t) {
        const SessionSummaryText::Trade& trade = summary.trades[t];
        out(with_prefixed_references(trade.held ? *trade.held : summary.spill.read(trade.offset, trade.size), prefix));
    });
}

void write_session_summary(const fs::path& path, const SessionSummaryText& summary) {
    write_report_text(path, [&](const TextSink& out) { write_session_summary_object(out, summary.head, summary, {}); });
}

void write_report_parts(const fs::path& path, TradeSessionReportParts&& parts) {
    write_streamed_document(path, streamed_object(std::move(parts)));
}

TradeSessionReportParts trade_session_report_parts(const SessionIndex& index, const SessionCandidate& selected,
                                                   bool latest) {
    const PersistedSources& sources = index.sources();
    const std::vector<SessionCandidate>& candidates = index.candidates();
    const SessionSlices& slices = index.slices(selected.session_id);
    const std::string& id = selected.session_id;
    Json journal_status =
        status_of(sources.paths.journal, slices.journal, "no canonical journal records exist for the selected session");
    journal_status["unreadable_line_count"] = sources.journal_unreadable_lines;
    const RecordRefs& journal_records = slices.journal;

    RecordRefs backup_records;
    std::vector<std::string> backup_paths;
    backup_records.reserve(slices.backups.size());
    for (std::size_t i = 0; i < slices.backups.size(); ++i) {
        const auto& [record, backup] = slices.backups[i];
        backup_records.push_back(record);
        if (i == 0 || slices.backups[i - 1].second != backup) backup_paths.push_back(sources.backups[backup].path.string());
    }
    const TerminalDetails backup_terminal = terminal_of(backup_records);
    const bool backups_available = !backup_records.empty();
    const bool backup_ended = !backup_terminal.record.is_null();
    Json backup_status = {{"available", backups_available},
                          {"reason", reason_unless(backups_available, "no per-session backup exists for the selected session")},
                          {"paths", backup_paths},
                          {"matching_record_count", backup_records.size()},
                          {"terminal_session_ended_found", backup_ended},
                          {"terminal_state", backup_ended ? backup_terminal.state : Json()}};

    Json operational_status = status_of(sources.paths.operational_log, slices.operational,
                                        "no operational events exist for the selected session");
    const RecordRefs& operational_records = slices.operational;
    operational_status["unreadable_line_count"] = sources.operational_unreadable_lines;

    const Json& index_sessions = field(sources.session_index, "sessions");
    const Json& summary_entry = field(index_sessions, id);
    const Json session_summary = summary_entry.is_object() ? summary_entry : Json();
    const bool index_available = summary_entry.is_object();
    Json index_status = {{"available", index_available},
                         {"reason", reason_unless(index_available, "session index has no entry for the selected session")},
                         {"path", sources.paths.session_index.string()}};

    auto [diagnostic_records, diagnostic_path] = _read_selected_diagnostics(sources.diagnostics, id);
    const bool diagnostics_available = !diagnostic_records.empty();
    Json diagnostic_status = {
        {"available", diagnostics_available},
        {"reason", reason_unless(diagnostics_available,
                                 "no session-specific diagnostic records exist for the selected session")},
        {"path", diagnostic_path},
        {"matching_record_count", diagnostic_records.size()}};

    const bool from_journal = !journal_records.empty();
    const RecordRefs& session_records = from_journal ? journal_records : backup_records;
    const TerminalDetails terminal = terminal_of(session_records);
    const Json& start = start_record_of(selected);
    const bool newer = candidates.front().session_id != id;
    const Json started_text = _utc_iso(selected.started_at);

    Json missing = Json::array();
    const std::pair<std::string_view, bool> availability[] = {
        {"canonical_trade_journal", from_journal},
        {"per_session_backups", backups_available},
        {"operational_log", !operational_records.empty()},
        {"session_index", index_available},
        {"diagnostic_report", diagnostics_available}};
    for (const auto& [name, available] : availability) {
        if (!available) missing.push_back(name);
    }

    const Json& code_sha = field(start, "runtime_code_sha");
    const bool sha_present = code_sha.is_string() && !code_sha.get_ref<const std::string&>().empty();

    Json rows = index.candidate_rows();
    for (Json& row : rows) row["selected"] = row["session_id"] == id;
    Json selection = {
        {"selection_strategy", "normalized session_started chronology from canonical journal and direct per-session backups"},
        {"selected_session_id", id},
        {"selected_session_started_at", started_text},
        {"selected_session_ended_at", terminal.ended_at},
        {"selected_session_terminal_state", terminal.state},
        {"candidate_session_count", candidates.size()},
        {"newest_candidates", rows},
        {"authoritative_selection_source", "canonical trade journal with direct per-session backup reconciliation"},
        {"selection_reason", latest ? "selected the greatest timezone-normalized persisted session_started instant"
                                    : "explicit historical session ID selected; latest-session output was not used"},
        {"newer_session_detected", newer},
        {"fallback_used", false}};

    Json metadata = {
        {"runtime_id", runtime_identity(start)},
        {"runtime_started_at", field(start, "runtime_started_at")},
        {"session_run_id", field(start, "session_run_id")},
        {"session_run_sequence", field(start, "session_run_sequence")},
        {"trade_session_id", id},
        {"session_id", id},
        {"session_start_timestamp", field(start, "timestamp")},
        {"session_start_timestamp_normalized", started_text},
        {"session_end_timestamp", terminal.ended_at},
        {"terminal_session_state", terminal.state},
        {"stop_reason", field(terminal.record, "stop_reason")},
        {"git_commit_sha_being_tested", sha_present ? code_sha : Json()},
        {"runtime_code_sha_availability",
         sha_present ? "persisted_at_session_start"
                     : "unavailable: this historical session did not persist a runtime code SHA"}};

    Json report = object_with_room(23);
    report["report_schema_version"] = 4;
    report["evidence_level"] = "full";
    report["evidence_scope"] = "trade_session";
    report["identity_semantics"] =
        field(start, "lifecycle_schema_version") == 2 ? "explicit_runtime_trade_session" : "legacy_trade_session";
    report["report_generated_at"] = utc_now_iso();
    report["report_kind"] = latest ? "latest_session" : "historical_session";
    report["session_selection"] = std::move(selection);
    report["report_metadata"] = std::move(metadata);
    report["source_availability"] = {{"canonical_trade_journal", std::move(journal_status)},
                                     {"per_session_backups", std::move(backup_status)},
                                     {"operational_log", std::move(operational_status)},
                                     {"session_index", std::move(index_status)},
                                     {"diagnostic_report", std::move(diagnostic_status)}};
    report["session_start_record"] = start;
    // The end record is written from its text (it carries every price comparison of the session).
    report["session_terminal_record"] = terminal.chosen != nullptr ? Json() : terminal.record;
    report["session_summary"] = session_summary;
    // The record lists are the parts' own; their places are kept so the key order stays.
    for (const char* key : {"trade_records", "settlement_records", "price_trace_records"}) report[key] = nullptr;
    report["session_observation_evidence"] = nullptr;
    report["price_source_comparison_evidence"] = nullptr;
    for (const char* key : {"journal_records", "backup_records", "operational_events"}) report[key] = nullptr;
    report["diagnostic_records"] = records_json(std::move(diagnostic_records));
    report["missing_evidence"] = std::move(missing);
    report["persistence_observation"] = {
        {"newer_session_started_record_exists", newer},
        {"message", newer ? "A newer legitimate persisted session_started record exists; this is an explicit "
                            "historical report."
                          : "No newer legitimate persisted session_started record exists than the selected session."}};
    TradeSessionReportParts parts;
    parts.sources = &sources;
    parts.head = std::move(report);
    // Before the lists are moved in: the session records may be the backup's.
    if (terminal.chosen != nullptr) parts.pieces.emplace_back("session_terminal_record", RecordPiece{terminal.chosen, {}});
    parts.objects.emplace_back("session_observation_evidence", observation_projection(session_records, &sources));
    parts.objects.emplace_back("price_source_comparison_evidence",
                               comparison_projection(session_records, from_journal, &sources));
    parts.arrays = {{"trade_records", classified_refs(session_records, is_trade_record)},
                    {"settlement_records", classified_refs(session_records, is_settlement_record)},
                    {"price_trace_records", classified_refs(session_records, is_price_trace_record)},
                    {"journal_records", journal_records},
                    {"backup_records", std::move(backup_records)},
                    {"operational_events", operational_records}};
    return parts;
}

namespace {

bool is_session_ended(const Json& record) { return is_event(record, "session_ended"); }

// The fields a terminal choice reads, so a tally keeps no whole end record of another session.
Json terminal_fields(const Json& record) {
    Json kept = Json::object();
    for (const char* key : {"journal_event", "trade_session_id", "ended_at", "timestamp", "stop_reason"}) {
        if (const auto found = record.find(key); found != record.end()) kept[key] = *found;
    }
    return kept;
}

// What the second pass keeps of each of the newest sessions besides the selected one: its record
// counts and the terminal fields of its end records, enough for the candidate rows.
struct SessionTally {
    std::size_t journal = 0;
    std::size_t backups = 0;
    Records journal_ends;
    Records backup_ends;
};
using SessionTallies = std::map<std::string, SessionTally, std::less<>>;

// What the discovery pass saw of the journal, so the re-check before the write reads only what
// was appended since, as long as the journal is still that file.
struct JournalRecall {
    std::optional<ContainedFile::Identity> identity;
    std::uint64_t end = 0;
    LineSpot last;  // the last whole line read, and the hash of its text
    std::size_t last_hash = 0;
    Records starts;  // its start records, in file order
};

// What the discovery pass found in each backup: the re-check reads again only a backup that is
// not the very file it was (the program replaces a backup whole, never in place).
struct BackupSeen {
    ContainedFile::Identity identity;
    Records starts;  // the records that may be starts, in order
};
using BackupRecall = std::map<std::string, BackupSeen, std::less<>>;

struct DiscoveryPass {
    std::vector<SessionCandidate> candidates;
    std::size_t journal_unreadable_lines = 0;
    // The journal stays open, so the second pass reads the very file the index describes.
    ContainedFile journal;
    SessionLineIndex journal_lines;
    JournalRecall recall;
    BackupRecall backups;
};

const LineFilter& may_start() {
    static const LineFilter filter = may_name_any({"session_started"});
    return filter;
}

bool same_file(const ContainedFile::Identity& a, const ContainedFile::Identity& b) {
    return a.device == b.device && a.node == b.node && a.size == b.size;
}

// The starts of every backup; only backups and records that can hold one are parsed. What each
// backup held is noted in `seen`; a backup `known` already holds is not read again. The backups
// are read a few at once, their starts considered in name order.
void consider_backup_starts(const SourcePaths& paths, SessionDiscovery& discovery, BackupRecall* seen,
                            const BackupRecall* known = nullptr) {
    struct Read {
        std::optional<ContainedFile::Identity> identity;
        const Records* known = nullptr;
        bool read = false;
        Records starts;
    };
    const std::vector<fs::path> backups = list_session_backups(paths.backups, paths.root);
    std::vector<Read> reads(backups.size());
    for_each_source_file(paths.root, backups, SHARED_SOURCE_FILE_BYTES, [&](std::size_t i, ContainedFile& file) {
        Read& read = reads[i];
        read.identity = file.identity();
        if (known != nullptr && read.identity) {
            if (const auto found = known->find(backups[i].string());
                found != known->end() && same_file(found->second.identity, *read.identity)) {
                read.known = &found->second.starts;
                return;
            }
        }
        const std::optional<std::string> text = read_open_text(file);
        if (!text) return;
        read.read = true;
        if (!may_start()(*text)) return;
        if (auto backup = parse_session_backup(backups[i], *text, may_start())) {
            read.starts = std::move(backup->records);
        }
    });
    for (std::size_t i = 0; i < backups.size(); ++i) {
        Read& read = reads[i];
        const Records& starts = read.known != nullptr ? *read.known : read.starts;
        for (const Json& record : starts) discovery.consider(record, SOURCE_BACKUP, backups[i]);
        if (seen != nullptr && read.read && read.identity) {
            (*seen)[backups[i].string()] = BackupSeen{*read.identity, std::move(read.starts)};
        }
    }
}

std::size_t text_hash(std::string_view text) { return std::hash<std::string_view>{}(text); }

// One part of the journal's discovery pass: the lines that may be starts, parsed, where each
// session's lines lie, and the part's last two lines.
struct DiscoveryPart {
    Records records;
    SessionLineIndex lines;
    LineSpot last[2];
    FileReading reading;
};

void merge_part_index(SessionLineIndex& into, SessionLineIndex& part) {
    for (auto& [id, spots] : part.by_session) {
        auto& kept = into.by_session[id];
        kept.insert(kept.end(), spots.begin(), spots.end());
    }
    into.unknown.insert(into.unknown.end(), part.unknown.begin(), part.unknown.end());
}

// Only lines and backups that can hold a start are parsed. The journal is read in parts at once;
// what each found is taken in file order, so the result is one reading's.
DiscoveryPass discover_sessions(const SourcePaths& paths, const std::optional<std::string>& runtime_filter) {
    DiscoveryPass pass;
    SessionDiscovery discovery(runtime_filter);
    pass.journal = open_source_file(paths.root, paths.journal);
    if (pass.journal.is_open()) {
        JournalRecall& recall = pass.recall;
        recall.identity = pass.journal.identity();
        const std::vector<std::uint64_t> starts =
            line_parts(pass.journal, 0, recall.identity ? recall.identity->size : 0);
        std::vector<DiscoveryPart> parts(starts.size());
        run_in_parallel(parts.size(), [&](std::size_t i) {
            DiscoveryPart& part = parts[i];
            part.reading = visit_file_records(
                pass.journal, starts[i], may_start(),
                [&](Json& record, std::string_view) { part.records.push_back(std::move(record)); },
                MAX_SOURCE_LINE_BYTES, true,
                [&](std::string_view text, std::uint64_t offset) {
                    note_session_lines(part.lines, text, offset);
                    part.last[0] = part.last[1];
                    part.last[1] = {offset, text.size()};
                },
                i + 1 < starts.size() ? starts[i + 1] : TO_THE_END);
        });
        LineSpot spots[2];  // the last two lines seen: the very last may be unfinished
        FileReading reading;
        for (DiscoveryPart& part : parts) {
            for (Json& record : part.records) {
                if (field(record, "journal_event") == "session_started") recall.starts.push_back(record);
                discovery.consider(record, SOURCE_JOURNAL, paths.journal);
            }
            merge_part_index(pass.journal_lines, part.lines);
            for (const LineSpot& spot : part.last) {
                if (spot.size == 0) continue;
                spots[0] = spots[1];
                spots[1] = spot;
            }
            reading.reading.unreadable_lines += part.reading.reading.unreadable_lines;
            reading.end = part.reading.end;
            const bool complete = part.reading.reading.complete;
            part = DiscoveryPart();
            // A part cut short by a read failure ends the reading there, as it ends a single one.
            if (!complete) break;
        }
        pass.journal_unreadable_lines = reading.reading.unreadable_lines;
        pass.journal_lines.end = reading.end;
        recall.end = reading.end;
        for (const LineSpot& spot : {spots[1], spots[0]}) {
            if (spot.size == 0 || spot.offset + spot.size > reading.end) continue;
            std::string text(spot.size, '\0');
            if (pass.journal.read_at(text.data(), text.size(), spot.offset) == static_cast<long long>(text.size())) {
                recall.last = spot;
                recall.last_hash = text_hash(text);
            }
            break;
        }
    }
    consider_backup_starts(paths, discovery, &pass.backups);
    pass.candidates = discovery.take();
    return pass;
}

// The stale-selection guard after the discovery pass. When the journal is still the file the
// pass read (its identity, not shorter, its last line unchanged), the starts the pass found stand
// and only the lines appended since are read, and so for the backups that are still the files
// the pass read; otherwise the whole discovery is made again.
void recheck_latest(const SourcePaths& paths, const JournalRecall& recall, const BackupRecall& backups,
                    const OptionalPath& storage_root, const std::optional<std::string>& runtime_filter,
                    const SessionCandidate& selected) {
    ContainedFile journal = open_source_file(paths.root, paths.journal);
    const auto now = journal.is_open() ? journal.identity() : std::nullopt;
    bool same = recall.identity && now && now->device == recall.identity->device && now->node == recall.identity->node &&
                now->size >= recall.end;
    if (same && recall.last.size > 0) {
        std::string text(recall.last.size, '\0');
        same = journal.read_at(text.data(), text.size(), recall.last.offset) == static_cast<long long>(text.size()) &&
               text_hash(text) == recall.last_hash;
    }
    if (!same) {
        check_latest_session_still_newest(storage_root, runtime_filter, selected);
        return;
    }
    SessionDiscovery discovery(runtime_filter);
    for (const Json& record : recall.starts) discovery.consider(record, SOURCE_JOURNAL, paths.journal);
    visit_file_records(
        journal, recall.end, may_start(),
        [&](Json& record, std::string_view) { discovery.consider(record, SOURCE_JOURNAL, paths.journal); },
        MAX_SOURCE_LINE_BYTES, false);
    consider_backup_starts(paths, discovery, nullptr, &backups);
    check_still_newest(discovery.take(), selected);
}

Json candidate_rows_of(const std::vector<SessionCandidate>& candidates, const SessionTallies& tallies) {
    Json rows = Json::array();
    static const SessionTally none;
    const std::size_t count = std::min(candidates.size(), _CANDIDATE_DIAGNOSTIC_LIMIT);
    for (std::size_t i = 0; i < count; ++i) {
        const SessionCandidate& candidate = candidates[i];
        const auto found = tallies.find(candidate.session_id);
        const SessionTally& tally = found == tallies.end() ? none : found->second;
        const Records& ends = tally.journal > 0 ? tally.journal_ends : tally.backup_ends;
        rows.push_back({{"session_id", candidate.session_id},
                        {"normalized_started_at", _utc_iso(candidate.started_at)},
                        {"source_count", candidate.sources.size()},
                        {"start_record_count", candidate.start_record_count},
                        {"matching_persisted_record_count", tally.journal + tally.backups},
                        {"terminal_state", _terminal_details(ends).state},
                        {"selected", false}});
    }
    return rows;
}

// The selected session's records of every source, read afresh, and the tallies of the newest
// candidates; the rest of each source streams past unparsed.
PersistedSources read_session_sources(const SourcePaths& paths, DiscoveryPass& pass, const std::string& id,
                                      const std::vector<SessionCandidate>& candidates, SessionTallies& tallies,
                                      const std::function<void(std::string_view)>& step) {
    PersistedSources sources;
    sources.paths = paths;
    std::vector<std::string> ids{id};
    for (std::size_t i = 0; i < std::min(candidates.size(), _CANDIDATE_DIAGNOSTIC_LIMIT); ++i) {
        tallies[candidates[i].session_id];
        if (candidates[i].session_id != id) ids.push_back(candidates[i].session_id);
    }
    const LineFilter may_name = may_name_any(ids);
    const LineFilter may_name_selected = may_name_any({id});
    const auto id_of = [](const Json& record) -> const std::string* {
        const Json& value = field(record, "trade_session_id");
        return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
    };
    const auto of_session = [&](const Json& record) {
        const std::string* value = id_of(record);
        return value != nullptr && *value == id;
    };
    // Counts the record for its session when that is one of the newest; true when it is the selected one's.
    const auto tally = [&](const Json& record, bool journal) {
        const std::string* value = id_of(record);
        if (value == nullptr) return false;
        if (const auto found = tallies.find(*value); found != tallies.end()) {
            SessionTally& counts = found->second;
            (journal ? counts.journal : counts.backups) += 1;
            if (is_session_ended(record)) {
                (journal ? counts.journal_ends : counts.backup_ends).push_back(terminal_fields(record));
            }
        }
        return *value == id;
    };
    // The first pass counted the journal's unreadable lines, and found where each session's lie.
    // The selected session's records are kept as outlines, their texts left in the files (kept
    // open) where the reading knows their place, else held.
    struct Kept {
        std::string text;
        std::optional<LineSpot> spot;
        bool writer_form = false;
    };
    std::vector<Kept> journal_texts;
    // A line in the writer's form is outlined from its text and never built whole. A line of another
    // of the newest sessions is only counted: its text goes at once.
    const LineMaker make_line = [&](std::string text) -> std::optional<MadeLine> {
        if (!may_name(text)) return std::nullopt;
        MadeLine line;
        if (std::optional<Json> outline = writer_form_outline(text)) {
            line.record = std::move(*outline);
            line.writer_form = true;
        } else if (std::optional<Json> record = parse_json_object_line(text)) {
            line.record = record_outline(*record);
        } else {
            return std::nullopt;
        }
        const std::string* session = id_of(line.record);
        if (session == nullptr) return std::nullopt;
        if (*session == id) {
            line.text = std::move(text);
            line.may_refer = true;
        }
        return line;
    };
    const auto keep_line = [&](MadeLine& line) {
        if (!tally(line.record, true)) return;
        sources.journal.push_back(std::move(line.record));
        journal_texts.push_back({std::move(line.text), line.spot, line.writer_form});
    };
    // The indexed lines are made on several threads; without an index the journal is read whole.
    const auto journal = std::make_shared<ContainedFile>(std::move(pass.journal));
    if (!journal->is_open() || !visit_indexed_records(*journal, pass.journal_lines, ids, make_line, keep_line)) {
        const LineFilter take = [&](std::string_view text) {
            if (!may_name(text)) return false;
            if (std::optional<MadeLine> line = make_line(std::string(text))) keep_line(*line);
            return false;
        };
        visit_source_records(paths.root, paths.journal, take, [](Json&, std::string_view) {}, MAX_SOURCE_LINE_BYTES,
                             /*count_unparsed=*/false);
    }
    pass.journal_lines = SessionLineIndex();
    step("journal pass");
    // The backups are read a few at once, each record outlined as it is met (never all of a backup
    // built at once), and counted and kept in name order. A backup holding the selected session's
    // records stays open, their texts left in it.
    struct BackupItem {
        Json record;
        std::uint64_t offset = 0;
        std::size_t size = 0;
        bool writer_form = false;
    };
    const std::vector<fs::path> backup_paths = list_session_backups(paths.backups, paths.root);
    std::vector<std::vector<BackupItem>> backup_items(backup_paths.size());
    std::vector<std::shared_ptr<ContainedFile>> backup_files(backup_paths.size());
    for_each_source_file(paths.root, backup_paths, SHARED_SOURCE_FILE_BYTES, [&](std::size_t b, ContainedFile& file) {
        const std::optional<std::string> text = read_open_text(file);
        if (!text || !may_name(*text)) return;
        const std::optional<std::vector<std::string_view>> items = json_member_list_items(*text, "records");
        if (!items) return;
        bool selected_here = false;
        for (const std::string_view item : *items) {
            if (!may_name(item)) continue;
            BackupItem kept;
            if (std::optional<Json> outline = writer_form_outline(item)) {
                kept.record = std::move(*outline);
                kept.writer_form = true;
            } else if (std::optional<Json> record = parse_json_object_line(item)) {
                kept.record = record_outline(*record);
            } else {
                continue;
            }
            const std::string* session = id_of(kept.record);
            if (session == nullptr) continue;
            selected_here |= *session == id;
            kept.offset = static_cast<std::uint64_t>(item.data() - text->data());
            kept.size = item.size();
            backup_items[b].push_back(std::move(kept));
        }
        if (selected_here) backup_files[b] = std::make_shared<ContainedFile>(std::move(file));
    });
    std::vector<std::vector<BackupItem>> kept_items;
    std::vector<std::shared_ptr<ContainedFile>> kept_files;
    for (std::size_t b = 0; b < backup_paths.size(); ++b) {
        BackupFile backup{backup_paths[b], {}};
        std::vector<BackupItem> items;
        for (BackupItem& item : backup_items[b]) {
            if (!tally(item.record, false)) continue;
            backup.records.push_back(std::move(item.record));
            items.push_back(std::move(item));
        }
        std::vector<BackupItem>().swap(backup_items[b]);
        if (!backup.records.empty()) {
            sources.backups.push_back(std::move(backup));
            kept_items.push_back(std::move(items));
            kept_files.push_back(backup_files[b]);
        }
    }
    // Every list is whole now, so its records stay where they are.
    for (std::size_t i = 0; i < sources.journal.size(); ++i) {
        Kept& kept = journal_texts[i];
        if (kept.spot) {
            sources.refer_text(sources.journal[i], journal, kept.spot->offset, kept.spot->size);
        } else {
            sources.hold_text(sources.journal[i], std::move(kept.text));
        }
        if (kept.writer_form) sources.writer_form_texts.emplace(&sources.journal[i], true);
    }
    for (std::size_t b = 0; b < sources.backups.size(); ++b) {
        for (std::size_t i = 0; i < sources.backups[b].records.size(); ++i) {
            const BackupItem& item = kept_items[b][i];
            const Json& record = sources.backups[b].records[i];
            sources.refer_text(record, kept_files[b], item.offset, item.size);
            if (item.writer_form) sources.writer_form_texts.emplace(&record, true);
        }
    }
    step("backups");
    sources.operational_unreadable_lines =
        collect_outlined_records(paths.root, paths.operational_log, may_name_selected, of_session, sources,
                                 sources.operational)
            .unreadable_lines;
    step("log pass");
    // Only the selected session's entry of the index is built; an unreadable index has none.
    Json entries = Json::object();
    if (const std::optional<std::string> text = read_source_text(paths.root, paths.session_index)) {
        if (const auto sessions = json_member_text(*text, "sessions")) {
            if (const auto entry = json_member_text(*sessions, id)) entries[id] = parse_json_lenient(*entry);
        }
    }
    sources.session_index = Json{{"sessions", std::move(entries)}};
    sources.diagnostics = read_diagnostic_archive(paths.diagnostic_report, paths.root, of_session);
    step("index and diagnostics");
    return sources;
}

}  // namespace

EvidenceResult _generate_trade_session_evidence(const TradeSessionEvidenceRequest& request) {
    const EvidenceLevel level = parse_evidence_level(request.evidence_level);
    const bool latest = request.session_id ? false : request.latest;
    const std::optional<std::string> runtime_filter =
        request.runtime_id && !request.runtime_id->empty() ? request.runtime_id : std::nullopt;

    // Two streamed passes, so memory holds one session's records and not the journal: the first
    // discovers the sessions from their starts, the second reads the selected one and counts the
    // records of the newest few.
    const auto step = [&request](std::string_view name) {
        if (request.step_done) request.step_done(name);
    };
    const SourcePaths paths = source_paths(request.storage_root);
    DiscoveryPass pass = discover_sessions(paths, runtime_filter);
    step("discovery");
    const std::vector<SessionCandidate>& candidates = pass.candidates;
    if (candidates.empty()) {
        throw RuntimeEvidenceError(std::string(message::NO_SESSION));
    }
    const SessionCandidate* selected = nullptr;
    if (latest) {
        selected = &candidates.front();
    } else {
        for (const SessionCandidate& candidate : candidates) {
            if (request.session_id && candidate.session_id == *request.session_id) selected = &candidate;
        }
        if (selected == nullptr) {
            throw RuntimeEvidenceError(message::session_not_found(request.session_id.value_or("")));
        }
    }

    // Only the selected session's start copies are read again.
    for (SessionCandidate& candidate : pass.candidates) {
        if (&candidate != selected) Records().swap(candidate.start_records);
    }
    SessionTallies tallies;
    PersistedSources sources = read_session_sources(paths, pass, selected->session_id, candidates, tallies, step);
    sources.journal_unreadable_lines = pass.journal_unreadable_lines;
    const SessionIndex index(sources, candidates, candidate_rows_of(candidates, tallies));
    tallies.clear();
    TradeSessionReportParts parts = trade_session_report_parts(index, *selected, latest);
    // The summary never fails, so naming the destination first changes no outcome.
    fs::path destination = _output_path(selected->session_id, latest, request.output, level);
    Json report;
    SessionSummaryText summary;
    if (level == EvidenceLevel::summary) {
        // The classified lists are drawn from the session's own records, so they add no row to the
        // summary: it is made without building them. Its records are built one at a time and its
        // finished trade entries wait as text, so memory holds the entries still open.
        std::erase_if(parts.arrays, [](const auto& list) {
            return list.first == "trade_records" || list.first == "settlement_records" ||
                   list.first == "price_trace_records";
        });
        summary = summarise_parts(parts, request.return_report || !request.write);
        if (request.return_report || !request.write) report = summary.head;
    } else if (request.return_report || !request.write) {
        report = parts.to_json();
    }
    step("report built");
    if (request.before_replacement_check) request.before_replacement_check();
    if (latest) {
        recheck_latest(paths, pass.recall, pass.backups, request.storage_root, runtime_filter, *selected);
        step("re-check");
    }
    if (request.write) {
        if (level == EvidenceLevel::summary) {
            write_session_summary(destination, summary);
        } else {
            // Written from the parts: each record is held once, by the sources, and never copied.
            write_report_parts(destination, std::move(parts));
        }
        step("write");
    }
    return {std::move(report), std::move(destination)};
}

}  // namespace varnix::evidence
