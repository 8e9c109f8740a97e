/*
 * Keeps a rolling list of failures and a three-state gate behind one mutex. Enough failures inside
 * the window make the state unstable, a recovery or a healthy observation moves it on to
 * stabilizing, and a long enough run of healthy observations, or a reset, brings it back to
 * healthy. The recording and observing operations share one pattern: lock, settle on one time,
 * trim old incidents, change state, return a snapshot. Private helpers take no lock themselves, so
 * callers must already hold it.
 */
#include "recovery/connection_stability_monitor.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>

namespace varnix {

// monotonic_seconds() is the trade runtime's (chart_quote_admission.cpp): one clock for samples and
// recovery, defined once.

ConnectionStabilityMonitor::ConnectionStabilityMonitor(ConnectionStabilityPolicy policy, MonotonicClock clock)
    : policy_(policy), clock_(clock ? std::move(clock) : MonotonicClock(monotonic_seconds)) {}

double ConnectionStabilityMonitor::now(std::optional<double> observed_at) const {
    // A given time is used unchecked, so it must lie on the same timeline as the clock.
    return observed_at ? *observed_at : clock_();
}

// Keeps the pointer itself, so the argument must outlive the monitor, as the state constants do.
// The atomic changes in the same step, which lets lock-free gate readers follow the state.
void ConnectionStabilityMonitor::set_state(const char* state) {
    state_ = state;
    blocks_.store(std::strcmp(state, CONNECTION_STABILITY_HEALTHY) != 0, std::memory_order_release);
}

// Split from reset() because observe_health releases while holding the mutex, which is not
// recursive.
void ConnectionStabilityMonitor::reset_locked() {
    set_state(CONNECTION_STABILITY_HEALTHY);
    incidents_.clear();
    stabilization_started_at_.reset();
}

void ConnectionStabilityMonitor::reset() {
    std::lock_guard lock(mutex_);
    reset_locked();
}

std::string ConnectionStabilityMonitor::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

// Drops from the front only: the first incident not older than the cutoff ends the scan.
void ConnectionStabilityMonitor::trim(double now) {
    // With a 90 s window at time 95 the cutoff is 5: an incident from 0 goes, one from exactly 5
    // stays.
    const double cutoff = now - std::max(1.0, policy_.failure_window_seconds);
    while (!incidents_.empty() && incidents_.front().detected_at < cutoff) incidents_.pop_front();
}

// Does not trim, so callers trim first or the count would include expired incidents.
nlohmann::ordered_json ConnectionStabilityMonitor::snapshot_locked() const {
    auto optional_number = [](const std::optional<double>& value) {
        return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json incidents = nlohmann::ordered_json::array();
    for (const auto& incident : incidents_) {
        incidents.push_back({{"detected_at", incident.detected_at},
                             {"recovered_at", optional_number(incident.recovered_at)},
                             {"outage_seconds", optional_number(incident.outage_seconds)},
                             {"cause", incident.cause},
                             {"active_trade", incident.active_trade},
                             {"recovery_attempts", incident.recovery_attempts}});
    }
    return {{"state", state_},
            {"blocks_new_trades", std::strcmp(state_, CONNECTION_STABILITY_HEALTHY) != 0},
            {"failure_count", static_cast<int>(incidents_.size())},
            {"failure_window_seconds", policy_.failure_window_seconds},
            {"failure_threshold", policy_.failure_threshold},
            {"required_healthy_seconds", policy_.required_healthy_seconds},
            {"stabilization_started_at", optional_number(stabilization_started_at_)},
            {"recent_incidents", std::move(incidents)}};
}

nlohmann::ordered_json ConnectionStabilityMonitor::record_failure(const std::optional<std::string>& cause,
                                                                  std::optional<double> observed_at, bool active_trade,
                                                                  int recovery_attempts) {
    std::lock_guard lock(mutex_);
    // Reading the clock under the lock keeps clock-timed incidents in time order, which trim
    // relies on.
    const double at = now(observed_at);
    trim(at);
    Incident incident;
    incident.detected_at = at;
    incident.cause = cause && !cause->empty() ? *cause : "unknown";
    incident.active_trade = active_trade;
    incident.recovery_attempts = std::max(0, recovery_attempts);
    incidents_.push_back(std::move(incident));
    stabilization_started_at_.reset();
    // Recovered incidents still count while they are in the window. Below the threshold the state
    // stays as it was.
    if (static_cast<std::int64_t>(incidents_.size()) >= std::max<std::int64_t>(1, policy_.failure_threshold)) {
        set_state(CONNECTION_STABILITY_UNSTABLE);
    }
    return snapshot_locked();
}

nlohmann::ordered_json ConnectionStabilityMonitor::record_recovery(std::optional<double> observed_at,
                                                                   std::optional<int> recovery_attempts) {
    std::lock_guard lock(mutex_);
    const double at = now(observed_at);
    trim(at);
    // Searches from the newest and closes one open incident per call; older open ones wait for
    // later calls.
    for (auto incident = incidents_.rbegin(); incident != incidents_.rend(); ++incident) {
        if (incident->recovered_at) continue;
        incident->recovered_at = at;
        // The floor covers a recovery time given earlier than the detection.
        incident->outage_seconds = std::max(0.0, at - incident->detected_at);
        if (recovery_attempts) incident->recovery_attempts = std::max(0, *recovery_attempts);
        break;
    }
    if (std::strcmp(state_, CONNECTION_STABILITY_UNSTABLE) == 0) {
        set_state(CONNECTION_STABILITY_STABILIZING);
        stabilization_started_at_.reset();
    }
    return snapshot_locked();
}

nlohmann::ordered_json ConnectionStabilityMonitor::observe_health(bool healthy, std::optional<double> observed_at) {
    std::lock_guard lock(mutex_);
    const double at = now(observed_at);
    trim(at);
    // A failed observation cannot close a healthy gate; that takes recorded failures.
    if (std::strcmp(state_, CONNECTION_STABILITY_HEALTHY) == 0) return snapshot_locked();
    if (!healthy) {
        set_state(CONNECTION_STABILITY_UNSTABLE);
        stabilization_started_at_.reset();
        return snapshot_locked();
    }
    if (std::strcmp(state_, CONNECTION_STABILITY_UNSTABLE) == 0) set_state(CONNECTION_STABILITY_STABILIZING);
    // The first healthy observation only starts the run, so release needs at least two. With 30 s
    // required, a run begun at 100 releases at 130.
    if (!stabilization_started_at_) {
        stabilization_started_at_ = at;
    } else if (at - *stabilization_started_at_ >= std::max(0.0, policy_.required_healthy_seconds)) {
        // Dropping the incidents too means the next failure counts from one again.
        reset_locked();
    }
    return snapshot_locked();
}

nlohmann::ordered_json ConnectionStabilityMonitor::snapshot(std::optional<double> observed_at) {
    std::lock_guard lock(mutex_);
    trim(now(observed_at));
    return snapshot_locked();
}

}  // namespace varnix
