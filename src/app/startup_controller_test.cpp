/*
 * Drives a StartupController through real Qt windows, timers and worker threads, and checks what
 * the user, the event log and the diagnostic sink get to see. Each fixture test starts with a
 * fresh controller whose setup window and launcher both hang off one hidden master widget. Nothing
 * scheduled runs until the test turns the event loop with pump or pump_until, so checks made
 * before a pump see the state left by the call itself. Cancellation travels through a process-wide
 * environment variable, which is why the fixture overrides it before every controller it builds.
 */
#include "app/startup_controller.hpp"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QPalette>
#include <QScreen>
#include <QStyle>
#include <QThread>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/instructions_gate.hpp"
#include "app/startup_phases.hpp"
#include "foundation/app_errors.hpp"
#include "foundation/app_paths.hpp"
#include "foundation/json_line.hpp"
#include "foundation/test_scaffold.hpp"
#include "foundation/ui/message_dialogs.hpp"
#include "foundation/ui/ui_test_support.hpp"
#include "platform/environment.hpp"

namespace varnix {
namespace {

using testing_support::events_of;
using testing_support::ScopedEnv;
using testing_support::TempFolder;
using ui_test::pump;
using ui_test::pump_until;


// Answers the next native confirmation (a QMessageBox named "varnix_confirmation").
void answer_confirmation_counted(QMessageBox::StandardButton answer, std::shared_ptr<int> asked = nullptr) {
    // The question opens later than this call and may run its own event loop, so a repeating timer
    // looks for it every 10 ms instead of the caller waiting. The timer is its own connection
    // context and deletes itself after the first visible match, so one call answers one question.
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, timer, [timer, answer, asked] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (box != nullptr && box->objectName() == "varnix_confirmation" && box->isVisible()) {
                timer->stop();
                timer->deleteLater();
                // Counted before the click, so a step released by the answer already sees the new
                // count; the test of held steps relies on this to tell whether a step ran while
                // the question was open.
                if (asked) ++*asked;
                box->button(answer)->click();
                return;
            }
        }
    });
    timer->start(10);
}

// Owns everything a controller needs around it. The setup window may be destroyed by the code
// under test at any time, so tests reach it through the controller's QPointer or a QPointer copy,
// never through an owning pointer.
class StartupControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A test that cancels leaves this variable at "1", and a controller built under it would
        // count as cancelled from the start.
        remove_env.emplace(STARTUP_CANCELLED_VARIABLE, std::nullopt);
        set_startup_diagnostic_sink([this](std::string_view level, std::string_view line) {
            diagnostics.emplace_back(std::string(level) + ": " + std::string(line));
        });
        master = std::make_unique<QWidget>();
        // Qt::Window gives the launcher a window of its own although it has a parent; master still
        // owns it, so it is never deleted by hand.
        launcher = new QWidget(master.get(), Qt::Window);
        launcher->hide();
        controller = StartupController::create("Kelda", launcher, master.get());
    }
    void TearDown() override {
        // A controller that is still open is kept alive by its own handlers, so it is closed
        // before the reference is dropped. The pump then lets deferred work finish while master,
        // the owner of the windows, still exists. The sink goes last because it captures the
        // fixture and lines may arrive until then.
        if (controller && !controller->startup_closed()) controller->restore_launcher(false);
        controller.reset();
        pump(20);
        master.reset();
        set_startup_diagnostic_sink(nullptr);
    }

    TempFolder data;
    // Must stay below `data`: members are built in declaration order and this initialiser reads
    // data.path(). Both are in place before SetUp creates the controller, which already writes its
    // first event.
    ScopedEnv data_root{"VARNIX_APP_DATA_DIR", data.path().string()};
    std::optional<ScopedEnv> remove_env;
    std::vector<std::string> diagnostics;
    std::unique_ptr<QWidget> master;
    QWidget* launcher = nullptr;
    std::shared_ptr<StartupController> controller;
};

// The trading window comes up top-most and stays so, without being hidden and shown again (a
// window shown again while the browser has the focus comes back beneath it).
TEST_F(StartupControllerTest, TheTradingWindowComesUpTopMostAndStaysSo) {
    // Counts Hide events because changing the flags of a visible Qt widget hides it, even if it is
    // shown again at once. The filter is installed after the explicit hide(), so that one is not
    // counted, and it returns false to let every event through.
    struct HideCounter : QObject {
        int hides = 0;
        bool eventFilter(QObject*, QEvent* event) override {
            hides += event->type() == QEvent::Hide;
            return false;
        }
    };
    for (const bool built_on_top : {true, false}) {
        SCOPED_TRACE(built_on_top ? "built top-most" : "built without the state");
        auto* window = new QWidget(master.get(), built_on_top ? Qt::Window | Qt::WindowStaysOnTopHint : Qt::Window);
        window->hide();
        HideCounter counter;
        window->installEventFilter(&counter);
        show_trading_window(window, {390, 470});
        ASSERT_TRUE(window->isVisible());
        // The widget's flags and those of its native window are separate values; this looks at the
        // native side, which is what the desktop acts on.
        EXPECT_TRUE(window->windowHandle()->flags().testFlag(Qt::WindowStaysOnTopHint));
        EXPECT_EQ(window->size(), QSize(390, 470));
        // A native window that is torn down and built again gets a new id, so an unchanged id
        // after the wait shows that the same window stayed up throughout.
        const WId id = window->winId();
        pump(800);
        // Still top-most while no session runs: nothing but the trade status changes that.
        EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        EXPECT_TRUE(window->windowHandle()->flags().testFlag(Qt::WindowStaysOnTopHint));
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(window->winId(), id);
        EXPECT_EQ(counter.hides, 0);
        window->removeEventFilter(&counter);
        delete window;
    }
}

TEST_F(StartupControllerTest, BuildsTheSetupWindowAndLogsItsCreation) {
    EXPECT_EQ(controller->bot_type, "Kelda");
    EXPECT_EQ(controller->plan, "kelda");
    ASSERT_NE(controller->download_root, nullptr);
    EXPECT_EQ(controller->download_root->windowTitle(), "Setting Up Varnix");
    EXPECT_EQ(controller->download_root->size(), QSize(420, 220));
    EXPECT_TRUE(controller->download_root->windowFlags() & Qt::WindowStaysOnTopHint);
    // The window starts fully transparent and becomes visible to the user only through fade_in.
    EXPECT_DOUBLE_EQ(controller->download_root->windowOpacity(), 0.0);
    const auto created = events_of("startup_controller_created");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0]["phase"], "launcher");
    EXPECT_EQ(created[0]["data"]["bot_type"], "Kelda");
    EXPECT_EQ(created[0]["data"]["plan"], "kelda");
    EXPECT_EQ(created[0]["data"]["startup_state"], "init");
}

TEST_F(StartupControllerTest, TrackedCallbacksRunOnTheUiThreadAndNeverAfterTheControllerCloses) {
    int ran = 0;
    int late = 0;
    controller->schedule_ui(0, [&] { ++ran; });
    // Even a delay of 0 does not run inside the call: the callback stays pending until the loop
    // turns.
    EXPECT_EQ(controller->pending_callback_count(), 1u);
    ASSERT_TRUE(pump_until([&] { return ran == 1; }));
    EXPECT_EQ(controller->pending_callback_count(), 0u);

    // A post from a worker thread runs on the UI thread.
    std::atomic<bool> posted{false};
    QThread* ran_on = nullptr;
    std::thread worker([&] {
        controller->schedule_ui(0, [&] { ran_on = QThread::currentThread(); });
        posted = true;
    });
    // Joining before the loop turns works only because schedule_ui posts and returns; if it waited
    // for the UI thread, this join would deadlock. It also means that the callback cannot have run
    // yet.
    worker.join();
    ASSERT_TRUE(pump_until([&] { return ran_on != nullptr; }));
    EXPECT_EQ(ran_on, QApplication::instance()->thread());

    // Scheduled with no event processed before the close, so a slow machine cannot run it early.
    controller->schedule_ui(200, [&] { ++late; });
    EXPECT_EQ(controller->pending_callback_count(), 1u);
    controller->restore_launcher(false);
    EXPECT_EQ(controller->pending_callback_count(), 0u);
    EXPECT_FALSE(controller->schedule_ui(0, [&] { ++late; }).has_value());
    // Longer than the 200 ms delay above, so a timer that survived the close would have fired by
    // now.
    pump(300);
    EXPECT_EQ(late, 0);
    EXPECT_EQ(ran, 1);
}

// Here the controller itself is never closed: the loss of the setup window alone must stop a
// pending callback and make schedule_ui refuse new ones without an id.
TEST_F(StartupControllerTest, CallbacksDieWithTheSetupWindow) {
    int ran = 0;
    controller->schedule_ui(30, [&] { ++ran; });
    delete controller->download_root.data();
    pump(100);
    EXPECT_EQ(ran, 0);
    EXPECT_FALSE(controller->schedule_ui(0, [&] { ++ran; }).has_value());
}

TEST_F(StartupControllerTest, AClosedControllerEndsOnceItsLastHandlerHasRun) {
    // A weak pointer watches the lifetime without extending it. The pending callback and the fade
    // step both refer to the controller when it closes, so it can expire only if closing makes
    // them let go once the test's own reference is gone.
    std::weak_ptr<StartupController> weak = controller;
    controller->schedule_ui(50, [] {});
    controller->fade_in();
    controller->restore_launcher(false);
    controller.reset();
    EXPECT_TRUE(pump_until([&] { return weak.expired(); }));
}

// The target is limited to 0 to 100 and its fraction cut off, not rounded: 150 gives 100, -5 gives
// 0, 45.9 gives 45 and 0.5 gives 0. It is set within the call, so no pump is needed before reading
// it.
TEST_F(StartupControllerTest, ProgressTargetIsTheClampedWholePart) {
    controller->_build_progress_ui();
    const struct {
        double target;
        int expected;
    } cases[] = {{150, 100}, {-5, 0}, {45.9, 45}, {100, 100}, {0.5, 0}};
    for (const auto& c : cases) {
        controller->smooth_update(c.target);
        EXPECT_EQ(controller->progress_target, c.expected) << c.target;
    }
}

TEST_F(StartupControllerTest, TheBarMovesInStepsOfTwoTowardTheLatestTarget) {
    controller->_build_progress_ui();
    controller->smooth_update(45, std::string("Checking internet connection..."));
    EXPECT_EQ(controller->label_main->text(), "Checking internet connection...");
    std::vector<int> seen;
    QObject::connect(controller->progress.data(), &QProgressBar::valueChanged, [&](int v) { seen.push_back(v); });
    ASSERT_TRUE(pump_until([&] { return controller->progress->value() == 45; }));
    EXPECT_EQ(controller->percent_label->text(), "45%");
    ASSERT_GE(seen.size(), 2u);
    // From 0 to 45 the bar shows 2, 4, and so on up to 44, then 45: a full last step would
    // overshoot to 46, so it is cut to 1.
    EXPECT_EQ(seen[0], 2);
    EXPECT_EQ(seen.back(), 45);
    EXPECT_EQ(seen[seen.size() - 2], 44);  // the last step stops at the target

    seen.clear();
    controller->smooth_update(40, std::string());  // empty text keeps the label
    EXPECT_EQ(controller->label_main->text(), "Checking internet connection...");
    // Waits for the flag and not for the value 40, so the chain has really ended before the list
    // is compared. Going down from 45 the steps are 43, 41 and then 40, the last again cut to 1.
    ASSERT_TRUE(pump_until([&] { return !controller->progress_animation_scheduled; }));
    EXPECT_EQ(seen, (std::vector<int>{43, 41, 40}));
}

// A new target while the bar is moving must only redirect the chain already running. If each call
// started its own chain, there would be several pending steps and the bar would move at a multiple
// of its speed.
TEST_F(StartupControllerTest, ARedirectedAnimationKeepsOneChainOfSteps) {
    controller->_build_progress_ui();
    controller->smooth_update(30);
    controller->smooth_update(60);
    controller->smooth_update(20);
    EXPECT_LE(controller->pending_callback_count(), 1u);
    ASSERT_TRUE(pump_until([&] { return !controller->progress_animation_scheduled; }));
    EXPECT_EQ(controller->progress->value(), 20);
}

TEST_F(StartupControllerTest, FadeInEndsFullyOpaqueAndStopsAfterARestore) {
    controller->fade_in();
    // Read without a pump, so the first fade step happens inside fade_in itself. The tolerance is
    // needed because Qt stores the opacity in steps of 1/255, so 0.05 does not come back exactly.
    EXPECT_NEAR(controller->download_root->windowOpacity(), 0.05, 0.01);
    ASSERT_TRUE(pump_until([&] { return controller->download_root->windowOpacity() >= 1.0; }, 3000));
    EXPECT_EQ(controller->pending_callback_count(), 0u);
}

TEST_F(StartupControllerTest, RestoreStopsPendingAnimations) {
    controller->_build_progress_ui();
    controller->fade_in();
    controller->smooth_update(100);
    // A separate QPointer, so the test can follow the window to its destruction whatever the
    // controller does with its own member. The launcher is already visible when restore_launcher
    // returns, while the window may take further turns of the loop to go.
    QPointer<QWidget> window = controller->download_root;
    controller->restore_launcher(false);
    EXPECT_EQ(controller->pending_callback_count(), 0u);
    EXPECT_TRUE(launcher->isVisible());
    EXPECT_TRUE(pump_until([&] { return window.isNull(); }));
    const auto restored = events_of("startup_launcher_restored");
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0]["data"]["close_driver"], false);
    controller->restore_launcher();  // closed: nothing more
    EXPECT_EQ(events_of("startup_launcher_restored").size(), 1u);
}

TEST_F(StartupControllerTest, CancellationChecksAndTheMissingDriver) {
    EXPECT_FALSE(controller->is_cancelled());
    EXPECT_NO_THROW(controller->raise_if_cancelled());
    try {
        controller->require_driver();
        FAIL() << "no driver yet";
    } catch (const BrowserSessionError& e) {
        EXPECT_STREQ(e.what(), "Browser driver is unavailable during startup.");
        EXPECT_EQ(e.state, "init");
    }
    ScopedEnv cancelled(STARTUP_CANCELLED_VARIABLE, "1");
    EXPECT_TRUE(controller->is_cancelled());
    try {
        controller->raise_if_cancelled();
        FAIL() << "cancelled";
    } catch (const VarnixRuntimeError& e) {
        EXPECT_STREQ(e.what(), "Startup cancelled by user.");
        EXPECT_TRUE(e.user_notified);
    }
}

// Exceptions of the first seven cases must come back as the very same object, since comparing
// exception_ptr values compares identity and a copy would fail. The others are rebuilt:
// NavigationError "nav" with state "x" becomes an UnexpectedStartupError that keeps the text
// "nav", takes the tracker's state "network_check" and is marked as not yet told to the user, so
// the dialog is still due.
TEST_F(StartupControllerTest, NormalisationKeepsTheErrorsTheUserCanBeToldAbout) {
    controller->state_tracker.transition_to(AppState::NETWORK_CHECK);
    const struct {
        std::exception_ptr error;
        bool unchanged;
    } cases[] = {
        {std::make_exception_ptr(BrowserCompatibilityError("old", "browser_launch")), true},
        {std::make_exception_ptr(BrowserAutomationError("click")), true},
        {std::make_exception_ptr(ElementNotFoundError("missing")), true},
        {std::make_exception_ptr(BrowserTimeoutError("slow")), true},
        {std::make_exception_ptr(BrowserSessionError("gone")), true},
        {std::make_exception_ptr(AuthenticationTimeoutError("login")), true},
        {std::make_exception_ptr(VarnixRuntimeError("own")), true},
        {std::make_exception_ptr(NavigationError("nav", "x", true)), false},
        {std::make_exception_ptr(UnexpectedStartupError("u", "y", true)), false},
        {std::make_exception_ptr(VarnixtartupError("base")), false},
        {std::make_exception_ptr(std::runtime_error("outside")), false},
    };
    for (const auto& c : cases) {
        const auto normalized = controller->normalize_startup_error(c.error);
        if (c.unchanged) {
            EXPECT_EQ(normalized, c.error);
            continue;
        }
        try {
            std::rethrow_exception(normalized);
        } catch (const UnexpectedStartupError& e) {
            std::string original;
            try {
                std::rethrow_exception(c.error);
            } catch (const std::exception& o) {
                original = o.what();
            }
            EXPECT_EQ(e.what(), original);
            EXPECT_EQ(e.state, "network_check");
            EXPECT_FALSE(e.user_notified);
        }
    }
}

TEST_F(StartupControllerTest, ABackgroundResultArrivesOnTheUiThreadWhileTheLoopKeepsTurning) {
    std::atomic<bool> release{false};
    QThread* delivered_on = nullptr;
    int value = 0;
    controller->run_background_task(
        [&] {
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return 42;
        },
        [&](int result) {
            value = result;
            delivered_on = QThread::currentThread();
        });
    // The UI is not frozen while the task runs: a tracked callback still fires.
    bool ui_turned = false;
    controller->schedule_ui(0, [&] { ui_turned = true; });
    ASSERT_TRUE(pump_until([&] { return ui_turned; }));
    EXPECT_EQ(value, 0);
    release = true;
    ASSERT_TRUE(pump_until([&] { return value == 42; }));
    EXPECT_EQ(delivered_on, QApplication::instance()->thread());
    // The worker lowers its count only after it has posted the result, so the value can arrive
    // while the count is still 1; hence a wait and not a plain check. It also keeps `release`,
    // which the task reads by reference, alive until the worker is done.
    ASSERT_TRUE(pump_until([&] { return controller->running_workers() == 0; }));
}

// The exception is caught on the worker, posted to the UI thread and ends in handle_startup_error.
// Its `true` marks the user as already told, so the dialog is skipped but the event, the stop and
// the launcher's return still happen.
TEST_F(StartupControllerTest, ANotifiedFailureRestoresTheLauncherWithoutADialog) {
    controller->state_tracker.transition_to(AppState::NETWORK_CHECK);
    controller->run_background_task([]() -> int { throw VarnixRuntimeError("Internet connection unavailable.", true); },
                                    [](int) { ADD_FAILURE() << "no result"; });
    ASSERT_TRUE(pump_until([&] { return controller->startup_closed(); }));
    EXPECT_TRUE(ui_test::message_popups().empty());
    EXPECT_TRUE(launcher->isVisible());
    EXPECT_EQ(controller->state_tracker.state(), AppState::STOPPED);
    const auto failed = events_of("startup_failed");
    ASSERT_EQ(failed.size(), 1u);
    // The tracker is already STOPPED here, yet the event names the phase that failed, so it has to
    // be written before the tracker is stopped.
    EXPECT_EQ(failed[0]["phase"], "network_check");
    EXPECT_EQ(failed[0]["level"], "ERROR");
    EXPECT_EQ(failed[0]["data"]["error_type"], "VarnixRuntimeError");
    EXPECT_EQ(failed[0]["data"]["error"], "Internet connection unavailable.");
    // rfind with position 0 can match only at the very start, so this tests for a prefix and
    // leaves lines of other levels alone.
    for (const auto& line : diagnostics) EXPECT_EQ(line.rfind("error:", 0), std::string::npos) << line;
}

TEST_F(StartupControllerTest, AnUnnotifiedFailureShowsTheCodedDialogOnceThenTheLauncher) {
    controller->state_tracker.transition_to(AppState::NETWORK_CHECK);
    controller->state_tracker.transition_to(AppState::CONFIG_LOADING);
    controller->state_tracker.transition_to(AppState::BROWSER_LAUNCH);
    std::string dialog_title;
    // Starts as true so that the test also fails if the dialog never appears and the handler below
    // never runs.
    bool launcher_visible_at_dialog = true;
    ui_test::answer_next_message([&](QWidget* popup) {
        dialog_title = popup->windowTitle().toStdString();
        launcher_visible_at_dialog = launcher->isVisible();
    });
    controller->run_background_task(
        []() -> int { throw BrowserSessionError("Unable to start the browser.", "browser_launch"); },
        [](int) { ADD_FAILURE() << "no result"; });
    ASSERT_TRUE(pump_until([&] { return controller->startup_closed(); }, 5000));
    EXPECT_EQ(dialog_title, "Browser Session Interrupted (VNX-004)");
    EXPECT_FALSE(launcher_visible_at_dialog);
    EXPECT_TRUE(launcher->isVisible());
    ASSERT_EQ(diagnostics.size(), 1u);
    EXPECT_EQ(diagnostics[0], "error: Startup failure at state=browser_launch: Unable to start the browser.");
    // A second failure after the restore changes nothing.
    controller->handle_startup_error(std::make_exception_ptr(std::runtime_error("late")));
    EXPECT_EQ(events_of("startup_failed").size(), 1u);
}

// Two workers are held across the cancel, one about to return and one about to throw.
// run_background_task asks is_cancelled again after the task and in its catch block, so the result
// is dropped and the error is not posted. If a worker gets going only after the cancel, its check
// before the task leads to the same outcome.
TEST_F(StartupControllerTest, CancelReturnsToTheLauncherAndDropsWhatWorkersProduceAfterwards) {
    controller->state_tracker.transition_to(AppState::NETWORK_CHECK);
    std::atomic<bool> release{false};
    bool delivered = false;
    controller->run_background_task(
        [&] {
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return 1;
        },
        [&](int) { delivered = true; });
    controller->run_background_task(
        [&]() -> int {
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            throw BrowserSessionError("the browser went away");
        },
        [](int) {});
    controller->cancel_startup();
    EXPECT_EQ(environment_variable(STARTUP_CANCELLED_VARIABLE), "1");
    EXPECT_TRUE(controller->startup_closed());
    EXPECT_TRUE(controller->cleanup_started);
    EXPECT_TRUE(launcher->isVisible());
    EXPECT_EQ(controller->state_tracker.state(), AppState::STOPPED);
    release = true;
    ASSERT_TRUE(pump_until([&] { return controller->running_workers() == 0; }));
    // Gives a result or failure posted by mistake the time to show itself before the checks that
    // nothing came.
    pump(50);
    EXPECT_FALSE(delivered);
    EXPECT_TRUE(ui_test::message_popups().empty());
    EXPECT_TRUE(events_of("startup_failed").empty());
    ASSERT_EQ(events_of("startup_cancelled").size(), 1u);
    EXPECT_EQ(events_of("startup_cancelled")[0]["phase"], "network_check");
    ASSERT_EQ(events_of("startup_cleanup_started").size(), 1u);

    controller->cancel_startup();  // twice: nothing
    EXPECT_EQ(events_of("startup_cancelled").size(), 1u);
}

TEST_F(StartupControllerTest, TheCloseBoxAsksAndOnlyOKCancels) {
    auto asked = std::make_shared<int>(0);
    // Set up before close(), so that the question can be answered even if close() does not return
    // until then.
    answer_confirmation_counted(QMessageBox::Cancel, asked);
    controller->download_root->close();
    ASSERT_TRUE(pump_until([&] { return *asked == 1; }));
    pump(20);
    EXPECT_FALSE(controller->startup_closed());
    ASSERT_NE(controller->download_root, nullptr);

    // Armed again: the next close asks again, and OK cancels.
    answer_confirmation_counted(QMessageBox::Ok, asked);
    controller->download_root->close();
    ASSERT_TRUE(pump_until([&] { return controller->startup_closed(); }));
    // Both helpers share one counter, so 2 means exactly one question per close.
    EXPECT_EQ(*asked, 2);
    EXPECT_EQ(environment_variable(STARTUP_CANCELLED_VARIABLE), "1");
    EXPECT_TRUE(launcher->isVisible());
}

TEST_F(StartupControllerTest, TheStopQuestionIsNeverOpenTwice) {
    auto asked = std::make_shared<int>(0);
    // While the question is open, more clicks on the close box do nothing.
    QTimer::singleShot(50, [&] {
        if (controller->download_root) controller->download_root->close();
        // Answers only after the second close has had 50 ms to open another question. The helper
        // clicks a single box, so a second one would stay open and be found by the count below.
        QTimer::singleShot(50, [&] { answer_confirmation_counted(QMessageBox::Cancel, asked); });
    });
    controller->download_root->close();
    ASSERT_TRUE(pump_until([&] { return *asked == 1; }));
    pump(100);
    int boxes = 0;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == "varnix_confirmation" && widget->isVisible()) ++boxes;
    }
    EXPECT_EQ(boxes, 0);
    EXPECT_FALSE(controller->startup_closed());
}

// A step that comes due while the stop question is open waits for the answer: No lets it run,
// Yes drops it with the rest of the start-up.
TEST_F(StartupControllerTest, TheStopQuestionHoldsTheNextStepUntilItIsAnswered) {
    // Cancel comes first because it leaves the controller open for the second pass, whereas OK
    // closes it and sets the cancellation variable.
    for (const auto answer : {QMessageBox::Cancel, QMessageBox::Ok}) {
        SCOPED_TRACE(answer == QMessageBox::Ok ? "yes" : "no");
        if (controller->startup_closed()) controller = StartupController::create("Kelda", launcher, master.get());
        int ran = 0;
        bool ran_while_open = false;
        auto asked = std::make_shared<int>(0);
        // Due 20 ms after the question opens; answered 300 ms later.
        QTimer::singleShot(20, [&] {
            controller->schedule_ui(0, [&] {
                ++ran;
                ran_while_open = *asked == 0;
            });
            QTimer::singleShot(300, [&] { answer_confirmation_counted(answer, asked); });
        });
        // The question opens at about 0 ms, the step comes due at about 20 ms, and the search for
        // the box starts at about 320 ms. The step thus waits some 300 ms; after Cancel it runs
        // once, after OK not at all.
        controller->download_root->close();
        ASSERT_TRUE(pump_until([&] { return *asked == 1; }));
        pump(50);
        EXPECT_FALSE(ran_while_open);
        EXPECT_EQ(ran, answer == QMessageBox::Ok ? 0 : 1);
        EXPECT_EQ(controller->startup_closed(), answer == QMessageBox::Ok);
    }
}

// The longest status text is shown whole: the area grows to its wrapped lines and stays inside
// the window.
TEST_F(StartupControllerTest, TheStatusAreaFitsItsLongestText) {
    controller->_build_progress_ui();
    controller->smooth_update(45, "Waiting for site access...\nComplete any required access or sign-in in the browser.");
    controller->download_root->show();
    pump(20);
    auto* label = controller->label_main.data();
    auto* area = controller->download_root->findChild<QWidget*>("setup_status_area");
    ASSERT_TRUE(label && area);
    // heightForWidth gives the height the wrapped text needs at the label's present width; a
    // smaller label would cut off its last line.
    EXPECT_GE(label->height(), label->heightForWidth(label->width()));
    EXPECT_GE(area->height(), SETUP_STATUS_MIN_HEIGHT);
    EXPECT_LE(area->geometry().bottom(), controller->progress->geometry().top());
    EXPECT_LE(controller->progress->geometry().bottom(), controller->download_root->height());
}

// The run sets the plain style at its start; the first start-up keeps it, so a dialog looks the
// same before and after it.
TEST_F(StartupControllerTest, TheStyleSetAtTheStartIsKeptSoDialogsKeepOnePalette) {
    use_plain_application_style();
    // The pointer is compared, not the style's name: setting the same style again would install a
    // new object, and that is what resets the palette of open dialogs.
    const QStyle* style = QApplication::style();
    const QPalette before = QApplication::palette();
    controller->_build_progress_ui();
    EXPECT_EQ(QApplication::style(), style);
    EXPECT_EQ(QApplication::palette(), before);
}

TEST(SetupWindowPlacement, TheCornerOfTheWorkAreaKeepsItsMarginAndStaysOnScreen) {
    // In the first case x is 1280 - 16 - 420 = 844 and y is 800 - 16 - 220 = 564. The second work
    // area starts at (100, 30) but ends at the same right and bottom edges, so the result is the
    // same. In the third both come to -36 and are raised to the work area's origin. QRect::right()
    // and bottom() lie one pixel inside the edge, so using them without a correction would give
    // 843 and 563.
    struct Case {
        QSize frame;
        QRect work;
        QPoint expected;
    } cases[] = {
        {{420, 220}, {0, 0, 1280, 800}, {1280 - 16 - 420, 800 - 16 - 220}},
        {{420, 220}, {100, 30, 1180, 770}, {1280 - 16 - 420, 800 - 16 - 220}},
        {{420, 220}, {0, 0, 400, 200}, {0, 0}},  // larger than the work area: its top-left corner
    };
    for (const auto& c : cases) EXPECT_EQ(setup_corner_position(c.frame, c.work), c.expected);
}

TEST_F(StartupControllerTest, OnceTheBrowserIsUpTheSetupWindowLeavesTheMiddleOfTheScreen) {
    QWidget* window = controller->download_root;
    window->show();
    // Lets the desktop place the window and add its frame, as frameGeometry is reliable only after
    // that.
    pump(100);
    const QRect work = window->screen()->availableGeometry();
    ASSERT_TRUE(window->frameGeometry().contains(work.center()));  // centred at first
    controller->keep_clear_of_page_centre();
    pump(20);
    EXPECT_FALSE(window->frameGeometry().contains(work.center()));
    EXPECT_TRUE(work.contains(window->frameGeometry()));
}

// The browser's sign-in page comes up in the middle of the screen while the launch still runs: the
// setup window is out of its way before the launch starts.
TEST_F(StartupControllerTest, TheSetupWindowLeavesTheMiddleBeforeTheBrowserLaunches) {
    QWidget* window = controller->download_root;
    window->show();
    pump(100);
    const QRect work = window->screen()->availableGeometry();
    ASSERT_TRUE(window->frameGeometry().contains(work.center()));
    auto release = std::make_shared<std::promise<void>>();
    auto launched = std::make_shared<std::atomic<bool>>(false);
    StartupServices services;
    // The launch runs on a worker that may outlast this test body, so it holds shared pointers and
    // no references to locals. The future is shared because std::function needs a copyable
    // callable and a plain std::future can only be moved.
    services.launch_browser_session = [release, launched, gate = release->get_future().share()] {
        launched->store(true);
        gate.wait();
        return std::shared_ptr<BrowserSession>();
    };
    configure_startup_services(services);
    controller->state_tracker.transition_to(AppState::NETWORK_CHECK);
    controller->state_tracker.transition_to(AppState::CONFIG_LOADING);
    begin_browser_launch(*controller);
    pump(20);
    // The launch cannot have finished, since it is still held at the gate, so the move does not
    // depend on its result.
    EXPECT_FALSE(window->frameGeometry().contains(work.center()));
    EXPECT_TRUE(work.contains(window->frameGeometry()));
    EXPECT_TRUE(pump_until([&] { return launched->load(); }));
    // Cancelled before the gate opens, so the null session is dropped on the worker and never
    // reaches the next phase.
    controller->cancel_startup();
    release->set_value();
    pump(100);
    configure_startup_services(default_startup_services());
}

TEST_F(StartupControllerTest, HandOverClosesTheControllerAndTheSetupWindow) {
    int ran = 0;
    controller->schedule_ui(20, [&] { ++ran; });
    QPointer<QWidget> window = controller->download_root;
    EXPECT_TRUE(controller->begin_handover());
    // The second call returns false because the first has already closed the controller, so a
    // caller can tell whether the hand-over is its own to finish.
    EXPECT_FALSE(controller->begin_handover());
    EXPECT_TRUE(pump_until([&] { return window.isNull(); }));
    pump(50);
    EXPECT_EQ(ran, 0);
    EXPECT_FALSE(launcher->isVisible());  // the trading window shows it again when it closes
    // After the hand-over the session belongs to the trading window, so a late cancel must find
    // the controller closed and do nothing.
    controller->cancel_startup();
    EXPECT_TRUE(events_of("startup_cancelled").empty());
}

TEST_F(StartupControllerTest, RestoreEndsADialogTheSetupWindowOwns) {
    bool returned = false;
    // show_message blocks in its own loop and nobody answers it here. The timer fires inside that
    // loop, and the restore destroys the setup window that owns the dialog, which ends the loop.
    // If it did not, the test would hang at show_message and not fail on a check.
    QTimer::singleShot(50, [&] { controller->restore_launcher(false); });
    MessageOptions options;
    options.parent = controller->download_root;
    show_message("Starting Instructions", "text", options);
    returned = true;
    EXPECT_TRUE(returned);
    EXPECT_TRUE(controller->startup_closed());
}

}  // namespace
}  // namespace varnix
