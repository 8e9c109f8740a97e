// What the observation bridge needs of its trading window, without the window's type: the window
// values it reads and writes, under the window's own names, and the two writers it reports through
// (the trade-session event log and the console log).
//
// The trading window implements ObservationWindow over its own fields; tests implement it with
// plain values. Accessors that give a reference give the window's live field: the bridge reads and
// writes it in place.
//
// Threads: the trading worker, the UI thread (session start and stop) and the payout dialog's
// market-monitor thread (pause samples) reach the same window. The stream, the comparison
// collector, the observer and the stability monitor lock themselves; the Confluence context is
// changed only under `confluence_context_lock()`. The other values belong to the worker while a
// session runs, as the window's own contract says.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/developer_switches.hpp"
#include "page/browser_session.hpp"

namespace varnix {

class MarketStabilityMonitor;
class PriceSourceComparisonStream;
class SessionMarketObservationController;
class SessionMarketObservationStream;
class WhipsawDetector;

class ObservationWindow {
public:
    using Json = nlohmann::ordered_json;

    virtual ~ObservationWindow() = default;

    // Style, time and Confluence settings.
    virtual std::optional<std::string> trade_style() const = 0;
    virtual std::optional<std::string> time_period() const = 0;
    virtual std::optional<std::string> default_time_period() const = 0;
    // Period key -> [label, seconds].
    virtual Json time_periods() const = 0;
    virtual bool confluence_auto_mode() const = 0;
    // The Manual window as stored (a number, or whatever the settings left there).
    virtual Json confluence_observation_seconds() const = 0;
    // History records, oldest first.
    virtual Json technical_confluence_history() const = 0;

    // Whipsaw protection.
    virtual bool whipsaw_protection_enabled() const = 0;
    virtual std::unique_ptr<WhipsawDetector>& whipsaw_detector() = 0;
    virtual Json& _last_reported_whipsaw_state() = 0;

    // The Confluence context and its lock (null: the window has none; the body runs unlocked).
    virtual Json& confluence_context_samples() = 0;
    virtual std::recursive_mutex* confluence_context_lock() = 0;

    // Session observation.
    virtual std::unique_ptr<SessionMarketObservationStream>& session_market_observations() = 0;
    virtual std::unique_ptr<SessionMarketObservationController>& session_market_observation_controller() = 0;
    virtual double session_market_observation_interval_seconds() const = 0;
    virtual std::optional<double> session_market_observation_freshness_seconds() const = 0;
    virtual std::unique_ptr<MarketStabilityMonitor>& market_stability_monitor() = 0;
    virtual std::unique_ptr<PriceSourceComparisonStream>& price_source_comparisons() = 0;
    virtual std::optional<std::string>& session_market_observation_asset() = 0;
    virtual bool& session_market_observation_recovery_pending() = 0;
    // The window's browser-access lock: handed on to the readers, never taken here.
    virtual std::recursive_mutex& driver_access_lock() = 0;
    // The browser session, or null after the close.
    virtual std::shared_ptr<BrowserSession> driver() const = 0;

    // Session state.
    virtual std::optional<std::string> trade_session_id() const = 0;
    virtual std::int64_t trade_cycle_index() const = 0;
    virtual bool is_running() const = 0;
    virtual bool is_stopped() const = 0;
    virtual bool is_result_recovery_paused() const = 0;
    // Whether `_active_balance_lifecycle` holds a cycle record (an order placement is under way).
    virtual bool has_active_balance_lifecycle() const = 0;

    // The developer switch table the whipsaw gates fall back to (tests give another).
    virtual const DeveloperSwitches& switches() const { return DEVELOPER_SWITCHES; }
    // Seconds on the monotonic clock that stamps samples (the trade runtime's).
    virtual double monotonic() const;

    // One trade-session event (the window's runtime snapshot added); never fails the caller.
    virtual void log_trade_session_event(std::string_view event_type, std::string_view phase, std::string_view level,
                                         const Json& data) = 0;
    // One line of the program's console log.
    virtual void console_log(std::string_view level, const std::string& text) = 0;
};

}  // namespace varnix
