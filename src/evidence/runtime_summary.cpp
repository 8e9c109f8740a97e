/*
 * Condenses evidence records into a summary with one entry per trade or cycle. RowCollector turns
 * the record lists into rows, folds duplicates and sorts them by time; Projection then replays the
 * rows, keeping each entry's latest state, its changes and its runs of equal events. An entry
 * whose last row is in goes through EntryFinisher to a sink on a second thread. A runtime summary
 * repeats this per session and once for the records outside them, then adds up the counters.
 * Records must stay readable until all rows are collected, and tallies are taken before an entry
 * is handed over.
 */
#include "evidence/runtime_summary.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/time_text.hpp"
#include "journal/journal_record.hpp"

namespace varnix::evidence {

// The fields that may enter an entry's state. finish_entry and the tallies read blockers, expected
// balances, timings and outcome from that state, so a key removed here turns those parts into null
// without any error.
const KeySet& _STATE_FIELDS() {
    static const KeySet keys = {
        "action", "phase", "lifecycle_phase", "journal_event", "submission_state", "trade_submission_confirmation",
        "placement_deduction_observed", "placement_deduction_observed_at", "placement_deduction_evidence",
        "pre_trade_balance_status", "pre_trade_balance_source", "actual_post_placement_balance",
        "post_placement_balance_status", "post_placement_balance_evidence", "post_placement_balance_stabilization",
        "post_placement_balance_read_count", "post_placement_balance_readings", "post_placement_balance_sampled_at",
        "balance_observations", "settlement_balance_observation", "settlement_validation", "candidate_outcome",
        "historical_settlement_candidate", "settlement_freshness", "balance_evidence_state", "closed_card_acquisition",
        "closed_card_attribution", "closed_card_evidence", "closed_card_post_balance", "closed_card_attempt_history",
        "closed_card_blocker", "closed_card_recovery_exhausted", "closed_card_recovery_limit",
        "closed_validation_purpose", "closed_validation_status", "closed_validation_page_unavailable_interruptions",
        "closed_recovery_active_elapsed_seconds", "closed_recovery_remaining_seconds", "closed_recovery_suspended",
        "closed_card_resolution_attempts", "closed_card_refresh_attempts", "page_unavailable_recovery",
        "settlement_controller_state", "settlement_controller_attempts", "settlement_controller_last_checked_at",
        "result_verified", "result_source", "result_verification", "outcome", "payout", "profit",
        "trade_result_payout", "trade_result_profit", "realized_trade_profit", "broker_balance",
        "actual_final_balance", "final_balance_status", "final_balance_trusted", "final_reconciliation_state",
        "broker_balance_reconciliation", "expected_broker_balance", "broker_balance_delta", "balance_chain_endpoint",
        "balance_chain_invalidated", "balance_chain_advanced", "accounting_applied", "reconciliation_wait_reason",
        "balance_reconciliation_observations", "recovery_status", "recovery_exit_reason", "recovery_epoch",
        "platform_recovery", "submission_recovery", "closed_history_recovery_required", "trade_integrity",
        "trade_integrity_state", "trade_integrity_reason", "page_liveness", "page_liveness_status",
        "page_liveness_recovery_status", "page_liveness_retry_count", "page_liveness_unchanged_signals",
        "stop_reason", "should_stop", "settlement_requires_confirmation", "trade_placed_recorded_at",
        "submission_monotonic_timestamp", "expected_expiry_monotonic", "expected_expiry_recorded_at",
        "post_expiry_started_monotonic", "critical_path_timings", "timings", "expected_win_balance",
        "expected_draw_balance", "expected_loss_balance", "expected_post_placement_balance", "pre_trade_balance",
        "next_amount", "next_direction", "next_time_period", "next_trade_percent", "configuration_change", "balance",
        "trade_capital", "total_profit", "total_loss", "num_losses", "num_cons_losses", "martingale_step",
        "trading_style", "bot_plan"};
    return keys;
}

// The smaller selection used for the start and end records of a session in the summary.
const KeySet& _SESSION_FIELDS() {
    static const KeySet keys = {
        "timestamp", "ended_at", "run_id", "runtime_id", "runtime_started_at", "runtime_ended_at", "session_run_id",
        "session_run_sequence", "trade_session_id", "session_started_at", "session_ended_at", "session_state",
        "app_version", "runtime_code_sha", "bot_plan", "bot_type", "trading_style", "action", "phase", "balance",
        "starting_balance", "current_balance", "starting_trade_capital", "trade_capital", "target_profit",
        "total_profit", "total_loss", "num_losses", "num_cons_losses", "martingale_step", "stop_reason",
        "should_stop"};
    return keys;
}

// What row_of and the session filter read from a record while it is only being ordered and
// grouped. A key newly read at that stage belongs in this list too.
const KeySet& ROW_FIELDS() {
    static const KeySet keys = {"timestamp",   "event_type", "journal_event",           "data",
                                "cycle",       "trade_id",   "submitted_trade_identity", "owner",
                                "cycle_index", "trade_session_id"};
    return keys;
}

// The local storage gives a record that has to be read in a place to live until its text is made;
// only the text leaves the function.
std::string SessionRecords::signature(std::string_view name, std::size_t i) const {
    Json storage;
    return _signature(item(name, i, storage));
}

namespace {

// The report's record lists: the primary ones first, then those derived from them.
constexpr std::array<const char*, 7> RECORD_LISTS = {"journal_records",    "backup_records",    "operational_events",
                                                      "diagnostic_records", "trade_records",     "settlement_records",
                                                      "price_trace_records"};
// Splits RECORD_LISTS: the first four are primary, those from trade_records on are derived.
// Reordering that array without adjusting this number would send lists through the wrong
// collecting step.
constexpr std::size_t PRIMARY_LISTS = 4;
// count_closed_validation adds to these keys by name and reads the old value first, so each key it
// uses must start out here as zero.
constexpr std::array<const char*, 7> CLOSED_VALIDATION_COUNTERS = {
    "total", "loss_confirmations", "draw_confirmations", "evidence_recoveries", "evidence_recoveries_succeeded",
    "evidence_recoveries_exhausted", "interrupted_by_page_unavailability"};
// The same keys that IncidentTally::result writes, which lets add_counters sum the sections of
// several sessions.
constexpr std::array<const char*, 5> PAGE_UNAVAILABLE_COUNTERS = {"incidents", "restored", "exhausted",
                                                                  "availability_checks", "controlled_refreshes"};

// Gives, for example, "journal_records[3]" for the fourth journal record. The number is the place
// in the input list, not in the sorted rows.
std::string source_reference(std::string_view array, std::size_t position) {
    return std::string(array) + "[" + std::to_string(position) + "]";
}

bool is_text(const Json& value, std::string_view text) {
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

// Present and not null.
const Json* present(const Json& map, std::string_view key) {
    // Anything other than an object counts as having no keys, so callers can pass a value of
    // unknown shape.
    if (!map.is_object()) return nullptr;
    const auto found = map.find(key);
    return found == map.end() || found->is_null() ? nullptr : &*found;
}

Json or_null(const Json& map, std::string_view key) {
    const Json* value = present(map, key);
    return value ? *value : Json();
}

// ---- per-row context ----

struct RowContext {
    // Both pointers can lead into the record the context was made from, so the context must not
    // outlive that record.
    const Json* data;
    const Json* cycle;
    Json identity;
    std::optional<std::string> trade_id;
    std::optional<std::string> cycle_index;
};

// Returns the first value that yields a usable id, so the order of the arguments is the order of
// preference.
std::optional<std::string> first_set_id(std::initializer_list<const Json*> values) {
    for (const Json* value : values) {
        if (auto id = _id(*value); id_set(id)) return id;
    }
    return std::nullopt;
}

// Works out where a record keeps its payload and which trade and cycle it speaks of. A record with
// an event_type carries its payload under "data"; any other record is its own payload.
RowContext context_of(const Json& record) {
    RowContext context;
    context.data = is_set(field(record, "event_type")) ? &_mapping(field(record, "data")) : &record;
    const Json& data = *context.data;
    context.cycle = &_mapping(field(data, "cycle"));
    const Json& cycle = *context.cycle;
    // The identity inside the cycle is preferred, and the one in the payload serves only when the
    // cycle has none. Afterwards the identity is an object, possibly empty, so later code need not
    // test its type.
    context.identity = _identity(cycle);
    if (!context.identity.is_object() || context.identity.empty()) {
        context.identity = _identity(data);
        if (!context.identity.is_object()) context.identity = Json::object();
    }
    // The submitted identity outranks the loose ids of the cycle, the payload and its owner, in
    // that order.
    context.trade_id = first_set_id({&field(context.identity, "trade_id"), &field(cycle, "trade_id"),
                                     &field(data, "trade_id"), &field(_mapping(field(data, "owner")), "trade_id")});
    context.cycle_index = _id(field(data, "cycle_index"));
    // The payload's own index comes first, then the cycle's. An unusable id becomes an empty
    // optional, so later code only has to ask whether there is one.
    if (!id_set(context.cycle_index)) context.cycle_index = _id(field(cycle, "cycle_index"));
    if (!id_set(context.cycle_index)) context.cycle_index.reset();
    return context;
}

std::string row_name(const Json& record) {
    for (const char* key : {"event_type", "journal_event"}) {
        const Json& value = field(record, key);
        // The first name that is set decides. If it is not a string, the record is unclassified,
        // even when journal_event would have held a readable name.
        if (is_set(value)) return value.is_string() ? value.get<std::string>() : "unclassified";
    }
    return "unclassified";
}

// ---- rows ----

// A source record standing for `copies` exact duplicates, with what ordering it and choosing its
// entry need: the record itself is read again only when its row is taken in.
struct Row {
    std::size_t list = 0;  // in RECORD_LISTS
    std::size_t position = 0;
    // The first occurrence counts too, so a row nobody repeated has 1 and adds nothing to the
    // number of duplicates.
    std::size_t copies = 1;
    std::optional<double> time;
    std::optional<std::string> trade_id;
    std::optional<std::string> cycle_index;
    bool session_row = false;   // a session's start or end
    bool cycle_record = false;  // a "cycle_completed" or "trade_submitted" journal record
    std::string source() const { return source_reference(RECORD_LISTS[list], position); }
};

// Copies out of the record what sorting and grouping need, so the record itself can be let go
// afterwards. List and position are enough to find it again.
Row row_of(std::size_t list, std::size_t position, const Json& record) {
    Row row;
    row.list = list;
    row.position = position;
    // A timestamp that gives no time leaves this empty, which sorts the row behind all timed ones.
    row.time = _time(field(record, "timestamp"));
    const RowContext context = context_of(record);
    row.trade_id = context.trade_id;
    row.cycle_index = context.cycle_index;
    const std::string name = row_name(record);
    row.session_row = name == "session_started" || name == "session_ended";
    row.cycle_record = is_text(field(record, "journal_event"), "cycle_completed") ||
                       is_text(field(record, "journal_event"), "trade_submitted");
    return row;
}

// The k-th duplicate rule: the rows holding each canonical text, in creation order.
class RowCollector {
public:
    RowCollector(const SessionRecords& records, const Json& session_filter)
        : records_(records), filter_(session_filter) {}

    // Within one list repeats are separate rows; across lists they are the same rows seen again.
    // If the journal shows a text twice and the backups show it three times, the journal makes two
    // rows, the first two backups raise their copies to 2, and the third backup becomes a row of
    // its own.
    void add_primary(std::size_t list, Json& warnings) {
        const char* name = RECORD_LISTS[list];
        const SessionRecords::Shape shape = records_.shape(name);
        if (!shape.present) return;
        if (!shape.list) {
            // A list that is absent or null is passed over quietly, but one of another type leaves
            // a warning, as do skipped and excluded records.
            warnings.push_back(std::string(name) + ": expected an array");
            return;
        }
        // Must come before the loop: the new number makes every group start counting from 1 again
        // for this list.
        ++array_;
        for (std::size_t i = 0; i < shape.size; ++i) {
            Json storage;
            const Json& record = records_.row_fields(name, i, storage);
            if (!record.is_object()) {
                warnings.push_back(source_reference(name, i) + ": skipped non-object record");
                continue;
            }
            if (excluded(record)) {
                warnings.push_back(source_reference(name, i) + ": excluded another session");
                continue;
            }
            Row row = row_of(list, i, record);
            // The record is no longer readable after this line. The row already holds copies of
            // what it needs, so the record is freed before its text is made.
            storage = Json();
            // Its canonical text is made alone: the group found may make another.
            Group& group = group_of(records_.signature(name, i));
            const std::size_t k = seen_in_array(group);
            std::vector<std::size_t>& holders = group.rows;
            // The k-th showing of a text in this list pairs with the k-th row that holds it, and
            // only when there are fewer than k rows is a new one added.
            if (holders.size() >= k) {
                rows_[holders[k - 1]].copies += 1;
            } else {
                holders.push_back(rows_.size());
                rows_.push_back(std::move(row));
            }
        }
    }

    // Only what no primary array already holds, counted in `recovered`.
    void add_derived(std::size_t list, Json& recovered) {
        // Same pairing as for primary lists, but a match changes nothing: derived lists repeat
        // primary records by design, so they do not count as duplicates. Wrong shapes, non-objects
        // and records of other sessions are passed over without a warning.
        const char* name = RECORD_LISTS[list];
        const SessionRecords::Shape shape = records_.shape(name);
        if (!shape.present || !shape.list) return;
        ++array_;
        std::size_t added = 0;
        for (std::size_t i = 0; i < shape.size; ++i) {
            Json storage;
            const Json& record = records_.row_fields(name, i, storage);
            if (!record.is_object() || excluded(record)) continue;
            Row row = row_of(list, i, record);
            storage = Json();
            Group& group = group_of(records_.signature(name, i));
            const std::size_t k = seen_in_array(group);
            // The holders also include rows from derived lists read earlier. A record found in
            // both trade_records and settlement_records, but in no primary list, is recovered
            // once, under the first of the two.
            std::vector<std::size_t>& holders = group.rows;
            if (holders.size() < k) {
                holders.push_back(rows_.size());
                rows_.push_back(std::move(row));
                ++added;
            }
        }
        if (added > 0) recovered[name] = added;
    }

    // Timed rows first by time, then the rest; creation order within equal times.
    std::vector<Row> ordered() && {
        // Positions are sorted instead of the rows, which are then moved out once, leaving the
        // collector spent. Times of none, 5, 3 and 5 give the order 2, 1, 3, 0.
        std::vector<std::size_t> order(rows_.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
            const std::optional<double>& x = rows_[a].time;
            const std::optional<double>& y = rows_[b].time;
            // A timed row goes before an untimed one. Two untimed rows compare as equal, and the
            // stable sort leaves them in creation order.
            if (x.has_value() != y.has_value()) return x.has_value();
            return x && *x < *y;
        });
        std::vector<Row> rows;
        rows.reserve(rows_.size());
        for (const std::size_t i : order) rows.push_back(std::move(rows_[i]));
        return rows;
    }

private:
    // Only a record that names a different session is left out. One without a session id is kept,
    // since nothing shows that it belongs elsewhere, and with a null filter everything is kept.
    bool excluded(const Json& record) const {
        if (filter_.is_null()) return false;
        const Json* session = present(record, "trade_session_id");
        return session != nullptr && !values_equal(*session, filter_);
    }

    // The rows holding one canonical text, and how often the array being read has shown it.
    struct Group {
        std::vector<std::size_t> rows;
        // Zero is no list's number, because array_ is raised before the first list is read.
        std::size_t array = 0;
        std::size_t seen = 0;
    };

    // The group of `text`. Groups are found by the text's hash and told apart by their first row's
    // text, made again only when a hash is met twice, so no text is kept.
    Group& group_of(const std::string& text) {
        std::vector<Group>& bucket = groups_[std::hash<std::string>{}(text)];
        for (Group& group : bucket) {
            if (group.rows.empty()) continue;
            const Row& first = rows_[group.rows.front()];
            // A hash match is not proof, so the text of the group's first row is made again and
            // compared. That reads the source record once more, which is why no record may be
            // released while rows are still being collected.
            if (records_.signature(RECORD_LISTS[first.list], first.position) == text) return group;
        }
        // Adding to the bucket can move the groups in it, so a reference from an earlier call must
        // not be used after this one.
        bucket.emplace_back();
        return bucket.back();
    }

    // Which time (from 1) the array being read shows the group's text.
    std::size_t seen_in_array(Group& group) const {
        // The first showing in a new list resets the count. It is done group by group as they turn
        // up, so groups absent from the list cost nothing.
        if (group.array != array_) {
            group.array = array_;
            group.seen = 0;
        }
        return ++group.seen;
    }

    const SessionRecords& records_;
    Json filter_;
    std::vector<Row> rows_;
    std::unordered_map<std::size_t, std::vector<Group>> groups_;
    std::size_t array_ = 0;  // counts the arrays read, so each keeps its own tally
};

// Cycle index to the distinct trade ids seen with it; more than one makes the cycle ambiguous.
using TradesByCycle = std::map<std::string, std::vector<std::string>, std::less<>>;

// Only rows that carry both ids teach anything here. Each trade id is noted once per cycle, so a
// list longer than one means different trades and not repeated rows.
TradesByCycle trades_by_cycle(const std::vector<Row>& rows) {
    TradesByCycle noted;
    for (const Row& row : rows) {
        if (!row.trade_id || !row.cycle_index) continue;
        std::vector<std::string>& ids = noted[*row.cycle_index];
        if (std::find(ids.begin(), ids.end(), *row.trade_id) == ids.end()) ids.push_back(*row.trade_id);
    }
    return noted;
}

// The trade a row belongs to: its own, or the one trade its cycle is known with.
std::optional<std::string> trade_of(const std::optional<std::string>& trade_id,
                                    const std::optional<std::string>& cycle_index, const TradesByCycle& noted) {
    // If cycle 7 has been seen with t1 only, a row that knows just cycle 7 is given to t1. If it
    // has been seen with both t1 and t2, no trade is returned and the row stays with the cycle.
    if (trade_id || !cycle_index) return trade_id;
    const auto found = noted.find(*cycle_index);
    if (found != noted.end() && found->second.size() == 1) return found->second.front();
    return std::nullopt;
}

// The entry a row joins: its trade's, else its cycle's, else (a cycle record with neither) one of
// its own, marked `unidentified`; session rows without a trade join none.
struct RowKey {
    std::optional<std::string> key;
    bool unidentified = false;
};

// The prefixes mark entries that stand for a cycle or a single record rather than a trade. The
// last kind contains the row's source, such as "unidentified:journal_records[4]", so two such
// records cannot fall together.
RowKey key_of(const Row& row, const TradesByCycle& noted) {
    if (auto trade = trade_of(row.trade_id, row.cycle_index, noted)) return {std::move(trade), false};
    if (row.cycle_index && !row.session_row) return {"cycle:" + *row.cycle_index, false};
    if (!row.session_row && row.cycle_record) return {"unidentified:" + row.source(), true};
    // What is left joins no entry: session rows without a trade, and events that name neither
    // trade nor cycle. They still feed the session's own events and state.
    return {};
}

// ---- entries and event runs ----

struct Entry {
    bool opened = false;
    std::string key;
    Json trade_id;
    Json cycle_index;
    Json identity;  // null until a non-empty identity is seen
    Json identity_conflicts = Json::array();
    Json legacy_submission_evidence;
    Json state = Json::object();
    Json lifecycle = Json::array();
    Json events = Json::array();
    // Positions in `events`, valid as long as runs are only appended or counted up.
    std::map<std::string, std::size_t, std::less<>> latest_run;  // by event name
    std::size_t source_record_count = 0;
    bool placement_recorded = false;
    bool cycle_completed_recorded = false;
};

// Points at either an entry's event list or the session's, so that add_event folds both in the
// same way.
struct EventStreams {
    Json* runs;
    std::map<std::string, std::size_t, std::less<>>* latest;
};

void add_event(EventStreams streams, const std::string& name, Json event, const Json& timestamp,
               const std::string& source) {
    // An event extends a run when it equals the latest run of the same name in phase, level and
    // detail; other names in between do not break it. A, B, A with equal details becomes A with a
    // count of 2, followed by B.
    Json& runs = *streams.runs;
    if (const auto latest = streams.latest->find(name); latest != streams.latest->end()) {
        Json& run = runs[latest->second];
        if (values_equal(run["phase"], event["phase"]) && values_equal(run["level"], event["level"]) &&
            values_equal(run["detail"], event["detail"])) {
            run["count"] = run["count"].get<std::size_t>() + 1;
            run["last_timestamp"] = timestamp;
            run["last_source"] = source;
            return;
        }
    }
    event["count"] = 1;
    event["first_timestamp"] = timestamp;
    event["last_timestamp"] = timestamp;
    event["first_source"] = source;
    // The current size is the position the new run is about to take, so it is noted before the
    // append. From here on only this run can grow for that name.
    event["last_source"] = source;
    (*streams.latest)[name] = runs.size();
    runs.push_back(std::move(event));
}

// The row's state: its cycle's (or data's) state fields, with what the named events say. A
// refusal to read a record's references goes to `warnings`, under `source`.
Json row_state(const std::string& name, const RowContext& context, Json& warnings, const std::string& source_name) {
    const Json& data = *context.data;
    // The state comes from the cycle when it holds anything and otherwise from the payload; the
    // two are not mixed at this point.
    const Json& source = context.cycle->empty() ? data : *context.cycle;
    Json state = _pick(source, _STATE_FIELDS());
    // Records written before point their acquisition at the newest entry of their attempt
    // history, and an attempt's attribution and post-card balance at the record's own. Read
    // through, each reference is a copy of its value, so a line with many references to one large
    // value is left as it stands rather than multiplied.
    if (state.contains("closed_card_attempt_history")) {
        const std::size_t added = closed_card_attempt_history_reference_bytes(source);
        // Under the limit the references are replaced by what they point at. Over it, the value
        // picked above stays as it is and the warning names the size.
        if (added <= MAX_RESOLVED_REFERENCE_BYTES) {
            state["closed_card_attempt_history"] =
                _compact(closed_card_attempt_history_of(source), "closed_card_attempt_history");
        } else {
            warnings.push_back(source_name + ": closed_card_attempt_history kept with its references, which would "
                               "add " + std::to_string(added) + " bytes read through (more than " +
                               std::to_string(MAX_RESOLVED_REFERENCE_BYTES) + ")");
        }
    }
    // Resolved only when the record has the field, so a row that says nothing about the
    // acquisition does not overwrite what the entry already knows.
    if (state.contains("closed_card_acquisition")) {
        state["closed_card_acquisition"] =
            _compact(closed_card_acquisition_of(source), "closed_card_acquisition");
    }
    if (name == "settlement_validation_decision") {
        Json decision = data;
        // The decision is stored whole except for the snapshot, which track_session_state follows
        // separately as changes of the session.
        decision.erase("snapshot");
        state["settlement_validation"] = _compact(decision);
    }
    if (name == "closed_card_acquired" || name == "closed_card_attributed" ||
        name == "closed_card_attribution_rejected") {
        // These events state the attribution or acquisition directly in their payload, so their
        // values replace those picked from the cycle.
        if (data.contains("attribution")) state["closed_card_attribution"] = _compact(data["attribution"], "attribution");
        if (data.contains("acquisition")) state["closed_card_acquisition"] = _compact(data["acquisition"], "acquisition");
    }
    // Tests for a name that starts with the prefix. A matching name that is not in the table may
    // still set the purpose, but leaves the status as picked.
    if (name.rfind("closed_validation_", 0) == 0) {
        if (const Json* purpose = present(data, "purpose")) state["closed_validation_purpose"] = *purpose;
        static const std::map<std::string, std::string, std::less<>> statuses = {
            {"closed_validation_started", "active"},
            {"closed_validation_resumed", "active"},
            {"closed_validation_suspended_page_unavailable", "suspended_page_unavailable"},
            {"closed_validation_completed", "completed"},
            {"closed_validation_exhausted", "exhausted"}};
        if (const auto status = statuses.find(name); status != statuses.end()) {
            state["closed_validation_status"] = status->second;
        }
    }
    return state;
}

Json event_detail(const RowContext& context, bool attributed) {
    Json detail = Json::object();
    for (const auto& [key, item] : context.data->items()) {
        // The ids and the cycle are already held by the entry and its state, and the snapshot goes
        // into the session's transitions, so repeating them in each event would only add bulk.
        if (key == "cycle" || key == "snapshot" || key == "trade_id" || key == "cycle_index") continue;
        detail[key] = _compact(item, key);
    }
    // Without an entry there is no state to take up the cycle's fields, so they are kept with the
    // event itself.
    if (!attributed && !context.cycle->empty()) detail["unattributed_cycle"] = _pick(*context.cycle, _STATE_FIELDS());
    return detail;
}

// ---- tallies ----

std::optional<std::string> incident_of(const Json& detail) {
    // The id may stand directly in the detail or inside its recovery object, and the direct one
    // wins. An id that is not text is turned into its signature, so it can still serve as a map
    // key.
    const Json* id = &field(detail, "incident_id");
    if (!is_set(*id)) id = &field(field(detail, "recovery"), "incident_id");
    if (!is_set(*id)) return std::nullopt;
    return id->is_string() ? id->get<std::string>() : _signature(*id);
}

struct IncidentTally {
    struct Incident {
        bool restored = false;
        bool exhausted = false;
    };
    // Keyed by incident id, so an incident that appears in several trades and in the session
    // events counts once, however many runs report it.
    std::map<std::string, Incident, std::less<>> incidents;
    std::size_t checks = 0;
    std::size_t refreshes = 0;

    void add_runs(const Json& runs) {
        for (const Json& run : runs) {
            const Json& name = field(run, "event");
            if (!name.is_string()) continue;
            const std::string& event = name.get_ref<const std::string&>();
            // Only page availability events are counted, and further down only those that name an
            // incident; a check without an incident id does not raise `checks`.
            if (event.rfind("page_unavailable", 0) != 0 && event != "page_availability_check_performed") continue;
            const auto id = incident_of(field(run, "detail"));
            if (!id) continue;
            Incident& incident = incidents[*id];
            const Json& count = field(run, "count");
            // Equal events were folded into runs, so a run stands for as many checks or refreshes
            // as its count says. A count that is not a positive integer is taken as 1.
            const std::size_t runs_count =
                count.is_number_integer() && count.get<long long>() > 0 ? count.get<std::size_t>() : 1;
            if (event == "page_availability_check_performed") checks += runs_count;
            if (event == "page_unavailable_refresh_attempted") refreshes += runs_count;
            // Flags rather than counters: an incident reported as restored twice is still one
            // restored incident. One incident can be both restored and exhausted.
            if (event == "page_unavailable_restored") incident.restored = true;
            if (event == "page_unavailable_recovery_exhausted") incident.exhausted = true;
        }
    }

    Json result() const {
        std::size_t restored = 0;
        std::size_t exhausted = 0;
        for (const auto& [id, incident] : incidents) {
            restored += incident.restored;
            exhausted += incident.exhausted;
        }
        return {{"incidents", incidents.size()},
                {"restored", restored},
                {"exhausted", exhausted},
                {"availability_checks", checks},
                {"controlled_refreshes", refreshes}};
    }
};

// Above 0 once taken as a whole number (a fraction is cut towards zero); anything but a number is 0.
bool positive_whole_number(const Json& value) {
    // The unsigned test comes first because the library's integer test is also true for unsigned
    // numbers, and a large one would not fit the signed type. Among fractions, 0.9 is not positive
    // and 1.0 is.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() > 0;
    if (value.is_number_integer()) return value.get<std::int64_t>() > 0;
    return value.is_number_float() && value.get<double>() >= 1.0;
}

// Judges an entry by its state once all its rows are in, so a trade whose purpose changed counts
// for the last one only. An entry with no purpose or an unknown one is left out of the total as
// well.
void count_closed_validation(Json& tally, const Entry& entry) {
    const Json& purpose = field(entry.state, "closed_validation_purpose");
    static const std::map<std::string, std::string, std::less<>> counters = {
        {"draw_confirmation", "draw_confirmations"},
        {"evidence_recovery", "evidence_recoveries"},
        {"loss_confirmation", "loss_confirmations"}};
    if (!purpose.is_string()) return;
    const auto counter = counters.find(purpose.get_ref<const std::string&>());
    if (counter == counters.end()) return;
    const auto add = [&](const char* key) { tally[key] = tally[key].get<std::size_t>() + 1; };
    add("total");
    add(counter->second.c_str());
    const Json& status = field(entry.state, "closed_validation_status");
    // Success and exhaustion are counted for evidence recovery alone; the two kinds of
    // confirmation have no such counters.
    if (counter->first == "evidence_recovery" && is_text(status, "completed")) add("evidence_recoveries_succeeded");
    if (counter->first == "evidence_recovery" && is_text(status, "exhausted")) add("evidence_recoveries_exhausted");
    // Either the stored number or a suspension event is enough, and an entry adds at most one, no
    // matter how often it was interrupted.
    bool interrupted = positive_whole_number(field(entry.state, "closed_validation_page_unavailable_interruptions"));
    for (const Json& run : entry.events) {
        interrupted = interrupted || is_text(run["event"], "closed_validation_suspended_page_unavailable");
    }
    if (interrupted) add("interrupted_by_page_unavailability");
}

Json zero_tally(const auto& counters) {
    Json tally = Json::object();
    for (const char* key : counters) tally[key] = 0;
    return tally;
}

// ---- finishing an entry ----

bool finite_time(const Json& value) {
    // Integers are always finite; a floating value must be neither infinite nor NaN, or the
    // differences would be meaningless.
    return value.is_number() && (!value.is_number_float() || std::isfinite(value.get<double>()));
}

std::optional<std::int64_t> signed_integer(const Json& value) {
    if (value.is_number_unsigned()) {
        const std::uint64_t number = value.get<std::uint64_t>();
        // A larger unsigned value would turn negative in the cast, so it is reported as not
        // representable and the caller falls back to floating point.
        if (number <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(number);
        return std::nullopt;
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

// Integers stay integers unless the difference leaves the 64-bit range.
Json difference(const Json& later, const Json& earlier) {
    // For 112 and 100 the result is the integer 12. If either side is not a representable integer,
    // or the exact difference overflows, it is calculated in double. Both values must be numbers,
    // which timing_deltas checks first.
    const auto a = signed_integer(later);
    const auto b = signed_integer(earlier);
    std::int64_t exact = 0;
    if (a && b && !__builtin_sub_overflow(*a, *b, &exact)) return exact;
    return later.get<double>() - earlier.get<double>();
}

Json timing_deltas(const Json& submission, const Json& expiry, const Json& settlement_start) {
    // A delta whose two ends are not both finite numbers is left out instead of being written as
    // null.
    Json deltas = Json::object();
    if (finite_time(submission) && finite_time(expiry)) {
        deltas["submission_to_expected_expiry"] = difference(expiry, submission);
    }
    if (finite_time(expiry) && finite_time(settlement_start)) {
        deltas["expiry_to_settlement_start"] = difference(settlement_start, expiry);
    }
    return deltas;
}

// One sample per "balance_observed_during_trade" run, taken out of the events.
Json take_active_balance_samples(Json& events) {
    // Works in two passes: the samples are built while the events stay in place, because `first`
    // and `last` point into them; only then are the other events moved to a new list.
    Json samples = Json::array();
    Json kept = Json::array();
    std::size_t event_count = 0;
    const Json* first = nullptr;
    const Json* last = nullptr;
    for (const Json& run : events) {
        if (!is_text(run["event"], "balance_observed_during_trade")) continue;
        Json sample = run["detail"].is_object() ? run["detail"] : Json::object();
        // A copy, because the next line erases the original from the sample.
        const Json observation = field(sample, "observation");
        sample.erase("observation");
        if (observation.is_object()) {
            // Fields of the observation are lifted to the top and replace equal names there.
            // Timestamp, phase and level are written afterwards, so the run's own values win.
            for (const auto& [key, item] : observation.items()) sample[key] = item;
        }
        sample["timestamp"] = run["first_timestamp"];
        sample["phase"] = run["phase"];
        sample["level"] = run["level"];
        samples.push_back(std::move(sample));
        // Three runs with counts of 4, 1 and 2 give three samples but an event count of 7.
        event_count += run["count"].get<std::size_t>();
        if (first == nullptr) first = &run;
        last = &run;
    }
    // Null tells the caller that there were no samples, and the events have not been touched.
    if (first == nullptr) return Json();
    Json summary = _sample_summary(samples);
    summary["event_count"] = event_count;
    summary["first_source"] = (*first)["first_source"];
    summary["last_source"] = (*last)["last_source"];
    summary["last_event_timestamp"] = (*last)["last_timestamp"];
    for (Json& run : events) {
        if (!is_text(run["event"], "balance_observed_during_trade")) kept.push_back(std::move(run));
    }
    // Positions have shifted now, so the entry's latest_run no longer fits the list. That does no
    // harm here, as the entry takes in no more rows.
    events = std::move(kept);
    return summary;
}

Json recovery_of(const Entry& entry) {
    const Json& history = field(entry.state, "closed_card_attempt_history");
    Json counts = Json::object();
    for (const Json& run : entry.events) {
        const Json& name = run["event"];
        if (!name.is_string()) continue;
        const std::string& event = name.get_ref<const std::string&>();
        // Any event with "recovery" in its name counts, and completed card attempts as well. The
        // number is the sum of the run counts, not the number of runs.
        if (event.find("recovery") == std::string::npos && event != "closed_card_attempt_completed") continue;
        counts[event] = counts.value(event, std::size_t{0}) + run["count"].get<std::size_t>();
    }
    return {{"controller_attempts", or_null(entry.state, "settlement_controller_attempts")},
            {"closed_attempt_history_count", history.is_array() ? Json(history.size()) : Json()},
            {"event_counts", std::move(counts)}};
}

// Builds the output from the entry and uses it up. Everything derived from state or events is
// worked out first, because both are moved into the result at the end.
Json finish_entry(Entry& entry, const std::string* next_key, std::size_t index) {
    const Json& state = entry.state;
    const bool identified = entry.identity.is_object() && !entry.identity.empty();
    // With an identity, the expected balances and the submission and expiry times come from it
    // alone. A value it lacks becomes null and is not filled in from the state, so figures from
    // two sources are not mixed.
    const Json& balances = identified ? entry.identity : state;
    const Json submission = or_null(identified ? entry.identity : state,
                                    identified ? "submitted_monotonic" : "submission_monotonic_timestamp");
    // The expiry has the same name in both places, while the submission time above is named
    // differently in the identity and in the state.
    const Json expiry = or_null(identified ? entry.identity : state, "expected_expiry_monotonic");

    Json blockers = Json::object();
    for (const char* key : {"closed_card_blocker", "reconciliation_wait_reason", "recovery_exit_reason", "stop_reason"}) {
        if (const Json* value = present(state, key)) blockers[key] = *value;
    }
    Json out = Json::object();
    out["trade_id"] = entry.trade_id;
    out["cycle_index"] = entry.cycle_index;
    out["submitted_trade_identity"] = identified ? entry.identity : Json();
    out["identity_availability"] = identified ? "canonical persisted identity" : "not persisted";
    if (!entry.identity_conflicts.empty()) out["identity_conflicts"] = entry.identity_conflicts;
    if (is_set(entry.legacy_submission_evidence)) out["legacy_submission_evidence"] = entry.legacy_submission_evidence;
    out["source_record_count"] = entry.source_record_count;
    out["placement_recorded"] = entry.placement_recorded;
    out["cycle_completed_recorded"] = entry.cycle_completed_recorded;
    // The next key is that of the entry created after this one, which is the order of first rows
    // and not of finishing.
    out["next_cycle_observed"] = next_key != nullptr;
    out["next_cycle_key"] = next_key != nullptr ? Json(*next_key) : Json();
    out["expected_balances"] = {{"win", or_null(balances, "expected_win_balance")},
                                {"draw", or_null(balances, "expected_draw_balance")},
                                {"loss", or_null(balances, "expected_loss_balance")}};
    out["timing_deltas_seconds"] = timing_deltas(submission, expiry, or_null(state, "post_expiry_started_monotonic"));
    // The outcome is given only when the state says result_verified with a real true. A text, a
    // number or an absent value leaves it null.
    out["final_verified_outcome"] =
        field(state, "result_verified").is_boolean() && field(state, "result_verified").get<bool>()
            ? or_null(state, "outcome")
            : Json();
    out["final_blockers"] = std::move(blockers);
    // Has to come before the samples are taken out and the events moved, since it counts over the
    // event runs.
    out["recovery"] = recovery_of(entry);
    if (Json samples = take_active_balance_samples(entry.events); !samples.is_null()) {
        out["active_balance_samples"] = std::move(samples);
    }
    // `state` and perhaps `balances` refer to what is moved away here, so neither may be read from
    // this line on.
    out["state"] = std::move(entry.state);
    out["lifecycle"] = std::move(entry.lifecycle);
    out["events"] = std::move(entry.events);
    // Last, because it works on the finished layout: pointers between repeated parts need each
    // part to be in its final place.
    _share_repeated_evidence(out, index);
    return out;
}

// Finished trades made into their entries (finish_entry) and handed to the sink on a thread of their
// own, one at a time and in the order they finished, while the next rows are taken in. One trade
// waits at most, so no more than two finished trades are held beside the open ones.
class EntryFinisher {
public:
    // The sink is kept by reference and called on the worker thread, so it must outlive this
    // object and must not touch, without its own locking, anything the feeding thread is using.
    explicit EntryFinisher(const TradeEntrySink& trade) : trade_(trade), worker_([this] { run(); }) {}
    EntryFinisher(const EntryFinisher&) = delete;
    EntryFinisher& operator=(const EntryFinisher&) = delete;
    // Left without finish() (the summary failed): the trade still waiting is dropped, not finished.
    ~EntryFinisher() {
        {
            std::lock_guard lock(mutex_);
            // Only the trade in the slot is dropped. One already being finished runs to its end,
            // as stop() joins the thread.
            waiting_.reset();
        }
        stop();
    }

    void add(Entry&& entry, const std::string* next_key, std::size_t position) {
        std::unique_lock lock(mutex_);
        // Blocks while the slot is taken, which keeps a fast reader from piling up finished
        // trades. A failure also ends the wait, or the caller could sleep for good.
        changed_.wait(lock, [this] { return !waiting_ || failure_; });
        if (failure_) std::rethrow_exception(failure_);
        // The key is passed as a pointer, so the text it points at must stay where it is until the
        // worker is done with the job.
        waiting_.emplace(Job{std::move(entry), next_key, position});
        changed_.notify_all();
    }

    // Every trade handed over is in the sink; what the sink or the entry threw is thrown here.
    void finish() {
        stop();
        // The worker has been joined by now, so the failure can be read without the lock.
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    struct Job {
        Entry entry;
        const std::string* next_key;
        std::size_t position;
    };

    void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            // When both conditions hold, the waiting trade is still done first; the thread leaves
            // only once the slot is empty.
            changed_.wait(lock, [this] { return waiting_ || stopping_; });
            if (!waiting_) return;
            Job job = std::move(*waiting_);
            // The slot is cleared before the work starts, so the feeding thread can put in the
            // next trade while this one is being finished.
            waiting_.reset();
            changed_.notify_all();
            lock.unlock();
            try {
                // Only this thread sets the failure, so it reads it without the lock.
                if (!failure_) trade_(job.position, finish_entry(job.entry, job.next_key, job.position));
            } catch (...) {
                lock.lock();
                failure_ = std::current_exception();
                changed_.notify_all();
                // Goes back to waiting with the lock held, as the loop expects. After a failure
                // the thread keeps emptying the slot but no longer calls the sink.
                continue;
            }
            lock.lock();
        }
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            changed_.notify_all();
        }
        // finish() and the destructor both come through here; the second time the thread is no
        // longer joinable and nothing is joined.
        if (worker_.joinable()) worker_.join();
    }

    const TradeEntrySink& trade_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Job> waiting_;
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::thread worker_;  // last: started once the rest is made
};

// ---- the projection ----

struct Projection {
    // Gathers what replaying the rows produces. The rows must be added in sorted order, since
    // state, changes and event runs each depend on what came before.
    Json warnings = Json::array();
    Json event_counts = Json::object();
    std::vector<Entry> entries;  // in creation order; each emptied once finished
    Json session_events = Json::array();
    std::map<std::string, std::size_t, std::less<>> session_latest_run;
    Json transitions = Json::array();
    // The last known value of every snapshot key, kept only to tell changes from repeats; it is
    // not written to the summary.
    Json session_state = Json::object();

    // The entry at `index` (creation order), opened by its first row.
    Entry& entry_at(std::size_t index, const std::string& key, const RowContext& context) {
        Entry& entry = entries[index];
        // The first row fixes key, trade id and cycle index. Later rows of the same entry do not
        // change them, even if the first one had no cycle index.
        if (!entry.opened) {
            entry.opened = true;
            entry.key = key;
            entry.trade_id = id_set(context.trade_id) ? Json(*context.trade_id) : Json();
            entry.cycle_index = context.cycle_index ? Json(*context.cycle_index) : Json();
        }
        return entry;
    }

    void attribute_identity(Entry& entry, const std::string& source, const RowContext& context) {
        const Json& identity = context.identity;
        if (!identity.empty()) {
            // The first identity with any content stays. A later one that differs is noted with
            // its source as a conflict and does not replace it.
            if (entry.identity.is_null()) {
                entry.identity = identity;
            } else if (!values_equal(identity, entry.identity)) {
                entry.identity_conflicts.push_back(Json{{"source", source}, {"identity", identity}});
            }
        } else if (present(*context.data, "submitted_trade_identity") != nullptr) {
            warnings.push_back(source + ": malformed submitted identity");
        }
        // Older evidence is gathered only while no identity is known, and a later snapshot
        // replaces an earlier one.
        if (entry.identity.is_null()) {
            const Json& snapshot = field(*context.data, "trade_evidence_snapshot");
            if (snapshot.is_object()) entry.legacy_submission_evidence = _compact(snapshot, "trade_evidence_snapshot");
        }
    }

    void track_session_state(const Json& record, const std::string& source, const RowContext& context) {
        const Json& snapshot = field(*context.data, "snapshot");
        if (!snapshot.is_object() || snapshot.empty()) return;
        Json changes = Json::object();
        const Json compacted = _compact(snapshot, "snapshot");
        // After {a: 1, b: 2}, a snapshot {a: 1, b: 3} records only b: 3. A key that is no longer
        // in the snapshot is not reported and keeps its last value.
        for (const auto& [key, item] : compacted.items()) {
            const auto before = session_state.find(key);
            if (before != session_state.end() && values_equal(*before, item)) continue;
            changes[key] = item;
            session_state[key] = item;
        }
        if (changes.empty()) return;
        transitions.push_back(
            Json{{"timestamp", field(record, "timestamp")}, {"source", source}, {"changes", std::move(changes)}});
    }

    // `entry_index` is the position of the entry `key` names, when it names one.
    void add_row(const Row& row, const Json& record, const RowKey& key, std::size_t entry_index,
                 const TradesByCycle& noted) {
        RowContext context = context_of(record);
        // A row that knew only its cycle gets the trade that cycle is known with, the same answer
        // key_of used, so the entry it opens carries the trade id.
        context.trade_id = trade_of(context.trade_id, context.cycle_index, noted);
        const std::string name = row_name(record);
        const std::string source = row.source();
        // Counts rows, so exact duplicates folded into one row count once.
        event_counts[name] = event_counts.value(name, std::size_t{0}) + 1;
        if (key.unidentified) warnings.push_back(source + ": no trade ID or cycle index; kept separate");

        Entry* entry = nullptr;
        if (key.key) {
            entry = &entry_at(entry_index, *key.key, context);
            entry->source_record_count += 1;
            attribute_identity(*entry, source, context);
            entry->placement_recorded |= name == "trade_submitted" || name == "trade_order_submitted";
            entry->cycle_completed_recorded |= name == "cycle_completed" || name == "trade_cycle_completed";
            Json state = row_state(name, context, warnings, source);
            // Worked out before the new values are stored; afterwards there would be nothing left
            // to compare. A row that changes nothing adds no lifecycle step.
            Json patch = _changes(entry->state, state);
            if (!patch.empty()) {
                entry->lifecycle.push_back(Json{{"timestamp", field(record, "timestamp")},
                                                {"event", name},
                                                {"source", source},
                                                {"changes", std::move(patch)}});
                // Fields are replaced one by one, so those the row does not mention keep their
                // earlier values.
                for (auto& [field_name, value] : state.items()) entry->state[field_name] = std::move(value);
            }
        }
        // Done for every row, including those without an entry, since any payload may carry a
        // session snapshot.
        track_session_state(record, source, context);

        // Journal records shape the state and the counts, but only records with an event_type
        // appear in the event lists.
        if (is_set(field(record, "event_type"))) {
            Json event = {{"event", name},
                          {"phase", field(record, "phase")},
                          {"level", field(record, "level")},
                          {"detail", event_detail(context, entry != nullptr)}};
            const EventStreams streams = entry != nullptr ? EventStreams{&entry->events, &entry->latest_run}
                                                          : EventStreams{&session_events, &session_latest_run};
            add_event(streams, name, std::move(event), field(record, "timestamp"), source);
        }
    }
};

Json copy_or(const Json& report, std::string_view key, Json fallback) {
    // A null under the key gets the fallback too, just like an absent key.
    const Json* value = present(report, key);
    return value ? *value : std::move(fallback);
}

Json session_forensic_evidence() {
    return {{"available_via", SESSION_FULL_REPORT_COMMAND},
            {"source_offsets", "Array names and zero-based offsets refer to the full report generated from the same "
                               "source snapshot."},
            {"omitted",
             {"duplicate source/derived record arrays", "repeated unchanged state",
              "continuous raw samples (aggregated)", "journal market analytics and raw price traces (forensic only)"}},
            {"lifecycle_patch_format",
             "Changed fields only; nested object_changes patches preserve explicit nulls and list removed_keys. State "
             "contains the final projection, not an inferred decision."},
            {"shared_evidence",
             "Identical large final-state descendants and lifecycle/event payloads use local JSON $ref pointers. The "
             "final per-trade state root stays inline. Resolve pointers within this file; no forensic file is needed "
             "to read them."}};
}

// A report held built; `owned`, when given, is the report given up to the summary: each record
// goes as soon as its row is taken in, so the records and the entries made of them are not held in
// full side by side.
class ReportRecords final : public SessionRecords {
public:
    ReportRecords(const Json& report, Json* owned) : report_(report), owned_(owned) {}
    const Json& head() const override { return report_; }
    Shape shape(std::string_view name) const override {
        const Json* list = present(report_, name);
        // A null list counts as absent, while a value of another type is present but not a list,
        // which is what triggers the collector's warning.
        if (list == nullptr) return {};
        return {true, list->is_array(), list->is_array() ? list->size() : 0};
    }
    const Json& item(std::string_view name, std::size_t i, Json& /*storage*/) const override {
        // The record is already in memory, so the storage stays unused. The name must be one that
        // `shape` reported as a list.
        return (*present(report_, name))[i];
    }
    void release(std::string_view name, std::size_t i) override {
        // The record is set to null and not erased: erasing would shift the later ones, and the
        // positions in the rows would point at the wrong records.
        if (owned_ != nullptr) (*owned_)[std::string(name)][i] = Json();
    }

private:
    const Json& report_;
    Json* owned_;
};

// Runs the summary over a report held in memory and puts the trades back in order. With `owned`
// set, the records of that report are null afterwards.
Json build_session_summary(const Json& input, Json* owned = nullptr) {
    ReportRecords records(_mapping(input), owned);
    std::vector<Json> trades;
    Json summary = _summarise_session(records, [&](std::size_t position, Json&& entry) {
        // Entries arrive in the order they finish, so entry 1 can come before entry 0; the vector
        // grows to fit and each goes to its own place. This runs on the worker thread, which has
        // ended by the time the trades are read below.
        if (trades.size() <= position) trades.resize(position + 1);
        trades[position] = std::move(entry);
    });
    summary["trades"] = Json::array();
    for (Json& entry : trades) summary["trades"].push_back(std::move(entry));
    return summary;
}

// ---- the whole runtime ----

Json session_run_groups(const Json& sessions) {
    Json groups = Json::array();
    std::map<std::string, std::size_t, std::less<>> by_run;
    for (const Json& session : sessions) {
        const Json& metadata = _mapping(session["report_metadata"]);
        const Json& run_id = field(metadata, "session_run_id");
        // A session without a run id belongs to no group and is left out here, though it keeps its
        // place among the trade sessions.
        if (!is_set(run_id)) continue;
        const std::string run_key = _signature(run_id);
        // Groups appear in the order in which their run is first met, and the map only remembers
        // where each one is.
        const auto [slot, created] = by_run.try_emplace(run_key, groups.size());
        if (created) {
            groups.push_back(Json{{"runtime_id", field(metadata, "runtime_id")},
                                  {"session_run_id", run_id},
                                  {"trade_sessions", Json::array()}});
        }
        const Json& trade_session = field(metadata, "trade_session_id");
        groups[slot->second]["trade_sessions"].push_back(
            Json{{"trade_session_id", is_set(trade_session) ? trade_session : field(metadata, "session_id")},
                 {"session_run_sequence", field(metadata, "session_run_sequence")}});
    }
    return groups;
}

void add_counters(Json& total, const Json& section, const auto& counters) {
    for (const char* key : counters) {
        const Json& value = field(section, key);
        // Absent or non-integer values are passed over, so a section without a counter adds
        // nothing to it.
        if (value.is_number_integer()) total[key] = total[key].get<long long>() + value.get<long long>();
    }
}

}  // namespace

void _prefix_references(Json& value, std::string_view prefix) {
    if (value.is_array()) {
        for (Json& item : value) _prefix_references(item, prefix);
        return;
    }
    if (!value.is_object()) return;
    for (auto& [key, item] : value.items()) {
        // With the prefix "/trade_sessions/2", "#/trades/0/state" becomes
        // "#/trade_sessions/2/trades/0/state". A second run would add the prefix again, so each
        // summary must pass through here once only.
        if (key == "$ref" && item.is_string() && item.get_ref<const std::string&>().rfind("#/", 0) == 0) {
            item = "#" + std::string(prefix) + item.get_ref<const std::string&>().substr(1);
        } else {
            _prefix_references(item, prefix);
        }
    }
}

Json _summarise_session(SessionRecords& records, const TradeEntrySink& trade) {
    const Json& report = _mapping(records.head());
    const Json& metadata = _mapping(field(report, "report_metadata"));
    // With no session id in the metadata the filter is null and records of all sessions are taken.
    const Json filter = is_set(field(metadata, "session_id")) ? metadata["session_id"] : Json();

    Projection projection;
    RowCollector collector(records, filter);
    Json inputs_by_source = Json::object();
    for (std::size_t list = 0; list < PRIMARY_LISTS; ++list) {
        const SessionRecords::Shape shape = records.shape(RECORD_LISTS[list]);
        // An absent list is entered as well, so the coverage shows it; only a value that is not a
        // list is left out, and that one has its warning.
        if (!shape.present || shape.list) inputs_by_source[RECORD_LISTS[list]] = shape.size;
        collector.add_primary(list, projection.warnings);
    }
    Json recovered = Json::object();
    // Only after all the primary lists, or records these hold would be counted as recovered.
    for (std::size_t list = PRIMARY_LISTS; list < RECORD_LISTS.size(); ++list) {
        collector.add_derived(list, recovered);
    }
    const std::vector<Row> rows = std::move(collector).ordered();

    const TradesByCycle noted = trades_by_cycle(rows);
    for (const auto& [cycle, ids] : noted) {
        if (ids.size() > 1) {
            projection.warnings.push_back("cycle " + cycle + ": conflicting trade IDs; cycle-only events kept separate");
        }
    }
    // Each row's entry, the entries' keys in creation order and the last row of each, so that an
    // entry is finished, given away and let go as soon as its last row is in.
    std::vector<RowKey> keys;
    // Rows without an entry keep 0 here, which is also the number of a real entry, so the row's
    // key must be checked before this is used.
    std::vector<std::size_t> entry_of_row(rows.size(), 0);
    std::vector<std::string> entry_keys;
    std::vector<std::size_t> last_row;
    {
        std::unordered_map<std::string, std::size_t> entry_by_key;
        keys.reserve(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            keys.push_back(key_of(rows[i], noted));
            if (!keys.back().key) continue;
            const auto [slot, created] = entry_by_key.try_emplace(*keys.back().key, entry_keys.size());
            if (created) {
                entry_keys.push_back(*keys.back().key);
                last_row.push_back(i);
            }
            entry_of_row[i] = slot->second;
            // Overwritten by each further row, so it ends at the last one. Rows with the keys A,
            // B, A give last rows 2 and 1, and B is finished before A.
            last_row[slot->second] = i;
        }
    }
    // Sized once and not grown again, so references to entries hold while the rows are replayed.
    projection.entries.resize(entry_keys.size());

    // The tallies read the runs before their payloads may become pointers.
    Json closed = zero_tally(CLOSED_VALIDATION_COUNTERS);
    IncidentTally incidents;
    std::size_t with_trade_id = 0;
    std::size_t duplicates = 0;
    // Created after entry_keys is complete, because the jobs point at the strings in it.
    EntryFinisher finisher(trade);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const char* list = RECORD_LISTS[row.list];
        {
            Json storage;
            projection.add_row(row, records.item(list, row.position, storage), keys[i], entry_of_row[i], noted);
        }
        // Only after add_row, which was the last reader of this record.
        records.release(list, row.position);
        duplicates += row.copies - 1;
        // The key is tested first, for the reason that a row without one has no valid entry
        // number. The entry goes on only when this was its last row.
        if (!keys[i].key || last_row[entry_of_row[i]] != i) continue;
        const std::size_t position = entry_of_row[i];
        Entry& entry = projection.entries[position];
        // The tallies need the state and events in full, and both are gone from the entry once it
        // is handed over.
        count_closed_validation(closed, entry);
        incidents.add_runs(entry.events);
        with_trade_id += !entry.trade_id.is_null();
        const std::string* next = position + 1 < entry_keys.size() ? &entry_keys[position + 1] : nullptr;
        finisher.add(std::move(entry), next, position);
        // Replaces the emptied entry with a fresh one, so nothing of the finished trade stays in
        // memory here.
        entry = Entry();
    }
    // Waits for the last trades and throws anything that went wrong on the other thread, so no
    // summary is returned for entries that did not reach the sink.
    finisher.finish();
    // The session's own events come last and share the tally with the trades, so an incident seen
    // in both counts once.
    incidents.add_runs(projection.session_events);

    Json summary = Json::object();
    summary["report_schema_version"] = 1;
    summary["evidence_level"] = "summary";
    summary["report_kind"] = or_null(report, "report_kind");
    summary["evidence_scope"] = copy_or(report, "evidence_scope", "trade_session");
    summary["identity_semantics"] = copy_or(report, "identity_semantics", "legacy_trade_session");
    summary["report_generated_at"] = utc_now_iso();
    summary["source_report_generated_at"] = or_null(report, "report_generated_at");
    summary["report_metadata"] = metadata;
    summary["session_selection"] = or_null(report, "session_selection");
    summary["source_availability"] = or_null(report, "source_availability");
    const Json& missing = field(report, "missing_evidence");
    summary["missing_evidence"] = missing.is_array() ? missing : Json::array();
    summary["session_start"] = _pick(field(report, "session_start_record"), _SESSION_FIELDS());
    summary["session_end"] = _pick(field(report, "session_terminal_record"), _SESSION_FIELDS());
    summary["session_totals"] = _compact(field(report, "session_summary"), "session_summary");
    summary["closed_validations"] = std::move(closed);
    summary["page_unavailable_recovery"] = incidents.result();
    summary["session_state_transitions"] = std::move(projection.transitions);
    // Only a placeholder: the trades went to the sink, and the caller puts them in here if it
    // wants them in the same document.
    summary["trades"] = nullptr;
    summary["session_events"] = std::move(projection.session_events);
    summary["coverage"] = {{"input_records_by_source", std::move(inputs_by_source)},
                           {"unique_source_records", rows.size()},
                           {"derived_only_records_recovered", std::move(recovered)},
                           {"duplicate_source_records", duplicates},
                           {"event_counts", std::move(projection.event_counts)},
                           {"trade_or_cycle_count", entry_keys.size()},
                           {"trade_id_count", with_trade_id}};
    summary["warnings"] = std::move(projection.warnings);
    summary["forensic_evidence"] = session_forensic_evidence();
    return summary;
}

Json _build_whole_runtime_summary(const Json& input) {
    const Json& report = _mapping(input);
    std::vector<Json> summaries;
    const Json& full_sessions = field(report, "trade_sessions");
    if (full_sessions.is_array()) {
        for (const Json& session : full_sessions) summaries.push_back(build_session_summary(session));
    }
    // Passes a function that picks the records belonging to none of the summarised sessions, since
    // those ids are known only once the summaries have been read.
    return _whole_runtime_summary(report, std::move(summaries), [&report](std::string_view name, const Json& known_ids) {
        Json outside = Json::array();
        const Json& records = field(report, name);
        if (records.is_array()) {
            for (const Json& record : records) {
                const Json& session = field(record, "trade_session_id");
                // A record without a session id compares as null, and null is not among the known
                // ids, so it ends up outside.
                const bool known = std::any_of(known_ids.begin(), known_ids.end(),
                                               [&](const Json& id) { return values_equal(id, session); });
                if (!known) outside.push_back(record);
            }
        }
        return outside;
    });
}

Json _whole_runtime_summary(const Json& input, std::vector<Json> session_summaries, const OutsideRecords& outside) {
    const Json& report = _mapping(input);
    Json sessions = Json::array();
    Json known_ids = Json::array();
    for (std::size_t i = 0; i < session_summaries.size(); ++i) {
        Json summary = std::move(session_summaries[i]);
        const std::string scope = "/trade_sessions/" + std::to_string(i);
        // Each summary was written as a document of its own, so its pointers start at its own root
        // and must be shifted to where it now stands.
        _prefix_references(summary, scope);
        summary["forensic_evidence"]["source_scope"] = scope;
        // A null id is not taken up; otherwise records without any session would match it and
        // vanish from the runtime's events.
        if (const Json* id = present(summary["report_metadata"], "session_id")) known_ids.push_back(*id);
        sessions.push_back(std::move(summary));
    }

    // The leftover records go through the same summary as a session. Only primary lists are
    // passed, so nothing can be reported as recovered from derived ones.
    Json runtime_input = {{"report_metadata", field(report, "report_metadata")}, {"evidence_scope", "runtime_events"}};
    for (std::size_t list = 0; list < PRIMARY_LISTS; ++list) {
        const char* name = RECORD_LISTS[list];
        runtime_input[name] = outside(name, known_ids);
    }
    Json runtime_events = build_session_summary(runtime_input);
    runtime_events["forensic_evidence"]["source_scope"] = "/runtime_events";
    _prefix_references(runtime_events, "/runtime_events");

    Json closed = zero_tally(CLOSED_VALIDATION_COUNTERS);
    Json incidents = zero_tally(PAGE_UNAVAILABLE_COUNTERS);
    Json trade_or_cycle_count = 0;
    for (const Json& summary : sessions) {
        add_counters(closed, summary["closed_validations"], CLOSED_VALIDATION_COUNTERS);
        add_counters(incidents, summary["page_unavailable_recovery"], PAGE_UNAVAILABLE_COUNTERS);
        // Counts the entries of the sessions only; those made from the runtime's leftover records
        // are not added.
        trade_or_cycle_count = trade_or_cycle_count.get<std::size_t>() +
                               summary["coverage"]["trade_or_cycle_count"].get<std::size_t>();
    }
    // The leftover records do count for these totals. The sums are taken over the parts, so an
    // incident that shows up in two sessions is counted in each.
    add_counters(closed, runtime_events["closed_validations"], CLOSED_VALIDATION_COUNTERS);
    add_counters(incidents, runtime_events["page_unavailable_recovery"], PAGE_UNAVAILABLE_COUNTERS);

    Json summary = Json::object();
    summary["report_schema_version"] = 2;
    summary["evidence_level"] = "summary";
    summary["report_kind"] = "runtime";
    summary["evidence_scope"] = "runtime";
    summary["identity_semantics"] = or_null(report, "identity_semantics");
    summary["report_generated_at"] = utc_now_iso();
    summary["source_report_generated_at"] = or_null(report, "report_generated_at");
    summary["report_metadata"] = or_null(report, "report_metadata");
    summary["session_selection"] = or_null(report, "session_selection");
    summary["source_availability"] = or_null(report, "source_availability");
    // Both this and the coverage read the sessions, so they must be done before the list is moved
    // into the summary.
    summary["session_runs"] = session_run_groups(sessions);
    summary["coverage"] = {{"trade_session_count", sessions.size()}, {"trade_or_cycle_count", trade_or_cycle_count}};
    summary["trade_sessions"] = std::move(sessions);
    summary["runtime_events"] = std::move(runtime_events);
    summary["closed_validations"] = std::move(closed);
    summary["page_unavailable_recovery"] = std::move(incidents);
    summary["forensic_evidence"] = {{"available_via", RUNTIME_FULL_REPORT_COMMAND}};
    return summary;
}

// Picks the form by the scope written in the report; whatever is not marked as a runtime is
// summarised as a session. The report is left unchanged.
Json build_runtime_summary(const Json& report) {
    if (is_text(field(report, "evidence_scope"), "runtime")) {
        return _build_whole_runtime_summary(report);
    }
    return build_session_summary(report);
}

Json build_runtime_summary(Json&& report) {
    if (is_text(field(report, "evidence_scope"), "runtime")) {
        return _build_whole_runtime_summary(report);
    }
    // The same report is passed as input and as the one to use up, so its records are set to null
    // as they are read. Only the session form does this; a runtime report is read without being
    // changed.
    return build_session_summary(report, &report);
}

}  // namespace varnix::evidence
