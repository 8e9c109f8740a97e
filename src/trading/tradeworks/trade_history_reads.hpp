// Reads of the trading panel and the trade history around an order: the payout shown at
// placement, the displayed finance row, and the latest Closed row as a result matched to no order.
//
// Stateless; every read runs on the caller's thread and blocks it for its waits. The page is
// reached only through the page facade; its open_pending_trades_by_asset_price and
// restore_trades_section (page/pending_trades.hpp) serve this runtime unchanged.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "page/browser_session.hpp"

namespace varnix {

// The payout fraction the panel shows now, in (0, 1] rounded to 4 places, or nullopt after the
// attempts (at least 1) all failed. Absorbed page errors and unusable values cost one attempt.
std::optional<double> read_broker_payout_percentage(BrowserSession& driver, double timeout = 0.75,
                                                    int retries = 2);

// {"stake", "payout", "profit", "captured_at"}: the finance row's display texts once all three are
// non-empty, with the wall-clock seconds of that moment; null when no attempt gave such a row.
// What the row shows, never proof that an order settled.
nlohmann::ordered_json capture_trade_metadata(BrowserSession& driver, double timeout = 1.5, int retries = 3);

// The Closed row as a TradeResult, or null. With metadata that is no record holding "stake",
// "payout" and "profit": the latest Closed row, unverified ("history_latest_without_metadata"),
// selecting Opened again afterwards when `restore_opened_tab`. Closed history that cannot be
// reached gives null after a warning line.
nlohmann::ordered_json get_history_closed_trade_result(BrowserSession& driver,
                                                       const nlohmann::ordered_json& metadata,
                                                       int retries = 5, bool restore_opened_tab = true);

// The latest Closed row as a result matched to no order: outcome from its payout, profit and
// `trade_amount`, source "history", never verified; "result_stake_mismatch" (outcome null) when
// the row's stake is not the placed amount. Null when the history gives no complete row.
nlohmann::ordered_json resolve_latest_closed_trade_result(BrowserSession& driver,
                                                          std::optional<double> trade_amount = std::nullopt);

}  // namespace varnix
