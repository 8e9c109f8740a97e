// One session as its two callers hand it over: every journal record but the submission write,
// then the stability monitor's history at the end.
#include <cmath>

#include <gtest/gtest.h>

#include "analysis/marketarchive/historical_store.hpp"
#include "analysis/marketarchive/store_test_support.hpp"
#include "analysis/steadiness/market_stability.hpp"
#include "foundation/test_scaffold.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;
using namespace testing_support;

TEST(HistoricalSession, JournalRecordsAndStabilityHistoryOfOneSession) {
    TempFolder folder;
    // No call below passes a path or storage root, so this variable decides where the database
    // lands. Declared after the folder, it is undone before the folder goes.
    ScopedEnv env("VARNIX_APP_DATA_DIR", folder.path().string());

    // Each record built here carries an outcome key, null where there is no result, because the
    // loop below reads it through a const reference, and that lookup needs the key to exist.
    Json journal = Json::array({Json{{"journal_event", "session_started"}, {"trade_session_id", "S1"}, {"outcome", nullptr}}});
    for (const Json& trade : {trade_a(), trade_b(), trade_c()}) {
        Json attempt = trade;
        attempt["journal_event"] = "submission_attempt_finalized";
        attempt["outcome"] = nullptr;
        journal.push_back(attempt);
        journal.push_back(trade);
    }
    journal.push_back(Json{{"journal_event", "session_ended"}, {"trade_session_id", "S1"}, {"outcome", nullptr}});
    std::vector<std::string> completed;
    for (const Json& record : journal) {
        const bool stored = persist_historical_completed_trade(record);
        EXPECT_EQ(stored, !record["outcome"].is_null()) << record["journal_event"];
        if (stored) completed.push_back(record["trade_id"]);
    }

    double now = 0.0;
    MarketStabilityMonitor monitor(60.0, 500, 1.0, 7200,
                                   {[&] { return now; }, [] { return UtcTime{std::chrono::seconds(1'791'277'200)}; }});
    for (int i = 0; i < 240; ++i) {
        // The monitor's first clock reads this variable by reference, so it must advance before
        // each record; 240 samples half a second apart run from 0 to 119.5.
        now = 0.5 * i;
        monitor.record(Json{{"price", 1.1 + 0.0004 * std::sin(i * 0.3) + 0.00001 * i},
                            {"local_time", now},
                            {"asset", "EURUSD_OTC"}});
    }
    const Json history = monitor.history();
    // A short history would let the comparisons below pass on almost no data.
    ASSERT_GT(history.size(), 50u);
    EXPECT_TRUE(persist_historical_session_conditions("S1", history));

    const HistoricalMarketPerformanceStore store;
    std::vector<std::string> stored;
    for (const Json& record : store.read_trades(Json{{"session_id", "S1"}})) stored.push_back(record["trade_id"]);
    // Compares order as well as content: reads sort by recorded_at, so the trades must have been
    // journalled in time order.
    EXPECT_EQ(stored, completed);
    EXPECT_EQ(unordered(store.read_session_conditions("S1")), unordered(history));
    // Equal counts show that no snapshot was skipped and that no two shared a key, since a clash
    // would merge them into one row.
    EXPECT_EQ(query_value(store.path.string(), "SELECT count(*) FROM historical_market_conditions"),
              std::to_string(history.size()));
    EXPECT_EQ(query(store.path.string(), "SELECT first_trade_at, last_trade_at FROM historical_sessions"),
              (std::vector<std::vector<std::string>>{{"2026-10-06T09:00:00+00:00", "2026-10-06T09:10:00+00:00"}}));
}

}  // namespace
}  // namespace varnix
