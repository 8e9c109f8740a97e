// Trade-configuration operations: the trading panel's asset, payout and expiry, forwarded unchanged
// to the registered trade-configuration backend (its failures pass through). Time limits are in
// seconds.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "page/browser_session.hpp"
#include "page/page_components.hpp"

namespace varnix {

inline constexpr double TRADE_CONFIGURATION_TIMEOUT = 20.0;

double current_percent_decimal(BrowserSession& browser, double timeout = TRADE_CONFIGURATION_TIMEOUT);
nlohmann::ordered_json read_trade_configuration_state(BrowserSession& browser,
                                                      double timeout = TRADE_CONFIGURATION_TIMEOUT);
// `warn`: the warning when no row qualifies (a wait that gave it once passes false).
void select_top_pair(BrowserSession& browser, std::optional<double> target_percent = std::nullopt,
                     double timeout = TRADE_CONFIGURATION_TIMEOUT, bool warn = true);
std::optional<std::string> select_first_matching_asset_by_percent(BrowserSession& browser, double target_percent,
                                                                  const AssetMatchOptions& options = {},
                                                                  double timeout = TRADE_CONFIGURATION_TIMEOUT);
std::set<std::string> available_timeframe_labels(BrowserSession& browser,
                                                 double timeout = TRADE_CONFIGURATION_TIMEOUT);
std::optional<std::string> select_timeframe_label(BrowserSession& browser,
                                                  const std::set<std::string>& accepted_labels,
                                                  double timeout = TRADE_CONFIGURATION_TIMEOUT);
std::string current_trade_time_text(BrowserSession& browser, double timeout = TRADE_CONFIGURATION_TIMEOUT);
std::vector<int> set_manual_time_parts(BrowserSession& browser, const std::vector<int>& target_parts,
                                       const std::set<std::string>& accepted_standard_labels,
                                       double timeout = TRADE_CONFIGURATION_TIMEOUT);

}  // namespace varnix
