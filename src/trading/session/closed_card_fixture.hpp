// Test and benchmark fixture: a one-minute call of 1.00 at 92 % and its expanded Closed card, read
// with a broker clock that runs 30 s behind the local clock; and a card's attribution as a record.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "trading/session/closed_card_matching.hpp"

namespace varnix::testing_support {

// Page clock 12:00:00 seen at local 12:00:30, so a card time T stands for local T + 30 s.
inline nlohmann::ordered_json sample_clock_relationship() {
    return establish_broker_local_clock_relationship("12:00:00", "2026-03-02T12:00:30+00:00");
}

// A local time of the sample day, "12:00:13" -> 2026-03-02T12:00:13+00:00.
inline std::string sample_local_time(const char* clock) { return std::string("2026-03-02T") + clock + "+00:00"; }

// The order: submitted at local 12:00:13, expiring at 12:01:13.
inline nlohmann::ordered_json sample_closed_card_expectation() {
    return {{"asset", "EUR/USD"},
            {"direction", "call"},
            {"stake", 1.0},
            {"payout_percentage", 0.92},
            {"expiry", "00:01:00"},
            {"timeframe", 60.0},
            {"timeframe_seconds", 60.0},
            {"submission_recorded_at", sample_local_time("12:00:13")},
            {"expected_expiry_recorded_at", sample_local_time("12:01:13")}};
}

// Its card: opened 0.5 s and closed 2.5 s after the recorded times, a win; no order number.
inline nlohmann::ordered_json sample_closed_card() {
    return {{"tab", "closed"},
            {"expanded", true},
            {"card_present", true},
            {"asset", "EUR/USD"},
            {"payout_percent", "+92%"},
            {"stake", "$1"},
            {"displayed_payout", "$1.92"},
            {"displayed_profit", "$0.92"},
            {"direction", "Call"},
            {"open_time", "11:59:43.5"},
            {"closing_time", "12:00:45.5"},
            {"timeframe", "00:01:00"},
            {"detail_text", "Forecast Call Open time: 11:59:43.5 Closing time: 12:00:45.5 00:01:00 Order: -"},
            {"broker_local_clock_relationship", sample_clock_relationship()}};
}

// The attribution of an expanded Closed card to the order's expectation, as its record.
inline nlohmann::ordered_json match_card(const nlohmann::ordered_json& expectation, const nlohmann::ordered_json& card,
                                         const nlohmann::ordered_json& previous = nullptr,
                                         const nlohmann::ordered_json& tolerance = 0.02) {
    return match_expanded_closed_trade_card(expectation, card, previous, tolerance).as_dict();
}

}  // namespace varnix::testing_support
