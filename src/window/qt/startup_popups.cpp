/*
 * Builds the two windows around start-up and decides what happens when they close. Both are
 * StartupPopupWindow objects handed to popup_coordinator.present through a factory, so a request
 * that finds one already open does not build a second. The instructions call blocks until its
 * dialog is destroyed and reads the outcome from a shared flag. The sign-in call returns at once
 * and leaves a timer running, which sends each login test to a background worker and takes the
 * answer back on the UI thread. Objects that may disappear in between are held by QPointer,
 * shared_ptr or weak_ptr.
 */
#include "window/qt/startup_popups.hpp"
#include "foundation/ui/window_utils.hpp"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <atomic>
#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/app_paths.hpp"
#include "foundation/json_line.hpp"
#include "foundation/ui/message_dialogs.hpp"
#include "foundation/ui/popup_coordinator.hpp"
#include "page/session.hpp"
#include "platform/background_work.hpp"
#include "window/ui_runtime.hpp"
#include "window/window_log.hpp"

namespace varnix {

namespace {

constexpr const char* INSTRUCTIONS_PARAGRAPH =
    "Varnix is a user-directed trading assistant. Opening this browser session does not start trading; you "
    "start a session only when you choose a Start control.";
// The list box built below is sized for seven text rows, so a change in the number of lines here
// needs the row factor there changed too. The test compares this text in full, with its final
// newline.
constexpr const char* INSTRUCTIONS_LINES =
    "1. Keep Chrome or Edge up to date.\n"
    "2. Temporarily disable browser extensions.\n"
    "3. Sign in and review the Varnix browser session before you start.\n"
    "4. Once a session is active, do not manually change its settings in the browser.\n"
    "5. Use the dedicated browser session only for Varnix while it is active.\n"
    "6. Keep your internet connection stable and your PC awake.\n"
    "7. Run only one Varnix instance at a time.\n";

// A window whose close box runs a handler once; WA_DeleteOnClose ends it.
class StartupPopupWindow : public QWidget {
public:
    explicit StartupPopupWindow(QWidget* owner) : QWidget(owner, Qt::Window | Qt::WindowStaysOnTopHint) {
        setAttribute(Qt::WA_DeleteOnClose);
    }
    // Set by the builder and emptied by a successful OK, so a close that still finds it set counts
    // as a cancel. It may be left empty, as the sign-in prompt does.
    std::function<void()> on_close_box;

protected:
    void closeEvent(QCloseEvent* event) override {
        // Taken out before anything else runs, so a second close event finds nothing to call, and
        // the local copy does not depend on the window's member.
        auto handler = std::exchange(on_close_box, nullptr);
        QWidget::closeEvent(event);
        // Asked here, inside the close's own event, so a nested loop that pumps events ends it too.
        deleteLater();
        // Runs after the close has been passed to the base class and deletion has been asked for.
        // A handler must not count on the window staying alive once events are processed again.
        if (handler) handler();
    }
};

// Plain text keeps characters that look like markup as they are written. `style` must end with a
// semicolon, because another declaration is appended to it.
QLabel* startup_popup_label(const QString& text, const QString& style, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(style + " background: transparent;");
    return label;
}

QPushButton* instructions_button(const char* text, const char* name, const char* colour, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    button->setCursor(Qt::PointingHandCursor);  // the hand while hovered
    button->setStyleSheet(QString("QPushButton { background-color: %1; color: white; font-weight: bold; "
                                  "font-size: 12pt; border: none; padding: 4px; }")
                              .arg(colour));
    // The width depends on the font and not on the caption, so OK and Cancel come out equal: an
    // average character width of 8 px gives 8 * 13 + 16 = 120 px.
    button->setFixedWidth(button->fontMetrics().averageCharWidth() * 13 + 16);
    return button;
}

// `cancelled` is set when the dialog closes by Cancel or its close box.
QWidget* build_instructions_dialog(QWidget* parent, const std::shared_ptr<bool>& cancelled) {
    auto* window = new StartupPopupWindow(parent);
    window->setObjectName("varnix_starting_instructions");
    window->setWindowTitle(INSTRUCTIONS_TITLE);
    window->setFixedSize(INSTRUCTIONS_WIDTH, INSTRUCTIONS_HEIGHT);
    // The selector names this window by its object name, so the colour is not inherited by the
    // labels and buttons inside. Renaming the object means changing the selector as well.
    window->setStyleSheet("QWidget#varnix_starting_instructions { background-color: #525561; }");
    const auto image_path = application_resource_path({"varnix_images", "image_bg.png"});
    const QPixmap image(QString::fromStdString(image_path.string()));
    // A missing or unreadable image is not fatal: it is logged and the plain background colour
    // above stays visible.
    if (image.isNull()) {
        window_log("ERROR", "Error loading image: " + image_path.string());
    } else {
        // The picture is placed by geometry and kept out of the layout, so it covers the whole
        // fixed window, and lower() keeps it beneath the panel.
        auto* background = new QLabel(window);
        background->setObjectName("instructions_background");
        background->setPixmap(image);
        background->setScaledContents(true);
        background->setGeometry(0, 0, INSTRUCTIONS_WIDTH, INSTRUCTIONS_HEIGHT);
        background->lower();
    }
    auto* outer = new QVBoxLayout(window);
    outer->setContentsMargins(0, 20, 0, 0);
    auto* panel = new QFrame(window);
    panel->setObjectName("instructions_panel");
    panel->setStyleSheet("QFrame#instructions_panel { background-color: #272A37; }");
    outer->addWidget(panel, 0, Qt::AlignHCenter | Qt::AlignTop);
    // The stretch takes the height left over, which keeps the panel at the top at its own size.
    outer->addStretch(1);
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(20, 14, 20, 14);
    layout->setSpacing(8);

    auto* heading = startup_popup_label(INSTRUCTIONS_HEADING, "color: white; font-weight: bold; font-size: 16pt;", panel);
    heading->setObjectName("instructions_heading");
    layout->addWidget(heading);
    auto* paragraph = startup_popup_label(INSTRUCTIONS_PARAGRAPH, "color: #C9D5E5; font-size: 10pt;", panel);
    paragraph->setObjectName("instructions_text");
    paragraph->setWordWrap(true);
    // With the panel's side margins of 20 px this makes 585 + 40 = 625 px, which fits in the 650
    // px window.
    paragraph->setFixedWidth(585);
    layout->addWidget(paragraph);
    auto* subheading =
        startup_popup_label("Before starting a session:", "color: white; font-weight: bold; font-size: 11pt;", panel);
    subheading->setObjectName("instructions_subheading");
    layout->addWidget(subheading);
    auto* lines = new QPlainTextEdit(panel);
    lines->setObjectName("instructions_lines");
    lines->setPlainText(INSTRUCTIONS_LINES);
    lines->setReadOnly(true);
    // Seven lines of 66 characters; a longer line wraps, as the lines are read, not scrolled across.
    lines->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    lines->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    lines->setStyleSheet("QPlainTextEdit { background-color: #1F2230; color: white; border: none; }");
    const QFontMetrics metrics(lines->font());
    // Sized from the font: an average character width of 7 px and a line spacing of 15 px give 7 *
    // 66 + 12 = 474 by 15 * 7 + 12 = 117 px.
    lines->setFixedSize(metrics.averageCharWidth() * 66 + 12, metrics.lineSpacing() * 7 + 12);
    layout->addWidget(lines);
    auto* box = new QCheckBox("Do not show this message again", panel);
    box->setObjectName("instructions_do_not_show");
    box->setStyleSheet("QCheckBox { color: white; background: transparent; }"
                       "QCheckBox::indicator { width: 12px; height: 12px; border: 1px solid #C9D5E5; background: #1F2230; }"
                       "QCheckBox::indicator:checked { background: #0F6B86; }");
    layout->addWidget(box);
    auto* buttons = new QHBoxLayout;
    // Equal stretches before and after the two buttons keep them centred.
    buttons->addStretch(1);
    auto* ok = instructions_button("OK", "instructions_ok", "#0F6B86", panel);
    auto* cancel = instructions_button("Cancel", "instructions_cancel", "#3C435E", panel);
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    bind_dialog_keys(window, ok, cancel);

    // The flag is captured as a shared pointer because it is read after this window, and the
    // handler with it, has been destroyed.
    window->on_close_box = [cancelled] { *cancelled = true; };
    // The window is the connection's context, so the handler cannot run after it is gone; `box` is
    // a descendant of the window and lives as long.
    QObject::connect(ok, &QPushButton::clicked, window, [window, box] {
        try {
            save_preference(box->isChecked());
        } catch (...) {
            // The choice was not kept: the user is told and the dialog stays for another try.
            UserErrorOptions options;
            options.parent = window;
            options.phase = "usage_instructions";
            show_user_error(std::current_exception(), options);
            // on_close_box is still set here, so closing the dialog after a failed write counts as
            // a cancel.
            return;
        }
        // Must come before close(): closeEvent would otherwise run the handler and report an
        // accepted dialog as cancelled.
        window->on_close_box = nullptr;
        window->close();
    });
    // Cancel only closes; the flag is set by closeEvent, on the same path as the close box.
    QObject::connect(cancel, &QPushButton::clicked, window, [window] { window->close(); });
    return window;
}

}  // namespace

// The file is written whole, its one key alone: what it held before is never read, so nothing at
// its name (a FIFO, a huge file) can hold the dialog.
void save_preference(bool dont_show) {
    // Nothing is caught here. OK's handler relies on the exception to keep the dialog open.
    write_json_atomic(existing_user_file(INSTRUCTION_CONFIG_FILENAME),
                      nlohmann::ordered_json{{"do_not_show_again", dont_show}});
}

// Null is accepted. The window is destroyed later by the event loop, so it still exists when this
// returns, and on_close_box does not run on this path.
void close_box(QWidget* window) {
    if (window != nullptr) window->deleteLater();
}

void gui_instruction_message(QWidget* parent, const std::function<void()>& on_cancel) {
    bool created_here = false;
    // Shared with the dialog's close handler, so the answer outlives the dialog.
    auto cancelled = std::make_shared<bool>(false);
    const PopupRegistration registration = popup_coordinator.present(
        parent, "usage_instructions", INSTRUCTIONS_TITLE, INSTRUCTIONS_HEADING,
        [&]() -> QWidget* {
            // Set only when the factory runs, which tells a new dialog from one that was already
            // open.
            created_here = true;
            return build_instructions_dialog(parent, cancelled);
        },
        true, false, true);
    if (!created_here) return;  // the open one was brought to the front
    // Blocks the caller until the dialog object is destroyed, not merely hidden, so `on_cancel`
    // never runs with it still there.
    wait_until_destroyed(registration.popup);
    // Once the dialog is gone, as the start-up's cancellation then closes what it owns.
    if (*cancelled && on_cancel) on_cancel();
}

// When a prompt is already open the factory does not run: the new test is dropped and the open
// prompt keeps the one it was given.
QWidget* show_signin_prompt(LoginPageCheck login_page_shown, const std::string& plan, QWidget* parent) {
    (void)plan;
    const PopupRegistration registration = popup_coordinator.present(
        parent, "varnix_sign_in", SIGNIN_TITLE, SIGNIN_MESSAGE,
        [&]() -> QWidget* {
            auto* window = new StartupPopupWindow(parent);
            window->setObjectName("varnix_signin_prompt");
            window->setWindowTitle(SIGNIN_TITLE);
            window->setFixedSize(SIGNIN_WIDTH, SIGNIN_HEIGHT);
            window->setStyleSheet("QWidget#varnix_signin_prompt { background-color: #272A37; }");
            auto* layout = new QVBoxLayout(window);
            layout->setContentsMargins(20, 20, 20, 16);
            auto* heading =
                startup_popup_label("SIGN INTO VARNIX", "color: white; font-weight: bold; font-size: 15pt;", window);
            heading->setObjectName("signin_heading");
            heading->setAlignment(Qt::AlignCenter);
            layout->addWidget(heading);
            auto* text = startup_popup_label("Please complete sign-in on the opened browser\nbefore continuing.",
                                             "color: white; font-size: 12pt;", window);
            text->setObjectName("signin_text");
            text->setAlignment(Qt::AlignCenter);
            layout->addWidget(text, 1);
            auto* ok = new QPushButton("OK", window);
            ok->setObjectName("signin_ok");
            ok->setCursor(Qt::PointingHandCursor);
            ok->setStyleSheet("QPushButton { background-color: #075985; color: white; border: none; padding: 5px 24px; }"
                              "QPushButton:pressed { background-color: #0C4A6E; }");
            layout->addWidget(ok, 0, Qt::AlignHCenter);
            QObject::connect(ok, &QPushButton::clicked, window, [window] { window->close(); });
            // The only button takes both places that OK and Cancel fill in the instructions
            // dialog.
            bind_dialog_keys(window, ok, ok);

            // The test reads the page on a background worker, one at a time, so the UI keeps
            // turning; its answer comes back to the UI thread, where a prompt already gone takes
            // no notice of it. A failing test ends the checks.
            auto* timer = new QTimer(window);
            timer->setInterval(SIGNIN_CHECK_MS);
            // Single shot, so the next wait begins only after an answer has arrived and two tests
            // never overlap. With a 1000 ms interval, a test that takes 3 s puts about 4 s between
            // two starts.
            timer->setSingleShot(true);
            // Shared with the worker, which may still be running the test after the prompt and its
            // timer are gone.
            auto check = std::make_shared<LoginPageCheck>(std::move(login_page_shown));
            QPointer<QTimer> next(timer);
            QObject::connect(timer, &QTimer::timeout, window, [window, check, next] {
                // The worker only carries this pointer along; it is looked at again on the UI
                // thread, where the prompt is destroyed.
                QPointer<QWidget> prompt(window);
                start_background_worker([prompt, check, next] {
                    // If the test throws, this stays true, so a failure is not mistaken for a
                    // finished sign-in.
                    bool still_shown = true;
                    bool failed = false;
                    try {
                        still_shown = (*check)();
                    } catch (const std::exception& e) {
                        failed = true;
                        window_log("DEBUG", std::string("Sign-in prompt check failed: ") + e.what());
                    }
                    // Sent to the application object, since the prompt may be gone by now; the
                    // queued call runs on the UI thread.
                    QMetaObject::invokeMethod(
                        QCoreApplication::instance(),
                        [prompt, next, still_shown, failed] {
                            if (!prompt) return;
                            // Three outcomes: page gone closes the prompt, page still shown starts
                            // another wait, and a failed test does neither.
                            if (!still_shown) {
                                prompt->close();
                            } else if (!failed && next) {
                                next->start();
                            }
                        },
                        Qt::QueuedConnection);
                });
            });
            timer->start();
            return window;
        },
        true, false, true);
    return registration.popup.data();
}

void signin_varnix_prompt(std::shared_ptr<BrowserSession> driver, const std::string& plan, QWidget* parent) {
    // A weak reference, so an open prompt does not keep the browser session alive.
    std::weak_ptr<BrowserSession> weak = driver;
    show_signin_prompt(
        [weak]() {
            // Held for the length of one test, so the session cannot be destroyed while its page
            // is being read.
            const auto session = weak.lock();
            // A session already handed back or closed: nothing to wait for.
            return session != nullptr && is_login_page(*session);
        },
        plan, parent);
}

}  // namespace varnix
