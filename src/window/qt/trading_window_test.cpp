#include "window/qt/trading_window.hpp"

#include <QApplication>
#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QWindow>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "foundation/test_scaffold.hpp"
#include "foundation/ui/qt_test_application.hpp"
#include "foundation/ui/ui_test_support.hpp"
#include "trading/cycle/balance_evidence.hpp"
#include "trading/cycle/balance_window.hpp"
#include "trading/cycle/order_placement.hpp"
#include "trading/cycle/reconciliation_pause.hpp"
#include "trading/session/settlement_cycle_fixture.hpp"
#include "window/gui_runtime_flow.hpp"
#include "recovery/page_unavailable_recovery.hpp"
#include "recovery/page_unavailable_recovery_controller.hpp"
#include "window/gui_status_controls.hpp"
#include "window/orders_left_open.hpp"
#include "window/qt/trading_form.hpp"
#include "window/qt/session_popups.hpp"
#include "window/recovery_view.hpp"
#include "window/session_lifecycle.hpp"
#include "window/trading_cycle_view.hpp"
#include "window/trading_gui.hpp"
#include "window/ui_runtime.hpp"

namespace varnix {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempFolder;
using ui_test::pump_until;

VARNIX_QT_TEST_APPLICATION("varnix_window");

void answer_confirmation(QMessageBox::StandardButton answer) {
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, timer, [timer, answer] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (box != nullptr && box->objectName() == "varnix_confirmation" && box->isVisible()) {
                timer->stop();
                timer->deleteLater();
                box->button(answer)->click();
                return;
            }
        }
    });
    timer->start(10);
}

QWidget* visible_window(const char* name) {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == name && widget->isVisible()) return widget;
    }
    return nullptr;
}

class TradingWindowTest : public ::testing::Test {
protected:
    void TearDown() override {
        ui_test::pump(20);
        master.reset();
        ui_test::pump(20);
    }
    QPushButton* button(const char* name) { return window->findChild<QPushButton*>(name); }
    bool on_top() const { return window->windowFlags().testFlag(Qt::WindowStaysOnTopHint); }

    TempFolder data;
    ScopedEnv data_root{"VARNIX_APP_DATA_DIR", data.path().string()};
    std::unique_ptr<QWidget> master = std::make_unique<QWidget>();
    QWidget* launcher = new QWidget(master.get(), Qt::Window);
    QPointer<QWidget> window = new QWidget(master.get(), Qt::Window | Qt::WindowStaysOnTopHint);
};

TEST_F(TradingWindowTest, TheStatusTableShowsOnTheRealWindow) {
    TradingGUI& gui = create_trading_gui(window, nullptr, "kelda", launcher);
    window->show();
    // At construction: Stop and Pause/Resume disabled, no status.
    EXPECT_FALSE(button(STOP_BUTTON)->isEnabled());
    EXPECT_FALSE(button(PAUSE_RESUME_BUTTON)->isEnabled());
    EXPECT_FALSE(gui.is_start || gui.is_resumed || gui.is_stopped || gui.is_idle || gui.is_active);

    trade_status_resume(gui);
    EXPECT_TRUE(on_top());
    EXPECT_FALSE(button(START_TRADE_BUTTON)->isEnabled());
    EXPECT_TRUE(button(STOP_BUTTON)->isEnabled());
    EXPECT_EQ(button(PAUSE_RESUME_BUTTON)->text(), "Pause");

    button(PAUSE_RESUME_BUTTON)->click();  // the user's Pause, no order open: in force at once
    EXPECT_TRUE(gui.is_paused);
    EXPECT_TRUE(on_top());
    EXPECT_TRUE(button(STOP_BUTTON)->isEnabled());
    EXPECT_EQ(button(PAUSE_RESUME_BUTTON)->text(), "Resume");
    trade_status_resume(gui);

    trade_status_hold_pause(gui);  // a pause pending behind an open order
    EXPECT_TRUE(on_top());
    EXPECT_TRUE(button(STOP_BUTTON)->isEnabled());
    EXPECT_FALSE(button(PAUSE_RESUME_BUTTON)->isEnabled());
    EXPECT_EQ(button(PAUSE_RESUME_BUTTON)->text(), QString::fromUtf8("Pausing\u2026"));  // till the loop pauses
    EXPECT_TRUE(window->isVisible());

    trade_status_pause(gui);  // the pause popup's OK
    EXPECT_TRUE(on_top());
    EXPECT_FALSE(button(START_TRADE_BUTTON)->isEnabled());
    EXPECT_TRUE(button(PAUSE_RESUME_BUTTON)->isEnabled());
    EXPECT_EQ(button(PAUSE_RESUME_BUTTON)->text(), "Resume");

    gui.selected_option = 1;
    gui.num_losses = 2;
    trade_status_stop(gui);
    EXPECT_TRUE(button(CALL_BUTTON)->isEnabled());
    EXPECT_TRUE(button(PUT_BUTTON)->isEnabled());
    EXPECT_FALSE(button(STOP_BUTTON)->isEnabled());
    EXPECT_EQ(button(PAUSE_RESUME_BUTTON)->text(), "Pause");
    EXPECT_EQ(gui.num_losses, 0);
}

// Stop while the session's worker settles its open order: both views say the session is stopping
// after that order and offer no Start, Stop or Pause until the worker has ended; then Start.
TEST_F(TradingWindowTest, AStopWithAnOrderOpenShowsTheSessionStoppingUntilItsWorkerEnds) {
    TradingGUI& gui = create_trading_gui(window, nullptr, "kelda", launcher);
    window->show();
    trade_status_resume(gui);
    set_trade_session_id(gui, std::string(32, 'a'));
    note_journalled_order(gui, nlohmann::ordered_json{{"journal_event", "trade_submitted"}, {"trade_id", "o1"}});
    std::atomic<bool> settled{false};
    gui.trading_thread = std::make_shared<TradingThread>(
        [&] {
            while (!settled.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        },
        "varnix-trading-loop");
    const auto shown = [&](const char* name) {
        auto* b = button(name);
        return b != nullptr && b->isVisibleTo(window);
    };
    for (const char* view : {"collapse_gui", "expand_gui"}) {
        SCOPED_TRACE(view);
        gui_method(gui, view);
        _sync_stop_requested_controls(gui);
        ui_test::pump(20);
        EXPECT_TRUE(gui.is_stopping);
        EXPECT_TRUE(gui.is_stopped);
        EXPECT_TRUE(on_top());
        EXPECT_FALSE(button(START_TRADE_BUTTON)->isEnabled());
        if (std::string(view) == "collapse_gui") {
            EXPECT_FALSE(shown("compact_start_button"));
            EXPECT_TRUE(shown("compact_stop_button"));
            EXPECT_FALSE(shown("compact_pause_button"));
            EXPECT_FALSE(button("compact_stop_button")->isEnabled());
            EXPECT_EQ(button("compact_stop_button")->text(), QString::fromUtf8("Stopping after open order\u2026"));
        } else {
            EXPECT_TRUE(shown(STOP_BUTTON));
            EXPECT_FALSE(shown(PAUSE_RESUME_BUTTON));
            EXPECT_FALSE(button(STOP_BUTTON)->isEnabled());
            EXPECT_EQ(button(STOP_BUTTON)->text(), QString::fromUtf8("Stopping after open order\u2026"));
        }
        // A status the settling order passes through offers no Start.
        trade_status_active(gui);
        EXPECT_FALSE(button(START_TRADE_BUTTON)->isEnabled());
        EXPECT_FALSE(button("compact_start_button")->isVisibleTo(window) &&
                     button("compact_start_button")->isEnabled());
        trade_status_resume(gui);
    }
    window->grab().save(QString::fromStdString((data.path() / "stopping.png").string()));

    // The worker ends and its session with it: the window offers Start again.
    settled = true;
    gui.trading_thread.load()->join(5);
    gui.trading_thread.store(nullptr);
    set_trade_session_id(gui, std::nullopt);
    _restore_inputs_after_trading_session(gui);
    ui_test::pump(20);
    EXPECT_FALSE(gui.is_stopping);
    EXPECT_TRUE(gui.is_stopped);
    EXPECT_TRUE(button(START_TRADE_BUTTON)->isEnabled());
    EXPECT_TRUE(shown(STOP_BUTTON) && shown(PAUSE_RESUME_BUTTON));
    EXPECT_EQ(button(STOP_BUTTON)->text(), "Stop");
    gui_method(gui, "collapse_gui");
    ui_test::pump(20);
    EXPECT_TRUE(shown("compact_start_button"));
    EXPECT_EQ(button("compact_stop_button")->text(), "Stop");
}

// Pause while an order is open: the session pauses once that order has settled, and both views
// say so until then; the settled order's pause offers Resume.
TEST_F(TradingWindowTest, APauseWithAnOrderOpenSaysItWaitsForThatOrder) {
    TradingGUI& gui = create_trading_gui(window, nullptr, "kelda", launcher);
    window->show();
    trade_status_resume(gui);
    set_trade_session_id(gui, std::string(32, 'b'));
    note_journalled_order(gui, nlohmann::ordered_json{{"journal_event", "trade_submitted"}, {"trade_id", "o2"}});
    const QString pausing = QString::fromUtf8("Pausing after open order\u2026");
    toggle_pause_resume(gui);
    ui_test::pump(20);
    EXPECT_TRUE(gui.is_hold_pause);
    EXPECT_TRUE(gui.orders_in_flight.held()) << "a new order could go out during the pending pause";
    // The caption says it whole where the button has room for it, else short with the whole as its tip.
    const auto says_pausing = [&](const char* name) {
        const QString text = button(name)->text();
        return (text == pausing || text == QString::fromUtf8("Pausing\u2026")) && button(name)->toolTip() == pausing;
    };
    EXPECT_TRUE(says_pausing(PAUSE_RESUME_BUTTON)) << button(PAUSE_RESUME_BUTTON)->text().toStdString();
    EXPECT_FALSE(button(PAUSE_RESUME_BUTTON)->isEnabled());
    // The caption shows whole, Stop stays the user's and the window stays on top.
    const auto fits = [&](const char* name) {
        QPushButton* shown = button(name);
        return shown->width() >= shown->fontMetrics().horizontalAdvance(shown->text());
    };
    EXPECT_TRUE(fits(PAUSE_RESUME_BUTTON));
    EXPECT_TRUE(button(STOP_BUTTON)->isEnabled());
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    window->grab().save(QString::fromStdString((data.path() / "pausing.png").string()));
    gui_method(gui, "collapse_gui");
    ui_test::pump(20);
    EXPECT_TRUE(says_pausing("compact_pause_button")) << button("compact_pause_button")->text().toStdString();
    EXPECT_TRUE(fits("compact_pause_button"));
    EXPECT_TRUE(button("compact_stop_button")->isEnabled());
    EXPECT_FALSE(button("compact_pause_button")->isEnabled());
    // The order's result is recorded: the pause is in force at once, its popup shows, Resume.
    bool popup_seen = false;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, &answer, [&] {
        if (QWidget* popup = ui_test::shown_window("varnix_pause_popup")) {
            popup_seen = true;
            ui_test::click(popup, "pause_ok");
        }
    });
    answer.start(10);
    note_journalled_order(gui, nlohmann::ordered_json{
                                   {"journal_event", "cycle_completed"}, {"trade_id", "o2"}, {"result_verified", true}});
    ASSERT_TRUE(ui_test::pump_until([&] { return gui.is_paused.load() && popup_seen; }));
    answer.stop();
    ui_test::pump(20);
    EXPECT_TRUE(gui.orders_in_flight.held()) << "the pause in force lets orders go out";
    EXPECT_EQ(button("compact_pause_button")->text(), "Resume");
    gui_method(gui, "expand_gui");
    ui_test::pump(20);
    EXPECT_EQ(button(PAUSE_RESUME_BUTTON)->text(), "Resume");
    EXPECT_TRUE(button(PAUSE_RESUME_BUTTON)->isEnabled());
    set_trade_session_id(gui, std::nullopt);
}

// A lower threshold the session accepted (Continue on the asset, with or without Remember) shows in
// the Payout Threshold field for the rest of the session; the next session starts from the form's.
TEST_F(TradingWindowTest, ThePayoutThresholdFieldShowsTheThresholdInForce) {
    TradingGUI& gui = create_trading_gui(window, nullptr, "kelda", launcher);
    window->show();
    auto* field = window->findChild<QAbstractSpinBox*>("payout_alert_threshold_spinbox");
    ASSERT_NE(field, nullptr);
    ASSERT_EQ(gui.payout_alert_threshold_var.get(), "92");
    gui.payout_alert_threshold = 0.92;
    set_trade_session_id(gui, std::string(32, 'c'));
    create_session_payout_gate(gui);
    for (const double accepted : {0.9, 0.885}) {
        auto context = gui.payout_decision_state->new_context(std::string("EUR/USD OTC"), accepted);
        ASSERT_TRUE(gui.payout_decision_state->begin_episode(context).second);
        ASSERT_TRUE(gui.payout_decision_state->accept_lower(context));
        const std::string shown = accepted == 0.9 ? "90" : "88.5";
        EXPECT_TRUE(ui_test::pump_until([&] { return field->text().toStdString() == shown; })) << shown;
        EXPECT_EQ(gui.payout_alert_threshold_var.get(), shown);
    }
    window->grab().save(QString::fromStdString((data.path() / "threshold_in_force.png").string()));
    set_trade_session_id(gui, std::nullopt);
    _restore_inputs_after_trading_session(gui);
    EXPECT_EQ(gui.payout_alert_threshold_var.get(), "92");
    EXPECT_EQ(field->text().toStdString(), "92");
}

TEST_F(TradingWindowTest, AWorkersStatusChangeGoesThroughTheUiThread) {
    TradingGUI& gui = create_trading_gui(window, nullptr, "sova", launcher);
    window->show();
    std::atomic<bool> done{false};
    bool paused = false;
    std::thread worker([&] {
        trade_status_pause(gui);
        paused = gui.is_paused.load();
        done = true;
    });
    EXPECT_TRUE(pump_until([&] { return done.load(); }, 20000));
    worker.join();
    EXPECT_TRUE(paused);
    EXPECT_EQ(button(PAUSE_RESUME_BUTTON)->text(), "Resume");
}

TEST_F(TradingWindowTest, TheQueuePumpRunsOnTheUiThread) {
    TradingGUI& gui = create_trading_gui(window, nullptr, "sova", launcher);
    std::atomic<int> ran{0};
    const auto ui = QThread::currentThread();
    std::thread([&] { gui.queue.put([&] { ran = QThread::currentThread() == ui ? 1 : -1; }); }).join();
    EXPECT_TRUE(pump_until([&] { return ran.load() != 0; }, 20000));
    EXPECT_EQ(ran, 1);
}

TEST_F(TradingWindowTest, TheCapitalQuestionTakesTheNextAnswerOrTheRealDialog) {
    TradingGUI& gui = create_trading_gui(window, nullptr, "sova", launcher);
    window->show();
    const auto ask = [&] {
        gui.trade_capital.reset();
        gui.starting_balance = 40.0;
        gui.is_running = true;
        std::optional<double> result;
        std::atomic<bool> done{false};
        std::thread worker([&] {
            result = check_trade_capital(gui);
            done = true;
        });
        EXPECT_TRUE(pump_until([&] { return done.load(); }, 20000));
        worker.join();
        return result;
    };
    queue_next_answers(window, {"close"});
    EXPECT_FALSE(ask());
    EXPECT_FALSE(gui.is_running);

    // The real "Note" dialog, answered with the tick and OK.
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, timer, [timer] {
        if (QWidget* note = visible_window("varnix_note_dialog")) {
            timer->stop();
            timer->deleteLater();
            note->findChild<QCheckBox*>("note_keep_default")->setChecked(true);
            note->findChild<QPushButton*>("note_ok")->click();
        }
    });
    timer->start(10);
    EXPECT_EQ(ask(), 40.0);
    EXPECT_TRUE(gui.is_resumed);
    EXPECT_EQ(gui.keep_default, true);
    EXPECT_EQ(ask(), 40.0);  // kept: not asked
}

TEST_F(TradingWindowTest, ClosingAsksAndBringsTheLauncherBack) {
    create_trading_gui(window, nullptr, "kelda", launcher);
    launcher->hide();
    window->show();

    answer_confirmation(QMessageBox::Cancel);
    window->close();
    ui_test::pump(200);
    ASSERT_FALSE(window.isNull());
    EXPECT_FALSE(launcher->isVisible());

    answer_confirmation(QMessageBox::Ok);
    window->close();
    EXPECT_TRUE(pump_until([&] { return window.isNull(); }));
    EXPECT_TRUE(launcher->isVisible());
}

// Presses the button of that text in the shown exit question once it shows, keeping its text.
void answer_choice(const QString& button_text, QString* question, QStringList* buttons) {
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, timer, [=] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (box == nullptr || box->objectName() != "varnix_confirmation" || !box->isVisible()) continue;
            timer->stop();
            timer->deleteLater();
            *question = box->text();
            buttons->clear();
            QAbstractButton* chosen = nullptr;
            for (QAbstractButton* each : box->buttons()) {
                buttons->push_back(each->text());
                if (each->text() == button_text) chosen = each;
            }
            if (chosen != nullptr) chosen->click();
            return;
        }
    });
    timer->start(10);
}

// With an order open the real question names it and offers to wait: Cancel stays; waiting shows
// the session stopping after its order and closes once the worker has ended.
TEST_F(TradingWindowTest, ClosingWithAnOrderOpenNamesItAndWaitsForItWhenAsked) {
    TradingGUI& gui = create_trading_gui(window, nullptr, "kelda", launcher);
    launcher->hide();
    window->show();
    trade_status_resume(gui);
    set_trade_session_id(gui, std::string(32, 'a'));
    note_journalled_order(gui, nlohmann::ordered_json{
                                   {"journal_event", "trade_submitted"},
                                   {"trade_id", "o1"},
                                   {"submitted_trade_identity",
                                    {{"direction", "call"}, {"stake", 1.0},
                                     {"expected_expiry", "2099-12-24T19:23:05.000000+00:00"}}}});
    std::atomic<bool> settled{false};
    gui.trading_thread = std::make_shared<TradingThread>(
        [&] {
            while (!settled.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            // Its result proven and journalled, the worker ends.
            note_journalled_order(gui, nlohmann::ordered_json{
                                           {"journal_event", "cycle_completed"}, {"trade_id", "o1"}, {"result_verified", true}});
        },
        "varnix-trading-loop");
    QString question;
    QStringList buttons;
    answer_choice("Cancel", &question, &buttons);
    window->close();
    ASSERT_TRUE(pump_until([&] { return !question.isEmpty(); }));
    EXPECT_TRUE(question.startsWith("An order is still open:\n  CALL 1.00, expires at 19:23:05\n")) << question.toStdString();
    buttons.sort();
    EXPECT_EQ(buttons, (QStringList{"&Wait for the Order", "Cancel", "Close &Now"}));
    ui_test::pump(100);
    ASSERT_FALSE(window.isNull());

    question.clear();
    answer_choice("&Wait for the Order", &question, &buttons);
    window->close();
    ASSERT_TRUE(pump_until([&] { return !question.isEmpty(); }));
    ASSERT_TRUE(pump_until([&] {
        auto* stop = window ? window->findChild<QPushButton*>(STOP_BUTTON) : nullptr;
        return stop != nullptr && stop->text() == QStringLiteral("Stopping after open order\u2026");
    }));
    ui_test::pump(300);
    EXPECT_FALSE(window.isNull()) << "closed under its open order";
    settled = true;
    EXPECT_TRUE(pump_until([&] { return window.isNull(); }));
    EXPECT_TRUE(launcher->isVisible());
}

// Dialogs whose colours no one gives wear the trading window's dark palette.
TEST_F(TradingWindowTest, TheNoteAndThePausePopupWearTheDarkPalette) {
    window->show();
    CustomDialog note(window, "Trade Capital is not defined. Your current account balance will be used as the stake "
                              "amount. Do you want to proceed?");
    note.show();
    ui_test::pump(20);
    EXPECT_EQ(note.width(), 400);
    EXPECT_GT(ui_test::colour_share(&note, ui_test::DARK_DIALOG_GROUND), 0.6);
    note.hide();
    bool dark = false;
    QTimer::singleShot(50, [&] {
        QWidget* popup = visible_window("varnix_pause_popup");
        ASSERT_NE(popup, nullptr);
        dark = ui_test::colour_share(popup, ui_test::DARK_DIALOG_GROUND) > 0.6;
        popup->findChild<QPushButton*>("pause_ok")->click();
    });
    EXPECT_TRUE(run_pause_popup(window, "Trading has been paused."));
    EXPECT_TRUE(dark);
}

TEST_F(TradingWindowTest, AWindowWithoutAControllerHasNone) {
    QWidget plain;
    EXPECT_EQ(trading_gui_of(&plain), nullptr);
    EXPECT_EQ(trading_gui_of(nullptr), nullptr);
}

TEST_F(TradingWindowTest, TheLinkedWarningHasOneLiveCopyAndItsSize) {
    window->show();
    QWidget* first = show_warning_with_link(window, "Invalid Input", "Too high.");
    QWidget* second = show_warning_with_link(window, "Invalid Input", "Too high.");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->width(), 435);
    EXPECT_GE(first->height(), 190);
    EXPECT_FALSE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    QPointer<QWidget> watched(first);
    // From the event loop, as a click comes: the deferred delete runs there.
    QTimer::singleShot(0, first, [first] { on_link_click(first); });
    EXPECT_TRUE(pump_until([&] { return watched.isNull(); }));
}

// Presses `button` as a person does: through the window system, where a modal dialog stops it.
void press_as_a_person(QPushButton* button) {
    QWidget* top = button->window();
    QTest::mouseClick(top->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                      button->mapTo(top, button->rect().center()));
}

// The page-unavailable warning, as recovery opens it over the window, stands beside the window:
// not modal, the window's Pause is a person's to press and the window stays on top, also once the
// warning has closed. A warning that holds the window (the other linked warnings) is modal and
// the same press does not reach Pause.
TEST_F(TradingWindowTest, ThePageUnavailableWarningLeavesTheWindowsButtonsAndItsPlaceOnTop) {
    TradingGUI& gui = create_trading_gui(window, nullptr, "kelda", launcher);
    window->show();
    ASSERT_TRUE(pump_until([&] { return window->windowHandle() != nullptr && window->windowHandle()->isExposed(); }));
    const ConnectionRecoveryDependencies shipped = trading_window_recovery_dependencies();
    const std::string text = page_unavailable_started_text(DEFAULT_PAGE_UNAVAILABLE_RECOVERY_POLICY);
    // With no order open the Pause is in force at once: its popup is read and closed.
    QTimer answerer;
    QObject::connect(&answerer, &QTimer::timeout, &answerer, [] {
        if (QWidget* popup = ui_test::shown_window("varnix_pause_popup")) ui_test::click(popup, "pause_ok");
    });
    answerer.start(10);
    for (const WarningHold hold : {WarningHold::beside_window, WarningHold::holds_window}) {
        const bool beside = hold == WarningHold::beside_window;
        SCOPED_TRACE(beside ? "beside the window" : "holding the window");
        trade_status_resume(gui);
        ASSERT_TRUE(on_top());
        auto notice = shipped.show_warning_with_link(gui.recovery_window(), PAGE_UNAVAILABLE_NOTICE_TITLE, text, hold);
        ASSERT_TRUE(notice && notice->exists());
        QWidget* warning = visible_window("varnix_linked_warning");
        ASSERT_NE(warning, nullptr);
        EXPECT_EQ(warning->windowTitle().toStdString(), PAGE_UNAVAILABLE_NOTICE_TITLE);
        EXPECT_EQ(warning->isModal(), !beside);
        EXPECT_EQ(QApplication::activeModalWidget() == nullptr, beside);
        EXPECT_EQ(on_top(), beside);
        EXPECT_TRUE(warning->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        EXPECT_TRUE(button(STOP_BUTTON)->isEnabled());
        ASSERT_TRUE(button(PAUSE_RESUME_BUTTON)->isEnabled());
        press_as_a_person(button(PAUSE_RESUME_BUTTON));
        ui_test::pump(50);
        EXPECT_EQ(gui.is_paused || gui.is_hold_pause, beside) << "Pause pressed while the warning shows";
        EXPECT_TRUE(notice->exists()) << "the press closed the warning";
        // The wait ends (the page back, or the session's Stop): recovery closes its warning.
        QPointer<QWidget> watched(warning);
        notice->destroy();
        ASSERT_TRUE(pump_until([&] { return watched.isNull(); }));
        EXPECT_FALSE(notice->exists());
        if (beside) {
            EXPECT_TRUE(on_top());
            EXPECT_TRUE(window->windowHandle()->flags().testFlag(Qt::WindowStaysOnTopHint));
        }
    }
}

// The top-level window of that title, shown.
QWidget* shown_titled(const std::string& title) {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible() && widget->windowTitle().toStdString() == title) return widget;
    }
    return nullptr;
}

// What the session says while an order is open or paused stands beside the window, wherever the
// user put it: it covers none of the window (Stop and Resume are in reach), holds nothing, and the
// window keeps its place on top while it shows, once it has closed, and after the Resume. "Stake
// Not as Typed" says what the balance shows; a second order of the same stake at the press (one
// placed by hand) is not blamed on the Amount control.
TEST_F(TradingWindowTest, TheSessionsNoticesStandBesideTheWindowWhichStaysOnTop) {
    TradingGUI& gui = create_trading_gui(window, nullptr, "kelda", launcher);
    window->show();
    ASSERT_TRUE(pump_until([&] { return window->windowHandle() != nullptr && window->windowHandle()->isExposed(); }));
    TradingCycleView& view = trading_cycle_view(gui);
    view.load_from_gui();
    const auto fully_on_top = [&] {
        return on_top() && window->windowHandle()->flags().testFlag(Qt::WindowStaysOnTopHint);
    };
    const auto global_rect = [](QWidget* widget) {
        return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size());
    };
    const auto paused_order = [&] {
        SettlementCycle cycle = testing_support::full_settlement_cycle(3);
        cycle.set("runtime_id", view.window.runtime_id);
        cycle.set("trade_session_id", nullptr);
        return cycle;
    };
    struct Case {
        const char* name;
        const char* title;
        std::function<void()> open;
    };
    const std::vector<Case> notices = {
        // Two orders of the 2.50 typed at the press: the balance fell by 5.00.
        {"a second order of the same stake at the press", STAKE_NOT_AS_TYPED_TITLE,
         [&] {
             SettlementCycle cycle = paused_order();
             cycle.set("placement_deduction_observed", false);
             BalanceObservationOptions options;
             options.observed_monotonic = 101.0;
             record_trade_balance_observation(view.window, cycle, 95.0, "during_trade", options);
         }},
        {"the order's result not confirmed", TRADE_RECONCILIATION_PAUSE_TITLE,
         [&] {
             SettlementCycle cycle = paused_order();
             pause_trade_reconciliation(view.window, cycle, "outcome_unresolved");
         }},
        {"the page did not take the session's settings", CONFIGURATION_NOT_SET_TITLE,
         [&] { view.window.placement.tell_user(CONFIGURATION_NOT_SET_TITLE, "No order was placed.", false); }},
    };
    const QRect screen = window->screen()->availableGeometry();
    // The offscreen screen is 800 pixels wide: a window narrower than its buttons ask leaves the
    // notice room on one side of it.
    const int width = 300;
    window->layout()->setSizeConstraint(QLayout::SetNoConstraint);
    window->setMinimumSize(0, 0);
    ui_test::pump(500);  // the window's first placement on the screen settles
    // Where the user may have put the window: room for the notice on its right, or on its left.
    for (const bool at_left : {true, false}) {
        for (const Case& c : notices) {
            SCOPED_TRACE(std::string(c.name) + (at_left ? ", window at the left" : ", window at the right"));
            window->resize(width, 420);
            ASSERT_TRUE(pump_until([&] { return window->width() == width; }));
            const int frame_width = window->frameGeometry().width();
            const QPoint corner(at_left ? screen.left() : screen.right() + 1 - frame_width, screen.top() + 100);
            window->move(corner);
            ASSERT_TRUE(pump_until([&] { return window->frameGeometry().topLeft() == corner; }));
            trade_status_resume(gui);
            ASSERT_TRUE(fully_on_top());
            c.open();
            check_queue(gui);
            ASSERT_TRUE(pump_until([&] { return shown_titled(c.title) != nullptr; }));
            QPointer<QWidget> notice = shown_titled(c.title);
            ui_test::pump(100);  // its placement and the coordinator's reinforcements
            EXPECT_FALSE(notice->isModal());
            EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
            EXPECT_TRUE(fully_on_top()) << "the window left the top layer for the notice";
            EXPECT_FALSE(notice->frameGeometry().intersects(global_rect(button(STOP_BUTTON))))
                << "the notice lies over Stop";
            EXPECT_FALSE(notice->frameGeometry().intersects(window->frameGeometry()))
                << "the notice covers the window";
            EXPECT_TRUE(button(STOP_BUTTON)->isEnabled());
            if (std::string(c.title) == STAKE_NOT_AS_TYPED_TITLE) {
                const std::string text = notice->findChild<QLabel*>()->text().toStdString();
                EXPECT_NE(text.find("fell by 5.00"), std::string::npos) << text;
                EXPECT_NE(text.find("not by the 2.50 Varnix typed"), std::string::npos) << text;
                EXPECT_NE(text.find("cannot tell why"), std::string::npos) << text;
                EXPECT_EQ(text.find("The page took"), std::string::npos) << text;
                EXPECT_EQ(text.find("Check the trading panel's Amount control"), std::string::npos) << text;
            }
            QTimer::singleShot(0, notice, [notice] { ui_test::click(notice, "linked_warning_close"); });
            ASSERT_TRUE(pump_until([&] { return notice.isNull(); }));
            EXPECT_TRUE(fully_on_top()) << "the window stayed off the top once the notice closed";
            if (gui.is_paused.load()) {
                press_as_a_person(button(PAUSE_RESUME_BUTTON));
                ui_test::pump(50);
                EXPECT_TRUE(gui.is_resumed.load()) << "Resume did not reach the window";
                EXPECT_TRUE(fully_on_top());
            }
            // The next case starts with no order paused.
            view.window.is_trade_reconciliation_paused = false;
            view.window.pending_trade_reconciliation_cycle.reset();
            view.window.trade_reconciliation_pause_alerted_trade_id = nullptr;
        }
    }
}

// A Start that waits for an order left open says so on the window's Start buttons, with the
// order, and the full view offers Stop to withdraw it. In the compact view Start takes Stop's
// place once the session has ended: the second press of a double click on Stop lands there and is
// not taken as Start; a later press is, and the waiting Start pressed again is withdrawn.
TEST_F(TradingWindowTest, AWaitingStartShowsOnItsButtonAndADoublePressOnStopStartsNothing) {
    TradingGUI& gui = create_trading_gui(window, nullptr, "kelda", launcher);
    window->show();
    ASSERT_TRUE(pump_until([&] { return window->windowHandle() != nullptr && window->windowHandle()->isExposed(); }));
    double later = 0;
    gui.clock.monotonic = [&later, system = gui.clock.monotonic] { return system() + later; };
    gui.orders_in_flight.left_open(
        "s:1", nlohmann::ordered_json{{"trade_id", "s:1"},
                                      {"submitted_trade_identity",
                                       {{"trade_id", "s:1"}, {"direction", "put"}, {"stake", 1.0},
                                        {"submitted_at", "2026-12-24T19:23:02+00:00"}}}});
    const QString waiting = QString::fromUtf8("Waiting for PUT 1.00\u2026");
    const auto close_waiting_notice = [] {
        EXPECT_TRUE(pump_until([] { return shown_titled(WAITING_FOR_ORDER_LEFT_OPEN_TITLE) != nullptr; }))
            << "Start did not say it waits";
        if (QWidget* notice = shown_titled(WAITING_FOR_ORDER_LEFT_OPEN_TITLE)) notice->close();
        ui_test::pump(20);
    };

    // The full view: Start waits, and says so; Stop withdraws it.
    trade_status_stop(gui);
    const QString caption = button(START_TRADE_BUTTON)->text();
    ASSERT_TRUE(button(START_TRADE_BUTTON)->isEnabled());
    press_as_a_person(button(START_TRADE_BUTTON));
    close_waiting_notice();
    EXPECT_EQ(button(START_TRADE_BUTTON)->text(), waiting);
    EXPECT_NE(button(START_TRADE_BUTTON)->toolTip().indexOf("PUT 1.00 placed at 19:23:02"), -1)
        << button(START_TRADE_BUTTON)->toolTip().toStdString();
    EXPECT_TRUE(button(STOP_BUTTON)->isEnabled()) << "no Stop to withdraw the waiting start";
    window->grab().save(QString::fromStdString((data.path() / "waiting_start.png").string()));
    press_as_a_person(button(STOP_BUTTON));
    ui_test::pump(20);
    ASSERT_FALSE(gui._start_after_orders_left_open) << "Stop did not withdraw the waiting start";
    EXPECT_EQ(button(START_TRADE_BUTTON)->text(), caption);
    EXPECT_FALSE(button(STOP_BUTTON)->isEnabled());

    // The compact view: a double click on Stop as the session ends.
    gui_method(gui, "collapse_gui");
    later += 1.0;
    trade_status_resume(gui);
    ui_test::pump(20);
    QPushButton* stop = button("compact_stop_button");
    ASSERT_TRUE(stop->isVisibleTo(window));
    const QPoint place = stop->mapTo(window, stop->rect().center());
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, Qt::NoModifier, place);
    trade_status_stop(gui);  // the session ended at that press
    ui_test::pump(20);
    QPushButton* start = button("compact_start_button");
    ASSERT_TRUE(start->isVisibleTo(window));
    ASSERT_EQ(window->childAt(place), start) << "Start does not take Stop's place";
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, Qt::NoModifier, place);
    ui_test::pump(50);
    ASSERT_FALSE(gui._start_after_orders_left_open) << "the double click's second press was taken as Start";
    EXPECT_EQ(shown_titled(WAITING_FOR_ORDER_LEFT_OPEN_TITLE), nullptr);

    later += 1.0;
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, Qt::NoModifier, place);
    close_waiting_notice();
    EXPECT_TRUE(gui._start_after_orders_left_open);
    EXPECT_EQ(start->text(), waiting);
    window->grab().save(QString::fromStdString((data.path() / "waiting_start_compact.png").string()));
    later += 1.0;
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, Qt::NoModifier, place);
    ui_test::pump(20);
    ASSERT_FALSE(gui._start_after_orders_left_open) << "the waiting Start pressed again was not withdrawn";
    EXPECT_EQ(start->text(), "Start");
    EXPECT_EQ(shown_titled(WAITING_FOR_ORDER_LEFT_OPEN_TITLE), nullptr);
    gui.orders_in_flight.left_open_ended("s:1", true);
    ui_test::pump(300);
    EXPECT_FALSE(gui.trade_session_id) << "a session started after the start was withdrawn";
}

// Two notices beside the window at once: the second stands clear of the first, and neither
// covers the window.
TEST_F(TradingWindowTest, TwoNoticesBesideTheWindowDoNotHideEachOther) {
    TradingGUI& gui = create_trading_gui(window, nullptr, "kelda", launcher);
    window->show();
    ASSERT_TRUE(pump_until([&] { return window->windowHandle() != nullptr && window->windowHandle()->isExposed(); }));
    // Narrower than its buttons ask, at the screen's left: room for the notices on its right.
    window->layout()->setSizeConstraint(QLayout::SetNoConstraint);
    window->setMinimumSize(0, 0);
    ui_test::pump(500);
    window->resize(300, 420);
    ASSERT_TRUE(pump_until([&] { return window->width() == 300; }));
    const QPoint corner = window->screen()->availableGeometry().topLeft() + QPoint(0, 40);
    window->move(corner);
    ASSERT_TRUE(pump_until([&] { return window->frameGeometry().topLeft() == corner; }));
    TradingCycleView& view = trading_cycle_view(gui);
    view.load_from_gui();
    view.window.placement.tell_user(CONFIGURATION_NOT_SET_TITLE, "No order was placed.", false);
    view.window.placement.tell_user(AMOUNT_MODE_NOT_SET_TITLE, "Switch it, then press Resume.", true);
    ASSERT_TRUE(pump_until([] {
        return shown_titled(CONFIGURATION_NOT_SET_TITLE) != nullptr && shown_titled(AMOUNT_MODE_NOT_SET_TITLE) != nullptr;
    }));
    ui_test::pump(100);
    QWidget* first = shown_titled(CONFIGURATION_NOT_SET_TITLE);
    QWidget* second = shown_titled(AMOUNT_MODE_NOT_SET_TITLE);
    EXPECT_FALSE(first->frameGeometry().intersects(second->frameGeometry()))
        << "the second notice hides the first";
    for (QWidget* notice : {first, second}) {
        EXPECT_FALSE(notice->frameGeometry().intersects(window->frameGeometry()))
            << "a notice covers the window: " << notice->frameGeometry().x() << "," << notice->frameGeometry().y() << " "
            << notice->frameGeometry().width() << "x" << notice->frameGeometry().height() << " over "
            << window->frameGeometry().x() << "," << window->frameGeometry().y() << " "
            << window->frameGeometry().width() << "x" << window->frameGeometry().height();
        EXPECT_TRUE(window->screen()->availableGeometry().contains(notice->frameGeometry()));
    }
    window->grab().save(QString::fromStdString((data.path() / "window.png").string()));
    for (QWidget* notice : {first, second}) notice->close();
}

// Each notice takes the keyboard's focus when it opens, on its default button, so Return answers
// it and never reaches the window (or the browser) behind it. One that opens while an order is
// being pressed on the page (the browser may take the keyboard for the press) takes it again once
// the press is done.
TEST_F(TradingWindowTest, ANoticeTakesTheKeyboardsFocusOnItsDefaultButton) {
    TradingGUI& gui = create_trading_gui(window, nullptr, "kelda", launcher);
    window->show();
    ASSERT_TRUE(pump_until([&] { return window->windowHandle() != nullptr && window->windowHandle()->isExposed(); }));
    // Stands for the browser's window, which a press on the page may bring to the keyboard.
    QWidget browser;
    browser.resize(200, 100);
    browser.show();
    ASSERT_TRUE(pump_until([&] { return browser.windowHandle() != nullptr && browser.windowHandle()->isExposed(); }));
    const auto default_button = [](QWidget* notice) -> QAbstractButton* {
        if (auto* box = qobject_cast<QMessageBox*>(notice)) return box->defaultButton();
        return notice->findChild<QPushButton*>("linked_warning_close");
    };
    const struct {
        const char* name;
        bool pressing;
        std::function<void()> open;
        const char* title;
    } cases[] = {
        {"a notice", false, [&] { gui.root.show_notice(ORDERS_LEFT_OPEN_TITLE, "Found."); }, ORDERS_LEFT_OPEN_TITLE},
        {"a warning beside the window", false,
         [&] { gui.root.show_linked_warning("Stake Not as Typed", "Fell.", WarningHold::beside_window); },
         "Stake Not as Typed"},
        {"a notice during a press", true, [&] { gui.root.show_notice(ORDERS_LEFT_OPEN_TITLE, "Found."); },
         ORDERS_LEFT_OPEN_TITLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        browser.activateWindow();
        ASSERT_TRUE(pump_until([&] { return QApplication::activeWindow() == &browser; }));
        if (c.pressing) {
            ASSERT_TRUE(gui.orders_in_flight.begin_press("o1", nlohmann::ordered_json::object()));
        }
        c.open();
        ASSERT_TRUE(pump_until([&] { return shown_titled(c.title) != nullptr; }));
        QPointer<QWidget> notice = shown_titled(c.title);
        if (c.pressing) {
            // The press takes the keyboard after the notice opened.
            ui_test::pump(300);
            browser.activateWindow();
            ASSERT_TRUE(pump_until([&] { return QApplication::activeWindow() == &browser; }));
            gui.orders_in_flight.press_dropped("o1");
        }
        EXPECT_TRUE(pump_until([&] { return QApplication::activeWindow() == notice.data(); }))
            << "the notice is not the active window";
        EXPECT_TRUE(pump_until([&] { return QApplication::focusWidget() == default_button(notice); }))
            << "the keyboard's focus is not on the notice's default button";
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        EXPECT_TRUE(pump_until([&] { return notice.isNull() || !notice->isVisible(); })) << "Return did not close it";
        if (notice) notice->close();
    }
}

TEST_F(TradingWindowTest, ThePausePopupWaitsForOkAndASecondOneIsRaisedInstead) {
    window->show();
    bool second_created = true;
    // Once the popup shows: a second request, then OK.
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, timer, [&, timer] {
        QWidget* popup = visible_window("varnix_pause_popup");
        if (popup == nullptr) return;
        timer->stop();
        timer->deleteLater();
        second_created = run_pause_popup(window, "Trading has been paused.");
        popup->close();  // its close box: ignored
        EXPECT_TRUE(popup->isVisible());
        popup->findChild<QPushButton*>("pause_ok")->click();
    });
    timer->start(10);
    // The close box does nothing; only OK ends it.
    EXPECT_TRUE(run_pause_popup(window, "Trading has been paused."));
    EXPECT_FALSE(second_created);
}

TEST_F(TradingWindowTest, AStatusWindowShowsItsTextsAndComesForwardWhenAskedAgain) {
    bool again = true;
    QTimer::singleShot(50, [&] {
        QWidget* status = visible_window("varnix_status_window");
        ASSERT_NE(status, nullptr);
        EXPECT_EQ(status->findChild<QLabel*>("status_profit")->text(), "Profit: $12.50");
        EXPECT_EQ(status->width(), 400);
        EXPECT_GE(status->height(), 200);
        again = run_status_window("Session Result", "Congratulations!", "Target profit reached", "Profit: $12.50", true);
        status->findChild<QPushButton*>("status_ok")->click();
    });
    EXPECT_TRUE(run_status_window("Session Result", "Congratulations!", "Target profit reached", "Profit: $12.50", true));
    EXPECT_FALSE(again);
    // Non-blocking: back at once, the window stays until OK.
    EXPECT_TRUE(run_status_window("Session status", "Session Ended", "Out of Trade Capital", "Profit: $0.00", false));
    QWidget* open = visible_window("varnix_status_window");
    ASSERT_NE(open, nullptr);
    QPointer<QWidget> watched(open);
    QTimer::singleShot(0, open, [open] { open->findChild<QPushButton*>("status_ok")->click(); });
    EXPECT_TRUE(pump_until([&] { return watched.isNull(); }));
}

// Counts the times the window was hidden (a flag change through the widget hides and shows it).
struct HideCounter : QObject {
    int hides = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Hide) ++hides;
        return false;
    }
};

TEST_F(TradingWindowTest, TheOnTopStateChangesInPlaceAndTheSessionEndStaysInFrontWithTheFocus) {
    TradingGUI& gui = create_trading_gui(window, nullptr, "sova", launcher);
    window->show();
    ui_test::pump(20);
    HideCounter counter;
    window->installEventFilter(&counter);
    const WId id = window->winId();
    // As a target stop goes: idle before the notice, the notice from a UI task, then the session's
    // stopped status when its UI is restored; in both views.
    for (const bool compact : {false, true}) {
        SCOPED_TRACE(compact ? "compact" : "full");
        if (compact) gui_method(gui, "collapse_gui");
        trade_status_resume(gui);
        trade_status_idle(gui);
        EXPECT_FALSE(on_top());
        display_target_profit_reached(gui, 1.5, true);
        QWidget* status = visible_window("varnix_status_window");
        ASSERT_NE(status, nullptr);
        trade_status_stop(gui);
        EXPECT_TRUE(on_top());
        EXPECT_TRUE(window->windowHandle()->flags().testFlag(Qt::WindowStaysOnTopHint));
        EXPECT_TRUE(pump_until([&] { return QApplication::activeWindow() == status; }));
        EXPECT_TRUE(status->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        QPointer<QWidget> watched(status);
        // From the event loop, as a click comes: the deferred delete runs there.
        QTimer::singleShot(0, status, [status] { status->findChild<QPushButton*>("status_ok")->click(); });
        EXPECT_TRUE(pump_until([&] { return watched.isNull(); }));
    }
    EXPECT_EQ(counter.hides, 0);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->winId(), id);
    window->removeEventFilter(&counter);
}

}  // namespace
}  // namespace varnix
