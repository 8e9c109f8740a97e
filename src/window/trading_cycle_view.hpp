// The trading window as the cycle engine sees it: one TradingLoopWindow per trading window, whose
// operations are bound to the real page, the window's own operations and the other units' by name
// through the window's operation table. The session values the cycle engine keeps (the ledger, the
// money, the stake and direction) are loaded from the window when a session starts and written
// back after every step the window or another unit may read them (each cycle, each loop-head
// hand-over, the session's end); the UI's flags are read live.
//
// Threads: the view belongs to the trading worker while a session runs; it is built on first use
// and lives as long as its window. Binding runs once, when the window unit composes its operations.
#pragma once

#include <memory>

#include "trading/cycle/trading_loop_window.hpp"

namespace varnix {

class TradingGUI;

class TradingCycleView {
public:
    explicit TradingCycleView(TradingGUI& gui);
    TradingCycleView(const TradingCycleView&) = delete;
    TradingCycleView& operator=(const TradingCycleView&) = delete;

    TradingGUI& gui;
    TradingLoopWindow window;

    // The window's session values into the view (the session start).
    void load_from_gui();
    // The view's values the window and the other units read, back onto the window.
    void store_to_gui();
    // The UI's flags into the view.
    void refresh_live_flags();
    // After another unit's operation ran on the window: the flags and the reconciliation marks it
    // may have changed.
    void absorb_window_values();
};

// The window's view, built on first use.
TradingCycleView& trading_cycle_view(TradingGUI& gui);

// The session on the real window: the view loaded, the loop run, the values stored back.
std::optional<std::string> execute_trade(TradingGUI& gui);
bool has_unresolved_trade_reconciliation(TradingGUI& gui);

// Binds "execute_trade", "has_unresolved_trade_reconciliation" and the cycle phases on the table
// (again on every call: a test that bound a double under one of these names gets the real one back).
void bind_trading_loop_onto_trading_gui();

}  // namespace varnix
