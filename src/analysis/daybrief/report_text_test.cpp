/*
 * Checks the text of the market stability and trading report, from whole documents down to the
 * helpers that render single values. Report documents are either built from records through the
 * analyzer and the report builder or written by hand as partial JSON, then formatted and compared
 * by zero-based line index. The indexes work because the formatter keeps each line in its place
 * even when its data is absent, so adding or moving a line there shifts expectations in several
 * tests. Absent or null data must give fallback text, while data of the wrong kind must raise
 * std::invalid_argument.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analysis/daybrief/market_session_report.hpp"
#include "analysis/daybrief/report_test_fixture.hpp"
#include "analysis/marketgauge/market_performance_analyzer.hpp"
#include "foundation/logged_window.hpp"
#include "journal/journal_record.hpp"

namespace varnix {
namespace {

using namespace daybrief_test;
using Lines = std::vector<std::string>;

// 24 lines, indexes 0 to 23; the last two literals have no comma between them and join into one
// line. The headings and the safeguard text do not depend on data, so the three-trade test reuses
// them from here.
const Lines kEmptyReportLines = {
    "MARKET STABILITY AND PERFORMANCE ANALYSIS",
    "FACTUAL MEASUREMENTS",
    "MARKET CONDITIONS",
    "  Stability score - average: n/a; lowest: n/a; highest: n/a.",
    "  Average volatility: n/a across 0 observations.",
    "  Most stable period: no market-condition observation.",
    "  Most unstable period: no market-condition observation.",
    "  Significant instability events: 0 (entries into score below 50).",
    "  Classification time distribution (observed): no elapsed observed time.",
    "TRADING PERFORMANCE",
    "  Trades: 0 | wins: 0 | losses: 0 | draws: 0 | win rate: n/a.",
    "  Net gain/loss: n/a | longest win streak: 0 | longest loss streak: 0.",
    "  Martingale/recovery - recovery trades: 0 (n/a); average step: n/a; maximum step: n/a; recovery win rate: n/a.",
    "MARKET/PERFORMANCE RELATIONSHIP (FACTUAL ASSOCIATIONS)",
    "  Win rate by condition band - stable: n/a from 0 trades; moderate: n/a from 0; unstable: n/a from 0.",
    "  Net gain/loss by stability range: no completed trade observations.",
    "  Average stability before wins: n/a; before losses: n/a.",
    "  Winning streak conditions - start stability: n/a; during streak: n/a.",
    "  Losing streak conditions - start stability: n/a; during streak: n/a.",
    "  Correlations (descriptive only; coefficient / observations):",
    "    stability_score -> win outcome: n/a / 0; realized profit: n/a / 0.",
    "    volatility -> win outcome: n/a / 0; realized profit: n/a / 0.",
    "INTERPRETATION SAFEGUARD",
    "  The relationship values above are observed associations. They do not show that market stability caused "
    "wins or losses.",
};

// An empty object, a null document and a report built from no history and no records must read the
// same, so a caller need not tell them apart.
TEST(MarketReportText, EmptyReportAndEmptySessionGiveTheFallbackLines) {
    EXPECT_EQ(format_market_stability_performance_report(json::object()), kEmptyReportLines);
    EXPECT_EQ(format_market_stability_performance_report(nullptr), kEmptyReportLines);
    const json empty_session = build_market_stability_performance_report(
        json::array(), MarketConditionPerformanceAnalyzer().analyze_records(json::array()));
    EXPECT_EQ(format_market_stability_performance_report(empty_session), kEmptyReportLines);
}

TEST(MarketReportText, LinesOfAThreeTradeSession) {
    const json report = build_market_stability_performance_report(
        three_entry_history(), MarketConditionPerformanceAnalyzer().analyze_records(three_trade_records()));
    const Lines lines = format_market_stability_performance_report(report);
    // Asserted rather than expected, because the lookups below index the vector without a bounds
    // check.
    ASSERT_EQ(lines.size(), MARKET_STABILITY_PERFORMANCE_REPORT_LINE_COUNT);
    for (const auto& line : lines) {
        EXPECT_FALSE(line.empty());
        EXPECT_EQ(line.find('\n'), std::string::npos);
    }
    // The figures tie together: one win of 9.20 and two losses totalling -30.00 give the net
    // -20.80, and 1 of 3 trades gives 33.3%. One trade at step 1 among three gives the average
    // step 0.33. The 40.00s equals the gap between the 09:00:10 and 09:00:50 observations and is
    // all credited to Stable, so the Unstable reading adds no time. The last entry shows that a
    // correlation without a coefficient still prints its number of observations.
    const std::pair<std::size_t, std::string> expected[] = {
        {3, "  Stability score - average: 65.00; lowest: 40.00; highest: 80.00."},
        {4, "  Average volatility: 0.000500 across 3 observations."},
        {5, "  Most stable period: 2026-10-06T09:00:10+00:00 (score 80.00, Stable)."},
        {6, "  Most unstable period: 2026-10-06T09:00:50+00:00 (score 40.00, Unstable)."},
        {7, "  Significant instability events: 1 (entries into score below 50)."},
        {8, "  Classification time distribution (observed): Stable 40.00s (100.0%)."},
        {10, "  Trades: 3 | wins: 1 | losses: 2 | draws: 0 | win rate: 33.3%."},
        {11, "  Net gain/loss: -20.80 | longest win streak: 1 | longest loss streak: 2."},
        {12, "  Martingale/recovery - recovery trades: 1 (33.3%); average step: 0.33; maximum step: 1.00; "
             "recovery win rate: 0.0%."},
        {14, "  Win rate by condition band - stable: 100.0% from 1 trades; moderate: n/a from 0; unstable: 0.0% "
             "from 2."},
        {15, "  Net gain/loss by stability range: 30-49 Unstable: -30.00; 70-84 Stable: 9.20."},
        {16, "  Average stability before wins: 72.50; before losses: 42.50."},
        {20, "    stability_score -> win outcome: n/a / 3; realized profit: n/a / 3."},
    };
    for (const auto& [index, text] : expected) {
        EXPECT_EQ(lines[index], text) << "line " << index + 1;
    }
    // Headings, the correlation caption and the safeguard must not change once there is data.
    for (std::size_t fixed : {0u, 1u, 2u, 9u, 13u, 19u, 22u, 23u}) {
        EXPECT_EQ(lines[fixed], kEmptyReportLines[fixed]);
    }
}

// One order's cycle as the journal writes it: the intent holds the step and the losses at
// placement, the window the step after settlement.
struct JournalledCycle {
    const char* outcome;
    // Goes into the submission intent as martingale_steps.
    int placed_step;
    // Goes into the intent as num_losses; it can exceed placed_step when the step count has been
    // started again.
    int losses;
    // Reaches the journal entry through the window record, not through the cycle.
    int step_after;
};

// The report's martingale line of these cycles, each journalled in turn.
std::string recovery_line(const std::vector<JournalledCycle>& cycles) {
    json records = json::array();
    int index = 0;
    for (const auto& c : cycles) {
        // Counts from 1, which also sets the clock: the first cycle is journalled at 00:01 UTC,
        // the second at 00:02, so entries are in time order.
        ++index;
        const json cycle = {{"trade_session_id", "S"},
                            {"cycle_index", index},
                            {"outcome", c.outcome},
                            {"submission_intent",
                             {{"direction", "call"},
                              {"stake", 1.0},
                              {"progression", {{"martingale_steps", c.placed_step}, {"num_losses", c.losses}}}}}};
        const LoggedWindowRecord gui(json{{"martingale_steps", c.step_after}});
        const UtcTime at{std::chrono::sys_days{std::chrono::year{2026} / 10 / 6} + std::chrono::minutes(index)};
        // The clock is passed in and returns a fixed time, so the entry does not depend on when
        // the test runs.
        records.push_back(build_trade_journal_entry(cycle, gui, [at] { return at; }));
        // The entry's own martingale_step is the step after settlement. Checking it here shows
        // that the report's figures below, which follow the step at placement, must come from
        // another part of the entry.
        EXPECT_EQ(records.back()["martingale_step"], c.step_after);
    }
    // Index 12 is the martingale line. The history is empty, so the line rests on the records
    // alone; the string is copied out before the temporary vector is destroyed.
    return format_market_stability_performance_report(build_market_stability_performance_report(
        json::array(), MarketConditionPerformanceAnalyzer().analyze_records(records)))[12];
}

// The placement steps are 0 and 1: one recovery in two trades (50.0%), average 0.50, and that
// recovery won. Taking the steps after settlement, 1 and 0, would give the same average but make
// the lost trade the recovery and its win rate 0.0%.
TEST(MarketReportText, ALossThenAWinningRecoveryReportsEveryRecoveryWon) {
    // 1 after the loss, 0 after the recovery won.
    EXPECT_EQ(recovery_line({{"loss", 0, 0, 1}, {"win", 1, 1, 0}}),
              "  Martingale/recovery - recovery trades: 1 (50.0%); average step: 0.50; maximum step: 1.00; "
              "recovery win rate: 100.0%.");
}

// The last order counts as step 3, from its losses, not 0: (0 + 1 + 2 + 3) / 4 = 1.50, with a
// maximum of 3. Three of the four trades are then recoveries and one of them won, hence 33.3%.
// With its step taken as 0 the line would show two recoveries, an average of 0.75 and no recovery
// won.
TEST(MarketReportText, TheRecoveryAfterTheMartingaleLimitsPauseIsOnItsStep) {
    // Three losses to the limit of 3 with the action Pause: the recovery order's intent holds the
    // step count started again (0) beside the three losses its stake recovers, and it wins.
    EXPECT_EQ(recovery_line({{"loss", 0, 0, 1}, {"loss", 1, 1, 2}, {"loss", 2, 2, 0}, {"win", 0, 3, 0}}),
              "  Martingale/recovery - recovery trades: 3 (75.0%); average step: 1.50; maximum step: 3.00; "
              "recovery win rate: 33.3%.");
}

TEST(MarketReportText, ValueAndPercentRenderings) {
    // Rounding works on the stored binary value: 2.675 is held slightly below its decimal form and
    // gives 2.67, while 0.125 is an exact tie and goes to the even digit, 0.12. A small negative
    // keeps its sign as -0.00. Numeric strings are parsed and true counts as 1.
    const struct {
        json value;
        int digits;
        const char* text;
    } values[] = {
        {nullptr, 2, "n/a"}, {-3.456, 2, "-3.46"}, {0, 2, "0.00"},       {-0.001, 2, "-0.00"},
        {2.675, 2, "2.67"},  {0.125, 2, "0.12"},   {-0.12345, 4, "-0.1235"}, {0.000412, 6, "0.000412"},
        {1.5, 6, "1.500000"}, {"12.5", 2, "12.50"}, {true, 2, "1.00"},
    };
    for (const auto& c : values) {
        EXPECT_EQ(daybrief::_value(c.value, c.digits), c.text) << c.value.dump();
    }
    // These inputs are fractions, scaled by 100: 0.66667 becomes 66.7%.
    const std::pair<json, const char*> percents[] = {
        {0.5, "50.0%"}, {0.66667, "66.7%"}, {1, "100.0%"}, {nullptr, "n/a"}, {"0.25", "25.0%"}};
    for (const auto& [value, text] : percents) {
        EXPECT_EQ(daybrief::_percent(value), text) << value.dump();
    }
    // These inputs are percentages already, so 33.33 only loses a digit; passing it to _percent
    // would scale it a second time.
    EXPECT_EQ(daybrief::_percent_from_number(33.33), "33.3%");
    EXPECT_EQ(daybrief::_percent_from_number(66.67), "66.7%");
    EXPECT_EQ(daybrief::_percent_from_number(nullptr), "n/a");
    // Only null means "n/a"; text that is not a number, an array or an object is an error.
    for (const json& bad : {json("many"), json::array({1}), json{{"a", 1}}}) {
        EXPECT_THROW(daybrief::_value(bad), std::invalid_argument) << bad.dump();
        EXPECT_THROW(daybrief::_percent(bad), std::invalid_argument) << bad.dump();
    }
}

TEST(MarketReportText, PeriodDistributionAndRangeTexts) {
    using daybrief::_period_text;
    EXPECT_EQ(_period_text(nullptr), "no market-condition observation");
    EXPECT_EQ(_period_text(json::object()), "no market-condition observation");
    // With no recorded_at the period is named by its session time.
    EXPECT_EQ(_period_text(json{{"timestamp", 1234.5}, {"score", 61.0}, {"classification", "Moderate"}}),
              "session time 1234.5 (score 61.00, Moderate)");
    // An empty or null recorded_at counts as absent, and an empty classification reads Unknown,
    // like a missing one.
    EXPECT_EQ(_period_text(json{{"timestamp", 100.0}, {"recorded_at", ""}, {"score", 61}, {"classification", ""}}),
              "session time 100.0 (score 61.00, Unknown)");
    EXPECT_EQ(_period_text(json{{"timestamp", 0.1}, {"recorded_at", nullptr}, {"score", nullptr}}),
              "session time 0.1 (score n/a, Unknown)");
    // A usable recorded_at wins over the timestamp, so the 7 does not appear. The score is given
    // as text and still rendered as a number.
    EXPECT_EQ(_period_text(json{{"timestamp", 7}, {"recorded_at", "2026-10-06T09:00:10+00:00"}, {"score", "55.555"},
                                {"classification", "Stable"}}),
              "2026-10-06T09:00:10+00:00 (score 55.55, Stable)");
    // One field is enough to make this a period, so the missing timestamp reads n/a instead of the
    // whole text falling back.
    EXPECT_EQ(_period_text(json{{"score", 50.0}}), "session time n/a (score 50.00, Unknown)");

    using daybrief::_distribution_text;
    EXPECT_EQ(_distribution_text(json::object()), "no elapsed observed time");
    // The percentage is stored already scaled, 66.67 and not 0.6667, unlike the win_rate fractions
    // of the condition bands.
    EXPECT_EQ(_distribution_text(json{{"Stable", {{"seconds", 60.0}, {"percentage", 66.67}}},
                                      {"Unstable", {{"seconds", 30.0}, {"percentage", nullptr}}}}),
              "Stable 60.00s (66.7%); Unstable 30.00s (n/a)");

    using daybrief::_range_net_text;
    EXPECT_EQ(_range_net_text(nullptr), "no completed trade observations");
    EXPECT_EQ(_range_net_text(json{{"0-29 Very Unstable", -3.456}, {"50-69 Moderate", 0}, {"85-100 Very Stable", nullptr}}),
              "0-29 Very Unstable: -3.46; 50-69 Moderate: 0.00; 85-100 Very Stable: n/a");
}

// Only the relationship section is given, and its lines still stand at indexes 14, 20 and 21
// because the other sections print their fallbacks.
TEST(MarketReportText, BandsAndCorrelationLines) {
    const json report = {{"market_performance_relationship",
                          {{"condition_band_performance",
                            {{"stable", {{"win_rate", 0.6}, {"trade_count", 10}}},
                             {"moderate", {{"win_rate", 0.5}, {"trade_count", 4}}},
                             {"unstable", {{"win_rate", nullptr}, {"trade_count", 0}}}}},
                           {"correlations",
                            {{"stability_score",
                              {{"metric_to_win_outcome", {{"coefficient", -0.12345}, {"sample_size", 8}}},
                               {"metric_to_realized_profit", {{"coefficient", nullptr}, {"sample_size", 3}}}}},
                             {"choppiness", {{"metric_to_win_outcome", {{"coefficient", 0.9}}}}}}}}}};
    const Lines lines = format_market_stability_performance_report(report);
    EXPECT_EQ(lines[14],
              "  Win rate by condition band - stable: 60.0% from 10 trades; moderate: 50.0% from 4; unstable: n/a "
              "from 0.");
    // Coefficients are shown to four decimals, so -0.12345 becomes -0.1235.
    EXPECT_EQ(lines[20], "    stability_score -> win outcome: -0.1235 / 8; realized profit: n/a / 3.");
    EXPECT_EQ(lines[21], "    volatility -> win outcome: n/a / 0; realized profit: n/a / 0.");

    // Two lines come out whatever metrics are given: the unlisted "choppiness" is left out, and
    // the two expected metrics fall back when absent.
    EXPECT_EQ(daybrief::_correlation_lines(json{{"choppiness", json::object()}}),
              (Lines{"    stability_score -> win outcome: n/a / 0; realized profit: n/a / 0.",
                     "    volatility -> win outcome: n/a / 0; realized profit: n/a / 0."}));
}

// Puts a value of the wrong kind at several depths, from the whole document down to a single
// score. The report step relies on this being an exception: it catches it and logs a warning
// instead of showing a misleading report.
TEST(MarketReportText, SectionsOfAnotherKindRaise) {
    const json bad_reports[] = {
        json{{"market_conditions", "x"}},
        json{{"market_conditions", {{"most_stable_period", json::array({1})}}}},
        json{{"market_conditions", {{"classification_time_distribution", {{"Stable", 4}}}}}},
        json{{"market_conditions", {{"average_stability_score", "high"}}}},
        json{{"trading_performance", {{"martingale_recovery", "none"}}}},
        json{{"market_performance_relationship", {{"condition_band_performance", {{"stable", 0.5}}}}}},
        json{{"market_performance_relationship", {{"correlations", {{"volatility", "weak"}}}}}},
        json("report"),
    };
    for (const json& report : bad_reports) {
        EXPECT_THROW(format_market_stability_performance_report(report), std::invalid_argument) << report.dump();
    }
}

}  // namespace
}  // namespace varnix
