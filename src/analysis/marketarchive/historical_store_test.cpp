/*
 * Exercises the SQLite store of finished trades and market conditions end to end: tests write
 * through the store, then inspect the file through the separate read-only connections that query
 * opens. The fixture gives each of its tests a new temporary root, so a missing Data folder shows
 * that a call created nothing. Failures are judged by a false or empty result together with the
 * warning text that warnings_of captures from standard error. Trades a, b and c of session S1 are
 * the usual input, altered copy by copy. The expected schema is fixed text, so a change to a table
 * or index has to be made here too.
 */
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "analysis/marketarchive/historical_store.hpp"
#include "analysis/marketarchive/store_test_support.hpp"
#include "foundation/test_scaffold.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;
using namespace testing_support;
namespace fs = std::filesystem;

using Rows = std::vector<std::vector<std::string>>;

// What sqlite_master and table_info must show for the file format.
const Rows kSchemaObjects = {
    {"index", "idx_historical_conditions_session_time", "historical_market_conditions"},
    {"index", "idx_historical_trades_asset_style", "historical_trades"},
    {"index", "idx_historical_trades_conditions", "historical_trades"},
    {"index", "idx_historical_trades_session", "historical_trades"},
    {"index", "idx_historical_trades_time", "historical_trades"},
    {"table", "historical_market_conditions", "historical_market_conditions"},
    {"table", "historical_sessions", "historical_sessions"},
    {"table", "historical_trades", "historical_trades"},
};

std::string columns_of(const std::string& path, const std::string& table) {
    std::string text;
    for (const auto& column : query(path, "PRAGMA table_info(" + table + ")")) {
        // name type notnull pk
        text += column[1] + " " + column[2] + (column[3] == "1" ? " NOT NULL" : "") +
                (column[5] == "1" ? " PRIMARY KEY" : "") + "; ";
    }
    return text;
}

// index_info lists columns in key order with the name at position 2, so swapping two columns of an
// index changes the text. A space follows each name, the last one included.
std::string index_columns(const std::string& path, const std::string& index) {
    std::string text;
    for (const auto& column : query(path, "PRAGMA index_info(" + index + ")")) {
        text += column[2] + " ";
    }
    return text;
}

void expect_file_format(const std::string& path) {
    // The NOT LIKE filter drops SQLite's own objects, such as the automatic indexes behind the
    // TEXT primary keys. Sorting by type puts "index" before "table", which is the order
    // kSchemaObjects is written in.
    EXPECT_EQ(query(path, "SELECT type, name, tbl_name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                          "ORDER BY type, name"),
              kSchemaObjects);
    EXPECT_EQ(columns_of(path, "historical_trades"),
              "trade_key TEXT PRIMARY KEY; trade_session_id TEXT; cycle_index INTEGER; recorded_at TEXT; "
              "trade_date TEXT; asset TEXT; trading_style TEXT; trade_time TEXT; time_period TEXT; "
              "direction TEXT; bot_plan TEXT; bot_type TEXT; app_version TEXT; outcome TEXT NOT NULL; "
              "amount REAL; realized_profit REAL; stability_score REAL; stability_classification TEXT; "
              "stability_range TEXT; volatility REAL; volatility_range TEXT; direction_change_frequency REAL; "
              "choppiness REAL; directional_consistency REAL; trend_strength REAL; martingale_step REAL; "
              "record_json TEXT NOT NULL; ");
    EXPECT_EQ(columns_of(path, "historical_sessions"),
              "trade_session_id TEXT PRIMARY KEY; first_trade_at TEXT; last_trade_at TEXT; bot_plan TEXT; "
              "bot_type TEXT; app_version TEXT; updated_at TEXT NOT NULL; ");
    EXPECT_EQ(columns_of(path, "historical_market_conditions"),
              "condition_key TEXT PRIMARY KEY; trade_session_id TEXT NOT NULL; session_timestamp REAL; "
              "recorded_at TEXT; asset TEXT; stability_score REAL; stability_classification TEXT; volatility REAL; "
              "direction_change_frequency REAL; choppiness REAL; price_movement_magnitude REAL; "
              "price_movement_rate REAL; directional_consistency REAL; trend_strength REAL; raw_json TEXT NOT NULL; ");
    EXPECT_EQ(index_columns(path, "idx_historical_trades_session"), "trade_session_id ");
    EXPECT_EQ(index_columns(path, "idx_historical_trades_asset_style"), "asset trading_style ");
    EXPECT_EQ(index_columns(path, "idx_historical_trades_time"), "trade_date trade_time ");
    EXPECT_EQ(index_columns(path, "idx_historical_trades_conditions"), "stability_range volatility_range ");
    EXPECT_EQ(index_columns(path, "idx_historical_conditions_session_time"), "trade_session_id session_timestamp ");
}

// Reads in binary mode, so that two results can be compared byte for byte when a test must show
// that a file did not change.
std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// folder is declared before store because members are built in that order and destroyed in
// reverse: the store needs the folder's path when it is built, and the folder outlives it.
class HistoricalStore : public ::testing::Test {
protected:
    TempFolder folder;
    HistoricalMarketPerformanceStore store{std::nullopt, folder.path()};
    std::string db() const { return store.path.string(); }
};

TEST(HistoricalStorePath, RootGivenCreatesNothingUntilTheFirstWrite) {
    TempFolder folder;
    const fs::path root = folder / "root";
    EXPECT_EQ(historical_analytics_path(root), root / "Data" / "Market" / "market_performance.sqlite3");
    HistoricalMarketPerformanceStore store(std::nullopt, root);
    // The read comes before the first write on purpose: it must return an empty list without
    // creating the root.
    EXPECT_TRUE(store.read_trades().empty());
    EXPECT_FALSE(fs::exists(root));
    EXPECT_TRUE(store.persist_completed_trade(trade_a()));
    EXPECT_TRUE(fs::is_regular_file(store.path));
}

TEST(HistoricalStorePath, WithoutRootThePerUserFolderIsMadeAtOnce) {
    TempFolder folder;
    // The variable is set before the store is built, because the constructor already resolves the
    // path and makes the directories.
    ScopedEnv env("VARNIX_APP_DATA_DIR", (folder / "user").string());
    const HistoricalMarketPerformanceStore store;
    EXPECT_EQ(store.path, folder / "user" / "Data" / "Market" / "market_performance.sqlite3");
    EXPECT_TRUE(fs::is_directory(folder / "user" / "Data" / "Market"));
    EXPECT_FALSE(fs::exists(store.path));
    // The free function gets no root here, so it has to resolve the same folder as the store
    // above; the query on store.path confirms that both use one file.
    EXPECT_TRUE(persist_historical_completed_trade(trade_a()));
    EXPECT_EQ(query_value(store.path.string(), "SELECT trade_key FROM historical_trades"), "a");
}

// A plain file stands where a parent directory is needed, so the directories cannot be created.
// Both free functions must turn that into false and one warning each.
TEST(HistoricalStorePath, AUserFolderThatCannotBeMadeIsAFailedWriteNotAnException) {
    TempFolder folder;
    { std::ofstream(folder / "plain-file") << "x"; }
    ScopedEnv env("VARNIX_APP_DATA_DIR", (folder / "plain-file" / "root").string());
    std::vector<std::string> warnings = warnings_of([&] {
        EXPECT_FALSE(persist_historical_completed_trade(trade_a()));
        EXPECT_FALSE(persist_historical_session_conditions("S1", Json::array({Json{{"timestamp", 1.0}}})));
    });
    ASSERT_EQ(warnings.size(), 2u);
    // rfind(text, 0) == 0 tests for a prefix. Only the prefix is compared, since the rest of the
    // message comes from the failure itself.
    EXPECT_EQ(warnings[0].rfind("Historical analytics trade write skipped: ", 0), 0u);
    EXPECT_EQ(warnings[1].rfind("Historical analytics condition write skipped: ", 0), 0u);
}

// With an explicit path the root argument has no effect, and the relative path is not made
// absolute.
TEST(HistoricalStorePath, PathGivenIsTakenUnchanged) {
    const HistoricalMarketPerformanceStore store(fs::path("x/y.db"), fs::path("/ignored"));
    EXPECT_EQ(store.path, fs::path("x/y.db"));
}

TEST_F(HistoricalStore, FirstWriteCreatesFolderFileAndSchema) {
    EXPECT_FALSE(fs::exists(folder / "Data"));
    EXPECT_TRUE(store.persist_completed_trade(trade_a()));
    expect_file_format(db());
    // WAL mode is recorded in the database file, so this separate connection sees what the store's
    // connection set.
    EXPECT_EQ(query_value(db(), "PRAGMA journal_mode"), "wal");
}

TEST_F(HistoricalStore, FileMadeByTheShellFromTheSameScriptIsUsedUnchanged) {
    // The script as the sqlite3 shell would run it, taken from a file this store made.
    TempFolder other;
    HistoricalMarketPerformanceStore maker(other / "made.sqlite3");
    ASSERT_TRUE(maker.persist_completed_trade(trade_a()));
    std::string script;
    // Rowid order is creation order, so a table comes before its indexes when the script is
    // replayed. Automatic indexes have no SQL of their own and are left out; the primary keys
    // create them again.
    for (const auto& row : query(maker.path.string(), "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid")) {
        script += row[0] + ";\n";
    }
    fs::create_directories(store.path.parent_path());
    // The quoted 'EOF' keeps the shell from expanding anything in the script, and the newline
    // after each statement puts the closing EOF on its own line. The sqlite3 program must be on
    // the PATH.
    ASSERT_EQ(std::system(("sqlite3 '" + db() + "' <<'EOF'\n" + script + "EOF").c_str()), 0);
    // The comparison includes the SQL text and the creation order, so a write that dropped,
    // rebuilt or added an object would show up.
    const auto before = query(db(), "SELECT type, name, sql FROM sqlite_master ORDER BY rowid");
    EXPECT_TRUE(store.persist_completed_trade(trade_b()));
    EXPECT_EQ(query(db(), "SELECT type, name, sql FROM sqlite_master ORDER BY rowid"), before);
    EXPECT_EQ(query_value(db(), "SELECT trade_key FROM historical_trades"), "b");
}

TEST_F(HistoricalStore, StoresTheThreeTradesAndTheirSession) {
    for (const Json& trade : {trade_a(), trade_b(), trade_c()}) {
        ASSERT_TRUE(store.persist_completed_trade(trade));
    }
    // Trade a gets 19.2 back on a stake of 10, a profit of 9.2; b gets 0 back and loses 10; c has
    // a null payout and, as a loss, counts as -20. Its missing volatility falls into the "Unknown"
    // range. The integer steps 0 and 1 come back as real because the column is REAL.
    EXPECT_EQ(query(db(), "SELECT trade_key, trade_date, realized_profit, stability_range, volatility_range, "
                          "martingale_step, typeof(martingale_step), outcome FROM historical_trades ORDER BY trade_key"),
              (Rows{{"a", "2026-10-06", "9.2", "70-84 Stable", "0.0001-0.000499 Low", "0.0", "real", "win"},
                    {"b", "2026-10-06", "-10.0", "30-49 Unstable", "0.002-0.009999 High", "0.0", "real", "loss"},
                    {"c", "2026-10-06", "-20.0", "30-49 Unstable", "Unknown", "1.0", "real", "loss"}}));
    // The three trades share one session row, whose span runs from the earliest to the latest
    // placing time.
    EXPECT_EQ(query(db(), "SELECT trade_session_id, first_trade_at, last_trade_at, bot_plan FROM historical_sessions"),
              (Rows{{"S1", "2026-10-06T09:00:00+00:00", "2026-10-06T09:10:00+00:00", "Sova"}}));
    // The time of the write differs on each run, so only its last six characters, the UTC offset,
    // are checked.
    const std::string updated = query_value(db(), "SELECT updated_at FROM historical_sessions");
    EXPECT_EQ(updated.substr(updated.size() - 6), "+00:00");
}

TEST_F(HistoricalStore, AnOrderIsStoredAtTheStepItWasPlacedAt) {
    // The journal's step is the window's after settlement: the loss leaves 1, the winning
    // recovery after it leaves 0. Each row keeps the step its order was placed at.
    Json loss = trade_b();
    loss["martingale_step"] = 1;
    loss["submission_intent"] = {{"progression", {{"martingale_steps", 0}}}};
    Json recovery = trade_a();
    recovery["trade_id"] = "r";
    recovery["martingale_step"] = 0;
    // The reverse case: the record says 0 and the intent says 1, so the row gets 1.0.
    recovery["submission_intent"] = {{"progression", {{"martingale_steps", 1}}}};
    Json legacy = trade_c();
    // Without a submission_intent the record's own martingale_step is used, here 1.
    legacy.erase("submission_intent");
    for (const Json& trade : {loss, recovery, legacy}) {
        ASSERT_TRUE(store.persist_completed_trade(trade));
    }
    EXPECT_EQ(query(db(), "SELECT trade_key, martingale_step, outcome FROM historical_trades ORDER BY trade_key"),
              (Rows{{"b", "0.0", "loss"}, {"c", "1.0", "loss"}, {"r", "1.0", "win"}}));
    EXPECT_EQ(store.read_trades().size(), 3u);
}

TEST_F(HistoricalStore, WritingATradeAgainReplacesItsRowWhole) {
    ASSERT_TRUE(store.persist_completed_trade(trade_a()));
    Json again = trade_a();
    again["outcome"] = "draw";
    again["asset"] = "AUDCAD";
    // The first write stored a volatility of 0.0004. If the second only updated the fields it
    // carries, that value would survive; the row must show NULL and "Unknown" instead.
    again.erase("pre_entry_volatility");
    // No column exists for note, so it can only come back through read_trades if the record is
    // kept as a whole.
    again["note"] = "second";
    ASSERT_TRUE(store.persist_completed_trade(again));
    // The count comes first because the bare columns beside an aggregate are only well defined
    // here when there is exactly one row.
    EXPECT_EQ(query(db(), "SELECT count(*), outcome, asset, volatility, volatility_range FROM historical_trades"),
              (Rows{{"1", "draw", "AUDCAD", "NULL", "Unknown"}}));
    EXPECT_EQ(unordered(store.read_trades()), unordered(Json::array({again})));
}

// Refusal differs from failure: the call returns false but stays silent, because such records are
// not meant for the store.
TEST_F(HistoricalStore, RefusedRecordsWriteNothingAndWarnNothing) {
    Json keyless = trade_a();
    keyless.erase("trade_id");
    // With neither a trade_id nor a cycle_index, no trade_key can be formed.
    keyless["cycle_index"] = nullptr;
    Json started = trade_a();
    started["journal_event"] = "session_started";
    started["outcome"] = nullptr;
    Json wrong = trade_a();
    // Outcomes are matched with their case, so "Win" is not "win".
    wrong["outcome"] = "Win";
    const auto warnings = warnings_of([&] {
        for (const Json& record : {Json("text"), Json::array(), keyless, started, wrong}) {
            EXPECT_FALSE(store.persist_completed_trade(record)) << record.dump();
        }
        EXPECT_FALSE(store.persist_session_conditions("", Json::array({{{"timestamp", 1.0}}})));
        EXPECT_FALSE(store.persist_session_conditions(nullptr, Json::array({{{"timestamp", 1.0}}})));
    });
    EXPECT_TRUE(warnings.empty());
    // No Data folder means each record was turned away before the database was opened.
    EXPECT_FALSE(fs::exists(folder / "Data"));
}

TEST_F(HistoricalStore, DrawAndCycleKeyedRecordsAreStored) {
    Json draw = trade_a();
    draw.erase("trade_id");
    draw["outcome"] = "draw";
    // Zero is a valid cycle index and must not be taken for a missing one: without a trade_id the
    // key is built from session and index, giving "S1:0".
    draw["cycle_index"] = 0;
    ASSERT_TRUE(store.persist_completed_trade(draw));
    EXPECT_EQ(query(db(), "SELECT trade_key, cycle_index, typeof(cycle_index) FROM historical_trades"),
              (Rows{{"S1:0", "0", "integer"}}));
}

TEST_F(HistoricalStore, ATradeWithoutSessionHasNoSessionRow) {
    Json record = trade_a();
    // An empty session id counts as no session. The trade itself is still stored.
    record["trade_session_id"] = "";
    ASSERT_TRUE(store.persist_completed_trade(record));
    EXPECT_EQ(query_value(db(), "SELECT count(*) FROM historical_sessions"), "0");
}

// A session's first trade carries no time: its later trades still give it its span.
TEST_F(HistoricalStore, SessionSpanIgnoresATradeWithoutTime) {
    Json untimed = trade_a();
    untimed["trade_id"] = "u";
    // Both fields have to go, or the trade would still carry a time.
    for (const char* key : {"trade_placed_recorded_at", "timestamp"}) untimed.erase(key);
    ASSERT_TRUE(store.persist_completed_trade(untimed));
    // The session row exists with an empty span. SQLite's two-argument min() and max() return NULL
    // if either side is NULL, so a span update built on them alone would never recover from this
    // state.
    EXPECT_EQ(query(db(), "SELECT first_trade_at, last_trade_at FROM historical_sessions"), (Rows{{"NULL", "NULL"}}));
    ASSERT_TRUE(store.persist_completed_trade(trade_b()));
    ASSERT_TRUE(store.persist_completed_trade(trade_c()));
    EXPECT_EQ(query(db(), "SELECT first_trade_at, last_trade_at FROM historical_sessions"),
              (Rows{{"2026-10-06T09:05:00+00:00", "2026-10-06T09:10:00+00:00"}}));
    // An untimed trade after the timed ones leaves the span as it is.
    untimed["trade_id"] = "v";
    ASSERT_TRUE(store.persist_completed_trade(untimed));
    EXPECT_EQ(query(db(), "SELECT first_trade_at, last_trade_at FROM historical_sessions"),
              (Rows{{"2026-10-06T09:05:00+00:00", "2026-10-06T09:10:00+00:00"}}));
    EXPECT_EQ(query(db(), "SELECT trade_key FROM historical_trades WHERE recorded_at IS NULL ORDER BY trade_key"),
              (Rows{{"u"}, {"v"}}));
}

TEST_F(HistoricalStore, AListInATextColumnFailsTheWholeWrite) {
    ASSERT_TRUE(store.persist_completed_trade(trade_a()));
    Json bad = trade_b();
    bad["asset"] = Json::array({"EURUSD"});
    std::vector<std::string> warnings = warnings_of([&] { EXPECT_FALSE(store.persist_completed_trade(bad)); });
    ASSERT_EQ(warnings.size(), 1u);
    // The message is the one Statement::bind_at throws, placed after the store's own prefix; the
    // parameter name tells which column was at fault.
    EXPECT_EQ(warnings[0], "Historical analytics trade write skipped: Error binding parameter :asset: type 'list' is not supported");
    bad = trade_b();
    // bot_plan is a column of both the trade and the session table, so this covers a value that
    // either statement would refuse.
    bad["bot_plan"] = Json::object({{"plan", "Sova"}});
    warnings = warnings_of([&] { EXPECT_FALSE(store.persist_completed_trade(bad)); });
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(":bot_plan: type 'dict'"), std::string::npos);
    EXPECT_EQ(query(db(), "SELECT trade_key FROM historical_trades"), (Rows{{"a"}}));
    // Trade b was placed at 09:05, so a session update that outlived the failed write would have
    // moved last_trade_at past 09:00.
    EXPECT_EQ(query(db(), "SELECT last_trade_at FROM historical_sessions"), (Rows{{"2026-10-06T09:00:00+00:00"}}));
}

// Builds one condition entry. Passing something other than an object as measurements, such as
// "odd", tests how a malformed block is stored.
Json snapshot(double timestamp, double score, const Json& measurements = Json::object({{"short_term_volatility", 0.0002}})) {
    return Json{{"timestamp", timestamp}, {"recorded_at", "2026-10-06T09:00:00+00:00"}, {"asset", "EURUSD_OTC"},
                {"score", score}, {"classification", "Moderate"}, {"measurements", measurements}};
}

TEST_F(HistoricalStore, SessionConditionsAreStoredAndReadBackInTimeOrder) {
    // Of the four entries only the first two can be stored: one is not an object and one has no
    // timestamp. They are skipped without failing the call.
    const Json history = Json::array({snapshot(20.0, 61), snapshot(12.5, 55), "not a map", Json{{"score", 1}}});
    ASSERT_TRUE(store.persist_session_conditions("S1", history));
    // The key joins the session id and the timestamp with nine decimals, so 12.5 becomes
    // "S1:12.500000000".
    EXPECT_EQ(query(db(), "SELECT condition_key, session_timestamp, volatility FROM historical_market_conditions ORDER BY condition_key"),
              (Rows{{"S1:12.500000000", "12.5", "0.0002"}, {"S1:20.000000000", "20.0", "0.0002"}}));
    // Entry 1 comes first because 12.5 is earlier than 20, although it was written second.
    EXPECT_EQ(unordered(store.read_session_conditions("S1")), unordered(Json::array({history[1], history[0]})));
    EXPECT_TRUE(store.read_session_conditions("S2").empty());
    EXPECT_TRUE(store.read_session_conditions("").empty());

    // Stored again: one row each, with the later content; the key columns stay.
    ASSERT_TRUE(store.persist_session_conditions("S1", Json::array({snapshot(12.5, 80, "odd")})));
    EXPECT_EQ(query(db(), "SELECT count(*) FROM historical_market_conditions"), (Rows{{"2"}}));
    EXPECT_EQ(query(db(), "SELECT stability_score, volatility FROM historical_market_conditions WHERE condition_key = 'S1:12.500000000'"),
              (Rows{{"80.0", "NULL"}}));
}

// Nothing to store counts as success, unlike an empty session id, which returns false. A text
// timestamp and a bare number are skipped, which leaves the last batch empty too.
TEST_F(HistoricalStore, NoConditionRowsReturnsTrueWithoutOpeningTheFile) {
    EXPECT_TRUE(store.persist_session_conditions("S1", Json::array()));
    EXPECT_TRUE(store.persist_session_conditions("S1", nullptr));
    EXPECT_TRUE(store.persist_session_conditions("S1", Json::array({Json{{"timestamp", "soon"}}, 3})));
    EXPECT_FALSE(fs::exists(folder / "Data"));
}

TEST_F(HistoricalStore, AFailedConditionBatchLeavesNoRow) {
    const Json history = Json::array({snapshot(1.0, 50), snapshot(2.0, 50), snapshot(3.0, 50)});
    Json bad = history;
    // Only the third entry is bad, so two rows have already been accepted when the binding fails;
    // they must be undone with it.
    bad[2]["asset"] = Json::array({1});
    std::vector<std::string> warnings = warnings_of([&] { EXPECT_FALSE(store.persist_session_conditions("S1", bad)); });
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("Historical analytics condition write skipped: Error binding parameter :asset", 0), 0u);
    // The count is 0 and not a query error, so the tables remain although the batch is gone. The
    // good batch below then goes in normally.
    EXPECT_EQ(query_value(db(), "SELECT count(*) FROM historical_market_conditions"), "0");
    EXPECT_TRUE(store.persist_session_conditions("S1", history));
    EXPECT_EQ(query_value(db(), "SELECT count(*) FROM historical_market_conditions"), "3");
}

TEST_F(HistoricalStore, ReadBeforeAnyWriteWarnsAndCreatesNothing) {
    const auto warnings = warnings_of([&] {
        EXPECT_EQ(store.read_trades(), Json::array());
        // The report is still built from an empty list when the file is missing, and its read adds
        // the second of the three warnings.
        EXPECT_EQ(store.build_report()["total_observations"], 0);
        EXPECT_EQ(store.read_session_conditions("S1"), Json::array());
    });
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "Historical analytics read unavailable: historical analytics database does not exist",
                            "Historical analytics read unavailable: historical analytics database does not exist",
                            "Historical market-condition read unavailable: historical analytics database does not exist"}));
    EXPECT_FALSE(fs::exists(folder / "Data"));
}

TEST_F(HistoricalStore, AFileThatIsNotSqliteOnlyYieldsWarnings) {
    fs::create_directories(store.path.parent_path());
    std::string junk(8192, 'x');
    // The replacement text is exactly 20 characters, so the size stays 8192. The content must not
    // be empty, because SQLite accepts a zero-length file as a new database.
    junk.replace(0, 20, "this is no database\n");
    { std::ofstream(store.path, std::ios::binary) << junk; }
    const auto warnings = warnings_of([&] {
        EXPECT_FALSE(store.persist_completed_trade(trade_a()));
        EXPECT_FALSE(store.persist_session_conditions("S1", Json::array({snapshot(1.0, 50)})));
        EXPECT_TRUE(store.read_trades().empty());
        EXPECT_TRUE(store.read_session_conditions("S1").empty());
    });
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "Historical analytics trade write skipped: file is not a database",
                            "Historical analytics condition write skipped: file is not a database",
                            "Historical analytics read unavailable: file is not a database",
                            "Historical market-condition read unavailable: file is not a database"}));
    // Neither the failed writes nor the reads may alter or replace a file the store does not
    // recognize.
    EXPECT_EQ(file_bytes(store.path), junk);
}

TEST_F(HistoricalStore, AFileDeletedBetweenWritesIsRecreatedWithTheSchema) {
    ASSERT_TRUE(store.persist_completed_trade(trade_a()));
    // The empty suffix removes the database itself. Leftover log files must not remain beside a
    // new database; fs::remove accepts that they may already be gone.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db() + suffix);
    ASSERT_TRUE(store.persist_completed_trade(trade_b()));
    // The same store object has to create the schema again, so it cannot rely on having done so
    // once.
    expect_file_format(db());
    EXPECT_EQ(query(db(), "SELECT trade_key FROM historical_trades"), (Rows{{"b"}}));
}

TEST(HistoricalStoreUri, APathWithUriCharactersOpensThatVeryFile) {
    TempFolder folder;
    // In a URI, "#" starts the fragment, "?" starts the query, and "%41" and "%2F" decode to "A"
    // and "/". Each must be escaped for the path to keep its meaning.
    const fs::path odd = folder / "we#ird ?dir%41" / "a#b?c%2Fd e.sqlite3";
    HistoricalMarketPerformanceStore store(odd);
    ASSERT_TRUE(store.persist_completed_trade(trade_a()));
    // A decoy where a mis-encoded URI would lead.
    HistoricalMarketPerformanceStore decoy(folder / "we");
    ASSERT_TRUE(decoy.persist_completed_trade(trade_b()));
    const auto warnings = warnings_of([&] { EXPECT_EQ(unordered(store.read_trades()), unordered(Json::array({trade_a()}))); });
    EXPECT_TRUE(warnings.empty());
}

TEST_F(HistoricalStore, ReadOnlyOpenOfAWalFileAfterTheLastWriterClosed) {
    ASSERT_TRUE(store.persist_completed_trade(trade_a()));
    // The last writer's close checkpoints and removes the log files.
    EXPECT_FALSE(fs::exists(db() + "-wal"));
    const auto before = fs::last_write_time(store.path);
    const auto warnings = warnings_of([&] { EXPECT_EQ(store.read_trades().size(), 1u); });
    EXPECT_TRUE(warnings.empty());
    // Reading a WAL database may need helper files beside it, but the main file must keep its
    // modification time.
    EXPECT_EQ(fs::last_write_time(store.path), before);
    EXPECT_EQ(query_value(db(), "PRAGMA journal_mode"), "wal");
}

TEST_F(HistoricalStore, ReadsNeverChangeTheFile) {
    ASSERT_TRUE(store.persist_completed_trade(trade_a()));
    const std::string before = file_bytes(store.path);
    // The results are dropped on purpose: a filtered read, a condition read and a report each run
    // once, and only the bytes of the file matter.
    store.read_trades(Json{{"asset", "EURUSD_OTC"}});
    store.read_session_conditions("S1");
    store.build_report();
    EXPECT_EQ(file_bytes(store.path), before);
}

TEST_F(HistoricalStore, TwoThreadsWritingTradesAndConditionsAtOnce) {
    constexpr int kCount = 60;
    std::vector<std::string> warnings = warnings_of([&] {
        std::thread trades([&] {
            for (int i = 0; i < kCount; ++i) {
                Json record = trade_a();
                record["trade_id"] = "t" + std::to_string(i);
                // This thread goes through the free function with the fixture's root while the
                // other uses the store object, so two routes compete for one file.
                EXPECT_TRUE(persist_historical_completed_trade(record, folder.path()));
            }
        });
        std::thread conditions([&] {
            for (int i = 0; i < kCount; ++i) {
                // Timestamps i and i + 0.5 never repeat, so 60 rounds give 120 separate keys and
                // no row replaces another.
                EXPECT_TRUE(store.persist_session_conditions("S1", Json::array({snapshot(i, 50), snapshot(i + 0.5, 60)})));
            }
        });
        // Both joins happen inside the block, so the capture covers every warning, and no
        // std::thread is destroyed while still joinable, which would end the program.
        trades.join();
        conditions.join();
    });
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(query_value(db(), "SELECT count(*) FROM historical_trades"), std::to_string(kCount));
    EXPECT_EQ(query_value(db(), "SELECT count(*) FROM historical_market_conditions"), std::to_string(2 * kCount));
    EXPECT_EQ(query_value(db(), "PRAGMA integrity_check"), "ok");
}

TEST(HistoricalStoreSqlite, LinkedVersionSupportsUpserts) {
    EXPECT_NO_THROW(require_historical_store_sqlite());
    EXPECT_TRUE(check_historical_store_sqlite());
    // The number is major * 1000000 + minor * 1000 + patch, so 3024000 is 3.24.0, the first SQLite
    // release with upserts.
    EXPECT_GE(sqlite3_libversion_number(), 3024000);
}

}  // namespace
}  // namespace varnix
