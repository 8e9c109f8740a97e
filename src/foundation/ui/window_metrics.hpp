// Reads of window and screen metrics shared by the window utilities, the popup coordinator and the
// message dialogs. UI thread only.
#pragma once

#include <QSize>

#include <filesystem>
#include <optional>

class QWidget;

namespace varnix {

// Lets the window's pending layout complete (polish, then activate its layout).
void complete_layout(QWidget* window);
// The size the window's content asks for; with a width, the height that content needs at it.
QSize requested_size(QWidget* window, std::optional<int> for_width = std::nullopt);
// The size of the window's screen (the primary screen when it has none yet); empty without one.
QSize window_screen_size(const QWidget* window);
// Sets the window icon from `file`; false, and the window unchanged, when it is missing or unreadable.
bool set_window_icon_from(QWidget* window, const std::filesystem::path& file);

}  // namespace varnix
