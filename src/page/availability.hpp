// The target availability probe: one structured observation of whether the configured trading
// application is present and usable in the browser. It never navigates, refreshes, pauses or acts
// on the page, and never raises; connection recovery keeps the observations and decides.
//
// Takes no trade-view access and no lock beyond the registry lookup of closed_view_owned; runs on
// the caller's thread. Bounded by the configuration time limit plus a fixed number of round trips.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "page/browser_session.hpp"

namespace varnix {

// The availability statuses of the page-unavailability recovery.
inline constexpr const char* AVAILABLE = "available";
inline constexpr const char* TEMPORARILY_LOADING = "temporarily_loading";
inline constexpr const char* VIEW_BLOCKED = "view_blocked";
inline constexpr const char* STALE = "stale";
inline constexpr const char* TARGET_APPLICATION_UNAVAILABLE = "target_application_unavailable";
inline constexpr const char* BROWSER_SESSION_UNAVAILABLE = "browser_session_unavailable";

struct CoreApplicationGroup {
    const char* name;
    std::array<const char*, 2> selectors;
};

// The element groups whose presence proves the trading application, in check order.
inline constexpr std::array<CoreApplicationGroup, 3> CORE_APPLICATION_GROUPS = {{
    {"application_shell", {"page_header", "balance_value"}},
    {"trade_controls", {"trade_payout_percentage", "trade_time_value"}},
    {"live_market", {"chart_canvas", "current_time"}},
}};

struct AvailabilityProbeOptions {
    bool require_normal_view = true;
    // The cycle's last page-liveness assessment, or null.
    nlohmann::ordered_json liveness_report = nullptr;
    // Seconds; negative counts as 0.
    double configuration_timeout = 0.5;
};

// The TargetAvailabilityObservation record.
nlohmann::ordered_json probe_target_application_availability(BrowserSession& browser,
                                                             const AvailabilityProbeOptions& options = {});

namespace page_detail {
// The probe with the target-page test given; tests use it to stand a local page in for the target.
nlohmann::ordered_json probe_target_application_availability(
    BrowserSession& browser, const AvailabilityProbeOptions& options,
    const std::function<bool(const std::string& url)>& is_target_page);
}  // namespace page_detail

}  // namespace varnix
