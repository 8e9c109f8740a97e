/*
 * Pins the shipped switch values and checks how the accessors turn raw table numbers into usable
 * settings. Most tests copy DeveloperSwitches, change a few fields and pass the copy to an
 * accessor; calls without a table check the shipped one. Clamping, name matching and master
 * switches are covered this way, so the shipped table never has to change. The page-unavailable
 * test instead goes through an environment variable and reads back the logged warnings. No test
 * depends on another, as each builds its own tables.
 */
#include "foundation/developer_configuration.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "foundation/target_site.hpp"
#include "foundation/test_scaffold.hpp"

namespace varnix {
namespace {

using json = nlohmann::ordered_json;

// Changing a default in developer_switches.hpp must be matched here. The accessor's answer is
// pinned, not the raw field: both per-style whipsaw switches ship as true, yet their accessors
// give false because the master switch is off.
TEST(DeveloperConfiguration, ShippedValues) {
    EXPECT_EQ(browser_cleanup_mode(), "graceful");
    EXPECT_TRUE(show_startup_instructions());
    EXPECT_TRUE(show_launcher_setup_window());
    EXPECT_FALSE(settings_feature_enabled());
    EXPECT_EQ(connection_stability_policy(), (ConnectionStabilityPolicy{90.0, 3, 30.0, 1.0}));
    EXPECT_EQ(page_unavailable_recovery_policy(), (PageUnavailableRecoveryPolicy{30.0, 120.0, 600.0}));
    EXPECT_EQ(trade_recovery_policy(), (TradeRecoveryPolicy{1.0}));
    EXPECT_FALSE(confluence_trade_style_enabled());
    EXPECT_TRUE(trade_style_enabled("oscillate"));
    EXPECT_TRUE(trade_style_enabled("slide"));
    EXPECT_FALSE(trade_style_enabled("confluence"));
    EXPECT_FALSE(market_meter_direction_enabled());
    EXPECT_FALSE(whipsaw_protection_enabled());
    EXPECT_FALSE(oscillate_whipsaw_protection_enabled());
    EXPECT_FALSE(slide_whipsaw_protection_enabled());
    EXPECT_EQ(slide_whipsaw_max_observation_cycles(), 4);
    EXPECT_FALSE(oscillate_adaptive_loss_streak_reversal_guard_enabled());
    EXPECT_FALSE(slide_adaptive_loss_streak_reversal_guard_enabled());
    // Comparing the dumped text fixes the key order and the number form as well as the values.
    EXPECT_EQ(developer_data_retention_policy().dump(),
              R"({"enabled":true,"operational_log_retention_days":90,"operational_log_max_bytes":134217728,)"
              R"("text_log_max_bytes":16777216,"trade_journal_retention_days":365,"trade_journal_max_bytes":268435456,)"
              R"("journal_minimum_records":1000,"session_backup_retention_days":365,"session_backup_max_count":100,)"
              R"("session_summary_retention_days":730,"archive_retention_days":730,"archive_max_bytes":1073741824})");
}

// The mode is matched after trimming and without regard to case, so "  FORCE \t" gives "force". An
// unknown word such as "kill" falls back to "graceful" and is not passed through.
TEST(DeveloperConfiguration, CleanupMode) {
    const std::pair<std::string_view, const char*> cases[] = {
        {"  FORCE \t", "force"}, {"Graceful", "graceful"}, {"kill", "graceful"}, {"", "graceful"}, {"   ", "graceful"},
    };
    for (const auto& [raw, expected] : cases) {
        DeveloperSwitches s;
        // The field is a string_view, so it only points at the text. The literals in the table
        // outlive each accessor call.
        s.DEFAULT_BROWSER_CLEANUP_MODE = raw;
        EXPECT_EQ(browser_cleanup_mode(s), expected) << raw;
    }
}

// One changed switch and what the policy accessors then give.
struct ClampCase {
    // Label streamed into a failed check, since one loop runs all the rows.
    const char* what;
    // Edits a fresh copy of the shipped table. It is a std::function because each row carries its
    // own lambda type.
    std::function<void(DeveloperSwitches&)> change;
    // The expected results cover all four accessors, not just the one the change is aimed at, so a
    // switch that leaks into another policy also fails.
    ConnectionStabilityPolicy connection;
    PageUnavailableRecoveryPolicy page;
    TradeRecoveryPolicy trade;
    std::int64_t slide_cycles;
};

// Each row breaks a lower bound or gives a fraction. A threshold of 1 becomes 2, and 5.9 is cut to
// 5 and not rounded to 6. A NaN window ends at the floor of 1.0 and does not spread into the
// policy.
TEST(DeveloperConfiguration, PoliciesClampOnEveryCall) {
    // Shipped policies, reused in rows whose change must leave them alone. They have to agree with
    // the table defaults.
    const ConnectionStabilityPolicy c0{90.0, 3, 30.0, 1.0};
    const PageUnavailableRecoveryPolicy p0{30.0, 120.0, 600.0};
    const TradeRecoveryPolicy t0{1.0};
    const ClampCase cases[] = {
        {"threshold 1", [](auto& s) { s.CONNECTION_STABILITY_FAILURE_THRESHOLD = 1; }, {90.0, 2, 30.0, 1.0}, p0, t0, 4},
        {"threshold 5.9 cut", [](auto& s) { s.CONNECTION_STABILITY_FAILURE_THRESHOLD = 5.9; }, {90.0, 5, 30.0, 1.0}, p0, t0, 4},
        {"window 0", [](auto& s) { s.CONNECTION_STABILITY_FAILURE_WINDOW_SECONDS = 0; }, {1.0, 3, 30.0, 1.0}, p0, t0, 4},
        {"window NaN", [](auto& s) { s.CONNECTION_STABILITY_FAILURE_WINDOW_SECONDS = std::nan(""); }, {1.0, 3, 30.0, 1.0}, p0, t0, 4},
        {"healthy -5", [](auto& s) { s.CONNECTION_STABILITY_REQUIRED_HEALTHY_SECONDS = -5; }, {90.0, 3, 0.0, 1.0}, p0, t0, 4},
        {"health check 0", [](auto& s) { s.CONNECTION_STABILITY_HEALTH_CHECK_INTERVAL_SECONDS = 0; }, {90.0, 3, 30.0, 0.1}, p0, t0, 4},
        {"recovery 45/20/10",
         [](auto& s) {
             // The three times must not decrease from check to refresh to deadline. With 45, 20
             // and 10, the refresh is raised to the check's 45, then the deadline is raised to
             // that refresh, giving 45 for all three.
             s.PAGE_UNAVAILABLE_CHECK_INTERVAL_SECONDS = 45;
             s.PAGE_UNAVAILABLE_REFRESH_INTERVAL_SECONDS = 20;
             s.PAGE_UNAVAILABLE_DEADLINE_SECONDS = 10;
         },
         c0, {45.0, 45.0, 45.0}, t0, 4},
        {"check 0", [](auto& s) { s.PAGE_UNAVAILABLE_CHECK_INTERVAL_SECONDS = 0; }, c0, {1.0, 120.0, 600.0}, t0, 4},
        {"refresh below check, deadline fine",
         [](auto& s) { s.PAGE_UNAVAILABLE_REFRESH_INTERVAL_SECONDS = 5; }, c0, {30.0, 30.0, 600.0}, t0, 4},
        {"poll 0", [](auto& s) { s.TRADE_RECOVERY_POLL_INTERVAL_SECONDS = 0; }, c0, p0, {0.1}, 4},
        {"poll 0.05", [](auto& s) { s.TRADE_RECOVERY_POLL_INTERVAL_SECONDS = 0.05; }, c0, p0, {0.1}, 4},
        {"poll 2.5", [](auto& s) { s.TRADE_RECOVERY_POLL_INTERVAL_SECONDS = 2.5; }, c0, p0, {2.5}, 4},
        {"slide cycles 0", [](auto& s) { s.SLIDE_WHIPSAW_MAX_OBSERVATION_CYCLES = 0; }, c0, p0, t0, 1},
        {"slide cycles 0.9", [](auto& s) { s.SLIDE_WHIPSAW_MAX_OBSERVATION_CYCLES = 0.9; }, c0, p0, t0, 1},
        {"slide cycles 7.7", [](auto& s) { s.SLIDE_WHIPSAW_MAX_OBSERVATION_CYCLES = 7.7; }, c0, p0, t0, 7},
    };
    for (const auto& c : cases) {
        // A new table for each row, so that changes do not pile up from one case to the next.
        DeveloperSwitches s;
        c.change(s);
        EXPECT_EQ(connection_stability_policy(s), c.connection) << c.what;
        EXPECT_EQ(page_unavailable_recovery_policy(s), c.page) << c.what;
        EXPECT_EQ(trade_recovery_policy(s), c.trade) << c.what;
        // The fraction is cut before the floor applies: 0.9 becomes 0 and is then raised to 1,
        // while 7.7 simply becomes 7.
        EXPECT_EQ(slide_whipsaw_max_observation_cycles(s), c.slide_cycles) << c.what;
    }
}

// The whole-road tests' short page-unavailable deadline: three numbers or the shipped policy.
TEST(DeveloperConfiguration, PageUnavailableRecoveryInForce) {
    // Declared before the environment guard below, so it is destroyed after it: the variable stops
    // naming the folder before the folder object goes.
    const testing_support::TempFolder root;
    const testing_support::ScopedEnv data("VARNIX_APP_DATA_DIR", root.path().string());
    const PageUnavailableRecoveryPolicy shipped{30.0, 120.0, 600.0};
    // Spaces around the numbers are accepted, but a wrong count, another separator or a word drops
    // the whole text. Numbers are never taken in part: "3,12" does not change the first two and
    // keep the third.
    const std::pair<std::optional<std::string>, PageUnavailableRecoveryPolicy> cases[] = {
        {std::nullopt, shipped},
        {"3,12,60", {3.0, 12.0, 60.0}},
        {" 2.5, 10 ,40 ", {2.5, 10.0, 40.0}},
        {"0.2,0,5", {1.0, 1.0, 5.0}},  // clamped as the table's values are
        {"", shipped},
        {"3,12", shipped},
        {"3;12;60", shipped},
        {"3,12,60,1", shipped},
        {"3,12,sixty", shipped},
    };
    // Counts the rows that must log a warning, so adding a row keeps the size check below right.
    // The fixed indexes further down still depend on the row order.
    std::size_t set = 0;
    for (const auto& [text, expected] : cases) {
        // Lives for one pass of the loop, so each row's setting ends before the next one starts.
        const testing_support::ScopedEnv env("VARNIX_TEST_PAGE_UNAVAILABLE_RECOVERY_SECONDS", text);
        EXPECT_EQ(page_unavailable_recovery_policy_in_force(), expected) << text.value_or("(unset)");
        if (text && !text->empty()) ++set;
    }
    // Every set variable, taken or not, is a warning of its own; an unset (or empty) one says nothing.
    const auto warnings = testing_support::events_of("page_unavailable_recovery_test_override");
    // ASSERT and not EXPECT, because the indexing below would run past the end of a shorter list.
    ASSERT_EQ(warnings.size(), set);
    EXPECT_EQ(warnings[0].value("level", ""), "WARNING");
    EXPECT_EQ(warnings[0]["data"].value("text", ""), "3,12,60");
    // The fallback given to value() is the opposite of what is expected, so a missing field fails
    // the check as a wrong one does.
    EXPECT_EQ(warnings[0]["data"].value("accepted", false), true);
    EXPECT_EQ(warnings[0]["data"].value("deadline_seconds", 0.0), 60.0);
    // Index 4 is the fifth row with text, "3;12;60". It was refused, so the logged deadline is the
    // shipped 600 seconds.
    EXPECT_EQ(warnings[4]["data"].value("accepted", true), false);
    EXPECT_EQ(warnings[4]["data"].value("deadline_seconds", 0.0), 600.0);
}

// Only a schedule at or below the shipped one is taken: a longer one would have the recovery check
// less often, refresh later or pause later than the program ships with.
TEST(DeveloperConfiguration, PageUnavailableRecoveryOverrideTakesOnlyShorterSchedules) {
    const PageUnavailableRecoveryPolicy shipped{30.0, 120.0, 600.0};
    // Each limit is tried one step over on its own (31, 121, 601), so a bound that went missing
    // for one field would show. A refused text must return the shipped policy whole, and
    // non-finite numbers are refused too.
    const struct {
        std::optional<std::string> text;
        // Tells a text that was taken from one that was refused, which the policy alone cannot:
        // "30,120,600" is accepted and yet equals the shipped schedule.
        bool accepted;
        PageUnavailableRecoveryPolicy policy;
    } cases[] = {
        {std::nullopt, false, shipped},
        {"30,120,600", true, shipped},
        {"3,12,60", true, {3.0, 12.0, 60.0}},
        {"30,120,60", true, {30.0, 120.0, 120.0}},  // the deadline held at the refresh interval
        {"1,1,1", true, {1.0, 1.0, 1.0}},
        {"31,120,600", false, shipped},
        {"30,121,600", false, shipped},
        {"30,120,601", false, shipped},
        {"3,12,3600", false, shipped},
        {"1e9,1e9,1e9", false, shipped},
        {"nan,12,60", false, shipped},
        {"3,inf,60", false, shipped},
        {"3,12", false, shipped},
    };
    for (const auto& c : cases) {
        const auto taken = page_unavailable_recovery_override(c.text);
        const std::string label = c.text.value_or("(unset)");
        EXPECT_EQ(taken.accepted, c.accepted) << label;
        EXPECT_EQ(taken.policy, c.policy) << label;
        // The text comes back unchanged even when it was refused, and stays absent when none was
        // given.
        EXPECT_EQ(taken.text, c.text) << label;
    }
    // The bound is the given table's, not a number of its own.
    DeveloperSwitches longer;
    // With the deadline raised to 900, "30,120,900" lies within the table and is accepted. The
    // same text is over the shipped 600 and is refused.
    longer.PAGE_UNAVAILABLE_DEADLINE_SECONDS = 900;
    EXPECT_TRUE(page_unavailable_recovery_override("30,120,900", longer).accepted);
    EXPECT_FALSE(page_unavailable_recovery_override("30,120,900").accepted);
}

// Every field gets a value that must be altered. Day and record counts have a floor of 1, byte
// limits a floor of 1024, and fractions are cut toward zero.
TEST(DeveloperConfiguration, RetentionPolicyClamps) {
    DeveloperSwitches s;
    s.DATA_RETENTION_ENABLED = false;
    s.OPERATIONAL_LOG_RETENTION_DAYS = 0;
    s.OPERATIONAL_LOG_MAX_BYTES = 100;
    // Cut to 1023 first, which is below the floor, so the result is 1024. The journal limit of
    // 4096.7 is above it and just loses its fraction.
    s.TEXT_LOG_MAX_BYTES = 1023.9;
    s.TRADE_JOURNAL_RETENTION_DAYS = -3;
    s.TRADE_JOURNAL_MAX_BYTES = 4096.7;
    s.JOURNAL_MINIMUM_RECORDS = 0;
    // Half a day is cut to 0 and then raised to 1, so a fraction cannot turn into a retention of
    // zero days.
    s.SESSION_BACKUP_RETENTION_DAYS = 0.5;
    s.SESSION_BACKUP_MAX_COUNT = 0;
    s.SESSION_SUMMARY_RETENTION_DAYS = 12.9;
    s.RETENTION_ARCHIVE_DAYS = 0;
    s.RETENTION_ARCHIVE_MAX_BYTES = 100;
    const json expected = json::parse(
        R"({"enabled": false, "operational_log_retention_days": 1, "operational_log_max_bytes": 1024,
            "text_log_max_bytes": 1024, "trade_journal_retention_days": 1, "trade_journal_max_bytes": 4096,
            "journal_minimum_records": 1, "session_backup_retention_days": 1, "session_backup_max_count": 1,
            "session_summary_retention_days": 12, "archive_retention_days": 1, "archive_max_bytes": 1024})");
    const json policy = developer_data_retention_policy(s);
    // The text is compared because json equality treats 1 and 1.0 as equal, while their dumps
    // differ.
    EXPECT_EQ(policy.dump(), expected.dump());  // same keys, same order, integers
    for (const auto& [key, value] : policy.items()) {
        if (key != "enabled") {
            EXPECT_TRUE(value.is_number_integer()) << key;
        }
    }
}

// Names are matched without regard to case, outer spaces, or whether words are joined by a space,
// hyphen or underscore. A name that belongs to no switch, or no name at all, counts as enabled;
// trade styles do the reverse.
TEST(DeveloperConfiguration, DirectionStrategies) {
    const std::pair<std::optional<std::string_view>, bool> shipped[] = {
        {"Price Movement", true}, {"price-trace", true}, {"movement", true}, {"closing_price", true},
        {" Price Comparison ", true}, {"Market Meter", false}, {"market-meter", false}, {"technical", true},
        {"SETUP", true}, {"trade_result", true}, {"", true}, {std::nullopt, true}, {"anything else", true},
    };
    for (const auto& [name, expected] : shipped) {
        EXPECT_EQ(direction_strategy_enabled(name), expected) << name.value_or("<absent>");
    }
    DeveloperSwitches off;
    off.DIRECTION_STRATEGIES_ENABLED = false;
    // Turned on to show that the master switch wins: market_meter is still refused with its own
    // switch set.
    off.MARKET_METER_DIRECTION_ENABLED = true;
    for (const char* name : {"price_movement", "close_price", "market_meter", "technical_confluence"}) {
        EXPECT_FALSE(direction_strategy_enabled(name, off)) << name;
    }
    // The trade result and an absent name are not governed by the direction master switch, so they
    // stay enabled.
    EXPECT_TRUE(direction_strategy_enabled("trade_result", off));
    EXPECT_TRUE(direction_strategy_enabled(std::nullopt, off));
    DeveloperSwitches meter;
    meter.MARKET_METER_DIRECTION_ENABLED = true;
    EXPECT_TRUE(market_meter_direction_enabled(meter));
    DeveloperSwitches no_closing;
    no_closing.CLOSING_PRICE_DIRECTION_ENABLED = false;
    // Switching off the closing price must stop only its own names, so price_movement is checked
    // on the same table.
    EXPECT_FALSE(direction_strategy_enabled("price_close", no_closing));
    EXPECT_TRUE(direction_strategy_enabled("price_movement", no_closing));
}

// An unknown, empty or absent style is refused, so a name has to match a style whose switch is on.
TEST(DeveloperConfiguration, TradeStyles) {
    const std::pair<std::optional<std::string_view>, bool> shipped[] = {
        {" Slide ", true}, {"OSCILLATE", true}, {"Confluence", false}, {"", false}, {std::nullopt, false},
        {"martingale", false},
    };
    for (const auto& [name, expected] : shipped) {
        EXPECT_EQ(trade_style_enabled(name), expected) << name.value_or("<absent>");
    }
    DeveloperSwitches master_off;
    master_off.TRADE_STYLES_ENABLED = false;
    // Set so that the refusal of confluence below can come only from the master switch.
    master_off.CONFLUENCE_TRADE_STYLE_ENABLED = true;
    for (const char* name : {"oscillate", "slide", "confluence"}) {
        EXPECT_FALSE(trade_style_enabled(name, master_off)) << name;
    }
    EXPECT_FALSE(confluence_trade_style_enabled(master_off));

    DeveloperSwitches confluence;
    // Confluence depends on four switches: the style master, its own, the technical strategy and
    // the strategy master. The steps below turn off the last two in turn.
    confluence.CONFLUENCE_TRADE_STYLE_ENABLED = true;
    EXPECT_TRUE(confluence_trade_style_enabled(confluence));
    EXPECT_TRUE(trade_style_enabled("confluence", confluence));
    confluence.TECHNICAL_CONFLUENCE_DIRECTION_ENABLED = false;  // the style needs its strategy
    EXPECT_FALSE(confluence_trade_style_enabled(confluence));
    // Restored before the strategy master goes off, so the next refusal has a single cause.
    confluence.TECHNICAL_CONFLUENCE_DIRECTION_ENABLED = true;
    confluence.DIRECTION_STRATEGIES_ENABLED = false;
    EXPECT_FALSE(trade_style_enabled("confluence", confluence));
}

// A guard is on only when its master switch and its per-style switch are both on. The shipped
// table has the masters off, so the first block must be false throughout.
TEST(DeveloperConfiguration, GuardGatesNeedTheirMasterSwitch) {
    DeveloperSwitches s;  // masters off, per-style switches on
    EXPECT_FALSE(whipsaw_protection_enabled(s));
    EXPECT_FALSE(oscillate_whipsaw_protection_enabled(s));
    EXPECT_FALSE(slide_whipsaw_protection_enabled(s));
    EXPECT_FALSE(oscillate_adaptive_loss_streak_reversal_guard_enabled(s));
    EXPECT_FALSE(slide_adaptive_loss_streak_reversal_guard_enabled(s));

    // Turning on just the two masters is enough, because the per-style switches already ship as
    // true.
    s.WHIPSAW_PROTECTION_ENABLED = true;
    s.ADAPTIVE_LOSS_STREAK_REVERSAL_GUARD_ENABLED = true;
    EXPECT_TRUE(whipsaw_protection_enabled(s));
    EXPECT_TRUE(slide_whipsaw_protection_enabled(s));
    EXPECT_TRUE(oscillate_adaptive_loss_streak_reversal_guard_enabled(s));
    EXPECT_TRUE(slide_adaptive_loss_streak_reversal_guard_enabled(s));

    s.OSCILLATE_WHIPSAW_PROTECTION_ENABLED = false;  // the alias follows Oscillate
    // Each style is turned off for a different guard, so a mix-up between styles or between guards
    // would show in the checks below.
    s.SLIDE_ADAPTIVE_LOSS_STREAK_REVERSAL_GUARD_ENABLED = false;
    EXPECT_FALSE(whipsaw_protection_enabled(s));
    EXPECT_FALSE(oscillate_whipsaw_protection_enabled(s));
    EXPECT_TRUE(slide_whipsaw_protection_enabled(s));
    EXPECT_TRUE(oscillate_adaptive_loss_streak_reversal_guard_enabled(s));
    EXPECT_FALSE(slide_adaptive_loss_streak_reversal_guard_enabled(s));
}

// Sets each flag to the opposite of its shipped value, so an accessor that ignored its argument
// and read the shipped table would fail.
TEST(DeveloperConfiguration, FlagsReadTheGivenTable) {
    DeveloperSwitches s;
    s.SHOW_STARTUP_INSTRUCTIONS = false;
    s.SHOW_LAUNCHER_SETUP_WINDOW = false;
    s.SETTINGS_FEATURE_ENABLED = true;
    EXPECT_FALSE(show_startup_instructions(s));
    EXPECT_FALSE(show_launcher_setup_window(s));
    EXPECT_TRUE(settings_feature_enabled(s));
}

TEST(DeveloperConfiguration, StartupRecord) {
    const json record = developer_configuration_record();
    // Collected in iteration order, which for ordered_json is insertion order, so the check fixes
    // the sequence of the keys as well as their names.
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"configuration_source", "browser_integration", "target_url",
                                              "browser_cleanup_mode", "developer_data_retention",
                                              "show_launcher_setup_window"}));
    EXPECT_EQ(record["configuration_source"], "developer_switches.hpp");
    EXPECT_EQ(record["browser_integration"], "tolka");
    // Compared with the accessor and not with a literal, because host and path can be replaced by
    // macros at build time.
    EXPECT_EQ(record["target_url"], target_url());
    EXPECT_EQ(record["browser_cleanup_mode"], "graceful");
    EXPECT_EQ(record["developer_data_retention"], developer_data_retention_policy());
    EXPECT_EQ(record["show_launcher_setup_window"], true);
}

}  // namespace
}  // namespace varnix
