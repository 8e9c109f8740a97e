// Helpers of the window tests: waiting while the UI thread keeps processing events, and finding the
// message dialogs that are open.
#pragma once

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <cstdlib>
#include <functional>
#include <vector>

namespace varnix::ui_test {

// Processes UI events for `ms` milliseconds.
inline void pump(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Processes UI events until `done` holds or `timeout_ms` passed; returns `done()`.
inline bool pump_until(const std::function<bool()>& done, int timeout_ms = 3000) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < timeout_ms) {
        pump(5);
    }
    return done();
}

// The message dialogs that are open (not yet destroyed), in creation order.
inline std::vector<QWidget*> message_popups() {
    std::vector<QWidget*> found;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == "varnix_message_popup" && widget->isVisible()) {
            found.push_back(widget);
        }
    }
    return found;
}

inline void click(QWidget* popup, const char* button) {
    if (auto* b = popup->findChild<QPushButton*>(button)) {
        b->click();
    }
}

// Answers the next message dialog from the event loop: waits for it, lets `inspect` look at it,
// then presses OK (unless `press_ok` is false).
inline void answer_next_message(std::function<void(QWidget*)> inspect, bool press_ok = true) {
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, timer, [timer, inspect = std::move(inspect), press_ok] {
        const std::vector<QWidget*> popups = message_popups();
        if (popups.empty()) {
            return;
        }
        timer->stop();
        timer->deleteLater();
        inspect(popups.back());
        if (press_ok) {
            click(popups.back(), "ok_button");
        }
    });
    timer->start(10);
}

// The shown top-level window of that object name, or none.
inline QWidget* shown_window(const char* name) {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == name && widget->isVisible()) return widget;
    }
    return nullptr;
}

// Runs `act` on the named window as soon as it is shown (from the event loop).
inline void once_shown(const char* name, std::function<void(QWidget*)> act) {
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, timer, [timer, name, act = std::move(act)] {
        if (QWidget* window = shown_window(name)) {
            timer->stop();
            timer->deleteLater();
            act(window);
        }
    });
    timer->start(10);
}

// The share of the window's own picture (0 to 1) in about the colour `rgb`: how much of a dialog
// shows the dark palette's ground.
inline double colour_share(QWidget* window, const char* rgb) {
    const QImage picture = window->grab().toImage();
    const QColor wanted(rgb);
    long near = 0;
    long total = 0;
    for (int y = 0; y < picture.height(); y += 2) {
        for (int x = 0; x < picture.width(); x += 2) {
            const QColor seen = picture.pixelColor(x, y);
            ++total;
            near += std::abs(seen.red() - wanted.red()) + std::abs(seen.green() - wanted.green()) +
                        std::abs(seen.blue() - wanted.blue()) < 24;
        }
    }
    return total == 0 ? 0.0 : static_cast<double>(near) / static_cast<double>(total);
}
inline constexpr const char* DARK_DIALOG_GROUND = "#111D31";

}  // namespace varnix::ui_test
