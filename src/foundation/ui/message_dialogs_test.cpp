/*
 * Drives the dialogs through the real Qt event loop. Because showing a dialog blocks, each such
 * test first arms an answer or a timer, then makes the call; the answer runs inside the call's own
 * wait, records what the dialog looks like and lets it close. The checks on those records follow
 * once the call has returned and the dialog is gone. Other tests build a popup directly to measure
 * its layout, or check the size and text helpers without any window.
 */
#include "foundation/ui/message_dialogs.hpp"

#include <QApplication>
#include <QLabel>
#include <QAbstractButton>
#include <QMessageBox>
#include <QTimer>
#include <QPushButton>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "foundation/app_errors.hpp"
#include "foundation/test_scaffold.hpp"
#include "foundation/ui/popup_coordinator.hpp"
#include "foundation/ui/ui_test_support.hpp"

namespace varnix {
namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempFolder;
using ui_test::answer_next_message;
using ui_test::click;
using ui_test::message_popups;
using ui_test::pump_until;

// Holds copies of what a popup showed, since the popup itself is destroyed by the time the
// blocking call returns. The flags start false, so a dialog that was never looked at cannot pass
// for one with buttons.
struct Seen {
    std::string title;
    std::string body;
    std::string style_sheet;
    bool report_button = false;
    bool help_button = false;
    bool ok_button = false;
    QSize size;
};

// Must run while the popup is open. The buttons are optional and tested for null, but the two
// labels are read directly, so every popup given here must have them.
Seen look(QWidget* popup) {
    Seen seen;
    seen.title = popup->windowTitle().toStdString();
    seen.body = popup->findChild<QLabel*>("message_label")->text().toStdString();
    seen.style_sheet = popup->styleSheet().toStdString();
    seen.report_button = popup->findChild<QPushButton*>("report_button") != nullptr;
    seen.help_button = popup->findChild<QPushButton*>("help_button") != nullptr;
    seen.ok_button = popup->findChild<QPushButton*>("ok_button") != nullptr;
    seen.size = popup->size();
    // Checked for each dialog that passes through here: the title strip and the window title must
    // agree.
    EXPECT_EQ(popup->findChild<QLabel*>("title_label")->text(), popup->windowTitle());
    return seen;
}

// Points the program's data folder at a temporary one, so reports are written there. `root` must
// be declared before `env`, which is initialised from its path.
class MessageDialogs : public ::testing::Test {
protected:
    TempFolder root;
    ScopedEnv env{"VARNIX_APP_DATA_DIR", root.path().string()};
    // Where a report is expected below the data folder. The file name is fixed, so a second report
    // in the same test has the same path.
    fs::path report_path() const { return root / "DiagnosticReports" / "varnix-diagnostic-report.zip"; }
};

TEST_F(MessageDialogs, CodedErrorWithReport) {
    Seen seen;
    // Armed before the call, because show_user_error does not return until the dialog has been
    // answered.
    answer_next_message([&](QWidget* popup) { seen = look(popup); });
    const UserErrorMessage shown = show_user_error(
        std::make_exception_ptr(BrowserSessionError("Browser session lost")), {.phase = "trading_runtime"});

    EXPECT_EQ(shown.key, "browser_session");
    EXPECT_EQ(seen.title, "Browser Session Interrupted (VNX-004)");
    // The expected text starts from the returned record, which ties what the caller gets to what
    // the user was shown.
    EXPECT_EQ(seen.body, format_user_error_message(shown) + "\n\nDiagnostic report saved automatically:\n" +
                             report_path().string() +
                             "\n\nSelect Open Diagnostic Report to reveal the ZIP in File Explorer, then attach it "
                             "to your support message.");
    EXPECT_NE(seen.style_sheet.find("#header_frame, #title_label { background: #b3261e;"), std::string::npos);
    EXPECT_TRUE(seen.report_button);
    EXPECT_FALSE(seen.help_button);  // no help address in this build
    EXPECT_TRUE(seen.ok_button);
    EXPECT_GE(seen.size.width(), 460);
    EXPECT_GE(seen.size.height(), 220);
    EXPECT_TRUE(fs::is_regular_file(report_path()));  // written before the dialog opened
    EXPECT_TRUE(message_popups().empty());
}

TEST_F(MessageDialogs, UnclassifiedFailureIsTheTechnicalFallback) {
    Seen seen;
    answer_next_message([&](QWidget* popup) { seen = look(popup); });
    // A plain std::runtime_error matches no specific code, which leads to VNX-021.
    const UserErrorMessage shown = show_user_error(std::make_exception_ptr(std::runtime_error("weird")));

    EXPECT_EQ(shown.code, "VNX-021");
    EXPECT_EQ(seen.title, "General Technical Fallback (VNX-021)");
    const std::string blocks = format_user_error_message(shown);
    const std::string note =
        "\n\nNote:\nVNX-021 means Varnix could not match this problem to a specific user-fixable error code.";
    // Fixes the order of blocks, note and report paragraph, and leaves out the path that follows.
    EXPECT_TRUE(seen.body.starts_with(blocks + note + "\n\nDiagnostic report saved automatically:\n")) << seen.body;
    EXPECT_NE(blocks.find("please contact Varnix customer care."), std::string::npos);
    // These two colours belong to the technical palette: its window ground and its frame.
    EXPECT_NE(seen.style_sheet.find("#varnix_message_popup { background: #11151f; }"), std::string::npos);
    EXPECT_NE(seen.style_sheet.find("#border_frame { background: #f2b84b; }"), std::string::npos);
}

TEST_F(MessageDialogs, FailedReportIsToldAndHasNoButton) {
    // The temporary stream is closed at the end of this statement, leaving a regular file. The
    // data folder is then set to a path below that file, where no directory can be created, so
    // saving the report has to fail.
    std::ofstream(root / "blocked") << "a file where the storage root should be";
    ScopedEnv blocked{"VARNIX_APP_DATA_DIR", (root / "blocked" / "root").string()};
    Seen seen;
    answer_next_message([&](QWidget* popup) { seen = look(popup); });
    show_user_error(std::make_exception_ptr(NavigationError("slow")));
    EXPECT_EQ(seen.title, "Varnix Could Not Load (VNX-005)");
    EXPECT_TRUE(seen.body.ends_with("\n\nVarnix could not save a diagnostic report for this error.")) << seen.body;
    // No report was saved, so there is no path and hence no button.
    EXPECT_FALSE(seen.report_button);
}

// The second call is made from a timer that fires within the first call's wait, so the two calls
// are nested on one thread. Both failures give the same title and body, the report's path
// included, and that is what makes the coordinator treat them as one dialog.
TEST_F(MessageDialogs, SameCodedErrorWhileOpenFocusesItAndBothWait) {
    int opened = 0;
    bool second_returned = false;
    std::string second_key;
    auto* first_timer = new QTimer;
    first_timer->setSingleShot(true);
    QObject::connect(first_timer, &QTimer::timeout, [&] {
        first_timer->deleteLater();
        opened = static_cast<int>(message_popups().size());
        // A second raise of the same failure while the first dialog is open.
        answer_next_message([&](QWidget*) { opened = static_cast<int>(message_popups().size()); });
        second_key = std::string(show_user_error(std::make_exception_ptr(BrowserSessionError("lost"))).key);
        second_returned = true;
    });
    first_timer->start(50);
    // Returns last, because the timer's handler, with the whole second call in it, runs inside
    // this call's wait; `second_returned` is therefore set by now.
    const UserErrorMessage first = show_user_error(std::make_exception_ptr(BrowserSessionError("lost")));
    EXPECT_EQ(first.key, "browser_session");
    EXPECT_TRUE(second_returned);
    EXPECT_EQ(second_key, "browser_session");
    EXPECT_EQ(opened, 1);  // one dialog, answered once, released both callers
}

// Same title and same text, but "info" and "error" give different kinds, so two dialogs must be
// open together.
TEST_F(MessageDialogs, DifferentErrorTypesAreDifferentDialogs) {
    int most_open = 0;
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [&] {
        const auto popups = message_popups();
        most_open = std::max(most_open, static_cast<int>(popups.size()));
        // Nothing is clicked until both are open. The timer stops first, so a later tick cannot
        // click them again.
        if (popups.size() == 2) {
            timer->stop();
            timer->deleteLater();
            click(popups[1], "ok_button");
            click(popups[0], "ok_button");
        }
    });
    timer->start(10);
    // Fires 30 ms later, inside the wait of the call below; otherwise the second dialog could not
    // open before the first had closed.
    QTimer::singleShot(30, [] { show_message("Same", "Same text", {.error_type = "error"}); });
    show_message("Same", "Same text", {.error_type = "info"});
    pump_until([] { return message_popups().empty(); });
    EXPECT_EQ(most_open, 2);
}

TEST_F(MessageDialogs, InfoUsesTheBlueHeaderAndSizesClampToTheScreen) {
    Seen seen;
    answer_next_message([&](QWidget* popup) {
        seen = look(popup);
        // close() returns false when the close event was ignored.
        EXPECT_FALSE(popup->close());  // the title bar's close request is ignored
        EXPECT_TRUE(popup->isVisible());
        EXPECT_TRUE(popup->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        EXPECT_EQ(popup->windowModality(), Qt::ApplicationModal);
        EXPECT_EQ(popup->minimumSize(), popup->maximumSize());  // not resizable
    });
    // No options are given, so the default type "info" selects the blue header.
    show_message("Saved", "Your settings were saved.");
    EXPECT_NE(seen.style_sheet.find("background: #1f5d99;"), std::string::npos);
    // Both sides of 300 by 150 lie under the least size and are raised to it. In the next check
    // both exceed the screen's bound: 1920 - 80 = 1840 and 1080 - 100 = 980.
    EXPECT_EQ(message_dialog_size({300, 150}, {1920, 1080}), QSize(460, 220));
    EXPECT_EQ(message_dialog_size({2000, 1100}, {1920, 1080}), QSize(1840, 980));
}

// A report that cannot be shown (the ZIP is gone; with no file manager, xdg-open fails the same
// way) leaves the coded dialog open and tells the report's path.
TEST_F(MessageDialogs, MissingReportLeavesTheDialogOpenAndTellsThePath) {
    bool stayed_open = false;
    Seen told;
    // Only a path; no file is ever created there.
    const fs::path gone = root / "deleted.zip";
    answer_next_message([&](QWidget* popup) {
        // Answers the dialog the click opens, from inside the click.
        auto* timer = new QTimer;
        // Repeats until the second dialog appears. It picks the dialog by its title, because the
        // first one is open as well and must not be answered here.
        QObject::connect(timer, &QTimer::timeout, timer, [&, timer] {
            for (QWidget* shown : message_popups()) {
                if (shown->windowTitle() != REPORT_NOT_SHOWN_TITLE) continue;
                timer->stop();
                timer->deleteLater();
                told = look(shown);
                click(shown, "ok_button");
            }
        });
        timer->start(10);
        // Does not return until the second dialog is closed, since the click handler waits for it;
        // the timer above has to be running before this line.
        click(popup, "report_button");
        // Gives the first dialog time to disappear, had it been closed by mistake, before the next
        // line looks for it.
        ui_test::pump(20);
        stayed_open = !message_popups().empty();
    });
    show_message("t", "m", {.diagnostic_report_path = gone});
    EXPECT_TRUE(stayed_open);
    EXPECT_EQ(told.title, REPORT_NOT_SHOWN_TITLE);
    EXPECT_NE(told.body.find(gone.string()), std::string::npos) << told.body;
}

// The worker's call must open its dialog on the application's thread and keep the worker blocked
// until the dialog is closed.
TEST_F(MessageDialogs, WorkerThreadCallIsShownOnTheUiThreadAndBlocksTheWorker) {
    std::atomic<bool> worker_done = false;
    QThread* dialog_thread = nullptr;
    // Starts as true, so the final check also fails if the callback never ran.
    bool done_while_open = true;
    answer_next_message([&](QWidget* popup) {
        dialog_thread = popup->thread();
        // Leaves the worker 30 ms in which it could wrongly return while the dialog is open.
        ui_test::pump(30);
        done_while_open = worker_done;
    });
    std::thread worker([&] {
        show_message("From the worker", "Paused", {.error_type = "error"});
        worker_done = true;
    });
    // The main thread has to process events here, because the worker's dialog is queued to it;
    // joining at once would leave both waiting for each other. The limit is 5000 ms.
    const bool finished = pump_until([&] { return worker_done.load(); }, 5000);
    worker.join();
    EXPECT_TRUE(finished);
    EXPECT_EQ(dialog_thread, QApplication::instance()->thread());
    EXPECT_FALSE(done_while_open);  // the worker waited for the dialog
}

TEST_F(MessageDialogs, HelpAddressAddsTheHelpButton) {
    Seen seen;
    answer_next_message([&](QWidget* popup) { seen = look(popup); });
    // "r.zip" is never created: the report button depends on a path being given, not on the file
    // being there.
    show_message("t", "m", {.help_url = "https://help.example.test/vnx", .diagnostic_report_path = root / "r.zip"});
    EXPECT_TRUE(seen.help_button);
    EXPECT_TRUE(seen.report_button);
}

TEST_F(MessageDialogs, CodedErrorFromAWorkerReturnsItsRow) {
    std::optional<std::string> key;
    std::atomic<bool> done = false;
    // Nothing to inspect, but the dialog still needs an answer, or the worker would stay blocked.
    answer_next_message([](QWidget*) {});
    std::thread worker([&] {
        // `key` is written by the worker and read only after join(), so it needs no lock; the flag
        // polled meanwhile is atomic.
        key = std::string(show_user_error(std::make_exception_ptr(AuthenticationTimeoutError("login"))).key);
        done = true;
    });
    pump_until([&] { return done.load(); }, 5000);
    worker.join();
    EXPECT_EQ(key, "login_timeout");
    EXPECT_TRUE(fs::is_regular_file(report_path()));
}

// One row of the table below. `name` becomes part of the test's name, and `first_lines` need only
// be the beginning of the body.
struct FixedCase {
    const char* name;
    std::function<void()> show;
    std::string title;
    std::string first_lines;
};

// Takes over the temporary data folder from MessageDialogs and adds the table row as parameter.
class FixedDialogs : public MessageDialogs, public ::testing::WithParamInterface<FixedCase> {};

TEST_P(FixedDialogs, TitleAndCodeBlocks) {
    Seen seen;
    answer_next_message([&](QWidget* popup) { seen = look(popup); });
    GetParam().show();
    EXPECT_EQ(seen.title, GetParam().title);
    EXPECT_TRUE(seen.body.starts_with(GetParam().first_lines)) << seen.body;
    // The red of the standard error palette, expected for every fixed dialog.
    EXPECT_NE(seen.style_sheet.find("#b3261e"), std::string::npos);
}

// Some rows give the full text, others just the code block. The browser start failure has two
// rows: without a message it shows the usual blocks, with one it shows only that message.
INSTANTIATE_TEST_SUITE_P(
    All, FixedDialogs,
    ::testing::Values(
        FixedCase{"ErrorPopup", [] { show_error_popup(); }, "Connection Problem (VNX-001)",
                  "Error code:\nVNX-001\n\nLikely cause:\nVarnix could not complete an internet or service "
                  "connection check.\n\nWhat to do:\nCheck your internet connection, firewall, or VPN, then try "
                  "again in a few minutes."},
        FixedCase{"BrowserUpdate", [] { show_browser_update_message(); }, "Browser Update Required (VNX-002)",
                  "Error code:\nVNX-002\n\n"},
        FixedCase{"BrowserLaunchFail", [] { browser_launch_fail(); }, "Browser Could Not Start (VNX-003)",
                  "Error code:\nVNX-003\n\nLikely cause:\nVarnix could not open or connect to Chrome or Microsoft "
                  "Edge.\n\nWhat to do:\nInstall or update"},
        FixedCase{"BrowserLaunchFailOwnText", [] { browser_launch_fail("Chromium exited at once."); },
                  "Browser Could Not Start (VNX-003)", "Chromium exited at once."},
        FixedCase{"NoSuchWindow", [] { no_such_window_message(); }, "Browser Session Interrupted (VNX-004)",
                  "Error code:\nVNX-004\n\n"},
        FixedCase{"Timeout", [] { timeout_message(); }, "Varnix Could Not Load (VNX-005)", "Error code:\nVNX-005\n\n"},
        FixedCase{"SideBar", [] { right_side_bar_not_found(); }, "Varnix Page Changed (VNX-009)",
                  "Error code:\nVNX-009\n\n"},
        FixedCase{"ClickIntercepted", [] { element_click_intercepted_message(); }, "Action Was Blocked (VNX-010)",
                  "Error code:\nVNX-010\n\n"},
        FixedCase{"Currency", [] { currency_error_message(); }, "Currency Pair Not Ready (VNX-012)",
                  "Error code:\nVNX-012\n\n"},
        FixedCase{"Percentage", [] { percentage_error_message(); }, "Payout Percentage Not Ready (VNX-013)",
                  "Error code:\nVNX-013\n\n"},
        FixedCase{"Time", [] { time_error_message(); }, "Trade Time Not Ready (VNX-014)", "Error code:\nVNX-014\n\n"},
        FixedCase{"CapitalOverBalance", [] { popup_trade_capital_over_balance(); },
                  "Trade Capital Is Higher Than Balance (VNX-016)",
                  "Error code:\nVNX-016\n\nLikely cause:\nYour trade capital is larger than the available account "
                  "balance.\n\nWhat to do:\nTop up your account or reduce your trade capital before starting "
                  "again."}),
    [](const auto& info) { return std::string(info.param.name); });

// A question asked by an always-on-top window stands above it and is raised and active, or (with
// no window manager to stack it) it would open unseen beneath the window that asked.
TEST(NativeConfirmation, AQuestionFromAnAlwaysOnTopWindowIsOnTopAndActive) {
    // Has the always-on-top flag itself, which is the condition for the question to take it over.
    QWidget owner(nullptr, Qt::Window | Qt::WindowStaysOnTopHint);
    owner.resize(300, 200);
    owner.show();
    bool seen_on_top = false;
    bool seen_active = false;
    bool seen_dark = false;  // the trading window's dark palette, not the system's light one
    // The question is activated once painted, so it is watched for a while rather than looked at once.
    QTimer watch;
    // Counts the ticks. After 200 of them, about two seconds at 10 ms each, the box is answered
    // even if it never became active, so the test fails on its checks instead of hanging.
    int looks = 0;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        ++looks;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->objectName() != CONFIRMATION_OBJECT_NAME || !widget->isVisible()) continue;
            // Overwritten on each tick, so the checks at the end see the state at the last look
            // before the click.
            seen_on_top = widget->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
            seen_dark = ui_test::colour_share(widget, ui_test::DARK_DIALOG_GROUND) > 0.6;
            seen_active = QApplication::activeWindow() == widget;
            if (seen_active || looks >= 200) {
                watch.stop();
                // Presses OK, which ends the box's exec() and makes the call below return true.
                qobject_cast<QMessageBox*>(widget)->button(QMessageBox::Ok)->click();
            }
        }
    });
    watch.start(10);
    // Blocks in the box's own event loop, where the timer started above keeps firing.
    EXPECT_TRUE(ask_native_confirmation(&owner, "Question", "Go on?"));
    EXPECT_TRUE(seen_on_top);
    EXPECT_TRUE(seen_active);
    EXPECT_TRUE(seen_dark);
}

// A short message is shown at the least size; what its text leaves free lies between the text and
// the buttons, which sit at the dialog's bottom edge (its body's padding below them).
TEST(MessageDialog, AShortMessageKeepsItsButtonsAtTheBottomEdge) {
    // One text far below the least height and one with the three usual blocks, so the spare height
    // differs between them.
    for (const char* text : {"Short.", "Error code:\nVNX-016\n\nLikely cause:\nA cause.\n\nWhat to do:\nAn action."}) {
        SCOPED_TRACE(text);
        // Built directly, without the coordinator and without a parent, so the test owns the popup
        // and deletes it at the end of each round.
        QWidget* popup = _create_message_popup("Title", text, "error", nullptr, std::nullopt, std::nullopt);
        popup->show();
        ui_test::pump(20);
        auto* ok = popup->findChild<QPushButton*>("ok_button");
        auto* message = popup->findChild<QWidget*>("message_label");
        // Maps the bottom edge of OK into the popup's coordinates. In a popup 220 high with that
        // edge at 201, 19 pixels remain: 18 of body margin and 1 of frame.
        const int below_ok = popup->height() - ok->mapTo(popup, QPoint(0, ok->height())).y();
        EXPECT_GE(popup->height(), 220);
        EXPECT_LE(below_ok, 18 + 1 + 2);  // the body's 18 px and the 1 px frame
        // From the bottom of the message to the top of OK there must be at least the fixed spacing
        // of 16, whatever the stretch adds.
        EXPECT_GE(ok->mapTo(popup, QPoint(0, 0)).y() - message->mapTo(popup, QPoint(0, message->height())).y(), 16);
        delete popup;
    }
}

TEST(CodedMessage, ExtraNoteIsAFourthBlock) {
    EXPECT_EQ(_format_coded_message("VNX-015", "cause", "action", "note"),
              "Error code:\nVNX-015\n\nLikely cause:\ncause\n\nWhat to do:\naction\n\nnote");
    // Without a note the text ends right after the action, with no trailing line breaks.
    EXPECT_EQ(_format_coded_message("VNX-015", "cause", "action"),
              "Error code:\nVNX-015\n\nLikely cause:\ncause\n\nWhat to do:\naction");
}

}  // namespace
}  // namespace varnix
