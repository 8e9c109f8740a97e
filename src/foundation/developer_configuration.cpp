/*
 * Turns the raw developer switches into values the program can use: numbers are held at minimums,
 * names are normalised before they are compared, and gates combine several switches. Most
 * functions depend only on the table they are given. The exceptions are
 * page_unavailable_recovery_policy_in_force, which also consults the environment and writes a log
 * entry, and developer_configuration_record, which gathers the shipped settings for logging. The
 * page-unavailable override goes through the same clamping as the table by way of a modified copy
 * of it.
 */
#include "foundation/developer_configuration.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include "foundation/operational_logger.hpp"
#include "foundation/target_site.hpp"
#include "platform/environment.hpp"

namespace varnix {
namespace {

// A float switch: NaN is no number and takes the minimum, like any value below it.
double float_at_least(double raw, double minimum) { return std::isnan(raw) || raw < minimum ? minimum : raw; }

// An integer switch: cut toward zero, then held at the minimum.
std::int64_t int_at_least(double raw, std::int64_t minimum) {
    // NaN has to be caught before the cast below, since converting it to an integer is undefined.
    if (std::isnan(raw)) return minimum;
    const double cut = std::trunc(raw);
    // As a double this constant rounds up to 2^63, one more than int64 can hold, so >= keeps every
    // value that would overflow away from the cast. The lower bound, -2^63, is exact. With a
    // minimum of 2, a raw 3.9 gives 3 and a raw 1.9 is cut to 1 and raised to 2.
    if (cut >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    const auto value = cut <= -9223372036854775808.0 ? std::numeric_limits<std::int64_t>::min()
                                                      : static_cast<std::int64_t>(cut);
    return std::max(value, minimum);
}

// Tests fixed character codes, so the result does not depend on the locale. Besides the usual
// blanks it covers the control characters 0x1c to 0x1f.
bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }

std::string trimmed_lower(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    std::string out(s);
    for (char& c : out) {
        // Only ASCII letters are changed; the bytes of other UTF-8 characters stay as they are.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

std::string browser_cleanup_mode(const DeveloperSwitches& s) {
    const std::string mode = trimmed_lower(s.DEFAULT_BROWSER_CLEANUP_MODE);
    const auto& valid = s.VALID_BROWSER_CLEANUP_MODES;
    // The list entries are compared as written against a lower-case mode, so an entry with a
    // capital letter can never match. The fallback "graceful" is returned whether or not the list
    // contains it.
    return std::find(valid.begin(), valid.end(), mode) != valid.end() ? mode : "graceful";
}

bool show_startup_instructions(const DeveloperSwitches& s) { return s.SHOW_STARTUP_INSTRUCTIONS; }
bool show_launcher_setup_window(const DeveloperSwitches& s) { return s.SHOW_LAUNCHER_SETUP_WINDOW; }
bool settings_feature_enabled(const DeveloperSwitches& s) { return s.SETTINGS_FEATURE_ENABLED; }

ConnectionStabilityPolicy connection_stability_policy(const DeveloperSwitches& s) {
    return {
        float_at_least(s.CONNECTION_STABILITY_FAILURE_WINDOW_SECONDS, 1.0),
        int_at_least(s.CONNECTION_STABILITY_FAILURE_THRESHOLD, 2),
        float_at_least(s.CONNECTION_STABILITY_REQUIRED_HEALTHY_SECONDS, 0.0),
        float_at_least(s.CONNECTION_STABILITY_HEALTH_CHECK_INTERVAL_SECONDS, 0.1),
    };
}

PageUnavailableRecoveryPolicy page_unavailable_recovery_policy(const DeveloperSwitches& s) {
    // Each result is the minimum for the next, so check <= refresh <= deadline holds for whatever
    // the table says, and the order of these lines matters. Raw values of 30, 10 and 5 become 30,
    // 30 and 30.
    const double check = float_at_least(s.PAGE_UNAVAILABLE_CHECK_INTERVAL_SECONDS, 1.0);
    const double refresh = float_at_least(s.PAGE_UNAVAILABLE_REFRESH_INTERVAL_SECONDS, check);
    const double deadline = float_at_least(s.PAGE_UNAVAILABLE_DEADLINE_SECONDS, refresh);
    return {check, refresh, deadline};
}

PageUnavailableRecoveryOverride page_unavailable_recovery_override(const std::optional<std::string>& text,
                                                                   const DeveloperSwitches& s) {
    PageUnavailableRecoveryOverride result;
    // Filled in first, so that each early return below hands back the table's policy with accepted
    // still false.
    result.policy = page_unavailable_recovery_policy(s);
    result.text = text;
    if (!text) return result;
    std::istringstream in(*text);
    double check = 0;
    double refresh = 0;
    double deadline = 0;
    char comma1 = 0;
    char comma2 = 0;
    // The extraction skips blanks, so "3, 12, 60" is read like "3,12,60". The last condition
    // allows trailing blanks but refuses other text after the third number.
    if (!(in >> check >> comma1 >> refresh >> comma2 >> deadline && comma1 == ',' && comma2 == ',' &&
          (in >> std::ws).eof())) {
        return result;
    }
    // Only a shorter schedule than the shipped one: a user's environment must not make the
    // recovery check less often or wait longer before it pauses. NaN compares false: refused.
    const PageUnavailableRecoveryPolicy& shipped = result.policy;
    if (!(check <= shipped.check_interval_seconds && refresh <= shipped.refresh_interval_seconds &&
          deadline <= shipped.deadline_seconds)) {
        return result;
    }
    // Working on a copy of the table lets the override pass through the same minimums and
    // ordering. "0,0,0" gets past the comparison above and ends as 1, 1, 1; "20,10,60" ends as 20,
    // 20, 60 under the shipped limits.
    DeveloperSwitches shortened = s;
    shortened.PAGE_UNAVAILABLE_CHECK_INTERVAL_SECONDS = check;
    shortened.PAGE_UNAVAILABLE_REFRESH_INTERVAL_SECONDS = refresh;
    shortened.PAGE_UNAVAILABLE_DEADLINE_SECONDS = deadline;
    // shipped is a reference to result.policy, so this assignment must stay after the comparison.
    result.policy = page_unavailable_recovery_policy(shortened);
    result.accepted = true;
    return result;
}

// Nothing is kept between calls: each one asks for the variable again and, if it is set, logs
// again.
PageUnavailableRecoveryPolicy page_unavailable_recovery_policy_in_force() {
    const auto taken =
        page_unavailable_recovery_override(environment_text(PAGE_UNAVAILABLE_RECOVERY_OVERRIDE_VARIABLE));
    // Tests the text, not accepted, so a refused override is logged too, together with the table's
    // policy that stays in force.
    if (taken.text) {
        log_app_event("page_unavailable_recovery_test_override", "startup",
                      {{"variable", PAGE_UNAVAILABLE_RECOVERY_OVERRIDE_VARIABLE},
                       {"text", *taken.text},
                       {"accepted", taken.accepted},
                       {"check_interval_seconds", taken.policy.check_interval_seconds},
                       {"refresh_interval_seconds", taken.policy.refresh_interval_seconds},
                       {"deadline_seconds", taken.policy.deadline_seconds}},
                      "WARNING");
    }
    return taken.policy;
}

TradeRecoveryPolicy trade_recovery_policy(const DeveloperSwitches& s) {
    return {float_at_least(s.TRADE_RECOVERY_POLL_INTERVAL_SECONDS, 0.1)};
}

bool confluence_trade_style_enabled(const DeveloperSwitches& s) {
    // Four switches must be on: the two named here, and the direction-strategy master and
    // technical confluence switches that direction_strategy_enabled combines. The style is
    // therefore off whenever its direction strategy is.
    return s.TRADE_STYLES_ENABLED && s.CONFLUENCE_TRADE_STYLE_ENABLED &&
           direction_strategy_enabled(std::string_view("technical_confluence"), s);
}

bool trade_style_enabled(const std::optional<std::string_view>& style_name, const DeveloperSwitches& s) {
    if (!s.TRADE_STYLES_ENABLED) return false;
    // An absent name becomes an empty string, which matches none of the names below.
    const std::string name = style_name ? trimmed_lower(*style_name) : std::string();
    if (name == "oscillate") return s.OSCILLATE_TRADE_STYLE_ENABLED;
    if (name == "slide") return s.SLIDE_TRADE_STYLE_ENABLED;
    if (name == "confluence") return confluence_trade_style_enabled(s);
    return false;
}

bool direction_strategy_enabled(const std::optional<std::string_view>& strategy_name, const DeveloperSwitches& s) {
    std::string name = strategy_name ? trimmed_lower(*strategy_name) : std::string();
    // Runs after trimming, so outer blanks are gone before inner ones become underscores: "
    // Market-Meter " is read as "market_meter".
    for (char& c : name) {
        if (c == '-' || c == ' ') c = '_';
    }
    // The master switch is combined in each branch instead of causing an early return, because
    // names that match no branch must stay on even when it is off.
    const bool master = s.DIRECTION_STRATEGIES_ENABLED;
    if (name == "movement" || name == "price_trace" || name == "price_movement") {
        return master && s.PRICE_MOVEMENT_DIRECTION_ENABLED;
    }
    if (name == "close_price" || name == "price_close" || name == "closing_price" || name == "price_comparison") {
        return master && s.CLOSING_PRICE_DIRECTION_ENABLED;
    }
    if (name == "market_meter") {
        return master && s.MARKET_METER_DIRECTION_ENABLED;
    }
    if (name == "setup" || name == "technical" || name == "confluence" || name == "technical_confluence") {
        return master && s.TECHNICAL_CONFLUENCE_DIRECTION_ENABLED;
    }
    return true;  // the default strategy and non-strategies are never switched off
}

bool market_meter_direction_enabled(const DeveloperSwitches& s) {
    return direction_strategy_enabled(std::string_view("market_meter"), s);
}

// Follows the oscillate switch alone; slide has its own accessor with a separate switch.
bool whipsaw_protection_enabled(const DeveloperSwitches& s) { return oscillate_whipsaw_protection_enabled(s); }

bool oscillate_whipsaw_protection_enabled(const DeveloperSwitches& s) {
    return s.WHIPSAW_PROTECTION_ENABLED && s.OSCILLATE_WHIPSAW_PROTECTION_ENABLED;
}

bool slide_whipsaw_protection_enabled(const DeveloperSwitches& s) {
    return s.WHIPSAW_PROTECTION_ENABLED && s.SLIDE_WHIPSAW_PROTECTION_ENABLED;
}

std::int64_t slide_whipsaw_max_observation_cycles(const DeveloperSwitches& s) {
    // The limit is at least one cycle, even for a zero, negative or NaN switch.
    return int_at_least(s.SLIDE_WHIPSAW_MAX_OBSERVATION_CYCLES, 1);
}

bool oscillate_adaptive_loss_streak_reversal_guard_enabled(const DeveloperSwitches& s) {
    return s.ADAPTIVE_LOSS_STREAK_REVERSAL_GUARD_ENABLED && s.OSCILLATE_ADAPTIVE_LOSS_STREAK_REVERSAL_GUARD_ENABLED;
}

bool slide_adaptive_loss_streak_reversal_guard_enabled(const DeveloperSwitches& s) {
    return s.ADAPTIVE_LOSS_STREAK_REVERSAL_GUARD_ENABLED && s.SLIDE_ADAPTIVE_LOSS_STREAK_REVERSAL_GUARD_ENABLED;
}

nlohmann::ordered_json developer_data_retention_policy(const DeveloperSwitches& s) {
    // An ordered object keeps the keys in the order they are inserted, so moving a line here
    // changes the written record.
    nlohmann::ordered_json policy = nlohmann::ordered_json::object();
    policy["enabled"] = s.DATA_RETENTION_ENABLED;
    // The limits are filled in even when "enabled" is false. Zero or a negative number does not
    // mean unlimited: day and count limits rise to 1, byte limits to 1024.
    policy["operational_log_retention_days"] = int_at_least(s.OPERATIONAL_LOG_RETENTION_DAYS, 1);
    policy["operational_log_max_bytes"] = int_at_least(s.OPERATIONAL_LOG_MAX_BYTES, 1024);
    policy["text_log_max_bytes"] = int_at_least(s.TEXT_LOG_MAX_BYTES, 1024);
    policy["trade_journal_retention_days"] = int_at_least(s.TRADE_JOURNAL_RETENTION_DAYS, 1);
    policy["trade_journal_max_bytes"] = int_at_least(s.TRADE_JOURNAL_MAX_BYTES, 1024);
    policy["journal_minimum_records"] = int_at_least(s.JOURNAL_MINIMUM_RECORDS, 1);
    policy["session_backup_retention_days"] = int_at_least(s.SESSION_BACKUP_RETENTION_DAYS, 1);
    policy["session_backup_max_count"] = int_at_least(s.SESSION_BACKUP_MAX_COUNT, 1);
    policy["session_summary_retention_days"] = int_at_least(s.SESSION_SUMMARY_RETENTION_DAYS, 1);
    policy["archive_retention_days"] = int_at_least(s.RETENTION_ARCHIVE_DAYS, 1);
    policy["archive_max_bytes"] = int_at_least(s.RETENTION_ARCHIVE_MAX_BYTES, 1024);
    return policy;
}

nlohmann::ordered_json developer_configuration_record() {
    // The calls below use the shipped table, so the record shows the values after fallback and
    // clamping, not the raw switches.
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["configuration_source"] = std::string(DEVELOPER_SWITCHES_SOURCE);
    record["browser_integration"] = "tolka";
    record["target_url"] = target_url();
    record["browser_cleanup_mode"] = browser_cleanup_mode();
    record["developer_data_retention"] = developer_data_retention_policy();
    record["show_launcher_setup_window"] = show_launcher_setup_window();
    return record;
}

}  // namespace varnix
