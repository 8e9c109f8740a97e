// What the screenshot programs share: the run's set-up on a real X display, a pause for the window
// system, the colour and check helpers, and the grab of a window's frame.
#pragma once

#include <QColor>
#include <QEventLoop>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

namespace varnix::screenshot {

// The output folder named by the one argument, created. The run's files go beside the pictures,
// never into a user's folder, and Qt talks to the X display. Nothing, after the usage line, when
// the argument is missing. Call before the QApplication exists.
inline std::optional<std::filesystem::path> prepare_run(int argc, char** argv, const char* program) {
    if (argc != 2) {
        std::cerr << "usage: " << program << " <output folder>\n";
        return std::nullopt;
    }
    const std::filesystem::path out = argv[1];
    std::filesystem::create_directories(out);
    setenv("VARNIX_APP_DATA_DIR", (out / "screenshot_app_data").c_str(), 1);
    qputenv("QT_QPA_PLATFORM", "xcb");
    return out;
}

// Lets the window system map and paint for `ms` while the UI loop turns.
inline void settle(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Whether two colours agree within a small margin per channel (antialiasing, colour depth).
inline bool near(QColor a, const char* expected) {
    const QColor b(expected);
    return std::abs(a.red() - b.red()) < 12 && std::abs(a.green() - b.green()) < 12 && std::abs(a.blue() - b.blue()) < 12;
}

inline bool check(bool ok, const std::string& what) {
    std::cout << (ok ? "ok   " : "FAIL ") << what << std::endl;
    return ok;
}

// What the screen shows of the window's frame.
inline QImage grab_frame(const QWidget* window) {
    const QRect frame = window->frameGeometry();
    return window->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height()).toImage();
}

}  // namespace varnix::screenshot
