// The trading window's operations on its session's payout gate, bound onto the window's operation
// table: the window's close (and stop and reset, when their units call it) reach the gate by name.
//
// Threads: any; the gate keeps its own lock.
#pragma once

#include <string>

namespace varnix {

class TradingGUI;

// "cancel_active": invalidates the open payout decision of the window's session and closes its
// gate; false when the window has no gate or no decision was open.
bool cancel_active(TradingGUI& gui, std::string reason);

// Binds the operations above (once; later calls do nothing).
void compose_payout_gate_operations();

}  // namespace varnix
