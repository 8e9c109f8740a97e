// Small window functions every Varnix window shares: the program icon, centring on the screen,
// centring with a height fitted to the content, the hover tooltip, and the input frames of a plan.
// UI thread only (the thread whose event loop owns the window). The placement arithmetic is in
// pure functions so it can be checked without a screen.
#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace varnix {

// A window's size and top-left corner on the screen.
struct WindowPlacement {
    int width = 0;
    int height = 0;
    int x = 0;
    int y = 0;
    bool operator==(const WindowPlacement&) const = default;
};

// Centred on a screen of `screen`, never left of or above its origin.
WindowPlacement center_placement(QSize screen, int width, int height);
// The placement as text: width "x" height "+" x "+" y (e.g. "460x220+730+430").
std::string placement_text(const WindowPlacement& placement);
// Height for a window whose content asks `content_height`: at least `min_height`, at most
// max(min_height, screen height - screen_margin).
int fitted_content_height(int content_height, int min_height, int screen_height, int screen_margin);
// Where a tooltip of `tooltip` size goes for the pointer at `pointer`: 14 right and 18 below,
// kept 4 pixels inside the right and bottom edges and never off the top-left.
QPoint tooltip_position(QPoint pointer, QSize screen, QSize tooltip);

// The hover tooltip of one control. It lives as a child of the control, which reaches it through
// its property "_varnix_tooltip"; it watches the control through an event filter, so the
// control's own handlers are untouched.
class HoverTooltip : public QObject {
    Q_OBJECT

public:
    HoverTooltip(QWidget* widget, QString text, int delay_ms = 500);
    ~HoverTooltip() override;

    void set_text(const QString& text);

    QWidget* widget() const { return widget_; }
    const QString& text() const { return text_; }
    int delay_ms() const { return delay_ms_; }
    bool is_pending() const { return pending_ != nullptr; }
    // The shown tooltip window and its label; null while hidden.
    QWidget* tooltip_window() const { return window_; }
    QLabel* label() const { return label_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _schedule();
    void _cancel_pending();
    void _show();
    void _hide();

    QWidget* widget_;
    QString text_;
    int delay_ms_;
    QPointer<QTimer> pending_;
    QPointer<QWidget> window_;
    QPointer<QLabel> label_;
};

// The control's tooltip, created on first install; a second install only changes the text.
HoverTooltip* install_tooltip(QWidget* widget, const QString& text, int delay_ms = 500);

// Sets the program icon (image_icon_kelda_150x150.ico of varnix_images); false when the file is
// missing or unusable, and the window is then left as it was.
bool set_varnix_window_icon(QWidget* window);

// Sets or clears the window's always-on-top state. A shown window stays mapped where it is in the
// stacking order: changing the widget's flag would hide and show it again, and a window shown
// again while another program has the focus can come back beneath that program. A window that
// leaves the state stays in front of the others until the user brings another one up.
void set_window_stays_on_top(QWidget* window, bool on_top);

// The trading window's dark palette for a dialog whose own colours nobody gives: its ground, text,
// buttons, tick boxes and option buttons. Sizes are left as the dialog sets them.
struct DarkDialogPalette {
    const char* ground = "#111D31";
    const char* border = "#26405E";
    const char* text = "#F4F8FF";
    const char* muted = "#9FB0C8";
    const char* field = "#0E1A2D";
    const char* button = "#26405E";
    const char* button_hover = "#315277";
    const char* button_pressed = "#1B3048";
    const char* ticked = "#F59E0B";
};
QString dark_dialog_style_sheet(const DarkDialogPalette& palette = {});
// Gives the dialog (a top-level window) that style.
void apply_dark_dialog_style(QWidget* dialog);

// The height of the primary screen's available area; 800 without a screen.
int primary_screen_available_height();

// A std::string as Qt text (UTF-8).
inline QString qt_text(const std::string& text) { return QString::fromStdString(text); }

// The centred placement text of a window of that size on the window's screen.
std::string get_center_geometry(QWidget* window, int width, int height);
// Places the window centred now, again when the UI thread is next idle and once more after 75 ms:
// a just-created window can report temporary screen metrics while it is being mapped.
void center_window(QWidget* window, int width, int height);
// Centres the window at `width` and a height fitted to its content; returns the size used.
std::pair<int, int> center_window_to_content(QWidget* window, int width, int min_height,
                                             int screen_margin = 100);

// The parameters frame and, when martingale is enabled for the plan (absent counts as off) and a
// martingale frame is given, that frame after it.
std::vector<QWidget*> collect_input_frames(QWidget* parameters_frame, const std::string& bot_plan,
                                           const std::map<std::string, bool>& martingale_enabled,
                                           QWidget* martingale_frame = nullptr);

// The keys a desktop dialog answers to: Return (and Enter) press the push button that has the
// focus, else `default_button`; Escape presses `cancel_button` (none: Escape does nothing). The
// keys reach the dialog when its focused child leaves them, as Qt's buttons outside a QDialog do.
void bind_dialog_keys(QWidget* dialog, QAbstractButton* default_button, QAbstractButton* cancel_button);
// The dialog property that names the button bind_dialog_keys made its default.
inline constexpr const char* DIALOG_DEFAULT_BUTTON_PROPERTY = "varnix_default_button";

}  // namespace varnix
