// Outcome application: a verified win, draw or loss is applied to the session exactly once (the
// cycle's `accounting_applied`): internal balance, profit and totals, the next stake and martingale
// counters, the martingale limit's automatic pause or stop, the next direction and its overrides,
// the broker-balance reconciliation after the trade, the capacity projections and the peak balance.
// An unverified outcome never changes the window; its cycle is paused for trade reconciliation.
//
// Operations of the trading window on the trading worker thread; no browser, no lock. Widget work
// goes through the window's bound operations (money_window.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "trading/session/money_window.hpp"
#include "trading/session/settlement_cycle.hpp"

namespace varnix {

inline constexpr const char* UNVERIFIED_TRADE_RESULT_MESSAGE =
    "Trade result could not be verified, so Varnix stopped before updating trading state.";

// The accounting phase of a cycle: applies its verified outcome once; returns the same cycle. A
// pause status it asks for (the martingale limit's) is left due, not shown: it waits for the
// user, and the order's records come first.
SettlementCycle& update_internal_state_phase(MoneyWindow& window, SettlementCycle& cycle);

// Shows the pause status an accounting left due, once; false when none was due.
bool show_due_pause_status(MoneyWindow& window);

// A win state with the broker's verified profit in place of the projected one (a copy); any other
// state as it is.
nlohmann::ordered_json apply_broker_finance_to_precomputed_state(const SettlementCycle& cycle,
                                                                 const nlohmann::ordered_json& selected_outcome_state,
                                                                 double current_balance, double total_profit);

// Writes `precomputed_verification` and `precomputed_verified`; true for "broker_result_confirmed".
bool confirm_precomputed_result_matches_broker(MoneyWindow& window, SettlementCycle& cycle,
                                               const nlohmann::ordered_json& selected_outcome_state,
                                               double money_tolerance = 0.02);

void apply_precomputed_trade_outcome(MoneyWindow& window, const nlohmann::ordered_json& state);

// The stop fields of an outcome state against the session's capital, target and cap.
nlohmann::ordered_json& project_stop_conditions(MoneyWindow& window, nlohmann::ordered_json& state);

std::int64_t resolve_next_martingale_loss_count(MoneyWindow& window, double placed_amount);

void handle_martingale_limit(MoneyWindow& window, std::optional<double> cumulative_loss = std::nullopt);

void set_martingale_profit_by_stack_method(MoneyWindow& window);

// The direct accounting, used when no precomputed state exists for the outcome.
void handle_trade_status(MoneyWindow& window, const nlohmann::ordered_json& trade_result);
void handle_loss_status(MoneyWindow& window, bool disable_martingale);
void handle_win_status(MoneyWindow& window);
void handle_draw_status(MoneyWindow& window);

std::optional<double> get_starting_trade_capital(const MoneyWindow& window);
std::optional<double> sync_active_trade_capital(MoneyWindow& window);
void update_peak_internal_trade_balance(MoneyWindow& window);

// Disable Martingale now: the bound reader, else the plain value.
bool current_disable_martingale(const MoneyWindow& window);

}  // namespace varnix
