/*
 * Copies the window's money fields into argument structs, hands them to the calculation functions
 * and keeps the JSON they return on the window or the settlement cycle. Outcome projection takes
 * stake, direction and payout from the submitted order in the cycle and the balances and loss
 * counters from the window, so it has to run before the result is accounted. A later refresh
 * compares the payout and time period stored beside the outcomes and projects again only when one
 * differs. Reconciliation works on the same counters ahead of a trade, correcting them or the
 * stake in place. The capacity is computed first and then feeds the session projection.
 */
#include "trading/cycle/outcome_precomputation.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "foundation/direction_text.hpp"
#include "foundation/values.hpp"
#include "trading/outlookcast/session_outcome_projection.hpp"
#include "trading/phasebook/trade_outcome_state.hpp"
#include "trading/session/integrity_values.hpp"
#include "trading/session/outcome_application.hpp"
#include "trading/session/submitted_trade_identity.hpp"
#include "trading/stakeroom/martingale_capacity.hpp"
#include "trading/tradeworks/stake_arithmetic.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

Json optional_json(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

// A balance that is set wins even when it is 0.0, because the test is for presence and not for
// value. The trade capital stands in only while no balance is known, and the result is null when
// neither is set.
Json available_capital(const MoneyWindow& window) {
    return optional_json(window.current_balance ? window.current_balance : window.trade_capital);
}

void warn(const MoneyWindow& window, const std::string& text) {
    if (window.outcome.log_text) window.outcome.log_text("WARNING", text);
}

}  // namespace

// Leaves the window untouched, so it can be called without disturbing the cached capacity.
// Optional money values go over as JSON null when unset, but an unset martingale limit becomes
// 0.0.
Json get_martingale_progression_capacity(const MoneyWindow& window) {
    MartingaleCapacityArguments arguments;
    arguments.available_trade_capital = available_capital(window);
    arguments.base_amount = window.base_amount;
    arguments.trade_percent = window.trade_percent;
    arguments.martingale_profit = optional_json(window.martingale_profit);
    arguments.current_progression = window.martingale_steps;
    arguments.cumulative_loss = window.total_loss;
    arguments.martingale_limit = window.martingale_limit.value_or(0.0);
    arguments.max_martingale_amount = window.max_martingale_amount;
    arguments.target_profit = optional_json(window.target_profit);
    arguments.starting_trade_capital = optional_json(get_starting_trade_capital(window));
    arguments.enabled = !current_disable_martingale(window);
    Json capacity = calculate_martingale_progression_capacity(arguments);
    // The stack method and the limit action are not among the arguments; they are attached to the
    // finished result as labels, null when unset.
    capacity["stack_method"] = window.stack_method ? Json(*window.stack_method) : Json(nullptr);
    capacity["martingale_action"] = window.martingale_action ? Json(*window.martingale_action) : Json(nullptr);
    return capacity;
}

Json refresh_martingale_progression_capacity(MoneyWindow& window) {
    window.martingale_progression_capacity = get_martingale_progression_capacity(window);
    // The stored capacity is passed on so that both cached projections rest on the same figures
    // and the capacity is not calculated twice.
    refresh_session_outcome_projection(window, window.martingale_progression_capacity);
    return window.martingale_progression_capacity;
}

Json get_session_outcome_projection(const MoneyWindow& window, const Json& martingale_capacity) {
    SessionOutcomeProjectionArguments arguments;
    // A null capacity, which is also the default, is calculated from the window as it is now; the
    // copy cached on the window is not consulted.
    arguments.martingale_capacity =
        martingale_capacity.is_null() ? get_martingale_progression_capacity(window) : martingale_capacity;
    arguments.current_balance = available_capital(window);
    arguments.starting_trade_capital = optional_json(get_starting_trade_capital(window));
    arguments.base_amount = window.base_amount;
    arguments.trade_percent = window.trade_percent;
    arguments.target_profit = optional_json(window.target_profit);
    arguments.current_progression = window.martingale_steps;
    arguments.cumulative_loss = window.total_loss;
    return calculate_session_outcome_projection(arguments);
}

Json refresh_session_outcome_projection(MoneyWindow& window, const Json& martingale_capacity) {
    window.session_outcome_projection = get_session_outcome_projection(window, martingale_capacity);
    return window.session_outcome_projection;
}

Json precompute_trade_outcomes(MoneyWindow& window, const SettlementCycle& cycle) {
    // A stake that is missing or cannot be read as a number is projected as 0.0.
    const double stake = to_float(submitted_value(cycle, "placed_amount")).value_or(0.0);
    const Json direction = submitted_value(cycle, "direction");
    // The window's trade type is used when the cycle holds no direction string.
    const std::string current = direction_text(direction.is_string() ? direction : window.trade_type);
    const Json payout = submitted_value(cycle, "payout_percentage");
    // Read once, so all three outcomes are projected under the same martingale setting.
    const bool disable = current_disable_martingale(window);
    Json outcomes = Json::object();
    // The JSON type keeps insertion order, so the keys come out as loss, win, draw.
    for (const char* outcome : {"loss", "win", "draw"}) {
        outcomes[outcome] = project_trade_outcome_state(window, outcome, stake, current, disable, payout);
    }
    return outcomes;
}

Json project_trade_outcome_state(MoneyWindow& window, const std::string& outcome, double placed_amount,
                                 const std::string& current_direction, bool disable_martingale,
                                 const Json& payout_percentage) {
    // Only a null payout falls back to the window's rate. A payout that is present but not numeric
    // gives no rate and is projected as 0.0.
    const auto rate = to_float(payout_percentage.is_null() ? window.trade_percent : payout_percentage);
    TradeOutcomeInputs in;
    in.outcome = outcome;
    in.placed_amount = placed_amount;
    in.current_direction = current_direction;
    in.current_balance = window.current_balance.value_or(0.0);
    in.current_trade_amount = window.trade_amount;
    in.base_amount = window.base_amount;
    in.trade_percent = rate.value_or(0.0);
    in.martingale_profit = window.martingale_profit.value_or(0.0);
    in.martingale_limit = window.martingale_limit.value_or(0.0);
    in.martingale_action = window.martingale_action;
    in.disable_martingale = disable_martingale;
    in.num_losses = window.num_losses;
    in.num_cons_losses = window.num_cons_losses;
    in.martingale_steps = window.martingale_steps;
    in.total_profit = window.total_profit;
    in.total_loss = window.total_loss;
    // Only a loss moves the count along the ladder; a win or a draw passes the current count in.
    in.next_loss_count =
        outcome == "loss" ? resolve_next_martingale_loss_count(window, placed_amount) : window.num_losses;
    // This overload takes just the inputs struct. The two steps after it work on the state it
    // returns, stop conditions first, then the optional direction hook, which therefore receives
    // the state after the stop conditions were projected.
    Json state = varnix::project_trade_outcome_state(in);
    project_stop_conditions(window, state);
    if (window.outcome.project_next_trade_direction) window.outcome.project_next_trade_direction(state, current_direction);
    return state;
}

// Clears the three counters only. The stake and the cumulative profit and loss stay, so a caller
// that also wants the base stake has to set it itself.
void reset_martingale_state_for_base_trade(MoneyWindow& window) {
    window.num_losses = 0;
    window.num_cons_losses = 0;
    window.martingale_steps = 0;
}

// Tries the cumulative loss first and the ladder of rungs second. An unset stake counts as 0.00.
void reconcile_martingale_state_before_trade(MoneyWindow& window) {
    const auto rate = to_float(window.trade_percent);
    const double stake = window.trade_amount.value_or(0.0);
    if (window.total_loss > 0) {
        const auto recovery =
            martingale_trade_amount_for_cumulative_loss(window.total_loss, rate, window.martingale_profit);
        // A stake within one cent of the recovery amount is accepted and the counters stay as they
        // are; the 1e-9 keeps a difference of exactly one cent from failing through floating-point
        // rounding. With a loss of 1.00 at a rate of 0.92, 1.00 / 0.92 is about 1.087, so a stake
        // of 1.09 fits.
        if (recovery && std::fabs(*recovery - stake) <= 0.01 + 1e-9) return;
    }
    const auto rung =
        infer_martingale_loss_count_from_amount(stake, window.base_amount, rate, window.martingale_profit);
    char text[256];
    // No rung means the stake fits nowhere on the ladder, so stake and counters go back to the
    // base together.
    if (!rung) {
        std::snprintf(text, sizeof text, "Trade amount %.2f does not match the expected martingale ladder; resetting to base %.2f",
                      stake, window.base_amount);
        warn(window, text);
        window.trade_amount = window.base_amount;
        reset_martingale_state_for_base_trade(window);
    } else if (*rung == 0) {
        if (window.num_losses != 0 || window.martingale_steps != 0) {
            // The text is built before the reset because it reports the old counter values.
            std::snprintf(text, sizeof text, "Resetting stale martingale counters before base trade: num_losses=%lld martingale_steps=%lld",
                          static_cast<long long>(window.num_losses), static_cast<long long>(window.martingale_steps));
            warn(window, text);
            reset_martingale_state_for_base_trade(window);
        }
    } else if (*rung != window.num_losses) {
        std::snprintf(text, sizeof text, "Correcting martingale counter before trade from %lld to %d for amount %.2f",
                      static_cast<long long>(window.num_losses), *rung, stake);
        warn(window, text);
        // Here the stake is taken as right and the counter as wrong. Only num_losses follows the
        // rung; martingale_steps and num_cons_losses keep their values.
        window.num_losses = *rung;
    }
}

bool refresh_precomputed_outcomes_if_needed(PlacementWindow& window, SettlementCycle& cycle) {
    const Json config = cycle.get("precomputed_config");
    const Json payout = submitted_value(cycle, "payout_percentage");
    const Json period = window.time_period ? Json(*window.time_period) : Json(nullptr);
    // A cycle without a stored configuration object fails the first test and is always projected.
    // The stored trade_percent is the submitted payout, not the window's rate.
    if (config.is_object() && configuration_values_match(record_value(config, "trade_percent"), payout) &&
        record_value(config, "time_period") == period) {
        return false;
    }
    const auto started = std::chrono::steady_clock::now();
    cycle.set("precomputed_outcomes", precompute_trade_outcomes(window, cycle));
    // Stored with the values just used, so the next call with the same payout and period returns
    // false.
    cycle.set("precomputed_config", Json{{"trade_percent", payout}, {"time_period", period}});
    Json timings = cycle.get("timings", Json::object());
    // Other timings already in the cycle are kept; a value that is not an object is replaced,
    // since a key could not be set on it.
    if (!timings.is_object()) timings = Json::object();
    // In seconds, covering the projection and the storing of its results.
    timings["precompute_refresh_time"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    cycle.set("timings", timings);
    return true;
}

void project_martingale_limit_state(MoneyWindow& window, Json& state) {
    MartingaleLimitArguments arguments;
    arguments.action = window.martingale_action;
    arguments.base_amount = window.base_amount;
    // An unreadable rate is passed on as absent here, not turned into 0.0 as in the outcome
    // projection.
    arguments.trade_percent = to_float(window.trade_percent);
    arguments.martingale_profit = window.martingale_profit;
    varnix::project_martingale_limit_state(state, arguments);
}

}  // namespace varnix
