// What the trading loop needs of the trading window: settlement verification's window (the order
// road's values, with the ledger and the money beneath it), the direction policy's view of the same window, the
// loop's own session values, and the window operations of the other units the loop calls by name
// (journal, console, recovery, observation, settlement verification), bound once by the window's
// binding step. Tests bind doubles; an unbound operation that is needed fails with
// UnboundWindowOperation naming it.
//
// Thread safety: everything here belongs to the trading worker while a session runs. The flags the
// UI thread sets (Stop, Pause, the close) are pulled into the plain values by `refresh_live_flags`
// before every check the loop makes; nothing here takes a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "trading/cycle/direction_window.hpp"
#include "trading/cycle/broker_balance_reconciliation.hpp"
#include "trading/cycle/order_placement.hpp"
#include "trading/cycle/settlement_window.hpp"
#include "trading/session/settlement_cycle.hpp"
#include "trading/tradeworks/price_sampler.hpp"

namespace varnix {

struct TradingLoopOperations {
    using Json = nlohmann::ordered_json;

    // The window's UI-owned flags copied into the plain values (is_stopped, is_running, is_paused,
    // is_hold_pause, the stop request, the close); unbound: the plain values stand.
    std::function<void()> refresh_live_flags;
    // Sleeps on the worker; false when the window began shutting down meanwhile.
    std::function<bool(double seconds)> sleep;

    // The runtime context keys every cycle record starts with.
    std::function<Json()> runtime_context;

    // Set-up.
    std::function<std::optional<double>()> check_trade_capital;
    std::function<void()> print_trade_session_configuration;
    std::function<Json()> remove_varnix_popups;

    // log_trade_cycle_event of the window: the cycle's summary is added by the logger.
    std::function<void(std::string_view event_type, const SettlementCycle& cycle, std::string_view phase,
                       const Json& data, std::string_view level)>
        log_trade_cycle_event;
    // The journal record of the cycle; with `critical_submission` a durable append only. Answers
    // the `critical_path_timings` the write added (an object, possibly empty).
    std::function<Json(SettlementCycle& cycle, bool critical_submission)> write_trade_journal;
    // The same write of a plain record (the "trade_submitted" copy of an order's record, which no
    // settlement record is built for): the keys the write adds, its `critical_path_timings` among
    // them, land in `record`. Answers any timings the write handed back besides (an object,
    // possibly empty).
    std::function<Json(Json& record, bool critical_submission)> write_trade_journal_record;
    std::function<void(const SettlementCycle& cycle)> log_trade_cycle_timings;
    std::function<void(SettlementCycle& cycle)> log_trade_result_recovery_reason;

    // Loop head.
    std::function<void()> update_session_market_observation_state;
    std::function<void()> resume_page_unavailable_pause;
    std::function<bool()> resume_after_broker_balance_reconciliation;
    // The paused order's Resume: the completed cycle (accounted and evaluated), else nothing.
    std::function<std::optional<SettlementCycle>()> resume_paused_trade_reconciliation;
    std::function<bool()> wait_for_connection_stability_before_new_trade;
    std::function<void()> launch_pause_status;
    std::function<void()> human_delay;

    // The wait to expiry.
    std::function<Json(PriceSamplerOptions& options)> sample_price_and_market_meter_during_trade;
    SamplerComparisonCallback record_price_source_comparison;
    // The observation it recorded on the session timeline, or null.
    std::function<Json(const SettlementCycle& cycle, const Json& sample)> record_active_trade_session_observation;
    std::function<void(const Json& sample)> record_market_stability_sample;
    std::function<Json()> get_market_stability_snapshot;
    // Whether the browser can be watched for liveness now (a driver and the capability).
    std::function<bool()> page_liveness_available;
    // The liveness check of this cycle against `before`: the report.
    std::function<Json(SettlementCycle& cycle, const Json& before)> monitor_page_liveness_cycle;
    // Market meter: the profile of the trace's samples with its direction, or a fresh one.
    std::function<Json(const Json& samples)> market_meter_profile_of_samples;
    std::function<Json()> sample_market_meter_profile_during_close_window;

    // Settlement verification and result recovery.
    std::function<void(SettlementCycle& cycle)> collect_trade_settlement_evidence;
    std::function<void(SettlementCycle& cycle)> recover_trade_result_before_state_update;

    // Whether the session has ended (the window's status check).
    std::function<bool()> check_trade_status;

    // The journal: whether a failed write halted new orders; the held records written once the
    // data folder takes them (true when none is left); right before a press, whether the journal
    // takes a record now (false halts). Unbound: no halt, nothing held, the journal writable.
    std::function<bool()> journal_write_halted;
    std::function<bool()> write_held_journal_records;
    std::function<bool()> journal_takes_writes;

    // Whether new orders are held (the window's close question is open, or the close or an exit
    // signal waits for the open order): no new order meanwhile. Unbound: never held.
    std::function<bool()> orders_held;
};

struct TradingLoopWindow : SettlementWindow {
    using Json = nlohmann::ordered_json;

    // The plan the window was built for ("sova", "kelda", "zimra").
    std::string bot_plan = "kelda";
    std::string direction_strategy = "price_movement";
    double def_trade_percent = 0;
    std::string default_time_period = "S3";

    bool _session_summary_printed = false;
    // The user's pause held at the loop head is logged once per pause.
    bool _hold_pause_logged = false;
    bool _market_stability_performance_report_printed = false;
    std::optional<double> trade_session_started_at;
    std::optional<double> broker_balance_delta;
    bool broker_balance_mismatch = false;
    bool page_unavailable_resume_requested = false;
    // The payout gate exists for this session (PlacementWindow's gate operations answer it).
    bool payout_gate_present = false;
    double connection_health_check_interval_seconds = 1.0;
    double trade_recovery_poll_interval_seconds = 1.0;

    // The last cycle the stop-or-continue phase evaluated (how the loop learns that a resumed
    // order's evaluation ended the session).
    std::optional<SettlementCycle> _last_evaluated_cycle;
    // Set while a settled order's record waits for the resync after it: writes that record. What
    // may wait for the user or the page during the resync (its questions, the pause for an asset
    // change, a refresh) calls it first.
    std::function<void()> _journal_before_waiting;

    // The prescribed pauses taken before the current cycle began: the window's own
    // (`prescribed_wait_seconds`) and the worker thread's page-level ones (`prescribed_pause_tally`).
    double _cycle_prescribed_wait_start = 0.0;
    double _cycle_prescribed_pause_start = 0.0;

    // The direction policy's view of this window (entry gate, stop conditions). The style, the
    // direction and the period table are this window's own; the loop copies the other values
    // they both name in before and out after each call.
    DirectionWindow direction{trade_style, trade_type, time_periods};

    std::function<double()> perf_counter;

    TradingLoopOperations loop;
};

inline constexpr const char* TRADING_SETUP_PHASE = "trading_setup";
inline constexpr const char* TRADING_LOOP_PHASE = "trading_loop";

// The session: set-up, then cycles until it ends. The finish reason, or nothing.
std::optional<std::string> execute_trade(TradingLoopWindow& window);

// A cycle's own time from its `timings`: `total_loop_time` less the wait to expiry (`wait_time`)
// and the pauses the rules prescribe (`prescribed_wait_time`); nothing without a total.
std::optional<double> trade_cycle_overhead_seconds(const nlohmann::ordered_json& timings);

// The next-order gate.
bool has_unresolved_trade_reconciliation(const TradingLoopWindow& window);

// One cycle: the record of its last attempt (or the gate's or the placement's refusal).
SettlementCycle execute_trade_cycle(TradingLoopWindow& window);
SettlementCycle resolve_submission_attempts(TradingLoopWindow& window, SettlementCycle cycle, double cycle_start);
SettlementCycle& observe_submission_attempt(TradingLoopWindow& window, SettlementCycle& cycle, double cycle_start);

// The cycle record of a new attempt, or a plain refusal; `retry_of` the attempt it replaces.
SettlementCycle place_trade_phase(TradingLoopWindow& window, SettlementCycle* retry_of = nullptr);
SettlementCycle& precompute_outcome_branches_phase(TradingLoopWindow& window, SettlementCycle& cycle);
SettlementCycle& wait_for_close_window_phase(TradingLoopWindow& window, SettlementCycle& cycle);
double flush_deferred_post_submission_events(TradingLoopWindow& window, SettlementCycle& cycle);
SettlementCycle& resolve_trade_result_phase(TradingLoopWindow& window, SettlementCycle& cycle);
SettlementCycle& sync_broker_configuration_phase(TradingLoopWindow& window, SettlementCycle& cycle);
SettlementCycle& evaluate_trade_cycle_completion(TradingLoopWindow& window, SettlementCycle& cycle);

// The direction view filled from the window's shared values, and those values taken back.
DirectionWindow& load_direction_view(TradingLoopWindow& window);
void store_direction_view(TradingLoopWindow& window);

}  // namespace varnix
