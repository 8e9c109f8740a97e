// Shows the window of a start-up's trim of a large journal on a real X display (Xvfb), part way
// through the file, and saves the screen area of its frame as a PNG. It checks the layout (the
// text whole inside its label, the bar below it, the window inside the screen), never glyph
// pixels. Exits non-zero when something did not show, was not saved or looks wrong.
//
//   retention_progress_screenshot <output folder>
#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QWidget>

#include <cstdint>
#include <filesystem>
#include <memory>

#include "app/retention_progress_window.hpp"
#include "app/startup_controller.hpp"
#include "foundation/ui/screenshot_support.hpp"

namespace {

using varnix::screenshot::check;
using varnix::screenshot::settle;

}  // namespace

int main(int argc, char** argv) {
    const auto prepared = varnix::screenshot::prepare_run(argc, argv, "retention_progress_screenshot");
    if (!prepared) return 2;
    const std::filesystem::path out = *prepared;
    QApplication app(argc, argv);
    varnix::use_plain_application_style();

    bool ok = true;
    auto master = std::make_unique<QWidget>();
    varnix::RetentionProgressWindow progress(master.get());
    // A journal of 319 MiB, read twice: the first pass nearly done.
    const std::uint64_t total = 2 * (std::uint64_t{319} << 20);
    progress.update("trade_journal.jsonl", 0, total);
    progress.update("trade_journal.jsonl", total * 45 / 100, total);
    settle(800);
    QWidget* window = progress.window();
    if (!check(window != nullptr && window->isVisible(), "progress window shown")) return 1;
    const auto* label = window->findChild<QLabel*>(varnix::RETENTION_PROGRESS_LABEL_NAME);
    const auto* bar = window->findChild<QProgressBar*>();
    if (!check(label != nullptr && bar != nullptr, "text and bar present")) return 1;

    const QImage shot = varnix::screenshot::grab_frame(window);
    const auto file = out / "retention_progress.png";
    ok &= check(shot.save(QString::fromStdString(file.string()), "PNG"), "saved " + file.string());
    const QSize needed = label->sizeHint();
    ok &= check(needed.width() <= label->width() && needed.height() <= label->height(),
                "text whole inside its label (" + std::to_string(needed.width()) + "x" +
                    std::to_string(needed.height()) + " in " + std::to_string(label->width()) + "x" +
                    std::to_string(label->height()) + ")");
    ok &= check(bar->geometry().top() >= label->geometry().bottom() && window->rect().contains(bar->geometry()),
                "bar below the text, inside the window");
    ok &= check(window->screen()->availableGeometry().contains(window->frameGeometry()), "inside the screen");
    ok &= check(bar->value() >= 44 && bar->value() <= 45, "bar at 45 % of the two passes");
    master.reset();
    settle(50);
    return ok ? 0 : 1;
}
