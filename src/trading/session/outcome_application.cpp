/*
 * Books a settled trade on the money window and writes the resulting figures back to its
 * settlement cycle. The phase function first turns away cycles that are already booked, paused or
 * unresolved. It then takes one of two paths: a precomputed state for the outcome is corrected
 * with the broker's profit, checked and copied to the window, or the direct handlers work out
 * balance, stake and counters themselves. Both paths meet in the direction overrides, the whipsaw
 * guard and the closing steps. The window is the shared state, so the old stake and totals must be
 * read before a handler replaces them.
 */
#include "trading/session/outcome_application.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "foundation/app_errors.hpp"
#include "foundation/values.hpp"
#include "trading/phasebook/trade_outcome_state.hpp"
#include "trading/session/integrity_values.hpp"
#include "trading/session/submitted_trade_identity.hpp"
#include "trading/session/trade_integrity.hpp"
#include "trading/tradeworks/money.hpp"
#include "trading/tradeworks/stake_arithmetic.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Rounds to two decimals. Balances, the trade capital and a broker win profit pass through here,
// while running totals are left unrounded in this code.
double cents(double value) { return python_round(value, 2); }

std::optional<double> rate_of(const MoneyWindow& window) { return to_float(window.trade_percent); }

// Returns the operation itself when it is bound and throws std::logic_error when it is not. It
// serves the reconciliation pause, which must not be skipped silently; the other operations used
// here are passed over when unbound.
template <class Operation>
const Operation& required(const Operation& operation, const char* name) {
    if (!operation) throw std::logic_error(std::string("Trading window operation is not bound: ") + name);
    return operation;
}

void log_text(const MoneyWindow& window, std::string_view level, const std::string& text) {
    if (window.outcome.log_text) window.outcome.log_text(level, text);
}

// Formats two numbers with a pattern that must hold exactly two floating-point conversions. Text
// beyond 255 characters is cut off.
std::string printf_pair(const char* pattern, double a, double b) {
    char text[256];
    std::snprintf(text, sizeof text, pattern, a, b);
    return text;
}

void refresh_capacity(MoneyWindow& window) {
    if (window.outcome.refresh_martingale_progression_capacity) window.outcome.refresh_martingale_progression_capacity();
}

// Only marks the status as due. show_due_pause_status launches it later, so the accounting never
// waits on it.
void leave_pause_status_due(MoneyWindow& window) { window.pause_status_due = true; }

// The stake for winning back a cumulative loss at the window's current rate and martingale profit.
// It can be empty, and both callers then leave the trade amount as it was.
std::optional<double> recovery_stake(const MoneyWindow& window, double cumulative_loss) {
    return martingale_trade_amount_for_cumulative_loss(cumulative_loss, rate_of(window), window.martingale_profit);
}

// Step 7: the next direction, fixed by the loss-streak guard or moved by the overrides.
void apply_direction_overrides(MoneyWindow& window, SettlementCycle& cycle, const Json& selected) {
    const auto& ops = window.outcome;
    // An unbound guard operation counts as no guard, so the ordinary overrides below run.
    const bool guarded = ops.adaptive_loss_streak_guard_suppresses_direction_overrides &&
                         ops.adaptive_loss_streak_guard_suppresses_direction_overrides(cycle);
    if (guarded) {
        const bool oscillate = truthy(record_value(selected, "oscillate_loss_streak_guard_active"));
        cycle.set("direction_override_signal",
                  oscillate ? "oscillate_adaptive_loss_streak_guard" : "slide_adaptive_loss_streak_guard");
        if (oscillate) {
            cycle.set("price_movement_signal", "protected_loss_streak_reversal");
            // Records why the direction was chosen. trade_type already holds the next direction
            // here, because the outcome was applied to the window before this step, while
            // previous_outcome comes from the trade just settled.
            cycle.set("oscillate_price_history",
                      Json{{"trade_session_id", window.trade_session_id ? Json(*window.trade_session_id) : Json(nullptr)},
                           {"asset", window.session_market_observation_asset
                                         ? Json(*window.session_market_observation_asset)
                                         : Json(nullptr)},
                           {"previous_outcome", cycle.get("outcome")},
                           {"selected_direction", window.trade_type},
                           {"loss_streak_protection_enabled", true},
                           {"loss_streak_protection_state", "protected_reversal"},
                           {"loss_streak_protection_threshold",
                            record_value(selected, "oscillate_loss_streak_guard_threshold")},
                           {"protected_reversal_priority", true}});
        }
    } else {
        // These run one after another on the same cycle, so each sees what the one before it left
        // there. Changing the order can change which direction stands.
        if (ops.apply_market_meter_direction_override) ops.apply_market_meter_direction_override(cycle);
        if (ops.apply_price_movement_loss_draw_direction) ops.apply_price_movement_loss_draw_direction(cycle);
        if (ops.apply_closing_price_loss_draw_direction) ops.apply_closing_price_loss_draw_direction(cycle);
    }
    // Outside the branch on purpose: the loss-streak guard does not hold back this override, and
    // it runs after all the others.
    if (ops.apply_technical_confluence_direction_override) ops.apply_technical_confluence_direction_override(cycle);
}

// Does nothing unless the protection is enabled and an assessment operation is bound. The
// assessment is put on the cycle before any deferral, and the direction is deferred only for the
// Slide style with a "confirmed" state.
void apply_whipsaw_guard(MoneyWindow& window, SettlementCycle& cycle) {
    const auto& ops = window.outcome;
    if (!ops.whipsaw_protection_is_enabled || !ops.whipsaw_protection_is_enabled() || !ops.assess_whipsaw_protection) {
        return;
    }
    const Json assessment = ops.assess_whipsaw_protection(cycle.get("price_trace"));
    if (ops.apply_whipsaw_assessment_to_cycle) ops.apply_whipsaw_assessment_to_cycle(cycle, assessment);
    if (window.trade_style == "Slide" && record_value(assessment, "state") == "confirmed" &&
        ops.defer_slide_direction_until_whipsaw_release) {
        ops.defer_slide_direction_until_whipsaw_release(cycle, assessment);
    }
}

// Steps 9 to 14, after the outcome is on the window.
void finish_accounting(MoneyWindow& window, SettlementCycle& cycle) {
    // An unreadable closing price keeps the close of the earlier trade.
    if (const auto close = to_float(cycle.get("closing_price"))) window.previous_trade_close_price = *close;
    // Marks the cycle as booked in the same update that stores its figures. Because this comes
    // before the reconciliation, that operation finds both on the cycle, and a repeated phase does
    // not book the trade again if a later step throws.
    cycle.update(Json{{"profit", window.profit},
                      {"next_amount", window.trade_amount ? Json(*window.trade_amount) : Json(nullptr)},
                      {"total_profit", window.total_profit},
                      {"total_loss", window.total_loss},
                      {"next_direction", window.trade_type},
                      {"accounting_applied", true}});
    if (window.outcome.reconcile_broker_balance_after_trade) window.outcome.reconcile_broker_balance_after_trade(cycle);
    // The display function is handed to the queue, not called here, because this code runs on the
    // trading worker.
    if (window.outcome._queue_gui_task && window.outcome.update_net_gain_loss_display) {
        window.outcome._queue_gui_task(window.outcome.update_net_gain_loss_display);
    }
    // sync_active_trade_capital already refreshed the capacity, but before the new stake and
    // totals were on the window. This second refresh works from the final values, and the two
    // cycle fields below must be copied after it.
    refresh_capacity(window);
    cycle.set("martingale_progression_capacity", window.martingale_progression_capacity);
    cycle.set("session_outcome_projection", window.session_outcome_projection);
    // Comes last so that the peak is taken from the balance as it stands after the reconciliation
    // operation.
    update_peak_internal_trade_balance(window);
}

}  // namespace

bool current_disable_martingale(const MoneyWindow& window) {
    return window.outcome.read_disable_martingale ? window.outcome.read_disable_martingale() : window.disable_martingale;
}

bool show_due_pause_status(MoneyWindow& window) {
    if (!window.pause_status_due) return false;
    // Cleared before the launch, so a call made while the status is being launched finds nothing
    // due. The result is true even when no launch operation is bound.
    window.pause_status_due = false;
    if (window.outcome.launch_pause_status) window.outcome.launch_pause_status();
    return true;
}

// The refusals come first and return before the window's money, stake or counters change. Every
// return records the elapsed time; an exception leaves without it.
SettlementCycle& update_internal_state_phase(MoneyWindow& window, SettlementCycle& cycle) {
    cycle.set("phase", "update_internal_state");
    const auto started = Clock::now();
    // Adds its entry to timings that earlier phases may have stored, and replaces a value that is
    // not an object. It holds the cycle by reference, so it must not outlive this call.
    const auto record_time = [&cycle, started] {
        Json timings = cycle.get("timings", Json::object());
        if (!timings.is_object()) timings = Json::object();
        timings["update_internal_state_time"] = std::chrono::duration<double>(Clock::now() - started).count();
        cycle.set("timings", timings);
    };
    // A second call for the same cycle ends here, so the stake is not taken off or the profit
    // added twice. Only the phase and the timing are written again.
    if (truthy(cycle.get("accounting_applied"))) {
        record_time();
        return cycle;
    }
    // The cycle is already paused, so it only gets its action; the pause operation is not called a
    // second time.
    if (cycle.get("trade_integrity_state") == INTEGRITY_STATE_RECONCILIATION_PAUSED) {
        cycle.set("action", "pause");
        record_time();
        return cycle;
    }
    const Json result = cycle.get("trade_result");
    const Json outcome = record_value(result, "outcome");
    // Either flag is enough: the cycle's own or the one inside the trade result. To count as
    // unverified, both must be missing or false.
    const bool verified = truthy(cycle.get("result_verified")) || truthy(record_value(result, "verified"));
    if (!is_outcome(outcome) || !verified) {
        log_text(window, "ERROR", "Holding before state update because trade outcome is unresolved: " + python_str(result));
        required(window.outcome.pause_trade_reconciliation, "pause_trade_reconciliation")(
            cycle, "unresolved_outcome_before_state_update",
            Json{{"trade_result", result}, {"settlement_controller", cycle.get("settlement_controller")}});
        record_time();
        return cycle;
    }
    // The precomputed states are keyed by outcome name. Without an object under this outcome, the
    // direct accounting below takes over.
    const Json state = record_value(cycle.get("precomputed_outcomes"), outcome.get<std::string>());
    Json selected = nullptr;
    if (state.is_object()) {
        // The broker's figures go in before the stop conditions are projected, so that those are
        // judged on the profit really paid.
        selected = apply_broker_finance_to_precomputed_state(cycle, state, window.current_balance.value_or(0.0),
                                                             window.total_profit);
        // Must run before the state is applied: when no starting capital is set, the projection
        // falls back to trade_capital, which applying the state overwrites with the new balance.
        project_stop_conditions(window, selected);
        // The verdict is recorded on the cycle; the state is applied whatever it says.
        confirm_precomputed_result_matches_broker(window, cycle, selected);
        apply_precomputed_trade_outcome(window, selected);
        cycle.set("selected_outcome_state", selected);
    } else {
        // Read before handle_trade_status, which may replace trade_amount with the next stake. The
        // submitted amount comes first, then the window's, then 0.
        const double stake = to_float(submitted_value(cycle, "placed_amount")).value_or(window.trade_amount.value_or(0.0));
        handle_trade_status(window, result);
        // Runs after the handler because it needs the profit the handler has just set. The handler
        // in turn relies on total_loss still excluding this trade.
        std::tie(window.total_profit, window.total_loss) =
            update_profits_and_losses(result, window.profit, stake, window.total_profit, window.total_loss);
    }
    apply_direction_overrides(window, cycle, selected);
    apply_whipsaw_guard(window, cycle);
    finish_accounting(window, cycle);
    record_time();
    return cycle;
}

// Uses the cycle's profit or, when that is null, payout minus stake: a payout of 19.20 on a stake
// of 10.00 gives 9.20. A profit that is text or not finite leaves the projected state unchanged,
// as does any outcome other than a win.
Json apply_broker_finance_to_precomputed_state(const SettlementCycle& cycle, const Json& selected_outcome_state,
                                               double current_balance, double total_profit) {
    if (record_value(selected_outcome_state, "outcome") != "win") return selected_outcome_state;
    Json broker = cycle.get("profit");
    if (broker.is_null()) {
        const auto payout = to_float(cycle.get("payout"));
        const auto stake = to_float(submitted_value(cycle, "placed_amount"));
        if (payout && stake) broker = *payout - *stake;
    }
    if (!broker.is_number()) return selected_outcome_state;
    const double profit = broker.get<double>();
    if (!std::isfinite(profit)) return selected_outcome_state;
    Json state = selected_outcome_state;
    state["profit"] = cents(profit);
    state["current_balance"] = cents(current_balance + profit);
    // Kept unrounded, unlike the two fields above, so rounding does not build up in the total.
    // With a balance of 50.00, a profit of 9.204 is shown as 9.20 and gives 59.20, yet adds 9.204
    // here.
    state["total_profit"] = total_profit + profit;
    return state;
}

// Starts from the confirmed verdict and looks for a reason to withdraw it. Profits are compared
// only for a win with both values present, so a matching loss or draw, or a win lacking either
// profit, is confirmed on its outcome alone.
bool confirm_precomputed_result_matches_broker(MoneyWindow& window, SettlementCycle& cycle,
                                               const Json& selected_outcome_state, double money_tolerance) {
    Json outcome = cycle.get("outcome");
    if (outcome.is_null()) outcome = record_value(cycle.get("trade_result"), "outcome");
    const char* verdict = "broker_result_confirmed";
    if (outcome != record_value(selected_outcome_state, "outcome")) {
        verdict = "outcome_mismatch";
    } else if (outcome == "win") {
        const Json broker = cycle.get("profit");
        const Json projected = record_value(selected_outcome_state, "profit");
        if (!broker.is_null() && !projected.is_null()) {
            const auto a = to_float(broker);
            const auto b = to_float(projected);
            if (!a || !b) {
                verdict = "profit_unreadable";
            } else if (std::fabs(*a - *b) > money_tolerance) {
                verdict = "profit_mismatch";
                log_text(window, "WARNING",
                         printf_pair("Verified broker win profit %.2f differs from precomputed profit %.2f.", *a, *b));
            }
        }
    }
    // Compared as string_view because comparing the plain pointers would test addresses, not text.
    const bool confirmed = std::string_view(verdict) == "broker_result_confirmed";
    cycle.set("precomputed_verification", verdict);
    cycle.set("precomputed_verified", confirmed);
    return confirmed;
}

// Missing fields are treated differently: balance, counters, totals and direction keep their old
// values, profit falls to 0, and the stake becomes empty.
void apply_precomputed_trade_outcome(MoneyWindow& window, const Json& state) {
    window.profit = to_float(record_value(state, "profit")).value_or(0.0);
    if (const auto balance = to_float(record_value(state, "current_balance"))) window.current_balance = *balance;
    // Needs the new current_balance, which it copies into the trade capital.
    sync_active_trade_capital(window);
    const Json stake = record_value(state, "trade_amount");
    window.trade_amount = to_float(stake);
    window.num_losses = to_int(record_value(state, "num_losses")).value_or(window.num_losses);
    window.num_cons_losses = to_int(record_value(state, "num_cons_losses")).value_or(window.num_cons_losses);
    window.martingale_steps = to_int(record_value(state, "martingale_steps")).value_or(window.martingale_steps);
    window.total_profit = to_float(record_value(state, "total_profit")).value_or(window.total_profit);
    window.total_loss = to_float(record_value(state, "total_loss")).value_or(window.total_loss);
    if (record_value(state, "trade_type").is_string()) window.trade_type = state["trade_type"];
    // Both flags are overwritten, so a state without them clears an earlier automatic pause or
    // stop.
    window.is_auto_paused = truthy(record_value(state, "is_auto_paused"));
    window.is_auto_stopped = truthy(record_value(state, "is_auto_stopped"));
    if (truthy(record_value(state, "requires_pause_status"))) leave_pause_status_due(window);
}

Json& project_stop_conditions(MoneyWindow& window, Json& state) {
    StopConditionArguments arguments;
    arguments.trade_capital = get_starting_trade_capital(window);
    arguments.target_profit = window.target_profit;
    arguments.max_martingale_amount = window.max_martingale_amount;
    return project_stop_conditions(state, arguments);
}

// Trusts the stake that was placed over the stored counter. If the stake points to rung 2 while
// num_losses says 0, it logs the correction and returns 3; if no rung can be inferred, it returns
// the stored count plus one. The caller must store the result.
std::int64_t resolve_next_martingale_loss_count(MoneyWindow& window, double placed_amount) {
    const auto rung = infer_martingale_loss_count_from_amount(placed_amount, window.base_amount, rate_of(window),
                                                              window.martingale_profit);
    if (!rung) return window.num_losses + 1;
    if (window.num_losses != *rung) {
        char text[256];
        std::snprintf(text, sizeof text, "Correcting martingale loss counter from %lld to %d based on placed amount %.2f",
                      static_cast<long long>(window.num_losses), *rung, placed_amount);
        log_text(window, "WARNING", text);
    }
    return *rung + 1;
}

// Stop leaves stake and counters alone. Pause prepares the recovery stake and restarts the steps
// but keeps num_losses, so the ladder goes on afterwards. Any other action returns to the base
// amount and clears both counters. Without an argument, the loss is the window's total.
void handle_martingale_limit(MoneyWindow& window, std::optional<double> cumulative_loss) {
    const double loss = cumulative_loss.value_or(window.total_loss);
    const std::string action = normalize_martingale_action(window.martingale_action);
    if (action == "Stop") {
        window.is_auto_stopped = true;
        leave_pause_status_due(window);
    } else if (action == "Pause") {
        window.is_auto_paused = true;
        leave_pause_status_due(window);
        if (const auto stake = recovery_stake(window, loss)) window.trade_amount = *stake;
        window.martingale_steps = 0;
    } else {
        window.trade_amount = window.base_amount;
        window.num_losses = 0;
        window.martingale_steps = 0;
    }
}

void set_martingale_profit_by_stack_method(MoneyWindow& window) {
    const std::string method = window.stack_method.value_or("");
    double profit = 0;
    if (method == "Tolka") {
        profit = 0;
    } else if (method == "Mart") {
        profit = 0.25;
    } else if (method == "Tolka X") {
        profit = 0.5;
    } else if (method == "Mart X") {
        profit = 1.0;
    } else {
        log_text(window, "WARNING", "Unknown stack method: " + (window.stack_method ? method : std::string("None")));
    }
    // An unknown or unset method ends with 0 here, after a warning. The refresh follows the
    // assignment so that the capacity uses the new profit.
    window.martingale_profit = profit;
    refresh_capacity(window);
}

void handle_trade_status(MoneyWindow& window, const Json& trade_result) {
    const bool disable = current_disable_martingale(window);
    const Json outcome = record_value(trade_result, "outcome");
    if (outcome == "loss") {
        handle_loss_status(window, disable);
    } else if (outcome == "win") {
        handle_win_status(window);
    } else if (outcome == "draw") {
        handle_draw_status(window);
    } else {
        // Reached before any handler has run, so the window is unchanged when this throws.
        throw VarnixRuntimeError(UNVERIFIED_TRADE_RESULT_MESSAGE, false, std::string("trade_configuration"));
    }
}

// Takes the stake off the balance, moves the counters and picks the next stake. It works from the
// window's trade_amount, and an unset balance counts as 0.
void handle_loss_status(MoneyWindow& window, bool disable_martingale) {
    const double placed = window.trade_amount.value_or(0.0);
    window.profit = 0;
    window.current_balance = cents(window.current_balance.value_or(0.0) - placed);
    sync_active_trade_capital(window);
    window.num_losses = resolve_next_martingale_loss_count(window, placed);
    window.num_cons_losses += 1;
    window.martingale_steps += 1;
    // Returns before the limit check, so a loss with martingale disabled neither pauses nor stops
    // the session, though the counters above have moved.
    if (disable_martingale) {
        window.trade_amount = window.base_amount;
        return;
    }
    // total_loss does not include this trade yet, so its stake is added: 1.00 lost before and 1.09
    // now make 2.09 to recover.
    const double cumulative = window.total_loss + placed;
    const double limit = window.martingale_limit.value_or(0.0);
    // A limit that is unset or 0 means no limit. The step was counted above, so with a limit of 3
    // the loss that brings the steps to 3 triggers the action.
    if (limit > 0 && static_cast<double>(window.martingale_steps) >= limit) {
        handle_martingale_limit(window, cumulative);
    } else if (const auto stake = recovery_stake(window, cumulative)) {
        window.trade_amount = *stake;
    }
}

void handle_win_status(MoneyWindow& window) {
    // Must come before trade_amount returns to the base amount, since the profit is earned on the
    // stake just played. A profit of 0.92 takes a balance of 50.00 to 50.92.
    window.profit = calculate_profit(window.trade_amount, rate_of(window));
    window.current_balance = cents(window.current_balance.value_or(0.0) + window.profit);
    sync_active_trade_capital(window);
    window.trade_amount = window.base_amount;
    window.num_losses = 0;
    window.num_cons_losses = 0;
    window.martingale_steps = 0;
}

// Stake and counters stay as they are, so the next trade repeats the same rung of the ladder.
void handle_draw_status(MoneyWindow& window) {
    window.profit = 0;
    if (window.current_balance) window.current_balance = cents(*window.current_balance);
    sync_active_trade_capital(window);
}

std::optional<double> get_starting_trade_capital(const MoneyWindow& window) {
    return window.starting_trade_capital ? window.starting_trade_capital : window.trade_capital;
}

// With no balance it returns empty, keeps the old capital and skips the capacity refresh.
std::optional<double> sync_active_trade_capital(MoneyWindow& window) {
    if (!window.current_balance) return std::nullopt;
    window.trade_capital = cents(*window.current_balance);
    refresh_capacity(window);
    return window.trade_capital;
}

// The first balance seen becomes the peak; afterwards it can only rise. Both sides are rounded
// first, so fractions of a cent cannot raise it.
void update_peak_internal_trade_balance(MoneyWindow& window) {
    if (!window.current_balance) return;
    const double balance = cents(*window.current_balance);
    window.peak_internal_trade_balance =
        window.peak_internal_trade_balance ? std::max(cents(*window.peak_internal_trade_balance), balance) : balance;
}

}  // namespace varnix
