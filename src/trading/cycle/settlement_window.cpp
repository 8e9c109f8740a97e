/*
 * Fills six entries in the window's operation tables with closures that forward to the free
 * functions for the balance wait, post-trade reconciliation, the pause and the recovery evidence.
 * Each closure keeps a plain pointer to the window whose own tables hold it, so a closure copied
 * elsewhere must not be called after that window is gone.
 */
#include "trading/cycle/settlement_window.hpp"

#include "trading/cycle/broker_balance_reconciliation.hpp"
#include "trading/cycle/order_placement.hpp"
#include "trading/cycle/reconciliation_pause.hpp"

namespace varnix {

void bind_settlement_operations(SettlementWindow& window) {
    using Json = nlohmann::ordered_json;
    SettlementWindow* w = &window;
    window.operations.begin_balance_reconciliation_wait = [w](SettlementCycle& cycle) {
        begin_balance_reconciliation_wait(*w, cycle);
    };
    window.operations.clear_balance_reconciliation_wait = [w] { clear_balance_reconciliation_wait(*w); };
    window.outcome.reconcile_broker_balance_after_trade = [w](SettlementCycle& cycle) {
        reconcile_broker_balance_after_trade(*w, cycle);
    };
    window.outcome.pause_trade_reconciliation = [w](SettlementCycle& cycle, const std::string& reason,
                                                    const Json& diagnostics) {
        pause_trade_reconciliation(*w, cycle, reason, diagnostics);
    };
    window.settlement.update_submission_recovery_evidence = [w](SettlementCycle& cycle) {
        return update_submission_recovery_evidence(*w, cycle);
    };
    // This table's pause carries only a reason, so the call leaves the diagnostics argument out.
    window.placement.pause_trade_reconciliation = [w](SettlementCycle& cycle, const std::string& reason) {
        pause_trade_reconciliation(*w, cycle, reason);
    };
}

}  // namespace varnix
