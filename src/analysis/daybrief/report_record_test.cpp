/*
 * Checks the JSON record that build_market_stability_performance_report makes from a stability
 * history and a trade analysis: key order, number types, rounding, defaults and rejected input.
 * Most tests pass one input and null for the other, so the market sections and the trading
 * sections are examined apart. Histories come from the fixture's snapshots or from history_of, and
 * conditions cuts the result down to the market part. Trade analyses come from the real analyzer
 * run on the fixture's records, so a change in its keys can fail tests here. The tests share no
 * mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analysis/daybrief/market_session_report.hpp"
#include "analysis/daybrief/report_test_fixture.hpp"
#include "analysis/marketgauge/market_performance_analyzer.hpp"

namespace varnix {
namespace {

using namespace daybrief_test;

// Lists the keys in the order the record stores them. The fixture's json is ordered_json, which
// keeps insertion order, so comparing this list checks the order of the keys as well as their
// presence.
std::vector<std::string> keys_of(const json& record) {
    std::vector<std::string> keys;
    for (const auto& item : record.items()) {
        keys.push_back(item.key());
    }
    return keys;
}

// Builds one snapshot per (time, class) pair, labelled "t0", "t1" and so on. A missing score
// becomes 60.0, which lies above the instability limit of 50, so tests about time alone cause no
// instability events.
json history_of(const std::vector<std::pair<double, std::string>>& times_and_classes,
                const std::vector<double>& scores = {}) {
    json history = json::array();
    for (std::size_t i = 0; i < times_and_classes.size(); ++i) {
        const double score = i < scores.size() ? scores[i] : 60.0;
        history.push_back(snapshot(times_and_classes[i].first, "t" + std::to_string(i), score,
                                   times_and_classes[i].second, 0.001));
    }
    return history;
}

// Passes a null analysis so that the history alone decides the result. The section is returned by
// value because the report it is taken from is a temporary.
json conditions(const json& history) {
    return build_market_stability_performance_report(history, nullptr)["market_conditions"];
}

// Pins the key order at each level, since a consumer that writes the record out sees the keys in
// this order. Both inputs are filled so that the nested period map exists and can be checked too.
TEST(MarketReportRecord, KeyOrdersOfTheRecordAndItsSections) {
    const json report = build_market_stability_performance_report(
        three_entry_history(), MarketConditionPerformanceAnalyzer().analyze_records(three_trade_records()));
    EXPECT_EQ(keys_of(report), (std::vector<std::string>{"schema_version", "market_conditions",
                                                         "trading_performance", "market_performance_relationship"}));
    EXPECT_EQ(report["schema_version"], 1);
    // Equality alone is not enough here: the JSON library treats 1 and 1.0 as equal, so the
    // integer type needs its own check.
    EXPECT_TRUE(report["schema_version"].is_number_integer());
    EXPECT_EQ(keys_of(report["market_conditions"]),
              (std::vector<std::string>{"observation_count", "average_stability_score", "lowest_stability_score",
                                        "highest_stability_score", "average_volatility", "most_stable_period",
                                        "most_unstable_period", "significant_instability_events",
                                        "significant_instability_event_definition", "observed_duration_seconds",
                                        "classification_time_distribution"}));
    EXPECT_EQ(keys_of(report["trading_performance"]),
              (std::vector<std::string>{"total_trades", "wins", "losses", "draws", "win_rate", "net_gain_loss",
                                        "longest_winning_streak", "longest_losing_streak", "martingale_recovery"}));
    EXPECT_EQ(keys_of(report["market_performance_relationship"]),
              (std::vector<std::string>{"condition_band_performance", "net_gain_loss_by_stability_range",
                                        "winning_trade_averages", "losing_trade_averages",
                                        "winning_streak_market_conditions", "losing_streak_market_conditions",
                                        "correlations", "correlation_notice"}));
    EXPECT_EQ(keys_of(report["market_conditions"]["most_stable_period"]),
              (std::vector<std::string>{"timestamp", "recorded_at", "score", "classification"}));
}

// The expected figures follow from the fixture: (80 + 75 + 40) / 3 = 65 for the score. The
// volatility mean leaves out the null third reading, so it is (0.0004 + 0.0006) / 2 = 0.0005 and
// not a third of the sum.
TEST(MarketReportRecord, ConditionsOfThreeEntries) {
    const json market = conditions(three_entry_history());
    EXPECT_EQ(market["observation_count"], 3);
    EXPECT_EQ(market["average_stability_score"], 65.0);
    EXPECT_EQ(market["lowest_stability_score"], 40.0);
    EXPECT_EQ(market["highest_stability_score"], 80.0);
    EXPECT_EQ(market["average_volatility"], 0.0005);
    EXPECT_EQ(market["most_stable_period"],
              (json{{"timestamp", 10.0}, {"recorded_at", "2026-10-06T09:00:10+00:00"}, {"score", 80.0},
                    {"classification", "Stable"}}));
    EXPECT_EQ(market["most_unstable_period"]["recorded_at"], "2026-10-06T09:00:50+00:00");
    // The scores run 80, 75, 40, so the limit of 50 is crossed downwards once, at the third entry.
    EXPECT_EQ(market["significant_instability_events"], 1);
    EXPECT_EQ(market["significant_instability_event_definition"],
              "Entries into a score below 50 (Unstable or Very Unstable).");
    EXPECT_TRUE(market["observed_duration_seconds"].is_number_float());
    EXPECT_EQ(market["observed_duration_seconds"], 40.0);
    // Stable holds 10 to 20 and 20 to 50, which makes 10 + 30 = 40 seconds. The Unstable entry is
    // the last one, has no later entry to end its time, and so gets no key at all.
    EXPECT_EQ(market["classification_time_distribution"],
              (json{{"Stable", {{"seconds", 40.0}, {"percentage", 100.0}}}}));
}

// A single entry is both the most and the least stable period. Its 42.5 counts as one instability
// event although no higher score came before it.
TEST(MarketReportRecord, OneEntryHasNoDurationAndNoDistribution) {
    const json market = conditions(json::array({snapshot(100.0, "r", 42.5, "Unstable", 0.002)}));
    EXPECT_EQ(market["observation_count"], 1);
    for (const char* key : {"average_stability_score", "lowest_stability_score", "highest_stability_score"}) {
        EXPECT_EQ(market[key], 42.5) << key;
    }
    EXPECT_EQ(market["most_stable_period"], market["most_unstable_period"]);
    EXPECT_EQ(market["significant_instability_events"], 1);
    // With fewer than two entries the duration is the integer 0, while two or more entries give a
    // float even when the span is zero. The type has to be checked apart because 0 and 0.0 compare
    // equal.
    EXPECT_TRUE(market["observed_duration_seconds"].is_number_integer());
    EXPECT_EQ(market["observed_duration_seconds"], 0);
    EXPECT_EQ(market["classification_time_distribution"], json::object());
}

// A null history, an empty one and one holding nothing but unusable items give the same result.
// Items that are not maps, or whose score is absent or null, are skipped without an error; a score
// that is present but not numeric raises instead, as MalformedInputRaises shows.
TEST(MarketReportRecord, NoUsableHistoryGivesTheEmptyConditions) {
    for (const json& history : {json(nullptr), json::array(), json::array({1, "x", json::object(),
                                                                          json{{"score", nullptr}}})}) {
        const json market = conditions(history);
        EXPECT_EQ(market["observation_count"], 0);
        // Figures that need at least one observation are null here, so that no data cannot be
        // mistaken for a measured 0. The counts stay 0.
        for (const char* key : {"average_stability_score", "lowest_stability_score", "highest_stability_score",
                                "average_volatility", "most_stable_period", "most_unstable_period"}) {
            EXPECT_TRUE(market[key].is_null()) << key;
        }
        EXPECT_EQ(market["significant_instability_events"], 0);
        EXPECT_TRUE(market["observed_duration_seconds"].is_number_integer());
        EXPECT_EQ(market["classification_time_distribution"], json::object());
    }
}

// An event is a step into the range below 50, not each entry that lies there. In the first case
// 49.99 opens one event, 30 continues it, 50 ends it because the limit itself is not below 50, and
// 49 opens the second.
TEST(MarketReportRecord, InstabilityEventsCountEntriesBelowFifty) {
    const struct {
        std::vector<double> scores;
        int events;
    } cases[] = {
        {{55, 49.99, 30, 50, 49, 60}, 2},
        {{50.0, 50.0, 50.0}, 0},
        {{10.0, 80.0}, 1},
        {{49.0, 49.0, 49.0}, 1},
        {{}, 0},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<double, std::string>> times;
        for (std::size_t i = 0; i < c.scores.size(); ++i) {
            // The class is the same throughout and disagrees with many of the scores, which shows
            // that events are decided by the score and not by the class label.
            times.emplace_back(static_cast<double>(i), "Moderate");
        }
        EXPECT_EQ(conditions(history_of(times, c.scores))["significant_instability_events"], c.events)
            << c.scores.size();
    }
}

// Each interval between neighbours goes to the class of the entry that starts it. Stable gets 0 to
// 30 and 60 to 90, so 60 of 90 seconds or 66.67 percent; Unstable gets 30 to 60, or 33.33 percent.
// Moderate only ends the last interval and does not appear.
TEST(MarketReportRecord, TimeBelongsToTheEarlierEntrysClass) {
    const json market =
        conditions(history_of({{0.0, "Stable"}, {30.0, "Unstable"}, {60.0, "Stable"}, {90.0, "Moderate"}}));
    const json& distribution = market["classification_time_distribution"];
    EXPECT_EQ(keys_of(distribution), (std::vector<std::string>{"Stable", "Unstable"}));
    EXPECT_EQ(distribution["Stable"], (json{{"seconds", 60.0}, {"percentage", 66.67}}));
    EXPECT_EQ(distribution["Unstable"], (json{{"seconds", 30.0}, {"percentage", 33.33}}));
    EXPECT_EQ(market["observed_duration_seconds"], 90.0);
}

TEST(MarketReportRecord, DistributionLabelsEqualTimesAndUnknownClasses) {
    // Code-point order over the five classes and "Unknown"; the last entry's class takes no time.
    const json ordered = conditions(history_of({{0, "Very Unstable"}, {1, "Very Stable"}, {2, "Unstable"},
                                                {3, ""}, {4, "Stable"}, {5, "Moderate"}, {6, "Last only"}}));
    EXPECT_EQ(keys_of(ordered["classification_time_distribution"]),
              (std::vector<std::string>{"Moderate", "Stable", "Unknown", "Unstable", "Very Stable",
                                        "Very Unstable"}));

    // Three entries at one time make two intervals of zero length. The classes that start them are
    // still listed, but the share would be 0 divided by 0, so the percentage is null.
    const json same_time = conditions(history_of({{5.0, "Stable"}, {5.0, "Moderate"}, {5.0, "Unstable"}}));
    EXPECT_EQ(same_time["classification_time_distribution"],
              (json{{"Moderate", {{"seconds", 0.0}, {"percentage", nullptr}}},
                    {"Stable", {{"seconds", 0.0}, {"percentage", nullptr}}}}));
    EXPECT_TRUE(same_time["observed_duration_seconds"].is_number_float());
    EXPECT_EQ(same_time["observed_duration_seconds"], 0.0);

    // The middle entry loses its class, and its 10 to 30 interval is booked under "Unknown" with
    // 20 seconds, so the time is kept in the totals.
    json unclassed = history_of({{0.0, "Stable"}, {10.0, "x"}, {30.0, "Stable"}});
    unclassed[1].erase("classification");
    EXPECT_EQ(conditions(unclassed)["classification_time_distribution"]["Unknown"]["seconds"], 20.0);

    // An entry without a time sorts first at 0.0.
    json untimed = history_of({{10.0, "Stable"}, {0.0, "Moderate"}});
    // The entry without a time goes ahead of the one at 10.0 although it stands second in the
    // history, so Moderate owns the whole interval from 0 to 10.
    untimed[1].erase("timestamp");
    const json untimed_market = conditions(untimed);
    EXPECT_EQ(untimed_market["classification_time_distribution"],
              (json{{"Moderate", {{"seconds", 10.0}, {"percentage", 100.0}}}}));
}

// The report must depend on the usable entries and not on their position. The extra items would
// show if they were counted: the one with a null score has time 1.0, which would lengthen the
// observed duration from 40 to 49 seconds.
TEST(MarketReportRecord, OrderAndIgnoredItemsDoNotChangeTheReport) {
    const json sorted = build_market_stability_performance_report(three_entry_history(), nullptr);
    json shuffled = json::array();
    const json base = three_entry_history();
    shuffled.push_back(base[2]);
    shuffled.push_back("not a map");
    shuffled.push_back(base[0]);
    shuffled.push_back(json{{"score", nullptr}, {"timestamp", 1.0}, {"classification", "Very Unstable"}});
    shuffled.push_back(json{{"timestamp", 2.0}});
    shuffled.push_back(base[1]);
    shuffled.push_back(nullptr);
    // Comparing with this copy afterwards proves that sorting and filtering leave the caller's
    // history untouched.
    const json copy = shuffled;
    EXPECT_EQ(build_market_stability_performance_report(shuffled, nullptr), sorted);
    EXPECT_EQ(shuffled, copy);
}

// Ties are settled by time, not by place in the history: the 70.0 tie goes to the entry at 3.0 and
// the 90.0 tie to the entry at 1.0.
TEST(MarketReportRecord, TiesGoToTheEarliestEntryAndEqualTimesKeepHistoryOrder) {
    json history = json::array({snapshot(3.0, "third", 70.0, "Stable", 0.1), snapshot(1.0, "first", 90.0, "A", 0.1),
                                snapshot(2.0, "second", 90.0, "B", 0.1), snapshot(4.0, "fourth", 70.0, "C", 0.1)});
    const json market = conditions(history);
    EXPECT_EQ(market["most_stable_period"]["recorded_at"], "first");
    EXPECT_EQ(market["most_unstable_period"]["recorded_at"], "third");

    // Entries "a" and "b" share time 1.0, so the sort has to be stable. With "a" first, X lasts 0
    // seconds and Y lasts from 1.0 to 2.0; swapped, Y would get 0 and the last check would fail.
    const json same = conditions(json::array({snapshot(1.0, "a", 60.0, "X", 0.1), snapshot(1.0, "b", 60.0, "Y", 0.1),
                                              snapshot(2.0, "c", 60.0, "Z", 0.1)}));
    EXPECT_EQ(same["most_stable_period"]["recorded_at"], "a");
    EXPECT_EQ(keys_of(same["classification_time_distribution"]), (std::vector<std::string>{"X", "Y"}));
    EXPECT_EQ(same["classification_time_distribution"]["Y"]["seconds"], 1.0);
}

// Numeric text is read as a number for scores, times and volatility. Volatility is the lenient
// field: text that is no number, an array, null measurements or absent measurements drop out of
// its mean without losing the entry.
TEST(MarketReportRecord, NumbersFromTextAndVolatilityThatIsNoNumber) {
    json history = json::array({snapshot(1.0, "a", "70.5", "Stable", "0.25"), snapshot(2.0, "b", 30, "Unstable", "n/a"),
                                snapshot(3.0, "c", 80.0, "Stable", json::array())});
    history[1]["timestamp"] = "2.0";
    history.push_back(json{{"score", 50.0}, {"timestamp", 4.0}, {"measurements", nullptr}});
    history.push_back(json{{"score", 50.0}, {"timestamp", 5.0}});
    const json market = conditions(history);
    EXPECT_EQ(market["observation_count"], 5);
    // Of the five entries only the first has a usable volatility, so the mean is 0.25 / 1 and the
    // observation count of 5 is not its divisor.
    EXPECT_EQ(market["average_volatility"], 0.25);
    EXPECT_EQ(market["lowest_stability_score"], 30.0);
    // The history holds the integer 30, but score figures are reported as floats.
    EXPECT_TRUE(market["lowest_stability_score"].is_number_float());
    EXPECT_EQ(market["most_stable_period"]["score"], 80.0);
    // The period keeps the entry's own score.
    EXPECT_EQ(conditions(json::array({snapshot(1.0, "a", "70.5", "Stable", 0.1)}))["most_stable_period"]["score"],
              "70.5");
    // (70.5 + 30 + 80 + 50 + 50) / 5 = 56.1, with the text "70.5" taking part as a number.
    EXPECT_EQ(market["average_stability_score"], 56.1);
}

TEST(MarketReportRecord, RoundingIsToTheExactDoubleWithTiesToEven) {
    // Mean 0.0000125 exactly halfway in decimal, but its double lies below: 0.000012 at 6 places.
    const json market = conditions(json::array({snapshot(0.0, "a", 1.0, "S", 0.000012), snapshot(1.0, "b", 2.0, "S", 0.000013)}));
    EXPECT_EQ(market["average_volatility"], 0.000012);
    // Three thirds of a second: the shares round at 2 places from the unrounded totals.
    const json thirds = conditions(history_of({{0.0, "A"}, {1.0 / 3.0, "B"}, {2.0 / 3.0, "C"}, {1.0, "D"}}));
    EXPECT_EQ(thirds["classification_time_distribution"]["A"]["seconds"], 0.333);
    EXPECT_EQ(thirds["classification_time_distribution"]["A"]["percentage"], 33.33);
    EXPECT_EQ(thirds["observed_duration_seconds"], 1.0);
}

// Most values are handed over from the analysis under new names, so they are compared with the
// analysis itself. The net figure is 9.2 - 10.0 - 20.0 = -20.8, and two losses in a row give the
// losing streak of 2.
TEST(MarketReportRecord, TradingSectionsFromTheAnalysis) {
    const json analysis = MarketConditionPerformanceAnalyzer().analyze_records(three_trade_records());
    const json report = build_market_stability_performance_report(nullptr, analysis);
    const json& performance = report["trading_performance"];
    EXPECT_EQ(performance["total_trades"], 3);
    EXPECT_EQ(performance["wins"], 1);
    EXPECT_EQ(performance["losses"], 2);
    EXPECT_EQ(performance["draws"], 0);
    EXPECT_EQ(performance["win_rate"], analysis["overall_performance"]["win_rate"]);
    EXPECT_EQ(performance["net_gain_loss"], -20.8);
    EXPECT_EQ(performance["longest_winning_streak"], 1);
    EXPECT_EQ(performance["longest_losing_streak"], 2);
    EXPECT_EQ(performance["martingale_recovery"], analysis["overall_martingale_recovery"]);
    const json& relationship = report["market_performance_relationship"];
    EXPECT_EQ(relationship["condition_band_performance"], analysis["performance_by_condition_band"]);
    // Each range is reduced from a map of figures to its net alone: -10.0 and -20.0 fall in 30-49
    // and add up to -30.0, and the win at 72.5 falls in 70-84.
    EXPECT_EQ(relationship["net_gain_loss_by_stability_range"],
              (json{{"30-49 Unstable", -30.0}, {"70-84 Stable", 9.2}}));
    EXPECT_EQ(relationship["winning_trade_averages"], analysis["winning_trade_averages"]);
    EXPECT_EQ(relationship["losing_streak_market_conditions"],
              analysis["performance_stretch_analysis"]["losing_streak_market_conditions"]);
    EXPECT_EQ(relationship["correlations"], analysis["correlations"]);
    EXPECT_EQ(relationship["correlation_notice"], analysis["causation_notice"]);
}

// An analysis that is null, not a map, empty or lacking a section must still give a full record.
// Counts and streaks default to 0, rates and sums to null, and sections to empty maps.
TEST(MarketReportRecord, DefaultsForAbsentAnalysisPaths) {
    const json empty_trades = MarketConditionPerformanceAnalyzer().analyze_records(json::array());
    const json no_stretch = [] {
        json a = MarketConditionPerformanceAnalyzer().analyze_records(three_trade_records());
        a.erase("performance_stretch_analysis");
        return a;
    }();
    for (const json& analysis : {json(nullptr), json("text"), json::object(), empty_trades, no_stretch}) {
        const json report = build_market_stability_performance_report(json::array(), analysis);
        const json& performance = report["trading_performance"];
        EXPECT_EQ(performance["longest_winning_streak"], 0) << analysis.dump().substr(0, 40);
        EXPECT_EQ(performance["longest_losing_streak"], 0);
        // The streak maps are expected to be empty for inputs that have no
        // performance_stretch_analysis section. The analysis of zero trades comes from the
        // analyzer, so it is left out of these two checks.
        if (analysis != empty_trades) {
            EXPECT_EQ(report["market_performance_relationship"]["winning_streak_market_conditions"], json::object());
            EXPECT_EQ(report["market_performance_relationship"]["losing_streak_market_conditions"], json::object());
        }
        // This input still holds three real trades, so the zero and null expectations below do not
        // apply to it.
        if (analysis == no_stretch) {
            continue;
        }
        EXPECT_EQ(performance["total_trades"], 0);
        EXPECT_EQ(performance["wins"], 0);
        EXPECT_TRUE(performance["win_rate"].is_null());
        EXPECT_TRUE(performance["net_gain_loss"].is_null());
        EXPECT_EQ(report["market_performance_relationship"]["net_gain_loss_by_stability_range"], json::object());
    }
    const json bare = build_market_stability_performance_report(nullptr, nullptr);
    EXPECT_EQ(bare["trading_performance"]["martingale_recovery"], json::object());
    EXPECT_EQ(bare["market_performance_relationship"]["condition_band_performance"], json::object());
    EXPECT_EQ(bare["market_performance_relationship"]["correlations"], json::object());
    EXPECT_TRUE(bare["market_performance_relationship"]["correlation_notice"].is_null());
    // A present null is taken unchanged.
    const json nulls = build_market_stability_performance_report(
        nullptr, json{{"completed_trade_count", nullptr}, {"winning_trade_averages", nullptr}});
    EXPECT_TRUE(nulls["trading_performance"]["total_trades"].is_null());
    EXPECT_TRUE(nulls["market_performance_relationship"]["winning_trade_averages"].is_null());
}

// Values of the wrong kind raise std::invalid_argument and are not skipped, unlike the ignored
// items and the lenient volatility in the tests above.
TEST(MarketReportRecord, MalformedInputRaises) {
    // Spoils one field of the first entry and adds a sound second one. The second entry is needed
    // for the classification case: a class is used only when a later entry gives it an interval.
    auto with = [](const char* key, json value) {
        json entry = snapshot(1.0, "a", 60.0, "Stable", 0.1);
        entry[key] = std::move(value);
        return json::array({entry, snapshot(2.0, "b", 60.0, "Stable", 0.1)});
    };
    const json bad_histories[] = {
        with("score", "high"),      with("score", json::array({1})), with("timestamp", "soon"),
        with("timestamp", json{{"t", 1}}), with("measurements", "calm"), with("measurements", json::array({1})),
        with("classification", 7),
    };
    for (const json& history : bad_histories) {
        EXPECT_THROW(build_market_stability_performance_report(history, nullptr), std::invalid_argument)
            << history[0].dump();
    }
    // Covers sections that are not maps at each depth the report reads, down to a single range
    // whose value is the number 4.0 and not a map with a net figure.
    const json bad_analyses[] = {
        json{{"overall_performance", "x"}},
        json{{"performance_stretch_analysis", json::array({1})}},
        json{{"performance_stretch_analysis", {{"consecutive_wins", 3}}}},
        json{{"performance_by_stability_range", "x"}},
        json{{"performance_by_stability_range", {{"0-29 Very Unstable", 4.0}}}},
    };
    for (const json& analysis : bad_analyses) {
        EXPECT_THROW(build_market_stability_performance_report(nullptr, analysis), std::invalid_argument)
            << analysis.dump();
    }
    // A class label on the last entry takes no time and is never ordered.
    json last_only = three_entry_history();
    last_only[2]["classification"] = 7;
    EXPECT_NO_THROW(build_market_stability_performance_report(last_only, nullptr));
}

}  // namespace
}  // namespace varnix
