// The single-instance rule of the program: the process-wide lock, taken at the start of the run
// and held until the process ends. UI thread only.
#pragma once

namespace varnix {

// True when this process is the first holder of the single-instance lock and of its data folder's
// lock, false when another instance holds either (one program per data folder, whatever runtime
// folder each was given). A lock that cannot be created at all is not "another instance": it is logged
// ("single_instance_lock_failed") and thrown as VarnixRuntimeError.
bool create_mutex();

}  // namespace varnix
