/*
 * Gives connection recovery its access to the trading window. The accessors read the window's
 * state at the moment of the call and keep nothing, apart from the paused settlement cycle, which
 * is held here so that a pointer to it can be returned. Control crosses in both directions by
 * operation name: recovery calls the window through gui_method, and the window's table forwards
 * recovery's own names to a recovery table, handing it the window's recovery view. trading_gui_of
 * turns that view back into the window wherever an operation needs the concrete type.
 */
#include "window/recovery_view.hpp"

#include <mutex>

#include "foundation/runtime_identity.hpp"
#include "recovery/connection_stability_monitor.hpp"
#include "recovery/page_unavailable_recovery_controller.hpp"
#include "recovery/recovery_operations.hpp"
#include "window/session_lifecycle.hpp"
#include "window/trading_gui.hpp"

namespace varnix {

std::shared_ptr<BrowserSession> TradingRecoveryWindow::driver() const { return gui.driver_session(); }

// The attached identity object wins over the plain string, which answers only while no identity
// has been attached and may still be empty then.
std::string TradingRecoveryWindow::runtime_id() const {
    return gui.runtime_identity ? gui.runtime_identity->runtime_id : gui.runtime_id;
}

std::optional<std::string> TradingRecoveryWindow::trade_session_id() const {
    return current_trade_session_id(gui);
}
// A missing state is returned as an empty string, so a caller cannot tell "no session" from a
// state that is itself empty.
std::string TradingRecoveryWindow::session_state() const { return current_session_state(gui).value_or(""); }
bool TradingRecoveryWindow::is_running() const { return gui.is_running.load(); }
bool TradingRecoveryWindow::is_stopped() const { return gui.is_stopped.load(); }
bool TradingRecoveryWindow::stop_trading_requested() const { return gui._stop_trading_requested.load(); }
bool TradingRecoveryWindow::browser_closed() const { return gui._browser_closed.load(); }
bool TradingRecoveryWindow::running() const { return gui.running.load(); }
// The window's root lives until its close sequence begins.
bool TradingRecoveryWindow::has_root() const { return gui.running.load(); }
bool TradingRecoveryWindow::page_unavailable_pause_active() const { return gui.page_unavailable.pause_active.load(); }
PageUnavailableState& TradingRecoveryWindow::page_unavailable() { return gui.page_unavailable; }
SessionMarketObservationStream* TradingRecoveryWindow::session_market_observations() {
    return gui.session_market_observations.get();
}
std::optional<std::string> TradingRecoveryWindow::session_market_observation_asset() const {
    return gui.session_market_observation_asset;
}
// Clears the two general pause flags only. The page and connection pauses have flags of their own
// in their state objects, which stay as they are.
void TradingRecoveryWindow::clear_pause_flags() {
    gui.is_paused = false;
    gui.is_hold_pause = false;
}
SettlementCycle* TradingRecoveryWindow::pending_trade_reconciliation_cycle() {
    // The loaded handle is kept in a member because the returned pointer points into it; a local
    // would be gone on return. Each call overwrites the member, which ends the life of the
    // previous pointer's target.
    pending_cycle_ = gui.pending_trade_reconciliation_cycle.load();
    return pending_cycle_ ? &*pending_cycle_ : nullptr;
}
bool TradingRecoveryWindow::has_operation(std::string_view name) const { return TradingGUI::has_operation(name); }

ConnectionStabilityMonitor* TradingRecoveryWindow::connection_stability_monitor() {
    return gui.connection_stability_monitor.get();
}
PageUnavailableRecoveryController* TradingRecoveryWindow::page_unavailable_recovery_controller() {
    return gui.page_unavailable_recovery_controller.get();
}
ConnectionStabilityState& TradingRecoveryWindow::connection_stability() { return gui.connection_stability; }

std::optional<nlohmann::ordered_json> TradingRecoveryWindow::logged_attribute(std::string_view name) const {
    return gui.logged_attribute(name);
}
std::optional<SessionRunIdentity> TradingRecoveryWindow::logged_session_run() const { return gui.logged_session_run(); }
const RuntimeIdentity* TradingRecoveryWindow::logged_runtime_identity() const { return gui.logged_runtime_identity(); }

// The cast is to a reference, so a window of another kind throws instead of giving a null that
// would be used later.
TradingGUI& trading_gui_of(RecoveryWindow& window) { return dynamic_cast<TradingRecoveryWindow&>(window).gui; }

ConnectionRecoveryDependencies trading_window_recovery_dependencies() {
    ConnectionRecoveryDependencies d;
    d.gui_method = [](RecoveryWindow& window, std::string_view name, OperationArguments& arguments) -> std::any {
        auto& gui = trading_gui_of(window);
        // Recovery's notices keep their own task identity on the window's queue.
        if (name == "_queue_gui_task") {
            // An empty function queues nothing and the operation answers false; a real one is
            // moved into a task that carries recovery's own unit and name.
            auto task = operation_argument<std::function<void()>>(arguments, 0);
            return task ? _queue_gui_task(gui, GuiTask(std::move(task), "module_connection_recovery", "recovery_notice"))
                        : false;
        }
        return gui_method_call(gui, name, arguments);
    };
    d.show_warning_with_link = [](RecoveryWindow& window, std::string_view title, std::string_view message,
                                  WarningHold hold) -> std::shared_ptr<WarningDialog> {
        auto& gui = trading_gui_of(window);
        // The result slot is shared and the two texts are copied into the closure, so the closure
        // depends neither on this stack frame nor on the caller's string views.
        auto shown = std::make_shared<std::shared_ptr<WarningDialog>>();
        const bool ran = gui._run_on_ui([&gui, shown, title = std::string(title), message = std::string(message), hold] {
            *shown = gui.root.show_linked_warning(title, message, hold);
        });
        // The slot is read only when the UI call reports that it ran; otherwise the caller gets
        // null and has no dialog to follow.
        return ran ? *shown : nullptr;
    };
    return d;
}

void bind_connection_recovery_onto_trading_gui() {
    static std::once_flag once;
    // call_once makes repeated binding harmless. If the binding throws, the flag stays unset and a
    // later call tries again.
    std::call_once(once, [] {
        // Every bound closure shares this table, so it lives as long as the last operation that
        // forwards to it.
        auto table = std::make_shared<RecoveryOperationTable>();
        bind_connection_recovery_operations(*table);
        std::vector<std::pair<std::string, GuiOperation>> operations;
        const auto add = [&](const auto& names) {
            for (const char* name : names) {
                // The name is copied into the closure because it is needed again at call time,
                // when it selects the entry in the recovery table.
                operations.emplace_back(name, [table, name = std::string(name)](TradingGUI& gui, GuiArgs& arguments) {
                    return table->call(gui.recovery_window(), name, arguments);
                });
            }
        };
        add(CONNECTION_RECOVERY_OPERATIONS);
        add(SETTLEMENT_FRESHNESS_OPERATIONS);
        add(PAGE_UNAVAILABLE_RECOVERY_OPERATIONS);
        TradingGUI::bind_operations(std::move(operations));
    });
}

}  // namespace varnix
