// The trading-window controller: the object every trading unit receives. It owns the browser
// session handed over by the start-up and reaches the screen only through TradingWindowHost, so
// it builds and runs without a display (tests give it a host of their own; the program gives it
// the Qt window of window/qt). UI thread only, unless a member says otherwise.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "page/browser_session.hpp"

namespace varnix {

inline constexpr const char* EXIT_CONFIRM_TITLE = "Exit Varnix";
inline constexpr const char* EXIT_CONFIRM_MESSAGE = "Are you sure you want to exit Varnix?";

// What the controller needs of its window.
class TradingWindowHost {
public:
    virtual ~TradingWindowHost() = default;
    // An OK/Cancel question owned by the window; true for OK.
    virtual bool ask_confirmation(std::string_view title, std::string_view message) = 0;
    // Shows, raises and focuses the launcher again; false when no launcher is left to show.
    virtual bool show_launcher() = 0;
    // Destroys the window (after the current event).
    virtual void destroy_window() = 0;
    // Stops the UI event loop, which ends the run.
    virtual void quit_ui_loop() = 0;
};

// The window's browser, closed at most once: by the window's close or at process exit, whichever
// comes first. Any thread.
class TradingBrowserCloser {
public:
    explicit TradingBrowserCloser(std::shared_ptr<BrowserSession> driver) : driver_(std::move(driver)) {}
    // Closes the session through the browser lifecycle facade and returns once it has quit (the
    // exit handler: no window is left to keep answering); later calls do nothing.
    void close();
    // The same handed to a background worker, returning at once (a window's own close).
    void close_in_background();
    bool closed() const;
    std::shared_ptr<BrowserSession> driver() const;

private:
    // The session to close, or nothing when closed before.
    std::optional<std::shared_ptr<BrowserSession>> take_for_close();

    mutable std::mutex mutex_;
    std::shared_ptr<BrowserSession> driver_;
    bool closed_ = false;
};

class TradingGUI {
public:
    // Takes over `driver` (the window owns it from now on) for the plan key `bot_plan` and sets
    // BOT_TYPE to "real".
    TradingGUI(TradingWindowHost& host, std::shared_ptr<BrowserSession> driver, std::string bot_plan);
    TradingGUI(const TradingGUI&) = delete;
    TradingGUI& operator=(const TradingGUI&) = delete;

    const std::string bot_plan;
    std::string bot_type = "real";
    // The (width, height) of the window's full view.
    std::pair<int, int> _expanded_window_size{560, 420};

    std::shared_ptr<BrowserSession> driver() const { return browser_->driver(); }

    // Writes "exit_handler_registered" and registers the browser close to run at process exit.
    void register_exit_function();

    // The window's close box: asks, hands the browser to a background worker to close, shows the
    // launcher again (or stops the UI loop when there is none) and destroys the window. False when
    // the user said Cancel.
    bool close_window();
    bool browser_closed() const { return browser_->closed(); }

private:
    TradingWindowHost& host_;
    std::shared_ptr<TradingBrowserCloser> browser_;
    bool closing_ = false;
};

}  // namespace varnix
