// The stake projections against the stake arithmetic they call, measured in the same run:
// - the martingale capacity of capital 1,000,000 at base 1 (the longest ladder that capital
//   carries) against the same martingale_trade_amount_for_cumulative_loss and
//   target_aware_trade_amount calls made alone (goal: at most 1.5x: the ladder's own bookkeeping
//   costs at most half of its stake arithmetic);
// - the session outcome projection on that capacity, whose all-win path runs about a thousand
//   wins, against the target_aware_trade_amount and calculate_profit calls it makes (goal: at most
//   1.5x).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "bench/floor_timing.hpp"
#include "foundation/decimal.hpp"
#include "trading/outlookcast/session_outcome_projection.hpp"
#include "trading/stakeroom/martingale_capacity.hpp"
#include "trading/tradeworks/stake_arithmetic.hpp"

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr double kCapital = 1'000'000;
constexpr double kTarget = 1'000;
constexpr double kPayout = 0.92;
constexpr double kRecovery = 0.25;

using varnix::bench::best_mean;
using varnix::bench::report_against_floor;

varnix::MartingaleCapacityArguments capacity_arguments() {
    return {.available_trade_capital = kCapital,
            .base_amount = 1,
            .trade_percent = kPayout,
            .martingale_profit = kRecovery,
            .target_profit = kTarget,
            .starting_trade_capital = kCapital};
}

double money(const varnix::Decimal& value) { return value.quantize_half_up(2).to_double(); }

// The stake calls of one ladder iteration: the recovery stake (none while nothing is lost) and
// the target cap of the proposed stake at the capital then left.
struct LadderCall {
    double loss, proposed, capital;
};

std::vector<LadderCall> ladder_calls(const Json& capacity) {
    std::vector<LadderCall> calls;
    double capital = kCapital;
    double loss = 0.0;
    for (const Json& step : capacity["steps"]) {
        const double proposed = loss == 0.0 ? 1.0 : *varnix::martingale_trade_amount_for_cumulative_loss(loss, kPayout, kRecovery);
        calls.push_back({loss, proposed, capital});
        capital = step["available_trade_capital_after_loss"].get<double>();
        loss = step["cumulative_loss_after_loss"].get<double>();
    }
    // The iteration that found the next stake unfundable.
    calls.push_back({loss, *varnix::martingale_trade_amount_for_cumulative_loss(loss, kPayout, kRecovery), capital});
    return calls;
}

void ladder_stake_calls(const std::vector<LadderCall>& calls) {
    for (const LadderCall& c : calls) {
        if (c.loss != 0.0)
            benchmark::DoNotOptimize(varnix::martingale_trade_amount_for_cumulative_loss(c.loss, kPayout, kRecovery));
        benchmark::DoNotOptimize(varnix::target_aware_trade_amount({.proposed_amount = c.proposed,
                                                                    .current_balance = c.capital,
                                                                    .trade_capital = kCapital,
                                                                    .target_profit = kTarget,
                                                                    .trade_percent = kPayout}));
    }
}

void BM_MartingaleProgressionCapacity(benchmark::State& state) {
    const varnix::MartingaleCapacityArguments arguments = capacity_arguments();
    const Json capacity = varnix::calculate_martingale_progression_capacity(arguments);
    const std::vector<LadderCall> calls = ladder_calls(capacity);
    const double floor = best_mean([&] { ladder_stake_calls(calls); }, 2000);
    report_against_floor(state, floor, [&] { return varnix::calculate_martingale_progression_capacity(arguments); });
    state.counters["steps"] = static_cast<double>(capacity["steps"].size());
}
BENCHMARK(BM_MartingaleProgressionCapacity)->Unit(benchmark::kMicrosecond);

// The balances at which the all-win path asks for a capped base stake, after the next trade's win.
std::vector<double> win_path_balances(double next_stake) {
    std::vector<double> balances;
    const double target_balance = kCapital + kTarget;
    double balance = money(varnix::Decimal::from_double(kCapital) +
                           varnix::Decimal::from_double(varnix::calculate_profit(next_stake, kPayout)));
    while (balance < target_balance) {
        balances.push_back(balance);
        const double stake = varnix::target_aware_trade_amount(
            {.proposed_amount = 1, .current_balance = balance, .trade_capital = kCapital, .target_profit = kTarget,
             .trade_percent = kPayout});
        balance = money(varnix::Decimal::from_double(balance) +
                        varnix::Decimal::from_double(varnix::calculate_profit(stake, kPayout)));
    }
    return balances;
}

void BM_SessionOutcomeProjection(benchmark::State& state) {
    const Json capacity = varnix::calculate_martingale_progression_capacity(capacity_arguments());
    const varnix::SessionOutcomeProjectionArguments arguments{.martingale_capacity = capacity,
                                                              .current_balance = kCapital,
                                                              .starting_trade_capital = kCapital,
                                                              .base_amount = 1,
                                                              .trade_percent = kPayout,
                                                              .target_profit = kTarget};
    const double next_stake = capacity["required_amount_for_next_step"].get<double>();
    const std::vector<double> balances = win_path_balances(next_stake);
    const double floor = best_mean(
        [&] {
            benchmark::DoNotOptimize(varnix::calculate_profit(next_stake, kPayout));
            for (const double balance : balances) {
                const double stake = varnix::target_aware_trade_amount({.proposed_amount = 1,
                                                                        .current_balance = balance,
                                                                        .trade_capital = kCapital,
                                                                        .target_profit = kTarget,
                                                                        .trade_percent = kPayout});
                benchmark::DoNotOptimize(varnix::calculate_profit(stake, kPayout));
            }
        },
        50);
    const Json check = varnix::calculate_session_outcome_projection(arguments);
    if (check["scenario_status"] != "ready" ||
        check["wins_to_target"].get<std::int64_t>() != static_cast<std::int64_t>(balances.size()) + 1)
        state.SkipWithError("the projection does not take the path the floor replays");
    report_against_floor(state, floor, [&] { return varnix::calculate_session_outcome_projection(arguments); });
    state.counters["wins"] = static_cast<double>(balances.size() + 1);
}
BENCHMARK(BM_SessionOutcomeProjection)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
