/*
 * Runs the whole analysis through its public entry points and checks the finished result section
 * by section. Many tests build records with journal(), adjust fields by index and compare parts of
 * the result by value. Trades are selected, sorted by timestamp and then summarised, so stamps and
 * not list positions decide streaks, transitions and windows. Later tests hand over the same
 * records as a list, as a file with one record per line, or one at a time, and expect equal
 * results.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "analysis/marketgauge/market_performance_analyzer.hpp"
#include "foundation/json_line.hpp"
#include "foundation/test_scaffold.hpp"

namespace varnix {
namespace {

using json = nlohmann::ordered_json;
using Analyzer = MarketConditionPerformanceAnalyzer;

// One journal record per outcome, ordered by a timestamp built from its position.
json journal(const std::vector<std::string>& outcomes, const std::vector<json>& profits = {}) {
    json records = json::array();
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        // The zero padding makes text order match position, as stamps are compared as strings:
        // without it minute 10 would sort before minute 2. The match holds for up to 100 outcomes.
        const std::string stamp =
            "2024-05-01T10:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ":00";
        json record = {{"trade_id", "t" + std::to_string(i)}, {"outcome", outcomes[i]},
                       {"timestamp", stamp}};
        // profits may be shorter than outcomes: the later records then lack the field altogether,
        // while a null entry stores a null. For the draws tested below, both leave the profit
        // unknown.
        if (i < profits.size()) {
            record["realized_trade_profit"] = profits[i];
        }
        records.push_back(record);
    }
    return records;
}

// ordered_json iterates in insertion order, so comparing this list checks the order in which the
// result writes its keys, not just their presence.
std::vector<std::string> keys_of(const json& record) {
    std::vector<std::string> keys;
    for (const auto& item : record.items()) {
        keys.push_back(item.key());
    }
    return keys;
}

TEST(AnalysisResult, KeyOrderAndConstants) {
    // One win is enough, as the keys listed here do not depend on which trades exist. Adding,
    // renaming or moving one changes the form of the output and fails these lists.
    const json analysis = Analyzer().analyze_records(journal({"win"}));
    EXPECT_EQ(keys_of(analysis),
              (std::vector<std::string>{
                  "schema_version", "analysis_scope", "causation_notice", "completed_trade_count",
                  "wins", "losses", "draws", "overall_performance",
                  "performance_by_stability_classification", "performance_by_stability_range",
                  "performance_by_condition_band", "winning_trade_averages", "losing_trade_averages",
                  "streak_behavior_by_stability_range", "martingale_recovery_by_stability_range",
                  "overall_martingale_recovery", "correlations", "performance_stretch_analysis"}));
    EXPECT_EQ(analysis["schema_version"], 1);
    EXPECT_EQ(analysis["analysis_scope"], "completed_trades_pre_entry_market_conditions");
    EXPECT_EQ(analysis["causation_notice"],
              "Metrics and correlations describe observed associations only. They do not establish "
              "that a market condition caused a trade outcome.");
    EXPECT_EQ(keys_of(analysis["overall_performance"]),
              (std::vector<std::string>{"trade_count", "wins", "losses", "draws", "win_rate",
                                        "loss_rate", "net_gain_loss", "average_realized_profit",
                                        "average_stability_score", "average_volatility",
                                        "average_martingale_step"}));
    EXPECT_EQ(keys_of(analysis["winning_trade_averages"]),
              (std::vector<std::string>{"trade_count", "average_stability_score",
                                        "average_volatility", "average_direction_change_frequency",
                                        "average_choppiness", "average_trend_strength"}));
    EXPECT_EQ(keys_of(analysis["performance_stretch_analysis"]),
              (std::vector<std::string>{"rolling_window_size", "consecutive_wins",
                                        "consecutive_losses", "winning_streak_market_conditions",
                                        "losing_streak_market_conditions", "performance_transitions",
                                        "rolling_windows",
                                        "leading_stability_performance_association"}));
}

TEST(AnalysisResult, NoRecords) {
    // A null input and an empty list must both give the complete skeleton: counts are 0, but rates
    // and averages are null, since 0 would read as a measured value.
    for (const json& input : {json(nullptr), json::array()}) {
        const json a = Analyzer().analyze_records(input);
        EXPECT_EQ(a["completed_trade_count"], 0);
        EXPECT_EQ(a["wins"], 0);
        EXPECT_EQ(a["losses"], 0);
        EXPECT_EQ(a["draws"], 0);
        const json& overall = a["overall_performance"];
        EXPECT_EQ(overall["trade_count"], 0);
        for (const char* key : {"win_rate", "loss_rate", "net_gain_loss", "average_realized_profit",
                                "average_stability_score", "average_volatility",
                                "average_martingale_step"}) {
            EXPECT_TRUE(overall[key].is_null()) << key;
        }
        // Groupings by classification and range hold only groups that occurred, so they are empty
        // here, whereas the three condition bands are present regardless and carry a full empty
        // summary.
        EXPECT_EQ(a["performance_by_stability_classification"], json::object());
        EXPECT_EQ(a["performance_by_stability_range"], json::object());
        EXPECT_EQ(keys_of(a["performance_by_condition_band"]),
                  (std::vector<std::string>{"stable", "moderate", "unstable"}));
        EXPECT_EQ(a["performance_by_condition_band"]["moderate"], overall);
        EXPECT_EQ(a["winning_trade_averages"]["trade_count"], 0);
        EXPECT_TRUE(a["losing_trade_averages"]["average_choppiness"].is_null());
        EXPECT_EQ(a["streak_behavior_by_stability_range"], json::object());
        EXPECT_EQ(a["martingale_recovery_by_stability_range"], json::object());
        EXPECT_EQ(a["overall_martingale_recovery"]["recovery_trade_count"], 0);
        EXPECT_TRUE(a["overall_martingale_recovery"]["recovery_trade_rate"].is_null());
        EXPECT_EQ(a["correlations"].size(), 9U);
        for (const auto& item : a["correlations"].items()) {
            for (const char* kind : {"metric_to_win_outcome", "metric_to_realized_profit"}) {
                EXPECT_EQ(item.value()[kind]["status"], "insufficient_data");
                EXPECT_EQ(item.value()[kind]["sample_size"], 0);
            }
        }
        const json& stretch = a["performance_stretch_analysis"];
        EXPECT_EQ(stretch["consecutive_wins"], json::parse(R"({"streak_count":0,"average_streak_length":null,"longest_streak_length":0,"streak_lengths":[]})"));
        EXPECT_EQ(stretch["performance_transitions"]["loss_to_win"]["transition_count"], 0);
        EXPECT_TRUE(stretch["winning_streak_market_conditions"]["stability_deterioration_rate_at_streak_start"].is_null());
        EXPECT_EQ(stretch["rolling_windows"], json::array());
    }
}

TEST(AnalysisResult, PerformanceSummaries) {
    struct Case {
        const char* name;
        std::vector<std::string> outcomes;
        std::vector<json> profits;
        json want;  // trade_count, win_rate, loss_rate, net_gain_loss, average_realized_profit
    };
    // Win and loss rates divide by all trades, profit averages only by trades with a known profit.
    // The first row sums 9.2 - 10 + 0 = -0.8 and divides by 3; the second has one known profit and
    // averages 9.2 over 1, not 2. Profits that cancel give 0.0, while no profits at all give null.
    const std::vector<Case> cases = {
        {"win loss draw", {"win", "loss", "draw"}, {9.2, -10.0, 0.0},
         {3, 0.333333, 0.333333, -0.8, -0.266667}},
        {"draw without profit", {"win", "draw"}, {9.2, nullptr}, {2, 0.5, 0.0, 9.2, 9.2}},
        {"profits cancel", {"win", "loss"}, {10.0, -10.0}, {2, 0.5, 0.5, 0.0, 0.0}},
        {"no profits", {"draw"}, {}, {1, 0.0, 0.0, nullptr, nullptr}},
    };
    for (const Case& c : cases) {
        // The section is copied out of the temporary result; a reference to it would dangle once
        // the statement ends.
        const json s = Analyzer().analyze_records(journal(c.outcomes, c.profits))["overall_performance"];
        EXPECT_EQ(s["trade_count"], c.want[0]) << c.name;
        EXPECT_EQ(s["win_rate"], c.want[1]) << c.name;
        EXPECT_EQ(s["loss_rate"], c.want[2]) << c.name;
        EXPECT_EQ(s["net_gain_loss"], c.want[3]) << c.name;
        EXPECT_EQ(s["average_realized_profit"], c.want[4]) << c.name;
    }
}

TEST(AnalysisResult, ThreeTradesOfOneSession) {
    // The session_started line has a null outcome and drops out. The profits are 19.2 - 10 = 9.2,
    // 0 - 10 = -10 and, with a null payout on a loss, -20, which sum to -20.8. The null volatility
    // is left out of its average, (0.0004 + 0.003) / 2 = 0.0017.
    const json records = json::parse(R"([
      {"journal_event": "session_started", "trade_session_id": "s1", "outcome": null},
      {"trade_id": "a", "trade_session_id": "s1", "asset": "EURUSD_OTC", "outcome": "win",
       "timestamp": "2024-05-01T10:00:00", "amount": 10, "trade_result_payout": 19.2,
       "pre_entry_stability_score": 72.5, "pre_entry_stability_classification": "Stable",
       "pre_entry_volatility": 0.0004, "martingale_step": 0},
      {"trade_id": "b", "trade_session_id": "s1", "asset": "EURUSD_OTC", "outcome": "loss",
       "timestamp": "2024-05-01T10:01:00", "amount": 10, "trade_result_payout": 0,
       "pre_entry_stability_score": 40, "pre_entry_stability_classification": "Unstable",
       "pre_entry_volatility": 0.003, "martingale_step": 0},
      {"trade_id": "c", "trade_session_id": "s1", "asset": "GBPUSD", "outcome": "loss",
       "timestamp": "2024-05-01T10:02:00", "amount": 20, "trade_result_payout": null,
       "pre_entry_stability_score": 45, "pre_entry_stability_classification": "Unstable",
       "pre_entry_volatility": null, "martingale_step": 1}
    ])");
    const json a = Analyzer().analyze_records(records);
    const json& overall = a["overall_performance"];
    EXPECT_EQ(overall["trade_count"], 3);
    EXPECT_EQ(overall["win_rate"], 0.333333);
    EXPECT_EQ(overall["loss_rate"], 0.666667);
    EXPECT_EQ(overall["net_gain_loss"], -20.8);
    EXPECT_EQ(overall["average_realized_profit"], -6.933333);
    EXPECT_EQ(overall["average_stability_score"], 52.5);
    EXPECT_EQ(overall["average_volatility"], 0.0017);
    EXPECT_EQ(overall["average_martingale_step"], 0.333333);
    EXPECT_EQ(keys_of(a["performance_by_stability_classification"]),
              (std::vector<std::string>{"Stable", "Unstable"}));
    // Groups are listed by key text and not by first appearance: the stable trade comes first in
    // time, yet "30-49" precedes "70-84".
    EXPECT_EQ(keys_of(a["performance_by_stability_range"]),
              (std::vector<std::string>{"30-49 Unstable", "70-84 Stable"}));
    EXPECT_EQ(a["performance_by_condition_band"]["stable"]["trade_count"], 1);
    EXPECT_EQ(a["performance_by_condition_band"]["unstable"]["net_gain_loss"], -30.0);
    EXPECT_EQ(a["performance_by_condition_band"]["moderate"]["trade_count"], 0);
    EXPECT_EQ(a["losing_trade_averages"]["average_stability_score"], 42.5);
    EXPECT_EQ(a["overall_martingale_recovery"]["recovery_trade_count"], 1);
    EXPECT_EQ(a["overall_martingale_recovery"]["recovery_loss_rate"], 1.0);
}

TEST(AnalysisResult, BandsClassificationsAndOrder) {
    json records = journal({"win", "loss", "draw", "win"});
    // The stable band takes in both Stable and Very Stable. Unknown belongs to no band, so the
    // band counts may add up to less than the number of trades: here 2 + 1 + 0 of 4.
    records[0]["pre_entry_stability_classification"] = "Very Stable";
    records[1]["pre_entry_stability_classification"] = "Stable";
    records[2]["pre_entry_stability_classification"] = "Unknown";
    records[3]["pre_entry_stability_classification"] = "Moderate";
    // Analysed in timestamp order, whatever the input order.
    records[0]["timestamp"] = "2024-05-01T10:00:02";
    records[1]["timestamp"] = "2024-05-01T09:59:59";
    const json a = Analyzer().analyze_records(records);
    EXPECT_EQ(keys_of(a["performance_by_stability_classification"]),
              (std::vector<std::string>{"Moderate", "Stable", "Unknown", "Very Stable"}));
    EXPECT_EQ(a["performance_by_condition_band"]["stable"]["trade_count"], 2);
    EXPECT_EQ(a["performance_by_condition_band"]["moderate"]["trade_count"], 1);
    EXPECT_EQ(a["performance_by_condition_band"]["unstable"]["trade_count"], 0);
    EXPECT_EQ(a["performance_stretch_analysis"]["rolling_windows"], json::array());
    // Order loss (09:59:59), win (10:00:02), draw, win: the draw hides the second switch.
    EXPECT_EQ(a["performance_stretch_analysis"]["performance_transitions"]["loss_to_win"]["transition_count"], 1);
    // A draw ends a run without starting one, so the two wins around it are two streaks of 1.
    EXPECT_EQ(a["performance_stretch_analysis"]["consecutive_wins"]["streak_lengths"], json::array({1, 1}));
}

TEST(AnalysisResult, StreakPositionsPerRange) {
    json records = journal({"win", "win", "loss", "loss", "draw", "loss", "win", "draw"});
    // Positions are counted along the whole history and then grouped by each trade's own range.
    // The wins and losses stand at 1, 2, 1, 2 and, after the draw, at 1, 1. The second win
    // therefore shows position 2 in the 30-49 range although no other win is there. The 60 belongs
    // to a draw, and a range with draws only gets no entry.
    const std::vector<double> scores = {10, 40, 10, 10, 40, 40, 10, 60};
    for (std::size_t i = 0; i < scores.size(); ++i) {
        records[i]["pre_entry_stability_score"] = scores[i];
    }
    const json streaks = Analyzer().analyze_records(records)["streak_behavior_by_stability_range"];
    EXPECT_EQ(keys_of(streaks), (std::vector<std::string>{"0-29 Very Unstable", "30-49 Unstable"}));
    EXPECT_EQ(streaks["0-29 Very Unstable"], json::parse(R"({"winning_streak_observations":2,
        "average_winning_streak_position":1.0,"longest_winning_streak_position":1,
        "losing_streak_observations":2,"average_losing_streak_position":1.5,
        "longest_losing_streak_position":2})"));
    EXPECT_EQ(streaks["30-49 Unstable"], json::parse(R"({"winning_streak_observations":1,
        "average_winning_streak_position":2.0,"longest_winning_streak_position":2,
        "losing_streak_observations":1,"average_losing_streak_position":1.0,
        "longest_losing_streak_position":1})"));
}

TEST(AnalysisResult, MartingaleRecovery) {
    struct Case {
        const char* name;
        std::vector<std::string> outcomes;
        std::vector<json> steps;
        json want;  // the seven keys
    };
    // A recovery trade is one with a step above 0. The share of recovery trades divides by all
    // trades, missing steps included (2 of 4 in the first row), while the average step uses known
    // steps only, (0 + 1 + 2) / 3. Recovery win and loss rates divide by the recovery trades,
    // draws included, and are null if there are none.
    const std::vector<Case> cases = {
        {"mixed steps", {"win", "win", "loss", "win"}, {0, 1, 2, nullptr},
         json::parse(R"({"trade_count":4,"recovery_trade_count":2,"recovery_trade_rate":0.5,
            "average_martingale_step":1.0,"maximum_martingale_step":2.0,
            "recovery_win_rate":0.5,"recovery_loss_rate":0.5})")},
        {"no recovery", {"win", "loss"}, {0, 0},
         json::parse(R"({"trade_count":2,"recovery_trade_count":0,"recovery_trade_rate":0.0,
            "average_martingale_step":0.0,"maximum_martingale_step":0.0,
            "recovery_win_rate":null,"recovery_loss_rate":null})")},
        {"no steps", {"win"}, {nullptr},
         json::parse(R"({"trade_count":1,"recovery_trade_count":0,"recovery_trade_rate":0.0,
            "average_martingale_step":null,"maximum_martingale_step":null,
            "recovery_win_rate":null,"recovery_loss_rate":null})")},
        {"draws in recovery", {"win", "draw", "draw"}, {1, 2, 3},
         json::parse(R"({"trade_count":3,"recovery_trade_count":3,"recovery_trade_rate":1.0,
            "average_martingale_step":2.0,"maximum_martingale_step":3.0,
            "recovery_win_rate":0.333333,"recovery_loss_rate":0.0})")},
    };
    for (const Case& c : cases) {
        json records = journal(c.outcomes);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            records[i]["martingale_step"] = c.steps[i];
        }
        const json a = Analyzer().analyze_records(records);
        // journal() sets no stability score, so the whole case falls in the Unknown range, and its
        // entry must equal the overall one apart from the trade count.
        EXPECT_EQ(a["martingale_recovery_by_stability_range"]["Unknown"], c.want) << c.name;
        json overall = c.want;
        overall.erase("trade_count");
        EXPECT_EQ(a["overall_martingale_recovery"], overall) << c.name;
    }
    // A range of draws only: recovery entry, no streak entry.
    const json draws = Analyzer().analyze_records(journal({"draw"}));
    EXPECT_TRUE(draws["martingale_recovery_by_stability_range"].contains("Unknown"));
    EXPECT_EQ(draws["streak_behavior_by_stability_range"], json::object());
}

TEST(AnalysisResult, AnOrderCountsAtTheStepItWasPlacedAt) {
    struct Case {
        const char* name;
        json record;
        json want;
    };
    const json intent_step = {{"progression", {{"martingale_steps", 1}, {"num_losses", 1}}}};
    // The step stored in the submission intent comes first. It is used only if the whole path down
    // to martingale_steps holds a value; a missing, null or non-object link falls back to the
    // record's own martingale_step, and with neither the answer is null.
    const std::vector<Case> cases = {
        {"intent over the window's step", {{"martingale_step", 0}, {"submission_intent", intent_step}}, 1},
        {"without an intent", {{"martingale_step", 2}}, 2},
        {"intent without progression", {{"martingale_step", 2}, {"submission_intent", {{"stake", 1.0}}}}, 2},
        {"intent step null", {{"martingale_step", 3}, {"submission_intent", {{"progression", {{"martingale_steps", nullptr}}}}}}, 3},
        {"intent not a record", {{"martingale_step", 4}, {"submission_intent", "x"}}, 4},
        {"nothing", json::object(), nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(placed_martingale_step(c.record), c.want) << c.name;
    }

    // The journal's step is the window's after settlement: a loss at step 0 leaves 1, the winning
    // recovery placed at step 1 leaves 0. The recovery is the win.
    json records = journal({"loss", "win"});
    records[0]["martingale_step"] = 1;
    records[0]["submission_intent"] = {{"progression", {{"martingale_steps", 0}}}};
    records[1]["martingale_step"] = 0;
    records[1]["submission_intent"] = {{"progression", {{"martingale_steps", 1}}}};
    // Placed steps 0 and 1 average 0.5 and leave one recovery, the win. Read from the records' own
    // steps 1 and 0, the loss would be the recovery and the two rates would swap.
    const json overall = Analyzer().analyze_records(records)["overall_martingale_recovery"];
    EXPECT_EQ(overall, json::parse(R"({"recovery_trade_count":1,"recovery_trade_rate":0.5,
        "average_martingale_step":0.5,"maximum_martingale_step":1.0,
        "recovery_win_rate":1.0,"recovery_loss_rate":0.0})"));
}

TEST(AnalysisResult, StretchesAndTransitions) {
    json records = journal({"win", "win", "draw", "win", "loss", "loss", "win"});
    // The three win runs start at scores 50, 55 and 58, averaging 54.333333, and all four wins
    // average 215 / 4 = 53.75. Only the run after the draw has a known score both before and at
    // its start, so it alone supplies the change of -5, and the deterioration rate is 1 of 1, not
    // 1 of 3.
    const std::vector<json> scores = {50, 52, 60, 55, 51, nullptr, 58};
    for (std::size_t i = 0; i < scores.size(); ++i) {
        records[i]["pre_entry_stability_score"] = scores[i];
    }
    const json s = Analyzer().analyze_records(records)["performance_stretch_analysis"];
    EXPECT_EQ(s["rolling_window_size"], 5);
    EXPECT_EQ(s["consecutive_wins"], json::parse(R"({"streak_count":3,"average_streak_length":1.333333,"longest_streak_length":2,"streak_lengths":[2,1,1]})"));
    EXPECT_EQ(s["consecutive_losses"], json::parse(R"({"streak_count":1,"average_streak_length":2.0,"longest_streak_length":2,"streak_lengths":[2]})"));
    // Win runs start at 0 (no preceding trade), 3 (after the draw, 60 -> 55) and 6 (after a
    // scoreless loss).
    EXPECT_EQ(s["winning_streak_market_conditions"], json::parse(R"({"streak_count":3,
        "average_stability_at_streak_start":54.333333,"average_stability_during_streak":53.75,
        "average_preceding_trade_stability":60.0,"average_stability_change_from_previous_trade":-5.0,
        "streak_starts_after_stability_deterioration":1,"streak_starts_after_stability_improvement":0,
        "stability_deterioration_rate_at_streak_start":1.0,"average_volatility_at_streak_start":null,
        "average_volatility_during_streak":null})"));
    // A transition needs a win and a loss next to each other, so win, draw, win adds none. The
    // switch from loss to win is counted although that loss has no score; only its change stays
    // null.
    EXPECT_EQ(s["performance_transitions"], json::parse(R"({
        "win_to_loss":{"transition_count":1,"average_stability_change":-4.0,
          "stability_deterioration_count":1,"stability_improvement_count":0,"stability_deterioration_rate":1.0},
        "loss_to_win":{"transition_count":1,"average_stability_change":null,
          "stability_deterioration_count":0,"stability_improvement_count":0,"stability_deterioration_rate":null}})"));
    const json& windows = s["rolling_windows"];
    ASSERT_EQ(windows.size(), 3U);
    EXPECT_EQ(windows[0]["start_trade_id"], "t0");
    EXPECT_EQ(windows[1]["start_trade_id"], "t1");
    EXPECT_EQ(windows[2]["start_trade_id"], "t2");
    EXPECT_EQ(windows[2]["end_trade_id"], "t6");
    // Window 1..5: win, draw, win, loss, loss.
    EXPECT_EQ(windows[1]["wins"], 2);
    EXPECT_EQ(windows[1]["performance_score"], 0.0);
    // The change runs from the first to the last known score in the window: t5 has none, so t4's
    // 51 is compared with t1's 52.
    EXPECT_EQ(windows[1]["stability_score_change"], 51.0 - 52.0);
}

TEST(AnalysisResult, StreakConditionZeroChangeStillCountsInRate) {
    json records = journal({"loss", "win", "loss", "win"});
    // The first win follows an equal score, the second drops from 60 to 57. The unchanged start is
    // neither deterioration nor improvement, yet its change is known and it stays in the divisor,
    // which gives 1 of 2.
    const std::vector<double> scores = {50, 50, 60, 57};
    for (std::size_t i = 0; i < scores.size(); ++i) {
        records[i]["pre_entry_stability_score"] = scores[i];
    }
    const json wins = Analyzer().analyze_records(records)["performance_stretch_analysis"]["winning_streak_market_conditions"];
    EXPECT_EQ(wins["streak_starts_after_stability_deterioration"], 1);
    EXPECT_EQ(wins["streak_starts_after_stability_improvement"], 0);
    EXPECT_EQ(wins["stability_deterioration_rate_at_streak_start"], 0.5);
}

TEST(AnalysisResult, TenWinsInARow) {
    // The run is still open when the records end, so it has to be closed and counted after the
    // last trade.
    const json s = Analyzer().analyze_records(journal(std::vector<std::string>(10, "win")))["performance_stretch_analysis"];
    EXPECT_EQ(s["consecutive_wins"], json::parse(R"({"streak_count":1,"average_streak_length":10.0,"longest_streak_length":10,"streak_lengths":[10]})"));
    EXPECT_EQ(s["consecutive_losses"]["streak_count"], 0);
    EXPECT_EQ(s["performance_transitions"]["win_to_loss"]["transition_count"], 0);
}

TEST(AnalysisResult, RecordsAreNotChangedAndResultsAreFresh) {
    const json records = journal({"win", "loss"}, {1.0, -1.0});
    const json copy = records;
    const Analyzer analyzer;
    const json first = analyzer.analyze_records(records);
    EXPECT_EQ(records, copy);
    // The second call uses the same analyzer, so equal results show that nothing is carried over
    // from one analysis to the next.
    EXPECT_EQ(analyzer.analyze_records(records), first);
}

TEST(AnalysisResult, ConvenienceUsesTheGivenMinimum) {
    json records = journal({"win", "loss", "win"});
    for (std::size_t i = 0; i < 3; ++i) {
        records[i]["pre_entry_stability_score"] = 10.0 * static_cast<double>(i + 1);
    }
    // The given minimum of 2 is raised to the floor of 3, which three trades just meet. Scores 10,
    // 20, 30 against wins 1, 0, 1 correlate at 0, and that still counts as a described result, not
    // as missing data.
    const json a = analyze_market_condition_performance(records, {}, 2);
    const json& result = a["correlations"]["stability_score"]["metric_to_win_outcome"];
    EXPECT_EQ(result["status"], "descriptive_only");
    EXPECT_EQ(result["sample_size"], 3);
    EXPECT_EQ(a["performance_stretch_analysis"]["rolling_window_size"], 5);
}

TEST(AnalysisResult, JournalFile) {
    const testing_support::TempFolder dir;
    const std::filesystem::path path = dir.path() / "trade_journal.jsonl";
    {
        // The inner scope closes the stream, so the text is written out before the file is read.
        std::ofstream out(path);
        // Blank lines, broken JSON and values that are not objects are skipped without ending the
        // read, as is the last line, cut off in mid-record. The two whole records give 2.5 - 10 =
        // -7.5.
        out << "\n   \n{broken\n[1, 2]\n\"text\"\nnull\n"
            << R"({"trade_id": "a", "outcome": "win", "realized_trade_profit": 2.5})" << "\n"
            << R"({"trade_id": "b", "outcome": "loss", "amount": 10})" << "\n"
            << R"({"trade_id": "c", "outcome": "wi)";
    }
    const Analyzer analyzer;
    const json a = analyzer.analyze_jsonl(path);
    EXPECT_EQ(a["completed_trade_count"], 2);
    EXPECT_EQ(a["overall_performance"]["net_gain_loss"], -7.5);
    // A missing file is treated as no records, not as an error.
    EXPECT_EQ(analyzer.analyze_jsonl(dir.path() / "missing.jsonl"), analyzer.analyze_records(nullptr));
}

TEST(AnalysisResult, JournalFileReadInPiecesEqualsItsRecords) {
    // Longer than one read piece, with revisions, session-cycle identities, trades without an
    // identity, records that are no trade and both line ends.
    const testing_support::TempFolder dir;
    const std::filesystem::path path = dir.path() / "trade_journal.jsonl";
    static const char* outcomes[] = {"win", "loss", "draw", "win", "pending"};
    {
        // Binary mode keeps the two line ends as written below; text mode would turn "\n" into
        // "\r\n" on Windows.
        std::ofstream out(path, std::ios::binary);
        for (int i = 0; i < 6000; ++i) {
            json record = {{"outcome", outcomes[i % 5]},
                           {"timestamp", "2024-05-01T10:" + std::to_string(10 + i % 50) + ":00"},
                           {"pre_entry_stability_score", 20.0 + (i * 37) % 80},
                           {"pre_entry_volatility", 0.0001 * (i % 11)},
                           {"martingale_step", i % 3},
                           {"amount", 10.0},
                           {"trade_result_payout", i % 4 == 0 ? 0.0 : 19.2},
                           {"padding", std::string(200, 'x')}};
            // Every seventh record is known by session and cycle, the others by trade_id, except
            // the remaining multiples of 11, which have no identity. A repeated trade_id lies a
            // multiple of 900 records further on with the same outcome and stamp, so the later
            // record must win even when the two are far apart in the file.
            if (i % 7 == 0) {
                record["trade_session_id"] = "s" + std::to_string(i % 3);
                record["cycle_index"] = i % 40;
            } else if (i % 11 != 0) {
                record["trade_id"] = "t" + std::to_string(i % 900);
            }
            out << dump_json(record, json_line_format()) << (i % 2 ? "\r\n" : "\n");
        }
    }
    // 2,097,152 bytes over 6000 records asks for about 350 bytes each, which the padding helps to
    // reach. Dropping fields or shortening the padding can make the file too small for the case
    // under test.
    ASSERT_GT(std::filesystem::file_size(path), std::uintmax_t{1} << 21);
    json records = json::array();
    for (JsonLine& line : read_json_lines(path)) records.push_back(std::move(line.record));
    const Analyzer analyzer;
    const json from_file = analyzer.analyze_jsonl(path);
    // There are at most 900 distinct trade_id values, so a larger count shows that trades known by
    // session and cycle or without an identity were counted too.
    EXPECT_GT(from_file["completed_trade_count"].get<int>(), 900);
    EXPECT_EQ(from_file, analyzer.analyze_records(records));
}

// Handed over one record at a time, with a restart part way and lines refused from their text,
// the analysis is the list's.
TEST(AnalysisResult, RecordsHandedOverOneAtATimeEqualTheirList) {
    const testing_support::TempFolder dir;
    const std::filesystem::path path = dir.path() / "trade_journal.jsonl";
    static const char* outcomes[] = {"win", "loss", "draw", "win", "pending"};
    json records = json::array();
    // Ids come round every 90 records, and the last revision is not necessarily the newest. For t0
    // the minutes of the stamps are 10, 50, 40, 30 and 20, so record 90 has to be kept, not record
    // 360.
    for (int i = 0; i < 400; ++i) {
        json record = {{"outcome", outcomes[i % 5]},
                       {"timestamp", "2024-05-01T10:" + std::to_string(10 + i % 50) + ":00"},
                       {"pre_entry_stability_score", 20.0 + (i * 37) % 80},
                       {"martingale_step", i % 3},
                       {"amount", 10.0},
                       {"trade_result_payout", i % 4 == 0 ? 0.0 : 19.2},
                       {"trade_id", "t" + std::to_string(i % 90)}};
        if (i % 13 == 0) record.erase("outcome");
        records.push_back(std::move(record));
    }
    // Here "outcome" occurs only inside a nested object, so a search for the word alone would take
    // the line for a trade.
    records.push_back(json{{"journal_event", "session_ended"}, {"nested", {{"outcome", "win"}}}});
    std::vector<std::string> lines;
    // lines[i] is the text of records[i], and hand_over relies on that: anything added to one list
    // has to be added to the other at the same place.
    for (const json& record : records) lines.push_back(dump_json(record, json_line_format()));
    lines.push_back(R"({"trade_id": "late", "outcome": "win", "amount": 5})");  // not the writer's key order
    records.push_back(json::parse(lines.back()));

    const Analyzer analyzer;
    const json expected = analyzer.analyze_records(records);
    struct Case {
        const char* name;
        std::size_t restart_after;  // records handed over before the reading starts again; 0: none
        bool ask_wanted;
    };
    for (const Case c : {Case{"in order", 0, false}, Case{"lines refused from their text", 0, true},
                         Case{"a restart part way", 150, true}}) {
        int built = 0;
        // The callback plays the reader: it may ask wanted() about a line's text first, then
        // passes the parsed record to visit(). After restart() it begins again at the first
        // record, so what the first 150 left behind must not show in the result.
        const json got = analyzer.analyze_record_stream([&](const RecordVisitor& visitor) {
            const auto hand_over = [&](std::size_t count) {
                for (std::size_t i = 0; i < count; ++i) {
                    if (c.ask_wanted && !visitor.wanted(lines[i])) continue;
                    ++built;
                    visitor.visit(records[i]);
                }
            };
            if (c.restart_after > 0) {
                hand_over(c.restart_after);
                visitor.restart();
            }
            hand_over(lines.size());
        });
        EXPECT_EQ(got, expected) << c.name;
        // Fewer records built than listed shows that wanted() did refuse some. The restart case is
        // left out because its counter also includes records from the first 150.
        if (c.ask_wanted && c.restart_after == 0) {
            EXPECT_LT(built, static_cast<int>(records.size()));
        }
    }
}

TEST(AnalysisResult, OnlyALineThatCannotBeACompletedTradeIsRefused) {
    const struct {
        const char* line;
        bool wanted;
    } cases[] = {
        {R"({"amount": 1, "outcome": "win"})", true},
        {R"({"outcome": "draw"})", true},
        {R"({"outcome": "loss", "z": [1, 2]})", true},
        {R"({"outcome": "pending"})", false},
        {R"({"outcome": null})", false},
        {R"({"journal_event": "session_ended", "nested": {"outcome": "win"}})", false},
        {R"({"outcome": "win", "amount": 1})", true},      // not the writer's form: for the parser
        {R"({"outcome": "w\u0069n"})", true},              // an escape the writer never writes
        {"{torn", true},
    };
    // The text check may only err towards true: a wanted line still goes to the parser, which can
    // discard it at the cost of some time, while a wrongly refused line would drop a trade from
    // the analysis. A torn line therefore counts as wanted.
    for (const auto& c : cases) EXPECT_EQ(Analyzer::may_be_completed_trade(c.line), c.wanted) << c.line;
}

}  // namespace
}  // namespace varnix
