/*
 * Checks the historical report and the reads behind it against three stored trades, a, b and c.
 * The fixture writes them to a store in a temporary folder; the tests then read records back
 * through filters, or build a report whose groups, rates and losing streaks are compared with
 * worked values. Other tests call the helpers directly: the filter clause and its SQL text, the
 * packed texts, the grouping, the sort key and the streak walk. The expected totals rest on the
 * three fixture trades, so a change to one of them moves numbers in several tests.
 */
#include <gtest/gtest.h>

#include "analysis/marketarchive/historical_store.hpp"
#include "analysis/marketarchive/store_test_support.hpp"
#include "foundation/test_scaffold.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;
using namespace testing_support;
using namespace marketarchive;

// A new fixture object is built for each test, so trades added by one test do not change the
// counts in another.
class HistoricalReport : public ::testing::Test {
protected:
    void SetUp() override {
        // Stored as c, a, b, which is not their order of placement, so a test that expects a, b, c
        // proves that the read sorts.
        for (const Json& trade : {trade_c(), trade_a(), trade_b()}) {
            ASSERT_TRUE(store.persist_completed_trade(trade));
        }
    }
    std::vector<std::string> ids(const Json& filters) const {
        std::vector<std::string> found;
        for (const Json& record : store.read_trades(filters)) found.push_back(record.value("trade_id", ""));
        return found;
    }
    // Starts from trade a, so the new trade shares a's time, asset and result except for what
    // change alters. The id is replaced first, because it becomes the row's key. A failed ASSERT
    // leaves only this helper; the calling test goes on.
    void store_trade(const std::string& id, const std::function<void(Json&)>& change) {
        Json record = trade_a();
        record["trade_id"] = id;
        change(record);
        ASSERT_TRUE(store.persist_completed_trade(record));
    }

    // The folder must stay above the store. Members are built in this order and destroyed in
    // reverse, so the path exists before the store takes it and the store is gone before the
    // folder is.
    TempFolder folder;
    HistoricalMarketPerformanceStore store{std::nullopt, folder.path()};
};

TEST_F(HistoricalReport, OverTheThreeTrades) {
    const Json report = store.build_report(nullptr, 20);
    std::vector<std::string> keys;
    // ordered_json keeps insertion order, so this pins the order of the report's sections as well
    // as their names.
    for (const auto& item : report.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "analysis_scope", "filters",
                                              "minimum_recommended_sample_size", "total_observations", "overall",
                                              "breakdowns", "losing_streaks_by_market_condition",
                                              "interpretation_safeguard"}));
    EXPECT_EQ(report["analysis_scope"], "historical_completed_trades_pre_entry_market_conditions");
    EXPECT_EQ(report["filters"], Json::object());
    EXPECT_EQ(report["total_observations"], 3);
    // 9.2 from a, -10 from b and -20 from c.
    EXPECT_EQ(report["overall"]["overall_performance"]["net_gain_loss"], -20.8);

    const Json& by_asset = report["breakdowns"]["by_asset"];
    const Json eurusd = by_asset["EURUSD_OTC"];
    std::vector<Json> head;
    for (const auto& item : eurusd.items()) head.push_back(item.value());
    // Twelve plain values are compared by position, and the thirteenth, the martingale recovery,
    // is left out. The size check keeps head.begin() + 12 inside the vector.
    ASSERT_EQ(head.size(), 13u);
    // Trades a and b: one win and one loss give the rates 0.5 and 0.5, 9.2 - 10 gives the net
    // -0.8, and half of that is the average -0.4.
    EXPECT_EQ(Json(std::vector<Json>(head.begin(), head.begin() + 12)),
              Json::parse(R"([2, "limited", 20, 1, 1, 0, 0.5, 0.5, -0.8, -0.4, 56.25, 0.0017])"));
    std::vector<Json> recovery;
    for (const auto& item : by_asset["GBPUSD"]["martingale_recovery"].items()) recovery.push_back(item.value());
    EXPECT_EQ(Json(recovery), Json::parse("[1, 1.0, 1.0, 1.0, 0.0, 1.0]")) << by_asset["GBPUSD"].dump();

    std::vector<std::string> dimensions;
    for (const auto& item : report["breakdowns"].items()) dimensions.push_back(item.key());
    EXPECT_EQ(dimensions, (std::vector<std::string>{"by_session", "by_asset", "by_trading_style", "by_trade_time",
                                                    "by_date", "by_stability_range", "by_volatility_range",
                                                    "by_bot_plan", "by_bot_type"}));
    const Json& ranges = report["breakdowns"]["by_stability_range"];
    // Trades b and c both fall in this range: -10 - 20 = -30.
    EXPECT_EQ(ranges["30-49 Unstable"]["net_gain_loss"], -30.0);
    EXPECT_EQ(ranges["70-84 Stable"]["net_gain_loss"], 9.2);
    // Trade a is read first and belongs to 70-84, so this shows that the ranges are not listed in
    // the order they are met.
    EXPECT_EQ(ranges.begin().key(), "30-49 Unstable");
    // Trade c has no usable volatility; it is counted under Unknown, not dropped.
    EXPECT_EQ(report["breakdowns"]["by_volatility_range"]["Unknown"]["sample_size"], 1);
    EXPECT_EQ(report["breakdowns"]["by_date"]["2026-10-06"]["sample_size"], 3);
    EXPECT_EQ(report["breakdowns"]["by_session"]["S1"]["sample_size"], 3);

    // b and c are consecutive losses in one range: one start, two positions, a longest run of 2.
    // The range of trade a holds no loss and gets no entry.
    EXPECT_EQ(report["losing_streaks_by_market_condition"],
              Json::parse(R"({"30-49 Unstable": {"streak_starts": 1, "loss_positions": 2, "longest_streak": 2,
                              "sample_size": 2, "sample_size_status": "limited"}})"));
    EXPECT_EQ(report["interpretation_safeguard"],
              "All breakdowns and correlations are descriptive. Differences between groups do not prove that "
              "market conditions caused a result. Sample sizes are included for reliability context.");
    // The free function, given only the folder, must arrive at the same report as the store.
    EXPECT_EQ(analyze_historical_market_performance(nullptr, 20, folder.path()), report);
}

TEST_F(HistoricalReport, ReadOrderIsRecordedAtThenKeyWithUntimedFirst) {
    // With no time field to fall back on, recorded_at is null, and SQLite sorts null before text
    // in ascending order.
    store_trade("0", [](Json& r) {
        r.erase("trade_placed_recorded_at");
        r.erase("timestamp");
    });
    // aa has the same time as a, so only the second sort column, trade_key, puts a before it.
    store_trade("aa", [](Json&) {});
    EXPECT_EQ(ids(nullptr), (std::vector<std::string>{"0", "a", "aa", "b", "c"}));
}

// Texts of every size, across block boundaries and one larger than any block, come back whole and
// in order, and stay valid after a move.
TEST(HistoricalReadTexts, PackedTextsKeepEveryTextWhole) {
    // Holds an empty text, one of 70000 bytes and one of 5 << 20, that is 5242880 bytes. The short
    // text after the largest shows that appending still works once an oversized one has gone in.
    std::vector<std::string> texts = {"", "{}", std::string(70000, 'a'), std::string(5u << 20, 'b'), "last"};
    // About 20 bytes each and over 400000 bytes together.
    for (int i = 0; i < 20000; ++i) texts.push_back("{\"trade_id\": \"t" + std::to_string(i) + "\"}");
    PackedTexts packed;
    for (const std::string& text : texts) packed.append(text);
    const PackedTexts moved = std::move(packed);
    ASSERT_EQ(moved.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(moved[i], texts[i]) << i;
}

TEST(HistoricalReportFilters, StatementTextsAreFixed) {
    // The date is given first but the asset condition comes out first: the order is fixed by the
    // clause, not by the caller. The parameters must follow the same order as the ? marks, or the
    // date would be compared with the asset.
    const FilterClause clause = _filter_clause(Json{{"date_from", "2026-10-01"}, {"asset", "EURUSD_OTC"}});
    EXPECT_EQ(_trades_statement(clause),
              "SELECT record_json FROM historical_trades WHERE asset = ? AND trade_date >= ? ORDER BY recorded_at, trade_key");
    EXPECT_EQ(clause.parameters, (std::vector<Json>{"EURUSD_OTC", "2026-10-01"}));
    EXPECT_EQ(_trades_statement(_filter_clause(nullptr)),
              "SELECT record_json FROM historical_trades ORDER BY recorded_at, trade_key");
    // Eleven keys go in, shuffled, and ten conditions come out; the unknown key leaves no trace in
    // the SQL. session_id is matched on the column trade_session_id, and both date filters on
    // trade_date.
    const FilterClause all = _filter_clause(Json{{"date_to", 20261031}, {"bot_type", "x"}, {"bot_plan", "x"},
                                                 {"volatility_range", "x"}, {"stability_range", "x"},
                                                 {"trade_time", "x"}, {"trading_style", "x"}, {"asset", "x"},
                                                 {"session_id", "x"}, {"date_from", "x"}, {"'; DROP", "x"}});
    EXPECT_EQ(_trades_statement(all),
              "SELECT record_json FROM historical_trades WHERE trade_session_id = ? AND asset = ? AND "
              "trading_style = ? AND trade_time = ? AND stability_range = ? AND volatility_range = ? AND "
              "bot_plan = ? AND bot_type = ? AND trade_date >= ? AND trade_date <= ? ORDER BY recorded_at, trade_key");
    // The number is turned into text, the form in which trade_date is stored.
    EXPECT_EQ(all.parameters.back(), "20261031");
    // A filled array or text is refused, while an empty one counts as no filters.
    EXPECT_THROW(_filter_clause(Json::array({1})), std::invalid_argument);
    EXPECT_THROW(_filter_clause("asset"), std::invalid_argument);
    EXPECT_TRUE(_filter_clause(Json::array()).conditions.empty());
    EXPECT_TRUE(_filter_clause("").conditions.empty());
}

TEST_F(HistoricalReport, FiltersSelectRows) {
    // d1 and d31 sit on the two edges of October, and nov is one second past d31.
    store_trade("d1", [](Json& r) { r["trade_placed_recorded_at"] = "2026-10-01T00:00:00+00:00"; });
    store_trade("d31", [](Json& r) { r["trade_placed_recorded_at"] = "2026-10-31T23:59:59+00:00"; });
    store_trade("nov", [](Json& r) { r["trade_placed_recorded_at"] = "2026-11-01T00:00:00+00:00"; });
    store_trade("blank", [](Json& r) { r["asset"] = ""; });
    store_trade("none", [](Json& r) { r.erase("asset"); });
    using Ids = std::vector<std::string>;
    // Both ends are inclusive. a, blank and none share one time, so they come out by key.
    EXPECT_EQ(ids(Json{{"date_from", "2026-10-01"}, {"date_to", "2026-10-31"}}),
              (Ids{"d1", "a", "blank", "none", "b", "c", "d31"}));
    // d31 was placed at 23:59:59, later than the midnight given as date_to, yet it stays in,
    // because trade_date holds only the day.
    EXPECT_EQ(ids(Json{{"date_to", "2026-10-31T00:00:00+00:00"}, {"date_from", "2026-10-31"}}), (Ids{"d31"}));
    // The trade none has a null asset, and in SQL null = '' is not true, so only the stored empty
    // text matches.
    EXPECT_EQ(ids(Json{{"asset", ""}}), (Ids{"blank"}));
    // A null filter value adds no condition, so the trading style alone narrows the read.
    EXPECT_EQ(ids(Json{{"asset", nullptr}, {"trading_style", "Oscillate"}}), (Ids{"c"}));
    EXPECT_EQ(ids(Json{{"asset", "GBPUSD"}, {"unknown", "x"}}), (Ids{"c"}));
    EXPECT_EQ(ids(Json{{"session_id", "S1"}, {"stability_range", "30-49 Unstable"}, {"volatility_range", "Unknown"}}),
              (Ids{"c"}));
    // The value is bound to a ? mark, so its quotes are plain characters and the whole text is
    // compared with the asset.
    EXPECT_EQ(ids(Json{{"asset", "x' OR '1'='1"}}), Ids{});
    const Json report = store.build_report(Json{{"asset", "GBPUSD"}, {"unknown", "x"}, {"date_to", nullptr}});
    // The report repeats the filters as given, even the unknown and the null one that did not
    // narrow the read.
    EXPECT_EQ(report["filters"], (Json{{"asset", "GBPUSD"}, {"unknown", "x"}, {"date_to", nullptr}}));
    EXPECT_EQ(report["total_observations"], 1);
    // A missing and an empty asset are the one group "Unknown".
    EXPECT_EQ(store.build_report()["breakdowns"]["by_asset"]["Unknown"]["sample_size"], 2);
    // A list is no value SQLite can compare: the read fails with its warning.
    const auto warnings = warnings_of([&] { EXPECT_TRUE(store.read_trades(Json{{"asset", Json::array()}}).empty()); });
    ASSERT_EQ(warnings.size(), 1u);
    // rfind with position 0 can match only at the start, so this pins the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(warnings[0].rfind("Historical analytics read unavailable: Error binding parameter 1", 0), 0u);
}

TEST_F(HistoricalReport, ArgumentErrorsReachTheCaller) {
    // Bad arguments throw, unlike a failed read, which gives a warning and an empty list.
    EXPECT_THROW(store.build_report(Json::array({1})), std::invalid_argument);
    EXPECT_THROW(store.read_trades("asset"), std::invalid_argument);
    EXPECT_THROW(store.build_report(nullptr, "many"), std::invalid_argument);
    // The fraction is cut off, not rounded: 7.9 becomes 7. The next two cases show that zero and
    // negative minimums are raised to 1.
    EXPECT_EQ(store.build_report(Json::array(), 7.9)["minimum_recommended_sample_size"], 7);
    EXPECT_EQ(store.build_report(nullptr, 0)["minimum_recommended_sample_size"], 1);
    EXPECT_EQ(store.build_report(nullptr, -5)["minimum_recommended_sample_size"], 1);
}

TEST_F(HistoricalReport, SampleSizeStatusAgainstTheMinimum) {
    // With a minimum of 2, the two EURUSD_OTC trades reach it exactly and are sufficient, while
    // the single GBPUSD trade is limited. Streak groups follow the same rule.
    const Json report = store.build_report(nullptr, 2);
    EXPECT_EQ(report["breakdowns"]["by_asset"]["EURUSD_OTC"]["sample_size_status"], "sufficient");
    EXPECT_EQ(report["breakdowns"]["by_asset"]["GBPUSD"]["sample_size_status"], "limited");
    EXPECT_EQ(report["losing_streaks_by_market_condition"]["30-49 Unstable"]["sample_size_status"], "sufficient");
}

TEST_F(HistoricalReport, UndecodableRowsAreSkippedSilently) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(store.path.string().c_str(), &db), SQLITE_OK);
    // Inserted directly through SQLite to get past the store's own writing. x1 is not JSON, x2 is
    // JSON but an array instead of an object, and x3 is a BLOB instead of text. The total must
    // stay at the three fixture trades.
    ASSERT_EQ(sqlite3_exec(db,
                           "INSERT INTO historical_trades (trade_key, outcome, record_json) VALUES "
                           "('x1', 'win', '{not json'), ('x2', 'win', '[1, 2]'), ('x3', 'win', X'7B7D')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close_v2(db);
    const auto warnings = warnings_of([&] { EXPECT_EQ(store.build_report()["total_observations"], 3); });
    EXPECT_TRUE(warnings.empty());
}

TEST(HistoricalReportStreaks, LossStreaksByStabilityRange) {
    Json records = Json::array();
    // One session, one minute apart. 40 and 45 form a run of two. 60 is also a loss but lies in
    // another range, so it starts a new streak. The win ends that one, 62 starts again, and the
    // loss without a score goes to Unknown.
    const std::pair<const char*, Json> walk[] = {
        {"loss", 40}, {"loss", 45}, {"loss", 60}, {"win", 70}, {"loss", 62}, {"loss", nullptr}};
    int minute = 0;
    for (const auto& [outcome, score] : walk) {
        Json record{{"trade_session_id", "S"}, {"outcome", outcome},
                    {"trade_placed_recorded_at", "2026-10-06T09:0" + std::to_string(minute++) + ":00+00:00"}};
        if (!score.is_null()) record["pre_entry_stability_score"] = score;
        records.push_back(record);
    }
    // Another session's loss does not continue S's streak; an unnamed session counts on its own.
    records.push_back(Json{{"trade_session_id", "T"}, {"outcome", "loss"}, {"pre_entry_stability_score", 61}});
    records.push_back(Json{{"outcome", "loss"}, {"pre_entry_stability_score", 35}});
    // Read order is reversed: the walk follows the placement times.
    std::vector<const Json*> refs;
    // The pointers are taken after the last push_back, since a growing array moves its elements
    // and would leave earlier pointers dangling.
    for (auto it = records.rbegin(); it != records.rend(); ++it) refs.push_back(&*it);
    // In 30-49 the starts are 40 and the unnamed session's 35, with 45 as the third position. In
    // 50-69 they are 60, 62 and T's 61, each a run of one. The range of the win at 70 has no loss
    // and is left out.
    EXPECT_EQ(_losing_streaks_by_condition(refs, 20), Json::parse(R"({
        "30-49 Unstable": {"streak_starts": 2, "loss_positions": 3, "longest_streak": 2, "sample_size": 3, "sample_size_status": "limited"},
        "50-69 Moderate": {"streak_starts": 3, "loss_positions": 3, "longest_streak": 1, "sample_size": 3, "sample_size_status": "limited"},
        "Unknown": {"streak_starts": 1, "loss_positions": 1, "longest_streak": 1, "sample_size": 1, "sample_size_status": "limited"}})"));
}

TEST(HistoricalReportStreaks, SortKeyAndDimensionValues) {
    // The key pairs a time with an id. Without a trade_id the cycle index stands in as text, the
    // placement time goes before timestamp, and missing fields give empty strings.
    EXPECT_EQ(_record_sort_key(Json{{"timestamp", "t"}, {"cycle_index", 4}}), std::make_pair(std::string("t"), std::string("4")));
    EXPECT_EQ(_record_sort_key(Json{{"trade_placed_recorded_at", "p"}, {"timestamp", "t"}, {"trade_id", "x"}, {"cycle_index", 4}}),
              std::make_pair(std::string("p"), std::string("x")));
    EXPECT_EQ(_record_sort_key(Json::object()), std::make_pair(std::string(), std::string()));
    EXPECT_EQ(_dimension_value(Json{{"trade_time", ""}, {"time_period", "M5"}}, "trade_time"), "M5");
    // The decision time is passed over here in favour of timestamp. The stored trade_date column
    // differs: for the same fields _trade_row takes the decision's 2026-10-05.
    EXPECT_EQ(_dimension_value(Json{{"trade_decision_recorded_at", "2026-10-05T23:59:00+00:00"},
                                    {"timestamp", "2026-10-06T00:00:01+00:00"}},
                               "trade_date"),
              "2026-10-06");
    // A score held as text is read as the number 88 before the range is chosen.
    EXPECT_EQ(_dimension_value(Json{{"pre_entry_stability_score", "88"}}, "stability_range"), "85-100 Very Stable");
    EXPECT_EQ(_dimension_value(Json::object(), "volatility_range"), "Unknown");
    EXPECT_EQ(_dimension_value(Json{{"bot_plan", "Kelda"}}, "bot_plan"), "Kelda");
}

TEST(HistoricalReportGroups, NineteenIsLimitedTwentySufficient) {
    Json records = Json::array();
    // Indexes 0 to 18 give A its 19 trades, and index 19 gives B its first.
    for (int i = 0; i < 20; ++i) records.push_back(Json{{"asset", i < 19 ? "A" : "B"}, {"outcome", "win"}});
    for (int i = 0; i < 1; ++i) records.push_back(Json{{"asset", "B"}, {"outcome", "win"}});
    std::vector<const Json*> refs;
    for (const Json& record : records) refs.push_back(&record);
    const Json groups = _group_records(refs, "asset", 20);
    EXPECT_EQ(groups["A"]["sample_size_status"], "limited");
    EXPECT_EQ(groups["A"]["sample_size"], 19);
    // B now has 1 + 1 + 18 = 20 trades, exactly the minimum.
    for (int i = 0; i < 18; ++i) records.push_back(Json{{"asset", "B"}, {"outcome", "loss"}});
    // The added records may have moved the older ones in memory, so the pointers are collected
    // afresh.
    refs.clear();
    for (const Json& record : records) refs.push_back(&record);
    EXPECT_EQ(_group_records(refs, "asset", 20)["B"]["sample_size_status"], "sufficient");
    // An empty group has zero counts, but its rates and averages are null, as there is no trade to
    // divide by.
    EXPECT_EQ(_group_summary(Json::object(), 0, 1),
              Json::parse(R"({"sample_size": 0, "sample_size_status": "limited", "minimum_recommended_sample_size": 1,
                  "wins": 0, "losses": 0, "draws": 0, "win_rate": null, "loss_rate": null, "net_gain_loss": null,
                  "average_realized_profit": null, "average_stability_score": null, "average_volatility": null,
                  "martingale_recovery": {}})"));
}

}  // namespace
}  // namespace varnix
