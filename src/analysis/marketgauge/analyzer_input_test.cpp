/*
 * Pins down how raw journal records become the normalized trades that the analysis works on.
 * Settings and metric extractors are fixed when the analyzer is built; records are then reduced to
 * one finished trade per identity, and each survivor is normalized into metrics, profit, range and
 * a sort stamp. Record values that cannot be read become null, whereas unusable settings throw.
 * The statistics helpers at the end show how later averages and rates treat those nulls.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/marketgauge/market_performance_analyzer.hpp"

namespace varnix {
namespace {

using json = nlohmann::ordered_json;
using Analyzer = MarketConditionPerformanceAnalyzer;

TEST(AnalyzerInput, SettingsAreTruncatedAndFloored) {
    struct Case {
        json samples;
        json window;
        std::int64_t want_samples;
        std::int64_t want_window;
    };
    // Fractions are cut, not rounded, before the floors of 3 samples and 2 window trades apply:
    // 4.9 becomes 4, while 1 becomes 3. Whole-number text is accepted, and true counts as 1, which
    // the window floor lifts to 2.
    const std::vector<Case> cases = {
        {5, 5, 5, 5}, {4.9, 3.7, 4, 3}, {1, 0, 3, 2}, {-8, -1, 3, 2}, {"6", true, 6, 2},
    };
    for (const Case& c : cases) {
        const Analyzer analyzer({}, c.samples, c.window);
        EXPECT_EQ(analyzer.min_correlation_samples(), c.want_samples) << c.samples.dump();
        EXPECT_EQ(analyzer.rolling_window_size(), c.want_window) << c.window.dump();
    }
    // Text must hold a whole number: "4.5" is refused although the number 4.9 is truncated.
    for (const json& bad : {json("five"), json(nullptr), json::array(), json("4.5")}) {
        EXPECT_THROW(Analyzer({}, bad), std::invalid_argument) << bad.dump();
        EXPECT_THROW(Analyzer({}, 5, bad), std::invalid_argument) << bad.dump();
    }
}

TEST(AnalyzerInput, CallerMetricsMergeOverTheDefaultTable) {
    // An extractor may be a field name or a function. A known metric name replaces the default in
    // its place and a new one goes to the end, so 9 defaults and one extra give 10 entries.
    const Analyzer analyzer({{"extra", std::string("my_field")},
                             {"stability_score", MetricFunction([](const json&) -> json {
                                  throw std::runtime_error("broken");
                              })}});
    const MetricTable& table = analyzer.metric_extractors();
    ASSERT_EQ(table.size(), 10U);
    EXPECT_EQ(table.front().first, "stability_score");
    EXPECT_EQ(table[8].first, "martingale_step");
    EXPECT_EQ(table.back().first, "extra");
    const json trade = analyzer._normalize_trade(
        {{"outcome", "win"}, {"pre_entry_stability_score", 80}, {"my_field", "2.5"}});
    // The record does hold a score of 80, but the replacing function throws. That becomes null for
    // this metric alone, and since the range follows the extracted metric, it falls to Unknown
    // too.
    EXPECT_TRUE(trade["metrics"]["stability_score"].is_null());
    EXPECT_EQ(trade["range"], "Unknown");
    EXPECT_EQ(trade["metrics"]["extra"], 2.5);
    EXPECT_EQ(Analyzer::DEFAULT_METRIC_FIELDS().size(), 9U);
    EXPECT_EQ(Analyzer::NESTED_CONDITION_KEYS().size(), 8U);
}

TEST(AnalyzerInput, StabilityRanges) {
    // Lower bounds are inclusive and each range runs up to the start of the next, so 84.999 is
    // still "70-84". The top range ends at an exclusive 100.000001, which lets exactly 100 in.
    const std::vector<std::pair<json, std::string>> cases = {
        {100, "85-100 Very Stable"}, {85, "85-100 Very Stable"}, {84.999, "70-84 Stable"},
        {50, "50-69 Moderate"},      {30, "30-49 Unstable"},     {29.99, "0-29 Very Unstable"},
        {0, "0-29 Very Unstable"},   {-0.5, "Unknown"},          {101, "Unknown"},
        {100.000001, "Unknown"},     {nullptr, "Unknown"},
    };
    for (const auto& [score, label] : cases) {
        EXPECT_EQ(Analyzer::_stability_range(score), label) << score.dump();
    }
    EXPECT_DOUBLE_EQ(STABILITY_RANGES[4].upper, 100.000001);
}

TEST(AnalyzerInput, NumericCoercion) {
    // Text is trimmed before parsing, and a result that is not finite, such as "inf" or the
    // overflowing "1e999", gives null.
    const std::vector<std::pair<json, json>> cases = {
        {3, 3.0},          {2.5, 2.5},       {true, 1.0},        {false, 0.0},
        {" 12.5 ", 12.5},  {"-1e-3", -0.001}, {"abc", nullptr},   {"inf", nullptr},
        {"nan", nullptr},  {"1e999", nullptr}, {nullptr, nullptr}, {json::array({1}), nullptr},
        {json::object(), nullptr},
    };
    for (const auto& [value, want] : cases) {
        const json got = Analyzer::_numeric(value);
        EXPECT_EQ(got, want) << value.dump();
        // json compares 3 and 3.0 as equal, so the stored type needs its own check.
        if (!got.is_null()) {
            EXPECT_TRUE(got.is_number_float()) << value.dump();
        }
    }
}

TEST(AnalyzerInput, RealizedProfit) {
    // The recorded profit comes first, then payout minus amount; with no payout a loss costs its
    // amount, and a win falls back to trade_result_profit before profit. A trade_result_payout
    // that is present but null hides payout, so the third row gives -10 and not 9.2. Rounding
    // works on the binary value: 2.675 is stored slightly below and gives 2.67, whereas 12.675 -
    // 10 lands slightly above and gives 2.68.
    const std::vector<std::pair<json, json>> cases = {
        {{{"realized_trade_profit", 1.7}, {"payout", 100}, {"amount", 10}}, 1.7},
        {{{"trade_result_payout", 19.2}, {"amount", 10}}, 9.2},
        {{{"trade_result_payout", nullptr}, {"payout", 19.2}, {"outcome", "loss"}, {"amount", 10}},
         -10.0},
        {{{"trade_result_payout", nullptr}, {"payout", 19.2}, {"outcome", "win"}, {"amount", 10},
          {"trade_result_profit", 8.5}, {"profit", 1}},
         8.5},
        {{{"outcome", "win"}, {"amount", 10}, {"profit", "3.25"}}, 3.25},
        {{{"payout", 2.675}, {"amount", 0}}, 2.67},
        {{{"payout", 12.675}, {"amount", 10}}, 2.68},
        {{{"outcome", "draw"}}, nullptr},
    };
    for (const auto& [record, want] : cases) {
        const json got = Analyzer::_realized_profit(record);
        if (want.is_null()) {
            EXPECT_TRUE(got.is_null()) << record.dump();
        } else {
            EXPECT_DOUBLE_EQ(got.get<double>(), want.get<double>()) << record.dump();
        }
    }
}

TEST(AnalyzerInput, CompletedTradeSelection) {
    struct Case {
        const char* name;
        json records;
        std::vector<std::string> want_markers;
    };
    const auto rec = [](json fields, const char* marker) {
        fields["marker"] = marker;
        return fields;
    };
    // Records sharing an identity collapse to one. The identity is a non-empty trade_id, otherwise
    // session and cycle joined as in "s1:0". The greater timestamp wins as text, ties go to the
    // later record, and an unstamped record does not displace a stamped one. With an empty session
    // or a null cycle there is no identity, so such records are kept, after the keyed ones.
    // Outcomes are matched case-sensitively.
    const std::vector<Case> cases = {
        {"greater timestamp text wins",
         {rec({{"trade_id", "t1"}, {"outcome", "win"}, {"timestamp", "2024-05-01T10:00:05"}}, "a"),
          rec({{"trade_id", "t1"}, {"outcome", "loss"}, {"timestamp", "2024-05-01T10:00:01"}}, "b")},
         {"a"}},
        {"equal stamps: later wins; no stamp never replaces",
         {rec({{"trade_id", "t1"}, {"outcome", "win"}, {"timestamp", "T"}}, "a"),
          rec({{"trade_id", "t1"}, {"outcome", "win"}, {"timestamp", "T"}}, "b"),
          rec({{"trade_id", "t1"}, {"outcome", "win"}}, "c")},
         {"b"}},
        {"zero cycle index forms an identity",
         {rec({{"trade_id", ""}, {"trade_session_id", "s1"}, {"cycle_index", 0}, {"outcome", "win"}}, "a"),
          rec({{"trade_id", "s1:0"}, {"outcome", "loss"}}, "b")},
         {"b"}},
        {"unkeyed records follow the keyed ones",
         {rec({{"trade_session_id", "s1"}, {"cycle_index", nullptr}, {"outcome", "win"}}, "u1"),
          rec({{"trade_id", "x"}, {"outcome", "draw"}}, "k1"),
          rec({{"trade_session_id", ""}, {"cycle_index", 3}, {"outcome", "loss"}}, "u2"),
          rec({{"trade_id", "y"}, {"outcome", "loss"}}, "k2")},
         {"k1", "k2", "u1", "u2"}},
        {"non-terminal outcomes and non-maps are skipped",
         {rec({{"outcome", "WIN"}}, "a"), rec({{"outcome", nullptr}}, "b"),
          rec({{"outcome", "pending"}}, "c"), json::array({1}), "text",
          rec({{"outcome", "draw"}}, "d")},
         {"d"}},
        {"null input", nullptr, {}},
    };
    const Analyzer analyzer;
    for (const Case& c : cases) {
        std::vector<std::string> markers;
        for (const json* record : analyzer._completed_trades(c.records)) {
            markers.push_back((*record)["marker"]);
        }
        EXPECT_EQ(markers, c.want_markers) << c.name;
    }
}

TEST(AnalyzerInput, NormalizedTradeKeysAndFallbacks) {
    const Analyzer analyzer;
    // The step appears both flat (2) and nested (7), and the flat one is expected to win. The
    // score has no flat field, so it comes from the nested condition. With no payout, the loss is
    // valued at minus its amount.
    const json record = {
        {"outcome", "loss"},
        {"trade_id", "t9"},
        {"timestamp", "2024-05-01T10:00:09"},
        {"amount", 10},
        {"martingale_step", 2},
        {"market_condition_pre_entry",
         {{"score", 72.5}, {"classification", "Stable"},
          {"measurements", {{"short_term_volatility", 0.0004}, {"martingale_step", 7}}}}},
    };
    const json trade = analyzer._normalize_trade(record);
    std::vector<std::string> keys;
    for (const auto& item : trade.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"record", "trade_id", "outcome", "classification",
                                              "range", "metrics", "profit", "martingale_step",
                                              "sort_timestamp"}));
    EXPECT_EQ(trade["record"], record);
    EXPECT_EQ(trade["metrics"]["stability_score"], 72.5);
    EXPECT_EQ(trade["metrics"]["volatility"], 0.0004);
    EXPECT_EQ(trade["classification"], "Stable");
    EXPECT_EQ(trade["range"], "70-84 Stable");
    EXPECT_EQ(trade["profit"], -10.0);
    EXPECT_EQ(trade["martingale_step"], 2.0);
    EXPECT_EQ(trade["sort_timestamp"], "2024-05-01T10:00:09");
    EXPECT_EQ(trade["metrics"].size(), 9U);

    // A flat value that is not a number hides the nested one.
    json flat_text = record;
    flat_text["pre_entry_stability_score"] = "high";
    // This field takes precedence over timestamp as the sort stamp, even though it is the earlier
    // of the two here.
    flat_text["trade_placed_recorded_at"] = "2024-05-01T09:00:00";
    flat_text.erase("trade_id");
    const json hidden = analyzer._normalize_trade(flat_text);
    EXPECT_TRUE(hidden["metrics"]["stability_score"].is_null());
    EXPECT_EQ(hidden["range"], "Unknown");
    EXPECT_TRUE(hidden["trade_id"].is_null());
    EXPECT_EQ(hidden["sort_timestamp"], "2024-05-01T09:00:00");

    json bare = {{"outcome", "draw"}, {"martingale_step", nullptr}};
    const json empty = analyzer._normalize_trade(bare);
    EXPECT_EQ(empty["classification"], "Unknown");
    EXPECT_TRUE(empty["martingale_step"].is_null());
    EXPECT_EQ(empty["sort_timestamp"], "");
}

TEST(AnalyzerInput, NestedValue) {
    const json value = {{"a", {{"b", {{"c", 3}}}}}, {"t", "x"}};
    // Stepping into text or through a missing key ends in null, while a path that stops early
    // returns the whole subtree.
    EXPECT_EQ(_nested_value(value, {"a", "b", "c"}), 3);
    EXPECT_TRUE(_nested_value(value, {"t", "b"}).is_null());
    EXPECT_TRUE(_nested_value(value, {"missing", "b"}).is_null());
    EXPECT_EQ(_nested_value(value, {"a", "b"}), json({{"c", 3}}));
}

TEST(AnalyzerInput, SharedStatistics) {
    EXPECT_EQ(_rate(1, 3), 0.333333);
    EXPECT_TRUE(_rate(3, 0).is_null());
    // Nulls are left out of the divisor as well as the sum: null and 2 average to 2.0, not 1.0.
    EXPECT_EQ(_average(std::vector<json>{nullptr, 2}), 2.0);
    EXPECT_TRUE(_average(std::vector<json>{}).is_null());
    EXPECT_TRUE(_average(std::vector<json>{nullptr}).is_null());
    EXPECT_EQ(_average(std::vector<json>{1, 2}), 1.5);
    EXPECT_EQ(_average(std::vector<json>{"1", 2}), 1.5);
    // Ties go to even on the exact binary value; the sum is compensated.
    EXPECT_EQ(_average(std::vector<double>{0.0000005, 0.0000005}), 0.0);
    // A plain running sum would lose the 1.0 and give 0.0; here the sum stays 1, and 1 / 3 is
    // rounded to six places.
    EXPECT_EQ(_average(std::vector<double>{1e16, 1.0, -1e16}), 0.333333);

    const std::vector<json> trades = {
        {{"metrics", {{"volatility", 0.5}}}}, {{"metrics", {{"volatility", nullptr}}}},
        {{"metrics", json::object()}}, {{"metrics", {{"volatility", 1.5}}}}};
    EXPECT_EQ(Analyzer::_metric_values(trades, "volatility"), (std::vector<double>{0.5, 1.5}));
}

}  // namespace
}  // namespace varnix
