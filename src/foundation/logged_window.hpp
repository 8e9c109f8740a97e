// What the operational log and the runtime context read of a trading window, without depending
// on the window's type: the window (or a test) implements LoggedWindow, and the log asks it for
// attributes by the names the window uses for them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace varnix {

class RuntimeIdentity;

// The fields of a Session Run that the log reads.
struct SessionRunIdentity {
    std::string run_id;
    std::optional<std::string> current_session_id;
};

// Read from whatever thread writes the event; implementations make their reads safe for that.
class LoggedWindow {
public:
    // The attribute `name` (app_version, bot_plan, trade_session_id, balance, is_running, ...):
    // nothing when the window has no such attribute, a JSON null when it holds null.
    virtual std::optional<nlohmann::ordered_json> logged_attribute(std::string_view name) const = 0;
    // The window's current Session Run, or nothing between runs.
    virtual std::optional<SessionRunIdentity> logged_session_run() const = 0;
    // The window's runtime identity, or null when it holds none.
    virtual const RuntimeIdentity* logged_runtime_identity() const = 0;

protected:
    ~LoggedWindow() = default;
};

// A LoggedWindow made of plain values: a window's attributes copied at one moment.
class LoggedWindowRecord final : public LoggedWindow {
public:
    LoggedWindowRecord() = default;
    LoggedWindowRecord(nlohmann::ordered_json attributes, std::optional<SessionRunIdentity> session_run = {},
                       const RuntimeIdentity* runtime_identity = nullptr)
        : attributes(std::move(attributes)),
          session_run(std::move(session_run)),
          runtime_identity(runtime_identity) {}

    std::optional<nlohmann::ordered_json> logged_attribute(std::string_view name) const override {
        if (!attributes.is_object()) {
            return std::nullopt;
        }
        const auto found = attributes.find(std::string(name));
        if (found == attributes.end()) {
            return std::nullopt;
        }
        return *found;
    }
    std::optional<SessionRunIdentity> logged_session_run() const override { return session_run; }
    const RuntimeIdentity* logged_runtime_identity() const override { return runtime_identity; }

    // Attributes by name; a missing key is an attribute the window does not have.
    nlohmann::ordered_json attributes = nlohmann::ordered_json::object();
    std::optional<SessionRunIdentity> session_run;
    const RuntimeIdentity* runtime_identity = nullptr;
};

}  // namespace varnix
