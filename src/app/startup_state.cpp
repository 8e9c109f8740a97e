/*
 * Keeps start-up moving along a fixed line of states. The numeric order of `AppState` carries the
 * rules: it indexes the text table and defines what the next step is, so the enum and the table
 * must change together.
 */
#include "app/startup_state.hpp"

#include <array>

namespace varnix {

namespace {

constexpr std::array<std::string_view, 12> STATE_VALUES = {
    "init",          "network_check",    "config_loading", "browser_launch", "browser_ready", "waiting_for_user_site_access",
    "platform_connect", "auth_check", "default_state", "ui_launch",      "trading",       "stopped",
};

}  // namespace

// `at` throws `std::out_of_range` for a value beyond the table.
std::string_view app_state_value(AppState state) { return STATE_VALUES.at(static_cast<std::size_t>(state)); }

bool StartupStateTracker::is_allowed(AppState from, AppState to) {
    // Each state but the last may go one step on, and any state but "stopped" may stop.
    if (from == AppState::STOPPED) return false;
    if (to == AppState::STOPPED) return true;
    // For example, INIT (0) may go to NETWORK_CHECK (1) but not to CONFIG_LOADING (2).
    return static_cast<int>(to) == static_cast<int>(from) + 1;
}

void StartupStateTracker::transition_to(AppState new_state) {
    // The load and the later store are separate steps, which holds only while a single thread
    // moves the tracker.
    const AppState current = state_.load();
    if (new_state == current) return;
    if (!is_allowed(current, new_state)) {
        throw InvalidStateTransition("Cannot transition from " + std::string(app_state_value(current)) + " to " +
                                     std::string(app_state_value(new_state)));
    }
    state_.store(new_state);
}

}  // namespace varnix
