// Process entry: frames the run with the runtime identity's start and end events, enforces the
// single instance, prepares the per-user storage, opens the plan launcher and runs the UI loop
// until the launcher is closed. Everything after a plan press belongs to the start-up controller.
#include <QApplication>
#include <QPointer>
#include <QWidget>

#include <sys/stat.h>

#include <cstdio>
#include <exception>

#include "app/application_run.hpp"
#include "platform/process_exit.hpp"
#include "foundation/operational_logger.hpp"
#include "foundation/runtime_identity.hpp"

int main(int argc, char** argv) {
    using namespace varnix;
    // Everything this run and its browser create (logs, journals, the signed-in profile, reports)
    // is the user's alone.
    ::umask(077);
    log_app_event("runtime_started", "app");
    int code = 0;
    try {
        _run_application(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Varnix could not start: %s\n", e.what());
        code = 1;
    } catch (...) {
        std::fputs("Varnix could not start: unknown failure\n", stderr);
        code = 1;
    }
    // Closed first, so the end event already carries the end time in its context.
    RUNTIME.close();
    log_app_event("runtime_ended", "app");
    run_process_exit_handlers();
    // Ended by a signal: the shell's usual status for it, after the same clean end.
    if (code == 0 && _ending_signal() != 0) code = 128 + _ending_signal();
    return code;
}
