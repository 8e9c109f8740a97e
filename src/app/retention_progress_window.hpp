// The window that start-up shows while data retention has to read a large file whole (the first
// start after a cap or an age was passed): which file it is tidying and how far it got, as text and
// as a bar. Smaller reads show nothing, and the window goes with this object. UI thread only.
#pragma once

#include <QPointer>

#include <cstdint>
#include <string>

class QLabel;
class QProgressBar;
class QWidget;

namespace varnix {

inline constexpr const char* RETENTION_PROGRESS_OBJECT_NAME = "varnix_data_folder_progress";
inline constexpr const char* RETENTION_PROGRESS_LABEL_NAME = "data_folder_progress_label";

class RetentionProgressWindow {
public:
    explicit RetentionProgressWindow(QWidget* master) : master_(master) {}
    ~RetentionProgressWindow();
    RetentionProgressWindow(const RetentionProgressWindow&) = delete;
    RetentionProgressWindow& operator=(const RetentionProgressWindow&) = delete;

    // Retention's progress over `source`: `done` of `total` bytes read, both passes counted. Opens
    // the window once a read of at least two passes over 16 MiB begins, and keeps the UI turning.
    void update(const std::string& source, std::uint64_t done, std::uint64_t total);

    // The window while it is open; null before the first large read.
    QWidget* window() const { return window_.data(); }

private:
    void build();

    QWidget* master_;
    QPointer<QWidget> window_;
    QLabel* label_ = nullptr;
    QProgressBar* bar_ = nullptr;
};

}  // namespace varnix
