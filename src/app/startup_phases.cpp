/*
 * Runs one start-up as a chain of short steps on the UI thread, where a step moves the state
 * tracker and then passes control on through a direct call, a timer or a background task. Slow
 * browser work goes to a worker, and its result returns to a handler that polls again, goes on or
 * fails. The controller carries what the steps share: the browser session, the wait's start time
 * and the cancel state. Dialogs, browser launch and window building come from a lock-guarded set
 * of replaceable services. Exceptions end in one failure path, except in the last phase, which
 * cleans up for itself.
 */
#include "app/startup_phases.hpp"

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <mutex>

#include "browser/browserlife/browser_lifecycle.hpp"
#include "app/instructions_gate.hpp"
#include "app/module_functions_startup.hpp"
#include "app/startup_prompts.hpp"
#include "foundation/app_errors.hpp"
#include "foundation/target_site.hpp"
#include "foundation/time_text.hpp"
#include "foundation/ui/message_dialogs.hpp"
#include "foundation/ui/window_utils.hpp"
#include "page/navigation.hpp"
#include "page/session.hpp"
#include "platform/environment_edit.hpp"
#include "platform/runtime_info.hpp"

namespace varnix {

namespace {

// A function-local static is built on first use, and C++ makes that first use thread-safe, so the
// lock is ready however early another file asks for it.
std::mutex& services_lock() {
    static std::mutex lock;
    return lock;
}

// Hands out a bare reference, so callers must hold services_lock() while they touch it. It starts
// from the defaults, so a partial configuration still has something to fall back on.
StartupServices& services() {
    static StartupServices current = default_startup_services();
    return current;
}

// Keeps the controller alive for as long as a scheduled step may still run.
std::shared_ptr<StartupController> keep(StartupController& controller) { return controller.shared_from_this(); }

// Normalizes first, so the controller's handler receives one form of error whatever a phase threw.
// Phases call it from their catch blocks with the current exception.
void fail(StartupController& controller, std::exception_ptr failure) {
    controller.handle_startup_error(controller.normalize_startup_error(std::move(failure)));
}

// Returns an owned string, so the text can travel to a worker or outlive the next state change.
std::string state_text(const StartupController& controller) { return std::string(controller.state_value()); }

// What one sign-in poll saw.
enum class LoginPoll { other_host, login_page, signed_in };

// Runs on a worker, which is why the state arrives as text taken beforehand on the UI thread. Both
// browser error types leave as one BrowserSessionError naming that state, with the original
// attached as its cause; other exceptions pass through unchanged.
bool read_login_page_state(BrowserSession& session, const std::string& state) {
    try {
        return is_login_page(session);
    } catch (const BrowserAutomationError&) {
        throw with_cause(BrowserSessionError("Failed to read current login page state from browser session.", state),
                         std::current_exception());
    } catch (const BrowserSessionError&) {
        throw with_cause(BrowserSessionError("Failed to read current login page state from browser session.", state),
                         std::current_exception());
    }
}

// Only the URL read is rewrapped with the auth_check phase; an error from the login page test
// leaves as it was thrown.
LoginPoll read_login_poll(BrowserSession& session) {
    std::string url;
    try {
        url = current_url(session);
    } catch (const BrowserAutomationError&) {
        throw with_cause(BrowserSessionError("Failed to read browser URL while waiting for login.", "auth_check"),
                         std::current_exception());
    } catch (const BrowserSessionError&) {
        throw with_cause(BrowserSessionError("Failed to read browser URL while waiting for login.", "auth_check"),
                         std::current_exception());
    }
    // The host test must come first. A sign-in that passes through another host may show no login
    // page there, and without this line that would count as signed in.
    if (!is_varnix_url(url)) return LoginPoll::other_host;
    if (is_login_page(session)) return LoginPoll::login_page;
    return LoginPoll::signed_in;
}

// Declared here because the public phases below use them as completion handlers before their
// definitions. Both unnamed namespace blocks are the same namespace within this file.
void on_manual_site_access_checked(StartupController& c, bool ready);
void on_login_page_read(StartupController& c, bool login_page);
void on_login_poll(StartupController& c, LoginPoll seen);

}  // namespace

// build_trading_gui stays empty here, and launch_trading_gui turns an empty one into a start-up
// error.
StartupServices default_startup_services() {
    StartupServices s;
    // The probes run on a worker while the UI keeps turning: the setup window's close box answers.
    s.check_internet_connection = [](QWidget* parent) { return check_internet_connection_keeping_ui_responsive(parent); };
    s.check_instruction_config_and_run_gui = [](QWidget* parent, std::function<void()> on_cancel) {
        module_functions::check_instruction_config_and_run_gui(parent, on_cancel);
    };
    s.launch_browser_session = []() -> std::shared_ptr<BrowserSession> { return browser_lifecycle::launch_browser_session(); };
    s.signin_varnix_prompt = [](std::shared_ptr<BrowserSession> session, const std::string& plan, QWidget* parent) {
        signin_varnix_prompt(std::move(session), plan, parent);
    };
    return s;
}

// Merges member by member. Passing a struct with only build_trading_gui set replaces that one
// function and leaves the other four as they were.
void configure_startup_services(StartupServices given) {
    std::lock_guard guard(services_lock());
    auto& s = services();
    if (given.check_internet_connection) s.check_internet_connection = std::move(given.check_internet_connection);
    if (given.check_instruction_config_and_run_gui)
        s.check_instruction_config_and_run_gui = std::move(given.check_instruction_config_and_run_gui);
    if (given.launch_browser_session) s.launch_browser_session = std::move(given.launch_browser_session);
    if (given.signin_varnix_prompt) s.signin_varnix_prompt = std::move(given.signin_varnix_prompt);
    if (given.build_trading_gui) s.build_trading_gui = std::move(given.build_trading_gui);
}

// The lock covers only the copying. Phases then call the copied functions without it, so a dialog
// that stays open for minutes does not block another reader of the services.
StartupServices startup_services() {
    std::lock_guard guard(services_lock());
    return services();
}

bool is_varnix_url(std::string_view url) { return is_target_site_url(url); }

// Runs on a worker during the site access wait. False means "ask again later", not failure, and a
// login page counts as not ready, so that wait lasts until the user is past it.
bool is_manual_site_access_ready(BrowserSession& session) {
    if (!is_varnix_url(current_url(session))) return false;
    if (!is_ready(session)) return false;
    return !is_login_page(session);
}

void start(StartupController& c) {
    // Clears the cancel marker that an earlier start-up may have left in the environment, before
    // this run does anything else.
    remove_environment_variable(STARTUP_CANCELLED_VARIABLE);
    // BOT_PLAN is set once, by the plan button that built this controller.
    c.log_event("startup_started", "startup");
    if (c.launcher_root) c.launcher_root->hide();
    c._build_progress_ui();
    c.fade_in(0.0);
    run_startup_sequence(c);
}

void run_startup_sequence(StartupController& c) {
    // The services called below may handle UI events while their dialogs are open, so a cancel can
    // close the controller in the middle of this function. The local reference keeps `c` valid
    // until it returns.
    auto self = keep(c);
    try {
        c.state_tracker.transition_to(AppState::NETWORK_CHECK);
        c.log_event("startup_stage_started", "network_check");
        c.smooth_update(15, "Checking internet connection...");
        const bool online = startup_services().check_internet_connection(c.download_root);
        // A cancel while a connectivity dialog was open has closed the controller already.
        if (c.is_cancelled()) return;
        // Being offline becomes an exception so that it takes the same failure path as other
        // errors. The cancel test stands before it, so a user who cancelled is not also told that
        // the connection failed.
        if (!online) throw VarnixRuntimeError("Internet connection unavailable.", true);

        c.state_tracker.transition_to(AppState::CONFIG_LOADING);
        c.log_event("startup_stage_started", "config_loading");
        c.smooth_update(25, "Loading configuration...");
        // The cancel callback holds only a weak reference: a gate that keeps it does not prolong
        // the controller's life, and a call after the controller is gone does nothing.
        std::weak_ptr<StartupController> weak = self;
        startup_services().check_instruction_config_and_run_gui(c.download_root, [weak] {
            if (auto controller = weak.lock()) controller->cancel_startup();
        });
        if (c.is_cancelled()) return;
        begin_browser_launch(c);
    } catch (...) {
        fail(c, std::current_exception());
    }
}

// Has no catch of its own; what it throws is handled by run_startup_sequence, its caller.
void begin_browser_launch(StartupController& c) {
    auto self = keep(c);
    c.state_tracker.transition_to(AppState::BROWSER_LAUNCH);
    c.log_event("startup_stage_started", "browser_launch");
    c.smooth_update(35, "Launching browser...");
    // The browser comes up maximized with its sign-in fields in the middle: out of their way first.
    c.keep_clear_of_page_centre();
    // The function is copied on the UI thread, so the worker runs the launcher that was configured
    // at this moment.
    auto launch = startup_services().launch_browser_session;
    c.run_background_task([launch]() -> std::shared_ptr<BrowserSession> { return launch(); },
                          [self](std::shared_ptr<BrowserSession> session) { on_driver_ready(*self, std::move(session)); });
}

void on_driver_ready(StartupController& c, std::shared_ptr<BrowserSession> session) {
    if (c.is_cancelled()) {
        // A cancel during the launch cannot stop a browser that has already come up. It has not
        // reached the controller yet, so it must be closed here or it would stay open with no
        // owner.
        StartupController::close_task_result_safely(std::move(session));
        return;
    }
    try {
        // From here the controller holds the session, and later phases get it through
        // require_driver until launch_trading_gui takes it away.
        c.set_driver(std::move(session));
        c.state_tracker.transition_to(AppState::BROWSER_READY);
        c.log_event("startup_stage_completed", "browser_ready", {{"browser_session_ready", true}});
        c.smooth_update(45, "Connecting to Varnix...");
        c.keep_clear_of_page_centre();
        begin_manual_site_access(c);
    } catch (...) {
        fail(c, std::current_exception());
    }
}

void begin_manual_site_access(StartupController& c) {
    if (c.is_cancelled()) return;
    auto self = keep(c);
    // Reset before the first poll, because the poll and its handler both return at once while this
    // flag is set.
    c.manual_site_access_complete = false;
    c.state_tracker.transition_to(AppState::WAITING_FOR_USER_SITE_ACCESS);
    c.log_event("manual_site_access_wait_started", "waiting_for_user_site_access");
    c.smooth_update(45, "Waiting for site access...\nComplete any required access or sign-in in the browser.");
    // A zero delay posts the first poll to the event loop instead of running it inside this call,
    // so the current handler finishes first.
    c.schedule_ui(0, [self] { poll_for_manual_site_access(*self); });
}

// The polls read the page on a background worker and go on when the answer is back on the UI
// thread: a slow or hung page never holds the UI thread, and a result that comes back after a
// cancel is dropped with the rest of the controller's posts.
void poll_for_manual_site_access(StartupController& c) {
    if (c.is_cancelled() || c.manual_site_access_complete) return;
    auto self = keep(c);
    try {
        // The worker captures its own shared pointer, so the session object outlives a cancel that
        // drops the controller's reference during the read.
        auto session = c.require_driver();
        c.run_background_task([session] { return is_manual_site_access_ready(*session); },
                              [self](bool ready) { on_manual_site_access_checked(*self, ready); });
    } catch (...) {
        // Every failure ends the wait visibly: one that left the poll unanswered would leave the
        // start-up waiting with no further poll and nothing on screen saying why.
        fail(c, std::current_exception());
    }
}

namespace {

void on_manual_site_access_checked(StartupController& c, bool ready) {
    if (c.is_cancelled() || c.manual_site_access_complete) return;
    auto self = keep(c);
    try {
        if (!ready) {
            // The next poll is scheduled only after the last answer arrived, so reads do not
            // overlap. The delay adds to the read time: a 400 ms read gives about 1.4 seconds from
            // one poll to the next.
            c.schedule_ui(MANUAL_SITE_ACCESS_POLL_MS, [self] { poll_for_manual_site_access(*self); });
            return;
        }
        // Set before moving on, so a poll or answer still queued returns early instead of starting
        // the login phase a second time.
        c.manual_site_access_complete = true;
        c.state_tracker.transition_to(AppState::PLATFORM_CONNECT);
        c.log_event("manual_site_access_ready", "platform_connect");
        c.smooth_update(55, "Varnix page ready. Continuing setup...");
        begin_login_phase(c);
    } catch (...) {
        fail(c, std::current_exception());
    }
}

void on_login_page_read(StartupController& c, bool login_page) {
    if (c.is_cancelled()) return;
    auto self = keep(c);
    try {
        auto session = c.require_driver();
        c.state_tracker.transition_to(AppState::AUTH_CHECK);
        c.log_event("startup_stage_started", "auth_check", {{"login_page", login_page}});
        c.smooth_update(55, "Checking login status...");
        if (login_page) {
            c.log_event("login_prompt_shown", "auth_check");
            startup_services().signin_varnix_prompt(session, c.plan, c.download_root);
            // The prompt call returns without waiting for the user, so this poll is what notices
            // the sign-in and carries the start-up forward.
            c.schedule_ui(LOGIN_FIRST_POLL_MS, [self] { poll_until_logged_in(*self); });
        } else {
            // Already signed in: the prompt and the wait are both skipped.
            c.schedule_ui(0, [self] { continue_after_login(*self); });
        }
    } catch (...) {
        fail(c, std::current_exception());
    }
}

// Another host or the login page leads to another poll with its own delay. A finished sign-in
// continues directly, since this handler already runs on the UI thread.
void on_login_poll(StartupController& c, LoginPoll seen) {
    if (c.is_cancelled()) return;
    auto self = keep(c);
    try {
        switch (seen) {
            case LoginPoll::other_host:
                c.schedule_ui(LOGIN_OTHER_HOST_POLL_MS, [self] { poll_until_logged_in(*self); });
                return;
            case LoginPoll::login_page:
                c.schedule_ui(LOGIN_PAGE_POLL_MS, [self] { poll_until_logged_in(*self); });
                return;
            case LoginPoll::signed_in:
                continue_after_login(c);
                return;
        }
    } catch (...) {
        // An error that surfaces after a cancel is dropped, so a user who has already left sees no
        // failure message.
        if (c.is_cancelled()) return;
        fail(c, std::current_exception());
    }
}

}  // namespace

void begin_login_phase(StartupController& c) {
    if (c.is_cancelled()) return;
    auto self = keep(c);
    try {
        auto session = c.require_driver();
        // The sign-in limit is measured on the monotonic clock, so a clock change cannot cut or
        // stretch it.
        c.login_poll_started = monotonic_seconds();
        // The state text is taken now, while the tracker still stands at the platform connect
        // step; it moves to AUTH_CHECK only when the answer returns. A failed read therefore names
        // the earlier state.
        c.run_background_task([session, state = state_text(c)] { return read_login_page_state(*session, state); },
                              [self](bool login_page) { on_login_page_read(*self, login_page); });
    } catch (...) {
        fail(c, std::current_exception());
    }
}

void poll_until_logged_in(StartupController& c) {
    if (c.is_cancelled()) return;
    auto self = keep(c);
    try {
        auto session = c.require_driver();
        // With no recorded start, the current time stands in, so the elapsed time is about zero
        // and this poll goes ahead.
        const double started = c.login_poll_started.value_or(monotonic_seconds());
        // The limit is tested before a read starts, not when it ends. A read begun at 299.9
        // seconds that reports a sign-in at 301 still continues, while a poll beginning at 301
        // times out.
        if (monotonic_seconds() - started > MAX_LOGIN_WAIT_SECONDS) {
            throw AuthenticationTimeoutError("Timed out waiting for user login.", "auth_check");
        }
        c.run_background_task([session] { return read_login_poll(*session); },
                              [self](LoginPoll seen) { on_login_poll(*self, seen); });
    } catch (...) {
        if (c.is_cancelled()) return;
        fail(c, std::current_exception());
    }
}

void continue_after_login(StartupController& c) {
    auto self = keep(c);
    try {
        c.state_tracker.transition_to(AppState::DEFAULT_STATE);
        c.log_event("startup_stage_started", "default_state");
        c.smooth_update(85, "Setting default state...");
        // Unlike the page polls, this task uses the controller itself on the worker, for its
        // cancel checks, so both lambdas hold a reference to it.
        c.run_background_task([self] { return prepare_default_state(*self); },
                              [self](std::pair<int, int> removed) { on_default_state_ready(*self, removed); },
                              false);
    } catch (...) {
        fail(c, std::current_exception());
    }
}

// Cancels are noticed before each sweep by throwing, which ends the work between browser
// operations. The second sweep can catch overlays that appeared during the first: a result of {3,
// 1} means three were removed, then one more.
std::pair<int, int> prepare_default_state(StartupController& c) {
    c.raise_if_cancelled();
    auto session = c.require_driver();
    const int initial = remove_varnix_popups(*session);
    c.raise_if_cancelled();
    const int second = remove_varnix_popups(*session);
    initialize_default_state(*session);
    return {initial, second};
}

void on_default_state_ready(StartupController& c, std::pair<int, int> removed) {
    if (c.is_cancelled()) return;
    auto self = keep(c);
    try {
        // The counts go to separate events and are not added up: for {3, 1} this event logs 3 and
        // the next one logs 1.
        c.log_event("startup_popups_removed", "popup_cleanup", {{"removed", removed.first}});
        c.log_event("startup_default_state_ready", "default_state", {{"removed_popups", removed.second}});
        c.state_tracker.transition_to(AppState::UI_LAUNCH);
        c.log_event("startup_stage_started", "ui_launch");
        c.smooth_update(100, "Launching Varnix...");
        c.schedule_ui(0, [self] { launch_trading_gui(*self); });
    } catch (...) {
        fail(c, std::current_exception());
    }
}

// Size, position and the top-most flag are set before show(), so a window that is still hidden
// first appears at its final place. The size is fixed, so the user cannot resize it.
void show_trading_window(QWidget* window, std::pair<int, int> size) {
    const auto [width, height] = size;
    window->setFixedSize(width, height);
    center_window(window, width, height);
    // Top-most, above the browser even when the user is busy there, and kept so: the trade
    // status clears it only for the states that hand the screen to something else.
    set_window_stays_on_top(window, true);
    window->show();
    window->raise();
    window->activateWindow();
}

void launch_trading_gui(StartupController& c) {
    // A refused hand-over ends quietly, as nothing has been built yet. Once it is accepted the
    // controller is closed, so later errors are handled in this function and not through fail().
    if (!c.begin_handover()) return;
    auto self = keep(c);

    // Declared outside the try block so the catch block can reach them. The window may still be
    // null there, and deleting a null pointer does nothing.
    QWidget* window = nullptr;
    TradingWindowHandle handle;
    std::shared_ptr<BrowserSession> session;
    try {
        // Qt::Window makes this a separate top-level window even though it has a parent; the
        // parent still deletes it if it is destroyed first.
        window = new QWidget(c.master_root, Qt::Window | Qt::WindowStaysOnTopHint);
        window->hide();
        set_varnix_window_icon(window);
        session = c.require_driver();
        const auto build = startup_services().build_trading_gui;
        if (!build) throw UnexpectedStartupError("No trading window is available in this build.", state_text(c));
        handle = build(window, session, c.plan, c.launcher_root);
        // From here on the trading window owns the browser session.
        c.take_driver();
        if (handle.register_exit_function) handle.register_exit_function();
    } catch (...) {
        // The controller is closed, the setup window gone and the launcher hidden: without this the
        // process would go on with no visible window and an open browser.
        const auto failure = c.normalize_startup_error(std::current_exception());
        // Read before the move to STOPPED, so the log entry and the error dialog name the phase
        // that failed.
        const std::string failed_state = state_text(c);
        c.log_event("startup_failed", failed_state,
                    {{"error_type", exception_type_name(failure)}, {"error", exception_text(failure)}}, "ERROR");
        // A refused transition is swallowed because the browser, the window and the launcher below
        // must still be dealt with.
        try {
            c.state_tracker.transition_to(AppState::STOPPED);
        } catch (...) {
        }
        // Covers both sides of the hand-over: before it the controller gives the session back,
        // after it the controller has none and the local copy from above is used.
        if (auto owned = c.take_driver()) session = std::move(owned);
        // Closed on a worker, like every start-up browser: the launcher comes back meanwhile.
        browser_lifecycle::close_browser_session_in_background(std::move(session), 0);
        delete window;
        UserErrorOptions options;
        options.phase = failed_state;
        show_user_error(failure, options);
        if (c.launcher_root) {
            c.launcher_root->show();
            c.launcher_root->raise();
            c.launcher_root->activateWindow();
        }
        return;
    }

    c.log_event("trading_gui_launched", "ui_launch");
    window->adjustSize();
    // The builder's size wins when there is one: {420, 640} gives a fixed window of 420 by 640.
    // Otherwise the window takes the size its content asks for.
    show_trading_window(window, handle.expanded_window_size.value_or(
                                    std::pair<int, int>{window->sizeHint().width(), window->sizeHint().height()}));
    // TRADING is entered only once the window has been shown, so this state and the completion
    // event mark a start-up that reached its end.
    c.state_tracker.transition_to(AppState::TRADING);
    c.log_event("startup_completed", "trading");
}

}  // namespace varnix
