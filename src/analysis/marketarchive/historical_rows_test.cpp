/*
 * Checks how journal records and stability snapshots become the rows of the historical store. The
 * first tests take the small rules one at a time: the trade key, number reading, the date, the
 * range labels and the realized profit. Later ones build complete trade and condition rows and
 * check column counts, fallbacks and the stored JSON text. Nothing is written to a database; the
 * row functions are called directly on records given as JSON.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "analysis/marketarchive/historical_store.hpp"
#include "analysis/marketarchive/store_test_support.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;
using namespace testing_support;
using namespace marketarchive;

TEST(HistoricalRows, TradeKeyTakesTheTradeIdElseSessionAndCycle) {
    struct Case {
        const char* record;
        std::optional<std::string> key;
    };
    // The first case shows that a trade id wins even when session and cycle are present. The cases
    // with 0, "", false, [] and {} show which ids count as empty. A cycle index of 0 still makes a
    // key, "S:0", but a null or missing one does not, and neither does an empty session.
    const Case cases[] = {
        {R"({"trade_id": "T7", "trade_session_id": "S", "cycle_index": 3})", "T7"},
        {R"({"trade_id": 42})", "42"},
        {R"({"trade_session_id": "S", "cycle_index": 0})", "S:0"},
        {R"({"trade_session_id": "S", "cycle_index": 12})", "S:12"},
        {R"({"trade_id": 0, "trade_session_id": "S", "cycle_index": 2})", "S:2"},
        {R"({"trade_id": "", "trade_session_id": "S", "cycle_index": 2})", "S:2"},
        {R"({"trade_id": false, "trade_session_id": "S", "cycle_index": 2})", "S:2"},
        {R"({"trade_id": [], "trade_session_id": "S", "cycle_index": 2})", "S:2"},
        {R"({"trade_id": {}, "trade_session_id": "S", "cycle_index": 2})", "S:2"},
        {R"({"trade_session_id": "S", "cycle_index": null})", std::nullopt},
        {R"({"trade_session_id": "S"})", std::nullopt},
        {R"({"trade_session_id": "", "cycle_index": 4})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const Case& c : cases) {
        // The record text is printed on failure, since the loop would otherwise not show which
        // case broke.
        EXPECT_EQ(_trade_key(Json::parse(c.record)), c.key) << c.record;
    }
}

// Text may carry spaces around the number, and booleans count as 1 and 0, as in Python's float.
TEST(HistoricalRows, NumberIsPythonFloatOfTheValue) {
    EXPECT_EQ(_number(Json(3)), 3.0);
    EXPECT_EQ(_number(Json(2.5)), 2.5);
    EXPECT_EQ(_number(Json(" 0.5 ")), 0.5);
    EXPECT_EQ(_number(Json(true)), 1.0);
    EXPECT_EQ(_number(Json(false)), 0.0);
    // What cannot be read gives no value and no exception, so one odd field does not stop a row
    // from being built.
    for (const char* value : {"null", "\"abc\"", "\"\"", "[1]", "{\"a\": 1}"}) {
        EXPECT_EQ(_number(Json::parse(value)), std::nullopt) << value;
    }
}

TEST(HistoricalRows, IsoDateIsTheFirstTenCharacters) {
    EXPECT_EQ(_iso_date(Json("2026-10-06T09:00:00+00:00")), "2026-10-06");
    // A text shorter than ten characters is returned as it is, not refused.
    EXPECT_EQ(_iso_date(Json("2026")), "2026");
    EXPECT_EQ(_iso_date(Json("")), std::nullopt);
    EXPECT_EQ(_iso_date(Json()), std::nullopt);
}

TEST(HistoricalRows, RangeLabels) {
    EXPECT_EQ(_stability_range(100.0), "85-100 Very Stable");
    // A score below the scale is Unknown, not the lowest range, and NaN is treated the same way.
    EXPECT_EQ(_stability_range(-1.0), "Unknown");
    EXPECT_EQ(_stability_range(std::nullopt), "Unknown");
    // 29.99 is still in the lowest range although its label ends at 29; the next one begins at
    // exactly 30, so no score falls between the two.
    EXPECT_EQ(_stability_range(29.99), "0-29 Very Unstable");
    EXPECT_EQ(_stability_range(30.0), "30-49 Unstable");
    EXPECT_EQ(_stability_range(std::nan("")), "Unknown");
    // Values sit on the lower bounds, where an exchange of < and <= would show: 0.0001 is already
    // Low and 0.01 already Very High. Unlike a stability score, a negative volatility gets the
    // lowest label, not Unknown.
    const std::pair<std::optional<double>, const char*> volatility[] = {
        {std::nullopt, "Unknown"},          {0.00009, "<0.0001 Very Low"},
        {0.0001, "0.0001-0.000499 Low"},    {0.0005, "0.0005-0.001999 Moderate"},
        {0.002, "0.002-0.009999 High"},     {0.01, ">=0.01 Very High"},
        {-1.0, "<0.0001 Very Low"},
    };
    for (const auto& [value, label] : volatility) {
        EXPECT_EQ(_volatility_range(value), label);
    }
}

TEST(HistoricalRows, RealizedProfitRules) {
    struct Case {
        const char* record;
        std::optional<double> profit;
    };
    // The comparison is exact. In doubles 1.92 - 1 is not the value nearest to 0.92, so the first
    // case passes only with the rounding. In the third a recorded profit of 0.5, given as text,
    // outranks a payout and a stake that would give 4. A null trade_result_profit hides the profit
    // of 4 in the same way as a null payout hides the cycle's payout.
    const Case cases[] = {
        {R"({"trade_result_payout": 1.92, "amount": 1})", 0.92},
        {R"({"outcome": "loss", "amount": 5})", -5.0},
        {R"({"realized_trade_profit": "0.5", "amount": 5, "trade_result_payout": 9})", 0.5},
        // A present payout key wins over the cycle's payout, even when null.
        {R"({"outcome": "win", "trade_result_payout": null, "payout": 19, "amount": 10, "profit": 3})", 3.0},
        {R"({"outcome": "win", "payout": 19.2, "amount": 10})", 9.2},
        {R"({"outcome": "win", "trade_result_profit": null, "profit": 4})", std::nullopt},
        {R"({"outcome": "draw"})", std::nullopt},
        // Halves round to even on the exact double.
        {R"({"payout": 2.675, "amount": 0})", 2.67},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(_realized_profit(Json::parse(c.record)), c.profit) << c.record;
    }
}

TEST(HistoricalRows, TradeRowsOfTheThreeTrades) {
    struct Expected {
        Json record;
        double profit;
        const char* stability_range;
        const char* volatility_range;
        double step;
    };
    // Trade c differs from the others in two ways: it has no volatility, hence Unknown, and it was
    // placed at martingale step 1.
    const Expected trades[] = {
        {trade_a(), 9.2, "70-84 Stable", "0.0001-0.000499 Low", 0.0},
        {trade_b(), -10.0, "30-49 Unstable", "0.002-0.009999 High", 0.0},
        {trade_c(), -20.0, "30-49 Unstable", "Unknown", 1.0},
    };
    for (const Expected& trade : trades) {
        // Dereferenced without a check, so the sample trades must each carry an id or a session
        // and cycle.
        const std::string key = *_trade_key(trade.record);
        const HistoricalTradeRow row = _trade_row(trade.record, key);
        // Pins the number of columns; a column added to _trade_row has to be counted here too.
        ASSERT_EQ(row.size(), 27u);
        EXPECT_EQ(row["trade_key"], trade.record["trade_id"]);
        EXPECT_EQ(row["trade_date"], "2026-10-06");
        EXPECT_EQ(row["recorded_at"], trade.record["trade_placed_recorded_at"]);
        EXPECT_EQ(row["realized_profit"], trade.profit) << key;
        EXPECT_EQ(row["stability_range"], trade.stability_range);
        EXPECT_EQ(row["volatility_range"], trade.volatility_range);
        EXPECT_EQ(row["martingale_step"], trade.step);
        // JSON equality treats 1 and 1.0 as equal, so the check above would accept an integer. The
        // stored type needs its own test.
        EXPECT_TRUE(row["martingale_step"].is_number_float());
        // The row keeps insertion order, so this requires the full record text to be the last
        // column.
        EXPECT_EQ(row.back(), row["record_json"]);
    }
}

TEST(HistoricalRows, RecordedAtFallsBackThroughDecisionAndTimestamp) {
    // The placement time is present but empty, which must count the same as missing. The decision
    // and timestamp values fall on different days, so the date shows which one was used.
    Json record = Json::parse(R"({"trade_id": "x", "outcome": "win", "trade_placed_recorded_at": "",
        "trade_decision_recorded_at": "2026-10-05T23:59:00+00:00", "timestamp": "2026-10-06T00:00:01+00:00",
        "time_period": "M5", "trade_time": ""})");
    HistoricalTradeRow row = _trade_row(record, "x");
    EXPECT_EQ(row["recorded_at"], "2026-10-05T23:59:00+00:00");
    EXPECT_EQ(row["trade_date"], "2026-10-05");
    EXPECT_EQ(row["trade_time"], "M5");
    // Fields are removed one at a time to walk down the fallback order: decision time, then
    // timestamp, then nothing.
    record.erase("trade_decision_recorded_at");
    EXPECT_EQ(_trade_row(record, "x")["recorded_at"], "2026-10-06T00:00:01+00:00");
    record.erase("timestamp");
    row = _trade_row(record, "x");
    // The empty placement time is still in the record, yet the result is null and not "": when no
    // field is filled, the value of the last one, here the missing timestamp, is taken.
    EXPECT_TRUE(row["recorded_at"].is_null());
    EXPECT_TRUE(row["trade_date"].is_null());
}

TEST(HistoricalRows, RecordJsonIsTheSortedAsciiLineForm) {
    const Json record = Json::parse(R"({"trade_id": "k", "outcome": "win", "asset": "Ёлка", "b": [1, {"z": 1, "a": 2}]})");
    Json with_nan = record;
    // Set in code because JSON text has no way to write NaN.
    with_nan["x"] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(_trade_row(with_nan, "k")["record_json"],
              R"({"asset": "\u0401\u043b\u043a\u0430", "b": [1, {"a": 2, "z": 1}], "outcome": "win", "trade_id": "k", "x": NaN})");
}

TEST(HistoricalRows, ConditionRows) {
    const Json entry = Json::parse(R"({"timestamp": 12.5, "recorded_at": "2026-10-06T09:00:00+00:00",
        "asset": "EURUSD_OTC", "score": 64.2, "classification": "Moderate",
        "measurements": {"short_term_volatility": 0.0003, "direction_change_frequency": 0.4, "choppiness": 0.5,
                         "price_movement_magnitude": 0.001, "price_movement_rate": 0.0001,
                         "directional_consistency": 0.6, "trend_strength": 0.2}})");
    const auto row = _condition_row("S1", entry);
    // Stops the test before the dereferences below if no row came back.
    ASSERT_TRUE(row);
    ASSERT_EQ(row->size(), 15u);
    // 12.5 is written with nine decimals, so the key does not depend on how the number was spelled
    // in the snapshot.
    EXPECT_EQ((*row)["condition_key"], "S1:12.500000000");
    EXPECT_EQ((*row)["session_timestamp"], 12.5);
    EXPECT_EQ((*row)["volatility"], 0.0003);
    EXPECT_EQ((*row)["trend_strength"], 0.2);
    EXPECT_EQ((*row)["stability_score"], 64.2);
    // A timestamp alone is enough for a row.
    EXPECT_EQ(_condition_row("S", Json::parse(R"({"timestamp": 1284.5})")).value()["condition_key"],
              "S:1284.500000000");

    Json odd = entry;
    // Text in place of the object must clear the seven measurement columns without losing the row.
    odd["measurements"] = "none";
    const auto without = _condition_row("S1", odd);
    for (const char* column : {"volatility", "direction_change_frequency", "choppiness", "price_movement_magnitude",
                               "price_movement_rate", "directional_consistency", "trend_strength"}) {
        EXPECT_TRUE((*without)[column].is_null()) << column;
    }
    // A missing, unreadable or null timestamp gives no row, even when a score is present.
    for (const char* stamp : {R"({"score": 50})", R"({"timestamp": "later"})", R"({"timestamp": null})"}) {
        EXPECT_FALSE(_condition_row("S1", Json::parse(stamp))) << stamp;
    }
}

}  // namespace
}  // namespace varnix
