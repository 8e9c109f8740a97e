// The user error table: every failure shown to the user is classified to exactly one row and its
// text laid out by format_user_error_message. Plain data and pure functions; safe from any thread.
#pragma once

#include <array>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace varnix {

// The build's help-page address; this build has none, so no help sentence or button appears.
inline constexpr std::optional<std::string_view> HELP_CENTER_URL = std::nullopt;

struct UserErrorMessage {
    std::string_view key;
    std::string_view code;  // "VNX-" and three digits
    std::string_view title;
    std::string_view likely_cause;
    std::string_view action;
    std::optional<std::string_view> help_url = HELP_CENTER_URL;
    bool support_recommended = false;
};

// The rows in table order; `technical` is the fallback and the last row.
inline constexpr std::array<UserErrorMessage, 11> ERROR_MESSAGES{{
    {"internet_connection", "VNX-001", "Connection Problem",
     "Varnix could not confirm a stable internet connection.",
     "Check your internet connection, disable any VPN or firewall that may block Varnix, then launch "
     "Varnix again."},
    {"browser_update", "VNX-002", "Browser Update Required",
     "Chrome, Edge, or the matching browser driver appears to be outdated or incompatible.",
     "Update Chrome or Microsoft Edge to the latest version, close all browser windows, then launch Varnix "
     "again."},
    {"browser_launch", "VNX-003", "Browser Could Not Start",
     "Varnix could not open or connect to Chrome or Microsoft Edge.",
     "Make sure Chrome or Microsoft Edge is installed, close existing Varnix browser windows, then try "
     "again."},
    {"browser_session", "VNX-004", "Browser Session Interrupted",
     "The browser window used by Varnix was closed, became unresponsive, or was blocked by another process.",
     "Close the browser window opened by Varnix, launch Varnix again, and avoid closing or heavily "
     "interacting with that browser while Varnix is running."},
    {"varnix_navigation", "VNX-005", "Varnix Could Not Load",
     "Varnix did not load in time, or the connection to Varnix was interrupted.",
     "Check your internet connection, confirm Varnix is reachable in your browser, then relaunch Varnix."},
    {"login_timeout", "VNX-006", "Login Was Not Completed",
     "Varnix waited for Varnix login, but the login was not completed in time.",
     "Launch Varnix again and complete the Varnix login in the browser window opened by Varnix."},
    {"demo_mode_lock", "VNX-008", "Demo Session Was Interrupted",
     "The Varnix session was switched away from demo mode while Varnix was running.",
     "Switch the browser back to Demo Account and relaunch Varnix."},
    {"varnix_layout", "VNX-009", "Varnix Page Changed",
     "Varnix could not find an expected control on the Varnix page.",
     "Refresh Varnix, keep the Varnix browser window visible, and try again. If the issue continues, "
     "contact Varnix customer care because Varnix may have changed its page layout.",
     HELP_CENTER_URL, true},
    {"trade_configuration", "VNX-011", "Trade Setup Could Not Be Confirmed",
     "Varnix could not confirm the selected base amount, payout percentage, asset, or time setting.",
     "Check that the Varnix page is fully loaded, avoid changing the page manually while Varnix is "
     "trading, then start trading again."},
    {"user_interaction", "VNX-010", "Action Was Blocked",
     "A click or page action was blocked, often because the browser was minimized, covered by another "
     "window, or clicked manually.",
     "Keep the Varnix browser window visible and avoid using it while Varnix is running, then try again."},
    {"technical", "VNX-021", "Varnix Ran Into a Technical Problem", "Something unexpected happened inside Varnix.",
     "Restart Varnix. If the problem happens again, contact Varnix customer care so the technical team can "
     "review the report.",
     HELP_CENTER_URL, true},
}};

// The row of `key`, or nullptr when the table has none.
const UserErrorMessage* find_error_message(std::string_view key);

// Classifies a failure to one row of ERROR_MESSAGES; never throws. `phase` is where the failure
// surfaced; only whether it contains "startup" or "browser_launch" matters. A null error is the
// technical row. The explicit cause (the error family's `cause`) and the implicit context
// (std::nested_exception, as captured by std::throw_with_nested) are followed when the error's own
// type and text decide nothing; a cycle in that chain is walked once.
UserErrorMessage classify_user_error(std::exception_ptr error,
                                     std::optional<std::string_view> phase = std::nullopt);
UserErrorMessage classify_user_error(const std::exception& error,
                                     std::optional<std::string_view> phase = std::nullopt);

// The body text of a record: blocks joined by one empty line, no line break at either end.
std::string format_user_error_message(const UserErrorMessage& record);

// True when the lower-cased message contains one of the (lower-case) markers.
bool _message_contains(std::string_view message, std::initializer_list<std::string_view> markers);

}  // namespace varnix
