// Shows the trading window of each plan on a real X display (Xvfb), full and compact, and saves
// what the screen shows as PNGs. It checks layout and colours (window width, the window's
// background, the Start Session button's green, the compact window's height below the full one),
// never glyph pixels. Exits non-zero when a window did not show, was not saved or looks wrong.
//
//   trading_form_screenshot <output folder>
#include <QApplication>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "foundation/ui/screenshot_support.hpp"
#include "window/qt/trading_window.hpp"
#include "window/trading_gui.hpp"

namespace {

using varnix::screenshot::check;
using varnix::screenshot::near;
using varnix::screenshot::settle;

QImage grab(QWidget* window) { return varnix::screenshot::grab_frame(window); }

}  // namespace

int main(int argc, char** argv) {
    const auto prepared = varnix::screenshot::prepare_run(argc, argv, "trading_form_screenshot");
    if (!prepared) return 2;
    const std::filesystem::path out = *prepared;
    QApplication app(argc, argv);
    bool ok = true;
    for (const std::string plan : {"sova", "kelda", "zimra"}) {
        auto master = std::make_unique<QWidget>();
        auto* window = new QWidget(master.get(), Qt::Window);
        varnix::TradingGUI& gui = varnix::create_trading_gui(window, nullptr, plan, nullptr);
        window->show();
        settle(800);
        const QImage full = grab(window);
        const auto full_file = out / (plan + "_full.png");
        ok &= check(full.save(QString::fromStdString(full_file.string()), "PNG"), "saved " + full_file.string());
        ok &= check(window->width() == 390, plan + " width 390 (" + std::to_string(window->width()) + ")");
        ok &= check(near(full.pixelColor(12, full.height() / 2), "#0B1220"), plan + " window background");
        auto* start = window->findChild<QPushButton*>("start_trade_button");
        const QPoint centre = start->mapTo(window, QPoint(8, start->height() / 2)) +
                              (window->geometry().topLeft() - window->frameGeometry().topLeft());
        ok &= check(near(full.pixelColor(centre), "#15803D"), plan + " Start Session green");

        varnix::gui_method(gui, "collapse_gui");
        settle(500);
        const QImage compact = grab(window);
        const auto compact_file = out / (plan + "_compact.png");
        ok &= check(compact.save(QString::fromStdString(compact_file.string()), "PNG"), "saved " + compact_file.string());
        ok &= check(window->height() < gui._expanded_window_size.second,
                    plan + " compact height " + std::to_string(window->height()) + " below " +
                        std::to_string(gui._expanded_window_size.second));
        ok &= check(near(compact.pixelColor(compact.width() / 2, compact.height() - 4), "#0B1220"),
                    plan + " compact background");
        window->hide();
        master.reset();
        settle(50);
    }
    return ok ? 0 : 1;
}
