// The trade-history backend: reaches the Opened and Closed divider tabs of the Trades section and
// reads what the trade history shows (the finance row of the newest trade, the latest Closed row,
// the first trade card, the Trade Closed popup). It is the page facade's `trade_history`
// component; nothing else calls it.
//
// Records are string-keyed JSON records in the key order their callers journal. No state between
// calls, no locks: every operation runs on the caller's thread and blocks it for at most its time
// limit plus the page operations in progress at the deadline. Times are seconds on the monotonic
// clock; a negative time limit counts as 0 and every wait reads the page at least once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "browser/cdp/browser.hpp"
#include "foundation/app_errors.hpp"
#include "page/page_components.hpp"

namespace varnix::historyview {

// The navigation timeout: an ordinary BrowserTimeoutError for every handler that also carries the
// TradeTabNavigationDiagnostics record the failed call built.
class TradeTabNavigationTimeoutError : public BrowserTimeoutError {
public:
    TradeTabNavigationTimeoutError(const std::string& message, nlohmann::ordered_json diagnostics)
        : BrowserTimeoutError(message), trade_tab_navigation_diagnostics(std::move(diagnostics)) {}

    nlohmann::ordered_json trade_tab_navigation_diagnostics;
};

// Makes the divider tab "opened" or "closed" (any case, blanks around) active and proves it; gives
// the TradeTabNavigationDiagnostics record with activation_verified true. Each click is made at
// most once per call. Any other tab name is refused with BrowserAutomationError before the page is
// touched.
nlohmann::ordered_json select_trade_divider_tab(cdp::Browser& browser, const std::string& tab_name,
                                                double timeout = 10);

// TradeDetails {stake, payout, profit}: the display texts of the first three columns of the
// newest trade's row in the list on show. BrowserTimeoutError when no row shows in time,
// ElementNotFoundError for a row of fewer than 3 columns.
nlohmann::ordered_json read_current_trade_finance(cdp::Browser& browser, double timeout = 10.0);

// Selects Closed, then gives TradeHistoryRowSnapshot {trade_details, attributes, row_text}; with
// `restore_opened_tab` selects Opened again afterwards, whatever happened (its failures dropped).
nlohmann::ordered_json latest_trade_history_row(cdp::Browser& browser, double timeout = 1.5,
                                                bool restore_opened_tab = false);

// The first finance row that differs from `previous_trade_details` (null or {} takes the first
// row read), or null when none shows in time. A row with the same three texts counts as new when
// its identity (identifying attributes, number of trade cards) changes during the wait. Only a
// lost session, or an error outside BrowserAutomationError, ends it with an error.
nlohmann::ordered_json wait_for_trade_finance_update(cdp::Browser& browser,
                                                     const nlohmann::ordered_json& previous_trade_details = nullptr,
                                                     double timeout = 2);

// Selects the tab, expands its first card (one header click per call, another only after a grace
// period with the card still collapsed) and gives TradeCardEvidence with "tab" first. Raises on
// every failure.
nlohmann::ordered_json read_expanded_trade_card(cdp::Browser& browser, const std::string& tab_name,
                                                double timeout = 1.5);
// The same read as TradeCardReadResult {card (or null), acquisition}; raises only for errors
// outside the family.
nlohmann::ordered_json read_expanded_trade_card_with_diagnostics(cdp::Browser& browser, const std::string& tab_name,
                                                                 double timeout = 1.5);

// Selects the tab and reads its cards from place `first` (0 the newest) on, at most `count` of
// them, each expanded as the first card is, in one evaluation: {card_count (the cards the list
// shows), cards (TradeCardEvidence with "tab" first, in list order; a card whose details did not
// show within a click's grace has `expanded` false)}. Raises on every failure.
nlohmann::ordered_json read_expanded_trade_cards(cdp::Browser& browser, const std::string& tab_name,
                                                 std::size_t first, std::size_t count, double timeout = 1.5);

// Trade Closed popup. All best effort: a browser failure gives false or null amounts.
bool arm_closed_trade_popup_capture(cdp::Browser& browser);
// ClosedTradePopupFinance {payout, profit} of the last captured popup; `clear` empties the
// capture and stops it until the next arming.
nlohmann::ordered_json read_captured_closed_trade_finance(cdp::Browser& browser, bool clear = false);
// Polls the latest Trade Closed popup until its payout reads (at least one look, whatever the
// time limit); gives the last amounts read, or both null.
nlohmann::ordered_json read_closed_trade_popup_finance(cdp::Browser& browser, double timeout = 10,
                                                       double poll_interval = 0.1);
bool has_closed_trade_popup(cdp::Browser& browser);

// The amount in a money text such as "-$5.00", "−$5.00", "($5.00)", "+$1,234.56" or "0,50 €"
// (read_money_text); nullopt when it holds no number or its sign cannot be told.
std::optional<double> _parse_money(std::optional<std::string_view> text);

// The facade's trade_history component, every operation forwarding to the ones above.
std::shared_ptr<const TradeHistoryComponent> make_trade_history_component();

}  // namespace varnix::historyview
