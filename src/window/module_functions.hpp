// The names of the older single module, kept for code written against it: each is a
// using-declaration of the home function, so these are the very objects of their modules (a name
// that leaves its home fails the build here).
#pragma once

#include "trading/session/payout_choice.hpp"
#include "trading/session/trade_configuration_sync.hpp"
#include "trading/tradeworks/chart_quote_admission.hpp"
#include "trading/tradeworks/money.hpp"
#include "trading/tradeworks/page_readers.hpp"
#include "trading/tradeworks/panel_actions.hpp"
#include "trading/tradeworks/price_sampler.hpp"
#include "trading/tradeworks/price_trace_analysis.hpp"
#include "trading/tradeworks/stake_arithmetic.hpp"
#include "trading/tradeworks/stake_entry.hpp"
#include "trading/tradeworks/trade_history_reads.hpp"
#include "trading/tradeworks/trade_money.hpp"
#include "window/legacy_functions.hpp"
#include "window/ui_runtime.hpp"

namespace varnix::module_functions {

// Trade runtime.
using varnix::balance_start;
using varnix::balance_threshold;
using varnix::calculate_profit;
using varnix::calculate_win_payout;
using varnix::capture_trade_metadata;
using varnix::click__call;
using varnix::click__put;
using varnix::click_block;
using varnix::enter_trade;
using varnix::enter_trade_amount;
using varnix::get_current_trade_amount;
using varnix::get_history_closed_trade_payout;
using varnix::get_history_closed_trade_result;
using varnix::get_webpage_time;
using varnix::infer_martingale_loss_count_from_amount;
using varnix::infer_trade_outcome;
using varnix::infer_trade_outcome_from_price_trace;
using varnix::martingale_trade_amount;
using varnix::normalize_martingale_action;
using varnix::tradeworks::open_pending_trades_by_asset_price;
using varnix::post_payout_balance;
using varnix::pre_payout_balance;
using varnix::read_account_balance;
using varnix::read_chart_quote_sample;
using varnix::read_pending_asset_price_sample;
using varnix::reconcile_trade_result_with_price_trace;
using varnix::reset_trade_amount;
using varnix::reset_trade_amount_if_exceeds_balance;
using varnix::resolve_latest_closed_trade_result;
using varnix::sample_price_and_market_meter_during_trade;
using varnix::set_amount_state;
using varnix::set_closed_tab;
using varnix::tradeworks::set_default_amount;
using varnix::set_opened_tab;
using varnix::set_percentage_state;
using varnix::set_time_state;
using varnix::time_delay;
using varnix::update_profits_and_losses;
using varnix::wait_for_trade_amount_value;
using varnix::wait_for_trade_finance_view;
using varnix::wait_until_next_interval;

// The window's runtime popups (the dialogs' Qt halves are in window/qt/session_popups.hpp).
using varnix::close_chrome_browser;
using varnix::close_system;
using varnix::create_status_window;
using varnix::display_target_profit_reached;
using varnix::launch_pause_status;
using varnix::out_of_recovery_fund_GUI;
using varnix::out_of_stake_fund;
using varnix::show_pause_popup;
using varnix::zero_balance;

// Trade-configuration workflow (the dialogs' Qt halves, _confirm_asset_change,
// _prompt_timeframe_unavailable_action, check_percentage_until_target and monitor_percentage, are in
// window/qt/payout_dialogs.hpp).
using varnix::CUSTOM_TIME_PERIOD_KEY;
using varnix::ManualAssetChangeRequested;
using varnix::_get_nearest_available_time_period;
using varnix::_get_time_period_duration_seconds;
using varnix::_is_custom_time_supported_for_current_pair;
using varnix::_is_same_percent;
using varnix::_is_timeframe_available_for_current_pair;
using varnix::_normalize_time_period_label;
using varnix::_select_timeframe_by_period;
using varnix::_select_timeframe_if_available_for_current_pair;
using varnix::_switch_pair_by_percent_and_timeframe;
using varnix::_time_string_to_parts;
using varnix::_time_string_to_seconds;
using varnix::get_available_time_periods;
using varnix::is_custom_time_period;
using varnix::percentage_choice_counts;
using varnix::read_trade_configuration_state;
using varnix::return_highest_percentage;
using varnix::saved_user_choice;
using varnix::set_manual_trade_time;
using varnix::trade_percentage_checker;
using varnix::trade_time_checker;

// The chart-quote reader, held as the module's default reader.
inline constexpr auto* _DEFAULT_PRICE_SAMPLE_READER = &varnix::read_chart_quote_sample;

// The module's own (the three payout-check entries with their older argument lists are
// Qt-side, in window/qt/module_functions_ui.hpp).
using varnix::_monitor_market_data_until_stopped;
using varnix::on_validate_number;
using varnix::validate_profit;

}  // namespace varnix::module_functions
