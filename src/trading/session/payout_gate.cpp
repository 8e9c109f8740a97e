/*
 * Maps payout decisions to and from their text and option number, and keeps the session state that
 * decides whether an order may go out. A check starts as a context from new_context; begin_episode
 * closes the gate and publishes an episode, which finish_episode or cancel_active completes,
 * releasing its waiters. Completing an episode does not reopen the gate: after a CONTINUE,
 * accept_lower moves the threshold, and a qualify must still follow before authorizes can return
 * true. Where both mutexes are needed, the state's is taken before the episode's.
 */
#include "trading/session/payout_gate.hpp"

#include <array>
#include <utility>

#include "foundation/runtime_identity.hpp"

namespace varnix {

namespace {

using Json = nlohmann::ordered_json;

struct DecisionRow {
    PayoutDecision decision;
    std::string_view value;
    std::optional<int> option;
};

// Lookups by enum, by text and by option all scan this table, so a new decision needs a row here.
// INVALIDATED has to stay last, because row_of uses the last row as its fallback.
constexpr std::array<DecisionRow, 7> DECISIONS{{
    {PayoutDecision::CONTINUE, "continue_lower_payout", 3},
    {PayoutDecision::WAIT, "wait_for_recovery", 2},
    {PayoutDecision::SWITCH_ASSET, "switch_asset", 1},
    {PayoutDecision::STOP, "stop_trading", 4},
    {PayoutDecision::CANCEL, "cancelled", -1},
    {PayoutDecision::RECOVERED, "payout_recovered", std::nullopt},
    {PayoutDecision::INVALIDATED, "invalidated", 0},
}};

const DecisionRow& row_of(PayoutDecision decision) {
    for (const DecisionRow& row : DECISIONS) {
        if (row.decision == decision) return row;
    }
    return DECISIONS.back();
}

// An absent text becomes JSON null, so its key stays in the event instead of disappearing.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

std::string_view payout_decision_value(PayoutDecision decision) { return row_of(decision).value; }

std::optional<PayoutDecision> payout_decision_from_value(std::string_view value) {
    for (const DecisionRow& row : DECISIONS) {
        // The match is exact: "wait" finds nothing although "wait_for_recovery" has a row.
        if (row.value == value) return row.decision;
    }
    return std::nullopt;
}

PayoutDecision payout_decision_from_option(int option) {
    for (const DecisionRow& row : DECISIONS) {
        // An empty optional never equals an int, so no number can select the RECOVERED row.
        if (row.option == option) return row.decision;
    }
    return PayoutDecision::INVALIDATED;
}

std::optional<int> payout_decision_option(PayoutDecision decision) { return row_of(decision).option; }

std::string_view configuration_sync_status_value(ConfigurationSyncStatus status) {
    switch (status) {
        case ConfigurationSyncStatus::QUALIFIED: return "qualified";
        case ConfigurationSyncStatus::STOP_REQUESTED: return "stop_requested";
        case ConfigurationSyncStatus::CANCELLED: return "cancelled";
        case ConfigurationSyncStatus::TECHNICAL_FAILURE: return "technical_failure";
        case ConfigurationSyncStatus::STALE: return "stale_context";
    }
    return "technical_failure";
}

Json PayoutDecisionContext::evidence() const {
    Json data = Json::object();
    data["runtime_id"] = optional_text(runtime_id);
    data["session_run_id"] = optional_text(session_run_id);
    data["trade_session_id"] = optional_text(trade_session_id);
    data["check_id"] = check_id;
    data["asset"] = optional_text(asset);
    data["configured_threshold"] = configured_threshold;
    data["accepted_threshold"] = accepted_threshold;
    data["observed_payout"] = observed_payout;
    return data;
}

Json with_payout_evidence(Json data, const PayoutDecisionContext& context) {
    // The named copy has to outlive the loop, since items() only refers to the object it walks. A
    // key already in data keeps its place but takes the context's value, which is why accept_lower
    // does its own merge.
    const Json evidence = context.evidence();
    for (auto& [key, value] : evidence.items()) data[key] = value;
    return data;
}

std::tuple<int, bool, bool> PayoutPromptResult::legacy_view() const {
    return {payout_decision_option(decision).value_or(0), percentage_returned, source == "timeout"};
}

bool PayoutDecisionEpisode::finish(PayoutDecisionResult result) {
    {
        // Test and store share one lock, so of two racing callers only one gets true and the
        // other's result is dropped. The block ends before notify_all, so woken waiters need not
        // queue for a mutex still held here.
        std::lock_guard lock(mutex_);
        if (result_) return false;
        result_ = std::move(result);
    }
    done_event_.notify_all();
    return true;
}

bool PayoutDecisionEpisode::done() const {
    std::lock_guard lock(mutex_);
    return result_.has_value();
}

std::optional<PayoutDecisionResult> PayoutDecisionEpisode::result() const {
    std::lock_guard lock(mutex_);
    return result_;
}

// The predicate makes a finished episode return at once and sends spurious wake-ups back to
// waiting. With a limit it is tested once more at the deadline, so a zero duration works as a
// poll.
bool PayoutDecisionEpisode::wait(std::optional<std::chrono::steady_clock::duration> timeout) const {
    std::unique_lock lock(mutex_);
    if (!timeout) {
        done_event_.wait(lock, [this] { return result_.has_value(); });
        return true;
    }
    return done_event_.wait_for(lock, *timeout, [this] { return result_.has_value(); });
}

TradeSessionPayoutState::TradeSessionPayoutState(double configured_threshold, std::optional<std::string> runtime_id,
                                                 std::optional<std::string> session_run_id,
                                                 std::optional<std::string> trade_session_id,
                                                 EventCallback event_callback)
    : configured_threshold(configured_threshold),
      runtime_id(std::move(runtime_id)),
      session_run_id(std::move(session_run_id)),
      trade_session_id(std::move(trade_session_id)),
      event_callback_(std::move(event_callback)),
      accepted_threshold_(configured_threshold) {
    // The callback already runs here, inside the constructor, so whatever it uses must have been
    // built before this object.
    record("payout_threshold_initialized",
           Json{{"configured_threshold", configured_threshold}, {"accepted_threshold", accepted_threshold_}});
}

// Takes no lock itself, because some callers hold mutex_ here and a std::mutex cannot be locked
// twice by one thread.
void TradeSessionPayoutState::record(const std::string& event_type, const Json& data) const {
    if (event_callback_) event_callback_(event_type, data);
}

// Reads only const ids, so it may be called with or without mutex_ held. Two absent ids count as
// equal, so a state built without ids owns contexts without ids.
bool TradeSessionPayoutState::owns(const PayoutDecisionContext& context,
                                   const std::optional<std::string>& asset) const {
    if (context.runtime_id != runtime_id || context.session_run_id != session_run_id ||
        context.trade_session_id != trade_session_id) {
        return false;
    }
    return !asset || context.asset == asset;
}

// Must not be called with mutex_ held, since accepted_threshold() locks it. The threshold is fixed
// in the context as it stands now; a later accept_lower leaves the context unchanged.
PayoutDecisionContext TradeSessionPayoutState::new_context(std::optional<std::string> asset,
                                                           double observed_payout) const {
    return PayoutDecisionContext{runtime_id,          session_run_id,       trade_session_id,
                                 new_session_id(),    std::move(asset),     configured_threshold,
                                 accepted_threshold(), observed_payout};
}

std::pair<std::shared_ptr<PayoutDecisionEpisode>, bool> TradeSessionPayoutState::begin_episode(
    const PayoutDecisionContext& context, std::thread::id caller) {
    std::lock_guard lock(mutex_);
    if (active_episode_ && !active_episode_->done() && active_episode_->opened_by != caller) {
        const PayoutDecisionContext& open = active_episode_->context;
        // check_id is left out, since two callers checking the same payout each carry their own.
        // The numbers are compared exactly: 0.85 joins an open 0.85, while 0.84 opens a new
        // episode.
        if (owns(open) && open.asset == context.asset && open.accepted_threshold == context.accepted_threshold &&
            open.observed_payout == context.observed_payout) {
            return {active_episode_, false};
        }
    }
    // The replaced episode is not finished here, and from now on finish_episode refuses answers to
    // it.
    active_episode_ = std::make_shared<PayoutDecisionEpisode>(context, caller);
    gate_qualified_ = false;
    record("payout_decision_opened", context.evidence());
    return {active_episode_, true};
}

bool TradeSessionPayoutState::finish_episode(const std::shared_ptr<PayoutDecisionEpisode>& episode,
                                             const PayoutDecisionResult& result) {
    std::lock_guard lock(mutex_);
    // Comparing the pointers turns away a late answer to a replaced episode; owns turns away a
    // result carrying another session's ids.
    if (!episode || episode != active_episode_ || !owns(result.context)) return false;
    // False when the episode was settled first, for example by cancel_active; no second outcome
    // event is then recorded. On success waiters are woken here, before the event below goes out.
    if (!episode->finish(result)) return false;
    record("payout_decision_selected",
           with_payout_evidence(Json{{"decision", payout_decision_value(result.decision)},
                                     {"source", result.source},
                                     {"reason", optional_text(result.reason)}},
                         result.context));
    return true;
}

bool TradeSessionPayoutState::cancel_active(const std::string& reason) {
    std::lock_guard lock(mutex_);
    // Comes before the look at the episode, so a cancel with nothing open still stops orders
    // although it returns false.
    gate_qualified_ = false;
    if (!active_episode_ || active_episode_->done()) return false;
    const PayoutDecisionContext& context = active_episode_->context;
    if (!active_episode_->finish(PayoutDecisionResult{PayoutDecision::INVALIDATED, context, "lifecycle",
                                                      std::nullopt, reason})) {
        return false;
    }
    record("payout_decision_invalidated", with_payout_evidence(Json{{"reason", reason}}, context));
    return true;
}

// Moves the threshold but leaves the gate flag alone. The payout that counts is the one in the
// context, not any later reading.
bool TradeSessionPayoutState::accept_lower(const PayoutDecisionContext& context) {
    if (!owns(context)) return false;
    double previous = 0.0;
    {
        std::lock_guard lock(mutex_);
        previous = accepted_threshold_;
        accepted_threshold_ = context.observed_payout;
    }
    Json data{{"previous_threshold", previous}, {"accepted_threshold", context.observed_payout}};
    const Json evidence = context.evidence();
    for (auto& [key, value] : evidence.items()) {
        // Both sides have an accepted_threshold key. When 0.92 is lowered to 0.85, the event's own
        // key holds 0.85 and the context's older 0.92 goes under decision_accepted_threshold;
        // without the new name it would overwrite the 0.85.
        data[key == "accepted_threshold" ? "decision_accepted_threshold" : key] = value;
    }
    record("payout_threshold_changed", data);
    return true;
}

bool TradeSessionPayoutState::take_pair_search_warning() {
    std::lock_guard lock(mutex_);
    // exchange sets the flag and hands back its old value: the first call finds false and returns
    // true, later ones return false until qualify clears the flag.
    return !std::exchange(pair_search_warned_, true);
}

void TradeSessionPayoutState::qualify(const std::optional<std::string>& asset, double payout,
                                      const std::string& reason) {
    double accepted = 0.0;
    {
        std::lock_guard lock(mutex_);
        gate_qualified_ = true;
        pair_search_warned_ = false;
        qualified_asset_ = asset;
        qualified_payout_ = payout;
        // Copied under the lock, so the event sent after its release reports the threshold that
        // held when the gate opened.
        accepted = accepted_threshold_;
    }
    record("payout_gate_qualified", Json{{"reason", reason},
                                         {"asset", optional_text(asset)},
                                         {"observed_payout", payout},
                                         {"configured_threshold", configured_threshold},
                                         {"accepted_threshold", accepted}});
}

void TradeSessionPayoutState::block(const std::string& reason, const Json& extra) {
    {
        std::lock_guard lock(mutex_);
        gate_qualified_ = false;
    }
    Json data{{"reason", reason}};
    if (extra.is_object()) {
        // An extra key named "reason" would replace the argument; an extra that is not an object
        // is ignored.
        for (auto& [key, value] : extra.items()) data[key] = value;
    }
    record("payout_gate_blocked", data);
}

bool TradeSessionPayoutState::authorizes(const std::optional<std::string>& asset, double payout) const {
    std::lock_guard lock(mutex_);
    // Tests the payout passed in, not the stored one, so a fall after qualify counts: opened at
    // 0.93 against 0.92, the gate refuses 0.91. An absent asset matches only an absent qualified
    // asset.
    return gate_qualified_ && qualified_asset_ == asset && payout >= accepted_threshold_;
}

double TradeSessionPayoutState::accepted_threshold() const {
    std::lock_guard lock(mutex_);
    return accepted_threshold_;
}

bool TradeSessionPayoutState::gate_qualified() const {
    std::lock_guard lock(mutex_);
    return gate_qualified_;
}

std::optional<std::string> TradeSessionPayoutState::qualified_asset() const {
    std::lock_guard lock(mutex_);
    return qualified_asset_;
}

std::optional<double> TradeSessionPayoutState::qualified_payout() const {
    std::lock_guard lock(mutex_);
    return qualified_payout_;
}

std::shared_ptr<PayoutDecisionEpisode> TradeSessionPayoutState::active_episode() const {
    std::lock_guard lock(mutex_);
    // Null before the first episode. A finished episode stays here until the next begin_episode
    // replaces it, so callers have to ask done() as well.
    return active_episode_;
}

}  // namespace varnix
