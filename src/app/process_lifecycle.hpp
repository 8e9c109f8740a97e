// The single-instance rule of the program: the process-wide lock, taken at the start of the run
// and held until the process ends. UI thread only.
#pragma once

#include <string>
#include <utility>

#include "foundation/app_errors.hpp"

namespace varnix {

// A lock of the rule that could not be taken at all (its file cannot be made or locked): neither
// "another instance" nor "the first", so the run does not go on. `lock` is the lock's file.
class InstanceLockFailed : public VarnixRuntimeError {
public:
    InstanceLockFailed(std::string lock, std::string reason)
        : VarnixRuntimeError("Could not create the single-instance lock: " + reason),
          lock(std::move(lock)),
          reason(std::move(reason)) {}
    std::string lock;
    std::string reason;
};

// True when this process is the first holder of the single-instance lock and of its data folder's
// lock, false when another instance holds either (one program per data folder, whatever runtime
// folder each was given). A lock that cannot be created or locked at all (a folder, a symbolic link,
// a FIFO or a file this user may not write at its name) is not "another instance" and not "the
// first": it is logged ("single_instance_lock_failed") and thrown as InstanceLockFailed.
bool create_mutex();

}  // namespace varnix
