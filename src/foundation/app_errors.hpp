// The one failure vocabulary of Varnix: every unit raises, catches and passes these types.
//
// Two independent roots: VarnixtartupError for start-up and everything at the browser boundary
// (the spelling is deliberate and shared by every unit), VarnixRuntimeError for failures the
// program's own logic detects. The types carry data only; classification (user_errors.hpp) reads
// the type, the text, the two flags and the kept cause.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace varnix {

class VarnixtartupError : public std::runtime_error {
public:
    explicit VarnixtartupError(const std::string& message, std::optional<std::string> state = std::nullopt,
                               bool user_notified = false,
                               std::optional<std::string> user_error_code = std::nullopt,
                               std::exception_ptr cause = nullptr)
        : std::runtime_error(message),
          state(std::move(state)),
          user_notified(user_notified),
          user_error_code(std::move(user_error_code)),
          cause(std::move(cause)) {}

    std::string message() const { return what(); }

    // The start-up step at which the failure arose; for diagnosis only.
    std::optional<std::string> state;
    // True once the raising layer has shown (or scheduled) the dialog for this failure.
    bool user_notified = false;
    // Key of a user error table row (e.g. "user_interaction"), not a "VNX-" code.
    std::optional<std::string> user_error_code;
    // The lower failure this one translates; classification falls back to it.
    std::exception_ptr cause;
};

#define VARNIX_STARTUP_ERROR_SUBCLASS(Name, Base) \
    class Name : public Base {                    \
    public:                                       \
        using Base::Base;                         \
    };

VARNIX_STARTUP_ERROR_SUBCLASS(BrowserCompatibilityError, VarnixtartupError)
VARNIX_STARTUP_ERROR_SUBCLASS(BrowserSessionError, VarnixtartupError)
VARNIX_STARTUP_ERROR_SUBCLASS(BrowserAutomationError, VarnixtartupError)
VARNIX_STARTUP_ERROR_SUBCLASS(ElementNotFoundError, BrowserAutomationError)
VARNIX_STARTUP_ERROR_SUBCLASS(BrowserTimeoutError, BrowserAutomationError)
VARNIX_STARTUP_ERROR_SUBCLASS(NavigationError, VarnixtartupError)
VARNIX_STARTUP_ERROR_SUBCLASS(AuthenticationTimeoutError, VarnixtartupError)
VARNIX_STARTUP_ERROR_SUBCLASS(UnexpectedStartupError, VarnixtartupError)

#undef VARNIX_STARTUP_ERROR_SUBCLASS

// The separate root for the program's own failures; never caught by a VarnixtartupError handler.
class VarnixRuntimeError : public std::runtime_error {
public:
    explicit VarnixRuntimeError(const std::string& message, bool user_notified = false,
                                std::optional<std::string> user_error_code = std::nullopt,
                                std::exception_ptr cause = nullptr)
        : std::runtime_error(message),
          user_notified(user_notified),
          user_error_code(std::move(user_error_code)),
          cause(std::move(cause)) {}

    std::string message() const { return what(); }

    bool user_notified = false;
    std::optional<std::string> user_error_code;
    std::exception_ptr cause;
};

// Keeps `cause` as the explicit cause of a translated error: throw with_cause(E(...), current).
template <class E>
E with_cause(E error, std::exception_ptr cause) {
    error.cause = std::move(cause);
    return error;
}

}  // namespace varnix
