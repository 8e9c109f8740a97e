// The body of one run of the program, between the runtime identity's start and end events: the
// hidden UI root, the single-instance check, the per-user storage preparation, the configuration
// and environment events, the plan launcher and the UI loop. Main thread (the UI thread) only.
#pragma once

#include <nlohmann/json.hpp>

namespace varnix {

// Returns when the UI loop has ended, or at once for a second instance (after its popup). A
// failure of the single-instance check or of the storage preparation propagates once the launcher
// setup window is gone. Creates the application object when none exists yet.
void _run_application(int& argc, char** argv);

// The signal (SIGINT, SIGTERM, SIGHUP) that ended the run's UI loop; 0 when none did.
int _ending_signal();

// Writes "developer_configuration_loaded" and returns the record written.
nlohmann::ordered_json log_developer_configuration();

// The composition root's wiring: the page components, the start-up's services and the launcher's
// start-up entry. Idempotent; _run_application calls it before the launcher opens.
void wire_application();

}  // namespace varnix
