#include "window/qt/payout_gate_operations.hpp"

#include <mutex>

#include "trading/session/payout_gate.hpp"
#include "window/trading_gui.hpp"

namespace varnix {

bool cancel_active(TradingGUI& gui, std::string reason) {
    // A copy: the session reset may drop the window's state meanwhile.
    const std::shared_ptr<TradeSessionPayoutState> state = gui.payout_decision_state;
    return state && state->cancel_active(reason);
}

void compose_payout_gate_operations() {
    static std::once_flag bound;
    std::call_once(bound, [] { TradingGUI::bind_operations({{"cancel_active", gui_operation(&cancel_active)}}); });
}

}  // namespace varnix
