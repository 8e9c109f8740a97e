// How the trade runtime shows a coded user error: through the notifier the composition root
// configures (the foundation's user-error dialog, which runs on the UI thread and makes a caller on
// the trading worker wait until the user has closed it). The runtime itself has no UI.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "foundation/app_errors.hpp"

namespace varnix {

// The deliverable's own name, heading the console texts of its dialogs.
inline constexpr const char* TRADEWORKS_MODULE_NAME = "tradeworks";
// The phase every dialog of the trade runtime is shown with.
inline constexpr const char* TRADING_RUNTIME_PHASE = "trading_runtime";

// Shows `error` as a coded user error and returns once the dialog is closed. `parent` is the
// window the dialog belongs to (opaque here), or null.
using RuntimeErrorNotifier = std::function<void(std::exception_ptr error, void* parent, const std::string& phase,
                                                const std::string& console_log)>;

// Set once at start-up; an empty notifier removes it.
void configure_runtime_error_notifier(RuntimeErrorNotifier notifier);

// Whether a notifier is configured.
bool runtime_error_notifier_configured();

// Shows the error with the phase "trading_runtime" and console_log when given and non-empty, else
// the error's text. The notifier is looked up when this runs; its failures are not caught here.
// Returns false when no notifier is configured (nothing was shown).
bool _notify_runtime_error(const VarnixRuntimeError& error, void* parent = nullptr,
                           const std::optional<std::string>& console_log = std::nullopt);

// Shows a new VarnixRuntimeError(message, code) and gives the error to raise: user_notified true
// with `cause` kept, or, when nothing could be shown, user_notified false so that an outer layer
// still tells the user.
VarnixRuntimeError _notified_runtime_error(const std::string& message, const std::string& user_error_code,
                                           std::exception_ptr cause, void* parent = nullptr,
                                           const std::optional<std::string>& console_log = std::nullopt);

}  // namespace varnix
