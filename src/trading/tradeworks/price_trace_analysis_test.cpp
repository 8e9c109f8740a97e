/*
 * Pins down the price-trace functions through hand-built samples, from the statistics record to
 * the attachment of its evidence to a trade result. The first half builds sample lists, runs them
 * through the analysis and compares figures such as slope, volatility and draw tolerance with
 * worked values. The second half skips the analysis: it writes small trace records by hand, so
 * that outcome, disagreement and reconciliation rules can be tried one flag at a time. Each test
 * builds its own records, so none depends on another having run.
 */
#include "trading/tradeworks/price_trace_analysis.hpp"

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varnix {
namespace {

using json = nlohmann::ordered_json;

// Leaves a key out when its argument is null, so the analysis meets an absent time or text rather
// than a null one. A null price is still written, because samples with a null price are a case of
// their own.
json sample(json price, json local_time, json price_text = nullptr) {
    json s;
    s["price"] = std::move(price);
    if (!local_time.is_null()) s["local_time"] = std::move(local_time);
    if (!price_text.is_null()) s["price_text"] = std::move(price_text);
    return s;
}

// The times must be at least as many as the prices, and the texts either none or as many, since
// both are indexed without a check.
json trace_of(const std::vector<double>& prices, const std::vector<double>& times,
              const std::vector<std::string>& texts = {}) {
    json list = json::array();
    for (std::size_t i = 0; i < prices.size(); ++i) {
        list.push_back(sample(prices[i], times[i], texts.empty() ? json() : json(texts[i])));
    }
    return list;
}

// The allowed error is 1e-12 in absolute terms up to a magnitude of 1 and relative above it. The
// failed type check ends only this helper, so the calling test goes on to its next figure.
void expect_close(const json& actual, double expected, const char* key) {
    ASSERT_TRUE(actual.is_number()) << key;
    const double scale = std::max(1.0, std::fabs(expected));
    EXPECT_NEAR(actual.get<double>(), expected, 1e-12 * scale) << key;
}

// The record is ordered JSON, so walking its items gives the keys in the order they were inserted;
// a sorted map would hide a changed order.
TEST(PriceTraceStatistics, KeysComeInRecordOrder) {
    const json stats = analyze_price_trace_samples(trace_of({1.0, 1.1}, {0.0, 1.0}));
    std::vector<std::string> keys;
    for (const auto& item : stats.items()) keys.push_back(item.key());
    const std::vector<std::string> expected = {
        "samples",       "sample_count",     "entry_price", "exit_price",     "price_delta",
        "late_delta",    "slope",            "consistency", "volatility",     "draw_tolerance",
        "observed_seconds", "independent_sample_count", "timing_reliable", "statistically_usable",
        "usable",        "quality"};
    EXPECT_EQ(keys, expected);
}

// A null price, a bare text and a record without a price all fail to count, yet they stay in
// "samples". Null input is the exception and becomes an empty list.
TEST(PriceTraceStatistics, WithoutCountedSamplesGivesTheEmptyRecordAndKeepsTheInput) {
    const json only_null_prices = json::array({sample(nullptr, 1.0), json("text"), json::object()});
    for (const json& input : {json(nullptr), json::array(), only_null_prices}) {
        const json stats = analyze_price_trace_samples(input);
        EXPECT_EQ(stats["samples"], input.is_null() ? json::array() : input);
        EXPECT_EQ(stats["sample_count"], 0);
        EXPECT_TRUE(stats["entry_price"].is_null());
        EXPECT_TRUE(stats["exit_price"].is_null());
        for (const char* key : {"price_delta", "late_delta", "slope", "consistency", "volatility", "draw_tolerance",
                                "observed_seconds"}) {
            // The comparison with 0.0 would also accept an integer 0, so the float type is checked
            // separately; the two are written differently as JSON text.
            EXPECT_TRUE(stats[key].is_number_float()) << key;
            EXPECT_EQ(stats[key].get<double>(), 0.0) << key;
        }
        EXPECT_EQ(stats["independent_sample_count"], 0);
        EXPECT_EQ(stats["timing_reliable"], false);
        EXPECT_EQ(stats["statistically_usable"], false);
        EXPECT_EQ(stats["usable"], false);
        EXPECT_EQ(stats["quality"], "no_price_data");
    }
}

// One sample has no move and no time span, so the figures built on them are zero while entry and
// exit are the same price.
TEST(PriceTraceStatistics, OneSampleIsASinglePrice) {
    const json stats = analyze_price_trace_samples(json::array({sample(1.25, 7.0, "1.25")}));
    EXPECT_EQ(stats["sample_count"], 1);
    EXPECT_EQ(stats["entry_price"], 1.25);
    EXPECT_EQ(stats["exit_price"], 1.25);
    for (const char* key : {"observed_seconds", "slope", "late_delta", "consistency", "volatility"}) {
        EXPECT_EQ(stats[key].get<double>(), 0.0) << key;
    }
    EXPECT_EQ(stats["independent_sample_count"], 1);
    EXPECT_EQ(stats["timing_reliable"], true);
    EXPECT_EQ(stats["statistically_usable"], false);
    EXPECT_EQ(stats["usable"], false);
    EXPECT_EQ(stats["quality"], "single_price");
    // Volatility is zero here, so the tolerance is the quote step of "1.25": two decimals give
    // 0.01.
    expect_close(stats["draw_tolerance"], 0.01, "draw_tolerance");
}

// Expected figures below were computed apart from this code, in exact rational arithmetic.
struct TraceCase {
    const char* name;
    std::vector<double> prices;
    std::vector<double> times;
    std::vector<std::string> texts;
    // Expected figures in the order of the statistics record. The braced cases fill them by
    // position, so a reordered field would silently shift the numbers.
    double price_delta, late_delta, slope, consistency, volatility, draw_tolerance, observed_seconds;
    // Samples far enough apart to count separately. In the choppy trace 0.5 comes 0.2 after 0.3
    // and 2.1 comes 0.1 after 2.0, so 8 of its 10 samples count.
    int independent;
    // In these traces 4 independent samples are too few, while 8 and 10 are enough.
    bool statistically_usable;
};

class PriceTraceFigures : public ::testing::TestWithParam<TraceCase> {};

// The figures can be followed by hand. The choppy trace has five rises and four falls in nine
// moves, so its consistency is 1/9, and its late_delta of -2.5 is 103.0 less 105.5, the third
// price from the end. Its tolerance is 0.08 * 2.18356 = 0.17468, above the quote step of 0.1; in
// the forex trace the step of 0.00001 is the larger one.
TEST_P(PriceTraceFigures, MatchIndependentlyComputedValues) {
    const TraceCase& c = GetParam();
    const json stats = analyze_price_trace_samples(trace_of(c.prices, c.times, c.texts));
    EXPECT_EQ(stats["sample_count"], c.prices.size());
    EXPECT_EQ(stats["entry_price"], c.prices.front());
    EXPECT_EQ(stats["exit_price"], c.prices.back());
    expect_close(stats["price_delta"], c.price_delta, "price_delta");
    expect_close(stats["late_delta"], c.late_delta, "late_delta");
    expect_close(stats["slope"], c.slope, "slope");
    expect_close(stats["consistency"], c.consistency, "consistency");
    // Volatility can be tiny, so the error is scaled to the value itself. The general helper would
    // allow 1e-12 on the forex figure of 2.19e-5, far looser in relative terms. For the straight
    // climb the bound is 1e-18, so the residual has to vanish almost exactly.
    EXPECT_NEAR(stats["volatility"].get<double>(), c.volatility, 1e-12 * std::max(1e-6, c.volatility));
    expect_close(stats["draw_tolerance"], c.draw_tolerance, "draw_tolerance");
    expect_close(stats["observed_seconds"], c.observed_seconds, "observed_seconds");
    EXPECT_EQ(stats["independent_sample_count"], c.independent);
    EXPECT_EQ(stats["timing_reliable"], true);
    EXPECT_EQ(stats["statistically_usable"], c.statistically_usable);
    EXPECT_EQ(stats["usable"], true);
    EXPECT_EQ(stats["quality"], "ok");
}

INSTANTIATE_TEST_SUITE_P(
    Traces, PriceTraceFigures,
    ::testing::Values(
        // A straight climb: no residual, one decimal in the texts, too few independent samples.
        TraceCase{"linear", {1.0, 1.1, 1.2, 1.3}, {0, 1, 2, 3}, {"1.0", "1.1", "1.2", "1.3"},
                  0.30000000000000004, 0.10000000000000009, 0.1, 1.0, 0.0, 0.1, 3.0, 4, false},
        // Five-decimal quotes, irregular spacing (12.2 -> 12.25 is not independent).
        TraceCase{"forex",
                  {1.08512, 1.08515, 1.08511, 1.08519, 1.08522, 1.0852, 1.0852, 1.08525, 1.08531, 1.08528, 1.08534},
                  {10.0, 10.4, 10.9, 11.3, 12.0, 12.2, 12.25, 12.9, 13.5, 14.1, 14.6},
                  {"1.08512", "1.08515", "1.08511", "1.08519", "1.08522", "1.0852", "1.0852", "1.08525", "1.08531",
                   "1.08528", "1.08534"},
                  0.00021999999999988695, 2.999999999997449e-05, 4.757170093685971e-05, 0.3,
                  2.1940818196691524e-05, 1e-05, 4.6, 10, true},
        // A choppy trace where the volatility term outweighs the quote step.
        TraceCase{"choppy",
                  {100.0, 103.5, 99.0, 104.0, 101.5, 98.0, 102.0, 105.5, 100.5, 103.0},
                  {0.0, 0.3, 0.5, 1.0, 1.6, 2.0, 2.1, 2.8, 3.3, 3.9},
                  {"100.0", "103.5", "99.0", "104.0", "101.5", "98.0", "102.0", "105.5", "100.5", "103.0"},
                  3.0, -2.5, 0.3936, 0.1111111111111111, 2.183560395317702, 0.17468483162541618, 3.9, 8, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PriceTraceStatistics, ConsistencyCountsFlatMovesOnlyInTheDivisor) {
    // rising, rising, falling, flat
    const json stats = analyze_price_trace_samples(trace_of({1.0, 1.1, 1.2, 1.15, 1.15}, {0, 1, 2, 3, 4}));
    // Two rises less one fall over four moves give 0.25; with the flat move left out of the
    // divisor it would be 1/3.
    expect_close(stats["consistency"], 0.25, "consistency");
}

// One sample has no time and the other an unreadable one, so the positions 0 and 1 stand in for
// seconds. That yields a span of 1.0 and a slope of 0.5 from the prices 1.0 and 1.5.
TEST(PriceTraceStatistics, SamplesWithoutTimesUsePositionsAndStayStatisticallyUsable) {
    json list = json::array({sample(1.0, nullptr), sample(1.5, 3.0)});
    list[1]["local_time"] = "not a time";
    const json stats = analyze_price_trace_samples(list);
    EXPECT_EQ(stats["timing_reliable"], false);
    EXPECT_EQ(stats["statistically_usable"], true);
    expect_close(stats["observed_seconds"], 1.0, "observed_seconds");
    expect_close(stats["slope"], 0.5, "slope");
    // Positions say nothing about real coverage, and unreliable timing rules out a strong
    // disagreement whatever the other flags say.
    EXPECT_FALSE(_price_trace_has_strong_disagreement(stats));
}

// The null price and the bare number 3 drop out. The kept sample retains its texts "1.5" and "1.0"
// as given; only the figures are converted, so the span is 2.0 - 1.0.
TEST(PriceTraceStatistics, OnlyCountedSamplesAreKeptAndNumericTextIsAccepted) {
    const json list = json::array({sample(nullptr, 0.0), sample("1.5", "1.0"), json(3), sample(2.0, 2.0)});
    const json stats = analyze_price_trace_samples(list);
    ASSERT_EQ(stats["samples"].size(), 2u);
    EXPECT_EQ(stats["samples"][0], list[1]);
    EXPECT_EQ(stats["entry_price"], 1.5);
    expect_close(stats["observed_seconds"], 1.0, "observed_seconds");
}

// A null price is passed over, but a price that is present and cannot be read stops the analysis,
// so a damaged sample is not quietly dropped. The grouping comma is enough to make a text
// unreadable.
TEST(PriceTraceStatistics, APriceThatIsNoNumberFailsTheAnalysis) {
    EXPECT_THROW(analyze_price_trace_samples(json::array({sample("1,234.5", 0.0)})), std::invalid_argument);
    EXPECT_THROW(analyze_price_trace_samples(json::array({sample(json::array(), 0.0)})), std::invalid_argument);
}

TEST(PriceTraceSampleTimes, RepeatedAndBackwardTimesAreNudgedForward) {
    const auto [times, reliable] =
        _price_trace_sample_times(json::array({sample(1, 5.0), sample(1, 5.0), sample(1, 4.0), sample(1, 6.0)}));
    EXPECT_TRUE(reliable);
    ASSERT_EQ(times.size(), 4u);
    EXPECT_EQ(times[0], 5.0);
    EXPECT_EQ(times[1], 5.0 + 1e-09);
    // The time 4.0 is compared with its already nudged predecessor, not with the original 5.0, so
    // the nudges add up. The sum is written as two additions because the exact comparison needs
    // the same rounding at each step.
    EXPECT_EQ(times[2], 5.0 + 1e-09 + 1e-09);
    EXPECT_EQ(times[3], 6.0);
}

// A sample counts when it lies at least 0.25 after the last one counted, the limit included, as 0,
// 0.25, 0.5 shows. The final sample counts even when it is closer: 0, 0.1, 0.2 gives 2 and 0, 0.3,
// 0.4 gives 3.
TEST(PriceTraceIndependentSamples, TheLastSampleAlwaysCounts) {
    struct Case {
        std::vector<double> times;
        int expected;
    };
    for (const Case& c : {Case{{}, 0}, Case{{3.0}, 1}, Case{{0, 0.1, 0.2}, 2}, Case{{0, 0.3, 0.4}, 3},
                          Case{{0, 0.25, 0.5}, 3}, Case{{0, 0.3}, 2}}) {
        EXPECT_EQ(_price_trace_independent_sample_count(c.times), c.expected) << ::testing::PrintToString(c.times);
    }
}

// The finest text decides the quote step: 1.23456 has five decimals once its blanks are trimmed,
// which gives 0.00001 although "1.2" is coarser. A volatility of 0.001 raises the tolerance to
// 0.08 * 0.001 = 0.00008. With no decimal point in any text the result is 0.000001.
TEST(PriceTraceDrawTolerance, TheFinestQuoteStepOrEightPercentOfVolatility) {
    const json texts = json::array({sample(1.23456, 0, " 1.23456 "), sample(1.2, 1, "1.2")});
    expect_close(json(_price_trace_draw_tolerance(texts, 0.001)), 0.00008, "volatile");
    expect_close(json(_price_trace_draw_tolerance(texts, 0.0)), 0.00001, "calm");
    expect_close(json(_price_trace_draw_tolerance(texts, std::nullopt)), 0.00001, "no volatility");
    const json no_points = json::array({sample(100, 0, "100"), sample(101, 1)});
    expect_close(json(_price_trace_draw_tolerance(no_points, 0.0)), 0.000001, "no point");
}

// These four keys are enough to infer an outcome, which lets a test spoil one of them and know
// what caused the change.
json usable_trace(double entry, double exit, double tolerance) {
    return json{{"usable", true}, {"entry_price", entry}, {"exit_price", exit}, {"draw_tolerance", tolerance}};
}

// The trace tolerance is 0.00005, so a rise of 0.00003 is a draw in both directions, while a given
// tolerance of 0.0 turns it into a win. An unchanged price stays a draw even at 0.0, and a
// direction other than call or put gives no outcome.
TEST(PriceTraceOutcome, FollowsDirectionAndDrawTolerance) {
    struct Case {
        const char* direction;
        double exit;
        std::optional<double> tolerance;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"call", 1.2001, std::nullopt, "win"},  {"put", 1.2001, std::nullopt, "loss"},
        {"call", 1.19, std::nullopt, "loss"},   {"put", 1.19, std::nullopt, "win"},
        {"call", 1.20003, std::nullopt, "draw"}, {"put", 1.20003, std::nullopt, "draw"},
        {"hold", 1.2001, std::nullopt, std::nullopt},
        {"call", 1.20003, 0.0, "win"},          {"call", 1.2, 0.0, "draw"},
        {"put", 1.2001, 0.001, "draw"},         {"call", 1.2001, -1.0, "win"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(infer_trade_outcome_from_price_trace(c.direction, usable_trace(1.2, c.exit, 0.00005), c.tolerance),
                  c.expected)
            << c.direction << " " << c.exit;
    }
}

// The price would be a clear win for a call, so it is the defect in each trace that withholds the
// answer. The flag has to be the boolean true; the number 1 does not pass.
TEST(PriceTraceOutcome, AnUnusableOrIncompleteTraceTellsNothing) {
    json unusable = usable_trace(1.0, 2.0, 0.1);
    unusable["usable"] = false;
    json truthy_but_not_true = usable_trace(1.0, 2.0, 0.1);
    truthy_but_not_true["usable"] = 1;
    json no_exit = usable_trace(1.0, 2.0, 0.1);
    no_exit["exit_price"] = nullptr;
    for (const json& trace : {json(nullptr), json::array(), unusable, truthy_but_not_true, no_exit}) {
        EXPECT_EQ(infer_trade_outcome_from_price_trace("call", trace), std::nullopt) << trace.dump();
    }
}

// Passes each condition of a strong disagreement by default, provided the move is large enough
// against the tolerance. Tests then break one condition at a time.
json strong_trace(double entry, double exit, double tolerance = 0.0001) {
    json trace = usable_trace(entry, exit, tolerance);
    trace["price_delta"] = exit - entry;
    trace["timing_reliable"] = true;
    trace["statistically_usable"] = true;
    trace["sample_count"] = 12;
    return trace;
}

// The move must exceed 2.5 tolerances. The boundary case uses 1.25 against 0.5, which binary
// floating point holds exactly, so equality is really tested; 1.3 is above it, and 0.0002 against
// 0.0001 is only two tolerances.
TEST(PriceTraceDisagreement, NeedsReliableCoverageAndAClearMove) {
    EXPECT_TRUE(_price_trace_has_strong_disagreement(strong_trace(1.0, 1.001)));
    EXPECT_FALSE(_price_trace_has_strong_disagreement(strong_trace(1.0, 2.25, 0.5)));  // exactly 2.5x is not above
    EXPECT_TRUE(_price_trace_has_strong_disagreement(strong_trace(1.0, 2.3, 0.5)));
    EXPECT_FALSE(_price_trace_has_strong_disagreement(strong_trace(1.0, 1.0002)));
    for (const char* key : {"usable", "timing_reliable", "statistically_usable"}) {
        json trace = strong_trace(1.0, 1.001);
        trace[key] = false;
        EXPECT_FALSE(_price_trace_has_strong_disagreement(trace)) << key;
    }
    json one_sample = strong_trace(1.0, 1.001);
    one_sample["sample_count"] = 1;
    EXPECT_FALSE(_price_trace_has_strong_disagreement(one_sample));
    // A missing tolerance does not block the check: a move of 0.001 still counts as strong.
    json no_tolerance = strong_trace(1.0, 1.001);
    no_tolerance["draw_tolerance"] = nullptr;
    EXPECT_TRUE(_price_trace_has_strong_disagreement(no_tolerance));
    EXPECT_FALSE(_price_trace_has_strong_disagreement(json::array()));
}

// A verified result from the history, so a test can see which fields the price evidence replaces
// and which it leaves alone.
json history_result(json outcome) {
    return json{{"payout", 1.92},          {"profit", 0.92},
                {"outcome", std::move(outcome)}, {"source", "history"},
                {"verified", true},        {"verification", "history_matched_open_trade"}};
}

// The filled outcome rests on prices alone, so source and verification are replaced and the
// verified mark is withdrawn, while payout and profit keep their history values. There was no
// earlier outcome to contradict, hence no disagreement key.
TEST(PriceTraceReconciliation, FillsAMissingOutcomeOnlyProvisionally) {
    json result = history_result(nullptr);
    const json trace = strong_trace(1.0, 1.001);
    reconcile_trade_result_with_price_trace(result, "call", trace);
    EXPECT_EQ(result["outcome"], "win");
    EXPECT_EQ(result["source"], "price_trace");
    EXPECT_EQ(result["verified"], false);
    EXPECT_EQ(result["verification"], "price_trace_provisional");
    EXPECT_EQ(result["price_trace"], trace);
    EXPECT_EQ(result["price_trace_outcome"], "win");
    EXPECT_EQ(result["payout"], 1.92);
    EXPECT_EQ(result["profit"], 0.92);
    EXPECT_FALSE(result.contains("price_trace_disagreement"));
}

// An outcome already present survives in each case. Agreement adds a suffix to the base code, and
// a strong disagreement adds one that ends in the outcome the prices suggest.
TEST(PriceTraceReconciliation, AgreementAndStrongDisagreementOnlyExtendTheCode) {
    struct Case {
        const char* name;
        json result;
        json trace;
        std::string verification;
        bool disagreement;
    };
    // A fall of two tolerances is enough to infer a loss but not to contradict a win strongly.
    json weak_loss = strong_trace(1.0, 0.9998);
    weak_loss["statistically_usable"] = false;
    json by_source = history_result("win");
    by_source["verification"] = "";
    const Case cases[] = {
        {"agrees", history_result("win"), strong_trace(1.0, 1.001),
         "history_matched_open_trade_price_agrees_diagnostic", false},
        {"base code from source", by_source, strong_trace(1.0, 1.001), "history_price_agrees_diagnostic", false},
        {"strong disagreement", history_result("win"), strong_trace(1.0, 0.999),
         "history_matched_open_trade_price_disagreement_loss", true},
        {"weak disagreement", history_result("win"), weak_loss, "history_matched_open_trade", false},
        // A price draw never exceeds 2.5 tolerances, so it never annotates a loss.
        {"draw against loss", history_result("loss"), strong_trace(1.0, 1.00005), "history_matched_open_trade", false},
        {"trace tells nothing", history_result("loss"), json(nullptr), "history_matched_open_trade", false},
    };
    for (const Case& c : cases) {
        // Reconciliation changes its argument in place, so the case keeps the original for the
        // comparisons below.
        json result = c.result;
        reconcile_trade_result_with_price_trace(result, "call", c.trace);
        EXPECT_EQ(result["verification"], c.verification) << c.name;
        EXPECT_EQ(result.contains("price_trace_disagreement"), c.disagreement) << c.name;
        // Reading a missing key with [] on a mutable record would insert it as null, so the key is
        // read only where it is expected.
        if (c.disagreement) {
            EXPECT_EQ(result["price_trace_disagreement"], true) << c.name;
        }
        EXPECT_EQ(result["verified"], true) << c.name;
        EXPECT_EQ(result["outcome"], c.result["outcome"]) << c.name;
        EXPECT_EQ(result["source"], c.result["source"]) << c.name;
        EXPECT_EQ(result["price_trace"], c.trace) << c.name;
    }
}

// The null result is replaced by a full record before the evidence is attached. The unusable trace
// is still stored, with a null outcome beside it.
TEST(PriceTraceReconciliation, ANonRecordBecomesTheUnresolvedRecord) {
    json result = nullptr;
    json unusable = strong_trace(1.0, 2.0);
    unusable["usable"] = false;
    reconcile_trade_result_with_price_trace(result, "put", unusable);
    const json expected = {{"payout", nullptr},   {"profit", nullptr},       {"outcome", nullptr},
                           {"source", "none"},     {"verified", false},       {"verification", "unresolved"},
                           {"price_trace", unusable}, {"price_trace_outcome", nullptr}};
    EXPECT_EQ(result, expected);
    EXPECT_EQ(result.dump(), expected.dump());  // key order too
}

}  // namespace
}  // namespace varnix
