// The two windows of the popup unit that frame the start-up: the starting-instructions dialog with
// its per-user "do not show again" preference, and the broker sign-in prompt that closes itself
// once the browser has left the login page. The trading window's Usage Tips shows the same
// instructions. UI thread only.
//
// Tests find them by name: "varnix_starting_instructions" (buttons "instructions_ok",
// "instructions_cancel", box "instructions_do_not_show", text "instructions_lines") and
// "varnix_signin_prompt" (button "signin_ok").
#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "page/browser_session.hpp"

namespace varnix {

inline constexpr const char* INSTRUCTIONS_TITLE = "Starting Instructions";
inline constexpr const char* INSTRUCTIONS_HEADING = "Before You Start Varnix";
inline constexpr int INSTRUCTIONS_WIDTH = 650;
inline constexpr int INSTRUCTIONS_HEIGHT = 430;
inline constexpr const char* SIGNIN_TITLE = "Varnix Sign In";
inline constexpr const char* SIGNIN_MESSAGE = "Please complete sign-in on the opened browser before continuing.";
inline constexpr int SIGNIN_WIDTH = 430;
inline constexpr int SIGNIN_HEIGHT = 220;
inline constexpr int SIGNIN_CHECK_MS = 1000;

// Shows the modal instructions dialog and returns once it is closed (or brings the one already open
// for `parent` to the front and returns at once). OK stores the "Do not show this message again"
// box (save_preference) and closes it; a failed write is shown and the dialog stays. Cancel and
// the close box close it, then call `on_cancel`.
void gui_instruction_message(QWidget* parent = nullptr, const std::function<void()>& on_cancel = nullptr);

// Writes instruction_config.json with do_not_show_again = `dont_show`. Throws when it cannot.
void save_preference(bool dont_show);

// Destroys the window (the older module's close of a dialog).
void close_box(QWidget* window);

// Whether the browser still shows the login page; failures reach the caller. Run off the UI thread.
using LoginPageCheck = std::function<bool()>;

// Shows the sign-in prompt owned by `parent` and returns at once (or brings the open one to the
// front). One second after it opens and then every second the login-page test runs on `driver`:
// once the login page is gone the prompt closes; a failing test ends the checks and leaves the
// prompt to its OK. `plan` is not used.
void signin_varnix_prompt(std::shared_ptr<BrowserSession> driver, const std::string& plan, QWidget* parent = nullptr);
// The same with the test given; returns the prompt.
QWidget* show_signin_prompt(LoginPageCheck login_page_shown, const std::string& plan, QWidget* parent = nullptr);

}  // namespace varnix
