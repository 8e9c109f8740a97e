/*
 * Runs the end-of-session report in two stages, split by the once-mark. The first analyses the
 * journal, takes and stores the stability history, then builds and formats the report; a failure
 * there leaves the mark unset, so a later call can try again. The second prints the lines and logs
 * the event; an exception there is only warned about, because part of the report may already be on
 * the console.
 */
#include "analysis/daybrief/session_report_step.hpp"

#include <cstdio>
#include <exception>

#include "analysis/daybrief/market_session_report.hpp"
#include "analysis/daybrief/report_fields.hpp"
#include "analysis/marketgauge/market_performance_analyzer.hpp"

namespace varnix {

using Json = nlohmann::ordered_json;

namespace {

void warn(const MarketReportStepSeams& seams, const std::string& text) {
    if (seams.log_warning) {
        seams.log_warning(text);
    } else {
        std::fprintf(stderr, "daybrief WARNING: %s\n", text.c_str());
    }
}

// Puts the error in by plain text replacement, so percent signs inside it are harmless. The
// warning constant must keep its "%s": without it, find returns npos and replace throws
// std::out_of_range.
std::string failure_text(const std::string& error) {
    std::string text = MARKET_REPORT_FAILURE_WARNING;
    return text.replace(text.find("%s"), 2, error);
}

// Flattens the event: the two relationship tables move up beside the two whole sections, and an
// absent part becomes an empty object.
Json report_event_data(const Json& report) {
    const Json& relationship = daybrief::section(report, "market_performance_relationship");
    Json data = Json::object();
    data["market_conditions"] = daybrief::field_or(report, "market_conditions", Json::object());
    data["trading_performance"] = daybrief::field_or(report, "trading_performance", Json::object());
    data["condition_band_performance"] =
        daybrief::field_or(relationship, "condition_band_performance", Json::object());
    data["net_gain_loss_by_stability_range"] =
        daybrief::field_or(relationship, "net_gain_loss_by_stability_range", Json::object());
    return data;
}

}  // namespace

std::optional<Json> print_market_stability_performance_report(const std::optional<std::string>& trade_session_id,
                                                              bool& report_printed,
                                                              const MarketReportStepSeams& seams) {
    if (report_printed || !trade_session_id || trade_session_id->empty()) {
        return std::nullopt;
    }
    Json report;
    std::vector<std::string> lines;
    try {
        // Record by record: the session's records together run to hundreds of megabytes as values.
        const Json analysis = MarketConditionPerformanceAnalyzer().analyze_record_stream(seams.read_session_journal_records);
        const Json history = seams.get_market_stability_history();
        // The result is ignored, so a skipped write does not stop the report. Storing comes before
        // building, so the conditions are handed over even if the report then fails.
        seams.persist_historical_session_conditions(*trade_session_id, history);
        report = build_market_stability_performance_report(history, analysis);
        // Formatted before the mark, so a report that cannot be shown is not counted as shown.
        lines = format_market_stability_performance_report(report);
    } catch (const std::exception& error) {
        warn(seams, failure_text(error.what()));
        return std::nullopt;
    } catch (...) {
        warn(seams, failure_text("unknown error"));
        return std::nullopt;
    }
    report_printed = true;
    try {
        for (const auto& line : lines) {
            seams.console_session_status(line);
        }
        // Reached only after the console has taken every line.
        seams.log_trade_session_event(MARKET_REPORT_EVENT, "trade_stop", report_event_data(report));
    } catch (const std::exception& error) {
        // Shown in part: the mark stays, so the session's finalisation does not print it twice.
        warn(seams, failure_text(error.what()));
    }
    return report;
}

}  // namespace varnix
