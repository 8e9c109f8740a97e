// Opens each of the trading window's own dialogs over the window on a real X display (Xvfb), as a
// session opens them, and saves the screen as a PNG while it shows, so their look can be checked by
// eye: the pause popup, the terminal status windows, the linked warning, the "Note" question and
// the exit question, and connection recovery's pause notice. Exits non-zero when a picture was not saved.
//
//   session_popups_screenshot <output folder>
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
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

#include "app/startup_controller.hpp"
#include "foundation/ui/message_dialogs.hpp"
#include "foundation/ui/screenshot_support.hpp"
#include "recovery/connection_stability.hpp"
#include "window/qt/session_popups.hpp"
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

}  // namespace

int main(int argc, char** argv) {
    const auto prepared = varnix::screenshot::prepare_run(argc, argv, "session_popups_screenshot");
    if (!prepared) return 2;
    out = *prepared;
    QApplication app(argc, argv);
    varnix::use_plain_application_style();

    auto window = std::make_unique<QWidget>();
    varnix::create_trading_gui(window.get(), nullptr, "kelda", nullptr);
    window->show();
    QTimer::singleShot(500, [&] {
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
        picture_then("varnix_linked_warning", "linked_warning.png", press("linked_warning_close"));
        varnix::show_warning_with_link(root, "Invalid Input",
                                       "Target Profit per session cannot be over $200 on this plan. Visit the link "
                                       "below for more info on Varnix plans and their features.");
        // Connection recovery's pause notice is the same linked warning with its own text.
        QTimer::singleShot(1500, [root] {
            picture_then("varnix_linked_warning", "connection_stability_pause.png", press("linked_warning_close"));
            varnix::show_warning_with_link(root, varnix::CONNECTION_STABILITY_PAUSE_TITLE,
                                           varnix::CONNECTION_STABILITY_PAUSE_MESSAGE);
            QTimer::singleShot(1500, [] { QApplication::exit(0); });
        });
    });
    QTimer::singleShot(30000, &app, [] { QApplication::exit(3); });
    const int rc = QApplication::exec();
    return rc == 0 && saved == 7 ? 0 : 1;
}
