/*
 * Shows the program's messages and questions and holds the caller until the user has answered. The
 * message and error functions all end in show_message, which moves to the UI thread if needed, has
 * the popup coordinator present a window built by _create_message_popup, and waits until that
 * window is destroyed. The buttons end that wait through destroy_popup. show_user_error first
 * classifies the failure and tries to save a report, while the fixed dialogs only supply their
 * texts. The two native questions take another path: a QMessageBox run inside the coordinator's
 * ask_once, with no move between threads.
 */
#include "foundation/ui/message_dialogs.hpp"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFont>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QEvent>
#include <QMessageBox>
#include <QTimer>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "foundation/diagnostic_report.hpp"
#include "foundation/ui/popup_coordinator.hpp"
#include "foundation/ui/window_metrics.hpp"
#include "foundation/ui/window_utils.hpp"

namespace varnix {
namespace {

// Widest line, in pixels, that wrapped_label lets a text take before it breaks.
constexpr int kWrapWidth = 430;

// A message dialog: the window manager's close request is ignored, only its buttons close it.
class MessagePopup : public QWidget {
public:
    // Qt::Dialog makes this a window of its own even when it has a parent; the parent still owns
    // it, so destroying the parent destroys the dialog too.
    MessagePopup(QWidget* parent) : QWidget(parent, Qt::Dialog | Qt::WindowStaysOnTopHint) {}

protected:
    // With the event ignored, QWidget::close() returns false and the window stays. destroy_popup
    // hides and deletes instead of closing, so it is not held back by this.
    void closeEvent(QCloseEvent* event) override { event->ignore(); }
};

// Hiding takes effect at once, but deletion waits for the event loop: this runs inside the click
// handler of one of the popup's own buttons, and deleting the popup there would destroy the button
// while it is still emitting. The later destruction is what releases show_message.
void destroy_popup(QWidget* popup) {
    popup->hide();
    popup->deleteLater();
}

// Also false when no application object exists, so the callers then go on to run_on_ui_thread,
// which throws.
bool on_ui_thread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

// Runs `work` on the UI thread and blocks until it has returned (the dialog was closed).
template <class Work>
void run_on_ui_thread(Work&& work) {
    QCoreApplication* app = QCoreApplication::instance();
    // Without an application there is no event loop to take the queued call.
    if (app == nullptr) {
        throw std::logic_error("A dialog needs the Qt application to be running.");
    }
    // Filled on the UI thread and read here only after the blocking call has returned, so the two
    // threads never touch it at the same time.
    std::exception_ptr failure;
    // A blocking queued call made from the UI thread itself would wait for itself forever, so
    // callers test on_ui_thread() first. Capturing by reference holds because this frame stays
    // alive until the work is done.
    QMetaObject::invokeMethod(
        app,
        [&] {
            try {
                work();
            } catch (...) {
                // An exception must not travel out through Qt's event loop, so it is kept and
                // thrown again in the thread that asked.
                failure = std::current_exception();
            }
        },
        Qt::BlockingQueuedConnection);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// The object name ties the label to its colours in style_sheet and lets it be found with
// findChild. The font is passed in because the same font must be both set and measured for the
// width to fit.
QLabel* wrapped_label(const QString& text, const QFont& font, QWidget* parent, const char* name) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);  // error texts are never markup
    label->setText(text);
    label->setFont(font);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Wrap at 430 pixels: the label asks for the width its wrapped text needs, no more.
    const QRect wrapped = QFontMetrics(font).boundingRect(QRect(0, 0, kWrapWidth, 100000),
                                                          Qt::TextWordWrap | Qt::AlignLeft, text);
    // A text measured 200 pixels wide gets a minimum of 201. The layout can still make the label
    // wider, as it does when the dialog is held at its least width.
    label->setMinimumWidth(wrapped.width() + 1);
    return label;
}

// The name is also the selector of the button's rule in style_sheet; a button with a name that has
// no rule there would keep the default look.
QPushButton* flat_button(const QString& text, QWidget* parent, const char* name) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setAutoDefault(false);
    return button;
}

// The rules select by object name, so the names here and those set in _create_message_popup must
// change together; a mismatch raises no error, the widget just loses its colours.
QString style_sheet(const DialogPalette& p) {
    // Repeats the same look for the hover, pressed and focus states, so the button does not change
    // under the pointer. Only the horizontal padding differs between buttons.
    auto button_rule = [](const char* selector, const char* background, const char* text, int pad_x) {
        // The two-argument call fills %1 and %2 together and the next fills %3. For the standard
        // OK button this gives "background: #111827; color: #ffffff; border: none; padding: 5px
        // 20px;".
        const QString colours = QString("background: %1; color: %2; border: none; padding: 5px %3px;")
                                    .arg(background, text)
                                    .arg(pad_x);
        return QString("%1, %1:hover, %1:pressed, %1:focus { %2 }\n").arg(selector, colours);
    };
    return QString("#varnix_message_popup { background: %1; }\n"
                   "#border_frame { background: %2; }\n"
                   "#header_frame, #title_label { background: %3; color: %4; }\n"
                   "#body_frame, #button_row, #message_label { background: %5; color: %6; }\n")
               .arg(p.window, p.border, p.header, p.title, p.body, p.message) +
           button_rule("QPushButton#report_button", p.secondary_button, p.secondary_text, 12) +
           button_rule("QPushButton#help_button", p.secondary_button, p.secondary_text, 14) +
           button_rule("QPushButton#ok_button", p.ok_button, p.ok_text, 20);
}

// An empty result means that no help button is built.
std::optional<std::string> help_center_url() {
    return HELP_CENTER_URL ? std::optional<std::string>(std::string(*HELP_CENTER_URL)) : std::nullopt;
}

// A given `body` replaces the three blocks entirely, so the code then shows only in the title.
// Without a `console_line` nothing is printed.
void show_fixed_coded(QWidget* parent, const std::string& title, std::string_view code, std::string_view cause,
                      std::string_view action, std::optional<std::string> console_line = std::nullopt,
                      std::optional<std::string> body = std::nullopt) {
    show_message(title, body ? *body : _format_coded_message(code, cause, action),
                 {.error_type = "error",
                  .console_log = std::move(console_line),
                  .parent = parent,
                  .help_url = help_center_url()});
}

// For example "module_functions time_period_check(): element not reachable!".
std::string module_line(std::string_view text) { return std::string(module_name) + " " + std::string(text); }

}  // namespace

// Only the exact style "technical" selects the dark palette, and `error_type` then has no effect.
// An absent style or any other text gives the standard palette.
DialogPalette dialog_palette(const std::optional<std::string>& style, std::string_view error_type) {
    if (style == "technical") {
        // The values are positional and follow DialogPalette's field order: window, header, body,
        // border, title, message, then background and text of the secondary buttons and of OK.
        // Reordering the fields would silently swap colours.
        return {"#11151f", "#241b10", "#151923", "#f2b84b", "#f7dfaa",
                "#f4f0e6", "#252d3d", "#f4f0e6", "#ffffff", "#11151f"};
    }
    // Any type other than "error" gets the blue header.
    const char* header = error_type == "error" ? "#b3261e" : "#1f5d99";
    // The header colour is used again for the border, so the one-pixel frame matches the title
    // strip.
    return {"#ffffff", header, "#ffffff", header, "#ffffff", "#222831", "#f1f5f9", "#222831", "#111827", "#ffffff"};
}

// The least size is applied first and the screen's bound last, so on a small screen the bound
// wins: on a screen 500 wide, a request of 300 becomes 460 and is then cut to 420.
QSize message_dialog_size(QSize requested, QSize screen) {
    const int width = std::min(std::max(460, requested.width()), screen.width() - 80);
    const int height = std::min(std::max(220, requested.height()), screen.height() - 100);
    return {width, height};
}

// Blocks are parted by an empty line and the text does not end in a line break, so more paragraphs
// can be appended, each starting with its own "\n\n".
std::string _format_coded_message(std::string_view code, std::string_view likely_cause, std::string_view action,
                                  const std::optional<std::string>& extra_note) {
    std::string text;
    text.append("Error code:\n").append(code);
    text.append("\n\nLikely cause:\n").append(likely_cause);
    text.append("\n\nWhat to do:\n").append(action);
    // Tests presence, not content: a note that is present but empty still adds the two line
    // breaks.
    if (extra_note) {
        text.append("\n\n").append(*extra_note);
    }
    return text;
}

// Builds the widgets from the outside in (frame, header, body, button row), then measures, centres
// and fixes the size. The size steps must stay last, because they depend on all the content and on
// the style sheet. The popup comes back hidden. It belongs to `parent` if there is one; otherwise
// it lives until destroy_popup or the caller deletes it.
QWidget* _create_message_popup(const std::string& title, const std::string& message, const std::string& error_type,
                               QWidget* parent, const std::optional<std::string>& help_url,
                               const std::optional<std::string>& style,
                               const std::optional<std::filesystem::path>& diagnostic_report_path) {
    const DialogPalette palette = dialog_palette(style, error_type);
    auto* popup = new MessagePopup(parent);
    popup->setObjectName("varnix_message_popup");
    // A QWidget subclass does not paint a style sheet background by itself; this attribute makes
    // it do so.
    popup->setAttribute(Qt::WA_StyledBackground);
    set_varnix_window_icon(popup);
    popup->setWindowTitle(QString::fromStdString(title));
    popup->setWindowModality(Qt::ApplicationModal);
    // Set before anything is measured, since the padding in the button rules counts towards the
    // size the content asks for.
    popup->setStyleSheet(style_sheet(palette));

    // No margins here, so the border frame fills the window; the margin inside that frame is what
    // leaves its colour visible as a line.
    auto* outer = new QVBoxLayout(popup);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* border = new QFrame(popup);
    border->setObjectName("border_frame");
    outer->addWidget(border);
    auto* framed = new QVBoxLayout(border);
    framed->setContentsMargins(1, 1, 1, 1);  // the 1-pixel coloured frame
    framed->setSpacing(0);

    auto* header = new QFrame(border);
    header->setObjectName("header_frame");
    auto* header_layout = new QVBoxLayout(header);
    header_layout->setContentsMargins(18, 14, 18, 14);
    QFont title_font("Segoe UI", 13);
    title_font.setBold(true);
    header_layout->addWidget(wrapped_label(QString::fromStdString(title), title_font, header, "title_label"));
    framed->addWidget(header);

    auto* body = new QFrame(border);
    body->setObjectName("body_frame");
    auto* body_layout = new QVBoxLayout(body);
    body_layout->setContentsMargins(20, 18, 20, 18);
    body_layout->setSpacing(0);
    body_layout->addWidget(wrapped_label(QString::fromStdString(message), QFont("Segoe UI", 9), body, "message_label"));
    // Height the shortest dialog has beyond its text goes between the text and the buttons, which
    // stay at the bottom edge: no empty band under them.
    body_layout->addStretch(1);
    // The least gap above the buttons, kept even when the stretch before it has no height left to
    // give.
    body_layout->addSpacing(16);

    auto* row = new QFrame(body);
    row->setObjectName("button_row");
    auto* row_layout = new QHBoxLayout(row);
    row_layout->setContentsMargins(0, 0, 0, 0);
    // Turns null once the popup is destroyed, so a handler can tell whether there is still a
    // window to act on.
    QPointer<QWidget> guard(popup);
    if (diagnostic_report_path) {
        auto* report = flat_button("Open Diagnostic Report", row, "report_button");
        // Copied, because the click comes long after this call, and the reference it was built
        // from, have ended.
        const std::filesystem::path path = *diagnostic_report_path;
        // With the popup as context object, Qt drops the connection when the popup goes.
        QObject::connect(report, &QPushButton::clicked, popup, [guard, path] {
            if (guard) {
                _open_diagnostic_report_and_close(guard, path);
            }
        });
        row_layout->addWidget(report);
    }
    if (help_url) {
        auto* help = flat_button("Open Help Page", row, "help_button");
        const QUrl url(QString::fromStdString(*help_url));
        // Opening the page leaves the dialog open, so the user can still read the message or use
        // the other buttons.
        QObject::connect(help, &QPushButton::clicked, popup, [url] { QDesktopServices::openUrl(url); });
        row_layout->addWidget(help);
    }
    // Takes the free width, which puts the report and help buttons at the left and OK at the
    // right.
    row_layout->addStretch(1);
    auto* ok = flat_button("OK", row, "ok_button");
    QObject::connect(ok, &QPushButton::clicked, popup, [guard] {
        if (guard) {
            destroy_popup(guard);
        }
    });
    row_layout->addWidget(ok);
    bind_dialog_keys(popup, ok, ok);
    body_layout->addWidget(row);
    // The stretch factor gives spare height to the body, so the header keeps the height of its
    // title.
    framed->addWidget(body, 1);

    // Size to the content within the screen's bounds, then centre.
    const QSize screen = window_screen_size(popup);
    // Measured twice because the height of wrapped text depends on the width. The first pass
    // settles the width; the second asks for the height at that width. Content asking for 300 is
    // shown at 460, where its lines wrap less and a height measured for 300 could be too large.
    const QSize first = message_dialog_size(requested_size(popup), screen);
    const QSize size = message_dialog_size({first.width(), requested_size(popup, first.width()).height()}, screen);
    center_window(popup, size.width(), size.height());
    // Equal minimum and maximum sizes, so the user cannot resize the dialog.
    popup->setFixedSize(size);
    return popup;
}

// The popup is destroyed only on success. On failure it stays open behind the second message, so
// the user keeps the error text and can try again.
void _open_diagnostic_report_and_close(QWidget* popup, const std::filesystem::path& diagnostic_report_path) {
    if (open_diagnostic_report(diagnostic_report_path)) {
        destroy_popup(popup);
        return;
    }
    // Nothing could show it (no file manager, or the file is gone): the path is how to find it.
    MessageOptions options;
    // Makes the second dialog a child of the first. The other options keep their defaults, so it
    // is an "info" message without extra buttons.
    options.parent = popup;
    const bool exists = std::filesystem::is_regular_file(diagnostic_report_path);
    // Returns only when the user has closed this second dialog, so the click handler that led here
    // stays on the stack until then.
    show_message(REPORT_NOT_SHOWN_TITLE,
                 std::string(exists ? "No file manager could be opened to show the diagnostic report. It is saved here:"
                                    : "The diagnostic report is no longer where it was saved:") +
                     "\n\n" + diagnostic_report_path.string(),
                 options);
}

void show_message(const std::string& title, const std::string& message, const MessageOptions& options) {
    if (!on_ui_thread()) {
        // Calls itself again on the UI thread, where the first test passes. The arguments can go
        // by reference because this thread is blocked until the dialog has closed.
        run_on_ui_thread([&] { show_message(title, message, options); });
        return;
    }
    // Printed before the coordinator is asked, so a repeated message leaves its console line even
    // when its dialog is already open.
    if (options.console_log && !options.console_log->empty()) {
        std::clog << *options.console_log << std::endl;
    }
    // An empty style counts as absent, so both give the same kind below and match the same open
    // dialog.
    const std::string style = options.style && !options.style->empty() ? *options.style : "standard";
    // The kind holds type and style, for example "message:error:standard", so equal texts shown as
    // "info" and as "error" open as two dialogs. The lambda is how the coordinator builds a window
    // when it needs one.
    const PopupRegistration registration = popup_coordinator.present(
        options.parent, "message:" + options.error_type + ":" + style, title, message, [&]() -> QWidget* {
            return _create_message_popup(title, message, options.error_type, options.parent, options.help_url,
                                         options.style, options.diagnostic_report_path);
        });
    // UI events are processed during this wait, so timers and other handlers, even another
    // show_message, can run before it returns.
    wait_until_destroyed(registration.popup);
}

// The whole job, including classification and report, is done on the UI thread. The returned
// record is the classification as it was; the special title and note for VNX-021 change only what
// is shown.
UserErrorMessage show_user_error(std::exception_ptr error, const UserErrorOptions& options) {
    if (!on_ui_thread()) {
        // Empty until the UI thread has filled it. If that call throws, run_on_ui_thread throws it
        // again here and the empty value is never read.
        std::optional<UserErrorMessage> shown;
        run_on_ui_thread([&] { shown = show_user_error(error, options); });
        return *shown;
    }
    const UserErrorMessage record = classify_user_error(error, options.phase);
    const std::string code(record.code);
    std::string title = std::string(record.title) + " (" + code + ")";
    std::string body = format_user_error_message(record);
    std::optional<std::string> style;
    // The code for a failure that matched nothing more specific gets its own title, an explaining
    // note and the dark palette. The note is added now so that it comes before the paragraph about
    // the report.
    if (code == "VNX-021") {
        title = "General Technical Fallback (VNX-021)";
        body += "\n\nNote:\nVNX-021 means Varnix could not match this problem to a specific user-fixable error code.";
        style = "technical";
    }
    // The report is written before the dialog opens, so it exists while the user reads it.
    std::optional<std::filesystem::path> report;
    try {
        report = create_diagnostic_report(error,
                                          {.error_code = code, .phase = options.phase, .session_id = options.session_id});
        body += "\n\nDiagnostic report saved automatically:\n" + report->string() +
                "\n\nSelect Open Diagnostic Report to reveal the ZIP in File Explorer, then attach it to your "
                "support message.";
    } catch (...) {
        // A failed report must not hide the error being reported: the reason goes to the log, the
        // dialog says so, and `report` stays empty, which leaves out the report button.
        std::clog << "ERROR Could not save Varnix diagnostic report.\n"
                  << format_exception_chain(std::current_exception()) << std::flush;
        body += "\n\nVarnix could not save a diagnostic report for this error.";
    }
    // The record's own help address comes before the general one; with neither there is no help
    // button.
    show_message(title, body,
                 {.error_type = "error",
                  .console_log = options.console_log,
                  .parent = options.parent,
                  .help_url = record.help_url ? std::optional<std::string>(std::string(*record.help_url))
                                              : help_center_url(),
                  .style = style,
                  .diagnostic_report_path = report});
    return record;
}

// Like the dialogs below, it blocks until closed and fixes only the texts. Those that pass a
// console line have it printed by show_message before the dialog appears.
void show_error_popup(QWidget* parent) {
    show_fixed_coded(parent, "Connection Problem (VNX-001)", "VNX-001",
                     "Varnix could not complete an internet or service connection check.",
                     "Check your internet connection, firewall, or VPN, then try again in a few minutes.",
                     "Connection Problem(): Varnix could not connect to Google!");
}

void show_browser_update_message(QWidget* parent) {
    show_fixed_coded(parent, "Browser Update Required (VNX-002)", "VNX-002",
                     "Chrome, Edge, or the matching browser driver is outdated or incompatible.",
                     "Update Chrome or Microsoft Edge to the latest version, close all browser windows, then launch "
                     "Varnix again.",
                     "browser_launch(): Browser Update Required!");
}

// A message that is present and not empty becomes the whole body, in place of the cause and action
// blocks; an empty one is treated as absent.
void browser_launch_fail(const std::optional<std::string>& message, QWidget* parent) {
    show_fixed_coded(parent, "Browser Could Not Start (VNX-003)", "VNX-003",
                     "Varnix could not open or connect to Chrome or Microsoft Edge.",
                     "Install or update Chrome or Microsoft Edge, close existing Varnix browser windows, then try "
                     "again.",
                     std::nullopt, message && !message->empty() ? message : std::nullopt);
}

// Passes no console line, so nothing is printed for this one.
void no_such_window_message(QWidget* parent) {
    show_fixed_coded(parent, "Browser Session Interrupted (VNX-004)", "VNX-004",
                     "The browser window used by Varnix was closed or Varnix lost access to it.",
                     "Relaunch Varnix and do not close or minimize the browser window opened by Varnix while it is "
                     "running.");
}

void timeout_message(QWidget* parent) {
    show_fixed_coded(parent, "Varnix Could Not Load (VNX-005)", "VNX-005",
                     "Varnix did not load in time, or the browser session was interrupted during loading.",
                     "Check your internet connection, keep the Varnix browser visible, then relaunch Varnix.");
}

void right_side_bar_not_found(QWidget* parent) {
    show_fixed_coded(parent, "Varnix Page Changed (VNX-009)", "VNX-009",
                     "Varnix could not find the expected Varnix sidebar or controls.",
                     "Refresh Varnix or relaunch Varnix. If this continues, contact Varnix customer care.");
}

void element_click_intercepted_message(QWidget* parent) {
    show_fixed_coded(parent, "Action Was Blocked (VNX-010)", "VNX-010",
                     "A click or page action was blocked, often because the browser was covered, minimized, or used "
                     "manually.",
                     "Keep the Varnix browser visible and avoid using it while Varnix is running, then try again.");
}

// The console line gets the module_name prefix through module_line, as in the two dialogs that
// follow.
void currency_error_message(QWidget* parent) {
    show_fixed_coded(parent, "Currency Pair Not Ready (VNX-012)", "VNX-012",
                     "Varnix did not load the currency pair list in time.",
                     "Check your internet connection, keep the Varnix browser visible, and try again.",
                     module_line("set_currency_pair(): element not reachable!"));
}

void percentage_error_message(QWidget* parent) {
    show_fixed_coded(parent, "Payout Percentage Not Ready (VNX-013)", "VNX-013",
                     "Varnix could not read the payout percentage from Varnix.",
                     "Make sure the page is fully loaded and avoid changing the browser while Varnix is running.",
                     module_line("percentage_check(): percentage element not reachable!"));
}

void time_error_message(QWidget* parent) {
    show_fixed_coded(parent, "Trade Time Not Ready (VNX-014)", "VNX-014",
                     "Varnix did not make the trade time control available in time.",
                     "Refresh Varnix or restart Varnix, then try again.",
                     module_line("time_period_check(): element not reachable!"));
}

void popup_trade_capital_over_balance(QWidget* parent) {
    show_fixed_coded(parent, "Trade Capital Is Higher Than Balance (VNX-016)", "VNX-016",
                     "Your trade capital is larger than the available account balance.",
                     "Top up your account or reduce your trade capital before starting again.");
}

namespace {

// Raises and activates the window once it is on screen, and once more after the asking window's
// own focus reinforcements (up to 250 ms after the ask): before it is mapped a raise does nothing,
// and without a window manager nothing else stacks it above the window that asked.
class RaiseWhenMapped : public QObject {
public:
    explicit RaiseWhenMapped(QWidget* window) : window_(window) { window->installEventFilter(this); }
    // The window may be gone before this object, hence the test. Removing a filter that
    // eventFilter has already removed does nothing in Qt.
    ~RaiseWhenMapped() override {
        if (window_) window_->removeEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The first paint shows that the window is on screen. The filter is removed at once, so
        // later repaints do not raise the window again and again.
        if (watched == window_ && event->type() == QEvent::Paint) {
            window_->removeEventFilter(this);
            // The delay of 0 runs as soon as the paint event is finished; the second comes at 300
            // ms, past the 250 ms in which the asking window may still raise itself.
            for (const int delay : {0, RAISE_AGAIN_MS}) {
                // The lambda holds its own guarded pointer and not `this`, because this object may
                // be gone when the second timer fires. The window as context also cancels the
                // timer if it is destroyed first.
                QTimer::singleShot(delay, window_, [window = window_] {
                    if (window) {
                        window->raise();
                        window->activateWindow();
                    }
                });
            }
        }
        // The event is only observed; returning true would swallow the paint.
        return false;
    }

private:
    static constexpr int RAISE_AGAIN_MS = 300;
    QPointer<QWidget> window_;
};

}  // namespace

// Any way of leaving the box other than OK gives false, and so does the value handed to ask_once
// last, for a question that is already open.
bool ask_native_confirmation(QWidget* owner, const std::string& title, const std::string& message) {
    return popup_coordinator.ask_once<bool>(
        owner, "native_confirmation", title, message,
        [owner, title, message] {
            QMessageBox box(QMessageBox::Question, QString::fromStdString(title), QString::fromStdString(message),
                            QMessageBox::Ok | QMessageBox::Cancel, owner);
            box.setObjectName(CONFIRMATION_OBJECT_NAME);
            box.setDefaultButton(QMessageBox::Ok);
            // The system's question box in the trading window's dark palette.
            apply_dark_dialog_style(&box);
            // Asked by an always-on-top window, the question must stand above it, or (with no
            // window manager to stack it) it opens unseen beneath the window that asked.
            const QWidget* asking = owner != nullptr ? owner->window() : nullptr;
            // `owner` may be a widget inside a window, so the flag is read from its top-level
            // window. It has to be set before exec() shows the box, since changing window flags
            // hides a visible widget.
            if (asking != nullptr && asking->windowFlags().testFlag(Qt::WindowStaysOnTopHint)) {
                box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
            }
            // Declared after the box, so it is destroyed first, and alive during exec(), when the
            // first paint arrives.
            RaiseWhenMapped raise_when_mapped(&box);
            return box.exec() == QMessageBox::Ok;
        },
        false);
}

// `cancel_index` serves three ends: it marks the reject button, names the button for Escape, and
// is the answer when no listed button was pressed. It need not be a valid position; a value such
// as -1 matches no button and is simply returned.
int ask_native_choice(QWidget* owner, const std::string& title, const std::string& message,
                      const std::vector<std::string>& buttons, int default_index, int cancel_index) {
    return popup_coordinator.ask_once<int>(
        owner, "native_confirmation", title, message,
        [&] {
            QMessageBox box(QMessageBox::Question, QString::fromStdString(title), QString::fromStdString(message),
                            QMessageBox::NoButton, owner);
            box.setObjectName(CONFIRMATION_OBJECT_NAME);
            // Filled in the order of `buttons`, so a position here is the index to return.
            std::vector<QAbstractButton*> added;
            for (std::size_t i = 0; i < buttons.size(); ++i) {
                const auto role = static_cast<int>(i) == cancel_index ? QMessageBox::RejectRole : QMessageBox::ActionRole;
                added.push_back(box.addButton(QString::fromStdString(buttons[i]), role));
            }
            // An index out of range is skipped, which leaves the default button to the box. The
            // cast holds because addButton with a text creates a QPushButton.
            if (default_index >= 0 && default_index < static_cast<int>(added.size())) {
                box.setDefaultButton(static_cast<QPushButton*>(added[static_cast<std::size_t>(default_index)]));
            }
            if (cancel_index >= 0 && cancel_index < static_cast<int>(added.size())) {
                // Named outright, so that Escape and the close button press this one.
                box.setEscapeButton(added[static_cast<std::size_t>(cancel_index)]);
            }
            apply_dark_dialog_style(&box);
            const QWidget* asking = owner != nullptr ? owner->window() : nullptr;
            if (asking != nullptr && asking->windowFlags().testFlag(Qt::WindowStaysOnTopHint)) {
                box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
            }
            RaiseWhenMapped raise_when_mapped(&box);
            box.exec();
            // Finds the pressed button by its pointer: with three buttons and the second pressed,
            // the distance from the start is 1. A null or unlisted button is not found and gives
            // `cancel_index`.
            const auto pressed = std::find(added.begin(), added.end(), box.clickedButton());
            return pressed == added.end() ? cancel_index : static_cast<int>(pressed - added.begin());
        },
        cancel_index);
}

}  // namespace varnix
