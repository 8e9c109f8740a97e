/*
 * Each function fetches the trade-configuration component anew and passes its arguments on in the
 * same order. Nothing is cached, checked or caught here, so results, empty optionals and
 * exceptions reach the caller as the component produced them. The default limits live in the
 * header declarations, so the component receives a timeout on each call.
 */
#include "page/trade_configuration.hpp"

namespace varnix {

double current_percent_decimal(BrowserSession& browser, double timeout) {
    return trade_configuration_component().current_percent_decimal(browser, timeout);
}

nlohmann::ordered_json read_trade_configuration_state(BrowserSession& browser, double timeout) {
    return trade_configuration_component().read_trade_configuration_state(browser, timeout);
}

// An absent target_percent is passed on as nullopt and not replaced by a number, so the component
// can tell "no target" from a target of 0.
void select_top_pair(BrowserSession& browser, std::optional<double> target_percent, double timeout, bool warn) {
    trade_configuration_component().select_top_pair(browser, target_percent, timeout, warn);
}

std::optional<std::string> select_first_matching_asset_by_percent(BrowserSession& browser, double target_percent,
                                                                  const AssetMatchOptions& options, double timeout) {
    return trade_configuration_component().select_first_matching_asset_by_percent(browser, target_percent, options,
                                                                                  timeout);
}

std::set<std::string> available_timeframe_labels(BrowserSession& browser, double timeout) {
    return trade_configuration_component().available_timeframe_labels(browser, timeout);
}

std::optional<std::string> select_timeframe_label(BrowserSession& browser,
                                                  const std::set<std::string>& accepted_labels, double timeout) {
    return trade_configuration_component().select_timeframe_label(browser, accepted_labels, timeout);
}

std::string current_trade_time_text(BrowserSession& browser, double timeout) {
    return trade_configuration_component().current_trade_time_text(browser, timeout);
}

// The target parts are not checked for count or range here; the component receives the vector as
// given.
std::vector<int> set_manual_time_parts(BrowserSession& browser, const std::vector<int>& target_parts,
                                       const std::set<std::string>& accepted_standard_labels, double timeout) {
    return trade_configuration_component().set_manual_time_parts(browser, target_parts, accepted_standard_labels,
                                                                 timeout);
}

}  // namespace varnix
