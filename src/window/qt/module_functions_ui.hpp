// The Qt-side names of the older single module (the plain ones are in window/module_functions.hpp,
// the start-up ones in app/module_functions_startup.hpp): the window's start-up popups and the
// three payout-check entries with their older argument lists. Nothing in the program calls the
// three; they keep code written against the old module working.
#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/ui/window_utils.hpp"
#include "trading/session/trade_configuration_sync.hpp"
#include "window/qt/payout_dialogs.hpp"
#include "window/qt/session_popups.hpp"
#include "window/qt/startup_popups.hpp"

namespace varnix::module_functions {

// The window's runtime popups.
using varnix::close_box;
using varnix::get_center_geometry;
using varnix::gui_instruction_message;
using varnix::save_preference;
using varnix::signin_varnix_prompt;

// The trading window's dialogs and the trade-configuration workflow's Qt halves.
using varnix::_confirm_asset_change;
using varnix::_prompt_timeframe_unavailable_action;
using varnix::check_percentage_until_target;
using varnix::CustomDialog;
using varnix::monitor_percentage;
using varnix::show_warning_with_link;

// What the older entries took for the decision dialog's market sampling.
struct MarketSampling {
    std::function<void(const nlohmann::ordered_json&)> market_sample_callback;
    std::recursive_mutex* driver_access_lock = nullptr;
    std::function<nlohmann::ordered_json()> session_sample_supplier;
};

// The workflow's functions of the same names without a payout gate, decision context,
// configuration snapshot or Percentage Change setting (Percentage Change counts as on), with the
// chart-quote monitor as the decision dialog's market observer.
PayoutPromptResult _prompt_percentage_change_choice(std::shared_ptr<BrowserSession> driver, QWidget* root,
                                                    double payout_threshold, const MarketSampling& sampling = {});
PayoutCheckOutcome set_percentage(std::shared_ptr<BrowserSession> driver, QWidget* root, double default_payout,
                                  const std::string& default_period, std::optional<double> current_payout,
                                  const PeriodTable& table, std::optional<double> payout_threshold = std::nullopt,
                                  const MarketSampling& sampling = {});
TradeConfigurationSyncResult sync_trade_configuration(std::shared_ptr<BrowserSession> driver, QWidget* root,
                                                      const std::string& bot_plan, double default_payout,
                                                      const std::string& default_period,
                                                      std::optional<double> current_trade_payout,
                                                      std::optional<std::string> current_period,
                                                      const PeriodTable& table,
                                                      std::optional<double> payout_threshold = std::nullopt,
                                                      const MarketSampling& sampling = {});

}  // namespace varnix::module_functions
