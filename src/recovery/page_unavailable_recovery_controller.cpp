/*
 * Keeps the state and timetable of one page-unavailable incident; probing, refreshing and waiting
 * are left to the caller. An incident opens with confirm, after which the caller polls
 * actions_due, carries out what is due and reports it through the record methods. An available
 * probe moves the state to restored, and requalification then either completes the incident or
 * puts it back to active. Public methods lock the one mutex themselves, while the helpers ending
 * in _locked expect it to be held already.
 */
#include "recovery/page_unavailable_recovery_controller.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "foundation/record_fields.hpp"

namespace varnix {

namespace {

using Json = nlohmann::ordered_json;

// A missing key counts as false, but a present value that is not a boolean does not, so a
// malformed flag disqualifies the probe.
bool flag_absent_or_false(const Json& probe, const char* key) {
    const auto found = probe.find(key);
    return found == probe.end() || (found->is_boolean() && !found->get<bool>());
}

// Unlike the two view flags, browser_reachable must be present and true: a probe that does not say
// it reached the browser is no evidence about the page.
bool qualifies(const Json& probe) {
    if (!probe.is_object()) return false;
    const auto status = probe.find("status");
    const auto strength = probe.find("evidence_strength");
    const auto reachable = probe.find("browser_reachable");
    return status != probe.end() && *status == TARGET_APPLICATION_UNAVAILABLE && strength != probe.end() &&
           *strength == "strong" && flag_absent_or_false(probe, "closed_view_owned") &&
           flag_absent_or_false(probe, "view_transition_in_progress") && reachable != probe.end() &&
           reachable->is_boolean() && reachable->get<bool>();
}

// The first slot of the series a + k*i (k >= 1) strictly after now.
double next_slot(double anchor, double interval, double now) {
    // A time exactly on a slot gives the following one: with anchor 100 and interval 10, now 125
    // gives 130 and now 130 gives 140.
    return anchor + (std::floor(std::max(0.0, now - anchor) / interval) + 1.0) * interval;
}

}  // namespace

// The two qualifying probes need not be adjacent; weaker ones between them are ignored rather than
// resetting the count.
bool target_application_unavailable_confirmed(const std::vector<Json>& probes, bool short_recovery_failed) {
    if (!short_recovery_failed) return false;
    return std::count_if(probes.begin(), probes.end(), qualifies) >= 2;
}

PageUnavailableRecoveryController::PageUnavailableRecoveryController(PageUnavailableRecoveryPolicy policy,
                                                                     MonotonicClock clock)
    : policy_(policy), clock_(clock ? std::move(clock) : MonotonicClock(monotonic_seconds)) {}

// A supplied time must share the clock's time base, since it is compared with stored times and
// other methods read the clock directly.
double PageUnavailableRecoveryController::now(std::optional<double> observed_at) const {
    return observed_at ? *observed_at : clock_();
}

bool PageUnavailableRecoveryController::active_locked() const {
    return std::strcmp(state_, RECOVERY_ACTIVE) == 0 || std::strcmp(state_, RECOVERY_RESTORED) == 0 ||
           std::strcmp(state_, RECOVERY_REQUALIFYING) == 0;
}

std::string PageUnavailableRecoveryController::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

bool PageUnavailableRecoveryController::active() const {
    std::lock_guard lock(mutex_);
    return active_locked();
}

// Differs from active() for an exhausted recovery, which is no longer active but still blocks
// trading.
bool PageUnavailableRecoveryController::blocks_trading() const {
    std::lock_guard lock(mutex_);
    return std::strcmp(state_, RECOVERY_IDLE) != 0 && std::strcmp(state_, RECOVERY_REQUALIFIED) != 0 &&
           std::strcmp(state_, RECOVERY_INTERRUPTED) != 0;
}

// Keeps the pointer, not a copy of the text, so the argument must outlive its use here. Slots,
// deadline and counters stay as they are.
void PageUnavailableRecoveryController::set_state(const char* state) {
    std::lock_guard lock(mutex_);
    state_ = state;
}

Json PageUnavailableRecoveryController::confirm(const std::string& incident_id, const Json& owner,
                                                std::optional<double> observed_at) {
    std::lock_guard lock(mutex_);
    const double at = now(observed_at);
    // Confirming the same incident again while it is active must not push its deadline back or
    // clear its counters.
    if (active_locked() && incident_id_ == incident_id) return snapshot_locked(at);
    // Each value is raised to at least the one before it, so the first refresh never precedes the
    // first check, nor the deadline the first refresh: 10, 5 and 3 seconds become 10, 10 and 10.
    const double check = std::max(0.1, policy_.check_interval_seconds);
    const double refresh = std::max(check, policy_.refresh_interval_seconds);
    const double deadline = std::max(refresh, policy_.deadline_seconds);
    state_ = RECOVERY_ACTIVE;
    incident_id_ = incident_id;
    owner_ = owner.is_object() ? owner : Json::object();
    confirmed_at_ = at;
    deadline_at_ = at + deadline;
    next_check_at_ = at + check;
    next_refresh_at_ = at + refresh;
    check_count_ = 0;
    refresh_count_ = 0;
    last_probe_ = nullptr;
    exit_reason_.reset();
    return snapshot_locked(at);
}

DueActions PageUnavailableRecoveryController::actions_due(std::optional<double> observed_at) {
    std::lock_guard lock(mutex_);
    DueActions due;
    due.now = now(observed_at);
    // Nothing falls due while a restored page is being requalified; slots that pass meanwhile come
    // due on the first call after a return to active.
    if (std::strcmp(state_, RECOVERY_ACTIVE) != 0 || !confirmed_at_ || !deadline_at_) return due;
    // The deadline replaces any refresh with one last check. Nothing is consumed here, so later
    // calls keep answering final until the caller changes the state.
    if (due.now >= *deadline_at_) {
        due.check = true;
        due.final = true;
        return due;
    }
    due.check = next_check_at_ && due.now >= *next_check_at_;
    due.refresh = next_refresh_at_ && due.now >= *next_refresh_at_;
    // A slot is used up when handed out, not when the work is done. Counting from the confirmation
    // time avoids drift and merges missed slots: confirmed at 100 with interval 10, a first call
    // at 125 yields one check, then 130.
    if (due.check) next_check_at_ = next_slot(*confirmed_at_, std::max(0.1, policy_.check_interval_seconds), due.now);
    if (due.refresh) {
        next_refresh_at_ = next_slot(*confirmed_at_, std::max(0.1, policy_.refresh_interval_seconds), due.now);
    }
    return due;
}

Json PageUnavailableRecoveryController::keep_probe(const Json& probe, std::optional<double> observed_at,
                                                   bool counts_check) {
    std::lock_guard lock(mutex_);
    if (counts_check) ++check_count_;
    // An empty object marks a probe that returned nothing, while null means none was recorded yet.
    last_probe_ = probe.is_null() ? Json::object() : probe;
    if (probe.is_object()) {
        const auto status = probe.find("status");
        // Applies from whatever state holds, so an exhausted incident can also go on to
        // requalification.
        if (status != probe.end() && *status == AVAILABLE) state_ = RECOVERY_RESTORED;
    }
    return snapshot_locked(now(observed_at));
}

Json PageUnavailableRecoveryController::record_probe(const Json& probe, std::optional<double> observed_at) {
    return keep_probe(probe, observed_at, true);
}

Json PageUnavailableRecoveryController::record_restoration_probe(const Json& probe,
                                                                 std::optional<double> observed_at) {
    return keep_probe(probe, observed_at, false);
}

// Only counts; actions_due has already moved the refresh slot.
Json PageUnavailableRecoveryController::record_refresh(std::optional<double> observed_at) {
    std::lock_guard lock(mutex_);
    ++refresh_count_;
    return snapshot_locked(now(observed_at));
}

// Does nothing unless the state is restored; the returned snapshot shows whether the step was
// taken.
Json PageUnavailableRecoveryController::begin_requalification() {
    std::lock_guard lock(mutex_);
    if (std::strcmp(state_, RECOVERY_RESTORED) == 0) state_ = RECOVERY_REQUALIFYING;
    return snapshot_locked(clock_());
}

// The confirmation time and deadline are kept, so a failed requalification gains no extra time: if
// the deadline has passed, the next actions_due is final.
Json PageUnavailableRecoveryController::requalification_failed(const std::string& reason) {
    std::lock_guard lock(mutex_);
    state_ = RECOVERY_ACTIVE;
    exit_reason_ = reason;
    return snapshot_locked(clock_());
}

// Does not check the earlier state, so call it only after requalification succeeded. The
// incident's values stay readable until the next confirm or reset.
Json PageUnavailableRecoveryController::complete() {
    std::lock_guard lock(mutex_);
    state_ = RECOVERY_REQUALIFIED;
    exit_reason_ = "requalified";
    return snapshot_locked(clock_());
}

Json PageUnavailableRecoveryController::exhaust(const std::string& reason) {
    std::lock_guard lock(mutex_);
    state_ = RECOVERY_EXHAUSTED;
    exit_reason_ = reason;
    return snapshot_locked(clock_());
}

// Ends the incident without blocking trading, unlike exhaust.
Json PageUnavailableRecoveryController::interrupt(const std::string& reason) {
    std::lock_guard lock(mutex_);
    state_ = RECOVERY_INTERRUPTED;
    exit_reason_ = reason;
    return snapshot_locked(clock_());
}

Json PageUnavailableRecoveryController::reset() {
    std::lock_guard lock(mutex_);
    state_ = RECOVERY_IDLE;
    incident_id_.reset();
    owner_ = Json::object();
    confirmed_at_.reset();
    deadline_at_.reset();
    next_check_at_.reset();
    next_refresh_at_.reset();
    check_count_ = 0;
    refresh_count_ = 0;
    last_probe_ = nullptr;
    exit_reason_.reset();
    return snapshot_locked(clock_());
}

Json PageUnavailableRecoveryController::snapshot(std::optional<double> observed_at) const {
    std::lock_guard lock(mutex_);
    return snapshot_locked(now(observed_at));
}

// Needs the mutex held. Remaining time stops at zero but elapsed time runs on: confirmed at 100
// with deadline 400, now 450 gives 350 elapsed and 0 remaining.
Json PageUnavailableRecoveryController::snapshot_locked(double now) const {
    return {{"state", state_},
            {"incident_id", json_or_null(incident_id_)},
            {"owner", owner_},
            {"confirmed_monotonic", json_or_null(confirmed_at_)},
            {"elapsed_seconds", confirmed_at_ ? Json(std::max(0.0, now - *confirmed_at_)) : Json(nullptr)},
            {"remaining_seconds", deadline_at_ ? Json(std::max(0.0, *deadline_at_ - now)) : Json(nullptr)},
            {"deadline_monotonic", json_or_null(deadline_at_)},
            {"next_check_monotonic", json_or_null(next_check_at_)},
            {"next_refresh_monotonic", json_or_null(next_refresh_at_)},
            {"availability_check_count", check_count_},
            {"controlled_refresh_count", refresh_count_},
            {"last_probe", last_probe_.is_object() ? last_probe_ : Json(nullptr)},
            {"exit_reason", json_or_null(exit_reason_)},
            {"policy",
             {{"check_interval_seconds", policy_.check_interval_seconds},
              {"refresh_interval_seconds", policy_.refresh_interval_seconds},
              {"deadline_seconds", policy_.deadline_seconds}}}};
}

}  // namespace varnix
