// Shows the setup window of a start-up on a real X display (Xvfb) with its longest status text,
// then moved clear of the middle of the screen, then with its stop question open, and saves each
// as a PNG, so their look can be checked by eye. Exits non-zero when a picture was not saved.
//
//   startup_screenshot <output folder>
#include <QApplication>
#include <QAbstractButton>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>

#include "app/startup_controller.hpp"
#include "foundation/ui/message_dialogs.hpp"
#include "foundation/ui/screenshot_support.hpp"

namespace {

bool save_screen(QWidget* on, const std::filesystem::path& file) {
    const QPixmap shot = on->screen()->grabWindow(0);
    const bool saved = shot.save(QString::fromStdString(file.string()), "PNG");
    std::cout << (saved ? "saved " : "could not save ") << file.string() << std::endl;
    return saved;
}

}  // namespace

int main(int argc, char** argv) {
    const auto prepared = varnix::screenshot::prepare_run(argc, argv, "startup_screenshot");
    if (!prepared) return 2;
    const std::filesystem::path out = *prepared;
    QApplication app(argc, argv);
    varnix::use_plain_application_style();

    auto master = std::make_unique<QWidget>();
    auto* launcher = new QWidget(master.get(), Qt::Window);
    auto controller = varnix::StartupController::create("Kelda", launcher, master.get());
    controller->_build_progress_ui();
    controller->download_root->setWindowOpacity(1.0);
    controller->smooth_update(45, "Waiting for site access...\nComplete any required access or sign-in in the browser.");
    int saved = 0;
    QTimer::singleShot(800, [&] {
        saved += save_screen(controller->download_root, out / "setup_window.png");
        controller->keep_clear_of_page_centre();
        QTimer::singleShot(500, [&] {
            saved += save_screen(controller->download_root, out / "setup_window_corner.png");
            // The stop question, as the close box asks it; pictured, then answered No.
            QTimer::singleShot(800, [&] {
                for (QWidget* widget : QApplication::topLevelWidgets()) {
                    if (widget->objectName() != varnix::CONFIRMATION_OBJECT_NAME || !widget->isVisible()) continue;
                    saved += save_screen(widget, out / "stop_question.png");
                    qobject_cast<QMessageBox*>(widget)->button(QMessageBox::Cancel)->click();
                }
                QTimer::singleShot(100, [] { QApplication::exit(0); });
            });
            controller->download_root->close();
        });
    });
    QTimer::singleShot(15000, &app, [] { QApplication::exit(3); });
    const int rc = QApplication::exec();
    controller->restore_launcher(false);
    return rc == 0 && saved == 3 ? 0 : 1;
}
