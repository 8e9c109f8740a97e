/*
 * Projects how many straight wins would carry a session to its target balance, and copies the
 * losing side from a capacity record. The inputs are read as money first, then a record is laid
 * out with every key at a starting value. Checks on the trade state, the target and the next stake
 * follow in that order, and a failed one ends the run with its status while the values filled so
 * far stay in the record. Otherwise the first win is booked and a loop adds base-stake wins until
 * the target is met.
 */
#include "trading/outlookcast/session_outcome_projection.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "foundation/decimal.hpp"
#include "foundation/values.hpp"
#include "trading/stakeroom/cent_sums.hpp"
#include "trading/stakeroom/martingale_capacity.hpp"
#include "trading/tradeworks/stake_arithmetic.hpp"

namespace varnix {
namespace {

using json = nlohmann::ordered_json;

json or_null(const std::optional<double>& value) { return value ? json(*value) : json(nullptr); }

// The money rounding of an exact sum or difference of two amounts, each read through its text; in
// whole cents where that gives the same double.
double money(const Decimal& value) { return value.quantize_half_up(2).to_double(); }
double money_sum(double a, double b) {
    if (const auto sum = cents::sum(a, b)) return *sum;
    return money(Decimal::from_double(a) + Decimal::from_double(b));
}
double money_difference(double a, double b) {
    if (const auto difference = cents::difference(a, b)) return *difference;
    return money(Decimal::from_double(a) - Decimal::from_double(b));
}

// A key that is present with a null value returns that null; the fallback stands in for a missing
// key only.
json value_or(const json& record, const char* key, json fallback) {
    const auto found = record.find(key);
    return found == record.end() ? fallback : *found;
}

// A false value gives 0 before any parsing. A fraction is cut toward zero, so 2.9 gives 2.
std::int64_t progression_of(const json& value) {
    if (!truthy(value)) return 0;
    const std::optional<double> number = to_float(value);
    if (!number || std::isnan(*number))
        throw std::invalid_argument("current_progression is no number: " + python_str(value));
    // The int64 maximum becomes 2^63 as a double, so the test must be >=: exactly 2^63 would pass
    // a plain > and overflow the cast below.
    if (std::isinf(*number) || std::fabs(*number) >= static_cast<double>(std::numeric_limits<std::int64_t>::max()))
        throw std::overflow_error("current_progression out of range: " + python_str(value));
    return static_cast<std::int64_t>(std::trunc(*number));
}

}  // namespace

// Serves the first stake when martingale is disabled and each later win in the loop. All five
// parameters are doubles, so a swapped pair at a call would still compile. Both callers turn an
// empty result into an unfundable status.
std::optional<double> _next_base_stake(double balance, double base_amount, double starting_trade_capital,
                                       double target_profit, double trade_percent) {
    // The cap returns a money-rounded stake or the (money) base as given; rounding again would not
    // change it.
    return target_aware_trade_amount({.proposed_amount = base_amount,
                                      .current_balance = balance,
                                      .trade_capital = starting_trade_capital,
                                      .target_profit = target_profit,
                                      .trade_percent = trade_percent});
}

json calculate_session_outcome_projection(const SessionOutcomeProjectionArguments& a) {
    const json capacity = a.martingale_capacity.is_object() ? a.martingale_capacity : json::object();
    const std::optional<double> balance = _money(a.current_balance);
    const std::optional<double> starting = _money(a.starting_trade_capital);
    const std::optional<double> base = _money(a.base_amount);
    const std::optional<double> payout = _money(a.trade_percent);
    const std::optional<double> target = _money(a.target_profit);
    // Runs ahead of the status checks, so a bad progression throws even when the money values
    // would have led to an early status.
    const std::int64_t progression = progression_of(a.current_progression);
    const double cumulative = _money(a.cumulative_loss).value_or(0.0);

    const json stopping_reason = value_or(capacity, "stopping_reason", nullptr);
    // ordered_json keeps insertion order, so placing each key here fixes the order of the result;
    // later writes replace values in place.
    json record = json::object();
    record["current_balance"] = or_null(balance);
    record["starting_trade_capital"] = or_null(starting);
    record["target_profit"] = or_null(target);
    record["target_balance"] = nullptr;
    record["remaining_profit_to_target"] = nullptr;
    record["current_session_profit"] = nullptr;
    record["wins_to_target"] = nullptr;
    record["projected_balance_after_wins"] = nullptr;
    record["next_trade_win_profit"] = nullptr;
    record["projected_balance_after_next_trade_win"] = nullptr;
    record["next_trade_reaches_target"] = false;
    record["current_recovery_net_result_if_next_trade_wins"] = nullptr;
    record["additional_consecutive_losses_before_stop"] = value_or(capacity, "remaining_possible_progressions", 0);
    record["maximum_reachable_progression"] = value_or(capacity, "current_max_reachable_progression", nullptr);
    record["capital_stop_reason"] = stopping_reason;
    record["usable_capital_exhausted"] = stopping_reason == "insufficient_trade_capital";
    record["loss_scenario_steps"] = value_or(capacity, "steps", json::array());
    record["scenario_status"] = "ready";

    // Hands back a reference to the local record. The enclosing function returns by value, so each
    // return statement copies the record before the local goes away.
    auto finish = [&record](const char* status) -> json& {
        record["scenario_status"] = status;
        return record;
    };
    // Balance and starting capital only have to be readable, while base and payout must also be
    // above zero. A state that fails both this check and the next reports invalid_trade_state.
    if (!balance || !starting || !base || *base <= 0 || !payout || *payout <= 0) return finish("invalid_trade_state");
    if (!target || *target < 0) return finish("invalid_target_profit");

    const double target_balance = money_sum(*starting, *target);
    record["target_balance"] = target_balance;
    record["current_session_profit"] = money_difference(*balance, *starting);
    const double remaining = money_difference(target_balance, *balance);
    // A balance of 23 against a target balance of 22 gives -1 and is reported as 0.0, a double
    // like the other amounts.
    record["remaining_profit_to_target"] = remaining > 0.0 ? remaining : 0.0;
    if (*balance >= target_balance) {
        record["wins_to_target"] = 0;
        record["projected_balance_after_wins"] = *balance;
        return finish("ready");
    }

    json next_stake = value_or(capacity, "required_amount_for_next_step", nullptr);
    bool fundable = truthy(value_or(capacity, "is_next_step_fundable", false));
    // Only this reason brings in the base stake. A null stake under another reason, or with an
    // empty capacity, goes on to next_trade_unfundable.
    if (next_stake.is_null() && stopping_reason == "martingale_disabled") {
        const std::optional<double> base_stake = _next_base_stake(*balance, *base, *starting, *target, *payout);
        next_stake = or_null(base_stake);
        fundable = base_stake && *base_stake <= *balance;
    }
    const std::optional<double> stake = _money(next_stake);
    // The fundable flag comes from the caller's record, so the stake is held against this balance
    // too. A stake equal to the balance is accepted.
    if (!stake || !fundable || *stake > *balance) return finish("next_trade_unfundable");

    const double profit = calculate_profit(*stake, *payout);  // money-rounded by the runtime
    const double projected = money_sum(*balance, profit);
    record["next_trade_win_profit"] = profit;
    record["projected_balance_after_next_trade_win"] = projected;
    record["next_trade_reaches_target"] = projected >= target_balance;
    // Either sign of a recovery is enough: progression 1 with a loss of 0 reports the whole
    // profit, 0.92 - 0 = 0.92.
    if (progression > 0 || cumulative > 0) {
        record["current_recovery_net_result_if_next_trade_wins"] = money_difference(profit, cumulative);
    }

    // The first win is already booked, hence wins starts at 1. With base 1, payout 0.92 and target
    // balance 22, 20.92 grows to 21.84 and then 22.76, so wins ends at 3.
    double simulated = projected;
    std::int64_t wins = 1;
    while (simulated < target_balance) {
        const std::optional<double> next = _next_base_stake(simulated, *base, *starting, *target, *payout);
        // The stake is checked against the simulated balance, not the starting one. On this exit
        // the next-trade values stay filled and wins_to_target stays null.
        if (!next || *next <= 0 || *next > simulated) return finish("target_path_unfundable");
        simulated = money_sum(simulated, calculate_profit(*next, *payout));
        // The limit is tested right after the win is counted, so the largest count that can be
        // reported is one below it.
        if (++wins >= PROJECTION_WIN_LIMIT) return finish("projection_safety_limit");
    }
    record["wins_to_target"] = wins;
    record["projected_balance_after_wins"] = simulated;
    return finish("ready");
}

}  // namespace varnix
