// Test helpers of the historical store: the three-trade session of the tests, a plain query on a
// store file through its own connection, and the warning lines a block writes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace varnix::testing_support {

using Json = nlohmann::ordered_json;

// A journal record of a completed trade of session "S1".
inline Json trade_record(const std::string& id, const std::string& asset, const std::string& style,
                         const std::string& time, const std::string& outcome, double amount, Json payout,
                         double score, const std::string& classification, Json volatility, int step,
                         const std::string& placed) {
    Json record = Json::object();
    record["journal_event"] = "cycle_completed";
    record["trade_id"] = id;
    record["trade_session_id"] = "S1";
    record["cycle_index"] = step;
    record["asset"] = asset;
    record["trading_style"] = style;
    record["trade_time"] = time;
    record["outcome"] = outcome;
    record["amount"] = amount;
    record["trade_result_payout"] = std::move(payout);
    record["pre_entry_stability_score"] = score;
    record["pre_entry_stability_classification"] = classification;
    if (!volatility.is_null()) {
        record["pre_entry_volatility"] = std::move(volatility);
    }
    record["martingale_step"] = step;
    record["trade_placed_recorded_at"] = placed;
    record["timestamp"] = placed;
    record["bot_plan"] = "Sova";
    record["bot_type"] = "demo";
    record["app_version"] = "0.1.0";
    return record;
}

inline Json trade_a() {
    return trade_record("a", "EURUSD_OTC", "Slide", "M1", "win", 10, 19.2, 72.5, "Stable", 0.0004, 0,
                        "2026-10-06T09:00:00+00:00");
}
inline Json trade_b() {
    return trade_record("b", "EURUSD_OTC", "Slide", "M1", "loss", 10, 0, 40, "Unstable", 0.003, 0,
                        "2026-10-06T09:05:00+00:00");
}
inline Json trade_c() {
    return trade_record("c", "GBPUSD", "Oscillate", "S30", "loss", 20, nullptr, 45, "Unstable", nullptr, 1,
                        "2026-10-06T09:10:00+00:00");
}

// Key order aside: stored records come back with their keys sorted.
inline nlohmann::json unordered(const Json& value) { return nlohmann::json::parse(value.dump()); }

// Every row of `sql` on the file, each column as its text ("NULL" for null).
inline std::vector<std::vector<std::string>> query(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    std::vector<std::vector<std::string>> rows;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db);
        sqlite3_close_v2(db);
        return rows;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    } else {
        int rc;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                const auto* text = sqlite3_column_text(statement, i);
                row.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
            }
            rows.push_back(std::move(row));
        }
        if (rc != SQLITE_DONE) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close_v2(db);
    return rows;
}

// The single value of a one-row, one-column query.
inline std::string query_value(const std::string& path, const std::string& sql) {
    const auto rows = query(path, sql);
    return rows.size() == 1 && rows[0].size() == 1 ? rows[0][0] : "<no single value>";
}

// The marketarchive warning lines written to standard error while `block` runs.
inline std::vector<std::string> warnings_of(const std::function<void()>& block) {
    ::testing::internal::CaptureStderr();
    block();
    const std::string text = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> lines;
    const std::string prefix = "marketarchive WARNING: ";
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
        start = end + 1;
    }
    return lines;
}

}  // namespace varnix::testing_support
