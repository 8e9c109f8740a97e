/*
 * Holds the one process-wide notifier through which trade runtime errors reach the user, and
 * builds errors that record whether that happened. A mutex guards the shared slot for both setting
 * and reading. Showing an error takes a copy of the notifier and calls it after the lock is
 * released.
 */
#include "trading/tradeworks/runtime_notice.hpp"

#include <mutex>

namespace varnix {
namespace {

// Function-local statics are built on first use, so the mutex and the slot work even when called
// during static initialization.
std::mutex& notifier_mutex() {
    static std::mutex mutex;
    return mutex;
}

RuntimeErrorNotifier& notifier_slot() {
    static RuntimeErrorNotifier notifier;
    return notifier;
}

}  // namespace

void configure_runtime_error_notifier(RuntimeErrorNotifier notifier) {
    const std::lock_guard<std::mutex> lock(notifier_mutex());
    notifier_slot() = std::move(notifier);
}

bool runtime_error_notifier_configured() {
    const std::lock_guard<std::mutex> lock(notifier_mutex());
    return static_cast<bool>(notifier_slot());
}

bool _notify_runtime_error(const VarnixRuntimeError& error, void* parent, const std::optional<std::string>& console_log) {
    RuntimeErrorNotifier notifier;
    {
        const std::lock_guard<std::mutex> lock(notifier_mutex());
        // The copy stays callable if another thread replaces the notifier meanwhile.
        notifier = notifier_slot();
    }
    if (!notifier) return false;
    const std::string console = console_log && !console_log->empty() ? *console_log : std::string(error.what());
    // The dialog may wait for the user: never hold the lock while it is open.
    notifier(std::make_exception_ptr(error), parent, TRADING_RUNTIME_PHASE, console);
    return true;
}

VarnixRuntimeError _notified_runtime_error(const std::string& message, const std::string& user_error_code,
                                           std::exception_ptr cause, void* parent,
                                           const std::optional<std::string>& console_log) {
    const VarnixRuntimeError shown(message, false, user_error_code, cause);
    // Claiming the user was told when no dialog opened would hide the failure.
    const bool notified = _notify_runtime_error(shown, parent, console_log);
    return VarnixRuntimeError(message, notified, user_error_code, std::move(cause));
}

}  // namespace varnix
