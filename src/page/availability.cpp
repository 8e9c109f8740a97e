/*
 * Judges whether the target application in the browser can be used and returns a JSON observation
 * with a status, a reason and the evidence gathered. The probe fills in defaults, then checks the
 * browser, view ownership, URL, page readiness and market data in that order, returning early when
 * a step settles the matter. Browser failures caught on the way become part of the observation.
 * Once the page is read, the collected counts and flags choose the status, with staleness tested
 * first.
 */
#include "page/availability.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

#include "foundation/app_errors.hpp"
#include "foundation/target_site.hpp"
#include "foundation/time_text.hpp"
#include "page/controls.hpp"
#include "page/market_data.hpp"
#include "page/navigation.hpp"
#include "page/page_components.hpp"
#include "page/page_errors.hpp"
#include "page/view_ownership.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

// Not null and, for text, not blank.
bool usable_signal(const Json& value) {
    if (value.is_null())
        return false;
    if (value.is_string())
        return value.get<std::string>().find_first_not_of(" \t\n\r\f\v") != std::string::npos;
    // Numbers and booleans count as usable, 0 and false included.
    return true;
}

// Without an evidence argument the strength already in the observation stays, which is "weak" from
// the defaults.
Json& finish(Json& observation, const char* status, const Json& reason, const char* evidence = nullptr) {
    observation["status"] = status;
    observation["reason"] = reason;
    if (evidence)
        observation["evidence_strength"] = evidence;
    return observation;
}

void record_failure(Json& observation, const std::exception& error) {
    observation["error_type"] = page_detail::failure_type_name(error);
    observation["error_message"] = error.what();
}

// Browser automation and session errors make the group absent and let the probe go on; other
// standard exceptions reach the probe's own handler and end it.
bool group_present(BrowserSession& browser, const CoreApplicationGroup& group) {
    try {
        return selector_component().require_elements(browser, {group.selectors.begin(), group.selectors.end()});
    } catch (const BrowserAutomationError&) {  // ElementNotFoundError among them
        return false;
    } catch (const BrowserSessionError&) {
        return false;
    }
}

}  // namespace

namespace page_detail {

// The URL test is a parameter, so the same steps can run with another idea of the target page; the
// public function passes is_target_page_url.
Json probe_target_application_availability(BrowserSession& browser, const AvailabilityProbeOptions& options,
                                           const std::function<bool(const std::string& url)>& is_target_page) {
    Json o = Json::object();
    o["observed_at"] = local_iso_now();
    o["observed_monotonic"] = monotonic_seconds();
    o["browser_reachable"] = false;
    o["target_page"] = false;
    o["document_ready"] = false;
    o["configuration_ready"] = false;
    o["core_application_groups"] = Json::object();
    o["active_tab_id"] = nullptr;
    o["closed_view"] = nullptr;
    o["normal_view_evidence"] = nullptr;
    o["closed_view_owned"] = false;
    o["view_transition_in_progress"] = false;
    o["evidence_strength"] = "weak";
    o["reason"] = nullptr;

    std::string url;
    // Reading the URL doubles as the reachability test.
    try {
        url = current_url(browser);
    } catch (const std::exception& error) {
        record_failure(o, error);
        return finish(o, BROWSER_SESSION_UNAVAILABLE, "browser_session_unreachable");
    }
    o["browser_reachable"] = true;
    o["current_url"] = url;
    const bool target = is_target_page(url);
    o["target_page"] = target;

    // Tested before the URL result is acted on, so an owned closed view gives VIEW_BLOCKED on
    // another page too, and the page's contents are not probed.
    const bool owned = closed_view_owned(browser);
    o["closed_view_owned"] = owned;
    if (owned)
        return finish(o, VIEW_BLOCKED, "closed_view_owned");
    if (!target)
        return finish(o, TARGET_APPLICATION_UNAVAILABLE, "configured_target_page_not_restored", "strong");

    bool document_ready = false;
    bool configuration_ready = false;
    int groups = 0;
    Json chart = Json::object();
    try {
        document_ready = is_ready(browser);
        o["document_ready"] = document_ready;
        // A negative timeout is treated as 0.
        configuration_ready =
            wait_for_trade_configuration_ready(browser, std::max(0.0, options.configuration_timeout));
        o["configuration_ready"] = configuration_ready;
        for (const auto& group : CORE_APPLICATION_GROUPS) {
            const bool present = group_present(browser, group);
            o["core_application_groups"][group.name] = present;
            groups += present ? 1 : 0;
        }
        auto [data, diagnostics] = read_chart_quote_data_with_diagnostics(browser);
        o["market_read_diagnostics"] = to_json(diagnostics);
        // Without data the chart stays an empty object, so both signals below are missing.
        if (data)
            chart = to_json(*data);
    } catch (const std::exception& error) {
        // Takes back the true set earlier; fields filled before the failure stay in the
        // observation.
        o["browser_reachable"] = false;
        record_failure(o, error);
        return finish(o, BROWSER_SESSION_UNAVAILABLE, "browser_session_failed_during_probe");
    }

    const auto evidence = normal_trading_view_evidence(chart);
    o["active_tab_id"] = chart.value("activeTabId", Json());
    o["closed_view"] = chart.value("closedView", Json());
    o["normal_view_evidence"] = to_json(evidence);
    const int signals = (usable_signal(chart.value("chartPrice", Json())) ? 1 : 0) +
                        (usable_signal(chart.value("brokerTime", Json())) ? 1 : 0);
    o["usable_application_signals"] = signals;
    o["core_application_group_count"] = groups;

    const auto& liveness = options.liveness_report;
    // The type check comes first because value() throws on anything but an object.
    if (liveness.is_object() && liveness.value("status", Json()) == "confirmed_stale")
        return finish(o, STALE, "confirmed_stale_page", "strong");
    // Tells a missing application from a slow one. With the document ready, the configuration not,
    // and no signals, one group present gives unavailable and two give loading; a single signal is
    // enough for loading in both cases.
    if ((!document_ready && groups == 0 && signals == 0) ||
        (document_ready && !configuration_ready && groups <= 1 && signals == 0))
        return finish(o, TARGET_APPLICATION_UNAVAILABLE, "core_target_application_structure_unavailable", "strong");
    if (!(document_ready && configuration_ready))
        return finish(o, TEMPORARILY_LOADING, "target_application_loading");
    // Both readiness flags are true from here on. A missing normal view is then reported as a
    // transition, ahead of any missing groups.
    if (options.require_normal_view && !evidence.usable) {
        o["view_transition_in_progress"] = true;
        return finish(o, VIEW_BLOCKED, "normal_trading_view_not_ready");
    }
    if (groups < static_cast<int>(CORE_APPLICATION_GROUPS.size()))
        return finish(o, TEMPORARILY_LOADING, "target_application_structure_incomplete");
    return finish(o, AVAILABLE, nullptr, "strong");
}

}  // namespace page_detail

Json probe_target_application_availability(BrowserSession& browser, const AvailabilityProbeOptions& options) {
    return page_detail::probe_target_application_availability(
        browser, options, [](const std::string& url) { return is_target_page_url(url); });
}

}  // namespace varnix
