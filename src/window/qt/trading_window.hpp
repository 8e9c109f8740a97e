// The Qt half of the trading window: the widget that hosts a TradingGUI. The window owns its
// controller; closing the window goes through the controller's close (confirmation, browser
// close, launcher back).
#pragma once

#include <QPointer>
#include <QWidget>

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

}  // namespace varnix
