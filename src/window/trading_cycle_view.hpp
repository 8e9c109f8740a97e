// The trading window as the cycle engine sees it: the window's own TradingLoopWindow, whose
// operations are bound to the real page, the window's own operations and the other units' by name
// through the window's operation table. The session values both sides name alike (the ledger's
// chain, the money, the stake, the counters, the style, the direction, the period table, the
// direction histories) are one copy: the window's fields of those names are references into this
// window, the reconciliation and automatic pause flags and the pending cycles among them. The
// UI's flags are read live.
//
// Threads: the view belongs to the trading worker while a session runs; it is built on first use
// and lives as long as its window. Binding runs once, when the window unit composes its operations.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "trading/cycle/trading_loop_window.hpp"

namespace varnix {

class TradingGUI;
class WarningDialog;

// Notices kept up while what they say holds, by title.
using NoticesByTitle = std::map<std::string, std::shared_ptr<WarningDialog>>;

// The error dialog that tells a Sova user why the session ended at its first configuration sync.
inline constexpr const char* SOVA_NO_QUALIFYING_PAIR_TITLE = "No Qualifying Pair Found";

class TradingCycleView {
public:
    explicit TradingCycleView(TradingGUI& gui);
    TradingCycleView(const TradingCycleView&) = delete;
    TradingCycleView& operator=(const TradingCycleView&) = delete;

    TradingGUI& gui;
    // The window's own (TradingGUI::_loop_window).
    TradingLoopWindow& window;

    // The session start: the plan, the form's Disable Martingale, the policies and the identity
    // the view takes from the window.
    void load_from_gui();
    // The UI's flags into the view.
    void refresh_live_flags();

    // The notices that ask for the user's Resume (a pause's), by title; the UI thread's.
    std::shared_ptr<NoticesByTitle> resume_notices = std::make_shared<NoticesByTitle>();
};

// The window's view, built on first use.
TradingCycleView& trading_cycle_view(TradingGUI& gui);

// UI thread, at Stop and at a session's end: the notices that ask for a Resume go, since the
// window no longer offers one.
void withdraw_resume_notices(TradingGUI& gui);

// The session on the real window: the view loaded, the loop run.
std::optional<std::string> execute_trade(TradingGUI& gui);
bool has_unresolved_trade_reconciliation(TradingGUI& gui);

// Binds "execute_trade", "has_unresolved_trade_reconciliation" and the cycle phases on the table
// (once; later calls do nothing).
void bind_trading_loop_onto_trading_gui();

}  // namespace varnix
