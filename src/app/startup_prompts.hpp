// The two prompts of the start-up: the starting-instructions dialog that the instructions gate
// shows, and the sign-in prompt shown while the broker's login page is up. UI thread only.
// Tests find them by their names: "varnix_starting_instructions" (buttons "instructions_ok",
// "instructions_cancel", box "instructions_do_not_show") and "varnix_signin_prompt" (button
// "signin_ok").
#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "app/connectivity_check.hpp"
#include "page/browser_session.hpp"

namespace varnix {

inline constexpr const char* INSTRUCTIONS_TITLE = "Starting Instructions";
inline constexpr int INSTRUCTIONS_WIDTH = 650;
inline constexpr int INSTRUCTIONS_HEIGHT = 430;
inline constexpr const char* SIGNIN_TITLE = "Varnix Sign In";
inline constexpr int SIGNIN_WIDTH = 430;
inline constexpr int SIGNIN_HEIGHT = 220;
inline constexpr int SIGNIN_CHECK_MS = 1000;

// Shows the modal instructions dialog and returns once it is closed (or focuses the one already
// open and returns). OK stores the "Do not show this message again" box into
// instruction_config.json as do_not_show_again; Cancel and the close box call `on_cancel`.
void gui_instruction_message(QWidget* parent = nullptr, const std::function<void()>& on_cancel = nullptr);

// The connectivity check with its dialogs owned by `parent`, its probes run on a worker thread
// while the UI thread keeps turning (the setup window's fade-in and bar keep moving, its close box
// answers); returns when the check and any dialog it showed are done. Failures the check does not
// handle reach the caller, on the UI thread.
bool check_internet_connection_keeping_ui_responsive(QWidget* parent = nullptr,
                                                    const ConnectivityProbes& probes = ConnectivityProbes{});

// Whether the browser still shows the login page; failures reach the caller. Called on a
// background worker.
using LoginPageCheck = std::function<bool()>;

// Shows the sign-in prompt owned by `parent` and returns at once (or focuses the one already open).
// It checks every second and closes itself once the login page is gone; OK and its close box
// close it too. The check is the page facade's login test on `driver`.
void signin_varnix_prompt(std::shared_ptr<BrowserSession> driver, const std::string& plan, QWidget* parent = nullptr);
// The same with the check given.
QWidget* show_signin_prompt(LoginPageCheck login_page_shown, const std::string& plan, QWidget* parent = nullptr);

}  // namespace varnix
