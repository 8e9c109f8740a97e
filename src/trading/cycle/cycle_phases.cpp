// The phases of one submission attempt after the click: the projected outcomes, the wait to expiry
// (with the in-trade sampling and the held-back placement events), the result, the resync and the
// stop-or-continue decision.
#include <algorithm>
#include <chrono>
#include <thread>

#include "analysis/directionpick/market_meter.hpp"
#include "foundation/prescribed_pause.hpp"
#include "foundation/time_text.hpp"
#include "foundation/values.hpp"
#include "trading/cycle/balance_evidence.hpp"
#include "trading/cycle/next_direction.hpp"
#include "trading/cycle/outcome_precomputation.hpp"
#include "trading/cycle/settlement_support.hpp"
#include "trading/cycle/trade_cycle_steps.hpp"
#include "trading/session/integrity_values.hpp"
#include "trading/session/submitted_trade_identity.hpp"
#include "trading/session/trade_integrity.hpp"
#include "trading/tradeworks/price_sampler.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

// Used twice: as the sampler's interval in its final window and as the longest single sleep while
// waiting out an order without samples.
constexpr double FINAL_POLL_INTERVAL_SECONDS = 0.05;
constexpr double SAMPLE_INTERVAL_SECONDS = 1.0;
constexpr double FINAL_WINDOW_SECONDS = 0.7;


using settlement_support::log_event;

// A negative duration becomes zero, so callers may pass a difference that has already run out. An
// injected sleep takes the place of the real one.
void sleep_on_worker(TradingLoopWindow& window, double seconds) {
    seconds = std::max(0.0, seconds);
    if (window.clock.sleep) {
        window.clock.sleep(seconds);
    } else {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
}

// What was recorded at submission wins over the fallback, which can be null itself.
Json submitted_or(const SettlementCycle& cycle, std::string_view key, const Json& fallback) {
    const Json value = submitted_value(cycle, key);
    return value.is_null() ? fallback : value;
}

// Prefers the seconds recorded at placement, then the period table, and falls back to 3.0 seconds
// when neither gives a number.
double trade_duration(const TradingLoopWindow& window, const SettlementCycle& cycle) {
    if (const auto seconds = to_float(submitted_value(cycle, "placement_duration_seconds"))) return *seconds;
    return period_seconds(window, submitted_value(cycle, "placement_time_period")).value_or(3.0);
}

// The submitted identity comes first; the configuration from before the order is only a
// substitute, and the result is null when that names neither an asset nor a pair.
Json expected_asset(const SettlementCycle& cycle) {
    const Json asset = submitted_value(cycle, "asset");
    if (!asset.is_null()) return asset;
    const Json before = cycle.get("active_configuration_before");
    const Json named = record_value(before, "asset");
    return named.is_null() ? record_value(before, "pair") : named;
}

// The per-sample work of the in-trade sampler: the throttled balance read and the session timeline.
void on_trade_sample(TradingLoopWindow& window, SettlementCycle& cycle, Json& sample) {
    // The balance read runs inside the sampling, so its duration is written into the sample, where
    // a gap between samples can be traced back to it.
    const double started = perf_now(window);
    observe_trade_balance_during_wait(window, cycle);
    sample["incremental_balance_read_duration_seconds"] = perf_now(window) - started;
    if (!window.loop.record_active_trade_session_observation) return;
    const Json observation = window.loop.record_active_trade_session_observation(cycle, sample);
    // A null observation also keeps the sample out of the market stability record.
    if (!observation.is_null() && window.loop.record_market_stability_sample) {
        window.loop.record_market_stability_sample(sample);
    }
}

Json sample_until_expiry(TradingLoopWindow& window, SettlementCycle& cycle, double wait, double expected_expiry) {
    PriceSamplerOptions options;
    options.duration_seconds = wait;
    options.sample_interval = SAMPLE_INTERVAL_SECONDS;
    // The final window cannot be longer than the wait: with 0.4 seconds left it is 0.4 and not
    // 0.7, and with nothing left it is 0.
    options.final_window_seconds = std::min(FINAL_WINDOW_SECONDS, wait);
    options.final_sample_interval = FINAL_POLL_INTERVAL_SECONDS;
    // The callback holds references to the window and the cycle, so it may be called only while
    // both are alive.
    options.sample_callback = [&window, &cycle](Json& sample) { on_trade_sample(window, cycle, sample); };
    options.expected_expiry_monotonic = expected_expiry;
    options.trade_id = submitted_value(cycle, "trade_id");
    options.comparison_callback = window.loop.record_price_source_comparison;
    options.expected_asset = expected_asset(cycle);
    options.cycle_index = cycle.get("cycle_index");
    return window_operation(window.loop.sample_price_and_market_meter_during_trade,
                            "sample_price_and_market_meter_during_trade")(options);
}

// Step 5: the trade window the trace covered.
void describe_trade_window(const SettlementCycle& cycle, Json& trace, double duration, double expected_expiry) {
    // A trace that is not an object is left as it is, and the phase goes on with null readings
    // from it.
    if (!trace.is_object()) return;
    trace["trade_id"] = submitted_value(cycle, "trade_id");
    trace["trade_window_time_basis"] = "local_monotonic_seconds";
    // The placed timestamp stands in when no monotonic submission time was recorded. A start that
    // is no number leaves the fields derived from it null.
    const Json start = submitted_or(cycle, "submission_monotonic_timestamp", submitted_value(cycle, "trade_placed_timestamp"));
    const auto started = to_float(start);
    trace["trade_window_started_at"] = started ? Json(*started) : Json(nullptr);
    // A known expiry is used directly; otherwise the end is the start plus the duration, for
    // example 100.0 + 30 = 130.0. That counts from the order's start, not from the start of the
    // wait phase.
    const Json known_expiry = submitted_value(cycle, "expected_expiry_monotonic");
    if (!known_expiry.is_null()) {
        trace["trade_window_expected_end_at"] = expected_expiry;
    } else {
        trace["trade_window_expected_end_at"] = started ? Json(*started + duration) : Json(nullptr);
    }
    // Clamped at zero, so sampling that began before the recorded start shows no delay instead of
    // a negative one.
    const auto sampling = to_float(record_value(trace, "sampling_started_at"));
    trace["sampling_started_after_submission_seconds"] =
        sampling && started ? Json(std::max(0.0, *sampling - *started)) : Json(nullptr);
    const auto samples = record_value(trace, "samples");
    const std::size_t count = samples.is_array() ? samples.size() : 0;
    // A reason the sampler gave itself is kept; this one is only filled in when fewer than two
    // samples came back.
    if (record_value(trace, "unusable_reason").is_null() && count < 2) {
        trace["unusable_reason"] = "only_one_readable_price_observation";
    }
}

// Steps 1 and 10: the liveness check after expiry; the report, or null without a monitor.
Json check_page_liveness(TradingLoopWindow& window, SettlementCycle& cycle) {
    // Null means that no check was made, because checks are switched off or no monitor is
    // available. It does not mean that the page was found alive.
    if (!window.platform_safety_checks_enabled || !window.loop.page_liveness_available ||
        !window.loop.page_liveness_available()) {
        return nullptr;
    }
    // The snapshot from before the submission is the wanted baseline. If it is absent, one is
    // taken now, after expiry, and compares the page only with its present state.
    Json before = cycle.get("pre_submission_page_liveness_snapshot");
    if (before.is_null() && window.placement.capture_page_liveness_snapshot) {
        before = window.placement.capture_page_liveness_snapshot();
    }
    const Json report =
        window_operation(window.loop.monitor_page_liveness_cycle, "monitor_page_liveness_cycle")(cycle, before);
    // An unrecovered page marks the cycle but does not end it; the wait phase continues and the
    // result is still looked for.
    if (record_value(report, "status") == "unrecovered") {
        mark_cycle_recovering(cycle, "page_liveness_recovery_pending_settlement", Json{{"page_liveness", report}});
    }
    return report;
}

// Step 13: the Oscillate market-meter strategy's profile; true when it applies.
bool profile_market_meter(TradingLoopWindow& window, SettlementCycle& cycle, const Json& trace) {
    // Each check that fails returns false without touching the cycle, so the caller falls back to
    // the ordinary wait.
    if (window.trade_style != "Oscillate") return false;
    if (!window.direction.operations.normalize_direction_strategy) return false;
    if (current_direction_strategy(load_direction_view(window)) != "market_meter") return false;
    const Json samples = record_value(trace, "market_meter_samples");
    Json profile;
    // Samples gathered during the trade are preferred. Only without them is the meter sampled now,
    // and that profile must bring its own direction, since none is worked out for it here.
    if (samples.is_array() && !samples.empty()) {
        profile = analyze_market_meter_samples(samples);
        if (profile.is_object()) profile["direction"] = direction_from_market_meter_profile(profile, window.direction.market_meter_history);
    } else {
        profile = window_operation(window.loop.sample_market_meter_profile_during_close_window,
                                   "sample_market_meter_profile_during_close_window")();
    }
    cycle.set("market_meter_profile", profile);
    cycle.set("market_meter_direction", record_value(profile, "direction"));
    return true;
}

// Step 15: an order whose trace holds no sample still waits out its trade window.
void wait_out_trade_window(TradingLoopWindow& window, double expected_end, double coarse_buffer) {
    // One long sleep up to the buffer, then short ones. With the end at 130.0, a buffer of 0.2 and
    // the clock at 128.0, it sleeps 1.8 seconds and then steps of at most 0.05.
    const double coarse = expected_end - coarse_buffer - loop_monotonic_now(window);
    if (coarse > 0) sleep_on_worker(window, coarse);
    // The clock is read again on each turn, so a sleep that ran long is not added up. An injected
    // clock has to advance, or this loop does not end.
    for (double left = expected_end - loop_monotonic_now(window); left > 0;
         left = expected_end - loop_monotonic_now(window)) {
        sleep_on_worker(window, std::min(FINAL_POLL_INTERVAL_SECONDS, left));
    }
}

}  // namespace

// For measuring spans only: the source depends on which clock was injected, so subtract only
// readings from this same function.
double perf_now(const TradingLoopWindow& window) {
    if (window.perf_counter) return window.perf_counter();
    if (window.clock.perf_counter) return window.clock.perf_counter();
    return monotonic_seconds();
}

// The clock for expiry times. It is kept apart from perf_now because the two can be injected
// separately and need not share a zero point.
double loop_monotonic_now(const TradingLoopWindow& window) {
    return window.clock.monotonic ? window.clock.monotonic() : monotonic_seconds();
}

void refresh_live_flags(TradingLoopWindow& window) {
    if (window.loop.refresh_live_flags) window.loop.refresh_live_flags();
}

// Reads the table, changes one key and writes it back, so the timings of other phases survive.
// Setting the same key again replaces its value.
void set_cycle_timing(SettlementCycle& cycle, std::string_view key, double seconds) {
    Json timings = cycle.get("timings");
    if (!timings.is_object()) timings = Json::object();
    timings[std::string(key)] = seconds;
    cycle.set("timings", timings);
}

// Kept in its own table, so that a key here cannot overwrite a phase timing of the same name.
void set_critical_path_timing(SettlementCycle& cycle, std::string_view key, double seconds) {
    Json timings = cycle.get("critical_path_timings");
    if (!timings.is_object()) timings = Json::object();
    timings[std::string(key)] = seconds;
    cycle.set("critical_path_timings", timings);
}

std::optional<double> period_seconds(const TradingLoopWindow& window, const Json& period) {
    return period_table_seconds(window.time_periods, period);
}

// The configuration put on the cycle is that of the submitted order, not the window's current one,
// which a later sync may change. Only the payout has a fallback, the value noted at placement.
SettlementCycle& precompute_outcome_branches_phase(TradingLoopWindow& window, SettlementCycle& cycle) {
    const double started = perf_now(window);
    cycle.set("phase", "precompute_outcomes");
    cycle.set("precomputed_config",
              Json{{"trade_percent", submitted_or(cycle, "payout_percentage", cycle.get("placement_trade_percent"))},
                   {"time_period", submitted_value(cycle, "placement_time_period")}});
    cycle.set("precomputed_outcomes", precompute_trade_outcomes(window, cycle));
    set_cycle_timing(cycle, "precompute_time", perf_now(window) - started);
    return cycle;
}

// Stays in this phase until the trade window has passed, then opens the settlement part of the
// cycle. The steps after the sampling depend on their order, since later ones read what earlier
// ones put on the cycle.
SettlementCycle& wait_for_close_window_phase(TradingLoopWindow& window, SettlementCycle& cycle) {
    const double started = perf_now(window);
    // Pauses inside the wait to expiry are part of `wait_time`, not counted again as prescribed.
    const double prescribed_before = window.prescribed_wait_seconds;
    const double pauses_before = prescribed_pause_tally();
    const double phase_start = loop_monotonic_now(window);
    cycle.set("phase", "wait_for_close_window");

    const double duration = trade_duration(window, cycle);
    // A tenth of the duration, held between 0.05 and 0.2 seconds: 30 seconds give 0.2, 1 second
    // gives 0.1 and 0.3 seconds give 0.05.
    const double coarse_buffer = std::min(0.2, std::max(0.05, duration / 10.0));
    const auto known_expiry = to_float(submitted_value(cycle, "expected_expiry_monotonic"));
    // A known expiry takes off the time already spent since the order: with the phase starting at
    // 101.5 and expiry at 130.0 the wait is 28.5. An expiry already past gives 0, and without one
    // the full duration runs from now.
    const double wait = known_expiry ? std::max(0.0, *known_expiry - phase_start) : std::max(0.0, duration);
    const double expected_end = phase_start + wait;

    Json trace = sample_until_expiry(window, cycle, wait, known_expiry.value_or(expected_end));
    describe_trade_window(cycle, trace, duration, known_expiry.value_or(expected_end));
    cycle.set("price_trace", trace);

    record_incremental_post_placement_balance(window, cycle, std::nullopt, loop_monotonic_now(window),
                                              BALANCE_TOLERANCE, true);
    cycle.set("market_condition_during_trade",
              window.loop.get_market_stability_snapshot ? window.loop.get_market_stability_snapshot() : Json(nullptr));
    cycle.set("closing_price", record_value(trace, "exit_price"));
    cycle.set("previous_closing_price",
              window.previous_trade_close_price ? Json(*window.previous_trade_close_price) : Json(nullptr));

    cycle.set("lifecycle_phase", LIFECYCLE_POST_EXPIRY_SETTLEMENT);
    // Must be set before the held-back events are flushed, because each of them is stamped with
    // this value.
    cycle.set("post_expiry_started_monotonic", loop_monotonic_now(window));
    cycle.set("expected_expiry_reached_at", integrity_now());
    flush_deferred_post_submission_events(window, cycle);

    const Json liveness = check_page_liveness(window, cycle);
    // Placed before the event below, so that the event reports the balance fields as they stand
    // after this read.
    observe_trade_balance_during_wait(window, cycle);
    log_event(window, "expected_expiry_reached", "wait_for_close_window",
              Json{{"trade_id", submitted_value(cycle, "trade_id")},
                   {"placement_deduction_observed", cycle.get("placement_deduction_observed")},
                   {"latest_valid_balance", cycle.get("latest_valid_balance")},
                   {"page_liveness", liveness}});

    const Json samples = record_value(trace, "samples");
    // The profile call comes first so that it runs even when the trace has samples. The extra wait
    // is needed only if the strategy does not apply and the trace is empty.
    if (!profile_market_meter(window, cycle, trace) && !(samples.is_array() && !samples.empty())) {
        wait_out_trade_window(window, expected_end, coarse_buffer);
    }
    // Puts both counters back to their values at the phase's start, which drops whatever pauses
    // were added during it; that time is already in wait_time.
    window.prescribed_wait_seconds = prescribed_before;
    prescribed_pause_tally() = pauses_before;
    set_cycle_timing(cycle, "wait_time", perf_now(window) - started);
    return cycle;
}

// Logs the events held back during the trade, in their stored order, and returns the seconds it
// took. Returns 0.0 when there is nothing to flush.
double flush_deferred_post_submission_events(TradingLoopWindow& window, SettlementCycle& cycle) {
    if (!cycle.contains("deferred_post_submission_events")) return 0.0;
    // Popped rather than read, so a second call finds nothing and no event is logged twice.
    const Json events = cycle.pop("deferred_post_submission_events");
    if (!events.is_array()) return 0.0;
    const double started = perf_now(window);
    const Json post_expiry = cycle.get("post_expiry_started_monotonic");
    for (const Json& event : events) {
        // A malformed entry is passed over, so that it does not keep the remaining events from
        // being logged.
        if (!event.is_object()) continue;
        Json data = record_value(event, "data");
        if (!data.is_object()) data = Json::object();
        data["deferred_until_post_expiry"] = true;
        data["post_expiry_started_monotonic"] = post_expiry;
        const Json type = record_value(event, "event_type");
        const Json phase = record_value(event, "phase");
        // An event without a usable type still gets logged, under a general name.
        log_event(window, type.is_string() ? type.get_ref<const std::string&>() : "trade_submission_event",
                  phase.is_string() ? phase.get_ref<const std::string&>() : "", data);
    }
    const double spent = perf_now(window) - started;
    set_critical_path_timing(cycle, "deferred_operational_logging_seconds", spent);
    return spent;
}

// Collects the evidence first and turns to recovery only if that gave no verified outcome. The
// caller has to look at the action afterwards, since a pause returns early.
SettlementCycle& resolve_trade_result_phase(TradingLoopWindow& window, SettlementCycle& cycle) {
    const double started = perf_now(window);
    cycle.set("phase", "resolve_result");
    window_operation(window.loop.collect_trade_settlement_evidence, "collect_trade_settlement_evidence")(cycle);
    record_submission_acceptance(window, cycle);
    // Written before the early return, so a paused cycle has its timing too. The time spent in a
    // recovery below is not part of it.
    set_cycle_timing(cycle, "resolve_result_time", perf_now(window) - started);
    if (cycle.get("action") == "pause") return cycle;
    // Both are required: an outcome that is known but not verified goes to recovery just like a
    // missing one.
    if (cycle.get("outcome").is_null() || !truthy(cycle.get("result_verified"))) {
        // The reason is logged before the recovery, which may change the fields that explain it.
        if (window.loop.log_trade_result_recovery_reason) window.loop.log_trade_result_recovery_reason(cycle);
        window_operation(window.loop.recover_trade_result_before_state_update,
                         "recover_trade_result_before_state_update")(cycle);
    }
    cycle.set("market_condition_post_trade",
              window.loop.get_market_stability_snapshot ? window.loop.get_market_stability_snapshot() : Json(nullptr));
    return cycle;
}

// Brings the window in line with the page for the next order. A failed sync does not raise an
// error; it turns the cycle into a skip with a delay before the next try.
SettlementCycle& sync_broker_configuration_phase(TradingLoopWindow& window, SettlementCycle& cycle) {
    const double started = perf_now(window);
    cycle.set("phase", "sync_broker_config");
    const auto amount = [](const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); };
    // Copied before the sync, which overwrites the payout and the period and may reprice the
    // stake; afterwards the old values would be gone from the window.
    const Json previous{{"trade_percent", window.trade_percent},
                        {"time_period", window.time_period ? Json(*window.time_period) : Json(nullptr)},
                        {"trade_amount", amount(window.trade_amount)}};
    if (!sync_trade_configuration_with_retries(window, TRADING_LOOP_PHASE, CONFIGURATION_SYNC_ATTEMPTS,
                                               CONFIGURATION_SYNC_READY_SECONDS, &cycle)) {
        refuse_failed_configuration_sync(window, TRADING_LOOP_PHASE);
        // Returns without setting the next payout and period, so that the cycle does not present
        // unconfirmed values as the next order's.
        cycle.set("action", "skip");
        cycle.set("skip_reason", "trade_configuration_recovery_pending");
        cycle.set("entry_gate_retry_delay_seconds", window.trade_recovery_poll_interval_seconds);
        set_cycle_timing(cycle, "sync_broker_config_time", perf_now(window) - started);
        return cycle;
    }
    cycle.set("next_trade_percent", window.trade_percent);
    cycle.set("next_time_period", window.time_period ? Json(*window.time_period) : Json(nullptr));
    const Json change = window._last_configuration_sync_change;
    if (!change.is_null()) {
        cycle.set("configuration_change", change);
        // Every successful sync leaves a change record, so its own flag decides whether the event
        // is logged. A changed payout or a changed period is enough.
        if (truthy(record_value(change, "changed"))) {
            const Json current{{"trade_percent", window.trade_percent},
                               {"time_period", window.time_period ? Json(*window.time_period) : Json(nullptr)},
                               {"trade_amount", amount(window.trade_amount)}};
            log_event(window, "broker_configuration_changed", "sync_broker_config",
                      Json{{"trade_id", submitted_value(cycle, "trade_id")},
                           {"previous", previous},
                           {"current", current},
                           {"impact", change}},
                      "WARNING");
        }
    }
    set_cycle_timing(cycle, "sync_broker_config_time", perf_now(window) - started);
    return cycle;
}

// The checks run in order of precedence: a pause for reconciliation, an unresolved balance, the
// balance chain, and only then the stop conditions. An early return therefore leaves the stop
// conditions unjudged.
SettlementCycle& evaluate_trade_cycle_completion(TradingLoopWindow& window, SettlementCycle& cycle) {
    const double started = perf_now(window);
    // Every return goes through here, after the action has been set, so the cycle kept on the
    // window holds both the decision and its timing.
    const auto finish = [&]() -> SettlementCycle& {
        set_cycle_timing(cycle, "stop_or_continue_time", perf_now(window) - started);
        window._last_evaluated_cycle = cycle;
        return cycle;
    };
    cycle.set("phase", "stop_or_continue");
    // Reset first, so that a value from an earlier evaluation of the same cycle cannot end the
    // session.
    cycle.set("should_stop", false);
    if (cycle.get("trade_integrity_state") == "paused_for_trade_reconciliation") {
        cycle.set("action", "pause");
        return finish();
    }
    if (is_unresolved_broker_balance_reconciliation_state(cycle.get("broker_balance_reconciliation"))) {
        // The flag and the cycle are set together, so that whoever sees the pending flag also
        // finds the order it belongs to.
        window.is_balance_reconciliation_pending = true;
        window.pending_broker_settlement_cycle = cycle;
        cycle.set("action", "reconcile");
        return finish();
    }
    // Only a verified result whose chain has not moved on needs work here. The branches either
    // carry the chain forward, ask for reconciliation or invalidate it.
    if (truthy(cycle.get("result_verified")) && !truthy(cycle.get("balance_chain_advanced"))) {
        if (truthy(cycle.get("chain_endpoint_reestablishment_required"))) {
            // If the chain cannot be set up again, the cycle goes to reconcile before any stop
            // condition is looked at.
            if (!reestablish_trusted_balance_chain_after_refresh(window, cycle)) {
                cycle.set("action", "reconcile");
                return finish();
            }
            cycle.set("balance_chain_advanced", true);
        } else if (preserve_previous_reconciled_trade_identity(window, cycle)) {
            cycle.set("balance_chain_advanced", true);
        } else {
            // Settled without a trusted final balance: the chain still ends at this order's own
            // B0, which the next order must not inherit.
            invalidate_trusted_balance_chain(window, "settled_without_trusted_final_balance", &cycle);
        }
    }
    const Json state = cycle.get("selected_outcome_state");
    // Refreshed right before the stop checks, because a Stop from the UI thread may have arrived
    // during the steps above.
    refresh_live_flags(window);
    if (state.is_object()) {
        // A missing flag is stored as false, so later readers find a plain value instead of null.
        cycle.set("target_profit_reached", record_value(state, "target_profit_reached").is_null()
                                               ? Json(false)
                                               : record_value(state, "target_profit_reached"));
        cycle.set("insufficient_balance", record_value(state, "insufficient_balance").is_null()
                                              ? Json(false)
                                              : record_value(state, "insufficient_balance"));
        cycle.set("stop_reason", record_value(state, "stop_reason"));
        if (truthy(record_value(state, "should_stop"))) {
            // The stop is applied to the direction view, so the view has to be stored back
            // afterwards for the window to take it over.
            apply_precomputed_stop_condition(load_direction_view(window), state);
            store_direction_view(window);
            cycle.set("action", "break");
            cycle.set("should_stop", true);
        } else if (window.is_stopped || !window.is_running) {
            cycle.set("action", "break");
            cycle.set("should_stop", true);
        }
    } else if (window.loop.check_trade_status && window.loop.check_trade_status()) {
        cycle.set("action", "break");
        cycle.set("should_stop", true);
    }
    return finish();
}

}  // namespace varnix
