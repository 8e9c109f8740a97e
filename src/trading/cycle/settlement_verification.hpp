// The settlement check of one order after its expiry: balance first (a fresh, stabilised balance
// settles a win, and a draw whose stake deduction was seen); a loss, and a draw without a seen
// deduction, also need the order's own card on the Closed tab, read inside one bounded Closed
// validation episode per cycle (at most 3 card attempts, at least 5 s of active time apart, within
// 15 s of active time; page outages suspend it without using its budget). An accepted result is
// copied into the cycle only after the integrity gate.
//
// Episode and controller keys live in the cycle's `settlement_controller` section. Active time is
// measured on the window's monotonic clock.
//
// Operations of the trading window on the trading worker thread; page-unavailability recovery
// suspends and resumes the episode on the same thread. The card read's locks are taken in
// closed_card_attribution.hpp; nothing here holds a lock.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "trading/cycle/settlement_window.hpp"
#include "trading/session/settlement_cycle.hpp"

namespace varnix {

inline constexpr double CLOSED_CARD_RECOVERY_WINDOW_SECONDS = 15.0;
inline constexpr double CLOSED_CARD_RECOVERY_POLL_SECONDS = 1.0;
inline constexpr double CLOSED_CARD_RECOVERY_REFRESH_INTERVAL_SECONDS = 5.0;
inline constexpr int CLOSED_CARD_RECOVERY_MAX_ATTEMPTS = 3;
inline constexpr int CLOSED_CARD_RECOVERY_MAX_REFRESHES = 3;

// The accepted, applied trade result, or null (the cycle waits; see the controller's `state`).
nlohmann::ordered_json collect_trade_settlement_evidence(SettlementWindow& window, SettlementCycle& cycle,
                                                         bool include_price_trace = true);

// Copies the accepted result into the cycle, marks the controller verified and completes the episode.
void apply_verified_settlement_result(SettlementWindow& window, SettlementCycle& cycle,
                                      const nlohmann::ordered_json& result);

// The episode's active seconds at `now` (the window's monotonic clock when absent); never negative.
double closed_recovery_active_elapsed(const SettlementCycle& cycle, double now);
double closed_recovery_active_elapsed(const SettlementWindow& window, const SettlementCycle& cycle);

// The purpose ("loss_confirmation", "draw_confirmation" or "evidence_recovery"), fixed at the first call.
std::string begin_closed_validation_episode(SettlementWindow& window, SettlementCycle& cycle,
                                            const nlohmann::ordered_json& decision = nullptr,
                                            bool evidence_recovery = false);
bool suspend_closed_validation_episode(SettlementWindow& window, SettlementCycle& cycle,
                                       const std::string& reason = "target_application_unavailable");
bool resume_closed_validation_episode(SettlementWindow& window, SettlementCycle& cycle);
bool complete_closed_validation_episode(SettlementWindow& window, SettlementCycle& cycle);
// True when the episode is exhausted (3 attempts, or 15 s of active time); marks it once.
bool closed_card_recovery_exhausted(SettlementWindow& window, SettlementCycle& cycle);

// Records the last qualified, unique, uncontradicted balance candidate of the cycle.
void remember_qualified_settlement_candidate(SettlementCycle& cycle, const nlohmann::ordered_json& decision);

}  // namespace varnix
