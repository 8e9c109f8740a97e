/*
 * Runs a chain of trade sessions under one policy and decides after each whether another may
 * follow. A session is bound when it starts and recorded when it ends; recording updates the
 * counters and score, then applies the policy, which may end the run. If the run goes on, a caller
 * claims the continuation before binding the next session, and binding uses up the claim. finalize
 * closes the run once and sets its end time. The changing state is guarded by one lock, and
 * methods ending in _locked expect their caller to hold it.
 */
#include "trading/session/session_run.hpp"

#include <map>

#include "foundation/record_fields.hpp"
#include "foundation/runtime_identity.hpp"

namespace varnix {

using Json = nlohmann::ordered_json;

namespace {

// The table is built once, on first use, and lives until the program exits, so references into it
// stay valid. The transparent std::less<> lets a string_view be looked up without building a
// string. The order of names decides which parameter is checked first.
const std::map<std::string, std::vector<std::string>, std::less<>>& mode_parameters() {
    static const std::map<std::string, std::vector<std::string>, std::less<>> table = {
        {std::string(SINGLE_SESSION), {}},
        {std::string(FIXED_SESSION_COUNT), {"session_count"}},
        {std::string(NET_SESSION_WIN_TARGET), {"net_win_target"}},
        {std::string(NET_SESSION_LOSS_LIMIT), {"net_loss_limit"}},
        {std::string(EITHER_NET_LIMIT), {"net_win_target", "net_loss_limit"}},
        {std::string(MANUAL_STOP), {}},
    };
    return table;
}

}  // namespace

const std::vector<std::string>& session_run_mode_parameters(std::string_view mode) {
    const auto found = mode_parameters().find(mode);
    if (found == mode_parameters().end()) throw std::invalid_argument("Unknown Session Run mode.");
    return found->second;
}

SessionRunConfiguration::SessionRunConfiguration(std::string mode_, std::optional<std::int64_t> session_count_,
                                                 std::optional<std::int64_t> net_win_target_,
                                                 std::optional<std::int64_t> net_loss_limit_)
    : mode(std::move(mode_)) {
    // The member must be read here, as mode_ has been moved from. An unknown mode throws before
    // any parameter is looked at.
    const auto& parameters = session_run_mode_parameters(mode);
    // This list and the one below share an order, so index i pairs a field with its given value.
    // Fields the mode does not name stay null: a single session given a count of 5 keeps no count.
    const std::pair<const char*, std::optional<std::int64_t>*> fields[] = {
        {"session_count", &session_count}, {"net_win_target", &net_win_target}, {"net_loss_limit", &net_loss_limit}};
    const std::optional<std::int64_t> given[] = {session_count_, net_win_target_, net_loss_limit_};
    for (const auto& name : parameters) {
        for (std::size_t i = 0; i < 3; ++i) {
            if (name != fields[i].first) continue;
            // Missing, zero and negative values are all refused, so later code can negate the loss
            // limit and know that the result is below zero.
            if (!given[i] || *given[i] <= 0) {
                throw std::invalid_argument(name + " must be a positive whole number for this Session Run mode.");
            }
            *fields[i].second = given[i];
        }
    }
}

// These four members are const once built, so they can be read without the lock. run_id is drawn
// anew for each run.
SessionRun::SessionRun(std::string runtime_id_, SessionRunConfiguration configuration_, std::string started_at_)
    : runtime_id(std::move(runtime_id_)),
      configuration(std::move(configuration_)),
      started_at(std::move(started_at_)),
      run_id(random_uuid4()) {}

std::shared_ptr<SessionRun> create_session_run(std::string runtime_id, SessionRunConfiguration configuration,
                                               std::string started_at) {
    return std::make_shared<SessionRun>(std::move(runtime_id), std::move(configuration), std::move(started_at));
}

bool SessionRun::active() const {
    std::lock_guard guard(lock_);
    return active_;
}
bool SessionRun::stop_requested() const {
    std::lock_guard guard(lock_);
    return stop_requested_;
}
std::optional<std::string> SessionRun::ended_at() const {
    std::lock_guard guard(lock_);
    return ended_at_;
}
std::optional<std::string> SessionRun::final_reason() const {
    std::lock_guard guard(lock_);
    return final_reason_;
}
std::optional<std::string> SessionRun::current_session_id() const {
    std::lock_guard guard(lock_);
    return current_session_id_;
}
// Returns a copy of the whole array, so the caller can read it after the lock is released while
// sessions are still being recorded.
Json SessionRun::records() const {
    std::lock_guard guard(lock_);
    return records_;
}

std::int64_t SessionRun::bind_started_session(const std::string& session_id) {
    std::lock_guard guard(lock_);
    if (!active_ || stop_requested_) throw std::runtime_error("A stopped Session Run cannot start a Trade Session.");
    current_session_id_ = session_id;
    // The claim is spent once the successor starts; left in place, it would block the claim for
    // the session after that.
    continuation_claim_.reset();
    // Matches the sequence the session gets when recorded: after two finished sessions this
    // returns 3, and recording raises the count to 3.
    return completed_sessions_ + 1;
}

// A null reason matches neither text and gives 0, which apply_policy_locked takes as a cause to
// end the run.
std::pair<std::string, int> SessionRun::financial_outcome(const std::optional<std::string>& stop_reason) {
    if (stop_reason == "target_profit") return {"profit", 1};
    if (stop_reason == "insufficient_balance") return {"loss", -1};
    return {"none", 0};
}

std::optional<Json> SessionRun::record_finalized_session(const std::string& session_id,
                                                         const std::optional<std::string>& session_started_at,
                                                         const std::optional<std::string>& session_ended_at,
                                                         const std::optional<std::string>& stop_reason) {
    std::lock_guard guard(lock_);
    // A repeated id returns before any counter changes, so a session reported twice is scored
    // once. A stopped run still accepts records, so its last session is not lost.
    if (!recorded_session_ids_.insert(session_id).second) return std::nullopt;
    const auto [outcome, contribution] = financial_outcome(stop_reason);
    ++completed_sessions_;
    if (contribution > 0) ++profitable_sessions_;
    if (contribution < 0) ++losing_sessions_;
    net_session_score_ += contribution;
    Json record = Json::object();
    record["session_run_id"] = run_id;
    record["runtime_id"] = runtime_id;
    // Read after the increment, so the first record has sequence 1.
    record["sequence"] = completed_sessions_.load();
    record["trade_session_id"] = session_id;
    record["started_at"] = json_or_null(session_started_at);
    record["ended_at"] = json_or_null(session_ended_at);
    record["canonical_outcome"] = outcome;
    record["session_stop_reason"] = json_or_null(stop_reason);
    record["score_contribution"] = contribution;
    record["net_session_score"] = net_session_score_.load();
    records_.push_back(record);
    current_session_id_ = session_id;
    // Must follow the push, as the policy reads the newest record from the back of the array.
    apply_policy_locked();
    return record;
}

void SessionRun::apply_policy_locked() {
    // Keeps the first reason given and makes the run inactive, but sets no end time; that is left
    // to finalize or request_stop.
    const auto end = [this](const char* reason) {
        if (!final_reason_) final_reason_ = reason;
        active_ = false;
    };
    const std::string& mode = configuration.mode;
    const std::int64_t score = net_session_score_;
    if (stop_requested_) return end(USER_STOPPED_SESSION_RUN);
    if (mode == SINGLE_SESSION) return end("single_session_completed");
    // A session that neither won nor lost ends the run in every mode, manual_stop included, before
    // counts and limits are considered.
    if (records_.back().value("score_contribution", 0) == 0) return end("session_not_eligible_for_continuation");
    if (mode == FIXED_SESSION_COUNT && completed_sessions_ >= configuration.session_count.value_or(0)) {
        return end("fixed_session_count_completed");
    }
    // Reaching a limit exactly is enough: with a target of 2 a score of 2 ends the run, and with a
    // loss limit of 3 a score of -3 does.
    const bool win = configuration.net_win_target && score >= *configuration.net_win_target;
    const bool loss = configuration.net_loss_limit && score <= -*configuration.net_loss_limit;
    if ((mode == NET_SESSION_WIN_TARGET || mode == EITHER_NET_LIMIT) && win) return end("net_session_win_target_reached");
    if ((mode == NET_SESSION_LOSS_LIMIT || mode == EITHER_NET_LIMIT) && loss) return end("net_session_loss_limit_reached");
}

void SessionRun::request_stop(const std::optional<std::string>& stop_ended_at, const std::string& reason) {
    std::lock_guard guard(lock_);
    stop_requested_ = true;
    if (!final_reason_) final_reason_ = reason;
    active_ = false;
    // With an end time set here, a later finalize returns false. A further stop can replace the
    // time but not the reason.
    if (stop_ended_at) ended_at_ = stop_ended_at;
}

bool SessionRun::finalize(const std::string& reason, const std::optional<std::string>& finish_ended_at) {
    std::lock_guard guard(lock_);
    // A finish with no end time still counts once: the mark is the reason and the inactive state
    // together with ended_at; a null end time is kept as given.
    if (ended_at_ || finalized_) return false;
    finalized_ = true;
    active_ = false;
    // A reason set earlier by the policy or a stop stands; the one passed in fills the gap when
    // there is none.
    if (!final_reason_) final_reason_ = reason;
    ended_at_ = finish_ended_at;
    return true;
}

bool SessionRun::continuation_allowed_locked(const std::string& previous) const {
    // The previous session must be the current one, so once a successor is bound the older session
    // can no longer continue the chain.
    if (!active_ || stop_requested_ || final_reason_ || current_session_id_ != previous) return false;
    if (!recorded_session_ids_.count(previous)) return false;
    const auto count = completed_sessions_.load();
    // The counter and the records must agree, and no record may already hold the next sequence
    // number; otherwise the chain does not go on.
    if (count != static_cast<std::int64_t>(records_.size())) return false;
    for (const auto& record : records_) {
        if (record.value("sequence", std::int64_t{0}) == count + 1) return false;
    }
    const std::string& mode = configuration.mode;
    const std::int64_t score = net_session_score_;
    // These tests mirror the ending rules in apply_policy_locked, so a change to one needs the
    // other. With a target of 2 and a loss limit of 3, either_net_limit allows scores from -2 to
    // 1.
    if (mode == FIXED_SESSION_COUNT) return count < configuration.session_count.value_or(0);
    if (mode == NET_SESSION_WIN_TARGET) return score < configuration.net_win_target.value_or(0);
    if (mode == NET_SESSION_LOSS_LIMIT) return score > -configuration.net_loss_limit.value_or(0);
    if (mode == EITHER_NET_LIMIT) {
        return -configuration.net_loss_limit.value_or(0) < score && score < configuration.net_win_target.value_or(0);
    }
    return mode == MANUAL_STOP;
}

bool SessionRun::continuation_expected(const std::string& previous_session_id) const {
    std::lock_guard guard(lock_);
    // Leaves the claim out of account, so the answer can still be true after another caller has
    // claimed.
    return continuation_allowed_locked(previous_session_id);
}

bool SessionRun::claim_continuation(const std::string& previous_session_id) {
    std::lock_guard guard(lock_);
    // Check and claim happen under one lock, so of two callers racing for the same session just
    // one gets true.
    if (continuation_claim_ || !continuation_allowed_locked(previous_session_id)) return false;
    continuation_claim_ = previous_session_id;
    return true;
}

void SessionRun::release_continuation(const std::string& previous_session_id) {
    std::lock_guard guard(lock_);
    // Gives the claim back if the successor did not start, so it can be claimed again. A claim
    // held for another session is left alone.
    if (continuation_claim_ == previous_session_id) continuation_claim_.reset();
}

std::string SessionRun::status_text() const {
    // The counters are loaded one by one without the lock, so a text built during a recording can
    // mix old and new values; snapshot gives figures that agree. Zero shows as "+0", and a
    // negative score brings its own sign.
    const auto score = net_session_score_.load();
    return "Sessions: " + std::to_string(completed_sessions_.load()) + " | W: " +
           std::to_string(profitable_sessions_.load()) + " | L: " + std::to_string(losing_sessions_.load()) +
           " | Net: " + (score >= 0 ? "+" : "") + std::to_string(score);
}

Json SessionRun::snapshot() const {
    // One lock spans all the reads, so the counters, state and records describe the same moment.
    std::lock_guard guard(lock_);
    Json out = Json::object();
    out["session_run_id"] = run_id;
    out["runtime_id"] = runtime_id;
    out["mode"] = configuration.mode;
    out["session_count"] = json_or_null(configuration.session_count);
    out["net_win_target"] = json_or_null(configuration.net_win_target);
    out["net_loss_limit"] = json_or_null(configuration.net_loss_limit);
    out["started_at"] = started_at;
    out["ended_at"] = json_or_null(ended_at_);
    out["active"] = active_;
    out["stop_requested"] = stop_requested_;
    out["final_reason"] = json_or_null(final_reason_);
    out["current_session_id"] = json_or_null(current_session_id_);
    out["completed_sessions"] = completed_sessions_.load();
    out["profitable_sessions"] = profitable_sessions_.load();
    out["losing_sessions"] = losing_sessions_.load();
    out["net_session_score"] = net_session_score_.load();
    out["records"] = records_;
    return out;
}

}  // namespace varnix
