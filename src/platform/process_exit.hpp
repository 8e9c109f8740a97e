// Process-exit handlers: work registered to run once the entry has ended the UI loop and logged
// the end of the run, the last registered first. Registration is thread-safe; the handlers run
// on the thread that calls run_process_exit_handlers, each at most once.
#pragma once

#include <functional>

namespace varnix {

void register_process_exit_handler(std::function<void()> handler);

// Runs and forgets every registered handler, newest first. A handler that throws is skipped over
// so the older ones still run. Handlers registered while this runs run too.
void run_process_exit_handlers();

}  // namespace varnix
