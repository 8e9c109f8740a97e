// Shows the trading window with the Settings feature on and its Settings window opened by the gear
// on a real X display (Xvfb), and saves the screen area of both as a PNG. It checks the layout (the
// window just right of and below the gear, inside the screen, its background and the Save green),
// never glyph pixels. Exits non-zero when something did not show, was not saved or looks wrong.
//
//   settings_window_screenshot <output folder>
#include <QApplication>
#include <QComboBox>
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
#include "window/qt/settings_window.hpp"
#include "window/qt/trading_window.hpp"
#include "window/trading_gui.hpp"

namespace {

using varnix::screenshot::check;
using varnix::screenshot::near;
using varnix::screenshot::settle;

}  // namespace

int main(int argc, char** argv) {
    const auto prepared = varnix::screenshot::prepare_run(argc, argv, "settings_window_screenshot");
    if (!prepared) return 2;
    const std::filesystem::path out = *prepared;
    QApplication app(argc, argv);
    varnix::DeveloperSwitches switches;
    switches.SETTINGS_FEATURE_ENABLED = true;
    varnix::use_settings_switches(&switches);

    bool ok = true;
    auto master = std::make_unique<QWidget>();
    auto* window = new QWidget(master.get(), Qt::Window);
    varnix::TradingGUI& gui = varnix::create_trading_gui(window, nullptr, "kelda", nullptr);
    window->move(40, 40);
    window->show();
    settle(800);
    auto* gear = window->findChild<QPushButton*>("settings_button");
    if (!check(gear != nullptr, "gear shown")) return 1;
    gear->click();
    settle(300);
    QWidget* settings = varnix::settings_window_of(gui);
    if (!check(settings != nullptr && settings->isVisible(), "Settings window shown")) return 1;
    settings->findChild<QComboBox*>("session_run_mode_combobox")->setCurrentText("Either Net Limit");
    settle(500);

    const QRect both = window->frameGeometry().united(settings->frameGeometry());
    const QImage shot = settings->screen()->grabWindow(0, both.x(), both.y(), both.width(), both.height()).toImage();
    const auto file = out / "settings_window.png";
    ok &= check(shot.save(QString::fromStdString(file.string()), "PNG"), "saved " + file.string());
    const QPoint gear_corner = gear->mapToGlobal(QPoint(gear->width(), gear->height()));
    ok &= check(settings->geometry().left() >= gear_corner.x() && settings->frameGeometry().top() >= gear_corner.y(),
                "right of and below the gear");
    ok &= check(settings->screen()->availableGeometry().contains(settings->frameGeometry()), "inside the screen");
    const QPoint inside = settings->geometry().topLeft() - both.topLeft() + QPoint(4, 4);
    ok &= check(near(shot.pixelColor(inside), "#111D31"), "card background");
    auto* save = settings->findChild<QPushButton*>("settings_save_button");
    const QPoint save_point = save->mapToGlobal(QPoint(6, save->height() / 2)) - both.topLeft();
    ok &= check(near(shot.pixelColor(save_point), "#15803D"), "Save green");
    master.reset();
    settle(50);
    varnix::use_settings_switches(nullptr);
    return ok ? 0 : 1;
}
