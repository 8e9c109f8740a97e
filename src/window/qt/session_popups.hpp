// The trading window's own dialogs: the "Note" question with its kept choice, the linked warning,
// the pause popup and the terminal status windows. All open through the popup coordinator, so one
// live copy of each exists per owner. UI thread only.
//
// Tests find them by name: "varnix_note_dialog" (buttons "note_ok", "note_cancel", box
// "note_keep_default"), "varnix_linked_warning" ("linked_warning_close", label
// "linked_warning_link"), "varnix_pause_popup" ("pause_ok"), "varnix_status_window" ("status_ok").
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "recovery/recovery_window.hpp"

namespace varnix {

// The "Note" dialog: after it closes, `result` holds (proceed, keep as default), or nothing when it
// was closed by its window button.
class CustomDialog : public QWidget {
public:
    CustomDialog(QWidget* parent, const std::string& message);
    std::optional<std::pair<bool, bool>> result;
    // Told the result as the dialog closes.
    std::function<void(const std::optional<std::pair<bool, bool>>&)> on_answer;

    // Shows it modal over `parent` and returns its answer once it is closed.
    static std::optional<std::pair<bool, bool>> ask(QWidget* parent, const std::string& message);

protected:
    void closeEvent(QCloseEvent* event) override;
};

// Presents the linked warning over `owner` and returns it at once; the same warning already open
// comes forward instead. Holding the window, it is modal and `owner` stops being on top; beside the
// window, it stands next to the window, covering none of it, and the window's buttons stay usable
// and its place on top is kept.
QWidget* show_warning_with_link(QWidget* owner, const std::string& title, const std::string& message,
                                WarningHold hold = WarningHold::holds_window);
// The link: releases the grab and closes the dialog.
void on_link_click(QWidget* dialog);

// The pause popup over `owner` ("Trading Paused", or the title given); returns once it is closed,
// or false at once when it is already open (brought forward).
bool run_pause_popup(QWidget* owner, const std::string& message, const std::string& title = "Trading Paused");

// A terminal status window of its own (no owner). Blocking: returns once OK closed it. Otherwise
// returns at once, the window staying until OK. False when the same one is open (brought forward).
bool run_status_window(const std::string& title, const std::string& header, const std::string& body,
                       const std::string& profit_text, bool blocking);

inline constexpr const char* STATUS_WINDOW_OBJECT_NAME = "varnix_status_window";
// Brings every open status window to the front, with the focus.
void raise_status_windows();

}  // namespace varnix
