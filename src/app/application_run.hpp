// The body of one run of the program, between the runtime identity's start and end events: the
// hidden UI root, the single-instance check, the per-user storage preparation, the configuration
// and environment events, the plan launcher and the UI loop. Main thread (the UI thread) only.
#pragma once

#include <nlohmann/json.hpp>

class QWidget;

namespace varnix {

// Returns when the UI loop has ended. A second instance throws VarnixRuntimeError (user notified)
// once its popup is dismissed, having touched no stored data. A failure of the single-instance
// check or of the storage preparation propagates once the launcher setup window is gone. Creates
// the application object when none exists yet.
void _run_application(int& argc, char** argv);

// The storage preparation before the launcher, as _run_application makes it once the single
// instance is known: the storage root proven writable, leftover temporaries removed, the copy-only
// migrations, the legacy journal import and data retention (its progress window open under `root`
// while a trim reads a large file), then the events "app_paths_initialized",
// "developer_data_retention_completed", "developer_configuration_loaded", the environment's and
// "app_main_started", in this order. Throws when the storage root cannot be written.
void _prepare_storage(QWidget* root);

// The signal (SIGINT, SIGTERM, SIGHUP) that ended the run's UI loop; 0 when none did.
int _ending_signal();

// Writes "developer_configuration_loaded" and returns the record written.
nlohmann::ordered_json log_developer_configuration();

// The composition root's wiring: the page components, the start-up's services and the launcher's
// start-up entry. Idempotent; _run_application calls it before the launcher opens.
void wire_application();

}  // namespace varnix
