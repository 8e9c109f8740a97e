/*
 * Finds and runs window operations by name, clears the connection stability state, and unpacks
 * loosely typed arguments for the operations.
 */
#include "recovery/recovery_window.hpp"

#include <stdexcept>
#include <typeinfo>

namespace varnix {

std::any RecoveryOperationTable::call(RecoveryWindow& window, std::string_view name,
                                      OperationArguments& arguments) const {
    // An unknown name throws instead of returning an empty result, which would look like an
    // operation without one.
    const auto found = operations_.find(name);
    if (found == operations_.end()) throw std::out_of_range("no window operation named " + std::string(name));
    return found->second(window, arguments);
}

void ConnectionStabilityState::reset() {
    pause_active = false;
    pause_announced = false;
    pause_owned = false;
    pause_incident = 0;
    incident_active = false;
    recovery_attempted = false;
    recovery_attempts = 0;
    recovery_exhausted = false;
    resume_requested = false;
    health_failure_open = false;
    hold_started_at = -1.0;
    // The lock is held to the end of the function and covers only the four members below; the ones
    // above are written without it.
    std::lock_guard lock(mutex);
    incident_state.reset();
    last_snapshot = nullptr;
    pause_popup.reset();
    pause_popup_incident.reset();
}

}  // namespace varnix

namespace varnix {

SettlementCycle* cycle_argument(const OperationArguments& arguments, std::size_t index) {
    if (index >= arguments.size() || !arguments[index].has_value()) return nullptr;
    const auto& argument = arguments[index];
    // A literal nullptr put in the list is stored as std::nullptr_t, which the cast below would
    // reject. Anything else must be exactly a SettlementCycle*, or the cast throws.
    if (argument.type() == typeid(std::nullptr_t)) return nullptr;
    return std::any_cast<SettlementCycle*>(argument);
}

std::optional<std::string> text_argument(const OperationArguments& arguments, std::size_t index,
                                         std::optional<std::string> fallback) {
    if (index >= arguments.size() || !arguments[index].has_value()) return fallback;
    const auto& argument = arguments[index];
    // The pointer form of any_cast yields null on a mismatch, so the accepted types can be tried
    // in turn. A std::string_view matches none and throws.
    if (const auto* text = std::any_cast<std::string>(&argument)) return *text;
    if (const auto* text = std::any_cast<const char*>(&argument)) return std::string(*text);
    // An optional holding nothing is returned as it is, without the fallback.
    if (const auto* text = std::any_cast<std::optional<std::string>>(&argument)) return *text;
    throw std::bad_any_cast();
}

}  // namespace varnix
