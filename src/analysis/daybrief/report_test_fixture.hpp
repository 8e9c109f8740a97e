// The session used by the report's tests: three stability snapshots and three completed trades.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace varnix::daybrief_test {

using json = nlohmann::ordered_json;

// Score, class and volatility are taken as json and not as fixed types, so a test can pass text,
// null or an array to try the report's conversions. A null volatility stays in the record as a
// present null key.
inline json snapshot(double timestamp, const std::string& recorded_at, json score, json classification,
                     json volatility) {
    return {{"score", std::move(score)},
            {"classification", std::move(classification)},
            {"timestamp", timestamp},
            {"recorded_at", recorded_at},
            {"window_started_at", timestamp - 5.0},
            {"measurements", {{"short_term_volatility", std::move(volatility)}, {"choppiness", 0.1}}}};
}

// E1, E2, E3: Stable, Stable, then an unstable entry without volatility.
inline json three_entry_history() {
    // The gaps of 10 and 30 seconds differ on purpose of the checks: time booked to the wrong
    // entry changes the expected distribution. Ascending times let the shuffling test use this as
    // its sorted reference.
    return json::array({snapshot(10.0, "2026-10-06T09:00:10+00:00", 80.0, "Stable", 0.0004),
                        snapshot(20.0, "2026-10-06T09:00:20+00:00", 75.0, "Stable", 0.0006),
                        snapshot(50.0, "2026-10-06T09:00:50+00:00", 40.0, "Unstable", nullptr)});
}

// The index supplies the last digit of the seconds in the timestamp, so it must stay between 0 and
// 9 to give a valid time. It also makes the trade id, such as "s1-t1".
inline json trade_record(const std::string& session, int index, const std::string& outcome, double profit,
                         double score, const std::string& classification, json volatility, int step) {
    return {{"journal_event", "cycle_completed"},
            {"trade_session_id", session},
            {"cycle_index", index},
            {"trade_id", session + "-t" + std::to_string(index)},
            {"timestamp", "2026-10-06T09:01:0" + std::to_string(index) + "+00:00"},
            {"outcome", outcome},
            {"realized_trade_profit", profit},
            {"pre_entry_stability_score", score},
            {"pre_entry_stability_classification", classification},
            {"pre_entry_volatility", std::move(volatility)},
            {"martingale_step", step}};
}

// A win of 9.2 at 72.5 "Stable", then losses of -10.0 at 40 and -20.0 at 45 "Unstable".
inline json three_trade_records(const std::string& session = "s1") {
    // The last trade is the only one above martingale step 0 and the only one without volatility.
    return json::array({trade_record(session, 1, "win", 9.2, 72.5, "Stable", 0.0004, 0),
                        trade_record(session, 2, "loss", -10.0, 40.0, "Unstable", 0.003, 0),
                        trade_record(session, 3, "loss", -20.0, 45.0, "Unstable", nullptr, 1)});
}

}  // namespace varnix::daybrief_test
