// The page liveness monitor: is the broker's page still live (its values keep updating) or has it
// gone stale while still showing numbers? It compares independent read-only signals across
// snapshots, confirms staleness only from repeated unchanged observations in the Closed resting
// view over a minimum span, and confirms a recovery its owner performs. It never refreshes,
// pauses or trades by itself.
//
// Runs on its caller's thread with no lock of its own; only a snapshot with history enters the
// trade-view access (through latest_trade_history_row). Its waits go through the `sleep` hook.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "page/browser_session.hpp"

namespace varnix {

inline constexpr int DEFAULT_CONFIRMATION_CHECKS = 5;
inline constexpr double DEFAULT_CONFIRMATION_DELAY_SECONDS = 0.25;
inline constexpr double DEFAULT_MINIMUM_STALE_SECONDS = 1.25;
inline constexpr int DEFAULT_REFRESH_ATTEMPTS = 2;

// Not null and, for text, not blank after trimming.
bool is_usable_liveness_value(const nlohmann::ordered_json& value);

// SHA-256 (64 lower-case hex digits) of the value's compact JSON text with sorted keys and
// non-ASCII escaped; nullopt for an unusable value or one that cannot be serialised.
std::optional<std::string> liveness_fingerprint(const nlohmann::ordered_json& value);

// One PageLivenessSnapshot. Read failures of the balance and of the history row become null
// signals with the failure's type name under `read_errors`; the chart read never raises.
nlohmann::ordered_json capture_page_liveness_snapshot(BrowserSession& browser, double history_timeout = 0.5,
                                                      bool include_history = false);

// A PageLivenessComparison; anything that is not a snapshot record counts as one without signals.
nlohmann::ordered_json compare_page_liveness_snapshots(const nlohmann::ordered_json& before,
                                                       const nlohmann::ordered_json& after);

// A PageLivenessViewAssessment of the snapshots, in order.
nlohmann::ordered_json assess_page_liveness_view(const std::vector<nlohmann::ordered_json>& snapshots);

class PageLivenessMonitor {
public:
    using SnapshotReader = std::function<nlohmann::ordered_json(BrowserSession&)>;
    using Sleep = std::function<void(double seconds)>;
    // (earlier, candidate) -> a record whose `feed_progressed` says whether the quote feed moved.
    using SupportingActivityProvider =
        std::function<nlohmann::ordered_json(const nlohmann::ordered_json&, const nlohmann::ordered_json&)>;
    // A fresh snapshot -> a record to keep in it, or null.
    using QuoteSampleAdmitter = std::function<nlohmann::ordered_json(const nlohmann::ordered_json&)>;
    // Attempt number from 1 -> whether the refreshed page is ready.
    using RefreshCallback = std::function<bool(int attempt)>;

    explicit PageLivenessMonitor(BrowserSession& driver);

    // The hooks may be replaced by the owner for one assessment; they are read at each use.
    BrowserSession* driver;
    SnapshotReader snapshot_reader;  // capture_page_liveness_snapshot with its defaults
    Sleep sleep;                     // the real sleep
    SupportingActivityProvider supporting_activity_provider;
    QuoteSampleAdmitter supporting_quote_sample_admitter;

    nlohmann::ordered_json capture_snapshot() const;

    // A PageLivenessAssessment of the cycle between `before` and `after`.
    nlohmann::ordered_json assess_cycle(const nlohmann::ordered_json& before, const nlohmann::ordered_json& after,
                                        int confirmation_checks = DEFAULT_CONFIRMATION_CHECKS,
                                        double confirmation_delay_seconds = DEFAULT_CONFIRMATION_DELAY_SECONDS,
                                        double minimum_stale_seconds = DEFAULT_MINIMUM_STALE_SECONDS) const;

    // A PageLivenessRecoveryReport; "recovery_deferred" without a callback (nothing is refreshed here).
    nlohmann::ordered_json recover(const nlohmann::ordered_json& stale_snapshot,
                                   int max_refresh_attempts = DEFAULT_REFRESH_ATTEMPTS,
                                   double confirmation_delay_seconds = DEFAULT_CONFIRMATION_DELAY_SECONDS,
                                   const RefreshCallback& refresh_callback = {}) const;

private:
    nlohmann::ordered_json compare_with_support(const nlohmann::ordered_json& earlier,
                                                const nlohmann::ordered_json& candidate) const;
};

}  // namespace varnix
