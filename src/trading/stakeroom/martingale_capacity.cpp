#include "trading/stakeroom/martingale_capacity.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "foundation/decimal.hpp"
#include "foundation/values.hpp"
#include "trading/stakeroom/cent_sums.hpp"
#include "trading/tradeworks/money.hpp"
#include "trading/tradeworks/stake_arithmetic.hpp"

namespace varnix {
namespace {

using json = nlohmann::ordered_json;

constexpr int kCents = 2;
// Beyond this the ladder's decimal sums could leave the decimal range.
constexpr double kLargestMoney = 1e20;

// The exact decimal behind a value's text form; nothing when it has none.
std::optional<Decimal> decimal_of(const json& value) {
    switch (value.type()) {
        case json::value_t::number_float:
            return Decimal::try_from_double(value.get<double>());
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            return Decimal::parse(value.dump());
        case json::value_t::string:
            return Decimal::parse(value.get_ref<const std::string&>());
        default:
            return std::nullopt;
    }
}

std::optional<Decimal> money_decimal(const json& value) {
    const std::optional<Decimal> exact = decimal_of(value);
    if (!exact) return std::nullopt;
    if (exact->abs() >= Decimal::from_double(kLargestMoney)) return std::nullopt;
    return exact->quantize_half_up(kCents);
}

// A money double re-read through its shortest text, as every sum of the ladder is.
Decimal exact(double money) { return Decimal::from_double(money); }

double money_of(const Decimal& value) { return value.quantize_half_up(kCents).to_double(); }

// Sets `money` to the cent amount's double and returns the decimal its text reads back as.
Decimal reread(const Decimal& amount, double& money) {
    money = amount.to_double();
    return std::fabs(money) < cents::kExactBelow ? amount : exact(money);
}

// What the target cap receives of a caller's capital or target: the number itself, or the number
// a text reads as; nothing (which leaves the stake as proposed) for anything else.
std::optional<double> cap_operand(const json& value) {
    if (value.is_number() && !value.is_boolean()) return value.get<double>();
    if (value.is_string()) {
        const std::optional<Decimal> parsed = Decimal::parse(value.get_ref<const std::string&>());
        if (parsed) return parsed->to_double();
    }
    return std::nullopt;
}

std::int64_t iteration_count(const json& safety_step_limit) {
    const std::optional<std::int64_t> limit = to_int(safety_step_limit);
    if (!limit) throw std::invalid_argument("safety_step_limit is no integer: " + python_str(safety_step_limit));
    return std::max<std::int64_t>(1, *limit);
}

json step_record(std::int64_t progression, double amount, double capital, double loss) {
    // Four fixed, distinct keys: appended in order to storage sized once.
    json step(json::value_t::object);
    auto& fields = step.get_ref<json::object_t&>();
    fields.reserve(4);
    fields.emplace_back("progression", progression);
    fields.emplace_back("amount", amount);
    fields.emplace_back("available_trade_capital_after_loss", capital);
    fields.emplace_back("cumulative_loss_after_loss", loss);
    return step;
}

// The target-capped stake. The cap returns a money-rounded stake, or the proposal as given, which
// is money already; money rounding is idempotent, so it needs no second rounding.
double capped_stake(double stake, double capital, double payout, const std::optional<double>& starting_capital,
                    const std::optional<double>& target_profit) {
    return target_aware_trade_amount({.proposed_amount = stake,
                                      .current_balance = capital,
                                      .trade_capital = starting_capital,
                                      .target_profit = target_profit,
                                      .trade_percent = payout});
}

}  // namespace

std::optional<double> _money(const json& value) {
    if (value.is_number_float()) {
        // The trade runtime's money rule on the shortest text, without building a decimal.
        const double number = value.get<double>();
        if (!std::isfinite(number) || std::fabs(number) >= kLargestMoney) return std::nullopt;
        return round_money(number);
    }
    const std::optional<Decimal> rounded = money_decimal(value);
    if (!rounded) return std::nullopt;
    return rounded->to_double();
}

std::int64_t _positive_count(const json& value) {
    if (!truthy(value)) return 0;
    const std::optional<double> number = to_float(value);
    if (!number || std::isnan(*number)) return 0;
    if (std::isinf(*number)) throw std::overflow_error("cannot convert an infinite count to an integer");
    const double whole = std::trunc(*number);
    if (whole <= 0) return 0;
    if (whole >= static_cast<double>(std::numeric_limits<std::int64_t>::max()))
        throw std::overflow_error("count out of range: " + python_str(value));
    return static_cast<std::int64_t>(whole);
}

std::pair<std::int64_t, double> _martingale_limit_step(const json& value) {
    if (!truthy(value)) return {0, 0.0};
    // A limit that is not a number cannot be compared with the step count: the caller must hear of
    // it rather than run without a limit.
    std::optional<double> special;
    if (value.is_number_float()) special = value.get<double>();
    if (value.is_string()) special = parse_float_text(value.get_ref<const std::string&>());
    if (special && (std::isnan(*special) || *special == std::numeric_limits<double>::infinity()))
        throw std::invalid_argument("martingale_limit is no finite number: " + python_str(value));
    const std::optional<Decimal> limit = decimal_of(value);
    if (!limit || limit->sign() <= 0) return {0, 0.0};
    return {static_cast<std::int64_t>(limit->quantize_ceiling(0).to_double()), limit->to_double()};
}

json calculate_martingale_progression_capacity(const MartingaleCapacityArguments& a) {
    const std::optional<double> capital = _money(a.available_trade_capital);
    const std::optional<double> base = _money(a.base_amount);
    const std::optional<double> payout = _money(a.trade_percent);
    const std::optional<double> recovery_target = _money(a.martingale_profit);
    const std::optional<double> cumulative = _money(a.cumulative_loss);
    const std::int64_t progression = _positive_count(a.current_progression);
    const auto [limit_step, limit_value] = _martingale_limit_step(a.martingale_limit);
    const std::optional<double> maximum = _money(a.max_martingale_amount);

    auto or_null = [](const std::optional<double>& v) { return v ? json(*v) : json(nullptr); };
    json record = json::object();
    record["current_max_reachable_progression"] = progression;
    record["current_progression"] = progression;
    record["remaining_possible_progressions"] = 0;
    record["required_amount_for_next_step"] = nullptr;
    record["capital_required_to_reach_maximum"] = 0.0;
    record["available_trade_capital"] = or_null(capital);
    record["cumulative_loss"] = or_null(cumulative);
    record["recovery_target"] = or_null(recovery_target);
    record["martingale_limit"] = limit_value;
    record["max_martingale_amount"] = (maximum && *maximum != 0.0) ? *maximum : 0.0;
    record["is_next_step_fundable"] = false;
    record["stopping_reason"] = nullptr;
    record["steps"] = json::array();

    auto stop = [&record](const char* reason) -> json& {
        record["stopping_reason"] = reason;
        return record;
    };
    if (!truthy(a.enabled)) return stop("martingale_disabled");
    if (!capital || *capital < 0) return stop("invalid_available_trade_capital");
    if (!base || *base <= 0) return stop("invalid_base_amount");
    if (!payout || *payout <= 0) return stop("invalid_payout");
    if (!recovery_target || !cumulative || *cumulative < 0) return stop("invalid_recovery_state");
    if (limit_step != 0 && progression >= limit_step) return stop("martingale_limit");

    const std::optional<double> starting_capital = cap_operand(a.starting_trade_capital);
    const std::optional<double> target_profit = cap_operand(a.target_profit);
    double simulated_capital = *capital;
    double simulated_loss = *cumulative;
    // The ladder's sums run in whole cents while every amount allows it (see cent_sums.hpp); the
    // capital only shrinks and the loss grows by what the capital gave, so their sum bounds both.
    std::optional<std::int64_t> capital_cents = cents::of(simulated_capital);
    std::optional<std::int64_t> loss_cents = cents::of(simulated_loss);
    std::int64_t staked_cents = 0;
    const bool in_cents = capital_cents && loss_cents &&
                          std::fabs(simulated_capital) + std::fabs(simulated_loss) < cents::kExactBelow;
    std::optional<Decimal> capital_exact;
    std::optional<Decimal> loss_exact;
    Decimal staked;
    auto leave_cents = [&] {
        capital_exact = exact(simulated_capital);
        loss_exact = exact(simulated_loss);
        staked = exact(cents::money(staked_cents));
    };
    if (!in_cents) leave_cents();
    std::int64_t simulated_progression = progression;
    std::optional<double> next_stake;
    const char* reason = "simulation_safety_limit";
    json& steps = record["steps"];
    const std::int64_t iterations = iteration_count(a.safety_step_limit);
    for (std::int64_t iteration = 0; iteration < iterations; ++iteration) {
        // Both the base and the runtime's recovery stake are money-rounded already.
        std::optional<double> stake =
            simulated_loss == 0.0
                ? std::optional<double>(*base)
                : martingale_trade_amount_for_cumulative_loss(simulated_loss, *payout, *recovery_target);
        if (!stake || *stake <= 0) {
            reason = "invalid_recovery_amount";
            break;
        }
        stake = capped_stake(*stake, simulated_capital, *payout, starting_capital, target_profit);
        if (*stake <= 0) {
            reason = "invalid_recovery_amount";
            break;
        }
        if (!next_stake) next_stake = stake;
        if (maximum && *maximum > 0 && *stake > *maximum) {
            reason = "max_martingale_amount";
            break;
        }
        if (*stake > simulated_capital) {
            reason = "insufficient_trade_capital";
            break;
        }
        const std::optional<std::int64_t> lost_cents = capital_exact ? std::nullopt : cents::of(*stake);
        if (lost_cents) {
            *capital_cents -= *lost_cents;
            *loss_cents += *lost_cents;
            staked_cents += *lost_cents;
            simulated_capital = cents::money(*capital_cents);
            simulated_loss = cents::money(*loss_cents);
        } else {
            if (!capital_exact) leave_cents();
            const Decimal lost = exact(*stake);
            capital_exact = reread((*capital_exact - lost).quantize_half_up(kCents), simulated_capital);
            loss_exact = reread((*loss_exact + lost).quantize_half_up(kCents), simulated_loss);
            staked += lost;
        }
        ++simulated_progression;
        steps.push_back(step_record(simulated_progression, *stake, simulated_capital, simulated_loss));
        if (limit_step != 0 && simulated_progression >= limit_step) {
            reason = "martingale_limit";
            break;
        }
    }
    record["current_max_reachable_progression"] = simulated_progression;
    record["remaining_possible_progressions"] = simulated_progression - progression;
    record["required_amount_for_next_step"] = or_null(next_stake);
    record["is_next_step_fundable"] = simulated_progression > progression;
    record["stopping_reason"] = reason;
    record["capital_required_to_reach_maximum"] = capital_exact ? money_of(staked) : cents::money(staked_cents);
    return record;
}

}  // namespace varnix
