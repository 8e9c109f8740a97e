#include "window/trading_gui.hpp"

#include <nlohmann/json.hpp>

#include "app/browser_lifecycle.hpp"
#include "app/process_exit.hpp"
#include "foundation/operational_logger.hpp"
#include "platform/environment_edit.hpp"

namespace varnix {

std::optional<std::shared_ptr<BrowserSession>> TradingBrowserCloser::take_for_close() {
    std::lock_guard lock(mutex_);
    if (closed_) return std::nullopt;
    closed_ = true;
    return std::exchange(driver_, nullptr);
}

void TradingBrowserCloser::close() {
    if (auto session = take_for_close()) browser_lifecycle::close_browser_session(session->get());
}

void TradingBrowserCloser::close_in_background() {
    if (auto session = take_for_close()) {
        browser_lifecycle::close_browser_session_in_background(std::move(*session), 1.0);
    }
}

bool TradingBrowserCloser::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::shared_ptr<BrowserSession> TradingBrowserCloser::driver() const {
    std::lock_guard lock(mutex_);
    return driver_;
}

TradingGUI::TradingGUI(TradingWindowHost& host, std::shared_ptr<BrowserSession> driver, std::string bot_plan_)
    : bot_plan(std::move(bot_plan_)), host_(host), browser_(std::make_shared<TradingBrowserCloser>(std::move(driver))) {
    set_environment_variable("BOT_TYPE", bot_type.c_str());
}

void TradingGUI::register_exit_function() {
    log_app_event("exit_handler_registered", "shutdown");
    // The closer, not the window: the window may be gone by the time the process exits.
    register_process_exit_handler([browser = browser_] { browser->close(); });
}

bool TradingGUI::close_window() {
    if (closing_) return false;
    closing_ = true;
    if (!host_.ask_confirmation(EXIT_CONFIRM_TITLE, EXIT_CONFIRM_MESSAGE)) {
        closing_ = false;
        return false;
    }
    browser_->close_in_background();
    const bool launcher_shown = host_.show_launcher();
    host_.destroy_window();
    if (!launcher_shown) {
        host_.quit_ui_loop();
    }
    return true;
}

}  // namespace varnix
