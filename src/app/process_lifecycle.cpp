#include "app/process_lifecycle.hpp"

#include <nlohmann/json.hpp>

#include "foundation/app_errors.hpp"
#include "foundation/operational_logger.hpp"
#include "platform/single_instance.hpp"

namespace varnix {

bool create_mutex() {
    // One lock per process, never released: the system frees it when the process ends.
    static SingleInstanceLock lock;
    switch (lock.acquire()) {
        case SingleInstanceStatus::acquired:
            return true;
        case SingleInstanceStatus::held_elsewhere:
            return false;
        case SingleInstanceStatus::lock_failed:
            break;
    }
    nlohmann::ordered_json data;
    data["lock"] = lock.location();
    data["error"] = lock.error();
    log_app_event("single_instance_lock_failed", "process_check", data, "ERROR");
    throw VarnixRuntimeError("Could not create the single-instance lock: " + lock.error());
}

}  // namespace varnix
