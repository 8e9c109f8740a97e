// What the next-direction policy and the entry gate need of the trading window: the window values
// they read and write (under the window's own field names) and the window operations they call,
// reached by name through a table of callables bound once by the window's binding step.
//
// The trading window owns one `DirectionWindow` and binds its `operations`; tests bind doubles. An
// operation that was never bound fails with UnboundWindowOperation naming it, as a name missing
// from the window's operation table does.
//
// Thread safety: the values belong to the trading worker while a session runs (the window's
// construction and the session reset write them before the worker starts). Operations that show
// something run on the UI thread only through `_queue_gui_task`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/developer_switches.hpp"
#include "trading/tradeworks/market_trace.hpp"

namespace varnix {

class SettlementCycle;
class WhipsawDetector;

class UnboundWindowOperation : public std::logic_error {
public:
    explicit UnboundWindowOperation(std::string_view name)
        : std::logic_error("Trading window operation is not bound: " + std::string(name)) {}
};

// A JSON value built only when it is first read. The Oscillate decision's primary trace holds one
// sample record per quote of an hour or more of history, which the next-direction policy never
// reads: building them is left to whoever asks. Copies share one value; reading it from two
// threads at once is safe (the first read builds it once).
class DeferredJson {
public:
    DeferredJson() : DeferredJson(nlohmann::ordered_json()) {}
    DeferredJson(nlohmann::ordered_json value)  // NOLINT: a plain value is a built one
        : state_(std::make_shared<State>()) {
        state_->value = std::move(value);
        std::call_once(state_->once, [] {});
    }
    static DeferredJson later(std::function<nlohmann::ordered_json()> build) {
        DeferredJson deferred;
        deferred.state_ = std::make_shared<State>();
        deferred.state_->build = std::move(build);
        return deferred;
    }

    const nlohmann::ordered_json& get() const {
        State& state = *state_;
        std::call_once(state.once, [&state] {
            state.value = state.build();
            state.build = nullptr;
        });
        return state.value;
    }
    operator const nlohmann::ordered_json&() const { return get(); }  // NOLINT: reads like the value
    bool is_null() const { return get().is_null(); }
    bool is_object() const { return get().is_object(); }

private:
    struct State {
        std::once_flag once;
        std::function<nlohmann::ordered_json()> build;
        nlohmann::ordered_json value;
    };
    std::shared_ptr<State> state_;
};

// The answer of the observed-history analysis for an Oscillate decision: the primary window's
// trace (built when read), the failure reason (null when the history was usable) and its
// diagnostics.
struct OscillatePriceHistory {
    DeferredJson price_trace;
    nlohmann::ordered_json failure_reason;
    nlohmann::ordered_json diagnostics = nlohmann::ordered_json::object();
};

// The window operations used here, each under its own name.
struct DirectionWindowOperations {
    using Json = nlohmann::ordered_json;

    // The one reading rule of a direction strategy name.
    std::function<std::string(const Json& value)> normalize_direction_strategy;
    // The capital the session started with (a number, or null when unknown).
    std::function<Json()> get_starting_trade_capital;
    // The Disable Martingale form variable, read through the UI hand-over; unbound: the window's
    // plain `disable_martingale` value.
    std::function<bool()> read_disable_martingale;
    // Hands a task to the UI thread's task queue.
    std::function<void(std::function<void()> task)> _queue_gui_task;
    // UI thread only (queued): the Session Run rule, the idle status and the two terminal windows
    // shown without blocking.
    std::function<bool()> session_run_suppress_terminal_message;
    std::function<void()> trade_status_idle;
    // The capital's end, with the session's result (balance less the starting capital).
    std::function<void(double session_result)> zero_balance;
    std::function<void(double profit)> display_target_profit_reached;
    // The page facade's refresh of the window's browser.
    std::function<void()> refresh_page;
    // One warning line in the text log.
    std::function<void(const std::string& text)> log_warning;

    // The observation bridge.
    std::function<OscillatePriceHistory(SettlementCycle& cycle)> get_oscillate_recent_price_history_trace;
    std::function<bool()> whipsaw_protection_is_enabled;
    // With a trace: records it and assesses; with null: the detector's last assessment.
    std::function<Json(const MarketTrace& price_trace)> assess_whipsaw_protection;
    std::function<void(Json& record, const Json& assessment)> apply_whipsaw_assessment_to_cycle;
    std::function<double()> get_whipsaw_trade_seconds;
    // The trace's samples stay the stream's quotes when it reuses them; its JSON form is built
    // where the trace is journalled.
    std::function<MarketTrace(double seconds, double sample_interval, std::string_view phase,
                              std::string_view provenance)>
        collect_special_market_trace;
    std::function<double()> get_confluence_observation_window;
    std::function<double(double observation_seconds)> get_confluence_context_window;
    std::function<Json(const MarketTrace& price_trace, double context_seconds)> update_confluence_context_trace;
};

// The session values the direction policy shares with the rest of its window: the style, the
// next order's direction and the period table. A direction window built alone holds its own; the
// trading loop's binds its direction window to the loop's values, so both read and write one.
struct DirectionSessionValues {
    using Json = nlohmann::ordered_json;

    std::optional<std::string> trade_style = "Oscillate";
    // A direction text or null.
    Json trade_type = "call";
    // Period key -> [duration label, seconds].
    Json time_periods = Json::object();
};

// The window values, named as the trading window names them.
struct DirectionWindow {
    using Json = nlohmann::ordered_json;

    DirectionWindow()
        : trade_style(own_values_.trade_style),
          trade_type(own_values_.trade_type),
          time_periods(own_values_.time_periods) {}
    DirectionWindow(std::optional<std::string>& trade_style_, Json& trade_type_, Json& time_periods_)
        : trade_style(trade_style_), trade_type(trade_type_), time_periods(time_periods_) {}
    // A copy would still write the values it was bound to.
    DirectionWindow(const DirectionWindow&) = delete;
    DirectionWindow& operator=(const DirectionWindow&) = delete;

private:
    // Used only by a direction window built alone.
    DirectionSessionValues own_values_;

public:
    // null between sessions.
    std::optional<std::string>& trade_style;
    // Absent: the window has no strategy field, which reads as "trade_style".
    std::optional<Json> direction_strategy;
    // A direction text or null.
    Json& trade_type;
    Json trade_amount = nullptr;
    std::string bot_type = "real";

    // Period key -> [duration label, seconds]; the selected key (null: none selected).
    Json& time_periods;
    Json time_period = nullptr;

    Json market_meter_history = Json::array();
    Json technical_confluence_history = Json::array();

    Json slide_whipsaw_preserved_direction = nullptr;
    bool slide_whipsaw_reassessment_pending = false;
    std::int64_t slide_whipsaw_observation_cycles = 0;
    WhipsawDetector* whipsaw_detector = nullptr;

    // Plan and money values; null where the window holds none.
    bool disable_martingale = false;
    Json base_amount = nullptr;
    Json trade_percent = nullptr;
    Json martingale_profit = nullptr;
    Json martingale_limit = nullptr;
    Json max_martingale_amount = nullptr;
    Json target_profit = nullptr;
    Json profit = 0.0;
    std::int64_t num_losses = 0;
    std::int64_t num_cons_losses = 0;
    std::int64_t martingale_steps = 0;
    std::optional<double> target_balance;
    std::optional<double> current_profit;
    Json current_balance = nullptr;

    // Confluence entry values and the fallback memory (monotonic seconds).
    bool confluence_auto_mode = true;
    Json confluence_confidence_threshold = 0.6;
    Json confluence_fallback_direction = nullptr;
    std::int64_t confluence_fallback_streak = 0;
    std::optional<double> confluence_fallback_last_seen_at;

    // The developer switch table the gates are read from at every use.
    const DeveloperSwitches* switches = &DEVELOPER_SWITCHES;
    // A uniform draw in [0, 1) for the random picks; empty: the process-wide generator.
    std::function<double()> uniform;
    // Monotonic seconds; empty: the steady clock.
    std::function<double()> monotonic;

    DirectionWindowOperations operations;
};

// The bound operation, or UnboundWindowOperation naming it.
template <class Operation>
const Operation& window_operation(const Operation& operation, std::string_view name) {
    if (!operation) throw UnboundWindowOperation(name);
    return operation;
}

}  // namespace varnix
