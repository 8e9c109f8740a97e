/*
 * Builds the form's starting values as JSON records: a common record is made first, then a plan's
 * capital and target are written over it. A single plan is looked up by its normalised name in a
 * small table, whose last row serves names that match nothing. Records are built anew on each
 * call, so a caller may change its copy.
 */
#include "foundation/initial_gui_defaults.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "foundation/defaults.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

struct PlanValues {
    std::string_view plan;
    std::string_view trade_capital;
    std::string_view target_profit;
};

// Keys must be trimmed and lower-case, as they are compared with normalised text. The last row is
// also the fallback, so reordering the table changes what an unknown plan gets.
constexpr std::array<PlanValues, 3> kPlanValues = {{
    {"sova", "500", "5"},
    {"kelda", "50", "10"},
    {"zimra", "5000", "50"},
}};

// For example, " Kelda\n" has its first kept character at 1 and its last at 5, giving "kelda".
std::string normalised_plan(std::string_view plan) {
    constexpr std::string_view kBlank = " \t\n\r\f\v";
    const auto first = plan.find_first_not_of(kBlank);
    // Blank text must leave here, since substr throws when given npos as its start.
    if (first == std::string_view::npos) {
        return {};
    }
    std::string text(plan.substr(first, plan.find_last_not_of(kBlank) - first + 1));
    // Taken as unsigned char because tolower is undefined for negative values other than EOF.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

Json plan_defaults(const Json& common, const PlanValues& values) {
    Json record = common;
    // Assigning to an existing key keeps its place, so the form order survives.
    record["TRADE_CAPITAL"] = values.trade_capital;
    record["TARGET_PROFIT"] = values.target_profit;
    return record;
}

}  // namespace

Json common_initial_gui_defaults() {
    Json values = Json::object();
    values["TRADE_CAPITAL"] = "500";
    values["TARGET_PROFIT"] = "10";
    values["BASE_AMOUNT"] = "1";
    values["STACK_METHOD"] = "Tolka";
    values["TIME_PERIOD"] = "S3";
    values["MARTINGALE_PROFIT"] = "0";
    values["MARTINGALE_LIMIT"] = "0";
    values["MAX_MARTINGALE_AMOUNT"] = "0";
    values["DISABLE_MARTINGALE"] = false;
    values["MARTINGALE_ACTION"] = "STOP";
    values["CUSTOM_TIME_ENABLED"] = false;
    values["CUSTOM_TIME_HOURS"] = "00";
    values["CUSTOM_TIME_MINUTES"] = "00";
    values["CUSTOM_TIME_SECONDS"] = "00";
    values["DIRECTION_STRATEGY"] = "Price Movement";
    values["CONFLUENCE_AUTO_MODE"] = true;
    values["CONFLUENCE_BALANCE_PRESET"] = "Balanced";
    values["CONFLUENCE_CONFIDENCE_THRESHOLD"] = "60";
    values["CONFLUENCE_OBSERVATION_SECONDS"] = "6";
    values["PAYOUT_ALERT_THRESHOLD"] = payout_percent_text(default_trade_percent());
    values["SHOW_COMPACT_NET_GAIN_LOSS"] = true;
    return values;
}

Json default_initial_gui_defaults() {
    const Json common = common_initial_gui_defaults();
    Json plans = Json::object();
    for (const auto& values : kPlanValues) {
        plans[std::string(values.plan)] = plan_defaults(common, values);
    }
    return plans;
}

Json load_initial_gui_defaults(std::optional<std::string_view> plan) {
    // An absent plan becomes an empty key, which matches no row.
    const std::string key = plan ? normalised_plan(*plan) : std::string();
    const auto found = std::find_if(kPlanValues.begin(), kPlanValues.end(),
                                    [&](const PlanValues& values) { return values.plan == key; });
    return plan_defaults(common_initial_gui_defaults(), found != kPlanValues.end() ? *found : kPlanValues.back());
}

}  // namespace varnix
