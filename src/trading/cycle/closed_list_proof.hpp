// The proof a Resume gives a paused order whose balance other orders moved (an order placed by
// hand on the page while it ran): the order's own card is found on the Closed list, read newest
// first back to the order's placement (at most 100 cards), and proves its result only when it is
// the one card there that is the order's and the read reached the placement or the list's end (a
// card below the cards read could fit it too); the balance is then checked against that result and
// the other orders' cards on the list since the order's press (each one's stake when it opened
// after the order, its payout when it closed after the order opened). A result is taken only when
// the balance agrees within the tolerance; else nothing changes and the usual settlement retry goes
// on.
//
// The proof's record is kept on the cycle as `closed_list_proof` {status, reason, card_fingerprint,
// outcome, profit, other_orders, other_orders_effect, expected_balance, balance, balance_status}.
//
// Operations of the trading window on the trading worker thread. The card reads hold the Closed
// validation view and then the window's driver-access lock; both are released before the balance
// read. Page errors of the reads reach the caller.
#pragma once

#include <cstddef>

#include <nlohmann/json.hpp>

#include "trading/cycle/settlement_window.hpp"
#include "trading/session/settlement_cycle.hpp"

namespace varnix {

// The verified trade result (applied to the cycle), or null: the order's card is not the one card
// of the list, no other order's card moved the balance since the order (the usual settlement
// decides), or the balance does not agree.
nlohmann::ordered_json prove_paused_order_from_closed_list(SettlementWindow& window, SettlementCycle& cycle,
                                                           double tolerance = 0.02);

}  // namespace varnix
