// The historical market-performance store: one local SQLite file in which completed trades and the
// market-stability snapshots of each trade session accumulate across sessions, so that many
// sessions can be filtered and analysed together. It is a projection of the trade journal (the
// durable source of truth) and of the stability monitor's history; trading never depends on it.
//
// File format ("market_performance.sqlite3", readable by the sqlite3 shell): the tables
// historical_trades, historical_sessions and historical_market_conditions and five indexes, as
// kSchemaScript in historical_store.cpp creates them. There is no version and no migration: a file
// made by that script is used unchanged; a foreign or corrupt file is never deleted or replaced.
//
// Writers are best effort: they return true or false, write one warning line to standard error on
// failure and never throw. Readers open the file read-only, never create it, and give an empty
// list (and one warning) when it is missing or unreadable. Every operation opens its own
// connection and closes it before returning; a write commits its statements together or leaves
// nothing.
//
// Thread safety: every operation of every store object in the process holds `_store_lock` from
// before its connection opens until after it closes; any thread may call any operation. Across
// processes only SQLite's file locking applies (write-ahead log; a writer waits at most 50 ms).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

struct sqlite3;

namespace varnix {

inline constexpr std::string_view ANALYTICS_DATABASE_FILE = "market_performance.sqlite3";

// The one lock of the process around every store connection; re-entrant.
extern std::recursive_mutex _store_lock;

// With a root: root/Data/Market/market_performance.sqlite3, creating nothing. Without one: the
// per-user market-data path, creating the storage root and Data/Market at once.
std::filesystem::path historical_analytics_path(
    const std::optional<std::filesystem::path>& storage_root = std::nullopt);

// The linked SQLite must be 3.24 or later (upserts); throws std::runtime_error otherwise. Every
// connection checks it.
void require_historical_store_sqlite();
// The start-up check: false, with one warning, when the linked SQLite is too old. The program goes
// on; every store operation then fails with its own warning.
bool check_historical_store_sqlite();

// An open connection, closed (sqlite3_close_v2) when it goes; it never commits on its own, so
// work left uncommitted is discarded with it.
class HistoricalStoreConnection {
public:
    explicit HistoricalStoreConnection(sqlite3* handle) : handle_(handle) {}
    ~HistoricalStoreConnection();
    HistoricalStoreConnection(HistoricalStoreConnection&& other) noexcept
        : handle_(std::exchange(other.handle_, nullptr)) {}
    HistoricalStoreConnection& operator=(HistoricalStoreConnection&&) = delete;
    HistoricalStoreConnection(const HistoricalStoreConnection&) = delete;
    HistoricalStoreConnection& operator=(const HistoricalStoreConnection&) = delete;

    sqlite3* get() const { return handle_; }
    // Runs a statement script (no parameters); throws HistoricalStoreError on failure.
    void exec(const char* sql) const;

private:
    sqlite3* handle_;
};

// An SQLite or store failure; what() is SQLite's own message ("database is locked").
class HistoricalStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The texts of one column over many rows, packed into a few large blocks: one allocation per
// block rather than one per row, so that a read of a million rows is not spent in the allocator
// and in first touches of fresh pages. Views stay valid while the object lives; moves keep them.
class PackedTexts {
public:
    PackedTexts() = default;
    PackedTexts(PackedTexts&&) noexcept = default;
    PackedTexts& operator=(PackedTexts&&) noexcept = default;

    void append(std::string_view text);
    std::size_t size() const { return views_.size(); }
    bool empty() const { return views_.empty(); }
    std::string_view operator[](std::size_t index) const { return views_[index]; }
    auto begin() const { return views_.begin(); }
    auto end() const { return views_.end(); }

private:
    struct FreeBlock {
        void operator()(char* block) const;
    };
    std::vector<std::unique_ptr<char[], FreeBlock>> blocks_;
    std::size_t used_ = 0;
    std::size_t capacity_ = 0;
    std::vector<std::string_view> views_;
};

// The 27 column values of historical_trades, by column name in column order.
using HistoricalTradeRow = nlohmann::ordered_json;
// The 15 column values of historical_market_conditions, by column name in column order.
using HistoricalConditionRow = nlohmann::ordered_json;

class HistoricalMarketPerformanceStore {
public:
    using Json = nlohmann::ordered_json;

    // `path` is taken unchanged; without it the file is historical_analytics_path(storage_root).
    explicit HistoricalMarketPerformanceStore(
        const std::optional<std::filesystem::path>& path = std::nullopt,
        const std::optional<std::filesystem::path>& storage_root = std::nullopt);

    std::filesystem::path path;

    // Upserts the trade of a journal record with an outcome of "win", "draw" or "loss" and a trade
    // key, and its session row, in one transaction. False for a refused record (no warning) and
    // for a failed write (one warning).
    bool persist_completed_trade(const Json& record) const;
    // Upserts one row per stability snapshot of `history` (a list) that has a numeric timestamp,
    // all in one transaction. False for an empty session id (no warning) or a failed write (one
    // warning); true without touching the file when no row results.
    bool persist_session_conditions(const Json& session_id, const Json& history) const;

    // The stored journal records matching `filters` (a map, or nothing), by recorded_at then
    // trade_key. Throws std::invalid_argument for a non-empty `filters` that is not a map.
    Json read_trades(const Json& filters = nullptr) const;
    // The stored snapshots of one session, by session timestamp.
    Json read_session_conditions(const Json& session_id) const;
    // HistoricalPerformanceReport over the matching records. Argument errors (filters not a map,
    // a min_sample_size that is no integer) and analyzer failures reach the caller.
    Json build_report(const Json& filters = nullptr, const Json& min_sample_size = 20) const;

    // Opens a connection to `path`: read-write (creating folders and file, WAL, synchronous
    // NORMAL, 50 ms busy timeout) or read-only by URI (never creating anything). Throws.
    HistoricalStoreConnection _connection(bool read_only = false) const;
    HistoricalStoreConnection _managed_connection(bool read_only = false) const {
        return _connection(read_only);
    }
    static void _ensure_schema(const HistoricalStoreConnection& connection);
    static void _upsert_session(const HistoricalStoreConnection& connection,
                                const HistoricalTradeRow& row);

    // The record_json texts of the matching rows, in read order (the SQL part of read_trades).
    PackedTexts _read_trade_texts(const Json& filters) const;
};

// analyze_historical_market_performance: the report of a store for `storage_root`.
nlohmann::ordered_json analyze_historical_market_performance(
    const nlohmann::ordered_json& filters = nullptr, const nlohmann::ordered_json& min_sample_size = 20,
    const std::optional<std::filesystem::path>& storage_root = std::nullopt);

// The writers of a store for `storage_root`; what the journal bridge and session finalisation call.
bool persist_historical_completed_trade(
    const nlohmann::ordered_json& record,
    const std::optional<std::filesystem::path>& storage_root = std::nullopt);
bool persist_historical_session_conditions(
    const nlohmann::ordered_json& session_id, const nlohmann::ordered_json& history,
    const std::optional<std::filesystem::path>& storage_root = std::nullopt);

// The store's own helpers, in a namespace of their own: other units have helpers of these names.
namespace marketarchive {

// Row builders and value rules; pure, never throwing unless said.
// Python's float() of a record value: numbers, booleans and numeric text; nothing otherwise.
std::optional<double> _number(const nlohmann::ordered_json& value);
// The first 10 characters of the value's text form; nothing for an empty value.
std::optional<std::string> _iso_date(const nlohmann::ordered_json& value);
std::string _stability_range(std::optional<double> score);
std::string _volatility_range(std::optional<double> value);
std::optional<double> _realized_profit(const nlohmann::ordered_json& record);
// trade_id, else "session:cycle"; nothing when the record has neither.
std::optional<std::string> _trade_key(const nlohmann::ordered_json& record);
// Throws std::invalid_argument when the record cannot be written as JSON.
HistoricalTradeRow _trade_row(const nlohmann::ordered_json& record, const std::string& trade_key);
// Nothing when the entry's timestamp is no number.
std::optional<HistoricalConditionRow> _condition_row(const nlohmann::ordered_json& session_id,
                                                     const nlohmann::ordered_json& entry);

// Report helpers; pure.
struct FilterClause {
    std::vector<std::string> conditions;
    std::vector<nlohmann::ordered_json> parameters;
};
// Throws std::invalid_argument for a non-empty value that is not a map.
FilterClause _filter_clause(const nlohmann::ordered_json& filters);
// The full read statement for a clause: fixed texts only.
std::string _trades_statement(const FilterClause& clause);
nlohmann::ordered_json _dimension_value(const nlohmann::ordered_json& record, std::string_view field);
std::pair<std::string, std::string> _record_sort_key(const nlohmann::ordered_json& record);
nlohmann::ordered_json _group_records(const std::vector<const nlohmann::ordered_json*>& records,
                                      std::string_view field, std::int64_t min_sample_size);
nlohmann::ordered_json _group_summary(const nlohmann::ordered_json& analysis, std::size_t sample_size,
                                      std::int64_t min_sample_size);
nlohmann::ordered_json _losing_streaks_by_condition(
    const std::vector<const nlohmann::ordered_json*>& records, std::int64_t min_sample_size);

}  // namespace marketarchive
}  // namespace varnix
