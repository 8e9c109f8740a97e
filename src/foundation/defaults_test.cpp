/*
 * Checks the payout override from raw text to process-wide value, the initial form values built
 * for each plan, and the settings feature gate. The parsing tests pass text straight to the parser
 * and so need no environment. The value that is fixed per process is tested in child processes,
 * because one process can resolve it only once. The settings tests compare the shipped switch
 * table with a local one that has the feature turned on.
 */
#include "foundation/defaults.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/initial_gui_defaults.hpp"

namespace varnix {
namespace {

TEST(DefaultTradePercent, OverrideRules) {
    struct Case {
        std::optional<std::string_view> raw;
        double expected;
    };
    // The pairs around 1 matter most: "1" is kept as the fraction 1.0, "1.5" is read as percent
    // and gives 0.015, and "0.5%" gives 0.005 because the sign forces the division even for a
    // small number.
    const std::vector<Case> cases = {
        {std::nullopt, 0.92}, {"", 0.92},       {"   ", 0.92},    {"92%", 0.92},  {"92 %", 0.92},
        {" 92% ", 0.92},      {"92", 0.92},     {"0.92", 0.92},   {"0.5%", 0.005}, {"1", 1.0},
        {"1.5", 0.015},       {"100%", 1.0},    {"+92", 0.92},    {"9.2e1", 0.92}, {"100", 1.0},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(parse_default_trade_percent(c.raw), c.expected) << (c.raw ? *c.raw : "<unset>");
    }
}

TEST(DefaultTradePercent, RefusedOverrides) {
    struct Case {
        std::string_view raw;
        std::string message;
    };
    // Range errors carry the variable's name, conversion errors quote the text that reached the
    // converter. That text has already lost one '%', hence '' for "%" and '92%' for "92%%". "150"
    // is first divided to 1.5 and then refused, and infinity stays infinite after the division.
    const std::vector<Case> cases = {
        {"0", "VARNIX_DEFAULT_TRADE_PERCENT must be greater than 0"},
        {"-5", "VARNIX_DEFAULT_TRADE_PERCENT must be greater than 0"},
        {"0%", "VARNIX_DEFAULT_TRADE_PERCENT must be greater than 0"},
        {"nan", "VARNIX_DEFAULT_TRADE_PERCENT must be greater than 0"},
        // No page offers more than the stake back, so such a minimum could never be met.
        {"150%", "VARNIX_DEFAULT_TRADE_PERCENT must not be greater than 100%"},
        {"150", "VARNIX_DEFAULT_TRADE_PERCENT must not be greater than 100%"},
        {"inf", "VARNIX_DEFAULT_TRADE_PERCENT must not be greater than 100%"},
        {"abc", "could not convert string to float: 'abc'"},
        {"%", "could not convert string to float: ''"},
        {"92%%", "could not convert string to float: '92%'"},
        {"9 2", "could not convert string to float: '9 2'"},
        {"+-5", "could not convert string to float: '+-5'"},
    };
    for (const auto& c : cases) {
        try {
            parse_default_trade_percent(c.raw);
            // Reached only if nothing was thrown. ADD_FAILURE does not end the test, so the
            // remaining cases still run.
            ADD_FAILURE() << c.raw << " was accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(error.what(), c.message) << c.raw;
        }
    }
}

TEST(DefaultTradePercent, PercentText) {
    EXPECT_EQ(payout_percent_text(0.92), "92");
    EXPECT_EQ(payout_percent_text(0.925), "92.5");
    EXPECT_EQ(payout_percent_text(1.0), "100");
    EXPECT_EQ(payout_percent_text(0.005), "0.5");
}

TEST(InitialGuiDefaults, PlansAndFallback) {
    struct Case {
        std::optional<std::string_view> plan;
        std::string capital;
        std::string target;
    };
    // " KeLdA " shows that blanks and letter case around a plan name do not matter. An empty,
    // absent or unknown plan gets the same figures as "zimra".
    const std::vector<Case> cases = {
        {" KeLdA ", "50", "10"}, {"sova", "500", "5"},   {"zimra", "5000", "50"},
        {"", "5000", "50"},      {std::nullopt, "5000", "50"}, {"gold", "5000", "50"},
    };
    for (const auto& c : cases) {
        const auto values = load_initial_gui_defaults(c.plan);
        EXPECT_EQ(values["TRADE_CAPITAL"], c.capital) << (c.plan ? *c.plan : "<absent>");
        EXPECT_EQ(values["TARGET_PROFIT"], c.target) << (c.plan ? *c.plan : "<absent>");
        // 21 is the number of keys listed in CommonValuesInFormOrder, so a plan may change values
        // but neither add nor drop a key.
        EXPECT_EQ(values.size(), 21u);
    }
}

TEST(InitialGuiDefaults, CommonValuesInFormOrder) {
    const auto common = common_initial_gui_defaults();
    std::vector<std::string> keys;
    for (const auto& [key, value] : common.items()) {
        keys.push_back(key);
    }
    const std::vector<std::string> expected = {
        "TRADE_CAPITAL", "TARGET_PROFIT", "BASE_AMOUNT", "STACK_METHOD", "TIME_PERIOD", "MARTINGALE_PROFIT",
        "MARTINGALE_LIMIT", "MAX_MARTINGALE_AMOUNT", "DISABLE_MARTINGALE", "MARTINGALE_ACTION",
        "CUSTOM_TIME_ENABLED", "CUSTOM_TIME_HOURS", "CUSTOM_TIME_MINUTES", "CUSTOM_TIME_SECONDS",
        "DIRECTION_STRATEGY", "CONFLUENCE_AUTO_MODE", "CONFLUENCE_BALANCE_PRESET",
        "CONFLUENCE_CONFIDENCE_THRESHOLD", "CONFLUENCE_OBSERVATION_SECONDS", "PAYOUT_ALERT_THRESHOLD",
        "SHOW_COMPACT_NET_GAIN_LOSS"};
    // Comparing vectors checks the order as well as the names; a key added to the form must be
    // entered here at its position.
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(common["STACK_METHOD"], "Tolka");
    EXPECT_EQ(common["DISABLE_MARTINGALE"], false);
    EXPECT_EQ(common["CONFLUENCE_AUTO_MODE"], true);
    // Compared with the resolved value instead of a fixed "92", so the test also holds when the
    // run has a valid override in its environment.
    EXPECT_EQ(common["PAYOUT_ALERT_THRESHOLD"], payout_percent_text(default_trade_percent()));
    EXPECT_EQ(default_initial_gui_defaults().size(), PLAN_NAMES.size());
}

TEST(InitialGuiDefaults, ReturnedRecordIsACopy) {
    auto first = load_initial_gui_defaults("sova");
    // Changing the returned record must not reach the stored plan, or the next load would give "1"
    // instead of "500".
    first["TRADE_CAPITAL"] = "1";
    EXPECT_EQ(load_initial_gui_defaults("sova")["TRADE_CAPITAL"], "500");
}

}  // namespace
}  // namespace varnix

namespace varnix {
namespace {

// The process-wide value is fixed on first use, so each case runs in a fresh process.
TEST(DefaultTradePercentDeathTest, EnvironmentIsReadOnceAtStartUp) {
    // The threadsafe style starts the test binary anew for each child. A plain fork would inherit
    // a value already resolved in this process, as CommonValuesInFormOrder does, and the setenv
    // below would have no effect.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Runs in the child only. The exit code tells an accepted value (0) from a refused one (3),
    // and the text on stderr is what EXPECT_EXIT matches. _Exit ends the child at once, without
    // running destructors or exit handlers.
    const auto resolve_with = [](const char* raw) {
        ::setenv("VARNIX_DEFAULT_TRADE_PERCENT", raw, 1);
        try {
            std::fprintf(stderr, "value=%g\n", default_trade_percent());
            std::_Exit(0);
        } catch (const std::invalid_argument& error) {
            std::fprintf(stderr, "refused: %s\n", error.what());
            std::_Exit(3);
        }
    };
    EXPECT_EXIT(resolve_with("92 %"), ::testing::ExitedWithCode(0), "value=0.92");
    EXPECT_EXIT(resolve_with("-5"), ::testing::ExitedWithCode(3), "refused: VARNIX_DEFAULT_TRADE_PERCENT must be greater than 0");
    EXPECT_EXIT(resolve_with("101%"), ::testing::ExitedWithCode(3), "must not be greater than 100%");
}

}  // namespace
}  // namespace varnix

#include "foundation/settings_feature.hpp"

namespace varnix {
namespace {

// These calls use the shipped table, so the test also pins the feature as off there. The
// configured false and "until_stopped" are both overridden.
TEST(SettingsFeature, OffForcesPercentageChangeAndSingleSession) {
    EXPECT_FALSE(settings_feature_available());
    EXPECT_TRUE(effective_percentage_change_enabled(false));
    EXPECT_EQ(effective_session_run_mode("net_win_target"), "single_session");
    EXPECT_EQ(settings_feature_state(false, "until_stopped"), (SettingsFeatureState{false, true, "single_session"}));
}

TEST(SettingsFeature, OnPassesTheConfiguredValuesThrough) {
    DeveloperSwitches switches;
    switches.SETTINGS_FEATURE_ENABLED = true;
    EXPECT_TRUE(settings_feature_available(switches));
    EXPECT_FALSE(effective_percentage_change_enabled(false, switches));
    EXPECT_TRUE(effective_percentage_change_enabled(true, switches));
    // With the feature on, the mode is handed through unchecked, even when it names no known mode.
    EXPECT_EQ(effective_session_run_mode("not a mode", switches), "not a mode");
    EXPECT_EQ(settings_feature_state(true, SINGLE_SESSION, switches), (SettingsFeatureState{true, true, "single_session"}));
}

}  // namespace
}  // namespace varnix
