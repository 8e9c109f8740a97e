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

// The Closed row as a TradeResult, or null. With metadata that is a record holding "stake",
// "payout" and "profit", up to `retries` reads of the finance row (2 s change waits between them)
// look for a row equal to it: verified, "history_matched_open_trade". Otherwise, and after the
// last read, _get_latest_closed_trade_result. Opened is selected again after a result when
// `restore_opened_tab`; a refused move back ends that read like a failed one, so no match is
// returned with the view left on Closed. Closed history that cannot be reached gives null after a
// warning line.
nlohmann::ordered_json get_history_closed_trade_result(BrowserSession& driver,
                                                       const nlohmann::ordered_json& metadata,
                                                       int retries = 5, bool restore_opened_tab = true);

// The Closed row on show as an unverified result ("history_latest_without_metadata"; null for an
// incomplete row), selecting Opened again afterwards when `restore_opened_tab`, also after a null
// result. Any failure of the read or of the move back gives null after a warning line.
nlohmann::ordered_json _get_latest_closed_trade_result(BrowserSession& driver, bool restore_opened_tab = true);

// The payout of get_history_closed_trade_result, or nullopt when it gives no result or no payout.
std::optional<double> get_history_closed_trade_payout(BrowserSession& driver, const nlohmann::ordered_json& metadata,
                                                      int retries = 5);

// The finance row on show ({stake, payout, profit} as display texts) once it can be read within
// `timeout`, or null after any failure.
nlohmann::ordered_json wait_for_trade_finance_view(BrowserSession& driver, double timeout = 2.0);

// The latest Closed row as a result matched to no order: outcome from its payout, profit and
// `trade_amount`, source "history", never verified; "result_stake_mismatch" (outcome null) when
// the row's stake is not the placed amount. Null when the history gives no complete row.
nlohmann::ordered_json resolve_latest_closed_trade_result(BrowserSession& driver,
                                                          std::optional<double> trade_amount = std::nullopt);

}  // namespace varnix
