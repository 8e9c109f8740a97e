// The accessors through which the program reads its developer switches (developer_switches.hpp),
// and the policies and feature gates derived from them.
//
// Every accessor reads the table at the time of the call (nothing is cached), converts numbers
// (float or integer cut toward zero), clamps them to fixed minimums instead of rejecting them, and
// never fails. A gate is the conjunction of its master switch and its own switch. Each accessor has
// a form over the shipped table and one over a given table, so other tables can be checked.
//
// Stateless; any thread may call these without a lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/developer_switches.hpp"

namespace varnix {

struct ConnectionStabilityPolicy {
    double failure_window_seconds = 0;
    std::int64_t failure_threshold = 0;
    double required_healthy_seconds = 0;
    double health_check_interval_seconds = 0;
    bool operator==(const ConnectionStabilityPolicy&) const = default;
};

struct PageUnavailableRecoveryPolicy {
    double check_interval_seconds = 0;
    double refresh_interval_seconds = 0;
    double deadline_seconds = 0;
    bool operator==(const PageUnavailableRecoveryPolicy&) const = default;
};

struct TradeRecoveryPolicy {
    double poll_interval_seconds = 0;
    bool operator==(const TradeRecoveryPolicy&) const = default;
};

std::string browser_cleanup_mode(const DeveloperSwitches& s = DEVELOPER_SWITCHES);
bool show_startup_instructions(const DeveloperSwitches& s = DEVELOPER_SWITCHES);
bool show_launcher_setup_window(const DeveloperSwitches& s = DEVELOPER_SWITCHES);
bool settings_feature_enabled(const DeveloperSwitches& s = DEVELOPER_SWITCHES);

ConnectionStabilityPolicy connection_stability_policy(const DeveloperSwitches& s = DEVELOPER_SWITCHES);
PageUnavailableRecoveryPolicy page_unavailable_recovery_policy(const DeveloperSwitches& s = DEVELOPER_SWITCHES);
TradeRecoveryPolicy trade_recovery_policy(const DeveloperSwitches& s = DEVELOPER_SWITCHES);

inline constexpr const char* PAGE_UNAVAILABLE_RECOVERY_OVERRIDE_VARIABLE =
    "VARNIX_TEST_PAGE_UNAVAILABLE_RECOVERY_SECONDS";

// The test-only override of the page-unavailable recovery's three switches: "check,refresh,deadline"
// (as "3,12,60"), so a whole-road test waits out a short deadline instead of 600 s. Taken only
// when each value is at or below the table's (the shipped 30, 120, 600) and then clamped as the
// table's values are; anything else leaves the table's policy in force.
struct PageUnavailableRecoveryOverride {
    PageUnavailableRecoveryPolicy policy;  // the policy in force
    std::optional<std::string> text;       // the variable's text; nothing when unset
    bool accepted = false;
};
PageUnavailableRecoveryOverride page_unavailable_recovery_override(const std::optional<std::string>& text,
                                                                   const DeveloperSwitches& s = DEVELOPER_SWITCHES);

// The page-unavailable recovery policy the trading window runs: the override of the environment
// variable above, else the shipped table's. A set variable, taken or not, is logged as a warning
// ("page_unavailable_recovery_test_override" in the operational log).
PageUnavailableRecoveryPolicy page_unavailable_recovery_policy_in_force();

// Trade styles: "oscillate", "slide", "confluence" (trimmed, any letter case); an absent, empty or
// unknown name is off, and every style is off when the trade-styles master switch is.
bool trade_style_enabled(const std::optional<std::string_view>& style_name,
                         const DeveloperSwitches& s = DEVELOPER_SWITCHES);
bool confluence_trade_style_enabled(const DeveloperSwitches& s = DEVELOPER_SWITCHES);

// Direction strategies by name or alias (trimmed, any letter case, "-" and blanks read as "_").
// The default strategy and any name that is no switchable strategy are always on.
bool direction_strategy_enabled(const std::optional<std::string_view>& strategy_name,
                                const DeveloperSwitches& s = DEVELOPER_SWITCHES);
bool market_meter_direction_enabled(const DeveloperSwitches& s = DEVELOPER_SWITCHES);

bool whipsaw_protection_enabled(const DeveloperSwitches& s = DEVELOPER_SWITCHES);
bool oscillate_whipsaw_protection_enabled(const DeveloperSwitches& s = DEVELOPER_SWITCHES);
bool slide_whipsaw_protection_enabled(const DeveloperSwitches& s = DEVELOPER_SWITCHES);
std::int64_t slide_whipsaw_max_observation_cycles(const DeveloperSwitches& s = DEVELOPER_SWITCHES);

bool oscillate_adaptive_loss_streak_reversal_guard_enabled(const DeveloperSwitches& s = DEVELOPER_SWITCHES);
bool slide_adaptive_loss_streak_reversal_guard_enabled(const DeveloperSwitches& s = DEVELOPER_SWITCHES);

// The retention policy record, keys in this order: enabled, operational_log_retention_days,
// operational_log_max_bytes, text_log_max_bytes, trade_journal_retention_days,
// trade_journal_max_bytes, journal_minimum_records, session_backup_retention_days,
// session_backup_max_count, session_summary_retention_days, archive_retention_days,
// archive_max_bytes. It is logged and stored in retention manifests, hence a record.
nlohmann::ordered_json developer_data_retention_policy(const DeveloperSwitches& s = DEVELOPER_SWITCHES);

// The data of the start-up event "developer_configuration_loaded": configuration_source,
// browser_integration, target_url, browser_cleanup_mode, developer_data_retention,
// show_launcher_setup_window.
nlohmann::ordered_json developer_configuration_record();

}  // namespace varnix
