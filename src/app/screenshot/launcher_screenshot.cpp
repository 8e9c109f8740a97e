// Shows the plan launcher on a real X display (Xvfb) and saves what the screen shows as a PNG, so
// its look can be checked by eye. Exits non-zero when the launcher did not show or was not saved.
//
//   launcher_screenshot <output folder>
#include <QApplication>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>

#include "app/plan_launcher.hpp"
#include "foundation/ui/screenshot_support.hpp"

int main(int argc, char** argv) {
    const auto prepared = varnix::screenshot::prepare_run(argc, argv, "launcher_screenshot");
    if (!prepared) return 2;
    const std::filesystem::path out = *prepared;
    QApplication app(argc, argv);

    auto master = std::make_unique<QWidget>();
    QWidget* launcher = varnix::create_status_window(master.get());
    const std::filesystem::path file = out / "launcher.png";
    std::filesystem::remove(file);
    bool saved = false;
    // Give the window system time to map and paint the window, then read the screen itself.
    QTimer::singleShot(800, launcher, [&] {
        const QRect frame = launcher->frameGeometry();
        const QPixmap shot = launcher->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
        saved = shot.save(QString::fromStdString(file.string()), "PNG");
        std::cout << (saved ? "saved " : "could not save ") << file.string() << " (" << frame.width() << "x"
                  << frame.height() << ")" << std::endl;
        // exit(), not quit(): quit() first asks every window to close, and the launcher
        // refuses without its exit confirmation.
        QApplication::exit(0);
    });
    QTimer::singleShot(10000, &app, [] { QApplication::exit(3); });
    const int rc = QApplication::exec();
    return rc == 0 && saved ? 0 : 1;
}
