// The end-of-session report step: read the session's journal records, analyse them, take the
// stability history, store the session's conditions, build the report, print its lines on the
// session console and log "market_stability_performance_session_report".
//
// The trading session's finalisation runs it once per trade session, after the "session_ended"
// record and before Session Run records the session; it reaches the window, the journal, the
// stability monitor, the historical store and the operational log only through the seams below, so
// this unit never depends on the window's type.
//
// Runs on the thread that finalises the session. Never throws: a failure before the report is
// shown logs one warning, prints nothing, writes no event and leaves the once-mark unset, so
// finalisation goes on.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "analysis/marketgauge/market_performance_analyzer.hpp"

namespace varnix {

inline constexpr const char* MARKET_REPORT_EVENT = "market_stability_performance_session_report";
inline constexpr const char* MARKET_REPORT_FAILURE_WARNING =
    "Could not build market stability/performance session report: %s";

struct MarketReportStepSeams {
    // Hands the session's journal records, in journal order, to the visitor one at a time.
    RecordReader read_session_journal_records;
    // get_market_stability_history: the stability monitor's private copy, oldest first.
    std::function<nlohmann::ordered_json()> get_market_stability_history;
    // persist_historical_session_conditions(session id, history): false when the store skipped it.
    std::function<bool(const std::string&, const nlohmann::ordered_json&)> persist_historical_session_conditions;
    // console_session_status: one session-console status line.
    std::function<void(const std::string&)> console_session_status;
    // log_trade_session_event(event type, phase, data) of the window.
    std::function<void(std::string_view, std::string_view, const nlohmann::ordered_json&)> log_trade_session_event;
    // The process log's warning line; standard error when empty.
    std::function<void(const std::string&)> log_warning;
};

// `report_printed` is the session's once-mark (`_market_stability_performance_report_printed`),
// set when the report is shown. Returns the report, or nothing when it was already printed, there
// is no trade session id, or a step failed.
std::optional<nlohmann::ordered_json> print_market_stability_performance_report(
    const std::optional<std::string>& trade_session_id, bool& report_printed, const MarketReportStepSeams& seams);

}  // namespace varnix
