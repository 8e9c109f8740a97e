/*
 * Checks the start-up state machine from both sides: by walking trackers through it and by asking
 * the rule function about pairs of states directly. A shared list of the running states in their
 * legal order feeds the tests, and a helper brings a fresh tracker to any of them. Refused moves
 * are checked for their exception and message as well as for leaving the state untouched.
 */
#include "app/startup_state.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace varnix {
namespace {

// STOPPED is left out on purpose, since a walk through it could not go on; tests that need it add
// it themselves.
const std::vector<AppState> SEQUENCE = {
    AppState::INIT,          AppState::NETWORK_CHECK,     AppState::CONFIG_LOADING, AppState::BROWSER_LAUNCH,
    AppState::BROWSER_READY, AppState::WAITING_FOR_USER_SITE_ACCESS, AppState::PLATFORM_CONNECT,
    AppState::AUTH_CHECK,    AppState::DEFAULT_STATE,     AppState::UI_LAUNCH,      AppState::TRADING,
};

// Expects a tracker still in INIT: the first step is then a move to the same state, which does
// nothing, and each later one is a legal single step.
void walk_to(StartupStateTracker& tracker, AppState target) {
    for (AppState step : SEQUENCE) {
        tracker.transition_to(step);
        if (step == target) break;
    }
}

TEST(StartupStateTracker, WalksTheWholeSequenceWithItsTexts) {
    StartupStateTracker tracker;
    EXPECT_EQ(tracker.state_value(), "init");
    // Parallel to `SEQUENCE`, entry by entry, and written out by hand so that a text changed in
    // the table shows up here.
    const char* texts[] = {"init",       "network_check", "config_loading", "browser_launch",
                           "browser_ready", "waiting_for_user_site_access", "platform_connect",
                           "auth_check", "default_state", "ui_launch", "trading"};
    for (std::size_t i = 0; i < SEQUENCE.size(); ++i) {
        tracker.transition_to(SEQUENCE[i]);
        EXPECT_EQ(tracker.state_value(), texts[i]);
    }
    tracker.transition_to(AppState::STOPPED);
    EXPECT_EQ(tracker.state_value(), "stopped");
}

TEST(StartupStateTracker, EveryStateButStoppedMayStopAndStoppedIsFinal) {
    for (AppState from : SEQUENCE) {
        StartupStateTracker tracker;
        walk_to(tracker, from);
        SCOPED_TRACE(std::string(app_state_value(from)));
        tracker.transition_to(from);  // the same state again is a no-op
        EXPECT_EQ(tracker.state(), from);
        tracker.transition_to(AppState::STOPPED);
        EXPECT_EQ(tracker.state(), AppState::STOPPED);
        // Stopping twice is accepted as a move to the same state, even though nothing else may
        // follow STOPPED.
        tracker.transition_to(AppState::STOPPED);
        for (AppState to : SEQUENCE) EXPECT_THROW(tracker.transition_to(to), InvalidStateTransition);
        EXPECT_EQ(tracker.state(), AppState::STOPPED);
    }
}

TEST(StartupStateTracker, SkipsAndStepsBackAreRefusedWithTheirMessage) {
    struct Case {
        AppState from;
        AppState to;
        const char* message;
    };
    // Covers a skipped step, a step back by one, and long jumps in both directions.
    const Case cases[] = {
        {AppState::NETWORK_CHECK, AppState::BROWSER_LAUNCH, "Cannot transition from network_check to browser_launch"},
        {AppState::BROWSER_READY, AppState::BROWSER_LAUNCH, "Cannot transition from browser_ready to browser_launch"},
        {AppState::INIT, AppState::TRADING, "Cannot transition from init to trading"},
        {AppState::TRADING, AppState::UI_LAUNCH, "Cannot transition from trading to ui_launch"},
        {AppState::TRADING, AppState::INIT, "Cannot transition from trading to init"},
    };
    for (const Case& c : cases) {
        StartupStateTracker tracker;
        walk_to(tracker, c.from);
        try {
            tracker.transition_to(c.to);
            ADD_FAILURE() << c.message << " was accepted";
        } catch (const InvalidStateTransition& error) {
            EXPECT_STREQ(error.what(), c.message);
            // Compiles only while the exception type derives publicly from
            // `std::invalid_argument`, so callers catching the base keep working.
            const std::invalid_argument& as_invalid_argument = error;
            (void)as_invalid_argument;
        }
        EXPECT_EQ(tracker.state(), c.from);
    }
}

// Tries all 144 ordered pairs of the 12 states. From INIT (index 0), for instance, only index 1
// and STOPPED (index 11) are expected to pass. A pair of equal states is expected to be refused
// here, because the no-op for it lives in `transition_to` and not in the rule.
TEST(StartupStateTracker, OnlyTheNextStepOrStoppedIsAllowed) {
    const std::vector<AppState> all = [] {
        auto states = SEQUENCE;
        states.push_back(AppState::STOPPED);
        return states;
    }();
    for (std::size_t i = 0; i < all.size(); ++i) {
        for (std::size_t j = 0; j < all.size(); ++j) {
            const bool expected = all[i] != AppState::STOPPED && (all[j] == AppState::STOPPED || j == i + 1);
            EXPECT_EQ(StartupStateTracker::is_allowed(all[i], all[j]), expected)
                << app_state_value(all[i]) << " -> " << app_state_value(all[j]);
        }
    }
}

}  // namespace
}  // namespace varnix
