// The developer switch table: every behaviour switch, limit and timing of the program, fixed at
// build time and kept apart from the user's trading settings. No file, registry value or
// environment variable overrides it, but for the whole-road tests' short page-unavailable
// deadline (page_unavailable_recovery_policy_in_force, developer_configuration.hpp). Read it only through developer_configuration.hpp, whose
// accessors validate and clamp these raw values on every call; the target URL is the one switch
// read directly (target_site.hpp).
//
// Numbers are kept raw (as double) because the accessors convert them: an integer switch holding a
// fraction is cut toward zero there.
//
// Constant; any thread may read it.
#pragma once

#include <array>
#include <string_view>

#ifndef VARNIX_TARGET_HOST
#define VARNIX_TARGET_HOST "trade.varnix.test"
#endif
#ifndef VARNIX_TARGET_PATH
#define VARNIX_TARGET_PATH "/en/trading/demo/"
#endif

namespace varnix {

// The source of the table, as the start-up configuration event names it.
inline constexpr std::string_view DEVELOPER_SWITCHES_SOURCE = "developer_switches.hpp";

struct DeveloperSwitches {
    std::string_view DEFAULT_DUMMY_TARGET_URL = "https://" VARNIX_TARGET_HOST VARNIX_TARGET_PATH;
    std::string_view DEFAULT_BROWSER_CLEANUP_MODE = "graceful";
    std::array<std::string_view, 2> VALID_BROWSER_CLEANUP_MODES = {"graceful", "force"};

    double CONNECTION_STABILITY_FAILURE_WINDOW_SECONDS = 90;
    double CONNECTION_STABILITY_FAILURE_THRESHOLD = 3;
    double CONNECTION_STABILITY_REQUIRED_HEALTHY_SECONDS = 30;
    double CONNECTION_STABILITY_HEALTH_CHECK_INTERVAL_SECONDS = 1.0;

    double PAGE_UNAVAILABLE_CHECK_INTERVAL_SECONDS = 30;
    double PAGE_UNAVAILABLE_REFRESH_INTERVAL_SECONDS = 120;
    double PAGE_UNAVAILABLE_DEADLINE_SECONDS = 600;

    double TRADE_RECOVERY_POLL_INTERVAL_SECONDS = 1.0;

    bool SHOW_STARTUP_INSTRUCTIONS = true;
    bool SHOW_LAUNCHER_SETUP_WINDOW = true;
    bool SETTINGS_FEATURE_ENABLED = false;

    bool TRADE_STYLES_ENABLED = true;
    bool OSCILLATE_TRADE_STYLE_ENABLED = true;
    bool SLIDE_TRADE_STYLE_ENABLED = true;
    bool CONFLUENCE_TRADE_STYLE_ENABLED = false;

    bool DIRECTION_STRATEGIES_ENABLED = true;
    bool PRICE_MOVEMENT_DIRECTION_ENABLED = true;
    bool CLOSING_PRICE_DIRECTION_ENABLED = true;
    bool MARKET_METER_DIRECTION_ENABLED = false;
    bool TECHNICAL_CONFLUENCE_DIRECTION_ENABLED = true;

    bool WHIPSAW_PROTECTION_ENABLED = false;
    bool OSCILLATE_WHIPSAW_PROTECTION_ENABLED = true;
    bool SLIDE_WHIPSAW_PROTECTION_ENABLED = true;
    double SLIDE_WHIPSAW_MAX_OBSERVATION_CYCLES = 4;

    bool ADAPTIVE_LOSS_STREAK_REVERSAL_GUARD_ENABLED = false;
    bool OSCILLATE_ADAPTIVE_LOSS_STREAK_REVERSAL_GUARD_ENABLED = true;
    bool SLIDE_ADAPTIVE_LOSS_STREAK_REVERSAL_GUARD_ENABLED = true;

    bool DATA_RETENTION_ENABLED = true;
    double OPERATIONAL_LOG_RETENTION_DAYS = 90;
    double OPERATIONAL_LOG_MAX_BYTES = 134217728;  // 128 MiB
    double TEXT_LOG_MAX_BYTES = 16777216;          // 16 MiB
    double TRADE_JOURNAL_RETENTION_DAYS = 365;
    double TRADE_JOURNAL_MAX_BYTES = 268435456;  // 256 MiB
    double JOURNAL_MINIMUM_RECORDS = 1000;
    double SESSION_BACKUP_RETENTION_DAYS = 365;
    double SESSION_BACKUP_MAX_COUNT = 100;
    double SESSION_SUMMARY_RETENTION_DAYS = 730;
    double RETENTION_ARCHIVE_DAYS = 730;
    double RETENTION_ARCHIVE_MAX_BYTES = 1073741824;  // 1 GiB
};

// The table this build ships.
inline constexpr DeveloperSwitches DEVELOPER_SWITCHES{};

}  // namespace varnix
