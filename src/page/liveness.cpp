/*
 * Turns a look at the broker page into a JSON snapshot of signals and judges liveness by comparing
 * two such snapshots. The free functions read and compare; the monitor adds hooks, waiting and the
 * final verdict. A cycle runs from its two given snapshots through a comparison and a view check,
 * and only an unchanged pair in the expected view leads to further snapshots, each compared with
 * the first one. Recovery works the same way against the stale snapshot, after the owner's
 * callback has run. Spans are measured from the captured_monotonic number stored in the snapshots.
 */
#include "page/liveness.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>

#include "foundation/app_errors.hpp"
#include "foundation/prescribed_pause.hpp"
#include "foundation/time_text.hpp"
#include "foundation/values.hpp"
#include "page/market_data.hpp"
#include "page/page_components.hpp"
#include "page/page_errors.hpp"
#include "page/selectors.hpp"
#include "page/trade_history.hpp"
#include "resources/page_scripts.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

// Fixes the order of reliable_signals in a snapshot. The names must match the keys built in
// capture_page_liveness_snapshot, because a name missing there would read as null and silently be
// left out.
constexpr const char* SIGNAL_ORDER[] = {"primary_value", "live_price", "latest_activity", "page_update_timestamp"};

std::string trimmed(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t\n\r\f\v");
    if (begin == std::string::npos)
        return "";
    const auto end = text.find_last_not_of(" \t\n\r\f\v");
    return text.substr(begin, end - begin + 1);
}

Json signals_of(const Json& snapshot) {
    if (snapshot.is_object()) {
        const auto it = snapshot.find("signals");
        if (it != snapshot.end() && it->is_object())
            return *it;
    }
    return Json::object();
}

std::optional<double> number_at(const Json& record, const char* key) {
    if (!record.is_object())
        return std::nullopt;
    const auto it = record.find(key);
    if (it == record.end() || !it->is_number())
        return std::nullopt;
    return it->get<double>();
}

Json opt_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

// Judges presence, not content: 0, false and an empty array all pass, so a price of 0 can still
// take part in a comparison.
bool is_usable_liveness_value(const Json& value) {
    if (value.is_null())
        return false;
    if (value.is_string())
        return !trimmed(value.get<std::string>()).empty();
    return true;
}

std::optional<std::string> liveness_fingerprint(const Json& value) {
    if (!is_usable_liveness_value(value))
        return std::nullopt;
    std::string text;
    try {
        // The plain json type keeps keys sorted; compact separators, non-ASCII escaped.
        text = nlohmann::json(value).dump(-1, ' ', true);
    } catch (const nlohmann::json::exception&) {
        // dump throws on text that is not valid UTF-8; such a value has no fingerprint rather than
        // ending the snapshot.
        return std::nullopt;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return std::nullopt;
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

namespace {

// The balance display's text and the chart program's record in one in-page call, the display read
// first as the separate reads do. Nothing when the display is not there or the call failed: the
// separate reads then wait for the display and word its failure as they always have.
const std::string& liveness_signals_program() {
    // Built once, on the first call, and reused. Each script body sits in a function of its own,
    // so its return ends only that part and its arguments are the ones given to apply: two for the
    // balance, one for the chart. The keys read from request must match those set in
    // read_liveness_signals_at_once.
    static const std::string program = std::string("const request = arguments[0] || {};\n"
                                                   "const balance = (function () {\n") +
                                       std::string(page_script("read_element_text.js")) +
                                       "\n}).apply(null, [request.balance_kind, request.balance_text]);\n"
                                       "const chart = (function () {\n" +
                                       page_script_with_selection("read_chart_quote_data.js") +
                                       "\n}).apply(null, [request.chart]);\n"
                                       "return {balance: balance, chart: chart};";
    return program;
}

struct LivenessSignals {
    std::string balance_text;
    std::optional<ChartQuoteData> chart;
};

// Returns nullopt for a failed call, and the caller then does both separate reads. Only the
// balance decides this: a missing chart still counts as a result, with the chart left empty.
std::optional<LivenessSignals> read_liveness_signals_at_once(BrowserSession& browser) {
    try {
        const Json request{{"balance_kind", selector_kind("balance_value")},
                           {"balance_text", selector("balance_value")},
                           {"chart", chart_quote_program_argument()}};
        Json result = client_component().execute(browser, liveness_signals_program(), request);
        if (!result.is_object()) return std::nullopt;
        const auto balance = result.find("balance");
        if (balance == result.end() || !balance->is_string()) return std::nullopt;
        LivenessSignals signals{balance->get<std::string>(), std::nullopt};
        if (const auto chart = result.find("chart"); chart != result.end())
            signals.chart = chart_quote_data_from_program_result(std::move(*chart));
        return signals;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

Json capture_page_liveness_snapshot(BrowserSession& browser, double history_timeout, bool include_history) {
    Json primary_value = nullptr;
    Json primary_error = nullptr;
    std::optional<ChartQuoteData> data;
    if (auto signals = read_liveness_signals_at_once(browser)) {
        // A blank display gives an empty text here, which is no read error but is unusable, so the
        // balance drops out of reliable_signals.
        primary_value = trimmed(signals->balance_text);
        data = std::move(signals->chart);
    } else {
        try {
            primary_value = trimmed(client_component().text(browser, "balance_value", 0.5));
        } catch (const BrowserAutomationError& error) {
            primary_error = page_detail::failure_type_name(error);
        } catch (const BrowserSessionError& error) {
            primary_error = page_detail::failure_type_name(error);
        }
        data = read_chart_quote_data(browser);
    }
    // An absent chart becomes an empty object, so that field() below gives null for each chart
    // value instead of needing a check at each use.
    const Json chart = data ? to_json(*data) : Json::object();
    auto field = [&](const char* key) { return chart.value(key, Json()); };

    Json latest_activity = nullptr;
    Json history_error = nullptr;
    if (include_history) {
        try {
            // A zero or negative timeout is raised to 0.05, so the row read still gets a short
            // time to succeed.
            const auto row = latest_trade_history_row(browser, std::max(0.05, history_timeout), false);
            // The three parts together stand for the latest row. Hashing them keeps the signal
            // short, and a change in one part gives a different fingerprint; an absent part counts
            // as null.
            const Json identity = {{"attributes", row.value("attributes", Json())},
                                   {"trade_details", row.value("trade_details", Json())},
                                   {"row_text", row.value("row_text", Json())}};
            latest_activity = opt_text(liveness_fingerprint(identity));
        } catch (const VarnixtartupError& error) {
            history_error = page_detail::failure_type_name(error);
        }
    }

    Json signals = {{"primary_value", primary_value},
                    {"live_price", field("chartPrice")},
                    {"latest_activity", latest_activity},
                    {"page_update_timestamp", field("brokerTime")}};
    Json reliable = Json::array();
    for (const char* name : SIGNAL_ORDER)
        if (is_usable_liveness_value(signals[name]))
            reliable.push_back(name);

    Json snapshot = Json::object();
    snapshot["captured_at"] = page_detail::local_iso_now();
    snapshot["captured_monotonic"] = monotonic_seconds();
    snapshot["signals"] = std::move(signals);
    snapshot["reliable_signals"] = std::move(reliable);
    snapshot["live_data"] = {{"price_text", field("priceText")},
                             {"chart_price", field("chartPrice")},
                             {"market_meter", field("marketMeter")},
                             {"broker_zone", field("brokerZone")},
                             {"active_tab_id", field("activeTabId")},
                             {"closed_view", field("closedView")},
                             {"react_quote_candidate",
                              {{"chartPrice", field("chartPrice")},
                               {"chartSymbol", field("chartSymbol")},
                               {"chartQuoteUpdateIdentity", field("chartQuoteUpdateIdentity")},
                               {"capturedAt", field("capturedAt")}}}};
    snapshot["read_errors"] = {{"primary_value", primary_error}, {"latest_activity", history_error}};
    return snapshot;
}

// Compares signal by signal. The names come out in alphabetical order because they pass through a
// set, unlike the order in a snapshot.
Json compare_page_liveness_snapshots(const Json& before, const Json& after) {
    const auto a = signals_of(before);
    const auto b = signals_of(after);
    std::set<std::string> names;
    for (const auto& [name, value] : a.items())
        names.insert(name);
    for (const auto& [name, value] : b.items())
        names.insert(name);
    Json reliable = Json::array();
    Json changed = Json::array();
    Json unchanged = Json::array();
    for (const auto& name : names) {
        const auto x = a.value(name, Json());
        const auto y = b.value(name, Json());
        // A signal must be usable on both sides: a balance going from "1,000.00" to null says that
        // its value was lost, not that the page moved.
        if (!is_usable_liveness_value(x) || !is_usable_liveness_value(y))
            continue;
        reliable.push_back(name);
        (x == y ? unchanged : changed).push_back(name);
    }
    // With no usable pair nothing can be said; one changed signal is enough for active, so a price
    // going from 1.1 to 1.2 outweighs a still clock.
    const char* status = reliable.empty() ? "insufficient_evidence" : !changed.empty() ? "active" : "potentially_stale";
    return {{"status", status},
            {"reliable_signals", reliable},
            {"changed_signals", changed},
            {"unchanged_signals", unchanged}};
}

// One snapshot without usable evidence is enough to refuse the view. Ids, evidence and sources
// keep the snapshots' order, so entry n of each belongs to snapshot n.
Json assess_page_liveness_view(const std::vector<Json>& snapshots) {
    Json ids = Json::array();
    Json evidence = Json::array();
    Json sources = Json::array();
    bool all_usable = true;
    for (const auto& snapshot : snapshots) {
        Json live = snapshot.is_object() ? snapshot.value("live_data", Json::object()) : Json::object();
        if (!live.is_object())
            live = Json::object();
        const Json view = {{"activeTabId", live.value("active_tab_id", Json())},
                           {"closedView", live.value("closed_view", Json())}};
        const auto e = normal_trading_view_evidence(view);
        ids.push_back(view["activeTabId"]);
        evidence.push_back(to_json(e));
        sources.push_back(opt_text(e.source));
        all_usable = all_usable && e.usable;
    }
    Json reason = nullptr;
    if (!all_usable) {
        // Reached only when some snapshot was unusable, so ids has at least one entry for front().
        const bool same = std::all_of(ids.begin(), ids.end(), [&](const Json& id) { return id == ids.front(); });
        const bool any_id = std::any_of(ids.begin(), ids.end(), [](const Json& id) {
            return !id.is_null() && !(id.is_string() && id.get<std::string>().empty());
        });
        // The order of the tests matters: null followed by closed-trades-tab counts as a
        // transition, two nulls as unavailable, and two equal ids that are neither null nor empty
        // as an unexpected view.
        reason = !same ? "trading_view_transition" : !any_id ? "normal_trading_view_unavailable" : "unexpected_trading_view";
    }
    return {{"status", all_usable ? "qualified" : "insufficient_evidence"},
            {"expected_active_tab_id", EXPECTED_NORMAL_TRADING_VIEW},
            {"observed_active_tab_ids", ids},
            {"view_evidence", evidence},
            {"view_evidence_sources", sources},
            {"reason", reason}};
}

// Keeps only a pointer, so the session must outlive the monitor. The lambda around the capture is
// needed because a std::function of one argument cannot apply the default timeout and history
// flag.
PageLivenessMonitor::PageLivenessMonitor(BrowserSession& browser)
    : driver(&browser),
      snapshot_reader([](BrowserSession& b) { return capture_page_liveness_snapshot(b); }),
      sleep([](double seconds) { prescribed_pause(seconds); }) {}

// The admitter can only add to the snapshot. Its failure is stored beside the signals instead of
// thrown, and a result that is not an object leaves no key at all.
Json PageLivenessMonitor::capture_snapshot() const {
    Json snapshot = snapshot_reader(*driver);
    if (supporting_quote_sample_admitter && snapshot.is_object()) {
        try {
            Json admitted = supporting_quote_sample_admitter(snapshot);
            if (admitted.is_object())
                snapshot["admitted_quote_feed_progress"] = std::move(admitted);
        } catch (const std::exception& error) {
            snapshot["admitted_quote_feed_progress_error"] = page_detail::failure_type_name(error);
        }
    }
    return snapshot;
}

// Lets the provider lift potentially_stale to feed_progress_observed and nothing else: active
// stays active, and insufficient_evidence is not repaired by feed progress. A provider that throws
// leaves the plain comparison with the error's type added.
Json PageLivenessMonitor::compare_with_support(const Json& earlier, const Json& candidate) const {
    Json comparison = compare_page_liveness_snapshots(earlier, candidate);
    if (!supporting_activity_provider)
        return comparison;
    Json activity;
    try {
        activity = supporting_activity_provider(earlier, candidate);
    } catch (const std::exception& error) {
        comparison["supporting_activity_error"] = page_detail::failure_type_name(error);
        return comparison;
    }
    if (!activity.is_object())
        return comparison;
    comparison["supporting_activity"] = activity;
    if (truthy(activity.value("feed_progressed", Json()))) {
        const bool only = comparison["status"] == "potentially_stale";
        comparison["supporting_changed_signals"] = Json::array({"react_quote_feed_progress"});
        comparison["supporting_activity_only"] = only;
        if (only)
            comparison["status"] = "feed_progress_observed";
    }
    return comparison;
}

// Reaches confirmed_stale only through at least one fresh snapshot, however far apart the two
// given ones are. With the default delay and minimum, before at 10.0 and checks at 10.55, 10.80,
// 11.05 and 11.30, the spans are 0.55, 0.80, 1.05 and 1.30, so the fourth check passes 1.25.
Json PageLivenessMonitor::assess_cycle(const Json& before, const Json& after, int confirmation_checks,
                                       double confirmation_delay_seconds, double minimum_stale_seconds) const {
    const double started = monotonic_seconds();
    const auto baseline = number_at(before, "captured_monotonic");
    // Measures from the before snapshot, so time that passed ahead of this call counts too. If
    // either stamp is missing, only the time since this call started counts. Stamps in the wrong
    // order give 0, not a negative span.
    auto elapsed = [&](const Json& snapshot) {
        const auto at = number_at(snapshot, "captured_monotonic");
        if (!baseline || !at)
            return std::max(0.0, monotonic_seconds() - started);
        return std::max(0.0, *at - *baseline);
    };
    const double minimum = std::max(0.0, minimum_stale_seconds);

    const Json initial = compare_with_support(before, after);
    const Json view = assess_page_liveness_view({before, after});
    Json report = Json::object();
    report["status"] = initial["status"];
    report["before_snapshot"] = before;
    report["after_snapshot"] = after;
    report["initial_comparison"] = initial;
    report["view_assessment"] = view;
    report["confirmation_checks"] = Json::array();
    report["recovery_attempts"] = Json::array();
    report["retry_count"] = 0;
    report["minimum_stale_seconds"] = minimum;
    report["observed_unchanged_seconds"] = elapsed(after);

    auto insufficient = [&](const Json& reason) {
        report["status"] = "insufficient_evidence";
        report["reason"] = reason;
        return report;
    };
    // Comes before the status check, so even a changed signal yields insufficient_evidence when
    // the view is not the expected one.
    if (view["status"] != "qualified")
        return insufficient(view["reason"]);
    if (initial["status"] != "potentially_stale")
        return report;

    for (int check = 1; check <= std::max(0, confirmation_checks); ++check) {
        sleep(std::max(0.0, confirmation_delay_seconds));
        const Json confirmation = capture_snapshot();
        // Compared with before rather than with the previous check, so a signal that differs from
        // the start is enough to end the suspicion.
        const Json comparison = compare_with_support(before, confirmation);
        const Json confirmation_view = assess_page_liveness_view({before, confirmation});
        // Recorded ahead of the decisions below, so the check that settles the verdict is in the
        // report as well.
        report["confirmation_checks"].push_back({{"check", check},
                                                 {"snapshot", confirmation},
                                                 {"comparison", comparison},
                                                 {"view_assessment", confirmation_view}});
        report["observed_unchanged_seconds"] = elapsed(confirmation);
        if (confirmation_view["status"] != "qualified") {
            report["view_assessment"] = confirmation_view;
            return insufficient(confirmation_view["reason"]);
        }
        const auto status = comparison["status"];
        if (status == "active" || status == "feed_progress_observed") {
            report["status"] = status;
            return report;
        }
        if (status == "insufficient_evidence")
            return insufficient("authoritative_signals_unavailable");
        if (elapsed(confirmation) >= minimum) {
            report["status"] = "confirmed_stale";
            return report;
        }
    }
    // Also the outcome of zero or negative confirmation_checks, since the loop then does not run.
    return insufficient("minimum_unchanged_span_not_reached");
}

Json PageLivenessMonitor::recover(const Json& stale_snapshot, int max_refresh_attempts,
                                  double confirmation_delay_seconds, const RefreshCallback& refresh_callback) const {
    Json report = {{"status", "recovery_deferred"},
                   {"retry_count", 0},
                   {"stale_snapshot", stale_snapshot},
                   {"recovery_attempts", Json::array()}};
    if (!refresh_callback)
        return report;
    const int attempts = std::max(1, max_refresh_attempts);
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        Json record = {{"retry_count", attempt}};
        // The two browser errors count as a failed refresh and the attempt goes on; other
        // exceptions leave recover, and its report is lost.
        try {
            const bool ready = refresh_callback(attempt);
            record["page_ready"] = ready;
            record["refresh_result"] = ready ? "requested" : "failed";
            record["expected_interface_available"] = ready;
        } catch (const BrowserAutomationError& error) {
            record.update({{"page_ready", false}, {"refresh_result", "failed"}, {"expected_interface_available", false},
                           {"error_type", page_detail::failure_type_name(error)}, {"error", error.what()}});
        } catch (const BrowserSessionError& error) {
            record.update({{"page_ready", false}, {"refresh_result", "failed"}, {"expected_interface_available", false},
                           {"error_type", page_detail::failure_type_name(error)}, {"error", error.what()}});
        }
        auto recovered = [&]() {
            record["recovery_status"] = "recovered";
            report["recovery_attempts"].push_back(record);
            report["status"] = "recovered";
            report["retry_count"] = attempt;
            return report;
        };
        // Taken even when the refresh failed: the verdict depends on whether signals moved since
        // the stale snapshot, not on what the callback returned.
        const Json fresh = capture_snapshot();
        record["fresh_snapshot"] = fresh;
        // The plain comparison leaves out the supporting provider, so feed progress alone does not
        // count as recovery.
        record["comparison"] = compare_page_liveness_snapshots(stale_snapshot, fresh);
        if (record["comparison"]["status"] == "active")
            return recovered();
        sleep(std::max(0.0, confirmation_delay_seconds));
        const Json confirmation = capture_snapshot();
        record["confirmation_snapshot"] = confirmation;
        record["confirmation_comparison"] = compare_page_liveness_snapshots(stale_snapshot, confirmation);
        if (record["confirmation_comparison"]["status"] == "active")
            return recovered();
        record["recovery_status"] = "still_stale";
        report["recovery_attempts"].push_back(record);
    }
    report["status"] = "unrecovered";
    report["retry_count"] = attempts;
    return report;
}

}  // namespace varnix
