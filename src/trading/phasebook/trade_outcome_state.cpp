/*
 * Works out the state of a session after a trade, and then whether the session should stop.
 * project_trade_outcome_state fills a record with the values before the trade and lets a loss or a
 * win overwrite what changes; a loss that reaches the martingale limit is passed on to
 * project_martingale_limit_state. project_stop_conditions reads the balance and next stake back
 * from such a record, so it has to run after they are set. The functions share no state beyond the
 * record handed to them.
 */
#include "trading/phasebook/trade_outcome_state.hpp"

#include "foundation/decimal.hpp"
#include "foundation/values.hpp"
#include "trading/tradeworks/money.hpp"
#include "trading/tradeworks/stake_arithmetic.hpp"

namespace varnix {
namespace {

using json = nlohmann::ordered_json;

constexpr int kCents = 2;

json or_null(const std::optional<double>& value) { return value ? json(*value) : json(nullptr); }

// A missing key, a null and a value of another type all come back empty, so callers can't tell
// them apart.
std::optional<double> number_at(const json& state, const char* key) {
    const auto found = state.find(key);
    if (found == state.end() || !found->is_number()) return std::nullopt;
    return found->get<double>();
}

double required_number(const std::optional<double>& value, const char* what) {
    if (!value) throw TradeStateTypeError(std::string(what) + " is not a number");
    return *value;
}

// The cap's number value: a number as it is, a text read as a decimal, a false value as 0.
std::optional<double> cap_value(const json& cap) {
    // Null gives no cap and a false value gives 0. The caller tests for a cap above 0, so both
    // leave the stake unlimited.
    if (cap.is_null()) return std::nullopt;
    if (!truthy(cap)) return 0.0;
    if (cap.is_boolean()) return 1.0;
    if (cap.is_number()) return cap.get<double>();
    if (cap.is_string()) {
        const std::optional<Decimal> parsed = Decimal::parse(cap.get_ref<const std::string&>());
        // Unreadable text throws std::invalid_argument, while a value of an unsupported type ends
        // in the TradeStateTypeError below.
        if (!parsed) throw std::invalid_argument("invalid decimal cap: " + cap.get<std::string>());
        return parsed->to_double();
    }
    throw TradeStateTypeError("max_martingale_amount is not a number: " + python_str(cap));
}

// The new num_losses is supplied by the caller; the other counters are raised here, also when
// martingale is disabled. Profit keeps the 0.0 set by the caller.
void apply_loss(json& state, const TradeOutcomeInputs& in) {
    state["current_balance"] = round_binary(in.current_balance - in.placed_amount, kCents);
    state["num_losses"] = in.next_loss_count;
    const std::int64_t steps = in.martingale_steps + 1;
    state["num_cons_losses"] = in.num_cons_losses + 1;
    state["martingale_steps"] = steps;
    const double total_loss = in.total_loss + in.placed_amount;
    // Must be stored before the limit branch below, since its Pause action reads total_loss back
    // from the record.
    state["total_loss"] = total_loss;
    // Disabled martingale takes precedence over the limit. A limit of 0 or less means none; with a
    // limit of 3, the loss that raises the steps from 2 to 3 triggers the action.
    if (in.disable_martingale) {
        state["trade_amount"] = in.base_amount;
    } else if (0 < in.martingale_limit && in.martingale_limit <= static_cast<double>(steps)) {
        project_martingale_limit_state(state, {.action = in.martingale_action,
                                               .base_amount = in.base_amount,
                                               .trade_percent = in.trade_percent,
                                               .martingale_profit = in.martingale_profit});
    } else {
        state["trade_amount"] =
            or_null(martingale_trade_amount_for_cumulative_loss(total_loss, in.trade_percent, in.martingale_profit));
    }
}

// A win ends the losing run, so the stake returns to base and the loss counters and total are
// cleared. A stake of 1 at a payout of 0.92 takes a balance of 20 to 20.92. The balance is rounded
// to cents, the sum in total_profit is not.
void apply_win(json& state, const TradeOutcomeInputs& in) {
    const double profit = calculate_profit(in.placed_amount, in.trade_percent);
    state["profit"] = profit;
    state["current_balance"] = round_binary(in.current_balance + profit, kCents);
    state["trade_amount"] = in.base_amount;
    state["num_losses"] = 0;
    state["num_cons_losses"] = 0;
    state["martingale_steps"] = 0;
    state["total_loss"] = 0;
    state["total_profit"] = in.total_profit + profit;
}

}  // namespace

json project_trade_outcome_state(const TradeOutcomeInputs& in) {
    // Each key is placed before the outcome is looked at, so a win, a loss and a draw give the
    // same keys in the same order.
    json state = json::object();
    state["outcome"] = in.outcome;
    state["profit"] = 0.0;
    state["current_balance"] = round_binary(in.current_balance, kCents);
    state["trade_amount"] = or_null(in.current_trade_amount);
    state["num_losses"] = in.num_losses;
    state["num_cons_losses"] = in.num_cons_losses;
    state["martingale_steps"] = in.martingale_steps;
    state["total_profit"] = in.total_profit;
    state["total_loss"] = in.total_loss;
    state["trade_type"] = in.current_direction;
    state["is_auto_paused"] = false;
    state["is_auto_stopped"] = false;
    state["requires_pause_status"] = false;
    state["pause_mode"] = nullptr;
    state["market_meter_direction"] = nullptr;
    state["market_meter_profile"] = nullptr;
    state["price_trace"] = nullptr;

    if (in.outcome == "loss") {
        apply_loss(state, in);
    } else if (in.outcome == "win") {
        apply_win(state, in);
    } else if (in.outcome != "draw") {
        // The half-built record is dropped here, so the caller gets no state for an unknown
        // outcome.
        throw std::invalid_argument("Unsupported trade outcome: " + in.outcome);
    }
    // A draw keeps the values of the record as first made.
    return state;
}

// Edits the record in place. Stop only sets flags and leaves the stake as it was. No branch
// changes num_cons_losses or total_loss.
void project_martingale_limit_state(json& state, const MartingaleLimitArguments& a) {
    const std::string action = normalize_martingale_action(a.action);
    if (action == "Stop") {
        state["is_auto_stopped"] = true;
        state["requires_pause_status"] = true;
        state["pause_mode"] = "stop";
    } else if (action == "Pause") {
        state["is_auto_paused"] = true;
        state["requires_pause_status"] = true;
        state["pause_mode"] = "pause";
        // A missing total counts as 0.0, but one that is present and not a number stays empty and
        // is passed on that way.
        const std::optional<double> total_loss = state.contains("total_loss") ? number_at(state, "total_loss") : 0.0;
        state["trade_amount"] =
            or_null(martingale_trade_amount_for_cumulative_loss(total_loss, a.trade_percent, a.martingale_profit));
        // The steps start again at 0 while the stake above still answers for the whole loss so
        // far.
        state["martingale_steps"] = 0;
    } else {
        // Any action other than Stop and Pause goes back to the base stake and restarts both
        // counters.
        state["trade_amount"] = or_null(a.base_amount);
        state["num_losses"] = 0;
        state["martingale_steps"] = 0;
    }
}

json& project_stop_conditions(json& state, const StopConditionArguments& a) {
    const std::optional<double> balance = number_at(state, "current_balance");
    const std::optional<double> stake = number_at(state, "trade_amount");

    std::optional<double> target_balance;
    bool target_profit_reached = false;
    // The target is judged only when capital and target profit are both given; otherwise
    // target_balance is null and this reason can't arise.
    if (a.trade_capital && a.target_profit) {
        target_balance = *a.trade_capital + *a.target_profit;
        target_profit_reached = required_number(balance, "current_balance") >= *target_balance;
    }
    // A zero balance is insufficient whatever the stake, even a missing one.
    const double current_balance = required_number(balance, "current_balance");
    // A stake equal to the balance is still covered. The zero test comes first so that a missing
    // stake does not throw in that case.
    const bool insufficient_balance =
        current_balance == 0 || current_balance < required_number(stake, "trade_amount");
    const std::optional<double> cap = cap_value(a.max_martingale_amount);
    // The stake is read only for a cap above 0, so without one a missing stake does not throw
    // here. With a cap of 5, a stake of 5 passes and 5.01 does not.
    const bool martingale_cap_exceeded = cap && *cap > 0 && required_number(stake, "trade_amount") > *cap;
    // Several conditions can hold at once. Each flag is stored below, but the reason names only
    // the first in this order, so a reached target wins over a balance too small for the next
    // stake.
    const char* stop_reason = target_profit_reached    ? "target_profit"
                              : insufficient_balance    ? "insufficient_balance"
                              : martingale_cap_exceeded ? "martingale_cap"
                                                        : nullptr;

    state["target_balance"] = or_null(target_balance);
    // Filled only when the target is reached: capital 20 and balance 23 give 3. Otherwise it is
    // null, even if the session is in profit.
    state["current_profit"] = (target_profit_reached && a.trade_capital)
                                  ? json(current_balance - *a.trade_capital)
                                  : json(nullptr);
    state["target_profit_reached"] = target_profit_reached;
    state["insufficient_balance"] = insufficient_balance;
    state["martingale_cap_exceeded"] = martingale_cap_exceeded;
    state["stop_reason"] = stop_reason ? json(stop_reason) : json(nullptr);
    state["should_stop"] = stop_reason != nullptr;
    return state;
}

}  // namespace varnix
