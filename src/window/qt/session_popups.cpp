/*
 * Builds the trading window's popups in Qt and settles how each is placed, closed and waited for.
 * Each show function hands popup_coordinator.present a kind, a title, a message and a lambda that
 * builds the widget, and reads `created` to learn whether a new popup came up. Those that must
 * wait then call wait_until_destroyed, which relies on WA_DeleteOnClose turning a close into
 * destruction. An answer therefore has to be stored outside the dialog before it closes.
 */
#include "window/qt/session_popups.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

#include "foundation/app_paths.hpp"
#include "foundation/ui/popup_coordinator.hpp"
#include "foundation/ui/window_utils.hpp"
#include "window/window_log.hpp"

namespace varnix {

namespace {

// Plain text keeps characters such as < in a message from being read as markup. The fixed width
// gives word wrap a definite height, which the callers need when they size their window from
// sizeHint().
QLabel* wrapped(const std::string& text, int width, QWidget* parent) {
    auto* label = new QLabel(QString::fromStdString(text), parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFixedWidth(width);
    return label;
}

// A window whose close box does nothing (the pause popup is answered by OK only).
class UnclosableWindow : public QWidget {
public:
    using QWidget::QWidget;
    // The OK handler sets this just before close(); until then every close request is ignored.
    bool closing = false;

protected:
    // An accepted close destroys the popup through WA_DeleteOnClose and so ends the wait in
    // run_pause_popup. An ignored one leaves it on screen and the wait going on.
    void closeEvent(QCloseEvent* event) override {
        if (closing) {
            QWidget::closeEvent(event);
        } else {
            event->ignore();
        }
    }
};

}  // namespace

// `result` stays empty until a button is clicked. Both buttons record the box as well as the
// choice: Cancel with the box ticked gives {false, true}, OK with it clear gives {true, false}.
CustomDialog::CustomDialog(QWidget* parent, const std::string& message) : QWidget(parent, Qt::Dialog) {
    setObjectName("varnix_note_dialog");
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle("Note");
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    apply_dark_dialog_style(this);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(wrapped(message, 350, this));
    auto* keep = new QCheckBox("Keep choice as default", this);
    keep->setObjectName("note_keep_default");
    layout->addWidget(keep);
    auto* buttons = new QHBoxLayout;
    auto* ok = new QPushButton("OK", this);
    ok->setObjectName("note_ok");
    auto* cancel = new QPushButton("Cancel", this);
    cancel->setObjectName("note_cancel");
    for (auto* button : {ok, cancel}) {
        button->setMinimumWidth(button->fontMetrics().averageCharWidth() * 10);
        buttons->addWidget(button);
    }
    layout->addLayout(buttons);
    bind_dialog_keys(this, ok, cancel);
    // The result is stored before close(), because closeEvent runs inside that call and passes
    // `result` on. In the other order the listener would get an empty answer.
    QObject::connect(ok, &QPushButton::clicked, this, [this, keep] {
        result = std::pair{true, keep->isChecked()};
        close();
    });
    QObject::connect(cancel, &QPushButton::clicked, this, [this, keep] {
        result = std::pair{false, keep->isChecked()};
        close();
    });
    adjustSize();
    // The height is taken after the message has been wrapped at 350, so a longer text makes a
    // taller dialog while the width stays 400.
    setFixedSize(400, sizeHint().height());
}

// Reached from both buttons and from the window's own close box; in the last case no handler has
// run and on_answer gets an empty result.
void CustomDialog::closeEvent(QCloseEvent* event) {
    if (on_answer) on_answer(result);
    QWidget::closeEvent(event);
}

// Empty means either that the dialog was closed without a button or that no new dialog was created
// because the question was already open. A caller can't tell the two apart.
std::optional<std::pair<bool, bool>> CustomDialog::ask(QWidget* parent, const std::string& message) {
    // The answer outlives the dialog, which is deleted on close.
    auto answer = std::make_shared<std::optional<std::pair<bool, bool>>>();
    const auto shown = popup_coordinator.present(parent, "dialog", "Note", message, [&]() -> QWidget* {
        auto* dialog = new CustomDialog(parent, message);
        // The lambda holds its own share of the answer, so the write in closeEvent has a valid
        // target whatever the state of the waiting call.
        dialog->on_answer = [answer](const std::optional<std::pair<bool, bool>>& given) { *answer = given; };
        return dialog;
    });
    if (!shown.created) return std::nullopt;
    wait_until_destroyed(shown.popup);
    return *answer;
}

void on_link_click(QWidget* dialog) {
    if (dialog == nullptr) return;
    dialog->releaseKeyboard();
    dialog->close();
}

namespace {

// Room between the owner's frame and a dialog beside it, the dialog's own frame included.
constexpr int BESIDE_OWNER_GAP = 12;

// Marks a dialog that stands beside its owner.
constexpr const char* BESIDE_OWNER_PROPERTY = "varnix_beside_owner";

// Beside its shown owner a dialog covers none of it: the owner's buttons stay in reach. One beside
// it already goes on showing: the new one stands below it, or, with no room there, a step down and
// across from it.
void place_beside_owner(QWidget* dialog, QWidget* owner) {
    // Without a screen of its own the owner's dialog is placed on the primary one. With no screen
    // at all the dialog is neither moved nor marked.
    QScreen* screen = owner->screen() != nullptr ? owner->screen() : QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    const QRect area = screen->availableGeometry();
    // Uses dialog->size(), so the caller has to fix the size first.
    QPoint at = popup_beside_owner_position(dialog->size(), area, owner->frameGeometry(), BESIDE_OWNER_GAP);
    std::vector<QRect> taken;
    for (QWidget* other : QApplication::topLevelWidgets()) {
        if (other != dialog && other->isVisible() && other->property(BESIDE_OWNER_PROPERTY).toBool())
            taken.push_back(other->frameGeometry());
    }
    constexpr int CASCADE_STEP = 32;
    // Each move down puts the dialog below one taken frame for good, since y only grows in this
    // loop. One pass per frame and a last one to find the place free are therefore enough.
    for (std::size_t tries = 0; tries <= taken.size(); ++tries) {
        const QRect here(at, dialog->size());
        const auto over = std::find_if(taken.begin(), taken.end(), [&](const QRect& r) { return r.intersects(here); });
        if (over == taken.end()) break;
        // QRect::bottom() is the last row inside the frame, hence the + 1. A frame at y 100 with
        // height 200 has bottom 299, so the next dialog starts at 299 + 1 + 12 = 312.
        const int below = over->bottom() + 1 + BESIDE_OWNER_GAP;
        if (below + dialog->height() <= area.bottom() + 1) {
            at.setY(below);
            continue;
        }
        // No room below, so some overlap is accepted. The inner min keeps the far edge inside and
        // the outer max wins for an oversized dialog, keeping its top left corner visible. With
        // over->left() 1500, area.right() 1919 and a width of 435, x is min(1532, 1485) = 1485.
        at = QPoint(std::max(area.left(), std::min(over->left() + CASCADE_STEP, area.right() + 1 - dialog->width())),
                    std::max(area.top(), std::min(over->top() + CASCADE_STEP, area.bottom() + 1 - dialog->height())));
        break;
    }
    // Set for later calls, whose search counts visible windows with this mark as taken places.
    dialog->setProperty(BESIDE_OWNER_PROPERTY, true);
    dialog->move(at);
}

}  // namespace

// The returned widget may be an earlier warning that came forward; the lambda below has then not
// run, and its size and place are as they were.
QWidget* show_warning_with_link(QWidget* owner, const std::string& title, const std::string& message,
                                WarningHold hold) {
    const bool holds = hold == WarningHold::holds_window;
    if (holds) set_window_stays_on_top(owner, false);
    // An owner not yet on the screen has no place to stand beside: the screen's centre then.
    const bool beside = !holds && owner != nullptr && owner->isVisible();
    const auto shown = popup_coordinator.present(owner, "linked_warning", title, message, [&]() -> QWidget* {
        auto* dialog = new QWidget(owner, Qt::Dialog);
        dialog->setObjectName("varnix_linked_warning");
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setWindowTitle(QString::fromStdString(title));
        dialog->setWindowFlag(Qt::WindowStaysOnTopHint, true);
        // The selector names the dialog, so its background isn't applied to the child widgets as
        // well.
        dialog->setStyleSheet("QWidget#varnix_linked_warning { background-color: #071122; } QLabel { color: white; }");
        auto* layout = new QVBoxLayout(dialog);
        auto* text = wrapped(message, 380, dialog);
        text->setFont(QFont("yu gothic ui", 11));
        layout->addWidget(text);
        auto* link = new QLabel("See Varnix features", dialog);
        link->setObjectName("linked_warning_link");
        QFont link_font("yu gothic ui", 11);
        link_font.setUnderline(true);
        link->setFont(link_font);
        link->setStyleSheet("color: #4A89E6;");
        link->setCursor(Qt::PointingHandCursor);
        layout->addWidget(link);
        // QLabel has no clicked signal, so this filter watches for the mouse release. It returns
        // false to let the label handle the event too.
        struct LinkClick : QObject {
            QWidget* dialog = nullptr;
            bool eventFilter(QObject*, QEvent* event) override {
                if (event->type() == QEvent::MouseButtonRelease) on_link_click(dialog);
                return false;
            }
        };
        auto* click = new LinkClick;
        click->dialog = dialog;
        // Owned by the label it watches, so the filter is deleted along with it.
        click->setParent(link);
        link->installEventFilter(click);
        auto* close = new QPushButton("Close", dialog);
        close->setObjectName("linked_warning_close");
        close->setFont(QFont("yu gothic ui", 10));
        close->setStyleSheet("background-color: #555555; color: white;");
        close->setMinimumWidth(close->fontMetrics().averageCharWidth() * 15);
        QObject::connect(close, &QPushButton::clicked, dialog, &QWidget::close);
        layout->addWidget(close, 0, Qt::AlignCenter);
        bind_dialog_keys(dialog, close, close);
        dialog->adjustSize();
        // The final size must be set before place_beside_owner measures the dialog.
        dialog->setFixedSize(435, std::max(190, dialog->sizeHint().height()));
        if (beside) place_beside_owner(dialog, owner);
        return dialog;
    }, holds, !beside, !beside);
    return shown.popup.data();
}

// Blocks the caller until the popup is destroyed. With the close box ignored, OK is the way for
// the user to end it.
bool run_pause_popup(QWidget* owner, const std::string& message, const std::string& title) {
    const auto shown = popup_coordinator.present(owner, "trading_pause", title, message, [&]() -> QWidget* {
        auto* popup = new UnclosableWindow(owner, Qt::Dialog);
        popup->setObjectName("varnix_pause_popup");
        popup->setAttribute(Qt::WA_DeleteOnClose);
        popup->setWindowTitle(QString::fromStdString(title));
        popup->setWindowFlag(Qt::WindowStaysOnTopHint, true);
        apply_dark_dialog_style(popup);
        auto* layout = new QVBoxLayout(popup);
        auto* text = wrapped(message, 320, popup);
        text->setObjectName("pause_message");
        QFont bold = text->font();
        bold.setBold(true);
        bold.setPointSize(10);
        text->setFont(bold);
        text->setAlignment(Qt::AlignCenter);
        layout->addWidget(text, 0, Qt::AlignCenter);
        auto* ok = new QPushButton("OK", popup);
        ok->setObjectName("pause_ok");
        ok->setMinimumWidth(ok->fontMetrics().averageCharWidth() * 15);
        QObject::connect(ok, &QPushButton::clicked, popup, [popup] {
            // Has to come before close(), or closeEvent would ignore the request and the popup
            // would stay.
            popup->closing = true;
            popup->close();
        });
        layout->addWidget(ok, 0, Qt::AlignCenter);
        // There is one answer, so the OK button fills both the accept and the cancel place.
        bind_dialog_keys(popup, ok, ok);
        popup->adjustSize();
        popup->setFixedSize(360, std::max(110, popup->sizeHint().height()));
        return popup;
    });
    if (!shown.created) return false;
    wait_until_destroyed(shown.popup);
    return true;
}

// Status windows have no owner to be found through, so they are picked from the top-level widgets
// by object name. Hidden ones are skipped.
void raise_status_windows() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->objectName() == STATUS_WINDOW_OBJECT_NAME && window->isVisible()) popup_coordinator.focus(window);
    }
}

bool run_status_window(const std::string& title, const std::string& header, const std::string& body,
                       const std::string& profit_text, bool blocking) {
    // The three texts are joined so that the coordinator is given the whole content of the window
    // as its message.
    const std::string message = header + "\n" + body + "\n" + profit_text;
    const auto shown = popup_coordinator.present(
        nullptr, "trade_status", title, message,
        [&]() -> QWidget* {
            auto* window = new QWidget(nullptr, Qt::Window);
            window->setObjectName(STATUS_WINDOW_OBJECT_NAME);
            window->setAttribute(Qt::WA_DeleteOnClose);
            window->setWindowTitle(QString::fromStdString(title));
            window->setWindowFlag(Qt::WindowStaysOnTopHint, true);
            window->setStyleSheet("QWidget#varnix_status_window { background-color: #272A37; }");
            auto* layout = new QVBoxLayout(window);
            const auto image_path = application_resource_path({"varnix_images", "image_bg.png"});
            QPixmap image(QString::fromStdString(image_path.string()));
            // A missing image is logged and the window still opens, with the plain colour of its
            // style sheet behind the text.
            if (image.isNull()) {
                window_log("ERROR", "Error loading image: " + image_path.string());
            } else {
                auto* background = new QLabel(window);
                background->setObjectName("status_background");
                background->setPixmap(image);
                background->setScaledContents(true);
                // The picture is outside the layout, so its place is set by hand and lower() puts
                // it behind the labels, whose transparent backgrounds let it show. In a window
                // taller than 200 the rest shows the style sheet's colour.
                background->setGeometry(0, 0, 400, 200);
                background->lower();
            }
            auto* head = wrapped(header, 360, window);
            head->setObjectName("status_header");
            head->setStyleSheet("color: #3099f5; font-weight: bold; font-size: 23pt; background: transparent;");
            auto* text = wrapped(body, 360, window);
            text->setObjectName("status_body");
            auto* profit = wrapped(profit_text, 360, window);
            profit->setObjectName("status_profit");
            for (auto* label : {text, profit}) label->setStyleSheet("color: white; font-size: 12pt; background: transparent;");
            for (auto* label : {head, text, profit}) {
                label->setAlignment(Qt::AlignCenter);
                layout->addWidget(label, 0, Qt::AlignCenter);
            }
            auto* ok = new QPushButton("OK", window);
            ok->setObjectName("status_ok");
            ok->setStyleSheet("background-color: #3C435E; color: white; font-weight: bold; font-size: 12pt;");
            ok->setMinimumWidth(ok->fontMetrics().averageCharWidth() * 13);
            QObject::connect(ok, &QPushButton::clicked, window, &QWidget::close);
            layout->addWidget(ok, 0, Qt::AlignCenter);
            bind_dialog_keys(window, ok, ok);
            window->adjustSize();
            // The cap comes last and so wins over the minimum of 200. A hint of 900 on a screen
            // with 800 available gives 700.
            const int height = std::min(std::max(200, window->sizeHint().height()), primary_screen_available_height() - 100);
            window->setFixedSize(400, height);
            return window;
        },
        false);
    if (!shown.created) return false;
    // When not blocking, the window lives on by itself and is deleted when it closes.
    if (blocking) wait_until_destroyed(shown.popup);
    return true;
}

}  // namespace varnix
