/*
 * Turns finished trades and stability snapshots into SQLite rows with upserts, so writing the same
 * item again replaces its row instead of adding another. A write first builds its rows from JSON,
 * then opens a fresh connection, creates the schema if needed, and runs its upserts between BEGIN
 * and COMMIT. Rows are bound by column name, which ties the schema, the column lists and the row
 * objects together. An exception on the way skips COMMIT, closes the connection and comes back
 * from guarded as a text, which the writer turns into a warning and false.
 */
#include "analysis/marketarchive/historical_store.hpp"


#include "analysis/marketarchive/store_internals.hpp"
#include "foundation/app_paths.hpp"
#include "foundation/time_text.hpp"
#include "foundation/values.hpp"
#include "platform/file_sync.hpp"

namespace varnix {

using Json = nlohmann::ordered_json;
using marketarchive::_trade_key;
using marketarchive::_trade_row;
using marketarchive::_condition_row;
using marketarchive::guarded;
using marketarchive::Statement;
using marketarchive::warn_line;

std::recursive_mutex _store_lock;

namespace {

// SQLite encodes a version as major * 1000000 + minor * 1000 + patch, so 3.24.0 is 3024000 and
// 3.23.1, at 3023001, is refused.
constexpr int kMinimumSqliteVersion = 3024000;  // ON CONFLICT ... DO UPDATE
// Kept short because the writer's caller waits this long on a locked file; after that the write
// fails and is skipped with a warning.
constexpr int kWriteBusyTimeoutMs = 50;
constexpr int kReadBusyTimeoutMs = 5000;

// The file format. Column order, declared types and constraints are what existing files hold.
constexpr const char* kSchemaScript = R"sql(
CREATE TABLE IF NOT EXISTS historical_trades (
    trade_key TEXT PRIMARY KEY,
    trade_session_id TEXT,
    cycle_index INTEGER,
    recorded_at TEXT,
    trade_date TEXT,
    asset TEXT,
    trading_style TEXT,
    trade_time TEXT,
    time_period TEXT,
    direction TEXT,
    bot_plan TEXT,
    bot_type TEXT,
    app_version TEXT,
    outcome TEXT NOT NULL,
    amount REAL,
    realized_profit REAL,
    stability_score REAL,
    stability_classification TEXT,
    stability_range TEXT,
    volatility REAL,
    volatility_range TEXT,
    direction_change_frequency REAL,
    choppiness REAL,
    directional_consistency REAL,
    trend_strength REAL,
    martingale_step REAL,
    record_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_historical_trades_session
    ON historical_trades (trade_session_id);
CREATE INDEX IF NOT EXISTS idx_historical_trades_asset_style
    ON historical_trades (asset, trading_style);
CREATE INDEX IF NOT EXISTS idx_historical_trades_time
    ON historical_trades (trade_date, trade_time);
CREATE INDEX IF NOT EXISTS idx_historical_trades_conditions
    ON historical_trades (stability_range, volatility_range);
CREATE TABLE IF NOT EXISTS historical_sessions (
    trade_session_id TEXT PRIMARY KEY,
    first_trade_at TEXT,
    last_trade_at TEXT,
    bot_plan TEXT,
    bot_type TEXT,
    app_version TEXT,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS historical_market_conditions (
    condition_key TEXT PRIMARY KEY,
    trade_session_id TEXT NOT NULL,
    session_timestamp REAL,
    recorded_at TEXT,
    asset TEXT,
    stability_score REAL,
    stability_classification TEXT,
    volatility REAL,
    direction_change_frequency REAL,
    choppiness REAL,
    price_movement_magnitude REAL,
    price_movement_rate REAL,
    directional_consistency REAL,
    trend_strength REAL,
    raw_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_historical_conditions_session_time
    ON historical_market_conditions (trade_session_id, session_timestamp);
)sql";

// Named-parameter upsert of every column of a row; on a key clash the listed columns take the new
// values. Built once from fixed column names.
std::string upsert_statement(const char* table, const char* key, const std::vector<std::string>& columns,
                             const std::vector<std::string>& replaced) {
    // With columns {k, v} and replaced {v} the result is INSERT INTO t (k, v) VALUES (:k, :v) ON
    // CONFLICT(k) DO UPDATE SET v = excluded.v. Names go in unquoted, so they must be plain
    // identifiers.
    std::string names;
    std::string values;
    for (const std::string& column : columns) {
        names += (names.empty() ? "" : ", ") + column;
        values += (values.empty() ? ":" : ", :") + column;
    }
    // At least one replaced column is required; an empty list would end the statement after SET,
    // which SQLite rejects.
    std::string updates;
    for (const std::string& column : replaced) {
        updates += (updates.empty() ? "" : ", ") + column + " = excluded." + column;
    }
    return std::string("INSERT INTO ") + table + " (" + names + ") VALUES (" + values + ") ON CONFLICT(" +
           key + ") DO UPDATE SET " + updates;
}

// The key must stay first, because trade_upsert leaves out exactly the first entry when it lists
// the columns to replace. A new column has to be added here, in the schema and in the row builder.
const std::vector<std::string> kTradeColumns = {
    "trade_key", "trade_session_id", "cycle_index", "recorded_at", "trade_date", "asset",
    "trading_style", "trade_time", "time_period", "direction", "bot_plan", "bot_type", "app_version",
    "outcome", "amount", "realized_profit", "stability_score", "stability_classification",
    "stability_range", "volatility", "volatility_range", "direction_change_frequency", "choppiness",
    "directional_consistency", "trend_strength", "martingale_step", "record_json"};

// The first three positions matter: condition_upsert replaces columns from the fourth on, so
// moving a name across that boundary changes what a repeated snapshot may overwrite.
const std::vector<std::string> kConditionColumns = {
    "condition_key", "trade_session_id", "session_timestamp", "recorded_at", "asset",
    "stability_score", "stability_classification", "volatility", "direction_change_frequency",
    "choppiness", "price_movement_magnitude", "price_movement_rate", "directional_consistency",
    "trend_strength", "raw_json"};

// Built on the first call and then shared; initialisation of a local static is thread-safe. Of the
// 27 columns 26 are replaced, so a second write of a trade overwrites everything but its key,
// including with NULL.
const std::string& trade_upsert() {
    static const std::string sql = upsert_statement(
        "historical_trades", "trade_key", kTradeColumns,
        std::vector<std::string>(kTradeColumns.begin() + 1, kTradeColumns.end()));
    return sql;
}

const std::string& condition_upsert() {
    // The key, the session and the session time of a stored snapshot never change.
    static const std::string sql = upsert_statement(
        "historical_market_conditions", "condition_key", kConditionColumns,
        std::vector<std::string>(kConditionColumns.begin() + 3, kConditionColumns.end()));
    return sql;
}

// A NULL side does not count, so one trade without a time cannot erase the session's span.
constexpr const char* kSessionUpsert =
    "INSERT INTO historical_sessions (trade_session_id, first_trade_at, last_trade_at, bot_plan, "
    "bot_type, app_version, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(trade_session_id) DO UPDATE SET "
    "first_trade_at = MIN(COALESCE(first_trade_at, excluded.first_trade_at), "
    "COALESCE(excluded.first_trade_at, first_trade_at)), "
    "last_trade_at = MAX(COALESCE(last_trade_at, excluded.last_trade_at), "
    "COALESCE(excluded.last_trade_at, last_trade_at)), "
    "bot_plan = excluded.bot_plan, bot_type = excluded.bot_type, "
    "app_version = excluded.app_version, updated_at = excluded.updated_at";

// "file:" + absolute path with the URI-reserved characters encoded + "?mode=ro".
std::string read_only_uri(const std::filesystem::path& path) {
    // Made absolute first, so that the URI does not depend on how SQLite would resolve a relative
    // name.
    std::string text = std::filesystem::absolute(path).generic_string();
    std::string uri = "file:";
    for (const char c : text) {
        switch (c) {
            // SQLite decodes percent escapes and takes ? and # as the start of the query and the
            // fragment, so a raw one would open another file. For example /data/a#1.db becomes
            // file:/data/a%231.db?mode=ro. Each source character is visited once, so the added
            // percent signs are not escaped again.
            case '%': uri += "%25"; break;
            case '?': uri += "%3F"; break;
            case '#': uri += "%23"; break;
            default: uri += c;
        }
    }
    return uri + "?mode=ro";
}

}  // namespace

std::filesystem::path historical_analytics_path(const std::optional<std::filesystem::path>& storage_root) {
    if (storage_root) {
        return *storage_root / MARKET_DATA_DIR[0] / MARKET_DATA_DIR[1] / ANALYTICS_DATABASE_FILE;
    }
    return market_data_path({ANALYTICS_DATABASE_FILE});
}

void require_historical_store_sqlite() {
    // Asks the library actually loaded at run time, which can differ from the header this was
    // compiled with.
    if (sqlite3_libversion_number() < kMinimumSqliteVersion) {
        throw std::runtime_error(std::string("SQLite 3.24 or later is required for the historical store; found ") +
                                 sqlite3_libversion());
    }
}

bool check_historical_store_sqlite() {
    try {
        require_historical_store_sqlite();
        return true;
    } catch (const std::exception& error) {
        warn_line(std::string("Historical analytics unavailable: ") + error.what());
        return false;
    }
}

HistoricalStoreConnection::~HistoricalStoreConnection() {
    // A moved-from connection holds null and has nothing to close. Closing with a transaction
    // still open rolls it back, which is how a failed write leaves no rows.
    if (handle_) {
        sqlite3_close_v2(handle_);
    }
}

void HistoricalStoreConnection::exec(const char* sql) const {
    char* message = nullptr;
    if (sqlite3_exec(handle_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        // The message is SQLite's allocation and may be null, in which case the handle's last
        // error is used. It is copied before being freed, and freed before the throw, so it does
        // not leak.
        const std::string text = message ? message : sqlite3_errmsg(handle_);
        sqlite3_free(message);
        throw HistoricalStoreError(text);
    }
}

// Inside the initialiser's parentheses `path` means the parameter, not the member. A given path
// wins and storage_root is then ignored. No database is opened here.
HistoricalMarketPerformanceStore::HistoricalMarketPerformanceStore(
    const std::optional<std::filesystem::path>& path, const std::optional<std::filesystem::path>& storage_root)
    : path(path ? *path : historical_analytics_path(storage_root)) {}

HistoricalStoreConnection HistoricalMarketPerformanceStore::_connection(bool read_only) const {
    require_historical_store_sqlite();
    sqlite3* handle = nullptr;
    int rc;
    if (read_only) {
        // Checked first so that a missing file gives this clear message instead of SQLite's
        // general failure to open.
        if (!std::filesystem::exists(path)) {
            throw HistoricalStoreError("historical analytics database does not exist");
        }
        rc = sqlite3_open_v2(read_only_uri(path).c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                             nullptr);
    } else {
        // A bare file name has no parent, so there is no folder to create.
        if (path.has_parent_path()) {
            create_directories_synced(path.parent_path());
        }
        // Never SQLITE_OPEN_URI here: a path is only ever a path.
        rc = sqlite3_open_v2(path.string().c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    }
    // The handle is owned from here on, a failed open's included.
    HistoricalStoreConnection connection(handle);
    // SQLite keeps the error text in the handle, which is still open here because `connection`
    // holds it until the exception unwinds.
    if (rc != SQLITE_OK) {
        marketarchive::fail(handle);
    }
    // From here on errors carry their detailed codes, so code comparing with a basic one such as
    // SQLITE_BUSY must look at the low 8 bits only.
    sqlite3_extended_result_codes(handle, 1);
    if (read_only) {
        sqlite3_busy_timeout(handle, kReadBusyTimeoutMs);
        return connection;
    }
    sqlite3_busy_timeout(handle, kWriteBusyTimeoutMs);
    Statement journal_mode(handle, "PRAGMA journal_mode=WAL");
    while (journal_mode.step()) {
    }
    // Applies to this connection only, so it is issued on each open. In WAL mode a power cut may
    // lose the latest commits but does not corrupt the file.
    connection.exec("PRAGMA synchronous=NORMAL");
    return connection;
}

void HistoricalMarketPerformanceStore::_ensure_schema(const HistoricalStoreConnection& connection) {
    // Runs before each write and relies on IF NOT EXISTS to do nothing on a prepared file. An
    // existing table of the same name stays as it is, even if its columns differ.
    connection.exec(kSchemaScript);
}

void HistoricalMarketPerformanceStore::_upsert_session(const HistoricalStoreConnection& connection,
                                                       const HistoricalTradeRow& row) {
    // The row must hold each column read here, even if null, since a const lookup of an absent key
    // is undefined in nlohmann json.
    const Json& session_id = row["trade_session_id"];
    // A trade without a session is still stored; it just gets no session row.
    if (!truthy(session_id)) {
        return;
    }
    // The time is bound as both first and last. With 09:00 stored, a trade at 09:10 keeps 09:00 as
    // first and makes 09:10 last; a stored NULL takes the new time. SQLite compares these as text,
    // so the order is right for stamps of one format and offset. The plan, type and version come
    // from the trade written last.
    Statement statement(connection.get(), kSessionUpsert);
    statement.bind(1, session_id);
    statement.bind(2, row["recorded_at"]);
    statement.bind(3, row["recorded_at"]);
    statement.bind(4, row["bot_plan"]);
    statement.bind(5, row["bot_type"]);
    statement.bind(6, row["app_version"]);
    statement.bind(7, utc_now_iso());
    statement.step();
}

bool HistoricalMarketPerformanceStore::persist_completed_trade(const Json& record) const {
    if (!record.is_object()) {
        return false;
    }
    const auto outcome = record.find("outcome");
    // Exact, case-sensitive match: a null outcome, as on a submission attempt, or "WIN" is refused
    // without a warning.
    if (outcome == record.end() ||
        !(*outcome == "win" || *outcome == "draw" || *outcome == "loss")) {
        return false;
    }
    const auto key = _trade_key(record);
    if (!key) {
        return false;
    }
    const auto failure = guarded([&] {
        // Built before the connection opens, so a record that cannot be written as JSON fails
        // without touching the file.
        const HistoricalTradeRow row = _trade_row(record, *key);
        const HistoricalStoreConnection connection = _managed_connection();
        _ensure_schema(connection);
        connection.exec("BEGIN");
        // Preparing compiles against the existing tables, so this has to follow _ensure_schema.
        Statement upsert(connection.get(), trade_upsert());
        for (const auto& [column, value] : row.items()) {
            upsert.bind((":" + column).c_str(), value);
        }
        upsert.step();
        // Shares the trade's transaction, so a trade and its session row appear together or not at
        // all.
        _upsert_session(connection, row);
        connection.exec("COMMIT");
    });
    if (failure) {
        warn_line("Historical analytics trade write skipped: " + *failure);
        return false;
    }
    return true;
}

bool HistoricalMarketPerformanceStore::persist_session_conditions(const Json& session_id,
                                                                  const Json& history) const {
    if (!truthy(session_id)) {
        return false;
    }
    std::vector<HistoricalConditionRow> rows;
    const auto failure = guarded([&] {
        // Building is guarded too: a snapshot that cannot be written costs this write only.
        if (history.is_array()) {
            for (const Json& entry : history) {
                if (!entry.is_object()) {
                    continue;
                }
                if (auto row = _condition_row(session_id, entry)) {
                    rows.push_back(std::move(*row));
                }
            }
        }
        // Leaving the lambda here counts as success: a history that is no list, an empty one, or
        // one without usable timestamps returns true and creates no file.
        if (rows.empty()) {
            return;
        }
        const HistoricalStoreConnection connection = _managed_connection();
        _ensure_schema(connection);
        connection.exec("BEGIN");
        Statement upsert(connection.get(), condition_upsert());
        for (const HistoricalConditionRow& row : rows) {
            for (const auto& [column, value] : row.items()) {
                // Reset keeps earlier bindings, so each row has to supply every column, null
                // included, or it would inherit the previous row's value.
                upsert.bind((":" + column).c_str(), value);
            }
            upsert.step();
            // SQLite refuses new bindings on a statement that has been stepped and not reset, so
            // the second row would fail without this.
            upsert.reset();
        }
        connection.exec("COMMIT");
    });
    if (failure) {
        warn_line("Historical analytics condition write skipped: " + *failure);
        return false;
    }
    return true;
}

// The per-user path is made when the store is built; a storage root that cannot be created is a
// failed write like any other, never an exception into the caller.
bool persist_historical_completed_trade(const Json& record,
                                        const std::optional<std::filesystem::path>& storage_root) {
    std::optional<HistoricalMarketPerformanceStore> store;
    // The store is built inside the guard because finding the default path may create folders and
    // fail; the optional is then still empty and must not be dereferenced.
    if (const auto failure = guarded([&] { store.emplace(std::nullopt, storage_root); })) {
        warn_line("Historical analytics trade write skipped: " + *failure);
        return false;
    }
    return store->persist_completed_trade(record);
}

bool persist_historical_session_conditions(const Json& session_id, const Json& history,
                                           const std::optional<std::filesystem::path>& storage_root) {
    std::optional<HistoricalMarketPerformanceStore> store;
    if (const auto failure = guarded([&] { store.emplace(std::nullopt, storage_root); })) {
        warn_line("Historical analytics condition write skipped: " + *failure);
        return false;
    }
    // The method has its own guard and warning, so a failed call warns once, whether building the
    // store or writing failed.
    return store->persist_session_conditions(session_id, history);
}

}  // namespace varnix
