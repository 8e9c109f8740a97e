// The trading window as connection recovery sees it: recovery reads the window through this view
// and reaches the window's operations, and its own, through the window's operation table.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/logged_window.hpp"
#include "recovery/recovery_dependencies.hpp"
#include "recovery/recovery_window.hpp"
#include "trading/session/settlement_cycle.hpp"

namespace varnix {

class TradingGUI;

// Owned by its window and never outlives it. Also the log's LoggedWindow, so recovery's events
// carry the window's session.
class TradingRecoveryWindow final : public RecoveryWindow, public LoggedWindow {
public:
    explicit TradingRecoveryWindow(TradingGUI& gui) : gui(gui) {}
    TradingGUI& gui;

    std::shared_ptr<BrowserSession> driver() const override;
    std::string runtime_id() const override;
    std::optional<std::string> trade_session_id() const override;
    std::string session_state() const override;
    bool is_running() const override;
    bool is_stopped() const override;
    bool stop_trading_requested() const override;
    bool browser_closed() const override;
    bool running() const override;
    bool has_root() const override;
    bool page_unavailable_pause_active() const override;
    bool has_operation(std::string_view name) const override;
    ConnectionStabilityMonitor* connection_stability_monitor() override;
    PageUnavailableRecoveryController* page_unavailable_recovery_controller() override;
    ConnectionStabilityState& connection_stability() override;
    PageUnavailableState& page_unavailable() override;
    SessionMarketObservationStream* session_market_observations() override;
    std::optional<std::string> session_market_observation_asset() const override;
    void clear_pause_flags() override;
    // The trading worker only: the pointer stays good until its next call.
    SettlementCycle* pending_trade_reconciliation_cycle() override;

    std::optional<nlohmann::ordered_json> logged_attribute(std::string_view name) const override;
    std::optional<SessionRunIdentity> logged_session_run() const override;
    const RuntimeIdentity* logged_runtime_identity() const override;

private:
    // A handle onto the window's paused order (the same record), held for the caller.
    std::optional<SettlementCycle> pending_cycle_;
};

// The window a recovery operation was given; std::bad_cast for a window that is not a trading one.
TradingGUI& trading_gui_of(RecoveryWindow& window);

// The two dependency entries that are the window's own: gui_method over the window's operation
// table, and the linked warning shown on the UI thread (null when the window shuts down first).
ConnectionRecoveryDependencies trading_window_recovery_dependencies();

// Puts connection recovery's operations on the window's table under their names (once).
void bind_connection_recovery_onto_trading_gui();

}  // namespace varnix
