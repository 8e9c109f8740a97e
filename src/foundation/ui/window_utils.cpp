/*
 * Places windows on the screen, shows hover tooltips, styles dialogs and routes Enter and Escape
 * to dialog buttons. Placement is pure arithmetic on sizes; the widget functions first complete
 * the pending layout, then measure, then feed the numbers to that arithmetic. Tooltips and dialog
 * keys both work as event filters parented to the widget they watch, so they end with it. What
 * must be found again later, a widget's tooltip or a dialog's default button, is kept as a dynamic
 * property on the widget.
 */
#include "foundation/ui/window_utils.hpp"

#include <QWindow>

#include <QCursor>
#include <QEvent>
#include <QFont>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <exception>
#include <filesystem>

#include "foundation/app_paths.hpp"
#include "foundation/ui/window_metrics.hpp"

namespace varnix {

// Centres on the screen size alone: an 800x600 window on 1920x1080 gets x 560 and y 240. A window
// larger than the screen is pinned to 0, so its top left corner stays reachable.
WindowPlacement center_placement(QSize screen, int width, int height) {
    // Integer halves rounded toward minus infinity, as the placement rules ask.
    auto half = [](int value) { return value >= 0 ? value / 2 : -((-value + 1) / 2); };
    return {width, height, std::max(0, half(screen.width() - width)), std::max(0, half(screen.height() - height))};
}

// Gives width, height and position in one string, such as "800x600+560+240".
std::string placement_text(const WindowPlacement& p) {
    return std::to_string(p.width) + "x" + std::to_string(p.height) + "+" + std::to_string(p.x) + "+" +
           std::to_string(p.y);
}

// The minimum height wins over the screen limit. With a minimum of 300, a screen of 768 and a
// margin of 80, at most 688 is available, so content of 900 gives 688 and content of 100 gives
// 300. On a screen of 320 the result is still 300, not 240.
int fitted_content_height(int content_height, int min_height, int screen_height, int screen_margin) {
    const int available = std::max(min_height, screen_height - screen_margin);
    return std::min(std::max(min_height, content_height), available);
}

QPoint tooltip_position(QPoint pointer, QSize screen, QSize tooltip) {
    int x = pointer.x() + 14;
    int y = pointer.y() + 18;
    // Pulled back to leave 4 pixels at the far edge: on a screen 1920 wide, a tooltip 120 wide
    // with the pointer at 1900 moves from 1914 to 1796.
    x = std::min(x, screen.width() - tooltip.width() - 4);
    y = std::min(y, screen.height() - tooltip.height() - 4);
    // Applied last, so a tooltip larger than the screen starts at the edge and not at a negative
    // position.
    return {std::max(0, x), std::max(0, y)};
}

// ---- HoverTooltip ----

HoverTooltip::HoverTooltip(QWidget* widget, QString text, int delay_ms)
    : QObject(widget), widget_(widget), text_(std::move(text)), delay_ms_(delay_ms) {
    widget_->installEventFilter(this);
}

// The tooltip window is a child of the control, not of this object, so it has to be taken down
// explicitly here.
HoverTooltip::~HoverTooltip() { _hide(); }

// Also updates a tooltip that is already on screen, resizing its window to the new text.
void HoverTooltip::set_text(const QString& text) {
    text_ = text;
    if (label_) {
        label_->setText(text_);
        if (window_) {
            window_->adjustSize();
        }
    }
}

// Entering the control starts the delay; leaving, pressing or destroying it ends both a waiting
// and a shown tooltip.
bool HoverTooltip::eventFilter(QObject* watched, QEvent* event) {
    if (watched == widget_) {
        switch (event->type()) {
            case QEvent::Enter:
                _schedule();
                break;
            case QEvent::Leave:
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonDblClick:
            case QEvent::Destroy:
                _hide();
                break;
            default:
                break;
        }
    }
    return false;  // the control's own handling goes on unchanged
}

// Dropping the earlier timer first keeps at most one waiting, so a repeated Enter restarts the
// full delay.
void HoverTooltip::_schedule() {
    _cancel_pending();
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [this] { _show(); });
    timer->start(delay_ms_);
    // Only a timer that really started is remembered as pending; any other is discarded at once.
    if (timer->isActive()) {
        pending_ = timer;
    } else {
        timer->deleteLater();
    }
}

void HoverTooltip::_cancel_pending() {
    if (pending_) {
        pending_->stop();
        pending_->deleteLater();
    }
    pending_ = nullptr;
}

void HoverTooltip::_show() {
    if (pending_) {
        // This runs inside the timer's own timeout signal, so the timer is deleted later and not
        // on the spot.
        pending_->deleteLater();
    }
    pending_ = nullptr;
    // A tooltip already shown stays as it is, and an empty text shows none.
    if (window_ || text_.isEmpty()) {
        return;
    }
    // Owned by the control's window, undecorated, always on top; built hidden.
    auto* window = new QWidget(widget_, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    window->setObjectName("varnix_tooltip_window");
    auto* layout = new QHBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(text_, window);
    label->setObjectName("varnix_tooltip_label");
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setFont(QFont("Segoe UI", 9));
    label->setStyleSheet(
        "QLabel { background: #1E293B; color: #F4F8FF; border: 1px solid #F4F8FF; padding: 4px 8px; }");
    layout->addWidget(label);
    // The size must be settled before the move, because the position depends on the tooltip's
    // width and height.
    window->adjustSize();
    const QScreen* screen = widget_->screen();
    const QSize screen_size = screen ? screen->geometry().size() : QSize(0, 0);
    window->move(tooltip_position(QCursor::pos(), screen_size, window->sizeHint()));
    window->show();
    window_ = window;
    label_ = label;
}

// Harmless to repeat. The members are cleared before the window is hidden, so anything that hiding
// sets off already finds no tooltip.
void HoverTooltip::_hide() {
    _cancel_pending();
    QWidget* window = window_;
    window_ = nullptr;
    label_ = nullptr;
    if (window) {
        window->hide();
        window->deleteLater();
    }
}

// Keeps one tooltip per widget: a second call finds the first through the property and changes
// only its text, so the first delay stays in force. The widget owns the returned object.
HoverTooltip* install_tooltip(QWidget* widget, const QString& text, int delay_ms) {
    if (auto* existing = qobject_cast<HoverTooltip*>(widget->property("_varnix_tooltip").value<QObject*>())) {
        existing->set_text(text);
        return existing;
    }
    auto* tooltip = new HoverTooltip(widget, text, delay_ms);
    widget->setProperty("_varnix_tooltip", QVariant::fromValue<QObject*>(tooltip));
    return tooltip;
}

// ---- icon and placement ----

bool set_window_icon_from(QWidget* window, const std::filesystem::path& file) {
    std::error_code error;
    // The overload with an error code reports a failed file lookup as false instead of throwing.
    if (window == nullptr || !std::filesystem::is_regular_file(file, error)) {
        return false;
    }
    const QIcon icon(QString::fromStdString(file.string()));
    // An icon made from a file name can be non-null although the file cannot be decoded; asking
    // for its sizes shows whether there is a picture in it.
    if (icon.isNull() || icon.availableSizes().isEmpty()) {
        return false;  // present but not an image Qt can read
    }
    window->setWindowIcon(icon);
    return true;
}

void set_window_stays_on_top(QWidget* window, bool on_top) {
    if (window == nullptr) return;
    Qt::WindowFlags flags = window->windowFlags();
    // With no change to make, stop here; otherwise a repeated call with false would raise the
    // window again.
    if (flags.testFlag(Qt::WindowStaysOnTopHint) == on_top) return;
    flags.setFlag(Qt::WindowStaysOnTopHint, on_top);
    QWindow* handle = window->windowHandle();
    if (handle == nullptr) {
        window->setWindowFlags(flags);  // nothing on screen yet: the flag applies at the first show
        return;
    }
    // setWindowFlags would hide a window that is already shown. This only records the flags in the
    // widget, so the native window has to be told separately.
    window->overrideWindowFlags(flags);
    handle->setFlags(flags);  // the window system changes the state of the mapped window
    // Leaving the top layer drops a window beneath the windows raised meanwhile (a browser the user
    // signed in to): it keeps its place in front until the user brings another window up.
    if (!on_top && window->isVisible()) {
        window->raise();
        // Its own dialogs stay in front of it.
        for (QWidget* child : window->findChildren<QWidget*>()) {
            // The search covers all descendants, so windows nested deeper are raised too; ordinary
            // child widgets and hidden windows are skipped.
            if (child->isWindow() && child->isVisible()) child->raise();
        }
    }
}

QString dark_dialog_style_sheet(const DarkDialogPalette& p) {
    // The radio indicator is 12 pixels plus a 1 pixel border on each side, 14 in all, so a radius
    // of 7 makes it a circle. Its disabled rule comes after the checked one and therefore wins for
    // a button that is both. All nine colours go into a single arg call, which fills the
    // placeholders in one pass, numbered in argument order.
    return QString("QWidget { background-color: %1; color: %2; }"
                   " QLabel { background: transparent; color: %2; }"
                   " QPushButton { background-color: %3; color: %2; border: 1px solid %4; padding: 4px 12px; }"
                   " QPushButton:hover { background-color: %5; }"
                   " QPushButton:pressed { background-color: %6; }"
                   " QPushButton:default { border: 1px solid %2; }"
                   " QPushButton:disabled { color: %7; }"
                   " QCheckBox, QRadioButton { background: transparent; color: %2; spacing: 6px; }"
                   " QCheckBox:disabled, QRadioButton:disabled { color: %7; }"
                   " QCheckBox::indicator { width: 12px; height: 12px; background-color: %8; border: 1px solid %4; }"
                   " QCheckBox::indicator:checked { background-color: %9; border: 1px solid %9; }"
                   " QRadioButton::indicator { width: 12px; height: 12px; border-radius: 7px; background-color: %8;"
                   " border: 1px solid %4; }"
                   " QRadioButton::indicator:checked { background-color: %9; border: 1px solid %9; }"
                   " QRadioButton::indicator:disabled { background-color: %1; }")
        .arg(p.ground, p.text, p.button, p.border, p.button_hover, p.button_pressed, p.muted, p.field, p.ticked);
}

void apply_dark_dialog_style(QWidget* dialog) {
    if (dialog == nullptr) return;
    // Lets a plain QWidget paint the background its style sheet gives it.
    dialog->setAttribute(Qt::WA_StyledBackground);
    dialog->setStyleSheet(dark_dialog_style_sheet());
}

bool set_varnix_window_icon(QWidget* window) {
    // A missing icon must not stop a window from opening, so a standard exception raised here
    // becomes false.
    try {
        return set_window_icon_from(window,
                                    application_resource_path({"varnix_images", "image_icon_kelda_150x150.ico"}));
    } catch (const std::exception&) {
        return false;
    }
}

QSize window_screen_size(const QWidget* window) {
    const QScreen* screen = window ? window->screen() : nullptr;
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    // Without a screen this is QSize(), which is -1 by -1. Centring then yields position 0, 0, and
    // the fitted height falls back to its minimum.
    return screen ? screen->geometry().size() : QSize();
}

int primary_screen_available_height() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Unlike window_screen_size, this leaves out areas such as task bars; 800 stands in when there
    // is no screen.
    return screen ? screen->availableGeometry().height() : 800;
}

// The window must not be null. Polishing comes first because the style can change fonts and
// margins, which the layout then measures.
void complete_layout(QWidget* window) {
    window->ensurePolished();
    if (QLayout* layout = window->layout()) {
        layout->activate();
    }
}

// The given width affects only the height, and only when the layout's height depends on its width,
// as with wrapped labels. A hint of 400x200 whose layout needs 260 at width 300 returns 400x260,
// not 300x260. The height never drops below the hint.
QSize requested_size(QWidget* window, std::optional<int> for_width) {
    complete_layout(window);
    QSize size = window->sizeHint().expandedTo(window->minimumSizeHint());
    if (QLayout* layout = window->layout(); layout && layout->hasHeightForWidth()) {
        const int width = for_width.value_or(size.width());
        size.setHeight(std::max(size.height(), layout->totalHeightForWidth(width)));
    }
    return size;
}

std::string get_center_geometry(QWidget* window, int width, int height) {
    complete_layout(window);
    return placement_text(center_placement(window_screen_size(window), width, height));
}

namespace {

void apply_center(QWidget* window, int width, int height) {
    complete_layout(window);
    const WindowPlacement p = center_placement(window_screen_size(window), width, height);
    window->resize(p.width, p.height);
    window->move(p.x, p.y);
}

}  // namespace

// Centres at once, again on the next turn of the event loop and again after 75 ms. Each pass reads
// the screen anew and overrides any move or resize made in between.
void center_window(QWidget* window, int width, int height) {
    apply_center(window, width, height);
    // The context object drops a repetition once the window is gone.
    QPointer<QWidget> guard(window);
    auto again = [guard, width, height] {
        if (guard) {
            apply_center(guard, width, height);
        }
    };
    QTimer::singleShot(0, window, again);
    QTimer::singleShot(75, window, again);
}

std::pair<int, int> center_window_to_content(QWidget* window, int width, int min_height, int screen_margin) {
    // Measured at the final width, since wrapped text needs more height in a narrower window.
    const int content_height = requested_size(window, width).height();
    const int height =
        fitted_content_height(content_height, min_height, window_screen_size(window).height(), screen_margin);
    center_window(window, width, height);
    return {width, height};
}

// The parameters frame always comes first. The martingale frame follows only when the plan is
// listed as enabled; a plan absent from the map counts as off.
std::vector<QWidget*> collect_input_frames(QWidget* parameters_frame, const std::string& bot_plan,
                                           const std::map<std::string, bool>& martingale_enabled,
                                           QWidget* martingale_frame) {
    std::vector<QWidget*> frames{parameters_frame};
    const auto enabled = martingale_enabled.find(bot_plan);
    if (martingale_frame != nullptr && enabled != martingale_enabled.end() && enabled->second) {
        frames.push_back(martingale_frame);
    }
    return frames;
}

namespace {

// Sees the key presses that reach the dialog itself, including those a focused child left
// unhandled, before the dialog's own key handling. A child that accepts Enter therefore keeps it.
class DialogKeys : public QObject {
public:
    DialogKeys(QWidget* dialog, QAbstractButton* default_button, QAbstractButton* cancel_button)
        : QObject(dialog), dialog_(dialog), default_(default_button), cancel_(cancel_button) {
        dialog->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != dialog_.data() || event->type() != QEvent::KeyPress) return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        // The keypad's Enter carries the keypad modifier, so that one must pass, and Shift is
        // allowed too. Combinations such as Ctrl+Enter are left to the dialog.
        if (key->modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier)) return false;
        QAbstractButton* target = nullptr;
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            auto* focused = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
            // A focused push button is the one meant; a focused radio or check box is not pressed.
            const bool push = focused != nullptr && !focused->isCheckable() && dialog_->isAncestorOf(focused);
            target = push ? focused : default_.data();
        } else if (key->key() == Qt::Key_Escape) {
            target = cancel_.data();
        } else {
            return false;
        }
        // With no usable button the key is not consumed, and the dialog's own handling of it goes
        // on.
        if (target == nullptr || !target->isEnabled() || !target->isVisibleTo(dialog_.data())) return false;
        // The click runs its handlers before returning, and they may close the dialog, so no
        // member is used after it. Returning true keeps the dialog from acting on the same key
        // again.
        target->click();
        return true;
    }

private:
    QPointer<QWidget> dialog_;
    QPointer<QAbstractButton> default_;
    QPointer<QAbstractButton> cancel_;
};

}  // namespace

// The dialog owns the filter, so nothing needs to be kept or freed by the caller. Either button
// may be null; its key then stays with the dialog. A second call adds another filter and does not
// replace the first.
void bind_dialog_keys(QWidget* dialog, QAbstractButton* default_button, QAbstractButton* cancel_button) {
    if (dialog == nullptr) return;
    new DialogKeys(dialog, default_button, cancel_button);
    if (default_button != nullptr) {
        // The coordinator gives this button the keyboard's focus whenever it brings the dialog forward.
        dialog->setProperty(DIALOG_DEFAULT_BUTTON_PROPERTY, QVariant::fromValue(static_cast<QObject*>(default_button)));
        default_button->setFocus();
    }
}

}  // namespace varnix
