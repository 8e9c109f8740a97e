/*
 * Keeps an older set of call signatures working on top of the varnix functions of the same names.
 * Loose arguments are packed into request structs, the market sampling settings become dialog
 * options, and the results come back unchanged. The two functions that drive the browser directly
 * first reject a null session, then build the decision dialogs on that same session, so the page
 * work and the prompts share one browser.
 */
#include "window/qt/module_functions_ui.hpp"

#include <stdexcept>
#include <utility>

#include "window/legacy_functions.hpp"

namespace varnix::module_functions {

namespace {

// Carries over the caller's callback, lock and sample supplier, and adds the one thing
// MarketSampling is not asked for here: the observer, which is fixed to the legacy monitoring
// loop.
PercentageChoiceOptions older_choice_options(const MarketSampling& sampling) {
    PercentageChoiceOptions options;
    options.market_sample_callback = sampling.market_sample_callback;
    options.driver_access_lock = sampling.driver_access_lock;
    options.session_sample_supplier = sampling.session_sample_supplier;
    // The lambda captures nothing; the session, stop signal and callback all arrive with the call,
    // so the options can be copied freely without tying them to this function's arguments.
    options.market_observer = [](BrowserSession* driver, StopSignal& stop,
                                 const std::function<void(const nlohmann::ordered_json&)>& callback,
                                 const MarketMonitorOptions& monitor) {
        _monitor_market_data_until_stopped(driver, stop, callback, monitor);
    };
    return options;
}

// Turns a null session into an exception before it can be dereferenced. The reference adds no
// ownership: it stays valid only while some shared_ptr holds the session, which the callers ensure
// with their own by-value driver.
BrowserSession& older_entry_driver(const std::shared_ptr<BrowserSession>& driver) {
    if (!driver) throw std::invalid_argument("The payout check needs the browser session.");
    return *driver;
}

}  // namespace

// No null check is made here, so an empty driver goes on to the varnix function as it is. The
// varnix:: prefix selects that outer function rather than this wrapper, which has the same name.
PayoutPromptResult _prompt_percentage_change_choice(std::shared_ptr<BrowserSession> driver, QWidget* root,
                                                    double payout_threshold, const MarketSampling& sampling) {
    return varnix::_prompt_percentage_change_choice(std::move(driver), root, payout_threshold,
                                                    older_choice_options(sampling));
}

PayoutCheckOutcome set_percentage(std::shared_ptr<BrowserSession> driver, QWidget* root, double default_payout,
                                  const std::string& default_period, std::optional<double> current_payout,
                                  const PeriodTable& table, std::optional<double> payout_threshold,
                                  const MarketSampling& sampling) {
    // Runs before anything else, so a null session throws before a request or a dialog exists.
    BrowserSession& browser = older_entry_driver(driver);
    PayoutCheckRequest request;
    request.default_payout = default_payout;
    request.default_period = default_period;
    request.current_payout = current_payout;
    request.table = table;
    request.payout_threshold = payout_threshold;
    // The driver is copied, not moved, because the browser reference above still depends on it.
    // The access lock goes in twice, inside the choice options and as its own argument, so both
    // places get the same lock.
    const PayoutDecisionDialogs dialogs =
        payout_decision_dialogs(driver, root, older_choice_options(sampling), sampling.driver_access_lock);
    return varnix::set_percentage(browser, dialogs, request);
}

// Follows the same path as set_percentage, with the plan and the current period added to the
// request. Absent optional values are passed on as absent; no default is filled in here.
TradeConfigurationSyncResult sync_trade_configuration(std::shared_ptr<BrowserSession> driver, QWidget* root,
                                                      const std::string& bot_plan, double default_payout,
                                                      const std::string& default_period,
                                                      std::optional<double> current_trade_payout,
                                                      std::optional<std::string> current_period,
                                                      const PeriodTable& table,
                                                      std::optional<double> payout_threshold,
                                                      const MarketSampling& sampling) {
    BrowserSession& browser = older_entry_driver(driver);
    TradeConfigurationSyncRequest request;
    request.bot_plan = bot_plan;
    request.default_payout = default_payout;
    request.default_period = default_period;
    request.current_trade_payout = current_trade_payout;
    // Moving is fine because the parameter is this function's own copy and is not read again.
    request.current_period = std::move(current_period);
    request.table = table;
    request.payout_threshold = payout_threshold;
    const PayoutDecisionDialogs dialogs =
        payout_decision_dialogs(driver, root, older_choice_options(sampling), sampling.driver_access_lock);
    return varnix::sync_trade_configuration(browser, dialogs, request);
}

}  // namespace varnix::module_functions
