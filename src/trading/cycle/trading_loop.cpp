// The session set-up and the loop head of the trading worker.
#include <algorithm>
#include <chrono>
#include <string_view>
#include <thread>
#include <utility>

#include "foundation/values.hpp"
#include "trading/cycle/balance_evidence.hpp"
#include "trading/cycle/entry_gate_phase.hpp"
#include "trading/cycle/outcome_precomputation.hpp"
#include "trading/cycle/settlement_support.hpp"
#include "trading/cycle/trading_loop_window.hpp"
#include "trading/session/integrity_values.hpp"
#include "trading/session/outcome_application.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;


using settlement_support::log_event;
using settlement_support::monotonic;

// How often a halted session offers its held records to the journal again.
constexpr double JOURNAL_HALT_RETRY_SECONDS = 2.0;
constexpr double CLOSE_QUESTION_POLL_SECONDS = 0.25;

void log_cycle(TradingLoopWindow& window, std::string_view type, const SettlementCycle& cycle, const Json& data,
               std::string_view level = "INFO") {
    const Json phase = cycle.get("phase");
    window_operation(window.loop.log_trade_cycle_event, "log_trade_cycle_event")(
        type, cycle, phase.is_string() ? phase.get_ref<const std::string&>() : std::string_view(), data, level);
}

void refresh_flags(TradingLoopWindow& window) {
    if (window.loop.refresh_live_flags) window.loop.refresh_live_flags();
}

// False when the window is closing and the wait was cut short.
bool pause_for(TradingLoopWindow& window, double seconds) {
    seconds = std::max(0.0, seconds);
    if (window.loop.sleep) return window.loop.sleep(seconds);
    if (window.clock.sleep) {
        window.clock.sleep(seconds);
    } else {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
    return true;
}

bool stopped_or_idle(TradingLoopWindow& window) {
    refresh_flags(window);
    return window.is_stopped || !window.is_running;
}

std::optional<std::string> stop_reason_of(const SettlementCycle& cycle) {
    const Json reason = cycle.get("stop_reason");
    if (reason.is_string()) return reason.get<std::string>();
    return std::nullopt;
}

// Steps 1 to 11 of the set-up; "interrupted" when the session cannot start.
std::optional<std::string> set_up_session(TradingLoopWindow& window) {
    window._session_summary_printed = false;
    window._market_stability_performance_report_printed = false;
    window.pause_status_due = false;
    window.trade_session_started_at = monotonic(window);
    log_event(window, "trade_setup_started", TRADING_SETUP_PHASE);

    const Json evidence = establish_initial_session_balance(window);
    if (!truthy(record_value(evidence, "stable")) || !window.starting_balance) {
        log_event(window, "trade_setup_aborted", TRADING_SETUP_PHASE,
                  Json{{"reason", "initial_stable_broker_balance_unavailable"}, {"evidence", evidence}}, "WARNING");
        return "interrupted";
    }
    log_event(window, "trade_setup_balance_loaded", TRADING_SETUP_PHASE);

    if (window.bot_plan == "sova") window.trade_capital.reset();
    window.trade_capital = window_operation(window.loop.check_trade_capital, "check_trade_capital")();
    log_event(window, "trade_setup_capital_ready", TRADING_SETUP_PHASE);

    window.starting_trade_capital = window.trade_capital;
    window.current_balance = window.trade_capital;
    window.peak_internal_trade_balance = window.trade_capital;
    window.broker_balance = *window.starting_balance;
    window.broker_balance_delta = 0.0;
    window.broker_balance_mismatch = false;
    window.is_balance_reconciliation_pending = false;
    window.is_trade_reconciliation_paused = false;
    window.pending_trade_reconciliation_cycle.reset();
    window.previous_reconciled_trade_identity = nullptr;

    window.trade_amount = window.base_amount;
    reset_martingale_state_for_base_trade(window);
    log_event(window, "trade_setup_base_amount_ready", TRADING_SETUP_PHASE);
    set_martingale_profit_by_stack_method(window);
    log_event(window, "trade_setup_martingale_ready", TRADING_SETUP_PHASE);

    window.trade_percent = window.def_trade_percent;
    window.time_period = window.default_time_period;
    if (!sync_trade_configuration_with_retries(window, TRADING_SETUP_PHASE)) {
        log_event(window, "trade_setup_aborted", TRADING_SETUP_PHASE, Json{{"reason", "configuration_sync_failed"}},
                  "WARNING");
        return "interrupted";
    }
    window_operation(window.loop.print_trade_session_configuration, "print_trade_session_configuration")();
    const Json removed = window_operation(window.loop.remove_varnix_popups, "remove_varnix_popups")();
    log_event(window, "trade_setup_completed", TRADING_SETUP_PHASE, Json{{"removed_popups", removed}});
    return std::nullopt;
}

// The loop's wait after a skipped entry (the entry gate's rule).
double skip_wait_seconds(const SettlementCycle& cycle) {
    return entry_gate_skip_wait_seconds(Json{{"entry_gate_retry_delay_seconds", cycle.get("entry_gate_retry_delay_seconds")},
                                             {"entry_gate_wait_seconds", cycle.get("entry_gate_wait_seconds")}});
}

enum class Head { again, end, run_cycle };

struct HeadResult {
    Head next = Head::again;
    std::optional<std::string> finish;
};

HeadResult stopped_after_cycle(TradingLoopWindow& window) {
    if (window.bot_plan == "sova") window.trade_capital.reset();
    log_event(window, "trade_loop_break", TRADING_LOOP_PHASE, Json{{"reason", "stopped_after_cycle"}});
    return {Head::end, std::nullopt};
}

// The pause status the accounting left due (the martingale limit's), shown once the order is
// journalled. The user may change the page while it waits: the next order reads its balance afresh.
void show_pause_left_due(TradingLoopWindow& window, const SettlementCycle& cycle) {
    if (!window.pause_status_due) return;
    if (cycle.get("action") == "break") {
        window.pause_status_due = false;  // the session ends: nothing to pause
        return;
    }
    invalidate_trusted_balance_chain(window, "trading_paused");
    show_due_pause_status(window);
    refresh_flags(window);
}

// What follows the configuration resync: a Stop given meanwhile ends the session here; a failed
// resync waits the trade-recovery interval, as a skipped entry does.
HeadResult after_resync(TradingLoopWindow& window, SettlementCycle& cycle) {
    const Json phase_data{{"cycle_index", cycle.get("cycle_index")}};
    log_cycle(window, "trade_cycle_phase_completed", cycle, phase_data);
    if (stopped_or_idle(window)) return stopped_after_cycle(window);
    if (cycle.get("action") == "skip") {
        log_cycle(window, "trade_loop_skipped_entry", cycle,
                  Json{{"cycle_index", cycle.get("cycle_index")}, {"skip_reason", cycle.get("skip_reason")}});
        if (!pause_for(window, skip_wait_seconds(cycle))) return {Head::end, std::nullopt};
    }
    return {};
}

// After a settled order's records are written: the configuration resync, the next order's gate,
// which may ask the user about the payout.
HeadResult resync_after_cycle(TradingLoopWindow& window, SettlementCycle& cycle) {
    if (stopped_or_idle(window)) return stopped_after_cycle(window);
    sync_broker_configuration_phase(window, cycle);
    return after_resync(window, cycle);
}

// A settled order the session goes on from: its record names the next order's payout and expiry,
// so the resync comes before it, unless a pause is due first (shown once the order is journalled).
bool resyncs_before_its_record(TradingLoopWindow& window, const SettlementCycle& cycle) {
    return cycle.get("action") == "continue" && !window.pause_status_due && !stopped_or_idle(window);
}

// The resync, then the order's record with the payout and expiry it left. Nothing waits for the
// user or the page while the record is in memory only: a question, a pause or a refresh of the
// resync has it written first (`_journal_before_waiting`), with the values it had then.
HeadResult resync_then_journal(TradingLoopWindow& window, SettlementCycle& cycle, const Json& index) {
    const SettlementCycle settled = cycle.clone();
    bool written = false;
    const auto journal = [&](const SettlementCycle* resynced) {
        if (std::exchange(written, true)) return;
        SettlementCycle record = settled.clone();
        if (resynced) {
            for (const char* key : {"next_trade_percent", "next_time_period", "configuration_change"}) {
                if (resynced->contains(key)) record.set(key, resynced->get(key));
            }
        }
        window_operation(window.loop.write_trade_journal, "write_trade_journal")(record, false);
        log_cycle(window, "trade_cycle_completed", record, index);
    };
    window._journal_before_waiting = [&journal] { journal(nullptr); };
    try {
        sync_broker_configuration_phase(window, cycle);
    } catch (...) {
        window._journal_before_waiting = nullptr;
        journal(nullptr);
        throw;
    }
    window._journal_before_waiting = nullptr;
    journal(cycle.get("action") == "continue" ? &cycle : nullptr);
    return after_resync(window, cycle);
}

// Steps 1 to 8 of the loop head: what comes before a new cycle.
HeadResult loop_head(TradingLoopWindow& window) {
    auto& ops = window.loop;
    refresh_flags(window);
    if (window.is_stopped) {
        log_event(window, "trade_loop_break", TRADING_LOOP_PHASE, Json{{"reason", "stopped_flag"}});
        return {Head::end, std::nullopt};
    }
    // New orders are held: the user is asked whether to close the window (an order placed now
    // would be closed away by the answer), or the user's pause is pending or in force (the window
    // shows it). Stop and the close itself end the wait through the flags.
    if (ops.orders_held && ops.orders_held()) {
        if (window.is_paused || window.is_hold_pause) {
            // The user's pause, which the window shows: held here until Resume or Stop. The page
            // may change meanwhile: the next order reads its balance afresh.
            if (!window._hold_pause_logged) log_event(window, "trade_loop_hold_pause", TRADING_LOOP_PHASE);
            window._hold_pause_logged = true;
            invalidate_trusted_balance_chain(window, "trading_paused");
        }
        if (!pause_for(window, CLOSE_QUESTION_POLL_SECONDS)) return {Head::end, std::nullopt};
        return {};
    }
    window._hold_pause_logged = false;
    // An order accounted outside this loop (a resume by recovery) may have left its pause due.
    if (window.pause_status_due) {
        show_pause_left_due(window, SettlementCycle());
        return {};
    }
    if (ops.journal_write_halted && ops.journal_write_halted()) {
        // No order while a record is missing from the journal: the held ones go there once the
        // folder takes them, and the user's Stop ends the session.
        if (ops.write_held_journal_records) ops.write_held_journal_records();
        if (!pause_for(window, JOURNAL_HALT_RETRY_SECONDS)) return {Head::end, std::nullopt};
        return {};
    }
    if (window.payout_gate_present && window.placement.payout_gate.is_qualified &&
        !window.placement.payout_gate.is_qualified()) {
        if (!sync_trade_configuration_with_retries(window, "new_order_gate")) {
            refuse_failed_configuration_sync(window, "new_order_gate");
            if (stopped_or_idle(window)) return {Head::end, std::nullopt};
            if (!pause_for(window, window.trade_recovery_poll_interval_seconds)) return {Head::end, std::nullopt};
            return {};
        }
    }
    if (ops.update_session_market_observation_state) ops.update_session_market_observation_state();
    if (window.page_unavailable_resume_requested) {
        // The Resume may account the order the outage paused: its end of the session (its target,
        // its capital) counts as a resumed order's does.
        window._last_evaluated_cycle.reset();
        window_operation(ops.resume_page_unavailable_pause, "resume_page_unavailable_pause")();
        const std::optional<SettlementCycle> resumed = window._last_evaluated_cycle;
        if (resumed && resumed->get("action") == "break") {
            log_cycle(window, "trade_loop_break", *resumed, Json{{"cycle_index", resumed->get("cycle_index")}});
            return {Head::end, stop_reason_of(*resumed)};
        }
        if (resumed) show_pause_left_due(window, *resumed);
        return {};
    }
    if (window.is_balance_reconciliation_pending) {
        if (window_operation(ops.resume_after_broker_balance_reconciliation,
                             "resume_after_broker_balance_reconciliation")()) {
            log_event(window, "broker_balance_reconciliation_resumed", TRADING_LOOP_PHASE);
        } else if (!pause_for(window, 1.0)) {
            return {Head::end, std::nullopt};
        }
        return {};
    }
    if (window.is_trade_reconciliation_paused) {
        if (window.is_paused || window.is_hold_pause) {
            if (!pause_for(window, 0.25)) return {Head::end, std::nullopt};
            return {};
        }
        const std::optional<SettlementCycle> resumed =
            window_operation(ops.resume_paused_trade_reconciliation, "resume_paused_trade_reconciliation")();
        if (resumed && resumed->get("action") == "break") {
            log_cycle(window, "trade_loop_break", *resumed, Json{{"cycle_index", resumed->get("cycle_index")}});
            return {Head::end, stop_reason_of(*resumed)};
        }
        // The resumed order is journalled: what waits for the user may come now.
        if (resumed) show_pause_left_due(window, *resumed);
        if (resumed && resumed->get("action") == "continue") {
            SettlementCycle completed = *resumed;
            return resync_after_cycle(window, completed);
        }
        // Still paused (the order was paused again): the user's next Resume is awaited.
        if (window.is_trade_reconciliation_paused && !resumed && !pause_for(window, 0.25)) {
            return {Head::end, std::nullopt};
        }
        return {};
    }
    if (!window_operation(ops.wait_for_connection_stability_before_new_trade,
                          "wait_for_connection_stability_before_new_trade")()) {
        if (stopped_or_idle(window)) return {Head::end, std::nullopt};
        if (!pause_for(window, std::max(0.1, window.connection_health_check_interval_seconds))) {
            return {Head::end, std::nullopt};
        }
        return {};
    }
    refresh_flags(window);
    if (window.is_hold_pause) {
        log_event(window, "trade_loop_hold_pause", TRADING_LOOP_PHASE);
        // The page may change while the user holds: the next order reads its balance afresh.
        invalidate_trusted_balance_chain(window, "trading_paused");
        window_operation(ops.launch_pause_status, "launch_pause_status")();
        refresh_flags(window);
        if (window.is_paused && ops.human_delay) ops.human_delay();
        return {};
    }
    return {Head::run_cycle, std::nullopt};
}

// Steps 9 to 11: one cycle, its journal record and what its action asks.
HeadResult run_one_cycle(TradingLoopWindow& window) {
    ++window.trade_cycle_index;
    log_event(window, "trade_cycle_started", "trade_cycle", Json{{"cycle_index", window.trade_cycle_index}});
    SettlementCycle cycle = execute_trade_cycle(window);
    cycle.set("cycle_index", window.trade_cycle_index);
    if (!cycle.get("journal_event").is_string()) cycle.set("journal_event", "cycle_completed");
    // An empty attempt whose replacement was refused comes back already journalled, with the
    // refusal's action: its one record is written.
    const bool journalled = truthy(cycle.get("submission_attempt_journaled"));
    const Json index{{"cycle_index", window.trade_cycle_index}};
    if (!journalled && resyncs_before_its_record(window, cycle)) return resync_then_journal(window, cycle, index);
    if (!journalled) window_operation(window.loop.write_trade_journal, "write_trade_journal")(cycle, false);
    log_cycle(window, "trade_cycle_completed", cycle, index);
    show_pause_left_due(window, cycle);

    const Json action = cycle.get("action");
    if (action == "skip") {
        log_cycle(window, "trade_loop_skipped_entry", cycle,
                  Json{{"cycle_index", window.trade_cycle_index}, {"skip_reason", cycle.get("skip_reason")}});
        if (!pause_for(window, skip_wait_seconds(cycle))) return {Head::end, std::nullopt};
        return {};
    }
    if (action == "reconcile") {
        log_cycle(window, "trade_loop_reconciliation_pending", cycle, index, "WARNING");
        return {};
    }
    if (action == "break") {
        log_cycle(window, "trade_loop_break", cycle, index);
        return {Head::end, stop_reason_of(cycle)};
    }
    refresh_flags(window);
    if (window.is_stopped) return stopped_after_cycle(window);
    return resync_after_cycle(window, cycle);
}

}  // namespace

std::optional<double> trade_cycle_overhead_seconds(const Json& timings) {
    if (!timings.is_object()) return std::nullopt;
    const auto total = to_float(record_value(timings, "total_loop_time"));
    if (!total) return std::nullopt;
    return *total - to_float(record_value(timings, "wait_time")).value_or(0.0) -
           to_float(record_value(timings, "prescribed_wait_time")).value_or(0.0);
}

bool has_unresolved_trade_reconciliation(const TradingLoopWindow& window) {
    if (window.is_trade_reconciliation_paused || window.is_result_recovery_paused ||
        window.is_balance_reconciliation_pending || window.pending_trade_reconciliation_cycle) {
        return true;
    }
    // One read of the slot: the UI thread's gates ask while the worker may clear it.
    const auto settlement = window.pending_broker_settlement_cycle.load();
    return settlement &&
           is_unresolved_broker_balance_reconciliation_state(settlement->get("broker_balance_reconciliation"));
}

std::optional<std::string> execute_trade(TradingLoopWindow& window) {
    if (auto refused = set_up_session(window)) return refused;
    while (true) {
        refresh_flags(window);
        if (!window.is_running) return std::nullopt;
        HeadResult head = loop_head(window);
        if (head.next == Head::run_cycle) head = run_one_cycle(window);
        if (head.next == Head::end) return head.finish;
    }
}

DirectionWindow& load_direction_view(TradingLoopWindow& window) {
    DirectionWindow& view = window.direction;
    const auto number = [](const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); };
    view.direction_strategy = window.direction_strategy;
    view.trade_amount = number(window.trade_amount);
    view.time_period = window.time_period ? Json(*window.time_period) : Json(nullptr);
    view.disable_martingale = window.disable_martingale;
    view.base_amount = window.base_amount;
    view.trade_percent = window.trade_percent;
    view.martingale_profit = number(window.martingale_profit);
    view.martingale_limit = number(window.martingale_limit);
    view.max_martingale_amount = window.max_martingale_amount;
    view.target_profit = number(window.target_profit);
    view.profit = window.profit;
    view.num_losses = window.num_losses;
    view.num_cons_losses = window.num_cons_losses;
    view.martingale_steps = window.martingale_steps;
    view.current_balance = number(window.current_balance);
    return view;
}

void store_direction_view(TradingLoopWindow& window) {
    const DirectionWindow& view = window.direction;
    window.trade_amount = to_float(view.trade_amount);
    window.profit = to_float(view.profit).value_or(0.0);
    window.num_losses = view.num_losses;
    window.num_cons_losses = view.num_cons_losses;
    window.martingale_steps = view.martingale_steps;
}

}  // namespace varnix
