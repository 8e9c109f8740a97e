// Opens each of the trading window's own dialogs over the window on a real X display (Xvfb), as a
// session opens them, and saves the screen as a PNG while it shows, so their look can be checked by
// eye: the pause popup, the terminal status windows, the linked warning, the "Note" question and
// the exit question, and connection recovery's pause notice; and a session's end in both views,
// which must show in front of the trading window with the focus. Exits non-zero when a picture was not saved.
//
//   session_popups_screenshot <output folder>
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QImage>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include "app/startup_controller.hpp"
#include "app/startup_phases.hpp"
#include "foundation/ui/message_dialogs.hpp"
#include "foundation/ui/screenshot_support.hpp"
#include "recovery/connection_stability.hpp"
#include "window/qt/payout_dialogs.hpp"
#include "window/qt/session_popups.hpp"
#include "window/gui_status_controls.hpp"
#include "window/qt/trading_window.hpp"
#include "window/ui_runtime.hpp"

namespace {

std::filesystem::path out;
int saved = 0;

QWidget* shown_top_level(const char* name) {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == name && widget->isVisible()) return widget;
    }
    return nullptr;
}

// Once the dialog `name` shows: the screen saved as `file`, then the dialog answered by `answer`.
// How many of the window's own points (every second one) the screen shows where the window is,
// of how many: a window in front shows nearly all of them.
std::pair<int, int> shown_points(QWidget* window, const QImage& screen) {
    const QImage own = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QPoint corner = window->mapToGlobal(QPoint(0, 0));
    int same = 0;
    int total = 0;
    for (int y = 0; y < own.height(); y += 2) {
        for (int x = 0; x < own.width(); x += 2) {
            ++total;
            same += screen.pixel(corner.x() + x, corner.y() + y) == own.pixel(x, y);
        }
    }
    return {same, total};
}

void picture_then(const char* name, const std::string& file, std::function<void(QWidget*)> answer) {
    QTimer::singleShot(700, [name, file, answer] {
        QWidget* dialog = shown_top_level(name);
        if (dialog == nullptr) {
            std::cout << "not shown: " << name << std::endl;
        } else {
            const bool ok = dialog->screen()->grabWindow(0).save(QString::fromStdString((out / file).string()), "PNG");
            std::cout << (ok ? "saved " : "could not save ") << (out / file).string() << std::endl;
            saved += ok;
        }
        if (dialog) answer(dialog);
    });
}

std::function<void(QWidget*)> press(const char* button) {
    return [button](QWidget* dialog) {
        if (auto* found = dialog->findChild<QPushButton*>(button)) found->click();
    };
}

// A session's end as a target stop brings it: idle before the notice, the notice, then the
// stopped status. The screen is saved once it shows, and the notice's OK button must be seen on
// screen (its colour at its centre), above the trading window in either view.
int session_end_failures = 0;
void session_end_picture(varnix::TradingGUI& gui, bool compact, const std::string& file) {
    if (compact) varnix::gui_method(gui, "collapse_gui");
    varnix::trade_status_resume(gui);
    varnix::trade_status_idle(gui);
    varnix::display_target_profit_reached(gui, 12.5, true);
    // The session's end restores the window a moment later, from the queue.
    QTimer::singleShot(800, [&gui] { varnix::trade_status_stop(gui); });
    QTimer::singleShot(1500, [file] {
        QWidget* status = shown_top_level("varnix_status_window");
        if (status == nullptr) {
            std::cout << "not shown: the session result" << std::endl;
            ++session_end_failures;
            return;
        }
        auto* ok_button = status->findChild<QPushButton*>("status_ok");
        const QImage screen = status->screen()->grabWindow(0).toImage();
        const bool ok = screen.save(QString::fromStdString((out / file).string()), "PNG");
        std::cout << (ok ? "saved " : "could not save ") << (out / file).string() << std::endl;
        saved += ok;
        const auto [same, total] = shown_points(status, screen);
        if (same * 10 < total * 9) {
            std::cout << "the session result is not in front: " << same << " of " << total << " points" << std::endl;
            ++session_end_failures;
        }
        if (QApplication::activeWindow() != status) {
            std::cout << "the session result does not have the focus" << std::endl;
            ++session_end_failures;
        }
        ok_button->click();
    });
}

// The trading window shown while the user is busy in the browser (signing in during the set-up
// wait): shown top-most and kept so; it must still be in front after the user went on there.
// A plain window of the same colour as a page stands in for the browser.
void trading_window_over_the_browser() {
    auto* browser = new QWidget(nullptr, Qt::Window);
    browser->setObjectName("stand_in_browser");
    browser->setWindowTitle("Browser");
    browser->setStyleSheet("background: #ffffff;");
    browser->setGeometry(100, 60, 1080, 680);
    browser->show();
    browser->activateWindow();
    QTimer::singleShot(600, [browser] {
        auto* window = new QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint);
        varnix::TradingGUI& gui = varnix::create_trading_gui(window, nullptr, "sova", nullptr);
        window->hide();
        varnix::show_trading_window(window, gui._expanded_window_size);
        // The user goes on in the browser.
        QTimer::singleShot(250, browser, [browser] {
            browser->raise();
            browser->activateWindow();
        });
        QTimer::singleShot(1400, [window, browser] {
            const QImage screen = window->screen()->grabWindow(0).toImage();
            const auto file = out / "trading_window_over_the_browser.png";
            const bool ok = screen.save(QString::fromStdString(file.string()), "PNG");
            std::cout << (ok ? "saved " : "could not save ") << file.string() << std::endl;
            saved += ok;
            const auto [same, total] = shown_points(window, screen);
            if (same * 10 < total * 9) {
                std::cout << "the trading window is beneath the browser: " << same << " of " << total << " points"
                          << std::endl;
                ++session_end_failures;
            }
            delete browser;
            QApplication::exit(0);
        });
    });
}

}  // namespace

int main(int argc, char** argv) {
    const auto prepared = varnix::screenshot::prepare_run(argc, argv, "session_popups_screenshot");
    if (!prepared) return 2;
    out = *prepared;
    QApplication app(argc, argv);
    varnix::use_plain_application_style();

    auto window = std::make_unique<QWidget>();
    varnix::TradingGUI& gui = varnix::create_trading_gui(window.get(), nullptr, "kelda", nullptr);
    window->show();
    QTimer::singleShot(500, [&gui] { session_end_picture(gui, false, "session_end_full_view.png"); });
    QTimer::singleShot(2500, [&gui] { session_end_picture(gui, true, "session_end_compact_view.png"); });
    QTimer::singleShot(4500, [&gui] { varnix::gui_method(gui, "expand_gui"); });
    QTimer::singleShot(4800, [&] {
        QWidget* root = window.get();
        picture_then("varnix_pause_popup", "pause_popup.png", press("pause_ok"));
        varnix::run_pause_popup(root, varnix::DEFAULT_PAUSE_MESSAGE);
        picture_then("varnix_status_window", "target_reached.png", press("status_ok"));
        varnix::run_status_window("Session Result", "Target Reached!", "Session Ended", varnix::profit_line(12.5), true);
        picture_then("varnix_status_window", "out_of_capital.png", press("status_ok"));
        varnix::run_status_window("Session status", "Session Ended", "Out of Trade Capital", "Profit: $0.00", true);
        picture_then("varnix_note_dialog", "note_dialog.png", press("note_cancel"));
        varnix::CustomDialog::ask(root, varnix::CAPITAL_QUESTION);
        picture_then(varnix::CONFIRMATION_OBJECT_NAME, "exit_question.png",
                     [](QWidget* dialog) { qobject_cast<QMessageBox*>(dialog)->button(QMessageBox::Cancel)->click(); });
        varnix::ask_native_confirmation(root, varnix::EXIT_CONFIRM_TITLE, varnix::EXIT_CONFIRM_MESSAGE);
        picture_then("varnix_asset_change_dialog", "changing_asset.png", press("asset_change_cancel"));
        varnix::_confirm_asset_change(root);
        picture_then("varnix_percentage_dialog", "percentage_changed.png", press("percentage_submit"));
        {
            varnix::PercentageChoiceOptions offered;
            offered.read_payout = [] { return 0.88; };
            varnix::PayoutDecisionContext context;
            context.check_id = "screenshot";
            context.observed_payout = 0.88;
            offered.decision_context = context;
            varnix::_prompt_percentage_change_choice(nullptr, root, 0.92, offered);
        }
        picture_then("varnix_message_popup", "capital_over_balance.png", press("ok_button"));
        varnix::popup_trade_capital_over_balance(nullptr);
        picture_then("varnix_linked_warning", "linked_warning.png", press("linked_warning_close"));
        varnix::show_warning_with_link(root, "Invalid Input",
                                       "Target Profit per session cannot be over $200 on this plan. Visit the link "
                                       "below for more info on Varnix plans and their features.");
        // Connection recovery's pause notice is the same linked warning with its own text.
        QTimer::singleShot(1500, [root] {
            picture_then("varnix_linked_warning", "connection_stability_pause.png", press("linked_warning_close"));
            varnix::show_warning_with_link(root, varnix::CONNECTION_STABILITY_PAUSE_TITLE,
                                           varnix::CONNECTION_STABILITY_PAUSE_MESSAGE);
            QTimer::singleShot(1500, [] { trading_window_over_the_browser(); });
        });
    });
    QTimer::singleShot(40000, &app, [] { QApplication::exit(3); });
    const int rc = QApplication::exec();
    return rc == 0 && saved == 13 && session_end_failures == 0 ? 0 : 1;
}
