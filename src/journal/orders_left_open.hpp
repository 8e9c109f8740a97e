// Orders a session left open: journalled as submitted ("trade_submitted") with no result recorded
// after (no verified "cycle_completed", no "submission_attempt_finalized" proving the attempt
// empty, no "trade_settled_late"), as a program that ended under an open order leaves them. The
// next start finds them here and, once it has proven one from the page, journals its outcome as a
// late settlement of the order's own session.
//
// The late-settlement record ("trade_settled_late") is a journal record of the usual 240 keys:
// the order's submitted record with journal_event "trade_settled_late", its proven `outcome`,
// `realized_trade_profit` (the account's gain beyond the stake: the profit on a win, 0 on a draw,
// minus the stake on a loss), `result_verified` true, `result_source` and `result_verification`
// "closed_card_late_settlement", and the card's evidence and attribution. Its session's summary
// counts it with the session's trades (session_summary.hpp) and the append refreshes that summary
// and, for an ended session, its backup.
//
// Thread-safety: both functions are safe from any thread; the append takes the journal lock.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "journal/journal_store.hpp"

namespace varnix {

// The longest "trade_submitted" line taken as an order (the program's are some 12 KB); a longer
// one is counted as too long.
inline constexpr std::size_t MAX_SUBMITTED_RECORD_BYTES = std::size_t{16} << 20;

// The lines of the look-up that were passed over: ones the journal's reader refuses (torn, not
// JSON, no object, nested past its depth limit), records whose `journal_event` is no text, and
// lines longer than the reader holds (MAX_JSON_LINE_BYTES, or MAX_SUBMITTED_RECORD_BYTES for a
// "trade_submitted" record).
struct OrdersLeftOpenLines {
    std::size_t unreadable = 0;
    std::size_t event_not_text = 0;
    std::size_t too_long = 0;
};

// The "trade_submitted" records of the orders left open, oldest first. The journal is read as a
// stream and only lines that may change an order's state are parsed, by the journal's own reader
// (of each only the fields that decide it; an order left open is read whole at the end);
// a line passed over is counted (into `lines` when given) and the count logged
// ("orders_left_open_lines_skipped"), and the other lines are still read.
std::vector<nlohmann::ordered_json> find_orders_left_open(const StorageRoot& storage_root = std::nullopt,
                                                          OrdersLeftOpenLines* lines = nullptr);

// What the journal holds of its orders for telling their Closed cards apart: the page order ids and
// fingerprints of the cards it attributed to an order (the `closed_card_attribution` of a verified
// "cycle_completed" or a "trade_settled_late" that matched one), and when each order was placed
// (the `submitted_at` of its "trade_submitted", by journalled_order_key).
struct JournalledOrderCards {
    std::set<std::string> attributed_order_ids;
    std::set<std::string> attributed_fingerprints;
    std::map<std::string, std::string> placed;
};

// The key of a record's order: its session and trade id ("" when it has no trade id).
std::string journalled_order_key(const nlohmann::ordered_json& record);

// Read as find_orders_left_open reads the journal (only the lines of those three events parsed,
// and of each only the fields named); lines it cannot read are passed over.
JournalledOrderCards find_journalled_order_cards(const StorageRoot& storage_root = std::nullopt);

// The sessions of those orders with their summary (and, for an ended session, its backup)
// brought up to their journal records: a run that ended under an open order may not have stored
// the summary of the order's record. Best effort; a failure is left for the next append.
void refresh_sessions_of_orders_left_open(const std::vector<nlohmann::ordered_json>& orders,
                                          const StorageRoot& storage_root = std::nullopt);

// Journals the late settlement of `submitted` (one record of find_orders_left_open) with the
// proven `outcome` ("win", "loss" or "draw"), the account's gain beyond the stake and the Closed
// card's evidence and attribution; returns the record written. Throws as the journal's append does.
nlohmann::ordered_json journal_late_settlement(const nlohmann::ordered_json& submitted,
                                               const std::string& outcome, double realized_trade_profit,
                                               const nlohmann::ordered_json& card,
                                               const nlohmann::ordered_json& attribution,
                                               const StorageRoot& storage_root = std::nullopt);

}  // namespace varnix
