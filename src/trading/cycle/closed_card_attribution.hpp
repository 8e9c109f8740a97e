// The Closed-card half of settlement verification: one card attempt reads the first expanded card
// of the Closed tab, relates the page's clock to the local one, and attributes the card to the
// submitted order (never to the previous order's card); a balance read after the card then settles
// the order. An attributed card is cached for the order's trade id and dropped when the owner
// differs. Every attempt is recorded (the newest 20) with a progress signature.
//
// Locks: the card read holds first the browser's trade-view lock (the Closed validation view) and
// then the window's re-entrant driver-access lock; both are released before the post-card balance
// read and before the normal-view check. Operations of the trading window on the trading worker.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "trading/cycle/settlement_window.hpp"
#include "trading/session/settlement_cycle.hpp"

namespace varnix {

inline constexpr double CLOSED_CARD_READ_TIMEOUT_SECONDS = 1.5;
// The pause between two reads of a win's card check while the card is not this order's yet.
inline constexpr double CLOSED_CARD_WIN_CHECK_POLL_SECONDS = 0.25;
inline constexpr std::size_t CLOSED_CARD_ATTEMPT_HISTORY_LIMIT = 20;

// The cached attribution of this order, or null; one of another owner is dropped ("trade_id_changed"
// or "closed_card_trade_id_missing") and vetoes settlement until a card of this order is attributed.
nlohmann::ordered_json cached_closed_card_attribution(SettlementWindow& window, SettlementCycle& cycle);

// One card-assisted attempt; the verified trade result or null.
nlohmann::ordered_json resolve_closed_card_assisted_settlement(SettlementWindow& window, SettlementCycle& cycle,
                                                               double tolerance = 0.02);

// Reads and attributes the card (inside the view and the lock); the matched attribution or null.
nlohmann::ordered_json acquire_closed_card_attribution(SettlementWindow& window, SettlementCycle& cycle,
                                                       double tolerance = 0.02);

// A win the balance proved, checked once against the order's own Closed card: the first card of
// the Closed tab is read (inside the view and the lock) until it is this order's or the card read's
// time limit has passed. An attributed card becomes the cycle's card, so the settlement rules veto a
// win it contradicts (outcome or profit); a card that does not show in time leaves the balance
// proof as it is. The check's record ({status, reads, reason, card_outcome}) is kept on the
// controller as `closed_card_win_check`.
nlohmann::ordered_json check_win_against_closed_card(SettlementWindow& window, SettlementCycle& cycle,
                                                     double tolerance = 0.02);

// True when no Closed validation holds this browser's trade view.
bool closed_card_normal_view_ready(SettlementWindow& window, SettlementCycle& cycle);

// The balance read after the card; the verified trade result or null.
nlohmann::ordered_json _resolve_closed_card_assisted_settlement(SettlementWindow& window, SettlementCycle& cycle,
                                                                double tolerance = 0.02);

void finish_closed_card_attempt(SettlementWindow& window, SettlementCycle& cycle);

// The previous order's card identity the matcher must not take for this order, or null.
nlohmann::ordered_json previous_identity_for_matching(const SettlementWindow& window, const SettlementCycle& cycle);

// Relates a card's page clock to the local clock for this read (the session's relationship
// becomes it); the new relationship.
nlohmann::ordered_json maintain_broker_clock(SettlementWindow& window, const nlohmann::ordered_json& card,
                                             const std::string& local_observed_at, double observed_monotonic);

// A matched card becomes this order's: the freshness marks, the controller's owner and outcome,
// the submission's acceptance, and the session's last attributed card.
void mark_closed_card_attributed(SettlementWindow& window, SettlementCycle& cycle,
                                 const nlohmann::ordered_json& attribution);

// A new page context: the session's broker clock relationship becomes "invalidated".
void invalidate_broker_local_clock_relationship(SettlementWindow& window, const std::string& reason,
                                                SettlementCycle* cycle = nullptr);

}  // namespace varnix
