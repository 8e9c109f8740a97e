/*
 * Turns the configured settings into the ones in force, depending on the developer switches.
 * `settings_feature_state` holds the whole rule; the other three functions call it and pick one
 * field, so a change to the rule belongs there.
 */
#include "foundation/settings_feature.hpp"

#include "foundation/developer_configuration.hpp"

namespace varnix {

SettingsFeatureState settings_feature_state(bool percentage_change_enabled, std::string_view session_run_mode,
                                            const DeveloperSwitches& switches) {
    if (!settings_feature_enabled(switches)) {
        return {false, true, std::string(SINGLE_SESSION)};
    }
    return {true, percentage_change_enabled, std::string(session_run_mode)};
}

bool settings_feature_available(const DeveloperSwitches& switches) {
    // The first two arguments are fillers here: neither affects `enabled`.
    return settings_feature_state(true, SINGLE_SESSION, switches).enabled;
}

bool effective_percentage_change_enabled(bool configured_enabled, const DeveloperSwitches& switches) {
    return settings_feature_state(configured_enabled, SINGLE_SESSION, switches).percentage_change_enabled;
}

std::string effective_session_run_mode(std::string_view configured_mode, const DeveloperSwitches& switches) {
    return settings_feature_state(true, configured_mode, switches).session_run_mode;
}

}  // namespace varnix
