// The state of one start-up, from a plan button to the open trading window. The sequence is
// linear: a tracker refuses any change that skips or reverses a step, and "stopped" is final.
// Only the UI thread moves a tracker; any thread may read `state()`.
#pragma once

#include <atomic>
#include <stdexcept>
#include <string>
#include <string_view>

namespace varnix {

enum class AppState {
    INIT,
    NETWORK_CHECK,
    CONFIG_LOADING,
    BROWSER_LAUNCH,
    BROWSER_READY,
    WAITING_FOR_USER_SITE_ACCESS,
    PLATFORM_CONNECT,
    AUTH_CHECK,
    DEFAULT_STATE,
    UI_LAUNCH,
    TRADING,
    STOPPED,
};

// The state's text: written into start-up events and error records as the phase.
std::string_view app_state_value(AppState state);

class InvalidStateTransition : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class StartupStateTracker {
public:
    StartupStateTracker() = default;

    AppState state() const { return state_.load(); }
    std::string_view state_value() const { return app_state_value(state()); }

    // Moving to the current state does nothing; a move outside the allowed table throws
    // InvalidStateTransition and leaves the state as it was.
    void transition_to(AppState new_state);

    // Whether the fixed table allows `from` -> `to` (a move to the same state is not in it).
    static bool is_allowed(AppState from, AppState to);

private:
    std::atomic<AppState> state_{AppState::INIT};
};

}  // namespace varnix
