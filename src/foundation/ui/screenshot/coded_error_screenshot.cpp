// Renders the coded error dialogs on a real X display (Xvfb) and saves what the screen shows as
// PNG files, so their look can be checked by eye. Exits non-zero when a dialog did not show.
//
//   coded_error_screenshot <output folder>
#include <QApplication>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "foundation/app_errors.hpp"
#include "foundation/ui/message_dialogs.hpp"
#include "foundation/ui/screenshot_support.hpp"

namespace {

QWidget* open_popup() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == "varnix_message_popup" && widget->isVisible()) {
            return widget;
        }
    }
    return nullptr;
}

// Saves the open dialog once it has been painted, then presses its OK button.
bool capture_next(const std::filesystem::path& file) {
    auto saved = std::make_shared<bool>(false);
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, timer, [timer, file, saved] {
        QWidget* popup = open_popup();
        if (popup == nullptr) {
            return;
        }
        timer->stop();
        timer->deleteLater();
        // Give the window system time to map and paint the window, then read the screen itself.
        QTimer::singleShot(400, popup, [popup, file, saved] {
            const QRect frame = popup->frameGeometry();
            const QPixmap shot = popup->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
            *saved = shot.save(QString::fromStdString(file.string()), "PNG");
            std::cout << (*saved ? "saved " : "could not save ") << file.string() << " (" << frame.width() << "x"
                      << frame.height() << ")" << std::endl;
            if (auto* ok = popup->findChild<QWidget*>("ok_button")) {
                QMetaObject::invokeMethod(ok, "click");
            }
        });
    });
    timer->start(20);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const auto prepared = varnix::screenshot::prepare_run(argc, argv, "coded_error_screenshot");
    if (!prepared) return 2;
    const std::filesystem::path out = *prepared;
    QApplication app(argc, argv);

    int failures = 0;
    const std::pair<std::string, std::exception_ptr> cases[] = {
        {"coded_error_dialog.png",
         std::make_exception_ptr(varnix::BrowserSessionError("The browser window used by Varnix was closed."))},
        {"technical_error_dialog.png", std::make_exception_ptr(std::runtime_error("unexpected state"))},
    };
    for (const auto& [name, error] : cases) {
        const std::filesystem::path file = out / name;
        std::filesystem::remove(file);
        capture_next(file);
        varnix::show_user_error(error, {.phase = "trading_runtime"});
        if (!std::filesystem::is_regular_file(file)) {
            ++failures;
        }
    }
    return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
