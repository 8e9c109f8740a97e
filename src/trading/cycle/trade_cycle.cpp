// One trade cycle: the entry gate, the placement with its cycle record, each submission attempt
// up to its result, the accounting, the stop check and the stop-or-continue decision.
#include <chrono>
#include <exception>
#include <string>

#include "foundation/prescribed_pause.hpp"
#include "foundation/values.hpp"
#include "trading/cycle/entry_gate_phase.hpp"
#include "trading/cycle/trade_cycle_steps.hpp"
#include "trading/cycle/trading_loop_window.hpp"
#include "trading/session/integrity_values.hpp"
#include "trading/session/outcome_application.hpp"
#include "trading/session/submitted_trade_identity.hpp"
#include "trading/session/trade_integrity.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

// An unset amount becomes null, not 0, so a record can tell an unknown balance from an empty one.
Json number_or_null(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }
Json text_or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// Only the exact action "continue" lets the cycle go on; "skip", "break", "pause" and
// "retry_submission" all end the current run of steps.
bool continues(const SettlementCycle& cycle) { return cycle.get("action") == "continue"; }

// The record's total time, its share of prescribed pauses and its timing line: every early return
// of the cycle ends this way.
SettlementCycle& close_cycle(TradingLoopWindow& window, SettlementCycle& cycle, double started) {
    // Both timings are set before the log call below, which is handed the same record.
    set_cycle_timing(cycle, "total_loop_time", perf_now(window) - started);
    // Both counters run on across cycles, so the marks taken at the start of execute_trade_cycle
    // are subtracted. With the window's waits going from 40 to 52 and the pause tally from 5 to 8,
    // the result is 52 - 40 + 8 - 5 = 15.
    set_cycle_timing(cycle, "prescribed_wait_time",
                     window.prescribed_wait_seconds - window._cycle_prescribed_wait_start +
                         prescribed_pause_tally() - window._cycle_prescribed_pause_start);
    window_operation(window.loop.log_trade_cycle_timings, "log_trade_cycle_timings")(cycle);
    return cycle;
}

// Builds the short record of an order turned away before initial_cycle_record runs. It holds only
// the caller's keys and place_time, so readers of such a record find no trade id, stake or
// settlement sections.
SettlementCycle refusal(TradingLoopWindow& window, double started, Json record) {
    record["timings"] = Json{{"place_time", perf_now(window) - started}};
    return SettlementCycle(record);
}

// Takes the progression counters as they stand at the first attempt. A retry copies this section
// from the earlier attempt, so it keeps describing the original decision even if the window's
// values have changed since.
Json submission_intent(const TradingLoopWindow& window, const std::string& decided_at) {
    return Json{{"direction", window.trade_type},
                {"stake", number_or_null(window.trade_amount)},
                {"decision_recorded_at", decided_at},
                {"progression", Json{{"martingale_steps", window.martingale_steps},
                                     {"num_losses", window.num_losses},
                                     {"num_cons_losses", window.num_cons_losses},
                                     {"total_loss", window.total_loss},
                                     {"total_profit", window.total_profit},
                                     {"current_balance", number_or_null(window.current_balance)}}}};
}

// The initial content of an attempt's record.
Json initial_cycle_record(TradingLoopWindow& window, SettlementCycle* retry_of, const Json& adjustment) {
    const std::string decided_at = integrity_now();
    const double decided = perf_now(window);
    const Json market = window.placement.current_market_condition ? window.placement.current_market_condition()
                                                                   : Json(nullptr);
    const Json session = text_or_null(window.trade_session_id);
    // Session "S" at cycle index 7 gives "S:7". Without a session the logical id is null, and so
    // is the trade id built from it.
    const Json logical = window.trade_session_id
                             ? Json(*window.trade_session_id + ":" + std::to_string(window.trade_cycle_index))
                             : Json(nullptr);
    // The first attempt uses the logical id unchanged; a retry adds its number, so the attempt
    // after number 1 of "S:7" becomes "S:7:attempt:2". An earlier attempt number that cannot be
    // read counts as 1.
    const std::int64_t attempt = retry_of ? to_int(retry_of->get("submission_attempt")).value_or(1) + 1 : 1;
    Json trade_id = logical;
    if (attempt > 1 && logical.is_string()) trade_id = logical.get<std::string>() + ":attempt:" + std::to_string(attempt);
    const Json period = text_or_null(window.time_period);
    const Json amount = number_or_null(window.trade_amount);

    Json record = window.loop.runtime_context ? window.loop.runtime_context() : Json::object();
    // The update overwrites, so a key set here wins over the same key from the runtime context.
    // The placement duration falls back to 3.0 when the period gives no number of seconds.
    record.update(Json{
        {"trade_session_id", session},
        {"cycle_index", window.trade_cycle_index},
        {"action", "continue"},
        {"phase", "place_trade"},
        {"logical_trade_id", logical},
        {"trade_id", trade_id},
        {"submission_attempt", attempt},
        {"submission_attempt_limit", MAX_SUBMISSION_ATTEMPTS},
        {"previous_submission_attempt_id", retry_of ? submitted_value(*retry_of, "trade_id") : Json(nullptr)},
        {"submission_intent", retry_of ? retry_of->get("submission_intent") : submission_intent(window, decided_at)},
        {"trade_decision_timestamp", decided},
        {"trade_decision_recorded_at", decided_at},
        {"trade_placed_timestamp", nullptr},
        {"trade_placed_recorded_at", nullptr},
        {"submission_monotonic_timestamp", nullptr},
        {"expected_expiry_monotonic", nullptr},
        {"expected_expiry_recorded_at", nullptr},
        {"lifecycle_phase", "PRE_SUBMISSION"},
        {"settlement_freshness", Json{{"epoch", 0},
                                      {"latest_proven_live_monotonic", nullptr},
                                      {"post_expiry_confirmed", false},
                                      {"current_epoch_stale", false},
                                      {"balance_epoch", nullptr},
                                      {"balance_observed_monotonic", nullptr},
                                      {"balance_freshness_provenance", nullptr},
                                      {"balance_evidence_invalidated", false},
                                      {"balance_source_generation", 0},
                                      {"balance_source_reacquired_at", nullptr}}},
        {"market_condition_pre_entry", market},
        {"market_condition_during_trade", nullptr},
        {"market_condition_post_trade", nullptr},
        {"placed_amount", amount},
        {"direction", window.trade_type},
        {"placement_trade_percent", window.trade_percent},
        {"placement_time_period", period},
        {"placement_duration_seconds", period_seconds(window, period).value_or(3.0)},
    });
    // The remaining keys are created up front with null or a starting state, so later phases and
    // the journal find them present. The ordered JSON type keeps insertion order, so moving these
    // assignments moves new keys in the written record.
    for (const char* key : {"history_baseline", "history_baseline_source", "trade_evidence_snapshot",
                            "active_configuration_before", "active_configuration_after"}) {
        record[key] = nullptr;
    }
    record["balance_evidence_state"] = "PENDING";
    record["submission_state"] = "PENDING";
    record["trade_integrity"] = Json{{"state", "not_checked"}};
    record["trade_integrity_state"] = "not_checked";
    record["trade_integrity_reason"] = nullptr;
    record["settlement_controller"] =
        Json{{"state", "created"}, {"attempts", 0}, {"last_checked_at", nullptr}, {"last_evidence", nullptr}};
    for (const char* key : {"trade_result", "payout", "profit", "trade_result_payout", "trade_result_profit",
                            "pre_trade_balance"}) {
        record[key] = nullptr;
    }
    record["pre_trade_balance_status"] = "not_checked";
    record["post_placement_balance_status"] = "not_checked";
    record["placement_deduction_observed"] = false;
    record["placement_deduction_observed_at"] = nullptr;
    for (const char* key :
         {"latest_valid_balance", "latest_valid_balance_at", "expected_post_placement_balance",
          "actual_post_placement_balance", "expected_loss_balance", "expected_draw_balance", "expected_win_balance",
          "actual_final_balance", "last_balance_read", "last_balance_read_at", "last_balance_read_status",
          "reconciliation_wait_reason", "outcome"}) {
        record[key] = nullptr;
    }
    record["balance_observations"] = Json::array();
    record["balance_reconciliation_observations"] = Json::array();
    record["final_reconciliation_state"] = "pending";
    // The values for the next order start as copies of this order's own, so they repeat it until a
    // later step changes them.
    record["next_amount"] = amount;
    record["next_direction"] = window.trade_type;
    record["next_trade_percent"] = window.trade_percent;
    record["next_time_period"] = period;
    record["result_source"] = nullptr;
    record["result_verification"] = nullptr;
    record["result_verified"] = false;
    for (const char* key : {"market_meter_direction", "market_meter_profile", "price_trace", "price_trace_outcome",
                            "trading_view_status", "precomputed_config", "precomputed_outcomes",
                            "selected_outcome_state"}) {
        record[key] = nullptr;
    }
    // On a retry the adjustment is null, so the record says no target-aware stake was applied and
    // gives no original amount.
    record["target_aware_stake_applied"] = adjustment.is_object();
    record["target_aware_original_amount"] = adjustment.is_object() ? record_value(adjustment, "original_amount")
                                                                    : Json(nullptr);
    record["timings"] = Json::object();
    return record;
}

// Step 5: the click, with the window's marks set around it whatever happens.
void place_the_order(TradingLoopWindow& window, SettlementCycle& cycle) {
    window._trade_amount_prepared = true;
    window._active_balance_lifecycle = cycle;
    // Cleared before the press so that the fallback at the end of this function cannot copy the
    // previous order's times into this record.
    window._last_trade_placed_timestamp.reset();
    window._last_trade_placed_recorded_at.reset();
    // Shared by the normal path and both exception paths, since the window must not go on pointing
    // at this cycle as the active one after the press is over.
    const auto release = [&window] {
        window._trade_amount_prepared = false;
        window._active_balance_lifecycle.reset();
    };
    bool placed = false;
    try {
        placed = place_trade(window);
    } catch (...) {
        // Held before the inner try, because the pause may throw as well and the first failure is
        // the one to pass on when the pause succeeds.
        const std::exception_ptr failure = std::current_exception();
        try {
            // Once the click was requested, an order may exist at the broker although place_trade
            // threw, so trading pauses for reconciliation. A failure before the click needs no
            // pause and is simply thrown on.
            if (truthy(record_value(cycle.get("click_evidence"), "requested"))) {
                window_operation(window.placement.pause_trade_reconciliation, "pause_trade_reconciliation")(
                    cycle, "submission_click_exception");
            }
        } catch (...) {
            // A failure of the pause itself leaves from here and replaces the original exception;
            // the marks are cleared first on this path too.
            release();
            throw;
        }
        release();
        std::rethrow_exception(failure);
    }
    release();
    if (!placed) {
        if (window.placement.press_dropped) window.placement.press_dropped(&cycle);
        const Json action = cycle.get("action");
        // The record starts at "continue", so a press that fails without choosing an action
        // becomes "skip". A "pause" or "break" set during placement is kept.
        if (action != "skip" && action != "break" && action != "pause") cycle.set("action", "skip");
        if (cycle.get("action") == "skip") {
            if (!cycle.contains("skip_reason") || cycle.get("skip_reason").is_null()) {
                cycle.set("skip_reason", "pre_trade_evidence_unavailable");
            }
            // Only a skip gets a retry delay. A null skip reason is filled in above, whereas a
            // delay key that exists is left alone whatever its value.
            if (!cycle.contains("entry_gate_retry_delay_seconds")) {
                cycle.set("entry_gate_retry_delay_seconds", window.connection_health_check_interval_seconds);
            }
        }
        return;
    }
    cycle.set("trading_view_status", window._last_trading_view_status);
    // When the projection reports false, the placed times come from the window's marks. Those were
    // reset before the press, so they stay null unless the press set them.
    if (!project_submitted_trade(cycle)) {
        cycle.set("trade_placed_timestamp", number_or_null(window._last_trade_placed_timestamp));
        cycle.set("trade_placed_recorded_at", text_or_null(window._last_trade_placed_recorded_at));
    }
}

// Without an explicit phase the record's current one is logged. Callers name the phase when the
// record has already moved past it, and a phase that is not a string is logged as an empty name.
void log_phase(TradingLoopWindow& window, const SettlementCycle& cycle, const Json& phase = nullptr,
               bool deferred = false) {
    Json data{{"cycle_index", cycle.get("cycle_index")}};
    if (deferred) data["deferred_until_post_expiry"] = true;
    const Json shown = phase.is_null() ? cycle.get("phase") : phase;
    window_operation(window.loop.log_trade_cycle_event, "log_trade_cycle_event")(
        "trade_cycle_phase_completed", cycle, shown.is_string() ? shown.get_ref<const std::string&>() : std::string(),
        data, "INFO");
}

// Step 2 of an attempt: the durable "trade_submitted" record before the wait. The copy is the
// record's plain snapshot: the journal reads it once and no settlement record is built for it.
void journal_submission(TradingLoopWindow& window, SettlementCycle& cycle) {
    Json copy = cycle.snapshot();
    copy["cycle_index"] = window.trade_cycle_index;
    copy["journal_event"] = "trade_submitted";
    const Json added =
        window_operation(window.loop.write_trade_journal_record, "write_trade_journal_record")(copy, true);
    // The journal works on a snapshot, so its timings have to be carried back by hand. The merge
    // order settles shared keys: the record's own timings first, then those the write returned,
    // then those in the copy, which win.
    Json timings = cycle.get("critical_path_timings");
    if (!timings.is_object()) timings = Json::object();
    if (added.is_object()) timings.update(added);
    if (const auto copied = copy.find("critical_path_timings"); copied != copy.end() && copied->is_object()) {
        timings.update(*copied);
    }
    cycle.set("critical_path_timings", timings);
}

}  // namespace

// The checks run in a fixed order and the first that fails names the reason; no full record is
// built and no order is pressed until all have passed. A retry goes through the same checks as a
// first attempt, so it can be refused as well.
SettlementCycle place_trade_phase(TradingLoopWindow& window, SettlementCycle* retry_of) {
    const double started = perf_now(window);
    // This runs ahead of the checks, so passive observation is suspended even when the order is
    // then refused, and nothing in this function resumes it.
    if (window.placement.suspend_passive_market_observation) {
        window.placement.suspend_passive_market_observation("trade_placement");
    }
    if (has_unresolved_trade_reconciliation(window)) {
        // The action is "pause" and no retry delay is given, unlike the skips below: an earlier
        // order's unresolved reconciliation has to be settled before another order is placed.
        return refusal(window, started,
                       Json{{"action", "pause"},
                            {"phase", "trade_reconciliation_pause"},
                            {"skip_reason", "unresolved_trade_reconciliation_pending"}});
    }
    if (!window_operation(window.loop.wait_for_connection_stability_before_new_trade,
                          "wait_for_connection_stability_before_new_trade")()) {
        // The flags are read again after the wait to tell a stop, which breaks the loop, from a
        // connection that is merely unstable, which skips and tries later.
        refresh_live_flags(window);
        return refusal(window, started,
                       Json{{"action", window.is_stopped ? "break" : "skip"},
                            {"phase", "connection_stability_pause"},
                            {"skip_reason", "connection_stability_pause"},
                            {"entry_gate_retry_delay_seconds", window.connection_health_check_interval_seconds}});
    }
    // A successful wait can also take time, and a stop may have arrived during it, so the check
    // below needs fresh flags.
    refresh_live_flags(window);
    if (window._stop_trading_requested || window.is_stopped || !window.is_running) {
        return refusal(window, started,
                       Json{{"action", "break"},
                            {"phase", "trade_stop"},
                            {"stop_reason", "interrupted"},
                            {"skip_reason", "canonical_stop_before_submission"}});
    }
    // New orders were held while this order was being chosen: by the user's pause, or by the
    // close question, which waits for the answer. The record names the one that held it.
    if (window.loop.orders_held && window.loop.orders_held()) {
        // A pause may have been set since the last reading. If neither pause flag is on after the
        // refresh, the hold is attributed to the close question.
        refresh_live_flags(window);
        const bool paused = window.is_paused || window.is_hold_pause;
        return refusal(window, started,
                       Json{{"action", "skip"},
                            {"phase", paused ? "trade_hold_pause" : "application_close_question"},
                            {"skip_reason", paused ? "trading_paused_before_submission" : "application_close_question_open"},
                            {"entry_gate_retry_delay_seconds", 0.25}});
    }
    // An order is pressed only when its records can reach the journal.
    if (window.loop.journal_takes_writes && !window.loop.journal_takes_writes()) {
        // An unbound journal check counts as writable, just as an unbound orders_held counts as
        // not holding. The retry delay here is 2.0 seconds against 0.25 for a held order.
        return refusal(window, started,
                       Json{{"action", "skip"},
                            {"phase", "trade_journal_halt"},
                            {"skip_reason", "trade_journal_unwritable"},
                            {"entry_gate_retry_delay_seconds", 2.0}});
    }
    // This comes before the record is built because the record reads the window's amount for the
    // intent, the placed amount and the next amount. A retry skips it, so a stake already adjusted
    // for the first attempt is not adjusted again.
    const Json adjustment = retry_of ? Json(nullptr) : prepare_trade_amount_for_placement(window);
    SettlementCycle cycle(initial_cycle_record(window, retry_of, adjustment));
    place_the_order(window, cycle);
    set_cycle_timing(cycle, "place_time", perf_now(window) - started);
    return cycle;
}

// Works on the caller's record and returns that same reference. Each step reports through the
// record's action, and every exit with an action other than "continue" closes the cycle first;
// execute_trade_cycle relies on that.
SettlementCycle& observe_submission_attempt(TradingLoopWindow& window, SettlementCycle& cycle, double cycle_start) {
    // A refused or skipped placement ends here, so no "trade_submitted" entry is written for it.
    if (!continues(cycle)) return close_cycle(window, cycle, cycle_start);
    journal_submission(window, cycle);
    refuse_order_off_demo_page(window, cycle);
    precompute_outcome_branches_phase(window, cycle);
    if (!continues(cycle)) return close_cycle(window, cycle, cycle_start);
    wait_for_close_window_phase(window, cycle);

    // The placement and precompute events are written only after the wait for the close, with the
    // deferred mark, so that logging takes no time between the press and the wait. Both phases are
    // named because the record has moved on by now, and the time the three events take is recorded
    // as a timing of its own.
    const double logging_started = perf_now(window);
    log_phase(window, cycle, "place_trade", true);
    log_phase(window, cycle, "precompute_outcomes", true);
    log_phase(window, cycle);
    set_critical_path_timing(cycle, "post_expiry_phase_logging_seconds", perf_now(window) - logging_started);
    if (!continues(cycle)) return close_cycle(window, cycle, cycle_start);

    resolve_trade_result_phase(window, cycle);
    log_phase(window, cycle);
    // An action of "retry_submission" also closes here, so each attempt gets its own timing line.
    // All attempts share one start: if the cycle began at 100 and the attempts close at 170 and
    // 240, their totals are 70 and 140.
    if (!continues(cycle)) close_cycle(window, cycle, cycle_start);
    return cycle;
}

// Repeats the observation for each replacement attempt and returns the last one. The earlier
// attempts keep their own records and ids.
SettlementCycle resolve_submission_attempts(TradingLoopWindow& window, SettlementCycle cycle, double cycle_start) {
    observe_submission_attempt(window, cycle, cycle_start);
    while (cycle.get("action") == "retry_submission") {
        SettlementCycle next = retry_unplaced_submission(window, cycle);
        // Getting the same record back means no new attempt was made. Without the break, its
        // action would still be "retry_submission" and the loop would never end.
        if (next.is(cycle)) break;
        cycle = next;
        observe_submission_attempt(window, cycle, cycle_start);
    }
    return cycle;
}

SettlementCycle execute_trade_cycle(TradingLoopWindow& window) {
    const double started = perf_now(window);
    // The marks are taken before the entry gate so that waits inside the gate count towards this
    // cycle's prescribed time.
    window._cycle_prescribed_wait_start = window.prescribed_wait_seconds;
    window._cycle_prescribed_pause_start = prescribed_pause_tally();
    // The gate works on a view loaded from the window. Storing the view back before the action is
    // checked keeps the gate's changes even when entry is refused.
    SettlementCycle gate(entry_gate_phase(load_direction_view(window)));
    store_direction_view(window);
    // Set before logging, because log_phase takes the cycle index from the record.
    gate.set("cycle_index", window.trade_cycle_index);
    log_phase(window, gate);
    if (!continues(gate)) return close_cycle(window, gate, started);

    SettlementCycle cycle = place_trade_phase(window);
    cycle = resolve_submission_attempts(window, cycle, started);
    // No close_cycle here: observe_submission_attempt has already closed a cycle that does not
    // continue, and closing it again would write its timing line twice.
    if (!continues(cycle)) return cycle;

    // The accounting comes before the stop check, so a stop that arrived while the order was open
    // does not keep its result out of the window's totals.
    update_internal_state_phase(window, cycle);
    log_phase(window, cycle);
    if (!continues(cycle)) return close_cycle(window, cycle, started);

    // From here on the order is settled, so a stop only changes how the cycle ends: the action
    // becomes "break" and the stop-or-continue decision is not evaluated.
    refresh_live_flags(window);
    if (window._stop_trading_requested || window.is_stopped || !window.is_running) {
        cycle.set("action", "break");
        cycle.set("stop_reason", "interrupted");
        return close_cycle(window, cycle, started);
    }
    // The configuration resync, which may ask the user, runs in the loop once this record is
    // journalled: nothing waits while a settled order is in memory only.
    evaluate_trade_cycle_completion(window, cycle);
    log_phase(window, cycle);
    // Reached whatever the decision was, so a cycle that continues gets its total time and timing
    // line as well.
    return close_cycle(window, cycle, started);
}

}  // namespace varnix
