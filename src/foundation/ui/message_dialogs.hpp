// Every user-facing message of the program in one styled dialog, and every failure that reaches
// the user as a coded error dialog (classified, with a diagnostic report saved first).
//
// Threads: the dialogs are windows of the UI thread and their wait keeps processing UI events. A
// call from any other thread is handed to the UI thread and blocks its caller until the user has
// closed the dialog (so the UI thread must not be waiting for that caller). A worker whose own
// work ends there raises its error with user_notified set, so no outer layer shows it again.
//
// Tests answer the dialogs by clicking the buttons named "ok_button", "report_button" and
// "help_button" of the window named "varnix_message_popup" (e.g. from a single-shot timer).
#pragma once

#include <QSize>
#include <QWidget>

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "foundation/user_errors.hpp"

namespace varnix {

// Prefix of three console lines of the fixed dialogs.
inline constexpr std::string_view module_name = "module_functions";

struct MessageOptions {
    std::string error_type = "info";  // "error" gives the red header of the standard style
    std::optional<std::string> console_log = std::nullopt;
    QWidget* parent = nullptr;
    std::optional<std::string> help_url = std::nullopt;
    std::optional<std::string> style = std::nullopt;  // "technical", or the standard style
    std::optional<std::filesystem::path> diagnostic_report_path = std::nullopt;
};

// Shows the dialog through the popup coordinator and returns once it is destroyed. The same
// message (kind, title, text) already open is focused and waited for instead of opened twice.
void show_message(const std::string& title, const std::string& message, const MessageOptions& options = {});

struct UserErrorOptions {
    QWidget* parent = nullptr;
    std::optional<std::string> phase = std::nullopt;  // to the classification and the report
    std::optional<std::string> console_log = std::nullopt;
    std::optional<std::string> session_id = std::nullopt;  // to the report only
};

// Classifies the failure, saves the diagnostic report, shows the coded dialog and returns the row
// it was classified as once the user has closed it. Never throws for the classification or the
// report (a failed report is told in the dialog).
UserErrorMessage show_user_error(std::exception_ptr error, const UserErrorOptions& options = {});

// An OK/Cancel question titled `title`, owned by `owner`, asked through the popup coordinator's
// once-only native prompt (kind "native_confirmation"): true for OK; the same question already
// open counts as Cancel. Tests find the box by its name "varnix_confirmation". UI thread.
inline constexpr const char* CONFIRMATION_OBJECT_NAME = "varnix_confirmation";
bool ask_native_confirmation(QWidget* owner, const std::string& title, const std::string& message);
// A question with its own buttons (left to right), asked the same once-only way: the index of the
// button pressed; the box's close, Escape or the same question already open give `cancel_index`.
// Return presses `default_index`. UI thread.
int ask_native_choice(QWidget* owner, const std::string& title, const std::string& message,
                      const std::vector<std::string>& buttons, int default_index, int cancel_index);

// The fixed coded dialogs.
void show_error_popup(QWidget* parent = nullptr);
void show_browser_update_message(QWidget* parent = nullptr);
void browser_launch_fail(const std::optional<std::string>& message = std::nullopt, QWidget* parent = nullptr);
void no_such_window_message(QWidget* parent = nullptr);
void timeout_message(QWidget* parent = nullptr);
void right_side_bar_not_found(QWidget* parent = nullptr);
void element_click_intercepted_message(QWidget* parent = nullptr);
void currency_error_message(QWidget* parent = nullptr);
void percentage_error_message(QWidget* parent = nullptr);
void time_error_message(QWidget* parent = nullptr);
void popup_trade_capital_over_balance(QWidget* parent = nullptr);

// The parts, open for checks.

struct DialogPalette {
    const char* window;
    const char* header;
    const char* body;
    const char* border;
    const char* title;
    const char* message;
    const char* secondary_button;
    const char* secondary_text;
    const char* ok_button;
    const char* ok_text;
};
DialogPalette dialog_palette(const std::optional<std::string>& style, std::string_view error_type);

// The shown size for a dialog whose content asks `requested`: at least 460 by 220, at most the
// screen less 80 by 100.
QSize message_dialog_size(QSize requested, QSize screen);

// "Error code:", "Likely cause:", "What to do:" blocks and the optional note block.
std::string _format_coded_message(std::string_view code, std::string_view likely_cause, std::string_view action,
                                  const std::optional<std::string>& extra_note = std::nullopt);

// Builds the dialog window (not yet shown).
QWidget* _create_message_popup(const std::string& title, const std::string& message, const std::string& error_type,
                               QWidget* parent, const std::optional<std::string>& help_url,
                               const std::optional<std::string>& style,
                               const std::optional<std::filesystem::path>& diagnostic_report_path = std::nullopt);

// The report button: reveals the report and closes the dialog only when that worked; otherwise
// a dialog titled REPORT_NOT_SHOWN_TITLE gives the report's path.
inline constexpr const char* REPORT_NOT_SHOWN_TITLE = "Diagnostic Report Not Shown";
void _open_diagnostic_report_and_close(QWidget* popup, const std::filesystem::path& diagnostic_report_path);

}  // namespace varnix
