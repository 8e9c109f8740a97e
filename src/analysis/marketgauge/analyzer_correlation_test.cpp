/*
 * Checks how the analyzer turns normalized trades into correlations, rolling windows and lead-lag
 * counts, by calling those section methods directly on hand-built trades instead of raw records.
 * Pearson coefficients are compared with a separately written reference. The lead-lag tests build
 * on the window rules: the stability change of one window is paired with the performance of the
 * window after it, and those pairs are reported in the same result form that the first tests pin
 * down.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "analysis/marketgauge/market_performance_analyzer.hpp"

namespace varnix {
namespace {

using json = nlohmann::ordered_json;
using Analyzer = MarketConditionPerformanceAnalyzer;
using Pairs = std::vector<std::pair<double, double>>;

// Trades as the normalized form the sections read: outcome, one score, a profit.
json trade(const std::string& outcome, json score, json profit = nullptr, json trade_id = nullptr) {
    // Only two metrics are filled in: a metric such as martingale_step is absent, not null, so
    // tests can cover both ways a value may be missing.
    return {{"trade_id", trade_id},
            {"outcome", outcome},
            {"metrics", {{"stability_score", score}, {"volatility", nullptr}}},
            {"profit", profit}};
}

// Two-pass Pearson in extended precision, as an independent reference.
double reference_pearson(const std::vector<double>& xs, const std::vector<double>& ys) {
    long double mx = 0;
    long double my = 0;
    for (std::size_t i = 0; i < xs.size(); ++i) {
        mx += xs[i];
        my += ys[i];
    }
    mx /= static_cast<long double>(xs.size());
    my /= static_cast<long double>(xs.size());
    long double sxx = 0;
    long double syy = 0;
    long double sxy = 0;
    for (std::size_t i = 0; i < xs.size(); ++i) {
        sxx += (xs[i] - mx) * (xs[i] - mx);
        syy += (ys[i] - my) * (ys[i] - my);
        sxy += (xs[i] - mx) * (ys[i] - my);
    }
    return static_cast<double>(sxy / std::sqrt(sxx * syy));
}

TEST(Correlation, ResultStatuses) {
    struct Case {
        const char* name;
        json samples;
        Pairs pairs;
        json want;
    };
    // In the last row the x deviations are -1, 0, 1 and the y deviations 1/3, -2/3, 1/3, so the
    // products cancel. Both sides vary, which makes this a real 0.0 with the direction word "no",
    // unlike the second row, where y is constant and the coefficient is null.
    const std::vector<Case> cases = {
        {"too few", 5, {{1, 1}, {2, 2}, {3, 3}, {4, 4}},
         {{"coefficient", nullptr}, {"sample_size", 4}, {"status", "insufficient_data"},
          {"interpretation", "Insufficient observations; no relationship is reported."}}},
        {"no variation", 5, {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}},
         {{"coefficient", nullptr}, {"sample_size", 5}, {"status", "undefined"},
          {"interpretation", "One variable has no variation; correlation is undefined."}}},
        {"increasing", 5, {{1, 2}, {2, 4}, {3, 6}, {4, 8}, {5, 10}},
         {{"coefficient", 1.0}, {"sample_size", 5}, {"status", "descriptive_only"},
          {"interpretation",
           "positive strong linear association; descriptive only, not evidence of causation."}}},
        {"decreasing at the minimum of three", 3, {{1, 3}, {2, 2}, {3, 1}},
         {{"coefficient", -1.0}, {"sample_size", 3}, {"status", "descriptive_only"},
          {"interpretation",
           "negative strong linear association; descriptive only, not evidence of causation."}}},
        {"zero", 3, {{-1, 1}, {0, 0}, {1, 1}},
         {{"coefficient", 0.0}, {"sample_size", 3}, {"status", "descriptive_only"},
          {"interpretation",
           "no little or no linear association; descriptive only, not evidence of causation."}}},
    };
    for (const Case& c : cases) {
        // Comparing whole ordered_json objects also fixes the order of the four keys, since
        // objects of that type compare member by member in insertion order.
        EXPECT_EQ(Analyzer({}, c.samples)._correlation_result(c.pairs), c.want) << c.name;
    }
}

TEST(Correlation, InterpretationUsesTheUnroundedCoefficient) {
    // Band edges belong to the stronger band and are judged on the absolute value: -0.2 is already
    // weak, 0.4 moderate and -0.6 strong. 0.19996 would print as 0.2 at four places, yet it keeps
    // the lower wording.
    const std::vector<std::pair<double, std::string>> cases = {
        {0.0, "no little or no linear association"},
        {0.19996, "positive little or no linear association"},
        {-0.2, "negative weak linear association"},
        {-0.39999, "negative weak linear association"},
        {0.4, "positive moderate linear association"},
        {0.59, "positive moderate linear association"},
        {-0.6, "negative strong linear association"},
    };
    for (const auto& [r, text] : cases) {
        EXPECT_EQ(_correlation_interpretation(r), text + "; descriptive only, not evidence of causation.") << r;
    }
}

TEST(Correlation, CoefficientRoundsToFourPlaces) {
    // y = slope * x + e with e centred and orthogonal to x, so r is exactly the chosen target up
    // to rounding: -0.39999 is reported as -0.4 and still reads "weak".
    const double target = -0.39999;
    const std::vector<double> xs = {-2.5, -1.5, -0.5, 0.5, 1.5, 2.5};
    const std::vector<double> e = {1, -1, 0, 0, -1, 1};  // sum 0, dot with xs 0
    double sxx = 0;
    double see = 0;
    for (std::size_t i = 0; i < xs.size(); ++i) {
        sxx += xs[i] * xs[i];
        see += e[i] * e[i];
    }
    // With e orthogonal to xs, r = slope * sxx / sqrt(sxx * (slope^2 * sxx + see)), and this line
    // is that equation solved for slope. Here sxx is 17.5 and see is 4, so the slope comes out
    // near -0.2086.
    const double slope = target / std::sqrt(1 - target * target) * std::sqrt(see / sxx);
    std::vector<double> ys;
    Pairs pairs;
    for (std::size_t i = 0; i < xs.size(); ++i) {
        ys.push_back(slope * xs[i] + e[i]);
        pairs.emplace_back(xs[i], ys.back());
    }
    ASSERT_NEAR(*_pearson(xs, ys), target, 1e-12);
    const json result = Analyzer()._correlation_result(pairs);
    EXPECT_EQ(result["coefficient"], -0.4);
    EXPECT_EQ(result["interpretation"],
              "negative weak linear association; descriptive only, not evidence of causation.");
}

TEST(Correlation, PearsonAgainstAnIndependentComputation) {
    std::mt19937_64 random(20240501);
    std::normal_distribution<double> normal(0.0, 1.0);
    const double eps = std::numeric_limits<double>::epsilon();
    for (int trial = 0; trial < 200; ++trial) {
        // Sizes run from 3 to 62. Odd trials shift xs by 1e6, which leaves the true coefficient
        // alone but makes the mean huge beside a spread of about 1, so digits lost in the mean or
        // the deviations would show.
        const std::size_t n = 3 + static_cast<std::size_t>(trial % 60);
        const double offset = trial % 2 == 0 ? 0.0 : 1e6;
        std::vector<double> xs;
        std::vector<double> ys;
        for (std::size_t i = 0; i < n; ++i) {
            const double x = normal(random);
            xs.push_back(offset + x);
            ys.push_back(0.3 * x + normal(random));
        }
        const double want = reference_pearson(xs, ys);
        EXPECT_NEAR(*_pearson(xs, ys), want, 8 * eps * std::max(1.0, std::fabs(want))) << trial;
    }
    // Values whose plain running sum loses the small terms: 1e16 + 1 - 1e16 is 0.0 in doubles.
    const std::vector<std::vector<double>> cancelling = {
        {1e16, 1.0, -1e16, 2.0, 1e16, -1e16},
        {1e8 + 0.1, 1e8 + 0.2, 1e8 + 0.3, 1e8 + 0.5, 1e8 + 0.8},
    };
    for (const auto& xs : cancelling) {
        std::vector<double> ys;
        for (std::size_t i = 0; i < xs.size(); ++i) {
            ys.push_back(static_cast<double>(i * i % 7));
        }
        const double want = reference_pearson(xs, ys);
        EXPECT_NEAR(*_pearson(xs, ys), want, 8 * eps) << xs[0];
    }
    // No coefficient exists for lists of unequal length, for a single pair, or when one side is
    // constant. The optional is then empty, so callers must test it before dereferencing.
    EXPECT_FALSE(_pearson({1, 2}, {1}).has_value());
    EXPECT_FALSE(_pearson({1}, {1}).has_value());
    EXPECT_FALSE(_pearson({1, 1, 1}, {1, 2, 3}).has_value());
    // The test is on the root of the product, not each sum: tiny spreads on both sides.
    EXPECT_FALSE(_pearson({0, 1e-7, 0}, {0, 1e-7, 0}).has_value());
}

// Each metric gets two separate pairings, one with the win indicator and one with profit. A trade
// enters a pairing only if both of its values are present, so the two samples of one metric can
// consist of different trades.
TEST(Correlation, SectionPairsPerMetric) {
    const Analyzer analyzer;
    // Five wins with varying scores: the win indicator never varies.
    std::vector<json> wins;
    for (int i = 0; i < 5; ++i) {
        wins.push_back(trade("win", 50 + i, 1.0 + i));
    }
    const json all_wins = analyzer._correlations(wins);
    EXPECT_EQ(all_wins.size(), 9U);
    EXPECT_EQ(all_wins.begin().key(), "stability_score");
    EXPECT_EQ(all_wins["stability_score"]["metric_to_win_outcome"],
              json({{"coefficient", nullptr}, {"sample_size", 5}, {"status", "undefined"},
                    {"interpretation", "One variable has no variation; correlation is undefined."}}));
    EXPECT_EQ(all_wins["stability_score"]["metric_to_realized_profit"]["coefficient"], 1.0);
    EXPECT_EQ(all_wins["volatility"]["metric_to_win_outcome"]["sample_size"], 0);
    EXPECT_EQ(all_wins["martingale_step"]["metric_to_realized_profit"]["sample_size"], 0);

    // A draw counts for profit only; a null profit for the outcome only.
    const std::vector<json> mixed = {trade("draw", 10, 0.0), trade("win", 20, nullptr),
                                     trade("loss", 30, -1.0), trade("win", nullptr, 2.0)};
    // Outcome pairs come from the second and third trades, profit pairs from the first and third.
    // The last win has no score and so joins neither, although its profit is known.
    const json section = analyzer._correlations(mixed);
    EXPECT_EQ(section["stability_score"]["metric_to_win_outcome"]["sample_size"], 2);
    EXPECT_EQ(section["stability_score"]["metric_to_realized_profit"]["sample_size"], 2);
}

TEST(RollingWindows, WindowsOfTheConfiguredSize) {
    const Analyzer analyzer;
    const auto trades_of = [](std::size_t count) {
        std::vector<json> trades;
        for (std::size_t i = 0; i < count; ++i) {
            trades.push_back(trade("win", nullptr, nullptr, "t" + std::to_string(i)));
        }
        return trades;
    };
    // n trades give n - size + 1 overlapping windows, each starting one trade later: 4 trades give
    // none at size 5, 7 give three, and at size 3 the same 7 give five.
    EXPECT_EQ(analyzer._rolling_windows(trades_of(4)), json::array());
    const json one = analyzer._rolling_windows(trades_of(5));
    ASSERT_EQ(one.size(), 1U);
    EXPECT_EQ(one[0]["start_trade_id"], "t0");
    EXPECT_EQ(one[0]["end_trade_id"], "t4");
    const json three = analyzer._rolling_windows(trades_of(7));
    ASSERT_EQ(three.size(), 3U);
    EXPECT_EQ(three[2]["start_trade_id"], "t2");
    EXPECT_EQ(Analyzer({}, 5, 3)._rolling_windows(trades_of(7)).size(), 5U);

    // Rates divide by all five trades, the draw included: 3 wins give 0.6, 1 loss gives 0.2, and
    // their difference is the performance score 0.4. Net gain sums only the known profits, 1.25 -
    // 0.5 = 0.75. A single score is enough for an average but not for a change, which needs two.
    const std::vector<json> window = {trade("win", nullptr, 1.25), trade("loss", 61.0),
                                      trade("draw", nullptr, -0.5), trade("win", nullptr),
                                      trade("win", nullptr)};
    const json w = analyzer._rolling_windows(window)[0];
    EXPECT_EQ(w, json::parse(R"({"start_trade_id":null,"end_trade_id":null,"trade_count":5,
        "average_stability_score":61.0,"stability_score_change":null,"average_volatility":null,
        "wins":3,"losses":1,"win_rate":0.6,"loss_rate":0.2,"performance_score":0.4,
        "net_gain_loss":0.75})"));
    // Without a known profit the net is null, not 0.0, while five equal scores do give a change of
    // 0.0: unknown and unchanged stay apart.
    const std::vector<json> no_profit(5, trade("loss", 40.0));
    const json flat = analyzer._rolling_windows(no_profit)[0];
    EXPECT_TRUE(flat["net_gain_loss"].is_null());
    EXPECT_EQ(flat["stability_score_change"], 0.0);
    EXPECT_EQ(flat["performance_score"], -1.0);
}

TEST(RollingWindows, LeadingStabilityAssociation) {
    const Analyzer analyzer;
    // A pair needs a full prior window and a full following one, 5 + 5 trades, so nine give none.
    // Counts are then 0 while the rates are null, as there is nothing to divide by.
    const json empty = analyzer._leading_stability_association(std::vector<json>(9, trade("win", 50.0)));
    EXPECT_EQ(empty, json::parse(R"({"prior_condition_window_size":5,"future_performance_window_size":5,
        "stability_change_to_next_window_performance":{"coefficient":null,"sample_size":0,
          "status":"insufficient_data","interpretation":"Insufficient observations; no relationship is reported."},
        "stability_change_to_next_window_net_gain_loss":{"coefficient":null,"sample_size":0,
          "status":"insufficient_data","interpretation":"Insufficient observations; no relationship is reported."},
        "deteriorating_condition_windows":0,"deteriorating_windows_followed_by_negative_performance":0,
        "negative_performance_rate_after_deterioration":null,"improving_condition_windows":0,
        "improving_windows_followed_by_positive_performance":0,"positive_performance_rate_after_improvement":null,
        "causation_notice":"Lead-lag patterns are descriptive only and do not establish causation."})"));

    struct Case {
        const char* name;
        std::vector<json> trades;
        std::vector<std::int64_t> want;  // perf size, profit size, det, det-neg, imp, imp-pos
    };
    // The prior window's change is its last known score minus its first, 50 - 60 = -10, with the
    // nulls in between ignored. Its trades are all wins, so a negative count can come only from
    // the future window.
    const auto falling_then = [](std::vector<json> future) {
        std::vector<json> trades = {trade("win", 60.0), trade("win", 58.0), trade("win", nullptr),
                                    trade("win", nullptr), trade("win", 50.0)};
        trades.insert(trades.end(), future.begin(), future.end());
        return trades;
    };
    // The first future scores (1 - 3) / 5 = -0.4 and has one known profit, so both pairings get a
    // sample. The second gives (2 - 2) / 5 = 0.0: the deterioration is counted without a negative
    // follow-up, and with no profits that pairing is empty. In the third, the score 10.0 belongs
    // to the future window and must not complete the prior window's change.
    const std::vector<Case> cases = {
        {"one pair, falling, losing future",
         falling_then({trade("loss", nullptr, -1.0), trade("loss", nullptr), trade("win", nullptr),
                       trade("draw", nullptr), trade("loss", nullptr)}),
         {1, 1, 1, 1, 0, 0}},
        {"future of performance 0.0 is neither",
         falling_then({trade("loss", nullptr), trade("loss", nullptr), trade("win", nullptr),
                       trade("win", nullptr), trade("draw", nullptr)}),
         {1, 0, 1, 0, 0, 0}},
        {"prior window with a single score is skipped",
         {trade("win", 60.0), trade("win", nullptr), trade("win", nullptr), trade("win", nullptr),
          trade("win", nullptr), trade("loss", 10.0), trade("loss", nullptr), trade("loss", nullptr),
          trade("loss", nullptr), trade("loss", nullptr)},
         {0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        const json a = analyzer._leading_stability_association(c.trades);
        EXPECT_EQ(a["stability_change_to_next_window_performance"]["sample_size"], c.want[0]) << c.name;
        EXPECT_EQ(a["stability_change_to_next_window_performance"]["status"], "insufficient_data") << c.name;
        EXPECT_EQ(a["stability_change_to_next_window_net_gain_loss"]["sample_size"], c.want[1]) << c.name;
        EXPECT_EQ(a["deteriorating_condition_windows"], c.want[2]) << c.name;
        EXPECT_EQ(a["deteriorating_windows_followed_by_negative_performance"], c.want[3]) << c.name;
        EXPECT_EQ(a["improving_condition_windows"], c.want[4]) << c.name;
        EXPECT_EQ(a["improving_windows_followed_by_positive_performance"], c.want[5]) << c.name;
    }
    EXPECT_EQ(analyzer._leading_stability_association(cases[0].trades)["negative_performance_rate_after_deterioration"], 1.0);

    // Fourteen scored trades give five window pairs, enough for a coefficient.
    std::vector<json> scored;
    const std::vector<std::string> outcomes = {"win", "loss", "win", "win", "loss", "loss", "win",
                                               "draw", "loss", "win", "win", "loss", "win", "loss"};
    // (i * 7) % 11 moves the scores up and down, so the five window changes are 6, -5, 6, -5, -5.
    // The next windows' performance varies too, which a coefficient needs. Every profit is 1.0,
    // making each next window net 5.0, so for that pairing only the sample size is checked.
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        scored.push_back(trade(outcomes[i], 50.0 + static_cast<double>((i * 7) % 11), 1.0));
    }
    const json lead = analyzer._leading_stability_association(scored);
    EXPECT_EQ(lead["stability_change_to_next_window_performance"]["sample_size"], 5);
    EXPECT_NE(lead["stability_change_to_next_window_performance"]["status"], "insufficient_data");
    EXPECT_EQ(lead["stability_change_to_next_window_net_gain_loss"]["sample_size"], 5);
}

}  // namespace
}  // namespace varnix
