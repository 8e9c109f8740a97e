// The bookkeeping of one confirmed page-unavailability incident: the probe statuses and incident
// states, the rule that confirms the broker's trading application unavailable, the incident's
// timing policy, and the controller that hands out availability checks and controlled refreshes
// on absolute slots (anchored at the confirmation time) up to a deadline. It never probes,
// refreshes, pauses or logs; the page-unavailable orchestration drives it.
//
// Time comes from an injected clock or the observation time given. Thread-safety: every operation,
// reads included, runs under the controller's mutex; the orchestration's one direct state write
// (set_state) takes it too.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "page/availability.hpp"
#include "recovery/connection_stability_monitor.hpp"

namespace varnix {

inline constexpr const char* RECOVERY_IDLE = "idle";
inline constexpr const char* RECOVERY_ACTIVE = "extended_recovery";
inline constexpr const char* RECOVERY_RESTORED = "restored";
inline constexpr const char* RECOVERY_REQUALIFYING = "requalifying";
inline constexpr const char* RECOVERY_REQUALIFIED = "requalified";
inline constexpr const char* RECOVERY_EXHAUSTED = "exhausted";
inline constexpr const char* RECOVERY_INTERRUPTED = "interrupted";

// The developer accessor's record; the controller floors the values where it uses them.
inline constexpr PageUnavailableRecoveryPolicy DEFAULT_PAGE_UNAVAILABLE_RECOVERY_POLICY{30.0, 120.0, 600.0};

// True when the short recovery failed and at least two probe records report the target
// application unavailable with strong evidence, a reachable browser and no view in the way.
bool target_application_unavailable_confirmed(const std::vector<nlohmann::ordered_json>& probes,
                                              bool short_recovery_failed);

struct DueActions {
    bool check = false;
    bool refresh = false;
    bool final = false;
    double now = 0.0;
};

class PageUnavailableRecoveryController {
public:
    explicit PageUnavailableRecoveryController(PageUnavailableRecoveryPolicy policy = DEFAULT_PAGE_UNAVAILABLE_RECOVERY_POLICY,
                                               MonotonicClock clock = monotonic_seconds);

    const PageUnavailableRecoveryPolicy& policy() const { return policy_; }
    const MonotonicClock& clock() const { return clock_; }

    std::string state() const;
    bool active() const;
    bool blocks_trading() const;

    nlohmann::ordered_json confirm(const std::string& incident_id, const nlohmann::ordered_json& owner = nullptr,
                                   std::optional<double> observed_at = std::nullopt);
    DueActions actions_due(std::optional<double> observed_at = std::nullopt);
    nlohmann::ordered_json record_probe(const nlohmann::ordered_json& probe,
                                        std::optional<double> observed_at = std::nullopt);
    nlohmann::ordered_json record_restoration_probe(const nlohmann::ordered_json& probe,
                                                    std::optional<double> observed_at = std::nullopt);
    nlohmann::ordered_json record_refresh(std::optional<double> observed_at = std::nullopt);
    nlohmann::ordered_json begin_requalification();
    nlohmann::ordered_json requalification_failed(const std::string& reason);
    nlohmann::ordered_json complete();
    nlohmann::ordered_json exhaust(const std::string& reason = "page_unavailable_timeout");
    nlohmann::ordered_json interrupt(const std::string& reason);
    nlohmann::ordered_json reset();
    nlohmann::ordered_json snapshot(std::optional<double> observed_at = std::nullopt) const;

    // The orchestration's one direct write (back to "exhausted" after a failed Resume restoration).
    void set_state(const char* state);

private:
    double now(std::optional<double> observed_at) const;
    bool active_locked() const;
    nlohmann::ordered_json keep_probe(const nlohmann::ordered_json& probe, std::optional<double> observed_at,
                                      bool counts_check);
    nlohmann::ordered_json snapshot_locked(double now) const;

    const PageUnavailableRecoveryPolicy policy_;
    const MonotonicClock clock_;
    mutable std::mutex mutex_;
    // All guarded by mutex_.
    const char* state_ = RECOVERY_IDLE;
    std::optional<std::string> incident_id_;
    nlohmann::ordered_json owner_ = nlohmann::ordered_json::object();
    std::optional<double> confirmed_at_;
    std::optional<double> deadline_at_;
    std::optional<double> next_check_at_;
    std::optional<double> next_refresh_at_;
    int check_count_ = 0;
    int refresh_count_ = 0;
    nlohmann::ordered_json last_probe_ = nullptr;
    std::optional<std::string> exit_reason_;
};

}  // namespace varnix
