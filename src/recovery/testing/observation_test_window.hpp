// Test-only: an observation window made of plain values, with a clock the test sets, the events
// and console lines it was given kept in order, and an optional browser for the page readers.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/chopguard/whipsaw_detector.hpp"
#include "analysis/steadiness/market_stability.hpp"
#include "observation/price_source_comparison_stream.hpp"
#include "observation/session_market_observation_controller.hpp"
#include "observation/session_market_observation_stream.hpp"
#include "recovery/observation_window.hpp"

namespace varnix::test {

// One logged event, its three text arguments held as owned strings and its data as a copy, so a
// test can inspect it after the caller's views and JSON are gone.
struct ObservationTestEvent {
    std::string event_type;
    std::string phase;
    std::string level;
    nlohmann::ordered_json data;
};

// Getters that return a reference hand out the field itself, so what the observation code writes
// through them shows up at once in the public fields a test reads. The plain getters return
// copies. Fields other than the two record lists have no lock here, so a test that changes them
// while another thread runs must arrange its own ordering.
class ObservationTestWindow final : public ObservationWindow {
public:
    using Json = nlohmann::ordered_json;

    ObservationTestWindow() {
        // Each key maps to a two-element array of label and length in seconds, so periods["M3"] is
        // ["3 minutes", 180]. The inner braces become arrays rather than objects because their
        // elements are not themselves key and value pairs.
        periods = Json{{"S3", {"3 seconds", 3}},   {"S15", {"15 seconds", 15}}, {"S30", {"30 seconds", 30}},
                       {"M1", {"1 minute", 60}},   {"M3", {"3 minutes", 180}}, {"M5", {"5 minutes", 300}},
                       {"M30", {"30 minutes", 1800}}, {"H1", {"1 hour", 3600}}, {"H2", {"2 hours", 7200}},
                       {"H4", {"4 hours", 14400}}};
    }

    std::optional<std::string> trade_style() const override { return style; }
    std::optional<std::string> time_period() const override { return period; }
    std::optional<std::string> default_time_period() const override { return default_period; }
    Json time_periods() const override { return periods; }
    bool confluence_auto_mode() const override { return auto_mode; }
    Json confluence_observation_seconds() const override { return observation_seconds; }
    Json technical_confluence_history() const override { return history; }
    bool whipsaw_protection_enabled() const override { return whipsaw_flag; }
    std::unique_ptr<WhipsawDetector>& whipsaw_detector() override { return detector; }
    Json& _last_reported_whipsaw_state() override { return reported_state; }
    Json& confluence_context_samples() override { return context; }
    // Clearing with_context_lock makes this null, which lets a test run callers as if the window
    // had no context lock at all.
    std::recursive_mutex* confluence_context_lock() override { return with_context_lock ? &context_lock : nullptr; }
    std::unique_ptr<SessionMarketObservationStream>& session_market_observations() override { return stream; }
    std::unique_ptr<SessionMarketObservationController>& session_market_observation_controller() override {
        return controller;
    }
    double session_market_observation_interval_seconds() const override { return interval; }
    std::optional<double> session_market_observation_freshness_seconds() const override { return freshness; }
    std::unique_ptr<MarketStabilityMonitor>& market_stability_monitor() override { return monitor; }
    std::unique_ptr<PriceSourceComparisonStream>& price_source_comparisons() override { return comparisons; }
    std::optional<std::string>& session_market_observation_asset() override { return asset; }
    bool& session_market_observation_recovery_pending() override { return recovery_pending; }
    std::recursive_mutex& driver_access_lock() override { return driver_lock; }
    std::shared_ptr<BrowserSession> driver() const override { return browser; }
    std::optional<std::string> trade_session_id() const override { return session_id; }
    std::int64_t trade_cycle_index() const override { return cycle_index; }
    bool is_running() const override { return running; }
    bool is_stopped() const override { return stopped; }
    bool is_result_recovery_paused() const override { return result_recovery_paused; }
    bool has_active_balance_lifecycle() const override { return active_balance_lifecycle; }
    const DeveloperSwitches& switches() const override { return switch_table; }
    // With clock unset the base class's time is used. Once it is set, time stands still until the
    // test assigns a new value, so waits that poll this clock do not end by themselves.
    double monotonic() const override { return clock ? *clock : ObservationWindow::monotonic(); }
    void log_trade_session_event(std::string_view event_type, std::string_view phase, std::string_view level,
                                 const Json& data) override {
        // Events and console lines share this one mutex, so threads may log at the same time
        // without damaging either list.
        std::lock_guard guard(record_mutex);
        events.push_back({std::string(event_type), std::string(phase), std::string(level), data});
    }
    void console_log(std::string_view level, const std::string& text) override {
        std::lock_guard guard(record_mutex);
        // Level and text are joined by one space, so level "INFO" with text "ready" is stored as
        // "INFO ready".
        console.push_back(std::string(level) + " " + text);
    }

    // A stream reset to the session, as the session start does.
    SessionMarketObservationStream& fresh_stream() {
        // The stream's clock calls back into this window, so a later change to clock also reaches
        // a stream already built. The window must therefore stay at its address and outlive the
        // stream. A second call destroys the previous stream, and references to that one dangle.
        stream = std::make_unique<SessionMarketObservationStream>(ObservationStreamLimits{},
                                                                  [this] { return monotonic(); });
        // Without a session id the stream is reset to JSON null rather than to an empty string,
        // which keeps "no session" distinct from a session with an empty name.
        stream->reset(session_id ? Json(*session_id) : Json(nullptr));
        return *stream;
    }

    std::optional<std::string> style = "Oscillate";
    // Left empty by default while default_period holds "S3", so a new window has a default time
    // period but no chosen one.
    std::optional<std::string> period;
    std::optional<std::string> default_period = "S3";
    Json periods;
    bool auto_mode = true;
    Json observation_seconds = 6.0;
    Json history = Json::array();
    bool whipsaw_flag = true;
    // The detector, the stream, the controller, the monitor and the comparisons start null. A test
    // fills in just those its case needs, and code under test may create or replace them through
    // the reference getters.
    std::unique_ptr<WhipsawDetector> detector;
    Json reported_state = nullptr;
    Json context = Json::array();
    bool with_context_lock = true;
    // Recursive, so a thread already holding it can take it again in a nested call.
    std::recursive_mutex context_lock;
    std::unique_ptr<SessionMarketObservationStream> stream;
    std::unique_ptr<SessionMarketObservationController> controller;
    double interval = 1.0;
    std::optional<double> freshness;
    std::unique_ptr<MarketStabilityMonitor> monitor;
    std::unique_ptr<PriceSourceComparisonStream> comparisons;
    std::optional<std::string> asset;
    bool recovery_pending = false;
    std::recursive_mutex driver_lock;
    std::shared_ptr<BrowserSession> browser;
    std::optional<std::string> session_id = "session-1";
    std::int64_t cycle_index = 0;
    bool running = true;
    bool stopped = false;
    bool result_recovery_paused = false;
    bool active_balance_lifecycle = false;
    DeveloperSwitches switch_table{};
    // Set: the monotonic clock reads this value.
    std::optional<double> clock;

    // Separate from context_lock and driver_lock, so logging while either of those is held does
    // not wait on them.
    std::mutex record_mutex;
    std::vector<ObservationTestEvent> events;  // guarded by record_mutex
    std::vector<std::string> console;          // guarded by record_mutex
};

// The switch table with whipsaw protection on for both styles.
inline DeveloperSwitches whipsaw_switches_on() {
    // The braces value-initialise the table first, so switches other than the one set below keep
    // their default values.
    DeveloperSwitches switches{};
    switches.WHIPSAW_PROTECTION_ENABLED = true;
    return switches;
}

}  // namespace varnix::test
