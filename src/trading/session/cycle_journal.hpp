// The cycle journal bridge: every journal record of the trading side (session start and end, the
// durable record of a just-clicked order, finalised empty attempts, completed cycles) passes
// through write_trade_journal, which adds the session-observation evidence at the safe points,
// appends the record, measures the append, counts written and failed records and completed trades
// (once per trade), feeds the historical store, and turns every failure into a counted, logged
// null. The same unit writes a cycle's timing line and its result-recovery line.
//
// Records keys it writes: `session_observation_evidence` (safe points only),
// `critical_path_timings` ("minimal_durable_submission_append_seconds" for a critical submission,
// else "deferred_journal_append_and_maintenance_seconds"), `deferred_journal_maintenance`
// (non-critical only).
//
// Threads: the trading worker (cycle records) and whichever thread starts or ends the session.
// The journal file is serialised by the journal's own lock; the window's counters are atomics and
// the completed-trade keys sit under their own mutex, because both threads write them.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/logged_window.hpp"
// Complete types: a record argument must not be tried against an incomplete cycle overload.
#include "trading/session/settlement_cycle.hpp"
#include "trading/session/submitted_trade_identity.hpp"

namespace varnix {

class PriceSourceComparisonStream;
class SessionMarketObservationController;
class SessionMarketObservationStream;

inline constexpr const char* JOURNAL_PATH_UNAVAILABLE = "<journal path unavailable>";

// What the bridge reads and writes of its window.
struct CycleJournalWindow {
    CycleJournalWindow(const LoggedWindow& logged, std::atomic<std::int64_t>& written, std::atomic<std::int64_t>& failed,
                       std::atomic<std::int64_t>& completed, std::set<std::string>& ids, std::mutex& ids_lock)
        : logged(logged),
          journal_entries_written(written),
          journal_entries_failed(failed),
          completed_trade_count(completed),
          completed_trade_ids(ids),
          completed_trade_ids_lock(ids_lock) {}
    const LoggedWindow& logged;
    std::atomic<std::int64_t>& journal_entries_written;
    std::atomic<std::int64_t>& journal_entries_failed;
    std::atomic<std::int64_t>& completed_trade_count;
    std::set<std::string>& completed_trade_ids;
    std::mutex& completed_trade_ids_lock;
    const SessionMarketObservationStream* session_market_observations = nullptr;
    const SessionMarketObservationController* session_market_observation_controller = nullptr;
    const PriceSourceComparisonStream* price_source_comparisons = nullptr;
    std::optional<std::string> trade_session_id;
    std::int64_t trade_cycle_index = 0;
    // Told of every failed write with the data of its "trade_journal_write_failed" event (and, for
    // a storage failure, `data_folder`, `reason`, `held_records` and, when this record is held,
    // `held_record`: its journal_event, trade_id and result_verified).
    std::function<void(const nlohmann::ordered_json& failure)> on_write_failed;
};

// The five collaborators, each replaceable as a whole; the defaults are the journal, the
// observation evidence, the historical store and the operational log.
struct CycleJournalDependencies {
    // (record, window, maintenance, diagnostics the journal fills) -> the entry as appended; the
    // record is given up to it.
    std::function<nlohmann::ordered_json(nlohmann::ordered_json&&, const LoggedWindow&, bool,
                                         nlohmann::ordered_json&)>
        append_trade_journal_entry;
    // (window, comparison record limit: null for all) -> the evidence snapshot.
    std::function<nlohmann::ordered_json(const CycleJournalWindow&, const nlohmann::ordered_json&)>
        build_session_observation_evidence_snapshot;
    std::function<bool(const nlohmann::ordered_json&)> persist_historical_completed_trade;
    std::function<std::filesystem::path()> trade_journal_path;
    // (window, event type, record, level, data)
    std::function<void(const LoggedWindow&, std::string_view, const nlohmann::ordered_json&, std::string_view,
                       const nlohmann::ordered_json&)>
        log_trade_cycle_event;
};

CycleJournalDependencies default_cycle_journal_dependencies();
// Replaces the seams; every entry must be set (std::invalid_argument naming the first missing one).
void configure_cycle_journal_dependencies(CycleJournalDependencies dependencies);
// Back to the defaults (tests).
void reset_cycle_journal_dependencies();

// The entry as appended, or nothing when it was not persisted. `record` receives the keys above.
std::optional<nlohmann::ordered_json> write_trade_journal(CycleJournalWindow& window, nlohmann::ordered_json& record,
                                                          bool critical_submission = false);
// The same for an order's cycle record: the added keys are written into the cycle.
std::optional<nlohmann::ordered_json> write_trade_journal(CycleJournalWindow& window, SettlementCycle& cycle,
                                                          bool critical_submission = false);
// Counts a durable terminal entry ("win", "draw", "loss") once per trade id (else per
// "trade_session_id:cycle_index").
void _record_completed_trade_journal_entry(CycleJournalWindow& window, const nlohmann::ordered_json& entry);

// The timing line and the result-recovery line of a cycle (the text log; the recovery line also
// goes to Logs/log_file.txt).
std::string trade_cycle_timings_text(const nlohmann::ordered_json& cycle);
std::string trade_result_recovery_reason_text(const nlohmann::ordered_json& cycle);
void log_trade_cycle_timings(const nlohmann::ordered_json& cycle);
void log_trade_cycle_timings(const SettlementCycle& cycle);
void log_trade_result_recovery_reason(const nlohmann::ordered_json& cycle);
void log_trade_result_recovery_reason(const SettlementCycle& cycle);

}  // namespace varnix
