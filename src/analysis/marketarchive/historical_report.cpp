// The read side of the historical store: filtered reads of stored trades, a session's stored
// conditions, and the historical report with its breakdowns.
#include <algorithm>
#include <map>

#include "analysis/marketarchive/store_internals.hpp"
#include "analysis/marketgauge/market_performance_analyzer.hpp"
#include "foundation/json_line.hpp"
#include "foundation/record_fields.hpp"
#include "foundation/values.hpp"

namespace varnix {

using Json = nlohmann::ordered_json;
using marketarchive::guarded;
using marketarchive::Statement;
using marketarchive::text_of;
using marketarchive::warn_line;

namespace {

// Filter name -> fixed condition text; nothing from outside ever enters a statement.
struct FilterColumn {
    const char* name;
    // Holds exactly one placeholder, because one parameter is pushed for each condition used.
    const char* condition;
    // Set for the date bounds, whose values are turned into text before binding; the others are
    // bound with the JSON type they came with.
    bool as_text;
};
// The order here fixes the order of conditions and parameters. Filter names missing from this
// table are ignored, and both date bounds are inclusive.
constexpr FilterColumn kFilterColumns[] = {
    {"session_id", "trade_session_id = ?", false},
    {"asset", "asset = ?", false},
    {"trading_style", "trading_style = ?", false},
    {"trade_time", "trade_time = ?", false},
    {"stability_range", "stability_range = ?", false},
    {"volatility_range", "volatility_range = ?", false},
    {"bot_plan", "bot_plan = ?", false},
    {"bot_type", "bot_type = ?", false},
    {"date_from", "trade_date >= ?", true},
    {"date_to", "trade_date <= ?", true},
};

// Report key, then the dimension handed to _dimension_value. A new dimension needs a record field
// of the same name or a branch of its own there.
constexpr const char* kBreakdowns[][2] = {
    {"by_session", "trade_session_id"}, {"by_asset", "asset"},
    {"by_trading_style", "trading_style"}, {"by_trade_time", "trade_time"},
    {"by_date", "trade_date"}, {"by_stability_range", "stability_range"},
    {"by_volatility_range", "volatility_range"}, {"by_bot_plan", "bot_plan"},
    {"by_bot_type", "bot_type"},
};

constexpr const char* kInterpretationSafeguard =
    "All breakdowns and correlations are descriptive. Differences between groups do not prove that "
    "market conditions caused a result. Sample sizes are included for reliability context.";

// The decoded maps of the texts; anything else is dropped without a word.
Json decode_records(const PackedTexts& texts) {
    // The result can be shorter than the input, so later counts are of decoded records and not of
    // stored rows.
    Json records = Json::array();
    for (const std::string_view text : texts) {
        try {
            Json value = parse_json_lenient(text);
            if (value.is_object()) {
                records.push_back(std::move(value));
            }
        } catch (const JsonParseError&) {
        }
    }
    return records;
}

// The text column of every row of a statement; rows whose column is not text are left out.
PackedTexts column_texts(Statement& statement) {
    PackedTexts texts;
    while (statement.step()) {
        // The type has to be read before the text call, since SQLite may convert the value there
        // and the type would then mean nothing.
        if (sqlite3_column_type(statement.get(), 0) != SQLITE_TEXT) {
            continue;
        }
        // This pointer holds only until the next step, so the bytes are handed over within the
        // same pass. The length is asked for after the text, which makes it the length of the
        // UTF-8 form.
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
        texts.append({data, static_cast<std::size_t>(sqlite3_column_bytes(statement.get(), 0))});
    }
    return texts;
}

std::string sample_status(std::int64_t count, std::int64_t minimum) {
    return count >= minimum ? "sufficient" : "limited";
}

Json value_or(const Json& map, const char* key, Json fallback) {
    if (map.is_object()) {
        if (const auto it = map.find(key); it != map.end()) {
            return *it;
        }
    }
    return fallback;
}

}  // namespace

namespace marketarchive {

// Filters that are not truthy give an empty clause, which selects every stored trade; a truthy
// value that is no map throws.
FilterClause _filter_clause(const Json& filters) {
    FilterClause clause;
    if (!truthy(filters)) {
        return clause;
    }
    if (!filters.is_object()) {
        throw std::invalid_argument("historical trade filters must be a map");
    }
    for (const FilterColumn& column : kFilterColumns) {
        const Json& value = record_field(filters, column.name);
        if (value.is_null()) {
            continue;
        }
        // Condition and parameter are added together, so the parameter at index i belongs to the
        // placeholder at position i + 1.
        clause.conditions.emplace_back(column.condition);
        clause.parameters.push_back(column.as_text ? Json(text_of(value)) : value);
    }
    return clause;
}

// With asset and date_from set, the result ends in "WHERE asset = ? AND trade_date >= ? ORDER BY
// recorded_at, trade_key". The key gives rows recorded at the same time a fixed order.
std::string _trades_statement(const FilterClause& clause) {
    std::string sql = "SELECT record_json FROM historical_trades";
    for (std::size_t i = 0; i < clause.conditions.size(); ++i) {
        sql += (i == 0 ? " WHERE " : " AND ") + clause.conditions[i];
    }
    return sql + " ORDER BY recorded_at, trade_key";
}

}  // namespace marketarchive

using namespace marketarchive;

PackedTexts HistoricalMarketPerformanceStore::_read_trade_texts(const Json& filters) const {
    // Built outside the guarded block, so a filter of the wrong kind throws to the caller, while a
    // failure reported by guarded() becomes a warning and an empty result.
    const FilterClause clause = _filter_clause(filters);
    const std::string sql = _trades_statement(clause);
    PackedTexts texts;
    const auto failure = guarded([&] {
        // Declared before the statement and so destroyed after it; both are gone when the block
        // ends.
        const HistoricalStoreConnection connection = _managed_connection(true);
        Statement statement(connection.get(), sql);
        for (std::size_t i = 0; i < clause.parameters.size(); ++i) {
            // SQLite numbers its parameters from 1.
            statement.bind(static_cast<int>(i + 1), clause.parameters[i]);
        }
        // Assigned only once the whole read is through, so a failure halfway leaves no partial
        // list.
        texts = column_texts(statement);
    });
    if (failure) {
        warn_line("Historical analytics read unavailable: " + *failure);
        return {};
    }
    return texts;
}

Json HistoricalMarketPerformanceStore::read_trades(const Json& filters) const {
    // Decoding runs after the lock is gone, so a big read holds up writers only for its query.
    return decode_records(_read_trade_texts(filters));
}

Json HistoricalMarketPerformanceStore::read_session_conditions(const Json& session_id) const {
    // Without a session id the answer is an empty array and the database is not opened.
    if (!truthy(session_id)) {
        return Json::array();
    }
    PackedTexts texts;
    const auto failure = guarded([&] {
        const HistoricalStoreConnection connection = _managed_connection(true);
        Statement statement(connection.get(),
                            "SELECT raw_json FROM historical_market_conditions WHERE trade_session_id = ? "
                            "ORDER BY session_timestamp");
        statement.bind(1, Json(text_of(session_id)));
        texts = column_texts(statement);
    });
    if (failure) {
        warn_line("Historical market-condition read unavailable: " + *failure);
        return Json::array();
    }
    return decode_records(texts);
}

namespace marketarchive {

// Gives the value a record is grouped by. The two ranges are worked out from the pre-entry scores,
// and the date comes from the placing time or, if that is not truthy, from the timestamp. A date
// that cannot be read gives null, which the grouping files under "Unknown".
Json _dimension_value(const Json& record, std::string_view dimension) {
    if (dimension == "trade_time") {
        return truthy(record_field(record, "trade_time")) ? record_field(record, "trade_time") : record_field(record, "time_period");
    }
    if (dimension == "trade_date") {
        const Json& placed = record_field(record, "trade_placed_recorded_at");
        const auto date = _iso_date(truthy(placed) ? placed : record_field(record, "timestamp"));
        return date ? Json(*date) : Json();
    }
    if (dimension == "stability_range") {
        return _stability_range(_number(record_field(record, "pre_entry_stability_score")));
    }
    if (dimension == "volatility_range") {
        return _volatility_range(_number(record_field(record, "pre_entry_volatility")));
    }
    return record_field(record, dimension);
}

// Takes the first truthy field of each pair, time before identity. Both are compared as text, so a
// cycle index of "10" sorts before "9", and a record without a time sorts ahead of those that have
// one.
std::pair<std::string, std::string> _record_sort_key(const Json& record) {
    std::string time;
    for (const char* key : {"trade_placed_recorded_at", "timestamp"}) {
        if (truthy(record_field(record, key))) {
            time = text_of(record_field(record, key));
            break;
        }
    }
    std::string identity;
    for (const char* key : {"trade_id", "cycle_index"}) {
        if (truthy(record_field(record, key))) {
            identity = text_of(record_field(record, key));
            break;
        }
    }
    return {time, identity};
}

Json _group_summary(const Json& analysis, std::size_t sample_size, std::int64_t min_sample_size) {
    const Json& overall = record_field(analysis, "overall_performance");
    Json summary = Json::object();
    summary["sample_size"] = sample_size;
    summary["sample_size_status"] = sample_status(static_cast<std::int64_t>(sample_size), min_sample_size);
    summary["minimum_recommended_sample_size"] = min_sample_size;
    for (const char* key : {"wins", "losses", "draws"}) {
        // A missing count becomes 0, whereas the rates and averages below become null, which keeps
        // "no figure" apart from a real zero.
        summary[key] = value_or(analysis, key, 0);
    }
    for (const char* key : {"win_rate", "loss_rate", "net_gain_loss", "average_realized_profit",
                            "average_stability_score", "average_volatility"}) {
        summary[key] = value_or(overall, key, nullptr);
    }
    summary["martingale_recovery"] = value_or(analysis, "overall_martingale_recovery", Json::object());
    return summary;
}

Json _group_records(const std::vector<const Json*>& records, std::string_view dimension,
                    std::int64_t min_sample_size) {
    // Keys are text and the map sorts them as such, so "120" comes before "60". The ordered result
    // keeps this order in the report.
    std::map<std::string, Json> groups;
    for (const Json* record : records) {
        const Json value = _dimension_value(*record, dimension);
        // Null and empty text share one group, which a record holding the literal word "Unknown"
        // would join as well.
        const bool unknown = value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
        Json& group = groups[unknown ? std::string("Unknown") : text_of(value)];
        if (group.is_null()) {
            group = Json::array();
        }
        // Copies the record, since the analyzer is handed each group as one JSON array. The copies
        // last only for the dimension being worked on.
        group.push_back(*record);
    }
    const MarketConditionPerformanceAnalyzer analyzer;
    Json result = Json::object();
    for (const auto& [key, group] : groups) {
        result[key] = _group_summary(analyzer.analyze_records(group), group.size(), min_sample_size);
    }
    return result;
}

// Counts runs of losses that share a stability range. For a session of loss in A, loss in A, loss
// in B, win, loss in A, range A gets 2 starts, 3 positions and a longest run of 2, and range B
// gets 1 of each.
Json _losing_streaks_by_condition(const std::vector<const Json*>& records, std::int64_t min_sample_size) {
    std::map<std::string, std::vector<const Json*>> sessions;
    for (const Json* record : records) {
        const Json& session = record_field(*record, "trade_session_id");
        // Sessions are kept apart so that no run carries over from one to the next. Records
        // without a session id are treated as one session together.
        sessions[truthy(session) ? text_of(session) : std::string("unidentified")].push_back(record);
    }
    struct Counts {
        std::int64_t streak_starts = 0;
        std::int64_t loss_positions = 0;
        std::int64_t longest_streak = 0;
    };
    std::map<std::string, Counts> counts;
    for (auto& [name, session] : sessions) {
        std::vector<std::pair<std::pair<std::string, std::string>, const Json*>> ordered;
        for (const Json* record : session) {
            ordered.emplace_back(_record_sort_key(*record), record);
        }
        // Records with equal keys stay in the order they were passed in, so the runs come out the
        // same each time.
        std::stable_sort(ordered.begin(), ordered.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::int64_t length = 0;
        std::optional<std::string> current;
        for (const auto& [key, record] : ordered) {
            // Anything but "loss" ends the run, a draw or a missing outcome included.
            if (record_field(*record, "outcome") != "loss") {
                length = 0;
                current.reset();
                continue;
            }
            const std::string label = _stability_range(_number(record_field(*record, "pre_entry_stability_score")));
            // An empty optional equals no label, so the first loss after a reset starts again at
            // 1, as does a loss in another range.
            length = current == label ? length + 1 : 1;
            current = label;
            Counts& count = counts[label];
            count.loss_positions += 1;
            // Adds 1 only where a run begins, since the length is 1 at no other position.
            count.streak_starts += length == 1;
            count.longest_streak = std::max(count.longest_streak, length);
        }
    }
    Json result = Json::object();
    for (const auto& [label, count] : counts) {
        Json entry = Json::object();
        entry["streak_starts"] = count.streak_starts;
        entry["loss_positions"] = count.loss_positions;
        entry["longest_streak"] = count.longest_streak;
        // The sample is the number of losses in this range, not of all trades in it. A range
        // without a loss has no entry at all.
        entry["sample_size"] = count.loss_positions;
        entry["sample_size_status"] = sample_status(count.loss_positions, min_sample_size);
        result[label] = std::move(entry);
    }
    return result;
}

}  // namespace marketarchive

Json HistoricalMarketPerformanceStore::build_report(const Json& filters, const Json& min_sample_size) const {
    // The filters are checked by this read, so a bad filter map is reported before a bad minimum.
    const Json records = read_trades(filters);
    const auto minimum = to_int(min_sample_size);
    if (!minimum) {
        throw std::invalid_argument("min_sample_size must be an integer: " + text_of(min_sample_size));
    }
    // Zero and negative minimums are raised to 1, so the report shows the value used and not the
    // one passed in.
    const std::int64_t min_size = std::max<std::int64_t>(1, *minimum);
    // These pointers go into records, which therefore has to stay in place and unchanged until the
    // last grouping is done.
    std::vector<const Json*> refs;
    for (const Json& record : records) {
        refs.push_back(&record);
    }
    Json breakdowns = Json::object();
    for (const auto& [key, dimension] : kBreakdowns) {
        breakdowns[key] = _group_records(refs, dimension, min_size);
    }
    Json report = Json::object();
    report["schema_version"] = 1;
    report["analysis_scope"] = "historical_completed_trades_pre_entry_market_conditions";
    // Echoes the map as it was passed in, including names that had no effect on the query.
    report["filters"] = filters.is_object() ? filters : Json::object();
    report["minimum_recommended_sample_size"] = min_size;
    // A failed read arrives here as an empty array, so the report then shows 0 observations and
    // only the logged warning tells the difference.
    report["total_observations"] = records.size();
    report["overall"] = MarketConditionPerformanceAnalyzer().analyze_records(records);
    report["breakdowns"] = std::move(breakdowns);
    report["losing_streaks_by_market_condition"] = _losing_streaks_by_condition(refs, min_size);
    report["interpretation_safeguard"] = kInterpretationSafeguard;
    return report;
}

// The store lives only for this call; the report is returned by value and does not depend on it.
Json analyze_historical_market_performance(const Json& filters, const Json& min_sample_size,
                                           const std::optional<std::filesystem::path>& storage_root) {
    return HistoricalMarketPerformanceStore(std::nullopt, storage_root).build_report(filters, min_sample_size);
}

}  // namespace varnix
