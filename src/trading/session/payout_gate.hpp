// The payout gate of one trade session and the records a payout decision travels in.
//
// The gate says whether the running session may submit an order at the payout the page shows: it
// opens only through `qualify` and lets an order through only through `authorizes` (no tolerance:
// 0.9195 against 0.92 is refused). A low payout opens a decision episode; the dialog, the
// configuration sync and the session lifecycle settle it, the first result winning.
//
// Thread safety: TradeSessionPayoutState is shared by the trading worker, the UI thread and the
// dialogs' watchers. One plain mutex guards the gate fields and the active episode; the event
// callback runs under it for begin_episode, finish_episode and cancel_active and must not call back
// into the state. An episode's done event may be waited on from any thread. The records are
// immutable values.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

namespace varnix {

enum class PayoutDecision { CONTINUE, WAIT, SWITCH_ASSET, STOP, CANCEL, RECOVERED, INVALIDATED };

// "continue_lower_payout", "wait_for_recovery", "switch_asset", "stop_trading", "cancelled",
// "payout_recovered", "invalidated".
std::string_view payout_decision_value(PayoutDecision decision);
std::optional<PayoutDecision> payout_decision_from_value(std::string_view value);
// Legacy option numbers: 1 switch, 2 wait, 3 continue, 4 stop, -1 cancel, 0 invalidated; any other
// number is INVALIDATED.
PayoutDecision payout_decision_from_option(int option);
// The option of a decision; RECOVERED has none.
std::optional<int> payout_decision_option(PayoutDecision decision);

enum class ConfigurationSyncStatus { QUALIFIED, STOP_REQUESTED, CANCELLED, TECHNICAL_FAILURE, STALE };
// "qualified", "stop_requested", "cancelled", "technical_failure", "stale_context".
std::string_view configuration_sync_status_value(ConfigurationSyncStatus status);

// One payout check; compared field by field (check_id included).
struct PayoutDecisionContext {
    std::optional<std::string> runtime_id;
    std::optional<std::string> session_run_id;
    std::optional<std::string> trade_session_id;
    std::string check_id;
    std::optional<std::string> asset;
    double configured_threshold = 0.0;
    double accepted_threshold = 0.0;
    double observed_payout = 0.0;

    bool operator==(const PayoutDecisionContext&) const = default;
    // The eight fields under their own names, in this order.
    nlohmann::ordered_json evidence() const;
};

// An event's `data` with the context's evidence keys after its own keys.
nlohmann::ordered_json with_payout_evidence(nlohmann::ordered_json data, const PayoutDecisionContext& context);

struct PayoutDecisionResult {
    PayoutDecision decision = PayoutDecision::INVALIDATED;
    PayoutDecisionContext context;
    std::string source = "manual";  // "manual", "timeout", "remembered", "lifecycle"
    std::optional<double> observed_payout;
    std::optional<std::string> reason;
};

// The decision dialog's answer.
struct PayoutPromptResult {
    PayoutDecision decision = PayoutDecision::INVALIDATED;
    bool percentage_returned = false;
    std::string source = "manual";  // "timeout" when the dialog chose by itself

    // (option, percentage returned, chosen by time-out) for older callers; RECOVERED gives option 0,
    // the dialog's "nothing selected", since the payout answered and no option did.
    std::tuple<int, bool, bool> legacy_view() const;
};

// One open payout decision. Shared between the caller that opened it, any caller that joined it
// and the lifecycle; `finish` sets it once.
class PayoutDecisionEpisode {
public:
    explicit PayoutDecisionEpisode(PayoutDecisionContext context,
                                   std::thread::id opened_by = std::this_thread::get_id())
        : context(std::move(context)), opened_by(opened_by) {}

    const PayoutDecisionContext context;
    // The thread that opened it: that caller answers it and never waits on it.
    const std::thread::id opened_by;

    // False, changing nothing, when already done; else stores the result and sets the done event.
    bool finish(PayoutDecisionResult result);
    bool done() const;
    std::optional<PayoutDecisionResult> result() const;
    // Waits for the done event; false when `timeout` passed first (no limit when absent).
    bool wait(std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable done_event_;
    std::optional<PayoutDecisionResult> result_;
};

// The answer of an automatic asset switch; no matched payout means no qualifying asset was found.
struct AutomaticAssetSwitchResult {
    std::optional<std::string> original_asset;
    std::optional<double> matched_payout;
};

// Trading must pause while the user changes the broker asset.
class ManualAssetChangeRequested : public std::exception {
public:
    const char* what() const noexcept override { return "manual asset change requested"; }
};

class TradeSessionPayoutState {
public:
    using EventCallback = std::function<void(const std::string& event_type, const nlohmann::ordered_json& data)>;

    // Records "payout_threshold_initialized".
    TradeSessionPayoutState(double configured_threshold, std::optional<std::string> runtime_id = std::nullopt,
                            std::optional<std::string> session_run_id = std::nullopt,
                            std::optional<std::string> trade_session_id = std::nullopt,
                            EventCallback event_callback = nullptr);
    TradeSessionPayoutState(const TradeSessionPayoutState&) = delete;
    TradeSessionPayoutState& operator=(const TradeSessionPayoutState&) = delete;

    const double configured_threshold;
    const std::optional<std::string> runtime_id;
    const std::optional<std::string> session_run_id;
    const std::optional<std::string> trade_session_id;

    // Every event of the state goes through here (to the callback when one is set).
    void record(const std::string& event_type, const nlohmann::ordered_json& data) const;
    // The context belongs to this session (and names `asset` when one is given).
    bool owns(const PayoutDecisionContext& context, const std::optional<std::string>& asset = std::nullopt) const;
    PayoutDecisionContext new_context(std::optional<std::string> asset, double observed_payout) const;

    // The open episode of the same check (asset, accepted threshold, payout) opened by another
    // caller, with created false; else a new active episode (gate closed, "payout_decision_opened").
    // A caller never joins an episode it opened itself: nobody else would answer it.
    std::pair<std::shared_ptr<PayoutDecisionEpisode>, bool> begin_episode(
        const PayoutDecisionContext& context, std::thread::id caller = std::this_thread::get_id());
    // Finishes the active episode with an owned result; true when this completed it.
    bool finish_episode(const std::shared_ptr<PayoutDecisionEpisode>& episode, const PayoutDecisionResult& result);
    // Closes the gate; invalidates an open active episode (source "lifecycle") and says so.
    bool cancel_active(const std::string& reason = "stop_requested");
    // A CONTINUE accepted: the context's payout becomes the accepted threshold.
    bool accept_lower(const PayoutDecisionContext& context);
    void qualify(const std::optional<std::string>& asset, double payout,
                 const std::string& reason = "configuration_qualified");
    // Closes the gate; the qualified asset and payout stay as they were.
    void block(const std::string& reason, const nlohmann::ordered_json& extra = nlohmann::ordered_json::object());
    bool authorizes(const std::optional<std::string>& asset, double payout) const;
    // True once per wait for a qualifying pair: the first time since the gate last qualified.
    bool take_pair_search_warning();

    // Read under the mutex.
    double accepted_threshold() const;
    bool gate_qualified() const;
    std::optional<std::string> qualified_asset() const;
    std::optional<double> qualified_payout() const;
    std::shared_ptr<PayoutDecisionEpisode> active_episode() const;

private:
    EventCallback event_callback_;
    mutable std::mutex mutex_;
    double accepted_threshold_;
    bool gate_qualified_ = false;
    bool pair_search_warned_ = false;
    std::optional<std::string> qualified_asset_;
    std::optional<double> qualified_payout_;
    std::shared_ptr<PayoutDecisionEpisode> active_episode_;
};

}  // namespace varnix
