// Test-only: a trading window for connection recovery made of plain values, the recovery
// operations bound on its operation table beside doubles of the trading side's operations, and
// the recovery dependency table filled with the real page facade on the fake platform, an
// in-memory event log and a connectivity answer the test sets.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "observation/session_market_observation_stream.hpp"
#include "recovery/connection_stability_monitor.hpp"
#include "recovery/page_unavailable_recovery.hpp"
#include "recovery/page_unavailable_recovery_controller.hpp"
#include "recovery/recovery_dependencies.hpp"
#include "recovery/recovery_window.hpp"

namespace varnix::test {

// One event as the event_logger entry received it.
struct LoggedEvent {
    std::string event_type;
    std::optional<std::string> phase;
    std::string level;
    nlohmann::ordered_json data;
};

class TestWarningDialog final : public WarningDialog {
public:
    bool exists() const override { return !destroyed; }
    void destroy() override { destroyed = true; }
    std::atomic<bool> destroyed{false};
};

class RecoveryTestWindow final : public RecoveryWindow {
public:
    RecoveryTestWindow();

    std::shared_ptr<BrowserSession> driver() const override;
    std::string runtime_id() const override;
    std::optional<std::string> trade_session_id() const override;
    std::string session_state() const override;
    bool is_running() const override { return is_running_flag; }
    bool is_stopped() const override { return is_stopped_flag; }
    bool stop_trading_requested() const override { return stop_requested_flag; }
    bool browser_closed() const override { return browser_closed_flag; }
    bool running() const override { return running_flag; }
    bool has_root() const override { return has_root_flag; }
    bool page_unavailable_pause_active() const override { return page.pause_active; }
    bool has_operation(std::string_view name) const override { return operations.contains(name); }
    ConnectionStabilityMonitor* connection_stability_monitor() override { return monitor.get(); }
    PageUnavailableRecoveryController* page_unavailable_recovery_controller() override { return controller.get(); }
    ConnectionStabilityState& connection_stability() override { return state; }
    PageUnavailableState& page_unavailable() override { return page; }
    std::optional<std::string> session_run_id() const override { return "run-1"; }
    SessionMarketObservationStream* session_market_observations() override { return stream.get(); }
    std::optional<std::string> session_market_observation_asset() const override;
    SettlementCycle* pending_trade_reconciliation_cycle() override { return pending_cycle.load(); }
    void clear_pause_flags() override {
        is_paused_flag = false;
        is_hold_pause_flag = false;
    }

    // Events of the given type, in order.
    std::vector<LoggedEvent> events_of(const std::string& event_type) const;
    std::vector<std::string> event_types() const;
    std::vector<std::string> calls_made() const;
    void note_call(const std::string& call);
    // Runs the queued UI tasks on the calling thread (the test's UI thread); how many ran.
    int run_ui_tasks();
    void set_session(const std::string& runtime_id, const std::string& trade_session_id, const std::string& state);

    std::shared_ptr<BrowserSession> browser;
    std::unique_ptr<ConnectionStabilityMonitor> monitor;
    std::unique_ptr<PageUnavailableRecoveryController> controller;
    ConnectionStabilityState state;
    PageUnavailableState page;
    std::unique_ptr<SessionMarketObservationStream> stream;
    std::optional<std::string> observation_asset;  // guarded by mutex
    std::atomic<SettlementCycle*> pending_cycle{nullptr};
    std::atomic<bool> is_paused_flag{false};
    std::atomic<bool> is_hold_pause_flag{false};
    RecoveryOperationTable operations;

    std::atomic<bool> is_running_flag{true};
    std::atomic<bool> is_stopped_flag{false};
    std::atomic<bool> stop_requested_flag{false};
    std::atomic<bool> browser_closed_flag{false};
    std::atomic<bool> running_flag{true};
    std::atomic<bool> has_root_flag{true};
    std::atomic<bool> unresolved_reconciliation{false};
    std::atomic<bool> internet{true};
    std::atomic<bool> paused{false};
    std::atomic<int> pauses{0};
    std::atomic<int> resumes{0};

    mutable std::mutex mutex;
    std::vector<LoggedEvent> events;                     // guarded by mutex
    std::vector<std::string> calls;                      // guarded by mutex
    std::deque<std::function<void()>> ui_tasks;          // guarded by mutex
    std::vector<std::shared_ptr<TestWarningDialog>> popups;  // guarded by mutex
    std::vector<std::string> popup_messages;                 // the popups' texts, guarded by mutex
    std::vector<WarningHold> popup_holds;                    // how each stood to the window, guarded by mutex

private:
    std::string runtime_id_ = "runtime-1";
    std::string trade_session_id_ = "session-1";
    std::string session_state_ = "active";
};

// Fills the recovery dependency table for `window` (the last one given receives the events).
void configure_recovery_for(RecoveryTestWindow& window);

}  // namespace varnix::test
