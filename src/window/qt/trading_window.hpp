// The Qt half of the trading window: the host that a TradingGUI reaches the screen through. The
// window owns its controller (shared, so a late worker can keep it); its close box goes to the
// controller's close request.
#pragma once

#include <QWidget>

#include <deque>
#include <memory>
#include <string>

#include "page/browser_session.hpp"
#include "window/trading_gui.hpp"

namespace varnix {

// Builds a TradingGUI for `bot_plan` into `root` (a top-level window the caller made, still
// hidden) with `driver` as its browser; `launcher_root` is shown again when the window closes.
// The controller lives as long as `root`.
TradingGUI& create_trading_gui(QWidget* root, std::shared_ptr<BrowserSession> driver, const std::string& bot_plan,
                               QWidget* launcher_root);

// The controller built into `root`, or null.
TradingGUI* trading_gui_of(QWidget* root);

// The top-level window a controller was built into, or null (another host, or the window is gone).
QWidget* trading_window_root(TradingGUI& gui);

// Test seam: the next dialogs of the window built into `root` take these answers instead of asking
// ("ok", "cancel", "ok_keep", "cancel_keep", "close": closed by its window button). Once they are
// used up the real dialogs show again.
void queue_next_answers(QWidget* root, std::deque<std::string> answers);

}  // namespace varnix
