// A Session Run: one chain of trade sessions under one run policy (single session, a fixed count,
// a net win target, a net loss limit, either limit, or until stopped). The run owns the chain's
// session-level state: the current session, the finished sessions and their scores, whether the
// policy allows another session, and the claim that lets one finished session have at most one
// successor. It knows nothing of windows, browsers or trade cycles: it is given finalised sessions
// with their stop reason.
//
// Thread-safety: every operation but financial_outcome and status_text takes the run's re-entrant
// lock; the trading worker records sessions and may stop the run while the UI thread binds, claims
// and reads the status.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/settings_feature.hpp"

namespace varnix {

// SINGLE_SESSION comes with the Settings feature state.
inline constexpr std::string_view FIXED_SESSION_COUNT = "fixed_session_count";
inline constexpr std::string_view NET_SESSION_WIN_TARGET = "net_session_win_target";
inline constexpr std::string_view NET_SESSION_LOSS_LIMIT = "net_session_loss_limit";
inline constexpr std::string_view EITHER_NET_LIMIT = "either_net_limit";
inline constexpr std::string_view MANUAL_STOP = "manual_stop";
inline constexpr std::string_view MODE_CHOICES[] = {SINGLE_SESSION,         FIXED_SESSION_COUNT, NET_SESSION_WIN_TARGET,
                                                    NET_SESSION_LOSS_LIMIT, EITHER_NET_LIMIT,    MANUAL_STOP};
inline constexpr const char* USER_STOPPED_SESSION_RUN = "user_stopped_session_run";
inline constexpr const char* SESSION_RUN_FINISHED = "session_run_finished";

// The mode's parameter names in order; std::invalid_argument "Unknown Session Run mode." otherwise.
const std::vector<std::string>& session_run_mode_parameters(std::string_view mode);

// A validated snapshot of the user's Session Run settings; the parameters the mode does not use
// are null whatever was given. Construction throws std::invalid_argument with the user's message.
class SessionRunConfiguration {
public:
    explicit SessionRunConfiguration(std::string mode = std::string(SINGLE_SESSION),
                                     std::optional<std::int64_t> session_count = std::nullopt,
                                     std::optional<std::int64_t> net_win_target = std::nullopt,
                                     std::optional<std::int64_t> net_loss_limit = std::nullopt);
    std::string mode;
    std::optional<std::int64_t> session_count;
    std::optional<std::int64_t> net_win_target;
    std::optional<std::int64_t> net_loss_limit;
    bool allows_automatic_continuation() const { return mode != SINGLE_SESSION; }
};

class SessionRun {
public:
    SessionRun(std::string runtime_id, SessionRunConfiguration configuration, std::string started_at);
    SessionRun(const SessionRun&) = delete;
    SessionRun& operator=(const SessionRun&) = delete;

    const std::string runtime_id;
    const SessionRunConfiguration configuration;
    const std::string started_at;
    const std::string run_id;

    bool active() const;
    bool stop_requested() const;
    std::optional<std::string> ended_at() const;
    std::optional<std::string> final_reason() const;
    std::optional<std::string> current_session_id() const;
    std::int64_t completed_sessions() const { return completed_sessions_.load(); }
    std::int64_t profitable_sessions() const { return profitable_sessions_.load(); }
    std::int64_t losing_sessions() const { return losing_sessions_.load(); }
    std::int64_t net_session_score() const { return net_session_score_.load(); }
    nlohmann::ordered_json records() const;

    // The new session's sequence number; std::runtime_error when the run is stopped or inactive.
    std::int64_t bind_started_session(const std::string& session_id);
    // ("profit", 1) for "target_profit", ("loss", -1) for "insufficient_balance", else ("none", 0).
    static std::pair<std::string, int> financial_outcome(const std::optional<std::string>& stop_reason);
    // A copy of the new session record; nothing when the session was already recorded.
    std::optional<nlohmann::ordered_json> record_finalized_session(const std::string& session_id,
                                                                   const std::optional<std::string>& started_at,
                                                                   const std::optional<std::string>& ended_at,
                                                                   const std::optional<std::string>& stop_reason);
    void request_stop(const std::optional<std::string>& ended_at = std::nullopt,
                      const std::string& reason = USER_STOPPED_SESSION_RUN);
    // True when this call finished the run; the first finish is the only one accepted.
    bool finalize(const std::string& reason, const std::optional<std::string>& ended_at = std::nullopt);
    bool claim_continuation(const std::string& previous_session_id);
    bool continuation_expected(const std::string& previous_session_id) const;
    void release_continuation(const std::string& previous_session_id);
    std::string status_text() const;
    nlohmann::ordered_json snapshot() const;

private:
    bool continuation_allowed_locked(const std::string& previous_session_id) const;
    void apply_policy_locked();

    mutable std::recursive_mutex lock_;
    bool active_ = true;
    bool stop_requested_ = false;
    std::optional<std::string> ended_at_;
    std::optional<std::string> final_reason_;
    std::optional<std::string> current_session_id_;
    // Atomics: status_text reads them without the lock.
    std::atomic<std::int64_t> completed_sessions_{0}, profitable_sessions_{0}, losing_sessions_{0},
        net_session_score_{0};
    nlohmann::ordered_json records_ = nlohmann::ordered_json::array();
    std::set<std::string> recorded_session_ids_;
    std::optional<std::string> continuation_claim_;
    // finalize was accepted (its end time may be null).
    bool finalized_ = false;
};

std::shared_ptr<SessionRun> create_session_run(std::string runtime_id, SessionRunConfiguration configuration,
                                               std::string started_at);

}  // namespace varnix
