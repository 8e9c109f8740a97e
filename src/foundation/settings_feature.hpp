// Whether the optional Settings feature is offered, and which Percentage Change setting and Session
// Run mode count for a session. The user's saved preferences are never changed here: this only
// decides which values are in force. The switch is read on every call; any thread may call these.
#pragma once

#include <string>
#include <string_view>

#include "foundation/developer_switches.hpp"

namespace varnix {

// The Session Run mode in which a trade session does not continue into another one; the default
// mode, and the one forced while the Settings feature is off.
inline constexpr std::string_view SINGLE_SESSION = "single_session";

struct SettingsFeatureState {
    bool enabled = false;                    // the Settings UI is available
    bool percentage_change_enabled = true;   // Percentage Change is in force for the session
    std::string session_run_mode;            // the Session Run mode in force for the session

    bool operator==(const SettingsFeatureState&) const = default;
};

// Feature off: {false, true, SINGLE_SESSION} whatever is passed. Feature on: {true, the given
// value, the given mode unchanged}.
SettingsFeatureState settings_feature_state(bool percentage_change_enabled = true,
                                            std::string_view session_run_mode = SINGLE_SESSION,
                                            const DeveloperSwitches& switches = DEVELOPER_SWITCHES);

bool settings_feature_available(const DeveloperSwitches& switches = DEVELOPER_SWITCHES);
bool effective_percentage_change_enabled(bool configured_enabled,
                                         const DeveloperSwitches& switches = DEVELOPER_SWITCHES);
std::string effective_session_run_mode(std::string_view configured_mode,
                                       const DeveloperSwitches& switches = DEVELOPER_SWITCHES);

}  // namespace varnix
