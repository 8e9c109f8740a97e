// The frame of one start-up, from a plan button to the hand-over of the browser session to a
// trading window (or back to the launcher after a failure or a cancel): the setup window with its
// fade-in and progress bar, tracked UI callbacks, background tasks, cancellation and the failure
// path. The phases (startup_phases) are built on it like this:
//   - a phase runs on the UI thread: it moves `state_tracker`, writes `log_event`, calls
//     `smooth_update(percent, text)` and then continues, or schedules the next step or poll with
//     `schedule_ui(delay_ms, fn)`; a tracked callback never runs once the controller is closed or
//     its setup window is gone, so a poll stops by itself after a cancel or a failure;
//   - blocking work (the browser launch, the default state) goes to
//     `run_background_task(task, on_success)`: `task` runs on a worker, `on_success` gets the
//     result on the UI thread; a failure reaches `handle_startup_error` already normalised; after a
//     cancel a result is dropped (a BrowserSession result is closed first);
//   - a synchronous failure ends the start-up with
//     `handle_startup_error(normalize_startup_error(std::current_exception()))`;
//   - the launched session is kept with `set_driver` and handed to page reads by `require_driver`;
//   - the hand-over: `begin_handover()` closes the controller and destroys the setup window, and
//     `take_driver()` gives the session to the trading window, which owns it from then on.
//
// Lifetime: make one with `create` per plan press; only its own handlers (the setup window's close
// box, its tracked callbacks, its running workers) keep it alive, so it ends once it is closed and
// the last of them has finished. Threads: every member is for the UI thread except `schedule_ui`,
// `is_cancelled`, `raise_if_cancelled`, `require_driver`, `state_value` and the worker side of
// `run_background_task`, which any thread may call.
#pragma once

#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/background_work.hpp"
#include "app/startup_state.hpp"
#include "page/browser_session.hpp"

class QLabel;
class QObject;
class QProgressBar;
class QTimer;
class QWidget;

namespace varnix {

inline constexpr const char* SETUP_WINDOW_TITLE = "Setting Up Varnix";
inline constexpr int SETUP_WINDOW_WIDTH = 420;
inline constexpr int SETUP_WINDOW_HEIGHT = 220;
inline constexpr const char* SETUP_INITIAL_TEXT = "Please wait...\nSetting up Varnix...";
inline constexpr int SETUP_STATUS_MIN_HEIGHT = 76;
inline constexpr int SETUP_STATUS_TEXT_WIDTH = 340;
inline constexpr int SETUP_CORNER_MARGIN = 16;
inline constexpr const char* STOP_SETUP_TITLE = "Stop Varnix Setup";
inline constexpr const char* STOP_SETUP_MESSAGE = "Stop setup and return to the Varnix Launcher?";
inline constexpr const char* STARTUP_CANCELLED_MESSAGE = "Startup cancelled by user.";

// Where the frame's diagnostic lines go (levels "debug", "warning", "error"). By default debug
// lines are dropped and the others go to standard error; tests install their own sink, nullptr
// restores the default.
using StartupDiagnosticSink = std::function<void(std::string_view level, std::string_view line)>;
void set_startup_diagnostic_sink(StartupDiagnosticSink sink);
void startup_diagnostic(std::string_view level, std::string_view line);

// The application's plain style (Fusion), set once: again later it would change the palette of
// every dialog then open.
void use_plain_application_style();

// Top-left position of a window of `frame` size in the bottom-right corner of `work`, kept
// SETUP_CORNER_MARGIN pixels in from its edges (never left of or above the work area).
QPoint setup_corner_position(QSize frame, QRect work);

class StartupController : public std::enable_shared_from_this<StartupController> {
public:
    using CallbackId = std::uint64_t;

    // Builds the controller and its (still transparent) setup window owned by `master_root`, and
    // writes "startup_controller_created". `bot_type` is the plan's label: "Sova", "Kelda", "Zimra".
    static std::shared_ptr<StartupController> create(std::string bot_type, QWidget* launcher_root,
                                                     QWidget* master_root);
    ~StartupController();
    StartupController(const StartupController&) = delete;
    StartupController& operator=(const StartupController&) = delete;

    const std::string bot_type;  // as pressed
    const std::string plan;      // the plan key: bot_type in lower case
    const QPointer<QWidget> launcher_root;
    const QPointer<QWidget> master_root;
    StartupStateTracker state_tracker;
    QPointer<QWidget> download_root;  // the setup window; null once destroyed
    QPointer<QProgressBar> progress;
    QPointer<QLabel> percent_label;
    QPointer<QLabel> label_main;
    int progress_target = 0;
    bool progress_animation_scheduled = false;
    bool cleanup_started = false;
    // Start of the sign-in wait on the monotonic clock (steady_clock seconds).
    std::optional<double> login_poll_started;
    bool manual_site_access_complete = false;

    bool startup_closed() const { return startup_closed_.load(); }
    std::string_view state_value() const { return state_tracker.state_value(); }

    // One start-up event through log_startup_event (bot_type, plan, startup_state added).
    nlohmann::ordered_json log_event(std::string_view event_type, const std::optional<std::string>& phase,
                                     const nlohmann::ordered_json& data = nullptr, std::string_view level = "INFO");

    // Builds the status text, bar and percentage into the setup window (switching the
    // application's style to its plain default first).
    void _build_progress_ui();

    // Tracked UI callback: runs `callback` on the UI thread after `delay_ms` (0: the next turn of
    // the loop) unless the controller is closed or the setup window is gone by then. Nothing (and
    // no id) once closed. Any thread.
    std::optional<CallbackId> schedule_ui(int delay_ms, std::function<void()> callback);
    void cancel_scheduled_callbacks();
    // Tracked callbacks scheduled that have neither run nor been cancelled.
    std::size_t pending_callback_count() const;

    void fade_in(double alpha = 0.0);
    void smooth_update(double target, const std::optional<std::string>& text = std::nullopt);
    // The status area as tall as its text needs (76 px at least).
    void fit_status_text();
    // Once the browser is up: a setup window over the middle of the work area (where the page's
    // sign-in form is) moves to its bottom-right corner.
    void keep_clear_of_page_centre();
    void _animate_progress_step();

    bool is_cancelled() const;
    // VarnixRuntimeError "Startup cancelled by user." (user notified) when cancelled.
    void raise_if_cancelled() const;
    // The session; BrowserSessionError "Browser driver is unavailable during startup." without one.
    std::shared_ptr<BrowserSession> require_driver() const;
    void set_driver(std::shared_ptr<BrowserSession> session);
    // The session taken out of the controller (null when none).
    std::shared_ptr<BrowserSession> take_driver();
    bool has_driver() const;

    // Family errors the user can be told about pass unchanged; anything else becomes an
    // UnexpectedStartupError with the same text and the current state.
    std::exception_ptr normalize_startup_error(std::exception_ptr error) const;
    // The failure path (UI thread): "startup_failed", tracker stopped, callbacks cancelled, browser
    // closed, the coded dialog unless the user was told already, launcher back. Ignored once closed.
    void handle_startup_error(std::exception_ptr error);

    void restore_launcher(bool close_driver = true);
    void cleanup_startup_resources_async(bool force_kill = false);
    // The setup window's close box: asks, then cancels on OK.
    void cancel_setup();
    void cancel_startup();

    // The hand-over's first step: closes the controller (no tracked callback runs afterwards) and
    // destroys the setup window. False when the controller was already closed.
    bool begin_handover();

    // Destroys the setup window and the dialogs it owns (ending their loops); nothing when gone.
    void destroy_setup_window();

    // Both hand the session to a background worker (close, then the sweep) and return at once, so
    // no window waits while the browser quits.
    void close_driver_safely();
    static void close_task_result_safely(std::shared_ptr<BrowserSession> result);

    // Runs `task` on a counted background worker (background_work.hpp) and hands its result to
    // `on_success` on the UI thread. `task` returns a value (void tasks are not used).
    template <class Task, class OnSuccess>
    void run_background_task(Task task, OnSuccess on_success, bool close_result_on_cancel = true);

    // Background workers still running (for tests and shutdown checks).
    int running_workers() const { return running_workers_.load(); }

private:
    StartupController(std::string bot_type, QWidget* launcher_root, QWidget* master_root);
    void _create_setup_window();
    void _run_tracked(CallbackId id, const std::function<void()>& callback);
    void _arm_close_box(bool armed);
    void _post_failure(std::exception_ptr failure);
    void _worker_started() { ++running_workers_; }
    void _worker_finished() { --running_workers_; }

    std::atomic<bool> startup_closed_{false};
    std::atomic<int> running_workers_{0};
    mutable std::mutex driver_mutex_;
    std::shared_ptr<BrowserSession> driver_;
    mutable std::mutex after_ids_mutex_;
    std::map<CallbackId, QPointer<QTimer>> after_ids_;
    CallbackId next_callback_id_ = 1;
    // Receiver of the tracked timers and of posts from workers; lives on the UI thread.
    QObject* ui_context_ = nullptr;
    bool close_box_armed_ = true;
    // While the stop question is open, tracked callbacks that come due wait here (UI thread).
    bool stop_question_open_ = false;
    std::vector<std::function<void()>> held_callbacks_;
};

template <class Task, class OnSuccess>
void StartupController::run_background_task(Task task, OnSuccess on_success, bool close_result_on_cancel) {
    using Result = std::invoke_result_t<Task&>;
    static_assert(!std::is_void_v<Result>, "background tasks return their result");
    struct Job {
        Task task;
        OnSuccess on_success;
    };
    auto self = shared_from_this();
    auto job = std::make_shared<Job>(Job{std::move(task), std::move(on_success)});
    _worker_started();
    try {
        start_background_worker([self, job, close_result_on_cancel] {
            struct Finished {
                StartupController* controller;
                ~Finished() { controller->_worker_finished(); }
            } finished{self.get()};
            std::optional<Result> result;
            try {
                self->raise_if_cancelled();
                result.emplace(job->task());
            } catch (...) {
                if (!self->is_cancelled()) {
                    self->_post_failure(std::current_exception());
                }
                return;
            }
            if (self->is_cancelled()) {
                if constexpr (std::is_convertible_v<Result, std::shared_ptr<BrowserSession>>) {
                    if (close_result_on_cancel) {
                        close_task_result_safely(std::move(*result));
                    }
                }
                return;
            }
            auto value = std::make_shared<Result>(std::move(*result));
            self->schedule_ui(0, [job, value]() mutable { job->on_success(std::move(*value)); });
        });
    } catch (...) {
        _worker_finished();
        throw;
    }
}

}  // namespace varnix
