// The connection stability monitor: the repeated-failure gate of the trading worker. It keeps the
// diagnosed page or connection failures of a short rolling window and answers whether a new order
// may start. It knows nothing of the browser, the window or the trade; the incident handling
// (connection_stability.hpp) is its only driver.
//
// Time comes from an injected clock (monotonic seconds) or the observation time given to each
// operation. Thread-safety: every operation, the snapshot included (it trims), runs under the
// monitor's own mutex; blocks_new_trades reads one atomic and takes no lock.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/monotonic_clock.hpp"
#include "foundation/developer_configuration.hpp"

namespace varnix {

inline constexpr const char* CONNECTION_STABILITY_HEALTHY = "healthy";
inline constexpr const char* CONNECTION_STABILITY_UNSTABLE = "unstable";
inline constexpr const char* CONNECTION_STABILITY_STABILIZING = "stabilizing";

// The policy is the developer accessor's record; its health-check interval is not the monitor's
// (the window keeps it for the pacing loops). Validates nothing: the monitor floors the values
// where it uses them and shows them as given.
inline constexpr ConnectionStabilityPolicy DEFAULT_CONNECTION_STABILITY_POLICY{90.0, 3, 30.0, 1.0};

using MonotonicClock = std::function<double()>;


class ConnectionStabilityMonitor {
public:
    explicit ConnectionStabilityMonitor(ConnectionStabilityPolicy policy = DEFAULT_CONNECTION_STABILITY_POLICY,
                                        MonotonicClock clock = monotonic_seconds);

    const ConnectionStabilityPolicy& policy() const { return policy_; }

    void reset();
    bool blocks_new_trades() const { return blocks_.load(std::memory_order_acquire); }
    std::string state() const;

    // Each returns the snapshot record at the "now" it used.
    nlohmann::ordered_json record_failure(const std::optional<std::string>& cause,
                                          std::optional<double> observed_at = std::nullopt, bool active_trade = false,
                                          int recovery_attempts = 0);
    nlohmann::ordered_json record_recovery(std::optional<double> observed_at = std::nullopt,
                                           std::optional<int> recovery_attempts = std::nullopt);
    nlohmann::ordered_json observe_health(bool healthy, std::optional<double> observed_at = std::nullopt);
    nlohmann::ordered_json snapshot(std::optional<double> observed_at = std::nullopt);

private:
    struct Incident {
        double detected_at = 0.0;
        std::optional<double> recovered_at;
        std::optional<double> outage_seconds;
        std::string cause;
        bool active_trade = false;
        int recovery_attempts = 0;
    };

    double now(std::optional<double> observed_at) const;
    void trim(double now);
    void set_state(const char* state);
    void reset_locked();
    nlohmann::ordered_json snapshot_locked() const;

    const ConnectionStabilityPolicy policy_;
    const MonotonicClock clock_;
    mutable std::mutex mutex_;
    const char* state_ = CONNECTION_STABILITY_HEALTHY;  // guarded by mutex_
    std::atomic<bool> blocks_{false};                   // state_ != healthy, written under mutex_
    std::deque<Incident> incidents_;                    // guarded by mutex_, oldest first
    std::optional<double> stabilization_started_at_;   // guarded by mutex_
};

}  // namespace varnix
