// A worker's synchronous status change on the real trading window against its floor: one bare
// queued call to the UI thread followed by a condition-variable wake-up. The two alternate in every
// iteration, so machine load touches them alike. The hand-over must end when the call has run, not
// at its next 0.1 s slice (goal: at most 1.5 times the floor).
#include <QApplication>
#include <QMetaObject>
#include <QTimer>
#include <QWidget>

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "bench/latency.hpp"
#include "window/gui_status_controls.hpp"
#include "window/qt/trading_window.hpp"

namespace {

varnix::TradingGUI* g_gui = nullptr;

void bare_queued_call() {
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    QMetaObject::invokeMethod(
        qApp,
        [&] {
            std::lock_guard lock(mutex);
            done = true;
            done_signal.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock lock(mutex);
    done_signal.wait(lock, [&] { return done; });
}

void BM_SynchronousStatusChange(benchmark::State& state) {
    auto& status = varnix::bench::samples()["status change"];
    auto& floor = varnix::bench::samples()["queued call"];
    status.clear();
    floor.clear();
    bool paused = false;
    for (auto _ : state) {
        varnix::bench::timed("queued call", bare_queued_call);
        varnix::bench::timed("status change", [&] {
            if (paused) {
                varnix::trade_status_resume(*g_gui);
            } else {
                varnix::trade_status_pause(*g_gui);
            }
        });
        paused = !paused;
    }
    state.counters["median_us"] = varnix::bench::median("status change");
    state.counters["floor_median_us"] = varnix::bench::median("queued call");
}
BENCHMARK(BM_SynchronousStatusChange)->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    auto window = std::make_unique<QWidget>(nullptr, Qt::Window);
    g_gui = &varnix::create_trading_gui(window.get(), nullptr, "zimra", nullptr);
    window->show();
    // The benchmarks run on a worker; the UI thread turns its event loop meanwhile.
    std::thread worker([] {
        benchmark::RunSpecifiedBenchmarks();
        varnix::bench::print_ratio("status change", "queued call", 1.5);
        // Not quit(): it asks every window to close first, and the trading window answers a close
        // with the exit question, which nobody here answers.
        QMetaObject::invokeMethod(qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    });
    app.exec();
    worker.join();
    g_gui->running = false;
    window.reset();
    benchmark::Shutdown();
    return 0;
}
