/*
 * Runs the connectivity check on a worker thread while a local event loop keeps the UI thread
 * serving events. Dialog requests cross back to the UI thread and hold the worker until answered;
 * the result or exception is handed over through locals, which are read only after the join.
 */
#include "app/startup_prompts.hpp"

#include <QApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QPointer>

#include <atomic>
#include <exception>
#include <string>
#include <thread>

#include "foundation/ui/message_dialogs.hpp"

namespace varnix {

bool check_internet_connection_keeping_ui_responsive(QWidget* parent, const ConnectivityProbes& probes) {
    const QPointer<QWidget> owner(parent);
    QObject* ui = QApplication::instance();
    // The dialogs are shown on the UI thread, which stays in the loop below until the worker ends.
    auto notify = [owner, ui](std::string_view title, std::string_view message) {
        const std::string t(title);
        const std::string m(message);
        // Blocks the calling thread until the dialog closes, so this must run on the worker: from
        // the UI thread itself it would deadlock.
        QMetaObject::invokeMethod(
            ui,
            [owner, t, m] {
                MessageOptions options;
                options.error_type = "error";
                options.parent = owner.data();
                show_message(t, m, options);
            },
            Qt::BlockingQueuedConnection);
    };
    QEventLoop loop;
    std::atomic<bool> done{false};
    bool answer = false;
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            answer = check_internet_connection(notify, probes);
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
        // Queued, so a quit posted between the test of `done` and `exec()` still ends the loop; a
        // direct call there would be lost.
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    if (!done) loop.exec();
    worker.join();
    if (failure) std::rethrow_exception(failure);
    return answer;
}

}  // namespace varnix
