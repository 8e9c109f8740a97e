#include "app/process_lifecycle.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>

#include "foundation/app_errors.hpp"
#include "foundation/app_paths.hpp"
#include "foundation/operational_logger.hpp"
#include "platform/single_instance.hpp"

namespace varnix {

namespace {

[[noreturn]] void lock_failed(const std::string& location, const std::string& error) {
    nlohmann::ordered_json data;
    data["lock"] = location;
    data["error"] = error;
    log_app_event("single_instance_lock_failed", "process_check", data, "ERROR");
    throw InstanceLockFailed(location, error);
}

}  // namespace

bool create_mutex() {
    // One lock per process, never released: the system frees it when the process ends.
    static SingleInstanceLock lock;
    switch (lock.acquire()) {
        case SingleInstanceStatus::acquired:
            break;
        case SingleInstanceStatus::held_elsewhere:
            return false;
        case SingleInstanceStatus::lock_failed:
            lock_failed(lock.location(), lock.error());
    }
    // And one program per data folder, whatever runtime folder it was given. A data folder that
    // cannot be made or written is left to the storage check, which tells the user what it is and
    // ends the run before anything is written there.
    std::filesystem::path root;
    try {
        root = app_data_root(true);
    } catch (const std::exception&) {
        return true;
    }
    static std::optional<DataFolderLock> folder_lock;
    if (!folder_lock) folder_lock.emplace(root);
    switch (folder_lock->acquire()) {
        case SingleInstanceStatus::acquired:
            return true;
        case SingleInstanceStatus::held_elsewhere:
            return false;
        case SingleInstanceStatus::lock_failed:
            break;
    }
    // Without its lock nothing keeps a second program off the folder: the run does not go on.
    lock_failed(folder_lock->location(), folder_lock->error());
}

}  // namespace varnix
