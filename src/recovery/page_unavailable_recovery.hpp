// Page-unavailable recovery orchestration: when the broker's trading application itself is gone
// (another page, or its structure missing) and a controlled refresh did not bring it back, these
// window operations confirm the incident from repeated strong probes and own it: availability
// checks and controlled refreshes on the controller's absolute slots, requalification of a
// restored page before anything is released, a pause when the deadline passes, and one
// restoration attempt per Resume. They never decide an outcome: a trade in flight is paused and
// resumed through the cycle engine's reconciliation, reached by name.
//
// Threads: everything runs on the trading worker (it may hold it for a whole incident) except
// request_page_unavailable_resume, which runs on the UI thread. The four page flags are atomics;
// the controller guards its own state; the pause and resume of the window's status reach the UI
// thread through the window's task queue. Every wait goes through _page_recovery_sleep: steps of
// at most 0.25 s on a condition variable that PageUnavailableState::wake() (Stop, the browser or
// the window closing) ends at once; tests replace the wait to move a test clock instead.
//
// Nothing here raises into the trade loop: a failing probe becomes the substitute record, and any
// failure of a refresh or a liveness step counts as that step failing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/developer_configuration.hpp"
#include "recovery/recovery_window.hpp"

namespace varnix {

inline constexpr double PAGE_RECOVERY_WAIT_STEP_SECONDS = 0.25;
inline constexpr double CONFIRMATION_PROBE_DELAY_SECONDS = 0.25;
inline constexpr double REQUALIFICATION_SNAPSHOT_DELAY_SECONDS = 0.25;
inline constexpr double STABILIZATION_CONFIGURATION_TIMEOUT_SECONDS = 0.5;

// The window values page-unavailable recovery owns (the window keeps one).
struct PageUnavailableState {
    std::atomic<bool> recovery_active{false};
    std::atomic<bool> pause_active{false};
    std::atomic<bool> resume_requested{false};
    std::atomic<bool> resume_in_progress{false};
    // Never reset by a session start, so incident identities stay unique for the window's life.
    std::atomic<int> incident_sequence{0};

    // The wait seam: when set (before the worker starts), every recovery wait calls it with the
    // seconds to wait instead of sleeping.
    std::function<void(double seconds)> wait;

    // Ends every wait under way now; the waiter then looks at the session again.
    void wake();
    // Sleeps up to `seconds` (at most one step) or until woken.
    void sleep_step(double seconds);

    nlohmann::ordered_json recovery_state() const;
    void set_recovery_state(nlohmann::ordered_json snapshot);

    // The trade-session start: the four flags; the sequence and the last snapshot stay.
    void reset();

    // The window's warning that the page is gone, open while the incident lasts.
    void keep_notice(std::shared_ptr<WarningDialog> notice);
    std::shared_ptr<WarningDialog> take_notice();

private:
    mutable std::mutex mutex_;
    std::condition_variable woken_;
    std::uint64_t wake_generation_ = 0;                                      // guarded by mutex_
    nlohmann::ordered_json recovery_state_ = nlohmann::ordered_json::object();  // guarded by mutex_
    std::shared_ptr<WarningDialog> notice_;                                     // guarded by mutex_
};

inline constexpr const char* PAGE_UNAVAILABLE_NOTICE_TITLE = "Trading Page Unavailable";
// What the terminal and the window say when the recovery starts: the page is gone, no order goes
// out, and how the recovery waits for it on `policy`.
std::string page_unavailable_started_text(const PageUnavailableRecoveryPolicy& policy);
// The terminal's line when the deadline passed and the session pauses for the user's Resume.
std::string page_unavailable_paused_text();
// The terminal's line once the page is back and requalified.
std::string page_unavailable_back_text();

// The facade's availability observation; a failing probe gives the substitute record (status
// "browser_session_unavailable", reason "browser_session_probe_failed"). Never fails.
nlohmann::ordered_json probe_target_application_availability(RecoveryWindow& window,
                                                             const SettlementCycle* cycle = nullptr,
                                                             bool require_normal_view = true,
                                                             std::optional<double> configuration_timeout = std::nullopt);

// The probes after a controlled refresh, until the page answers or the allowance (bounded by
// `absolute_deadline`) ends; on the given clock, else the controller's. The stabilization record.
nlohmann::ordered_json _stabilize_target_application_after_refresh(
    RecoveryWindow& window, const SettlementCycle* cycle, const std::string& trigger,
    double timeout = 5.0, std::optional<double> absolute_deadline = std::nullopt,
    const std::function<double()>& clock = {});

// Waits `seconds` in interruptible steps; whether the session still runs.
bool _page_recovery_sleep(RecoveryWindow& window, double seconds);

nlohmann::ordered_json _page_recovery_owner(RecoveryWindow& window, const SettlementCycle* cycle);
// The controller snapshot, stored in the cycle's `page_unavailable_recovery` and the window's state.
nlohmann::ordered_json _record_page_recovery_snapshot(RecoveryWindow& window, SettlementCycle* cycle);

// After a failed short recovery: true when an incident is confirmed (or already active).
bool confirm_page_unavailable_after_short_recovery(RecoveryWindow& window, const nlohmann::ordered_json& before_probe,
                                                   SettlementCycle* cycle = nullptr);
bool requalify_restored_page(RecoveryWindow& window, SettlementCycle* cycle = nullptr);
// True when the page was restored and requalified.
bool run_extended_page_unavailable_recovery(RecoveryWindow& window, SettlementCycle* cycle = nullptr);
// UI thread: true when the Resume is taken by page recovery.
bool request_page_unavailable_resume(RecoveryWindow& window);
// Trading worker, one attempt per request: true when the session resumed.
bool resume_page_unavailable_pause(RecoveryWindow& window);

}  // namespace varnix
