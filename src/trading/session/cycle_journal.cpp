/*
 * Appends cycle and session records to the trade journal and formats the text lines that describe
 * a cycle's timings and its result recovery. A write takes a copy of the replaceable dependencies,
 * adds observation evidence where the record allows it, appends a copy of the record, then puts
 * timings and maintenance results back into the caller's record. The returned entry feeds the
 * window's count of completed trades and, outside the critical submission path, the historical
 * store. A failed append becomes a warning, an event and a callback, and the caller gets an empty
 * optional. The dependencies are shared by the whole process and guarded by one mutex.
 */
#include "trading/session/cycle_journal.hpp"

#include <cstdio>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "analysis/marketarchive/historical_store.hpp"
#include "foundation/app_paths.hpp"
#include "foundation/cycle_summary.hpp"
#include "foundation/submitted_trade_facts.hpp"
#include "foundation/values.hpp"
#include "journal/journal_append.hpp"
#include "journal/journal_store.hpp"
#include "observation/observation_records.hpp"
#include "observation/session_observation_evidence.hpp"
#include "platform/runtime_info.hpp"
#include "trading/session/session_console.hpp"
#include "trading/session/settlement_cycle.hpp"
#include "trading/session/submitted_trade_identity.hpp"

namespace varnix {

using Json = nlohmann::ordered_json;

namespace {

// Guards the object behind seams(). It is not recursive, so code holding it must not call
// current_seams(), configure or reset.
std::mutex seams_mutex;

// Hands out a reference to the one shared set, built from the defaults on first use. Callers hold
// seams_mutex for as long as they use the reference.
CycleJournalDependencies& seams() {
    static CycleJournalDependencies current = default_cycle_journal_dependencies();
    return current;
}

// Returns a copy, so the lock is released before a dependency runs. A slow append does not block
// configure or reset, and a dependency may itself call them without deadlock.
CycleJournalDependencies current_seams() {
    std::lock_guard guard(seams_mutex);
    return seams();
}

// Replaces the first "%s" alone and leaves text without one as it is. The inserted value is not
// scanned, so a "%s" inside an error message stays literal.
std::string replace_first(std::string text, const std::string& value) {
    if (const auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, value);
    return text;
}

// Evidence is built for session_ended and cycle_completed records outside the critical submission
// path, unless the action is the string "reconcile". A missing or non-string action does not rule
// it out.
bool safe_evidence_point(const Json& record, const std::string& event, bool critical) {
    if (critical || (event != "session_ended" && event != "cycle_completed")) return false;
    const auto action = record.find("action");
    return action == record.end() || !action->is_string() || action->get<std::string>() != "reconcile";
}

// A cycle's record counts the observations of its own trade only: the whole session's map, one entry
// per order so far, would make every record grow with the session. The end record holds it whole.
void keep_own_trade_counts(Json& snapshot, const Json& record) {
    if (!snapshot.is_object()) return;
    const auto counts = snapshot.find("active_trade_observation_counts_by_trade_id");
    if (counts == snapshot.end() || !counts->is_object()) return;
    // Starts empty, so a record without a usable trade id, or with an id that has no count, ends
    // up with an empty object and not the session's map. With counts {"A": 3, "B": 5} and trade_id
    // "B", the result is {"B": 5}.
    Json own = Json::object();
    const auto trade_id = record.find("trade_id");
    if (const auto id = trade_id != record.end() ? normalized_text(*trade_id) : std::nullopt) {
        // The count is copied into `own` before `counts` is overwritten below, because `found`
        // points into that same object.
        if (const auto found = counts->find(*id); found != counts->end()) own[*id] = *found;
    }
    *counts = std::move(own);
}

}  // namespace

// Builds a fresh set of the real implementations, used both for the first initialisation and for a
// reset. It takes no lock, so it can run while seams_mutex is held.
CycleJournalDependencies default_cycle_journal_dependencies() {
    CycleJournalDependencies d;
    d.append_trade_journal_entry = [](Json&& record, const LoggedWindow& window, bool maintenance,
                                      Json& diagnostics) {
        JournalAppendOptions options;
        options.perform_maintenance = maintenance;
        // The append reports its durations and maintenance errors through this reference, which
        // write_trade_journal reads once the call returns.
        options.maintenance_diagnostics = &diagnostics;
        // A record the data folder does not take waits in memory and goes first once it does; a
        // session start that fails does not start its session, so its record is not kept.
        options.held = &held_trade_journal_records();
        // The event is looked up before the record is moved into the append; afterwards the
        // iterator could not be relied on. A record without an event counts as one to keep.
        const auto event = record.find("journal_event");
        options.keep_refused = event == record.end() || *event != "session_started";
        return append_trade_journal_entry(std::move(record), window, options);
    };
    d.build_session_observation_evidence_snapshot = [](const CycleJournalWindow& window, const Json& limit) {
        SessionObservationEvidenceOptions options;
        // A window without a session id passes an explicit null.
        options.session_id = window.trade_session_id ? Json(*window.trade_session_id) : Json(nullptr);
        options.price_source_comparisons = window.price_source_comparisons;
        options.comparison_record_limit = limit;
        // Every comparison goes to the session's end record, which only the journal line holds.
        options.comparison_file_form = limit.is_null();
        return build_session_observation_evidence_snapshot(window.session_market_observations,
                                                           window.session_market_observation_controller, options);
    };
    d.persist_historical_completed_trade = [](const Json& entry) { return persist_historical_completed_trade(entry); };
    d.trade_journal_path = [] { return trade_journal_path(); };
    d.log_trade_cycle_event = [](const LoggedWindow& window, std::string_view event, const Json& record,
                                 std::string_view level, const Json& data) {
        // The argument order differs from the seam's: here the level comes last, after an empty
        // optional and the data.
        log_trade_cycle_event(window, event, record, std::nullopt, data, level);
    };
    return d;
}

// Swaps the whole set at once. Each member is checked before the lock is taken, so an incomplete
// set throws with the first missing name and leaves the current one in place. A write already
// running keeps the copy it took.
void configure_cycle_journal_dependencies(CycleJournalDependencies dependencies) {
    const std::pair<const char*, bool> present[] = {
        {"append_trade_journal_entry", static_cast<bool>(dependencies.append_trade_journal_entry)},
        {"build_session_observation_evidence_snapshot",
         static_cast<bool>(dependencies.build_session_observation_evidence_snapshot)},
        {"persist_historical_completed_trade", static_cast<bool>(dependencies.persist_historical_completed_trade)},
        {"trade_journal_path", static_cast<bool>(dependencies.trade_journal_path)},
        {"log_trade_cycle_event", static_cast<bool>(dependencies.log_trade_cycle_event)},
    };
    for (const auto& [name, set] : present) {
        if (!set) throw std::invalid_argument(std::string("configure_cycle_journal_dependencies needs ") + name);
    }
    std::lock_guard guard(seams_mutex);
    seams() = std::move(dependencies);
}

void reset_cycle_journal_dependencies() {
    std::lock_guard guard(seams_mutex);
    seams() = default_cycle_journal_dependencies();
}

// Writes one record and changes the caller's `record` in place. It returns the entry given back by
// the append, or an empty optional when the write failed. `critical_submission` leaves out
// evidence, maintenance and the historical store, so the submission path waits for little more
// than the append.
std::optional<Json> write_trade_journal(CycleJournalWindow& window, Json& record, bool critical_submission) {
    // One copy serves the entire write, so the append and the failure report below use the same
    // set even if another thread reconfigures in between.
    const CycleJournalDependencies d = current_seams();
    const auto event_found = record.find("journal_event");
    // A missing or non-string event is treated as cycle_completed, which also makes such a record
    // eligible for evidence.
    const std::string event =
        event_found != record.end() && event_found->is_string() ? event_found->get<std::string>() : "cycle_completed";
    try {
        // A session's end carries every price comparison of the session: that snapshot goes to the
        // journal's entry alone and is not kept in `record` as well.
        Json whole_evidence;
        if (safe_evidence_point(record, event, critical_submission)) {
            try {
                const bool every_comparison = event == "session_ended";
                // A null limit asks for all comparisons at the session's end; a cycle's record
                // passes 0.
                Json snapshot = d.build_session_observation_evidence_snapshot(window, every_comparison ? Json(nullptr) : Json(0));
                if (!every_comparison) keep_own_trade_counts(snapshot, record);
                // For a session's end this stores a null in `record`, which keeps the key's place
                // when the record is copied below. The snapshot is moved here or in the next line,
                // never in both, since the two conditions exclude each other.
                record["session_observation_evidence"] = every_comparison ? Json() : std::move(snapshot);
                if (every_comparison) whole_evidence = std::move(snapshot);
            } catch (...) {
                // Evidence is an addition: the record goes to the journal without it.
            }
        }
        // The append consumes its argument, while `record` is still needed for the timings and for
        // the failure event, so a copy is handed over.
        Json appended = record;
        if (!whole_evidence.is_null()) {
            appended["session_observation_evidence"] = std::move(whole_evidence);
            // Removes the null set above, so the caller's record carries no evidence key at all
            // after a session's end.
            record.erase("session_observation_evidence");
        }
        Json diagnostics = Json::object();
        Json entry = d.append_trade_journal_entry(std::move(appended), window.logged, !critical_submission, diagnostics);
        Json timings = Json::object();
        if (critical_submission) {
            timings["minimal_durable_submission_append_seconds"] =
                diagnostics.value("durable_append_duration_seconds", Json(nullptr));
        } else {
            timings["deferred_journal_append_and_maintenance_seconds"] =
                diagnostics.value("total_duration_seconds", Json(nullptr));
            // Diagnostics are merged over what earlier writes of this record left there. A value
            // that is not an object is dropped first, because update() needs one.
            Json maintenance = record.value("deferred_journal_maintenance", Json::object());
            if (!maintenance.is_object()) maintenance = Json::object();
            maintenance.update(diagnostics);
            record["deferred_journal_maintenance"] = maintenance;
            // The record is durable: a maintenance failure after it is a warning, never a failed write.
            for (const auto& [key, value] : diagnostics.items()) {
                // Matches keys that end in "_error" with at least one character before it:
                // "prune_error" is reported, while the bare "_error" is not.
                if (key.size() > 6 && key.compare(key.size() - 6, 6, "_error") == 0) {
                    session_log("WARNING", "Varnix journal maintenance failed after a durable write | event=" +
                                               event + " | " + key + "=" + value.dump());
                }
            }
        }
        // The copy for the journal was made before this point, so the line just written lacks its
        // own timings. They reach the caller through `record`, and a later write of the same
        // record carries them. The critical and deferred writes use different keys, so merging
        // keeps both.
        Json critical_timings = record.value("critical_path_timings", Json::object());
        if (!critical_timings.is_object()) critical_timings = Json::object();
        critical_timings.update(timings);
        record["critical_path_timings"] = critical_timings;

        ++window.journal_entries_written;
        _record_completed_trade_journal_entry(window, entry);
        if (!critical_submission) {
            // The journal line is already written here. The inner try keeps a failure of the
            // historical store from reaching the outer catch, which would report the whole write
            // as failed.
            try {
                d.persist_historical_completed_trade(entry);
            } catch (const std::exception& error) {
                session_log("WARNING", replace_first("Historical analytics write skipped: %s", error.what()));
            } catch (...) {
                session_log("WARNING", "Historical analytics write skipped: unknown error");
            }
        }
        return entry;
    } catch (...) {
        // Holding the exception as a pointer lets it be turned into text here and rethrown further
        // down to be matched by type.
        const auto error = std::current_exception();
        ++window.journal_entries_failed;
        std::string path = JOURNAL_PATH_UNAVAILABLE;
        // Looking up the path may fail for the same reason as the write, so the placeholder text
        // stays in that case.
        try {
            path = d.trade_journal_path().string();
        } catch (...) {
        }
        const std::string type = exception_type_name(error);
        const std::string text = exception_text(error);
        session_log("WARNING", "Varnix journal write failed | event=" + event + " | path=" + path +
                                   " | error=" + type + ": " + text);
        Json data{{"error", text},
                  {"error_type", type},
                  {"journal_event", event},
                  {"journal_path", path},
                  {"cycle_index", window.trade_cycle_index}};
        Json held_record;
        // A JournalWriteFailed adds the folder, the reason and the number of held records. Other
        // exceptions end in the empty handler and leave `data` with the general fields.
        try {
            std::rethrow_exception(error);
        } catch (const JournalWriteFailed& failed) {
            data["data_folder"] = failed.trouble().path.parent_path().string();
            data["reason"] = failed.trouble().reason;
            data["held_records"] = failed.held_count();
            if (failed.held()) held_record = failed.held_record();
        } catch (...) {
        }
        d.log_trade_cycle_event(window.logged, "trade_journal_write_failed", record, "WARNING", data);
        if (window.on_write_failed) {
            // Added after the event has been logged, so the full held record goes to the callback
            // but not into the log event.
            if (!held_record.is_null()) data["held_record"] = std::move(held_record);
            window.on_write_failed(data);
        }
        return std::nullopt;
    }
}

// Runs the write on a snapshot and then copies back the three keys the write may set. This also
// happens after a failed write, so evidence built before the failure is kept on the cycle. Any new
// key that the write adds to `record` must be listed here, or the cycle loses it.
std::optional<Json> write_trade_journal(CycleJournalWindow& window, SettlementCycle& cycle, bool critical_submission) {
    Json record = cycle.snapshot();
    auto entry = write_trade_journal(window, record, critical_submission);
    for (const char* key : {"session_observation_evidence", "critical_path_timings", "deferred_journal_maintenance"}) {
        if (const auto found = record.find(key); found != record.end()) cycle.set(key, *found);
    }
    return entry;
}

// Counts a trade once however often it is journaled. Entries whose outcome is not exactly "win",
// "draw" or "loss", such as a submission without a result yet, are left out.
void _record_completed_trade_journal_entry(CycleJournalWindow& window, const Json& entry) {
    if (!entry.is_object()) return;
    const auto outcome = entry.find("outcome");
    if (outcome == entry.end() || !outcome->is_string()) return;
    const auto& text = outcome->get_ref<const std::string&>();
    if (text != "win" && text != "draw" && text != "loss") return;
    std::string key;
    if (const auto id = entry.find("trade_id"); id != entry.end() && truthy(*id)) {
        key = id->is_string() ? id->get<std::string>() : python_str(*id);
    } else {
        // Without a usable trade id, session and cycle index together identify the trade: session
        // "S1" and cycle 4 give "S1:4".
        key = python_str(entry.value("trade_session_id", Json(nullptr))) + ":" +
              python_str(entry.value("cycle_index", Json(nullptr)));
    }
    std::lock_guard guard(window.completed_trade_ids_lock);
    if (window.completed_trade_ids.insert(key).second) {
        // The count is taken from the set's size under the same lock, so the two cannot drift
        // apart.
        window.completed_trade_count = static_cast<std::int64_t>(window.completed_trade_ids.size());
    }
}

namespace {

double number_or_zero(const Json& value) { return to_float(value).value_or(0.0); }

// A missing section, a missing key or a value that is not a number yields 0.0, so the log line
// shows 0.000s and does not fail.
double timing(const Json& cycle, const char* key) {
    const auto timings = cycle.find("timings");
    if (timings == cycle.end() || !timings->is_object()) return 0.0;
    return number_or_zero(timings->value(key, Json(nullptr)));
}

std::string text_of(const Json& cycle, const char* key) { return python_str(cycle.value(key, Json(nullptr))); }

// Fills placeholders of the form "%.Nf", with a single digit N, from the numbers in order; other
// characters are copied through. "amount=%.2f" with 1.5 gives "amount=1.50". Placeholders beyond
// the last number print zero, and surplus numbers are ignored.
std::string printf_text(const char* format, std::initializer_list<double> numbers) {
    std::string out;
    std::vector<double> values(numbers);
    std::size_t next = 0;
    for (const char* p = format; *p; ++p) {
        if (*p == '%' && p[1] == '.' && p[3] == 'f') {
            char buffer[64];
            const char spec[] = {'%', '.', p[2], 'f', 0};
            std::snprintf(buffer, sizeof buffer, spec, next < values.size() ? values[next++] : 0.0);
            out += buffer;
            // Skips three of the placeholder's four characters; the loop's own increment takes the
            // fourth.
            p += 3;
        } else {
            out += *p;
        }
    }
    return out;
}

}  // namespace

std::string trade_cycle_timings_text(const Json& cycle) {
    const double amount = number_or_zero(submitted_value(cycle, "placed_amount"));
    // Numbers are matched to placeholders by position alone, so a new field needs its placeholder
    // and its value at the same place in both lists.
    return "Trade cycle timing | action=" + text_of(cycle, "action") + " phase=" + text_of(cycle, "phase") +
           " source=" + text_of(cycle, "result_source") + printf_text(" amount=%.2f", {amount}) +
           " direction=" + text_of(cycle, "direction") + " outcome=" + text_of(cycle, "outcome") +
           printf_text(" place=%.3fs precompute=%.3fs precompute_refresh=%.3fs wait=%.3fs resolve=%.3fs "
                       "history=%.3fs sync=%.3fs update=%.3fs stop=%.3fs total=%.3fs",
                       {timing(cycle, "place_time"), timing(cycle, "precompute_time"),
                        timing(cycle, "precompute_refresh_time"), timing(cycle, "wait_time"),
                        timing(cycle, "resolve_result_time"), timing(cycle, "history_recovery_time"),
                        timing(cycle, "sync_broker_config_time"), timing(cycle, "update_internal_state_time"),
                        timing(cycle, "stop_or_continue_time"), timing(cycle, "total_loop_time")});
}

std::string trade_result_recovery_reason_text(const Json& cycle) {
    // A section that is absent or not an object is replaced by an empty one, because value()
    // throws on other types. Its fields then print as null values.
    const auto section = [&cycle](const char* name) {
        const auto found = cycle.find(name);
        return found != cycle.end() && found->is_object() ? *found : Json::object();
    };
    const Json trace = section("price_trace");
    const Json view = section("trading_view_status");
    const auto of = [](const Json& record, const char* key) { return python_str(record.value(key, Json(nullptr))); };
    return "Entering trade result recovery | outcome=" + text_of(cycle, "outcome") +
           " verified=" + (truthy(cycle.value("result_verified", Json(nullptr))) ? "True" : "False") +
           " verification=" + text_of(cycle, "result_verification") + " source=" + text_of(cycle, "result_source") +
           " price_outcome=" + text_of(cycle, "price_trace_outcome") + " price_quality=" + of(trace, "quality") +
           " price_samples=" + of(trace, "sample_count") + " price_usable=" + of(trace, "usable") +
           " price_active_tab=" + of(trace, "active_tab_id") +
           " view_active_tab=" + of(view, "active_trade_tab_id_after") +
           " view_closed_verified=" + of(view, "activation_verified") +
           " time_period=" + text_of(cycle, "next_time_period") +
           printf_text(" wait=%.3fs resolve=%.3fs history=%.3fs",
                       {timing(cycle, "wait_time"), timing(cycle, "resolve_result_time"),
                        timing(cycle, "history_recovery_time")});
}

void log_trade_cycle_timings(const Json& cycle) { session_log("INFO", trade_cycle_timings_text(cycle)); }
void log_trade_cycle_timings(const SettlementCycle& cycle) { log_trade_cycle_timings(cycle.snapshot()); }

void log_trade_result_recovery_reason(const Json& cycle) {
    const std::string line = trade_result_recovery_reason_text(cycle);
    session_log("DEBUG", line);
    try {
        // Opened in append mode for each line, and in binary so that the newline is written
        // unchanged on Windows. A stream that fails to open does not throw by default; the write
        // then simply has no effect.
        std::ofstream file(logs_path({"log_file.txt"}), std::ios::app | std::ios::binary);
        file << "[debug] " << line << "\n";
    } catch (...) {
        // The text log is a convenience copy: never a reason to fail the cycle.
    }
}
void log_trade_result_recovery_reason(const SettlementCycle& cycle) {
    log_trade_result_recovery_reason(cycle.snapshot());
}

}  // namespace varnix
