/*
 * Drives the launcher, its setup window and the already-running popup as real Qt widgets, finding
 * them by object name and sending clicks, keys and close requests. A dialog that blocks its caller
 * is answered by a timer armed before the blocking call, since nothing after that call runs until
 * the dialog is gone. Temporary folders and scoped environment variables keep data and locks apart
 * from the user's own. Two cases fork, because the lock they take stays held until the process
 * ends, and report through the child's exit code.
 */
#include "app/plan_launcher.hpp"

#include <QApplication>
#include <QEnterEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QPointer>
#include <QTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/process_exit.hpp"
#include "app/single_instance_popup.hpp"
#include "app/startup_controller.hpp"
#include "app/startup_phases.hpp"
#include "foundation/app_errors.hpp"
#include "foundation/app_paths.hpp"
#include "foundation/json_line.hpp"
#include "foundation/test_scaffold.hpp"
#include "foundation/ui/ui_test_support.hpp"
#include "platform/environment.hpp"
#include "platform/single_instance.hpp"

namespace varnix {
namespace {

using testing_support::events_of;
using testing_support::ScopedEnv;
using testing_support::TempFolder;
using ui_test::pump;
using ui_test::pump_until;


// The exit question is not handed out to callers, so it is looked up among the top-level widgets.
// The visibility test passes over a box that is closed but not yet deleted.
QMessageBox* open_confirmation() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (box != nullptr && box->objectName() == "varnix_confirmation" && box->isVisible()) return box;
    }
    return nullptr;
}

// Presses `answer` on the next confirmation and tells what it asked.
void answer_confirmation(QMessageBox::StandardButton answer, std::shared_ptr<std::string> asked) {
    // Call this before the action that opens the question; it looks again every 10 ms. The text is
    // shared with the handler, so it stays alive whichever side finishes last, and the timer has
    // no parent and deletes itself after answering.
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, timer, [timer, answer, asked] {
        if (QMessageBox* box = open_confirmation()) {
            // Stopped before the click, so that events run during the click cannot bring a second
            // answer.
            timer->stop();
            timer->deleteLater();
            *asked = box->windowTitle().toStdString() + " / " + box->text().toStdString();
            box->button(answer)->click();
        }
    });
    timer->start(10);
}

// Cuts the first background colour out of the sheet; the pressed rule comes later and is not
// reached. "background-color: " has 18 characters: in "QPushButton { background-color: #0069d7;"
// it starts at 14, the value at 32 and the semicolon is at 39, so 39 - 14 - 18 = 7 characters are
// taken.
QString background_of(QPushButton* button) {
    const QString style = button->styleSheet();
    const int at = style.indexOf("background-color: ");
    return style.mid(at + 18, style.indexOf(';', at) - at - 18);
}

class PlanLauncherTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Queued events, deferred deletions among them, run while the widgets and the data folder
        // still exist. Destroying the master then takes along the launcher it owns.
        pump(20);
        master.reset();
    }

    // The order of these members matters: the environment variable is built from the folder's path
    // and is restored before the folder goes, as members are destroyed in reverse.
    TempFolder data;
    ScopedEnv data_root{"VARNIX_APP_DATA_DIR", data.path().string()};
    std::unique_ptr<QWidget> master = std::make_unique<QWidget>();
};

TEST_F(PlanLauncherTest, ShowsTheThreePlansInOrderWithTheirColours) {
    QWidget* launcher = create_status_window(master.get());
    EXPECT_TRUE(launcher->isVisible());
    EXPECT_EQ(launcher->windowTitle(), "Varnix Launcher");
    EXPECT_EQ(launcher->size(), QSize(330, 265));
    EXPECT_TRUE(launcher->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(launcher->findChild<QLabel*>("launcher_header")->text(), "Select Varnix Plan");
    // The label is created only when the picture loads, so this also shows that the image resource
    // was found.
    EXPECT_NE(launcher->findChild<QLabel*>("launcher_background"), nullptr);
    // Below any valid coordinate, so the first button passes even at 0.
    int previous_y = -1;
    for (const PlanSpec& spec : PLAN_SPECS) {
        auto* button = launcher->findChild<QPushButton*>(QString::fromStdString("plan_" + plan_key(spec.plan)));
        ASSERT_NE(button, nullptr) << spec.label;
        EXPECT_EQ(button->text().toStdString(), spec.label);
        EXPECT_EQ(background_of(button).toStdString(), spec.bg);
        // Measured in the launcher's coordinates: each button sits in a border frame of its own,
        // so its plain y() would say nothing about the order.
        const int y = button->mapTo(launcher, QPoint(0, 0)).y();
        EXPECT_GT(y, previous_y) << "table order, top to bottom";
        previous_y = y;
    }
}

TEST_F(PlanLauncherTest, LeavingAHoveredButtonRestoresItsOwnColour) {
    QWidget* launcher = create_status_window(master.get());
    for (const PlanSpec& spec : PLAN_SPECS) {
        auto* button = launcher->findChild<QPushButton*>(QString::fromStdString("plan_" + plan_key(spec.plan)));
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        // sendEvent delivers at once, so the result can be checked on the next line without
        // running the event loop or moving a pointer.
        QApplication::sendEvent(button, &enter);
        EXPECT_EQ(background_of(button), PLAN_HOVER_BG);
        EXPECT_EQ(button->cursor().shape(), Qt::PointingHandCursor);
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(button, &leave);
        // Compared with the entry's own colour; the three differ, so a colour remembered for the
        // wrong button would show.
        EXPECT_EQ(background_of(button).toStdString(), spec.bg);
        EXPECT_EQ(button->cursor().shape(), Qt::ArrowCursor);
    }
}

TEST_F(PlanLauncherTest, PressingAPlanStartsItsStartUpAndAFailedOneBringsTheLauncherBack) {
    // No internet, told by the check's own dialog: the start-up ends at once, with no second one.
    StartupServices offline;
    offline.check_internet_connection = [](QWidget*) { return false; };
    // Put in place before the click, which creates and starts the controller.
    configure_startup_services(offline);
    QWidget* launcher = create_status_window(master.get());
    auto* kelda = launcher->findChild<QPushButton*>("plan_kelda");
    kelda->click();
    // The two spellings part here: the environment gets the lower-case key, while the log event
    // below keeps the plan's name, "Kelda".
    EXPECT_EQ(environment_variable("BOT_PLAN"), "kelda");
    const auto selected = events_of("launcher_plan_selected");
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_EQ(selected[0]["phase"], "launcher");
    EXPECT_EQ(selected[0]["data"]["bot_plan"], "Kelda");
    const auto created = events_of("startup_controller_created");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0]["data"]["bot_type"], "Kelda");
    EXPECT_EQ(created[0]["data"]["plan"], "kelda");
    // The restoration may come only after further events, so it is waited for, unlike the records
    // checked above.
    ASSERT_TRUE(pump_until([&] { return !events_of("startup_launcher_restored").empty(); }));
    EXPECT_TRUE(launcher->isVisible());
    // The replaced check shows no dialog of its own, so any popup found here would have come from
    // the start-up itself.
    EXPECT_TRUE(ui_test::message_popups().empty());
}

TEST_F(PlanLauncherTest, CancellingTheExitQuestionKeepsTheLauncherAndItsCloseBoxArmed) {
    // A guarded pointer, so that a launcher destroyed by mistake reads as null and the test fails
    // cleanly instead of touching freed memory.
    QPointer<QWidget> launcher = create_status_window(master.get());
    auto asked = std::make_shared<std::string>();
    answer_confirmation(QMessageBox::Cancel, asked);
    launcher->close();
    ASSERT_TRUE(pump_until([&] { return !asked->empty(); }));
    EXPECT_EQ(*asked, "Exit Varnix Launcher / Are you sure you want to exit launcher?");
    pump(20);
    ASSERT_FALSE(launcher.isNull());
    EXPECT_TRUE(launcher->isVisible());
    // The confirming case leaves cleanup_done() true for the process, so in one run it has to come
    // after this one, as it does here.
    EXPECT_FALSE(cleanup_done());

    // Emptied so that the second wait cannot be met by the first question's text. A second
    // question proves that cancelling left the close handler in place.
    asked->clear();
    answer_confirmation(QMessageBox::Cancel, asked);
    launcher->close();
    EXPECT_TRUE(pump_until([&] { return !asked->empty(); }));
}

TEST_F(PlanLauncherTest, ConfirmingTheExitRunsTheCleanUpOnceAndEndsTheLauncher) {
    QPointer<QWidget> launcher = create_status_window(master.get());
    auto asked = std::make_shared<std::string>();
    answer_confirmation(QMessageBox::Ok, asked);
    launcher->close();
    ASSERT_TRUE(pump_until([&] { return cleanup_done(); }));
    // The launcher's destruction is waited for separately, since it need not have happened by the
    // time the clean-up is reported done.
    EXPECT_TRUE(pump_until([&] { return launcher.isNull(); }));
    // The exit-time call that follows does nothing more.
    run_process_exit_handlers();
    EXPECT_TRUE(cleanup_done());
}

TEST_F(PlanLauncherTest, TheLauncherSetupWindowIsPaintedAtOnce) {
    QWidget* window = create_launcher_setup_window(master.get());
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), "Setting Up Varnix");
    EXPECT_EQ(window->size(), QSize(360, 150));
    EXPECT_EQ(window->findChild<QLabel*>("launcher_setup_label")->text(),
              "Please wait...\nSetting up the Varnix Launcher...");
    // Deleting a child removes it from its parent's list, so destroying the master later does not
    // delete it again.
    delete window;
}

// The already-running popup: each way out ends it and its owner.
TEST(AlreadyRunningPopup, OkReturnEscapeAndTheCloseBoxAllDismissIt) {
    // Returns a handler for the given key. The key is captured by value because the handler is
    // stored in the table and runs after this call has ended.
    const auto key = [](Qt::Key pressed) {
        return [pressed](QWidget* popup) {
            QKeyEvent event(QEvent::KeyPress, pressed, Qt::NoModifier);
            QApplication::sendEvent(popup, &event);
        };
    };
    // One row for each way out; the name is used only to tell which one failed.
    const struct {
        const char* way;
        std::function<void(QWidget*)> press;
    } ways[] = {
        {"ok", [](QWidget* popup) { popup->findChild<QPushButton*>("already_running_ok")->click(); }},
        {"return", key(Qt::Key_Return)},
        {"enter", key(Qt::Key_Enter)},
        {"escape", key(Qt::Key_Escape)},
        {"close box", [](QWidget* popup) { popup->close(); }},
    };
    for (const auto& way : ways) {
        QPointer<QWidget> popup = create_already_running_popup();
        // Fetched while the popup exists; after its dismissal the owner could no longer be reached
        // through it.
        QPointer<QWidget> owner = popup->parentWidget();
        EXPECT_EQ(popup->windowTitle(), "Varnix Already Running");
        EXPECT_EQ(popup->size(), QSize(400, 200));
        EXPECT_EQ(popup->windowModality(), Qt::ApplicationModal);
        EXPECT_EQ(popup->findChild<QLabel*>("already_running_text")->text().toStdString(), ALREADY_RUNNING_MESSAGE);
        // Pressed from the event loop, as the user's key or click comes.
        QEventLoop loop;
        // The loop ends when the owner is destroyed, which is the last thing a dismissal is
        // expected to do.
        QObject::connect(owner, &QObject::destroyed, &loop, &QEventLoop::quit);
        // The popup is the context object, so the press is dropped if the popup is already gone
        // when the loop starts.
        QTimer::singleShot(0, popup, [&] { way.press(popup); });
        // A limit of three seconds: a way out that does nothing then fails the check below and
        // does not hang the run.
        QTimer::singleShot(3000, &loop, &QEventLoop::quit);
        loop.exec();
        EXPECT_TRUE(pump_until([&] { return popup.isNull() && owner.isNull(); })) << way.way;
    }
}

// The link opens what it names, over the popup, which is still there for OK afterwards.
TEST(AlreadyRunningPopup, TheLinkShowsTheInstructionsAndLeavesThePopupOpen) {
    QPointer<QWidget> popup = create_already_running_popup();
    QPointer<QWidget> owner = popup->parentWidget();
    std::string title;
    std::string text;
    auto* timer = new QTimer;
    // Title and text are captured by reference, and the checks straight after the click count on
    // it returning only when this handler has answered the message.
    QObject::connect(timer, &QTimer::timeout, timer, [timer, &title, &text] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            // The already-running popup is a top-level widget too, so the name picks out the
            // message above it.
            if (widget->objectName() != "varnix_message_popup" || !widget->isVisible()) continue;
            title = widget->windowTitle().toStdString();
            text = widget->findChild<QLabel*>("message_label")->text().toStdString();
            timer->stop();
            timer->deleteLater();
            // Return closes it, as OK does.
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
            QApplication::sendEvent(widget, &press);
            return;
        }
    });
    timer->start(10);
    popup->findChild<QPushButton*>("already_running_link")->click();
    EXPECT_EQ(title, ALREADY_RUNNING_INSTRUCTIONS_TITLE);
    EXPECT_EQ(text, ALREADY_RUNNING_INSTRUCTIONS);
    // The condition is never true, so this simply runs events for the given time; a popup wrongly
    // queued for closing would be gone afterwards.
    pump_until([] { return false; }, 100);
    ASSERT_FALSE(popup.isNull());
    EXPECT_TRUE(popup->isVisible());
    popup->findChild<QPushButton*>("already_running_ok")->click();
    EXPECT_TRUE(pump_until([&] { return popup.isNull() && owner.isNull(); }));
}

TEST(AlreadyRunningPopup, ShownOnlyWhenAnotherInstanceHoldsTheLock) {
    TempFolder runtime;
    ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime.path().string());
    TempFolder data;
    ScopedEnv data_root("VARNIX_APP_DATA_DIR", data.path().string());
    // A second lock object in this process plays the other instance. It must stay in scope until
    // the check has run, or the lock would be free.
    SingleInstanceLock other(runtime.path());
    ASSERT_EQ(other.acquire(), SingleInstanceStatus::acquired);
    bool shown = false;
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, timer, [timer, &shown] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->objectName() == "varnix_already_running" && widget->isVisible()) {
                shown = true;
                timer->stop();
                timer->deleteLater();
                widget->findChild<QPushButton*>("already_running_ok")->click();
                return;
            }
        }
    });
    // Started before the check, which waits on the popup and would otherwise have nobody to press
    // OK.
    timer->start(10);
    EXPECT_FALSE(check_process_instances());
    EXPECT_TRUE(shown);
    // A second instance writes nothing of its own here.
    EXPECT_FALSE(std::filesystem::exists(data.path() / "Logs"));
}

TEST(AlreadyRunningPopup, ALockThatCannotBeMadeIsItsOwnErrorAndNoPopup) {
    TempFolder runtime;
    ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime.path().string());
    TempFolder data;
    ScopedEnv data_root("VARNIX_APP_DATA_DIR", data.path().string());
    // A folder where the lock file belongs: the lock cannot be opened at all.
    std::filesystem::create_directories(runtime.path() / std::string(SINGLE_INSTANCE_LOCK_NAME));
    bool popup_seen = false;
    std::string dialog_title;
    auto* watch = new QTimer;
    // Unlike the other timers this one does not stop itself: it watches during the whole check, to
    // prove that the popup did not appear at any tick.
    QObject::connect(watch, &QTimer::timeout, watch, [&popup_seen] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->objectName() == "varnix_already_running" && widget->isVisible()) popup_seen = true;
        }
    });
    watch->start(10);
    std::string dialog_text;
    // Armed in advance, since the error is told in a dialog before the exception reaches this
    // test.
    ui_test::answer_next_message([&](QWidget* popup) {
        dialog_title = popup->windowTitle().toStdString();
        dialog_text = popup->findChild<QLabel*>("message_label")->text().toStdString();
    });
    try {
        check_process_instances();
        // Reached only when nothing was thrown, whatever the check returned.
        ADD_FAILURE() << "a lock that cannot be made is no first instance";
    } catch (const VarnixRuntimeError& e) {
        EXPECT_TRUE(e.user_notified);
    }
    // Deleted by hand because it has no parent and its handler refers to a local variable of this
    // test.
    delete watch;
    EXPECT_FALSE(popup_seen);
    EXPECT_EQ(dialog_title, INSTANCE_LOCK_FAILED_TITLE);
    EXPECT_NE(dialog_text.find((runtime.path() / std::string(SINGLE_INSTANCE_LOCK_NAME)).string()), std::string::npos)
        << dialog_text;
    ASSERT_EQ(events_of("single_instance_lock_failed").size(), 1u);
}

// The data folder's own lock that cannot be taken (a FIFO at its name) stops the run the same way:
// its dialog names that file and the run does not go on. The runtime lock is taken and kept for
// the process, so the case runs in a child of its own.
TEST(AlreadyRunningPopup, AFolderLockThatCannotBeTakenIsToldAndTheRunStops) {
    TempFolder runtime;
    TempFolder data;
    const std::string lock = (data.path() / std::string(SINGLE_INSTANCE_LOCK_NAME)).string();
    // The name is taken by a FIFO before the fork, so the child finds it there from the start.
    ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
    const pid_t pid = ::fork();
    // The child leaves through _exit, which runs no destructors and no further tests; a normal
    // return would remove the folders the parent still uses and carry on with the suite.
    if (pid == 0) {
        ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
        ::setenv("VARNIX_APP_DATA_DIR", data.path().c_str(), 1);
        std::string title;
        std::string text;
        ui_test::answer_next_message([&](QWidget* popup) {
            title = popup->windowTitle().toStdString();
            text = popup->findChild<QLabel*>("message_label")->text().toStdString();
        });
        // The exit code tells the outcome: 0 is the expected error with the right dialog, 2 means
        // the run went on as first instance, 3 that it was taken for a second one, and 4 an error
        // with the wrong flag, title or text.
        int answer = 1;
        try {
            answer = check_process_instances() ? 2 : 3;
        } catch (const VarnixRuntimeError& e) {
            answer = e.user_notified && title == INSTANCE_LOCK_FAILED_TITLE && text.find(lock) != std::string::npos ? 0 : 4;
        }
        ::_exit(answer);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal fails the first half. The raw status is printed, in which Linux
    // keeps the exit code in the higher byte, so a code of 2 reads as 512.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(AlreadyRunningPopup, AFirstInstanceSeesNoPopup) {
    // The first instance keeps its lock for the rest of its process, and a forked case of another
    // test would inherit it: this one runs in a child of its own.
    TempFolder runtime;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
        bool popup = false;
        const bool first = check_process_instances();
        // Visibility is not asked for: even a popup that was built and hidden counts as a failure.
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->objectName() == "varnix_already_running") popup = true;
        }
        ::_exit(first && !popup ? 0 : 1);
    }
    // The parent waits here before its folder is removed, so the child has its runtime folder for
    // as long as it runs.
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace varnix
