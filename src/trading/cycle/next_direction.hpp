// The direction of the next order: projected for each precomputed outcome state before the
// result is known, then overridden after settlement with what only exists after expiry (the price
// trace, the meter profile, the previous close, the observed price history, the confluence
// analysis). Also Slide's loss-switch threshold by expiry, the adaptive loss-streak guards with
// their risk inputs, the Slide whipsaw deferral and its resolution, the meter and confluence
// histories, and the handling of a projected stop.
//
// Every operation is a trading-window operation on the worker thread. A direction rule's answer
// other than "call" or "put" never reaches `trade_type`. Projected states are changed in place,
// never copied. The histories are replaced by a new list on every change, never edited in place,
// so a reader holding the old list keeps a whole one.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "trading/cycle/direction_window.hpp"

namespace varnix {

class SettlementCycle;

// (upper expiry bound in seconds, inclusive; consecutive losses after which Slide switches).
inline constexpr std::pair<double, std::int64_t> SLIDE_LOSS_SWITCH_RANGES[] = {
    {15.0, 4}, {60.0, 3}, {1800.0, 2}, {std::numeric_limits<double>::infinity(), 1}};
inline constexpr std::int64_t SLIDE_UNKNOWN_DURATION_LOSS_THRESHOLD = 5;
inline constexpr std::size_t TECHNICAL_CONFLUENCE_HISTORY_LIMIT = 8;

// The threshold for an expiry duration (a number or numeric text); 5 for anything else or NaN.
std::int64_t slide_loss_switch_threshold(const nlohmann::ordered_json& duration_seconds);
// The threshold of the selected expiry; 5 with none selected.
std::int64_t get_slide_loss_switch_threshold(const DirectionWindow& window);

// The window's strategy read through the window's reading rule.
std::string current_direction_strategy(const DirectionWindow& window);

void project_next_trade_direction(DirectionWindow& window, nlohmann::ordered_json& state,
                                  const nlohmann::ordered_json& current_direction);
void project_slide_next_trade_direction(DirectionWindow& window, nlohmann::ordered_json& state,
                                        const nlohmann::ordered_json& current_direction);
// True when the guard reversed the direction.
bool project_oscillate_adaptive_loss_streak_reversal_guard(DirectionWindow& window, nlohmann::ordered_json& state,
                                                           const nlohmann::ordered_json& current_direction);

nlohmann::ordered_json get_projected_martingale_progression_capacity(const DirectionWindow& window,
                                                                     const nlohmann::ordered_json& state);
nlohmann::ordered_json get_projected_session_outcome_projection(const DirectionWindow& window,
                                                                const nlohmann::ordered_json& state,
                                                                const nlohmann::ordered_json& capacity);
nlohmann::ordered_json get_adaptive_loss_streak_switch_decision(const DirectionWindow& window,
                                                                const nlohmann::ordered_json& state);
nlohmann::ordered_json get_slide_switch_decision(const DirectionWindow& window, const nlohmann::ordered_json& state);

// The overrides after settlement, called by outcome application in this order once the guard
// suppression test has been asked.
bool adaptive_loss_streak_guard_suppresses_direction_overrides(const DirectionWindow& window,
                                                               const SettlementCycle& cycle);
void apply_market_meter_direction_override(DirectionWindow& window, SettlementCycle& cycle);
void apply_price_movement_loss_draw_direction(DirectionWindow& window, SettlementCycle& cycle);
void apply_closing_price_loss_draw_direction(DirectionWindow& window, SettlementCycle& cycle);
void apply_technical_confluence_direction_override(DirectionWindow& window, SettlementCycle& cycle);

void record_market_meter_history(DirectionWindow& window, const SettlementCycle& cycle);
void record_technical_confluence_history(DirectionWindow& window, const nlohmann::ordered_json& profile);

void defer_slide_direction_until_whipsaw_release(DirectionWindow& window, SettlementCycle& cycle);
// `record` is the entry gate's record, whose `price_trace` is the whipsaw observation.
void resolve_slide_direction_after_whipsaw(DirectionWindow& window, nlohmann::ordered_json& record);

void apply_precomputed_stop_condition(DirectionWindow& window, const nlohmann::ordered_json& state);

std::string random_trade_direction(const DirectionWindow& window);
// (losses, direction): switched with the count at 0 once the losses reach the Slide threshold.
std::pair<std::int64_t, std::string> trade_based_on_losses(const DirectionWindow& window, std::int64_t losses,
                                                           const std::string& direction);

}  // namespace varnix
