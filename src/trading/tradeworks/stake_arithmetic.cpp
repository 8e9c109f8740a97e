/*
 * Works out stakes, profits and balances for a sequence of trades. Stake and profit figures pass
 * through Decimal and are rounded to cents, so binary fractions do not decide a rounding. The
 * balance functions instead take JSON numbers and keep integers as integers for as long as the
 * operands allow. The functions keep no state between calls; the running balance and the profit
 * and loss totals travel through arguments and results, and two of the balance functions also
 * write the balance to an environment variable.
 */
#include "trading/tradeworks/stake_arithmetic.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "foundation/decimal.hpp"
#include "foundation/values.hpp"
#include "platform/environment_edit.hpp"

namespace varnix {
namespace {

using json = nlohmann::ordered_json;

constexpr int kCents = 2;

// Folds a missing value and one that Decimal cannot take into the same empty result, so callers
// test each operand once.
std::optional<Decimal> decimal_of(std::optional<double> value) {
    if (!value) return std::nullopt;
    return Decimal::try_from_double(*value);
}

double money(const Decimal& value) { return value.quantize_half_up(kCents).to_double(); }

// A legacy operand: an integer stays an integer until a float meets it, as the values it stands
// for do.
struct Number {
    // Tells which of the two fields below holds the value; the other stays zero.
    bool integer = false;
    std::int64_t whole = 0;
    double real = 0.0;

    double as_double() const { return integer ? static_cast<double>(whole) : real; }
    json to_json() const { return integer ? json(whole) : json(real); }
};

// The library reports unsigned values as integers too, so they are excluded first and
// range-checked on their own. Above the signed 64-bit maximum the value becomes a double and may
// lose low digits. Booleans, texts and null are not numbers here and throw.
Number number_of(const json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return {true, value.get<std::int64_t>(), 0.0};
    if (value.is_number_unsigned()) {
        const auto unsigned_value = value.get<std::uint64_t>();
        if (unsigned_value <= static_cast<std::uint64_t>(INT64_MAX))
            return {true, static_cast<std::int64_t>(unsigned_value), 0.0};
        return {false, 0, static_cast<double>(unsigned_value)};
    }
    if (value.is_number_float()) return {false, 0, value.get<double>()};
    throw std::invalid_argument("unsupported operand type for balance arithmetic: " + python_str(value));
}

Number add(const Number& a, const Number& b) {
    if (a.integer && b.integer) {
        std::int64_t sum = 0;
        // A sum that does not fit falls through to the double path instead of wrapping: the
        // largest 64-bit integer plus 1 gives about 9.22e18 as a double.
        if (!__builtin_add_overflow(a.whole, b.whole, &sum)) return {true, sum, 0.0};
    }
    return {false, 0, a.as_double() + b.as_double()};
}

Number subtract(const Number& a, const Number& b) {
    if (a.integer && b.integer) {
        std::int64_t difference = 0;
        if (!__builtin_sub_overflow(a.whole, b.whole, &difference)) return {true, difference, 0.0};
    }
    return {false, 0, a.as_double() - b.as_double()};
}

// Nothing reads the variable back; it is kept for the tools that look at the process.
void write_balance_variable(const json& balance) {
    set_environment_variable("balance", python_str(balance).c_str());
}

}  // namespace

// Climbs the ladder one loss at a time: each new stake must win back all earlier stakes plus the
// extra profit. With base 1.00, rate 0.92 and no extra, one loss gives 1.00 / 0.92 = 1.09, and two
// give 2.09 / 0.92 = 2.27.
double martingale_trade_amount(double base_amount, int num_losses, std::optional<double> trade_percent,
                               std::optional<double> martingale_profit) {
    const std::optional<Decimal> rate = decimal_of(trade_percent);
    const std::optional<Decimal> extra = decimal_of(martingale_profit);
    const std::optional<Decimal> base = decimal_of(round_money(base_amount));
    // This rounding works on the double directly, so it still gives an answer when an operand has
    // no Decimal form.
    if (!rate || !extra || !base) return round_binary(base_amount, kCents);
    Decimal stake = *base;
    if (rate->sign() <= 0) return money(stake);
    Decimal cumulative_loss;
    for (int step = 0; step < num_losses; ++step) {
        cumulative_loss += stake;
        // Rounded inside the loop because the next cumulative loss has to add up stakes in whole
        // cents, not the unrounded quotients.
        stake = ((cumulative_loss + *extra) / *rate).quantize_half_up(kCents);
    }
    return money(stake);
}

// Takes one ladder step from a known loss total: 2.09 at rate 0.92 with no extra gives 2.27, the
// same as two losses from a base of 1.00. A loss of zero is accepted and prices the extra profit
// alone; a negative loss or a rate that is not positive gives no stake.
std::optional<double> martingale_trade_amount_for_cumulative_loss(std::optional<double> cumulative_loss,
                                                                  std::optional<double> trade_percent,
                                                                  std::optional<double> martingale_profit) {
    const std::optional<Decimal> loss = decimal_of(cumulative_loss);
    const std::optional<Decimal> rate = decimal_of(trade_percent);
    const std::optional<Decimal> extra = decimal_of(martingale_profit);
    if (!loss || !rate || !extra) return std::nullopt;
    if (loss->sign() < 0 || rate->sign() <= 0) return std::nullopt;
    return money((*loss + *extra) / *rate);
}

// Inverts the ladder by trying counts upward from zero, so the lowest matching count is returned.
// With base 1.00, rate 0.92 and no extra, a placed 2.27 misses 1.00 and 1.09 and matches at two
// losses, given a tolerance below those gaps.
std::optional<int> infer_martingale_loss_count_from_amount(std::optional<double> placed_amount,
                                                           std::optional<double> base_amount,
                                                           std::optional<double> trade_percent,
                                                           std::optional<double> martingale_profit,
                                                           int max_losses, double tolerance) {
    if (!placed_amount || !base_amount || !std::isfinite(*placed_amount) || !std::isfinite(*base_amount))
        return std::nullopt;
    const double placed = round_binary(*placed_amount, kCents);
    const double base = round_binary(*base_amount, kCents);
    if (placed <= 0 || base <= 0 || !trade_percent || *trade_percent == 0) return std::nullopt;
    // A negative limit still leaves the plain base stake to be tested.
    const int highest = std::max(0, max_losses);
    for (int count = 0; count <= highest; ++count) {
        double expected = base;
        if (count > 0) {
            try {
                expected = martingale_trade_amount(base, count, trade_percent, martingale_profit);
            } catch (const std::overflow_error&) {
                // The ladder only grows from here, beyond any stake that was placed.
                return std::nullopt;
            }
        }
        if (std::fabs(round_binary(expected, kCents) - placed) <= tolerance) return count;
    }
    return std::nullopt;
}

double target_aware_trade_amount(const TargetAwareTradeAmount& arguments) {
    const std::optional<Decimal> proposal = Decimal::try_from_double(arguments.proposed_amount);
    const std::optional<Decimal> balance = decimal_of(arguments.current_balance);
    const std::optional<Decimal> capital = decimal_of(arguments.trade_capital);
    const std::optional<Decimal> target = decimal_of(arguments.target_profit);
    const std::optional<Decimal> rate = decimal_of(arguments.trade_percent);
    const std::optional<Decimal> minimum = decimal_of(arguments.minimum_amount);
    if (!proposal || !balance || !capital || !target || !rate || !minimum) return arguments.proposed_amount;
    if (proposal->sign() <= 0 || rate->sign() <= 0 || minimum->sign() <= 0) return arguments.proposed_amount;
    const Decimal remaining = *capital + *target - *balance;
    if (remaining.sign() <= 0 || *proposal * *rate <= remaining) return money(*proposal);
    // Rounded up, so that a win at the required stake still reaches the target.
    const Decimal required = (remaining / *rate).quantize_ceiling(kCents);
    const Decimal candidate = std::max(*minimum, required);
    // The minimum may lift the stake above what is required, but the result does not go above the
    // proposal apart from cent rounding.
    return candidate >= *proposal ? money(*proposal) : money(candidate);
}

// A stake of 2.27 at rate 0.92 gives 2.0884, so 2.09. Both operands are needed; a missing one
// throws instead of counting as zero.
double calculate_profit(std::optional<double> trade_amount, std::optional<double> trade_percent) {
    if (!trade_amount || !trade_percent) throw std::invalid_argument("conversion to a decimal failed: None");
    return money(Decimal::from_double(*trade_amount) * Decimal::from_double(*trade_percent));
}

std::pair<double, double> update_profits_and_losses(const json& trade_result, double profit, double trade_amount,
                                                    double total_profit, double total_loss) {
    // Comes before the type check so that null or an empty record leaves the totals as they are,
    // while a non-empty text throws.
    if (!truthy(trade_result)) return {total_profit, total_loss};
    if (!trade_result.is_object())
        throw std::invalid_argument("a trade result must be a record: " + python_str(trade_result));
    const auto outcome = trade_result.find("outcome");
    if (outcome == trade_result.end() || !outcome->is_string()) return {total_profit, total_loss};
    if (*outcome == "loss") return {total_profit, total_loss + trade_amount};
    // A win clears the whole running loss; a loss adds its stake, and other outcomes change
    // neither total.
    if (*outcome == "win") return {total_profit + profit, 0.0};
    return {total_profit, total_loss};
}

json calculate_win_payout(const json& profit, const json& trade_amount) {
    return add(number_of(profit), number_of(trade_amount)).to_json();
}

json pre_payout_balance(const json& trade_amount, const json& balance) {
    const json result = subtract(number_of(balance), number_of(trade_amount)).to_json();
    write_balance_variable(result);
    return result;
}

// The figures fit a balance from which the stake is already taken, as pre_payout_balance does.
// From 100 with a stake of 10 the balance is 90: a payout of 0 leaves 90, a payout of 19.2 gives
// 109.2, and one equal to the stake restores 100.
json post_payout_balance(const json& payout, const json& trade_amount, const json& balance) {
    const Number paid = number_of(payout);
    const Number stake = number_of(trade_amount);
    const Number before = number_of(balance);
    json result;
    if (paid.as_double() == 0) {
        result = before.to_json();
    } else if (paid.as_double() > stake.as_double()) {
        result = add(before, paid).to_json();
    } else if (paid.as_double() == stake.as_double()) {
        result = add(before, stake).to_json();
    }
    write_balance_variable(result);
    return result;
}

// The capital comes first in the arguments but is the amount subtracted: a starting balance of 100
// and a capital of 30 give 70.
json balance_threshold(const json& trade_capital, const json& starting_balance) {
    return subtract(number_of(starting_balance), number_of(trade_capital)).to_json();
}

json reset_trade_amount(const json& base_amount) { return base_amount; }

// A stake equal to the balance is kept, since only a larger one falls back to the base. The chosen
// argument is returned untouched, so its number type survives the comparison in doubles.
json reset_trade_amount_if_exceeds_balance(const json& trade_amount, const json& current_balance,
                                           const json& base_amount) {
    return number_of(trade_amount).as_double() > number_of(current_balance).as_double() ? base_amount
                                                                                         : trade_amount;
}

}  // namespace varnix
