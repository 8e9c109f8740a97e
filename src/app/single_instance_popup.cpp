/*
 * Tells the user of a second Varnix that one is already running, and ends a run through a
 * confirmed close box and a clean-up that happens once. The instance check tries the lock first
 * and builds the popup only when another instance holds it, then loops until the popup's hidden
 * owner is destroyed. The exit side puts a question in front of the window's close box and also
 * registers the clean-up for process exit, so two paths lead to the same call. One atomic flag
 * lets the first of them do the work.
 */
#include "app/single_instance_popup.hpp"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "platform/background_work.hpp"
#include "browser/browserlife/browser_lifecycle.hpp"
#include "platform/process_exit.hpp"
#include "app/process_lifecycle.hpp"
#include "app/startup_controller.hpp"
#include "foundation/app_errors.hpp"
#include "foundation/ui/message_dialogs.hpp"
#include "foundation/ui/popup_coordinator.hpp"
#include "foundation/ui/window_utils.hpp"

namespace varnix {

namespace {

// Set when the first cleanup call starts, not when it ends: true means the clean-up has begun, and
// it may still be busy on its worker.
std::atomic<bool> cleanup_done_flag{false};

// The already-running popup: its close box ends it like OK does.
class AlreadyRunningPopup : public QWidget {
public:
    AlreadyRunningPopup(QWidget* owner, std::function<void()> dismiss)
        : QWidget(owner, Qt::Window | Qt::WindowStaysOnTopHint), dismiss_(std::move(dismiss)) {}

protected:
    void closeEvent(QCloseEvent* event) override {
        // The close is refused and the dismissal queued for the next pass of the loop, so the
        // popup is never deleted from inside its own handler. With the popup as the timer's
        // context, the call is dropped if the popup goes first.
        event->ignore();
        QTimer::singleShot(0, this, dismiss_);
    }

private:
    std::function<void()> dismiss_;
};

// The confirmation on a window's close box; the box does nothing while the question is open.
class ExitConfirmation : public QObject {
public:
    ExitConfirmation(QWidget* root, std::function<void()> confirmed, std::string title, std::string message)
        : QObject(root), root_(root), confirmed_(std::move(confirmed)), title_(std::move(title)), message_(std::move(message)) {
        // A filter on the window sees its close before the window does, so a plain QWidget can be
        // given the question without a subclass. As a child of root, this object is destroyed
        // along with it.
        root->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == root_.data() && event->type() == QEvent::Close) {
            event->ignore();
            if (armed_) {
                // Disarmed before the question is queued, so further closes are swallowed while it
                // waits or is open. Only a No arms it again; after a Yes it stays disarmed and
                // confirmed_ cannot run twice.
                armed_ = false;
                QTimer::singleShot(0, this, [this] { ask(); });
            }
            // True ends the event here, so the window's own closeEvent does not get it.
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void ask() {
        QWidget* owner = root_.data();
        const std::string title = title_;
        const std::string message = message_;
        const bool ok = ask_native_confirmation(owner, title, message);
        if (!ok) {
            armed_ = true;
            return;
        }
        confirmed_();
    }

    QPointer<QWidget> root_;
    std::function<void()> confirmed_;
    std::string title_;
    std::string message_;
    bool armed_ = true;
};

}  // namespace

QWidget* create_already_running_popup() {
    auto* owner = new QWidget(nullptr, Qt::Window);
    owner->setObjectName("varnix_already_running_owner");
    owner->setFixedSize(1, 1);
    // The OK button and the close box share this guard through dismiss. A dismissal that comes
    // after the owner is gone finds null and does nothing.
    QPointer<QWidget> owner_guard(owner);
    auto dismiss = [owner_guard] {
        try {
            // The popup is the owner's child: both go together.
            if (owner_guard) owner_guard->deleteLater();
        } catch (const std::exception& e) {
            startup_diagnostic("debug", std::string("Unable to close the existing-instance popup: ") + e.what());
        }
    };
    auto* popup = new AlreadyRunningPopup(owner, dismiss);
    popup->setObjectName("varnix_already_running");
    popup->setWindowTitle(ALREADY_RUNNING_TITLE);
    popup->setStyleSheet("QWidget#varnix_already_running { background-color: #272A37; }");
    popup->setFixedSize(400, 200);
    auto* layout = new QVBoxLayout(popup);
    layout->setContentsMargins(10, 20, 10, 10);
    layout->setSpacing(0);
    auto* text = new QLabel(ALREADY_RUNNING_MESSAGE, popup);
    text->setObjectName("already_running_text");
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    // The popup's 400 px less its two side margins of 10 px, so the text wraps at exactly the
    // width the layout has to give.
    text->setFixedWidth(380);
    text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    text->setFont(QFont("Segoe UI", 10));
    text->setStyleSheet("color: white;");
    layout->addWidget(text);
    layout->addSpacing(10);
    // A link-looking button: it opens the instructions it names; the popup stays for OK.
    auto* link = new QPushButton("Click here for instructions", popup);
    link->setObjectName("already_running_link");
    QFont link_font("Segoe UI", 10);
    link_font.setUnderline(true);
    link->setFont(link_font);
    link->setFlat(true);
    link->setStyleSheet("QPushButton { color: cyan; background: transparent; border: none; text-align: left; }");
    link->setCursor(Qt::PointingHandCursor);
    // The popup is the context object as well as the captured pointer: the connection ends with
    // it, so the handler cannot run on a destroyed popup.
    QObject::connect(link, &QPushButton::clicked, popup, [popup] {
        MessageOptions options;
        options.parent = popup;
        show_message(ALREADY_RUNNING_INSTRUCTIONS_TITLE, ALREADY_RUNNING_INSTRUCTIONS, options);
    });
    layout->addWidget(link);
    layout->addSpacing(15);
    auto* ok = new QPushButton("OK", popup);
    ok->setObjectName("already_running_ok");
    ok->setFont(QFont("Segoe UI", 10));
    ok->setCursor(Qt::PointingHandCursor);
    ok->setStyleSheet("QPushButton { background-color: #075985; color: white; border: none; padding: 5px 20px; }");
    QObject::connect(ok, &QPushButton::clicked, popup, dismiss);
    layout->addWidget(ok, 0, Qt::AlignHCenter);
    bind_dialog_keys(popup, ok, ok);
    layout->addSpacing(10);
    popup_coordinator.prepare_popup(popup, owner, true, false, true);
    return popup;
}

std::string instance_lock_failed_message(const std::string& lock, const std::string& reason) {
    return "Varnix keeps a second Varnix from using its files with a lock file, and it could not take that lock:\n\n" +
           lock + "\n\nReason: " + reason +
           "\n\nSo that two programs never write the same files, Varnix does not start. Remove what stands at "
           "that name (Varnix makes the lock file itself), then start Varnix again.";
}

bool check_process_instances() {
    bool first = false;
    try {
        first = create_mutex();
    } catch (const InstanceLockFailed& e) {
        // The lock could not be made at all: that is not "already running" and is told as what it
        // is. The run's line on the terminal is the error's own.
        MessageOptions options;
        options.error_type = "error";
        show_message(INSTANCE_LOCK_FAILED_TITLE, instance_lock_failed_message(e.lock, e.reason), options);
        // The dialog has just told the user, so the error goes on marked as notified, and the lock
        // failure travels with it.
        throw VarnixRuntimeError(e.what(), true, e.user_error_code, std::current_exception());
    }
    if (first) return true;
    QPointer<QWidget> popup = create_already_running_popup();
    // Dismissing deletes the owner, and the popup only as its child, so the owner's end is the one
    // to wait for.
    QPointer<QWidget> owner = popup ? popup->parentWidget() : nullptr;
    wait_until_destroyed(owner);
    return false;
}

void register_exit_handler(QWidget* root, std::shared_ptr<BrowserSession> driver, const ThreadJoin& buttons_thread,
                           std::shared_ptr<std::atomic<bool>> running_flag, const std::string& confirm_title,
                           const std::string& confirm_message) {
    QPointer<QWidget> guarded(root);
    // The pointer is not kept because root owns the object. The worker gets its own copies of the
    // session, the join function and the flag, so destroying the window does not take them away
    // from it.
    new ExitConfirmation(
        root,
        [guarded, driver, buttons_thread, running_flag] {
            // The clean-up closes and sweeps browsers: on a worker, which the end of the run waits
            // for, so the window is not frozen meanwhile.
            start_background_worker([driver, buttons_thread, running_flag] { cleanup(driver, buttons_thread, running_flag); });
            if (guarded) guarded->deleteLater();
            QCoreApplication::quit();
        },
        confirm_title, confirm_message);
    // Covers a run that ends without the question being confirmed. After a confirmed exit, this
    // second call finds the flag set and returns.
    register_process_exit_handler([driver, buttons_thread, running_flag] { cleanup(driver, buttons_thread, running_flag); });
}

void cleanup(std::shared_ptr<BrowserSession> driver, const ThreadJoin& buttons_thread,
             std::shared_ptr<std::atomic<bool>> running_flag) {
    // Setting and testing are one atomic step, so if the worker and the exit handler arrive
    // together, exactly one goes on. The other returns at once and does not wait for the first to
    // finish.
    if (cleanup_done_flag.exchange(true)) return;
    try {
        // The flag goes down before the wait, so the thread can notice it within the 2 s. The
        // result of the wait is not used: the browser is closed whether or not the thread has
        // ended.
        if (running_flag) running_flag->store(false);
        if (buttons_thread) buttons_thread(std::chrono::seconds(2));
        browser_lifecycle::close_browser_session(driver.get());
        terminate_all_processes();
    } catch (const std::exception& e) {
        startup_diagnostic("error", std::string("Unexpected cleanup error: ") + e.what());
    }
}

bool cleanup_done() { return cleanup_done_flag.load(); }

void terminate_all_processes() { browser_lifecycle::terminate_varnix_browser_processes(); }

}  // namespace varnix
