/*
 * Calls the resolver once just to see whether it throws, and discards the number. When it throws a
 * std::exception, the raw environment text and the error are logged first, then the dialog opens,
 * so the event is written even while the dialog still waits for the user. The one-argument
 * overload passes default_trade_percent down the same path.
 */
#include "app/trade_percent_check.hpp"

#include <exception>
#include <optional>

#include "foundation/defaults.hpp"
#include "foundation/operational_logger.hpp"
#include "foundation/ui/message_dialogs.hpp"
#include "platform/environment.hpp"

namespace varnix {

const std::string DEFAULT_TRADE_PERCENT_RULE =
    "It must be a payout percentage greater than 0 and at most 100%, such as 92%, 92 or 0.92, or be left unset "
    "for 92%.";

void check_default_trade_percent(QWidget* parent, const std::function<double()>& resolve) {
    try {
        (void)resolve();
        return;
    } catch (const std::exception& error) {
        const std::string variable(DEFAULT_TRADE_PERCENT_ENV);
        const std::optional<std::string> value = environment_variable(variable.c_str());
        nlohmann::ordered_json data;
        data["variable"] = variable;
        // JSON null marks a variable that is not set, which an empty string could not tell apart
        // from one set to nothing.
        data["value"] = value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
        data["error"] = error.what();
        data["rule"] = DEFAULT_TRADE_PERCENT_RULE;
        log_app_event("default_trade_percent_invalid", "app", data, "ERROR");
        MessageOptions options;
        options.error_type = "error";
        options.parent = parent;
        show_message("Configuration Error",
                     "The environment variable " + variable + " has a value Varnix cannot use" +
                         (value ? ": \"" + *value + "\"" : std::string()) + ".\n\n" + DEFAULT_TRADE_PERCENT_RULE +
                         "\n\nCorrect or remove it, then start Varnix again.",
                     options);
        // A bare throw passes on the original exception object, so the caller can still catch its
        // concrete type.
        throw;
    }
}

void check_default_trade_percent(QWidget* parent) { check_default_trade_percent(parent, &default_trade_percent); }

}  // namespace varnix
