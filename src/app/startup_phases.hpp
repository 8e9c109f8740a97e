// The phases of one start-up, carried by the start-up controller: connectivity check, starting
// instructions, browser launch, the user's manual site access, the sign-in check and wait, the
// page's default state, and the launch of the trading window with the hand-over of the browser
// session. Each phase moves the controller's tracker one step, writes its start-up events, sets the
// setup window's progress and then continues or ends in the controller's failure path.
//
// Everything here runs on the UI thread except prepare_default_state and the polls' page reads
// (background workers). The
// phases reach the dialogs, the browser launch and the trading window through StartupServices, set
// once by the composition root (configure_startup_services) before the first plan press.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/startup_controller.hpp"
#include "page/browser_session.hpp"

class QWidget;

namespace varnix {

inline constexpr int MANUAL_SITE_ACCESS_POLL_MS = 1000;
// The sign-in wait: first poll after the login page was seen, the poll on another host, the poll
// while the login page still shows, and the limit of the whole wait.
inline constexpr int LOGIN_FIRST_POLL_MS = 1500;
inline constexpr int LOGIN_OTHER_HOST_POLL_MS = 1500;
inline constexpr int LOGIN_PAGE_POLL_MS = 1000;
inline constexpr double MAX_LOGIN_WAIT_SECONDS = 300;

// What the hand-over needs back from the trading window once it is built.
struct TradingWindowHandle {
    // The window's full-view size (width, height), when it has one.
    std::optional<std::pair<int, int>> expanded_window_size;
    // Registers the window's browser close to run at process exit.
    std::function<void()> register_exit_function;
};

struct StartupServices {
    // The connectivity check with its own dialogs, owned by `parent`; false when unreachable.
    std::function<bool(QWidget* parent)> check_internet_connection;
    // The starting-instructions gate; raises "Startup cancelled by user." after a cancel.
    std::function<void(QWidget* parent, std::function<void()> on_cancel)> check_instruction_config_and_run_gui;
    // Blocking: a started browser showing the target page after its settling time.
    std::function<std::shared_ptr<BrowserSession>()> launch_browser_session;
    // Returns at once; the prompt closes itself once the login page is gone.
    std::function<void(std::shared_ptr<BrowserSession> session, const std::string& plan, QWidget* parent)>
        signin_varnix_prompt;
    // Builds the trading window's content into `window` and takes over the session.
    std::function<TradingWindowHandle(QWidget* window, std::shared_ptr<BrowserSession> session,
                                      const std::string& plan, QWidget* launcher_root)>
        build_trading_gui;
};

// The shipped services: the real connectivity check with its dialogs, the instructions gate with
// its dialog, browserlife's launch and the sign-in prompt; no trading window (main sets it).
StartupServices default_startup_services();
// Replaces the services (UI thread, before a start-up runs). Empty members keep the current ones.
void configure_startup_services(StartupServices services);
// A copy: a later configure_startup_services cannot change it under the caller.
StartupServices startup_services();

// The URL's host is the configured target host (letter case aside).
bool is_varnix_url(std::string_view url);
// The current URL is on the target host, the page is ready and it is not the login page, checked
// in that order; read failures reach the caller.
bool is_manual_site_access_ready(BrowserSession& session);

// The phases, operations of one controller (called on the UI thread).
void start(StartupController& controller);
void run_startup_sequence(StartupController& controller);
void begin_browser_launch(StartupController& controller);
void on_driver_ready(StartupController& controller, std::shared_ptr<BrowserSession> session);
void begin_manual_site_access(StartupController& controller);
void poll_for_manual_site_access(StartupController& controller);
void begin_login_phase(StartupController& controller);
void poll_until_logged_in(StartupController& controller);
void continue_after_login(StartupController& controller);
// Background worker: the overlays removed by the first and by the second sweep.
std::pair<int, int> prepare_default_state(StartupController& controller);
void on_default_state_ready(StartupController& controller, std::pair<int, int> removed);
void launch_trading_gui(StartupController& controller);
// Shows the built trading window centred at `size`, top-most (it stays so until its trade status
// says otherwise).
void show_trading_window(QWidget* window, std::pair<int, int> size);

}  // namespace varnix
