// The unit as the page facade's trade_configuration component.
#include "browser/tradeform/tradeform.hpp"

namespace varnix::tradeform {

// Fills a component record with one lambda per operation of this unit, so the page facade can call
// the unit through stored callables. Each lambda captures nothing and passes its arguments on, in
// the same order, to the free function of the same name. The component therefore keeps no browser,
// limit or option of its own, and it may be copied or outlive the call that built it.
TradeConfigurationComponent make_trade_configuration_component() {
    TradeConfigurationComponent component;
    component.current_percent_decimal = [](BrowserSession& browser, double timeout) {
        return current_percent_decimal(browser, timeout);
    };
    component.read_trade_configuration_state = [](BrowserSession& browser, double timeout) {
        return read_trade_configuration_state(browser, timeout);
    };
    // The one operation here that gives nothing back: a caller learns that no row qualified from
    // the warning alone, so warn has to be passed on.
    component.select_top_pair = [](BrowserSession& browser, std::optional<double> target_percent, double timeout,
                                   bool warn) {
        select_top_pair(browser, target_percent, timeout, warn);
    };
    component.select_first_matching_asset_by_percent = [](BrowserSession& browser, double target_percent,
                                                          const AssetMatchOptions& options, double timeout) {
        return select_first_matching_asset_by_percent(browser, target_percent, options, timeout);
    };
    component.available_timeframe_labels = [](BrowserSession& browser, double timeout) {
        return available_timeframe_labels(browser, timeout);
    };
    component.select_timeframe_label = [](BrowserSession& browser, const std::set<std::string>& accepted_labels,
                                          double timeout) {
        return select_timeframe_label(browser, accepted_labels, timeout);
    };
    component.current_trade_time_text = [](BrowserSession& browser, double timeout) {
        return current_trade_time_text(browser, timeout);
    };
    // The lambdas pass every argument explicitly, so the header's defaults, such as a timeout of
    // 20, are not applied here.
    component.set_manual_time_parts = [](BrowserSession& browser, const std::vector<int>& target_parts,
                                         const std::set<std::string>& accepted_standard_labels, double timeout) {
        return set_manual_time_parts(browser, target_parts, accepted_standard_labels, timeout);
    };
    return component;
}

}  // namespace varnix::tradeform
