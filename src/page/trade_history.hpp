// Trade-history operations: the Opened and Closed trade tabs, the finance row, expanded trade cards
// and the Trade Closed popup, forwarded to the registered trade-history backend (looked up at each
// call). Every operation that selects a tab or reads a card runs inside the browser's trade-view
// access, and a card read on another tab brings the Closed resting view back afterwards.
//
// The navigating operations wait without a time limit for the view lock and hold it only while
// the backend works; the other forwards take no lock.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "page/browser_session.hpp"

namespace varnix {

inline constexpr const char* CLOSED_VALIDATION_OWNS_VIEW = "Closed validation owns the trade view.";

nlohmann::ordered_json read_current_trade_finance(BrowserSession& browser, double timeout = 10.0);

// The latest Closed row; Opened is restored afterwards only when asked and no Closed validation
// owns the view.
nlohmann::ordered_json latest_trade_history_row(BrowserSession& browser, double timeout = 1.5,
                                                bool restore_opened_tab = false);

// Makes Closed the active tab. Never raises an error of the browser family: a failure is the record
// {requested_tab "closed", activation_verified false, error_type, error_message}.
nlohmann::ordered_json ensure_closed_trades_view(BrowserSession& browser, double timeout = 1.5);

struct TradeCardReadOptions {
    // Accepted and ignored: the Pending panel is never a resting view to bring back.
    std::optional<bool> restore_pending_by_price;
    bool restore_closed_trades = true;
};

// BrowserAutomationError CLOSED_VALIDATION_OWNS_VIEW when a Closed validation on this thread owns
// the view and `tab` is not Closed. The card record gains `closed_trades_restored` when Closed was
// brought back.
nlohmann::ordered_json read_expanded_trade_card(BrowserSession& browser, const std::string& tab,
                                                double timeout = 1.5, const TradeCardReadOptions& options = {});
// {card, acquisition}; the acquisition gains `closed_trades_restored` (and on a failed restoration
// `closed_trades_restore_error_type` and `closed_trades_restore_error_message`).
nlohmann::ordered_json read_expanded_trade_card_with_diagnostics(BrowserSession& browser, const std::string& tab,
                                                                 double timeout = 1.5,
                                                                 const TradeCardReadOptions& options = {});

// The tab's cards from place `first` (0 the newest) on, at most `count`, each expanded and read as
// the first card is, in one evaluation: {card_count (the cards the list shows), cards}. Refused
// as read_expanded_trade_card is; Closed is brought back afterwards for another tab.
nlohmann::ordered_json read_expanded_trade_cards(BrowserSession& browser, const std::string& tab, std::size_t first,
                                                 std::size_t count, double timeout = 1.5);

nlohmann::ordered_json wait_for_trade_finance_update(BrowserSession& browser,
                                                     const nlohmann::ordered_json& previous = nullptr,
                                                     double timeout = 2.0);

// The backend's TradeTabNavigationDiagnostics; refused as read_expanded_trade_card is.
nlohmann::ordered_json select_trade_divider_tab(BrowserSession& browser, const std::string& tab,
                                                double timeout = 10.0);

bool arm_closed_trade_popup_capture(BrowserSession& browser);
nlohmann::ordered_json read_captured_closed_trade_finance(BrowserSession& browser, bool clear = false);
nlohmann::ordered_json read_closed_trade_popup_finance(BrowserSession& browser, double timeout = 10.0,
                                                       double poll_interval = 0.1);
bool has_closed_trade_popup(BrowserSession& browser);

// A tab name counts as Closed when, trimmed and lower-cased, it is "closed".
bool is_closed_tab_name(const std::string& tab);

}  // namespace varnix
