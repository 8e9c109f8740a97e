// The rows of the historical store, built from journal records and stability snapshots.
#include <cmath>
#include <cstdio>

#include "analysis/marketarchive/historical_store.hpp"
#include "analysis/marketarchive/store_internals.hpp"
#include "analysis/marketgauge/market_performance_analyzer.hpp"
#include "foundation/json_line.hpp"
#include "foundation/record_fields.hpp"
#include "foundation/values.hpp"

namespace varnix {

using Json = nlohmann::ordered_json;

namespace marketarchive {
// Declared ahead of its definition because number_of, in the unnamed namespace below, already
// calls it.
std::optional<double> _number(const Json& value);
}  // namespace marketarchive
using marketarchive::_number;
using marketarchive::text_of;

namespace {

// A missing number becomes JSON null, so a column can tell "not known" from a real 0.
Json optional_json(const std::optional<double>& value) { return value ? Json(*value) : Json(); }

Json number_of(const Json& record, const char* key) { return optional_json(_number(record_field(record, key))); }

// The first non-empty of the fields, else the last one as stored.
Json first_set(const Json& record, std::initializer_list<const char*> keys) {
    // Stays null only for an empty list, so callers must pass at least one key.
    const char* last = nullptr;
    for (const char* key : keys) {
        last = key;
        if (truthy(record_field(record, key))) {
            return record_field(record, key);
        }
    }
    // The last field may itself be empty or missing. With no time field at all, for example,
    // recorded_at comes out null.
    return record_field(record, last);
}

// A fixed-point timestamp with nine decimals, as Python's "%.9f" writes it.
std::string nine_decimals(double value) {
    // Spelled out by hand because the C library may print a sign or other extra characters for
    // NaN, which would alter the condition key.
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value > 0 ? "inf" : "-inf";
    }
    // The largest double has 309 digits before the point. With a sign, the point, nine decimals
    // and the terminator that makes 321 bytes, so nothing is cut off.
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%.9f", value);
    return buffer;
}

}  // namespace

namespace marketarchive {

std::optional<double> _number(const Json& value) { return to_float(value); }

// Cuts the text without checking that it is a date: a full timestamp gives its day, and a shorter
// text such as "2026" is kept whole.
std::optional<std::string> _iso_date(const Json& value) {
    if (!truthy(value)) {
        return std::nullopt;
    }
    return text_of(value).substr(0, 10);
}

// The labels come from the performance analyzer, so stored rows and that analyzer use the same
// ranges.
std::string _stability_range(std::optional<double> score) {
    return score ? MarketConditionPerformanceAnalyzer::_stability_range(Json(*score)) : "Unknown";
}

// The tests must stay in ascending order, as each relies on the earlier ones having failed. A
// bound belongs to the range above it: 0.0005 is Moderate, not Low. A negative value ends up in
// the lowest range.
std::string _volatility_range(std::optional<double> value) {
    if (!value) return "Unknown";
    if (*value < 0.0001) return "<0.0001 Very Low";
    if (*value < 0.0005) return "0.0001-0.000499 Low";
    if (*value < 0.002) return "0.0005-0.001999 Moderate";
    if (*value < 0.01) return "0.002-0.009999 High";
    return ">=0.01 Very High";
}

// Tries the sources in order: a recorded realized profit, payout minus stake, the lost stake, then
// a reported profit. With a payout of 19.2 and an amount of 10 the second source gives 9.2. With
// none of them usable the result is empty, not 0.
std::optional<double> _realized_profit(const Json& record) {
    if (const auto realized = _number(record_field(record, "realized_trade_profit"))) {
        return realized;
    }
    // A present key counts even when it holds null: the cycle's own payout is then not used.
    const auto payout = _number(record.contains("trade_result_payout") ? record_field(record, "trade_result_payout")
                                                                       : record_field(record, "payout"));
    const auto stake = _number(record_field(record, "amount"));
    // The payout includes the returned stake, so both numbers are needed. Rounding to cents
    // removes the binary remainder of the subtraction.
    if (payout && stake) {
        return python_round(*payout - *stake, 2);
    }
    // Reached only when payout or stake is missing. A loss of which just the stake is known costs
    // all of it: an amount of 5 gives -5.
    if (record_field(record, "outcome") == "loss" && stake) {
        return -*stake;
    }
    return _number(record.contains("trade_result_profit") ? record_field(record, "trade_result_profit")
                                                          : record_field(record, "profit"));
}

// Builds the row's key from the trade's own id, or else from session and cycle. An empty result
// means the record cannot be identified.
std::optional<std::string> _trade_key(const Json& record) {
    if (!record.is_object()) {
        return std::nullopt;
    }
    // An empty id such as "", 0, false or [] falls through to the session and cycle. A numeric id
    // is turned into text, 42 into "42".
    if (truthy(record_field(record, "trade_id"))) {
        return text_of(record_field(record, "trade_id"));
    }
    // A cycle index of 0 is a real cycle: only a missing one refuses the key.
    if (truthy(record_field(record, "trade_session_id")) && !record_field(record, "cycle_index").is_null()) {
        return text_of(record_field(record, "trade_session_id")) + ":" + text_of(record_field(record, "cycle_index"));
    }
    return std::nullopt;
}

// Builds the row with its columns in insertion order. The key is taken as given, so the caller
// must have obtained one first. Text fields are copied as stored, while numeric ones go through
// _number and become null when unreadable.
HistoricalTradeRow _trade_row(const Json& record, const std::string& trade_key) {
    const Json recorded_at = first_set(record, {"trade_placed_recorded_at", "trade_decision_recorded_at", "timestamp"});
    // Derived from the same value as recorded_at, so day and time in a row always come from one
    // source field.
    const auto trade_date = _iso_date(recorded_at);
    const auto stability_score = _number(record_field(record, "pre_entry_stability_score"));
    const auto volatility = _number(record_field(record, "pre_entry_volatility"));
    HistoricalTradeRow row = Json::object();
    row["trade_key"] = trade_key;
    row["trade_session_id"] = record_field(record, "trade_session_id");
    row["cycle_index"] = record_field(record, "cycle_index");
    row["recorded_at"] = recorded_at;
    row["trade_date"] = trade_date ? Json(*trade_date) : Json();
    for (const char* key : {"asset", "trading_style"}) {
        row[key] = record_field(record, key);
    }
    row["trade_time"] = first_set(record, {"trade_time", "time_period"});
    for (const char* key : {"time_period", "direction", "bot_plan", "bot_type", "app_version", "outcome"}) {
        row[key] = record_field(record, key);
    }
    row["amount"] = number_of(record, "amount");
    row["realized_profit"] = optional_json(_realized_profit(record));
    row["stability_score"] = optional_json(stability_score);
    row["stability_classification"] = record_field(record, "pre_entry_stability_classification");
    // Range and score come from the same parsed number, so they cannot disagree.
    row["stability_range"] = _stability_range(stability_score);
    row["volatility"] = optional_json(volatility);
    row["volatility_range"] = _volatility_range(volatility);
    row["direction_change_frequency"] = number_of(record, "pre_entry_direction_change_frequency");
    row["choppiness"] = number_of(record, "pre_entry_choppiness");
    row["directional_consistency"] = number_of(record, "pre_entry_directional_consistency");
    row["trend_strength"] = number_of(record, "pre_entry_trend_strength");
    // Passing through _number stores the step as a floating-point value, 1 as 1.0.
    row["martingale_step"] = optional_json(_number(placed_martingale_step(record)));
    // The read statements select only this column, so reports work on the whole record; the other
    // columns serve filtering and ordering.
    row["record_json"] = json_line(record);
    return row;
}

// Turns one stability snapshot of a session into a row. Without a readable timestamp there is no
// row, since the key is built from it.
std::optional<HistoricalConditionRow> _condition_row(const Json& session_id, const Json& entry) {
    const auto timestamp = _number(record_field(entry, "timestamp"));
    if (!timestamp) {
        return std::nullopt;
    }
    // A lasting empty object gives the reference below something to bind to without copying the
    // entry's measurements.
    static const Json no_measurements = Json::object();
    const Json& given = record_field(entry, "measurements");
    // Measurements that are missing or not an object lead to null columns, and the snapshot itself
    // is still kept.
    const Json& measurements = given.is_object() ? given : no_measurements;
    const std::string session = text_of(session_id);
    HistoricalConditionRow row = Json::object();
    // The fixed nine decimals give equal times equal text: 12.5 in session S1 becomes
    // "S1:12.500000000". Times that agree to nine decimals within a session share a key.
    row["condition_key"] = session + ":" + nine_decimals(*timestamp);
    row["trade_session_id"] = session;
    row["session_timestamp"] = *timestamp;
    row["recorded_at"] = record_field(entry, "recorded_at");
    row["asset"] = record_field(entry, "asset");
    row["stability_score"] = number_of(entry, "score");
    row["stability_classification"] = record_field(entry, "classification");
    // The one measurement whose column has another name; the six below keep theirs.
    row["volatility"] = number_of(measurements, "short_term_volatility");
    for (const char* key : {"direction_change_frequency", "choppiness", "price_movement_magnitude",
                            "price_movement_rate", "directional_consistency", "trend_strength"}) {
        row[key] = number_of(measurements, key);
    }
    // The entire entry is kept as text, including fields that have no column.
    row["raw_json"] = json_line(entry);
    return row;
}

}  // namespace marketarchive
}  // namespace varnix
