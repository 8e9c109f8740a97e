/*
 * Runs a start-up behind a small setup window: it animates the progress, runs the steps as
 * cancellable timers on the UI thread, and ends by error, by the user's stop or by handover. Steps
 * enter through schedule_ui, from the UI thread or a worker, and pass _run_tracked, which drops
 * them once the start-up is closed and holds them while the stop question is open. Both ways of
 * closing set startup_closed_ before they cancel callbacks and destroy the window. The browser
 * session sits behind its own mutex and is taken out before it is closed.
 */
#include "app/startup_controller.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QLabel>
#include <QMetaObject>
#include <QProgressBar>
#include <QScreen>
#include <QSizePolicy>
#include <QStyle>
#include <QStyleFactory>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <vector>

#include "browser/browserlife/browser_lifecycle.hpp"
#include "foundation/app_errors.hpp"
#include "foundation/operational_logger.hpp"
#include "foundation/ui/message_dialogs.hpp"
#include "foundation/ui/window_utils.hpp"
#include "app/instructions_gate.hpp"
#include "platform/environment.hpp"
#include "platform/environment_edit.hpp"
#include "platform/runtime_info.hpp"

namespace varnix {

namespace {

// A function-local static is built at its first use, so a diagnostic sent while other globals are
// still being initialised finds a ready mutex. The sink below is kept the same way.
std::mutex& sink_mutex() {
    static std::mutex mutex;
    return mutex;
}

StartupDiagnosticSink& sink() {
    static StartupDiagnosticSink installed;
    return installed;
}

std::string lower(std::string text) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
    // plain char can hold for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Rethrows the error because an exception_ptr does not show its type otherwise. A type not caught
// by name counts as not notified, so handle_startup_error shows a dialog for it.
bool error_user_notified(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const VarnixtartupError& e) {
        return e.user_notified;
    } catch (const VarnixRuntimeError& e) {
        return e.user_notified;
    } catch (...) {
        return false;
    }
}

// The setup window: its close box goes to the controller instead of closing it.
class SetupWindow : public QWidget {
public:
    SetupWindow(QWidget* owner, std::function<void()> on_close)
        : QWidget(owner, Qt::Window | Qt::WindowStaysOnTopHint), on_close_(std::move(on_close)) {}

protected:
    void closeEvent(QCloseEvent* event) override {
        // The window stays open whatever the handler decides later, since the stop question can
        // still be answered No.
        event->ignore();
        if (on_close_) {
            // Later: the handler may destroy this window.
            QTimer::singleShot(0, this, [this] {
                if (on_close_) on_close_();
            });
        }
    }

private:
    std::function<void()> on_close_;
};

}  // namespace

void use_plain_application_style() {
    // With Fusion already in place nothing is set again, so the repeated call from
    // _build_progress_ui changes nothing.
    if (QApplication::style() != nullptr && QApplication::style()->name().compare("fusion", Qt::CaseInsensitive) == 0) {
        return;
    }
    if (QStyle* style = QStyleFactory::create("Fusion")) {
        // The application takes ownership of the style, so it is not deleted here. If Fusion
        // cannot be created, the current style stays.
        QApplication::setStyle(style);
    }
}

QPoint setup_corner_position(QSize frame, QRect work) {
    // QRect::right() is left + width - 1, hence the + 1: a work area from 0, 1920 px wide, has
    // right() 1919, and a frame 400 px wide goes to 1520 less the margin. The std::max keeps the
    // frame's top left corner inside the work area when the frame is larger than it.
    return {std::max(work.left(), work.right() + 1 - SETUP_CORNER_MARGIN - frame.width()),
            std::max(work.top(), work.bottom() + 1 - SETUP_CORNER_MARGIN - frame.height())};
}

void set_startup_diagnostic_sink(StartupDiagnosticSink installed) {
    std::lock_guard lock(sink_mutex());
    sink() = std::move(installed);
}

void startup_diagnostic(std::string_view level, std::string_view line) {
    // Held while the sink runs, so lines from several threads reach it one at a time. A sink must
    // not call startup_diagnostic itself, because this mutex is not recursive.
    std::lock_guard lock(sink_mutex());
    if (sink()) {
        sink()(level, line);
        return;
    }
    if (level != "debug") {
        std::cerr << "varnix startup " << level << ": " << line << '\n';
    }
}

std::shared_ptr<StartupController> StartupController::create(std::string bot_type, QWidget* launcher_root,
                                                             QWidget* master_root) {
    std::shared_ptr<StartupController> controller(
        new StartupController(std::move(bot_type), launcher_root, master_root));
    // The window is built here and not in the constructor because its close handler needs
    // shared_from_this(), which works only once a shared_ptr owns the controller.
    controller->_create_setup_window();
    controller->log_event("startup_controller_created", "launcher");
    return controller;
}

// plan reads the member bot_type, as the parameter has been moved from by then; members are
// initialised in class order, so bot_type has to be declared before plan. The ui_context_ object
// belongs to the thread that creates it, so the controller must be created on the UI thread.
StartupController::StartupController(std::string bot_type_, QWidget* launcher_root_, QWidget* master_root_)
    : bot_type(std::move(bot_type_)),
      plan(lower(bot_type)),
      launcher_root(launcher_root_),
      master_root(master_root_),
      ui_context_(new QObject) {}

StartupController::~StartupController() {
    // The last owner can be a worker thread: the context then ends on the UI thread's loop.
    if (QThread::currentThread() == ui_context_->thread()) {
        delete ui_context_;
    } else {
        ui_context_->deleteLater();
    }
}

nlohmann::ordered_json StartupController::log_event(std::string_view event_type,
                                                    const std::optional<std::string>& phase,
                                                    const nlohmann::ordered_json& data, std::string_view level) {
    // The state is read at the moment of the call, so an event has to be logged before the
    // transition it reports on, as handle_startup_error and cancel_startup do.
    StartupLogFields fields{bot_type, plan, std::string(state_value())};
    return log_startup_event(fields, event_type, phase, data, level);
}

void StartupController::_create_setup_window() {
    // The close box keeps the controller alive as long as the window exists.
    auto* window = new SetupWindow(master_root.data(), [self = shared_from_this()] { self->cancel_setup(); });
    window->setObjectName("varnix_setup_window");
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    set_varnix_window_icon(window);
    window->setWindowTitle(SETUP_WINDOW_TITLE);
    window->setStyleSheet("background-color: #272A37;");
    window->setFixedSize(SETUP_WINDOW_WIDTH, SETUP_WINDOW_HEIGHT);
    // Shown fully transparent: the window exists and can own dialogs, but it is not seen until
    // fade_in raises the opacity.
    window->setWindowOpacity(0.0);
    download_root = window;
    center_window(window, SETUP_WINDOW_WIDTH, SETUP_WINDOW_HEIGHT);
    window->show();
}

// Fills the window made by _create_setup_window. Without a window it returns early and the label,
// bar and percent pointers stay null, which the update methods check for.
void StartupController::_build_progress_ui() {
    QWidget* window = download_root.data();
    if (window == nullptr) return;
    // The bar's colours are a style sheet; the plain style keeps every platform's look alike. The
    // run sets it at its start already, so the dialogs keep one palette throughout.
    use_plain_application_style();
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(30, 22, 30, 10);
    layout->setSpacing(0);

    auto* status = new QWidget(window);
    status->setObjectName("setup_status_area");
    status->setStyleSheet("background-color: #272A37;");
    // At least 76 px; taller when the text needs it, so no line of a longer message is cut.
    status->setMinimumHeight(SETUP_STATUS_MIN_HEIGHT);
    auto* status_layout = new QVBoxLayout(status);
    status_layout->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(SETUP_INITIAL_TEXT, status);
    label->setObjectName("setup_status_label");
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    // Wrapped at its full 340 px, so a longer message takes as few lines as it can.
    label->setFixedWidth(SETUP_STATUS_TEXT_WIDTH);
    label->setFont(QFont("Segoe UI", 11));
    label->setStyleSheet("color: white; background-color: #272A37;");
    status_layout->addWidget(label, 1, Qt::AlignHCenter);
    layout->addWidget(status);
    layout->addSpacing(10);

    auto* bar = new QProgressBar(window);
    bar->setObjectName("setup_progress");
    bar->setRange(0, 100);
    bar->setValue(0);
    bar->setTextVisible(false);
    bar->setFixedSize(300, 10);
    bar->setStyleSheet(
        "QProgressBar { background-color: #3a3f51; border: none; }"
        "QProgressBar::chunk { background-color: #3099f5; }");
    layout->addWidget(bar, 0, Qt::AlignHCenter);
    layout->addSpacing(6);

    auto* percent = new QLabel("0%", window);
    percent->setObjectName("setup_percent");
    percent->setFont(QFont("Segoe UI", 9));
    percent->setStyleSheet("color: white; background-color: #272A37;");
    percent->setAlignment(Qt::AlignCenter);
    layout->addWidget(percent, 0, Qt::AlignHCenter);
    layout->addStretch(1);

    label_main = label;
    progress = bar;
    percent_label = percent;
    fit_status_text();
}

void StartupController::fit_status_text() {
    if (label_main.isNull()) return;
    if (QWidget* area = label_main->parentWidget()) {
        // The height is worked out for the wrapped text at the label's fixed width: a text that
        // needs 95 px raises the area to 95, one that needs 40 leaves it at the minimum of 76.
        // Each new text sets it afresh, so a shorter one lowers it again.
        area->setMinimumHeight(std::max(SETUP_STATUS_MIN_HEIGHT, label_main->heightForWidth(SETUP_STATUS_TEXT_WIDTH)));
    }
}

// Runs the callback on the UI thread after the delay and returns an id, or nothing when the
// start-up is closed or, on the UI thread, the window is gone. A returned id does not promise a
// run: the callback can still be cancelled, dropped or held.
std::optional<StartupController::CallbackId> StartupController::schedule_ui(int delay_ms,
                                                                            std::function<void()> callback) {
    if (startup_closed()) return std::nullopt;
    const bool on_ui_thread = QThread::currentThread() == ui_context_->thread();
    // The window pointer is read only on the UI thread, where the window is destroyed. For a
    // worker's request the same check comes later, in _run_tracked.
    if (on_ui_thread && download_root.isNull()) return std::nullopt;
    CallbackId id = 0;
    {
        std::lock_guard lock(after_ids_mutex_);
        id = next_callback_id_++;
        // Entered without a timer before arming, so a cancel that comes between a worker's request
        // and the UI thread's turn removes the id, and arm then finds nothing to do.
        after_ids_.emplace(id, QPointer<QTimer>());
    }
    auto self = shared_from_this();
    auto arm = [self, id, delay_ms, callback = std::move(callback)]() mutable {
        std::lock_guard lock(self->after_ids_mutex_);
        const auto found = self->after_ids_.find(id);
        if (found == self->after_ids_.end()) return;  // cancelled before it was armed
        // No parent: a timer holds the controller, so it must never die with one of its objects.
        auto* timer = new QTimer;
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, timer, [self, id, timer, callback = std::move(callback)] {
            // Deleted later and not at once, because this lambda belongs to the connection of the
            // very timer that is calling it.
            timer->deleteLater();
            self->_run_tracked(id, callback);
        });
        found->second = timer;
        // A negative delay counts as zero.
        timer->start(std::max(0, delay_ms));
    };
    if (on_ui_thread) {
        arm();
    } else {
        // A QTimer lives on the thread that creates it and needs that thread's event loop, so a
        // worker sends the arming over to the UI thread.
        QMetaObject::invokeMethod(ui_context_, std::move(arm), Qt::QueuedConnection);
    }
    return id;
}

void StartupController::_run_tracked(CallbackId id, const std::function<void()>& callback) {
    {
        // The lock covers only the removal of the id. The callback runs without it, because it may
        // call schedule_ui, which takes the same mutex.
        std::lock_guard lock(after_ids_mutex_);
        if (after_ids_.erase(id) == 0) return;  // cancelled meanwhile
    }
    if (startup_closed() || download_root.isNull()) return;
    // The stop question is open: the start-up goes no further until it is answered.
    if (stop_question_open_) {
        // A held callback has left after_ids_, so it is no longer counted as pending and
        // cancel_scheduled_callbacks does not reach it. cancel_setup schedules it again or drops
        // it.
        held_callbacks_.push_back(callback);
        return;
    }
    callback();
}

void StartupController::cancel_scheduled_callbacks() {
    // The timers are stopped from a copy, outside the lock. Emptying the map also cancels requests
    // that have no timer yet, since arm looks for its id there. To be called on the UI thread, as
    // a QTimer can be stopped only from its own.
    std::vector<std::pair<CallbackId, QPointer<QTimer>>> snapshot;
    {
        std::lock_guard lock(after_ids_mutex_);
        snapshot.assign(after_ids_.begin(), after_ids_.end());
        after_ids_.clear();
    }
    for (auto& [id, timer] : snapshot) {
        try {
            if (!timer.isNull()) {
                timer->stop();
                // Deleting the timer drops the callback and what it holds.
                timer->deleteLater();
            }
        } catch (const std::exception& e) {
            startup_diagnostic("debug",
                               "Unable to cancel startup callback " + std::to_string(id) + ": " + e.what());
        }
    }
}

std::size_t StartupController::pending_callback_count() const {
    std::lock_guard lock(after_ids_mutex_);
    return after_ids_.size();
}

void StartupController::fade_in(double alpha) {
    if (startup_closed() || download_root.isNull()) return;
    const double next = alpha + 0.05;
    // Adding 0.05 repeatedly need not give exactly 1.0 in binary, so the tolerance ends the fade
    // at the twentieth step. From 0.0 that is 19 waits of 30 ms, about 570 ms.
    if (next >= 1.0 - 1e-9) {
        download_root->setWindowOpacity(1.0);
        return;
    }
    download_root->setWindowOpacity(next);
    // Capturing this is enough: the timer made by schedule_ui holds a shared_ptr to the controller
    // while the callback waits and runs.
    schedule_ui(30, [this, next] { fade_in(next); });
}

void StartupController::keep_clear_of_page_centre() {
    QWidget* window = download_root.data();
    if (window == nullptr) return;
    QScreen* screen = window->screen() != nullptr ? window->screen() : QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    const QRect work = screen->availableGeometry();
    const QRect frame = window->frameGeometry();
    // The browser starts maximized: the middle of its page is the middle of the work area.
    if (!frame.contains(work.center())) return;
    window->move(setup_corner_position(frame.size(), work));
}

void StartupController::smooth_update(double target, const std::optional<std::string>& text) {
    if (startup_closed() || download_root.isNull()) return;
    // NaN and infinity become 0 first, since std::clamp lets NaN through and its cast to int is
    // undefined. Other values are cut to whole numbers and then limited: 45.9 gives 45, 130 gives
    // 100, -3 gives 0.
    const double whole = std::isfinite(target) ? std::trunc(target) : 0.0;
    progress_target = static_cast<int>(std::clamp(whole, 0.0, 100.0));
    if (text && !text->empty() && !label_main.isNull()) {
        label_main->setText(QString::fromStdString(*text));
        fit_status_text();
    }
    // One chain of steps runs at a time. A call during a running chain only moves progress_target,
    // and the next step heads for the new value. If nothing could be scheduled, the flag goes down
    // again so that it does not block a later call.
    if (!progress_animation_scheduled) {
        progress_animation_scheduled = true;
        if (!schedule_ui(0, [this] { _animate_progress_step(); })) {
            progress_animation_scheduled = false;
        }
    }
}

void StartupController::_animate_progress_step() {
    if (startup_closed() || download_root.isNull() || progress.isNull() || percent_label.isNull()) {
        progress_animation_scheduled = false;
        return;
    }
    const int current = progress->value();
    if (current == progress_target) {
        progress_animation_scheduled = false;
        return;
    }
    // Moves by at most 2 in either direction and never past the target: from 0 to 45 it shows 2, 4
    // and so on to 44, then 45, which is 23 steps at 15 ms intervals. One further call finds the
    // target reached and ends the chain.
    const int next = current < progress_target ? std::min(current + 2, progress_target)
                                               : std::max(current - 2, progress_target);
    progress->setValue(next);
    percent_label->setText(QString::number(next) + "%");
    if (!schedule_ui(15, [this] { _animate_progress_step(); })) {
        progress_animation_scheduled = false;
    }
}

bool StartupController::is_cancelled() const {
    // The variable, set by cancel_startup, holds for the whole process and outlasts this
    // controller. The closed flag is also set by begin_handover, so this answers true after a
    // handover as well.
    return startup_closed() || environment_variable(STARTUP_CANCELLED_VARIABLE) == "1";
}

void StartupController::raise_if_cancelled() const {
    if (is_cancelled()) {
        // Marked as already notified, so a stop the user asked for does not bring up an error
        // dialog.
        throw VarnixRuntimeError(STARTUP_CANCELLED_MESSAGE, true);
    }
}

std::shared_ptr<BrowserSession> StartupController::require_driver() const {
    std::lock_guard lock(driver_mutex_);
    if (!driver_) {
        throw BrowserSessionError("Browser driver is unavailable during startup.", std::string(state_value()));
    }
    // The caller gets its own shared_ptr, so the session object stays alive even if take_driver
    // empties the slot meanwhile.
    return driver_;
}

void StartupController::set_driver(std::shared_ptr<BrowserSession> session) {
    std::lock_guard lock(driver_mutex_);
    driver_ = std::move(session);
}

std::shared_ptr<BrowserSession> StartupController::take_driver() {
    std::lock_guard lock(driver_mutex_);
    // Reading and emptying happen under one lock, so of two callers that want to close the
    // session, one gets it and the other gets null.
    return std::exchange(driver_, nullptr);
}

bool StartupController::has_driver() const {
    std::lock_guard lock(driver_mutex_);
    return driver_ != nullptr;
}

// An error of a type caught by name goes back as the same pointer, so its type and details are
// kept. Anything else is wrapped in an UnexpectedStartupError with the current state and the first
// error as its cause.
std::exception_ptr StartupController::normalize_startup_error(std::exception_ptr error) const {
    try {
        std::rethrow_exception(error);
    } catch (const BrowserCompatibilityError&) {
        return error;
    } catch (const BrowserAutomationError&) {
        return error;
    } catch (const BrowserSessionError&) {
        return error;
    } catch (const AuthenticationTimeoutError&) {
        return error;
    } catch (const VarnixRuntimeError&) {
        return error;
    } catch (...) {
    }
    return std::make_exception_ptr(
        with_cause(UnexpectedStartupError(exception_text(error), std::string(state_value()), false), error));
}

void StartupController::handle_startup_error(std::exception_ptr error) {
    if (startup_closed()) return;
    auto keep = shared_from_this();  // the dialog's loop may drop every other owner
    // Copied before the move to STOPPED, because the log, the diagnostic and the dialog all name
    // the state in which the start-up failed.
    const std::string failing_state(state_value());
    nlohmann::ordered_json data;
    data["error_type"] = exception_type_name(error);
    data["error"] = exception_text(error);
    log_event("startup_failed", failing_state, data, "ERROR");
    const bool notified = error_user_notified(error);
    if (!notified) {
        startup_diagnostic("error", "Startup failure at state=" + failing_state + ": " + exception_text(error));
    }
    state_tracker.transition_to(AppState::STOPPED);
    // Done before the dialog opens, since its event loop would let the remaining timers fire and
    // carry a failed start-up further.
    cancel_scheduled_callbacks();
    close_driver_safely();
    if (!notified) {
        UserErrorOptions options;
        // The setup window is the dialog's parent, so it has to last until the dialog is answered;
        // restore_launcher destroys it only after that.
        options.parent = download_root.data();
        options.phase = failing_state;
        show_user_error(error, options);
    }
    restore_launcher();
}

void StartupController::restore_launcher(bool close_driver) {
    if (startup_closed()) return;
    nlohmann::ordered_json data;
    data["close_driver"] = close_driver;
    log_event("startup_launcher_restored", std::string(state_value()), data);
    // Set before the cancelling: from here schedule_ui refuses new callbacks and _run_tracked
    // drops any that still come through. It also makes a second call return at the top.
    startup_closed_.store(true);
    cancel_scheduled_callbacks();
    if (close_driver) {
        close_driver_safely();
    }
    destroy_setup_window();
    if (QWidget* launcher = launcher_root.data()) {
        launcher->show();
        launcher->raise();
        launcher->activateWindow();
        launcher->setFocus();
    }
}

void StartupController::cleanup_startup_resources_async(bool force_kill) {
    if (cleanup_started) return;
    cleanup_started = true;
    log_event("startup_cleanup_started", std::string(state_value()));
    // The sweep first, then the close, both on a worker: the launcher is back already.
    browser_lifecycle::close_browser_session_in_background(take_driver(), 0, browser_lifecycle::BrowserSweep::before_close,
                                                           force_kill);
}

void StartupController::cancel_setup() {
    if (!close_box_armed_) return;
    auto keep = shared_from_this();
    // Disarmed before the question opens, because the question's loop could deliver another click
    // on the close box and ask twice.
    _arm_close_box(false);
    QWidget* owner = download_root.data();
    stop_question_open_ = true;
    const bool ok = ask_native_confirmation(owner, STOP_SETUP_TITLE, STOP_SETUP_MESSAGE);
    stop_question_open_ = false;
    std::vector<std::function<void()>> held = std::move(held_callbacks_);
    // A moved-from vector is valid but its content is unspecified, so it is emptied explicitly.
    // After a Yes, the callbacks in the local list are dropped with it.
    held_callbacks_.clear();
    if (!ok) {
        // The start-up may have been closed while the question was open, and then there is nothing
        // left to go on with.
        if (!startup_closed() && !download_root.isNull()) {
            _arm_close_box(true);
            // No: the road goes on where it was held, in the order it arrived.
            for (auto& callback : held) schedule_ui(0, std::move(callback));
        }
        return;
    }
    cancel_startup();
}

void StartupController::_arm_close_box(bool armed) { close_box_armed_ = armed; }

void StartupController::cancel_startup() {
    if (startup_closed()) return;
    auto keep = shared_from_this();
    set_environment_variable(STARTUP_CANCELLED_VARIABLE, "1");
    log_event("startup_cancelled", std::string(state_value()));
    state_tracker.transition_to(AppState::STOPPED);
    // False leaves the session in its slot, because the next call takes it from there and closes
    // it with force_kill.
    restore_launcher(false);
    cleanup_startup_resources_async(true);
}

// Closes the start-up without showing the launcher or touching the session, which stays in its
// slot. False means it was already closed, for example by a stop, so the caller must not go on
// with the handover.
bool StartupController::begin_handover() {
    if (startup_closed()) return false;
    startup_closed_.store(true);
    cancel_scheduled_callbacks();
    destroy_setup_window();
    return true;
}

void StartupController::destroy_setup_window() {
    QWidget* window = download_root.data();
    if (window == nullptr) return;
    // Cleared before any dialog is ended, so code that runs as a result finds no window, and a
    // nested call returns at once.
    download_root.clear();
    // A dialog the window owns may be running its own loop (the instructions, a coded error):
    // end it first. The window itself goes once the current event is done, since this can run
    // from inside one of its own handlers.
    for (QWidget* child : window->findChildren<QWidget*>()) {
        // findChildren goes through all levels and also returns the labels and the bar; only
        // children that are windows of their own need ending.
        if (!child->isWindow()) continue;
        if (auto* dialog = qobject_cast<QDialog*>(child)) {
            dialog->reject();
        } else {
            child->close();
        }
        child->hide();
    }
    window->hide();
    // Deleting the window also releases the shared_ptr to the controller that its close handler
    // holds.
    window->deleteLater();
}

void StartupController::close_driver_safely() { close_task_result_safely(take_driver()); }

// Takes the session as an argument and not from driver_, so one that was never stored with
// set_driver can be closed the same way.
void StartupController::close_task_result_safely(std::shared_ptr<BrowserSession> result) {
    browser_lifecycle::close_browser_session_in_background(std::move(result), 0,
                                                           browser_lifecycle::BrowserSweep::after_close);
}

void StartupController::_post_failure(std::exception_ptr failure) {
    // Normalised on the calling thread, so a wrapped error carries the state at this moment and
    // not the one reached by the time the UI thread handles it.
    auto normalized = normalize_startup_error(std::move(failure));
    schedule_ui(0, [this, normalized] { handle_startup_error(normalized); });
}

}  // namespace varnix
