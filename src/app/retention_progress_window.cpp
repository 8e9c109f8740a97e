/*
 * Shows how far a large read has come in a small window that is built at the first update big
 * enough to need it. Later updates reuse that window, whatever their size, and the destructor
 * removes it.
 */
#include "app/retention_progress_window.hpp"

#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>
#include <QWidget>

#include "foundation/ui/window_utils.hpp"

namespace varnix {
namespace {

// Two passes over 16 MiB: about a tenth of a second, below which a window only flickers.
constexpr std::uint64_t kShownFrom = 32u << 20;

}  // namespace

// The QPointer turns null if the master has already deleted the window, and deleting null does
// nothing.
RetentionProgressWindow::~RetentionProgressWindow() { delete window_.data(); }

void RetentionProgressWindow::update(const std::string& source, std::uint64_t done, std::uint64_t total) {
    if (total < kShownFrom && !window_) return;
    if (!window_) build();
    // The file's own size: each of its bytes is read twice.
    constexpr double kMegabyte = 1024.0 * 1024.0;
    label_->setText(QString("Please wait...\nTidying the data folder: %1\n%2 of %3 MB")
                        .arg(QString::fromStdString(source))
                        .arg(static_cast<double>(done) / kMegabyte / 2.0, 0, 'f', 0)
                        .arg(static_cast<double>(total) / kMegabyte / 2.0, 0, 'f', 0));
    // An empty file counts as finished, which also avoids dividing by zero. With 2 of 4 MiB done
    // the bar shows 50 and the label 1 of 2 MB.
    bar_->setValue(total == 0 ? 100 : static_cast<int>(done * 100 / total));
    // The read keeps the UI thread busy, so without this the window would not repaint between
    // updates.
    QApplication::processEvents();
}

void RetentionProgressWindow::build() {
    window_ = new QWidget(master_, Qt::Window | Qt::WindowStaysOnTopHint);
    window_->setObjectName(RETENTION_PROGRESS_OBJECT_NAME);
    set_varnix_window_icon(window_);
    window_->setWindowTitle("Varnix");
    window_->setFixedSize(380, 150);
    auto* layout = new QVBoxLayout(window_);
    label_ = new QLabel(window_);
    label_->setObjectName(RETENTION_PROGRESS_LABEL_NAME);
    label_->setFont(QFont("Segoe UI", 10));
    label_->setAlignment(Qt::AlignCenter);
    layout->addWidget(label_, 1);
    bar_ = new QProgressBar(window_);
    bar_->setRange(0, 100);
    layout->addWidget(bar_);
    center_window(window_, 380, 150);
    window_->show();
    window_->raise();
}

}  // namespace varnix
