// Outcome precomputation and the martingale ladder: right after an order is submitted the window
// state each outcome (loss, win, draw) would produce is projected, so that accounting after a
// verified result selects and applies one of them; before each placement the stake is kept a rung
// of the ladder the loss counter describes, or the ladder is reset to the base stake; and the two
// live risk projections of the session (martingale capacity, session outcome) are kept.
//
// Operations of the trading window on the trading worker thread; no lock, no page.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "trading/cycle/order_placement.hpp"
#include "trading/session/money_window.hpp"
#include "trading/session/settlement_cycle.hpp"

namespace varnix {

nlohmann::ordered_json get_martingale_progression_capacity(const MoneyWindow& window);
// Cached on the window, then the session projection from it.
nlohmann::ordered_json refresh_martingale_progression_capacity(MoneyWindow& window);
nlohmann::ordered_json get_session_outcome_projection(const MoneyWindow& window,
                                                      const nlohmann::ordered_json& martingale_capacity = nullptr);
nlohmann::ordered_json refresh_session_outcome_projection(MoneyWindow& window,
                                                          const nlohmann::ordered_json& martingale_capacity = nullptr);

// {"loss", "win", "draw"} -> TradeOutcomeState of the cycle's submitted order.
nlohmann::ordered_json precompute_trade_outcomes(MoneyWindow& window, const SettlementCycle& cycle);

// One TradeOutcomeState with its stop conditions and next direction; the payout defaults to the
// window's rate.
nlohmann::ordered_json project_trade_outcome_state(MoneyWindow& window, const std::string& outcome,
                                                   double placed_amount, const std::string& current_direction,
                                                   bool disable_martingale,
                                                   const nlohmann::ordered_json& payout_percentage = nullptr);

void reset_martingale_state_for_base_trade(MoneyWindow& window);
void reconcile_martingale_state_before_trade(MoneyWindow& window);

// Recomputes the precomputed outcomes when the payout or the time period changed since; true when
// it did.
bool refresh_precomputed_outcomes_if_needed(PlacementWindow& window, SettlementCycle& cycle);
// The martingale-limit action applied to `state` with the window's action, base, rate and profit.
void project_martingale_limit_state(MoneyWindow& window, nlohmann::ordered_json& state);

}  // namespace varnix
