// The component table of the page facade: each component is an interface that a backend unit
// implements, registered by the composition root at start-up. The facade holds only these
// interfaces, so it never depends on a particular backend; the program refuses to start unless
// every component is present.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "page/browser_session.hpp"

namespace varnix {

// Tells whether a page address is one a press may land on.
using PageAddressTest = std::function<bool(std::string_view url)>;

// A press made only on an accepted page: page_accepted false means the page was refused and
// nothing was pressed; result is then the click's (false when the click was not made, else
// nullopt).
struct PagePress {
    bool page_accepted = false;
    std::optional<bool> result;
    // The page's address read right after the press, and whether it passed the same test: a page
    // whose own script moves it on the press's first event takes the order to that address.
    std::optional<std::string> page_url_after;
    std::optional<bool> page_accepted_after;
};

// The page client (named-selector reads, scripts and clicks on the browser's current tab). Each
// call works on the browser's current tab and keeps nothing between calls; failures arrive as
// errors of the family, already translated.
struct PageClientComponent {
    // Runs `script` as a function body with `argument` as arguments[0]; returns its plain value.
    std::function<nlohmann::ordered_json(BrowserSession&, std::string_view script,
                                         const nlohmann::ordered_json& argument)>
        execute;
    std::function<void(BrowserSession&, std::string_view name, double timeout)> click_when_ready;
    std::function<std::optional<std::string>(BrowserSession&)> read_market_meter_text;

    // Display text of the first match; a null timeout is one look (ElementNotFoundError), a given
    // one a wait (BrowserTimeoutError).
    std::function<std::string(BrowserSession&, std::string_view name, std::optional<double> timeout)> text;
    // False when the click was not made, else nullopt; `javascript` allows the script click last.
    std::function<std::optional<bool>(BrowserSession&, std::string_view name, bool javascript)> click;
    // The click (no script click) with the page's address tested in the click's own check.
    std::function<PagePress(BrowserSession&, std::string_view name, const PageAddressTest& accept_page)> click_on_page;
    std::function<void(BrowserSession&, std::string_view name, std::string_view value,
                       std::optional<double> timeout)>
        replace_text;
    std::function<void(BrowserSession&, std::string_view name, std::optional<double> timeout)> wait_for;

    std::function<std::string(BrowserSession&)> current_url;
    std::function<void(BrowserSession&, const std::string& url)> navigate;
    std::function<void(BrowserSession&, const std::string& url)> navigate_with_location;
    std::function<void(BrowserSession&)> refresh;
    std::function<void(BrowserSession&)> stop_loading;
    std::function<bool(BrowserSession&)> is_ready;
    std::function<void(BrowserSession&, double timeout)> set_page_load_timeout;
    std::function<bool(BrowserSession&, double timeout)> wait_for_trade_configuration_ready;
};

// Selector validation against the live page.
struct SelectorComponent {
    std::function<bool(BrowserSession&, const std::vector<std::string>& names)> require_elements;
};

// The session backend's operations the facade forwards.
struct SessionComponent {
    std::function<void(BrowserSession&)> initialize_default_state;
    std::function<bool(BrowserSession&)> is_login_page;
    // Number of overlay nodes removed.
    std::function<int(BrowserSession&)> remove_varnix_popups;
    // {found, dollar_mode, amount_control}: the Amount control as the panel shows it.
    std::function<nlohmann::ordered_json(BrowserSession&)> read_amount_control_state;
    // The default state's reset of the Amount control to dollars; raises when it cannot.
    std::function<void(BrowserSession&)> reset_amount_control;
};

// The named options of the asset search by payout.
struct AssetMatchOptions {
    bool look_for_lower = false;
    bool minimum_percent = false;
    std::optional<std::set<std::string>> excluded_labels;
    int max_scrolls = 30;
};

// Trade-configuration backend; arguments and results pass through unchanged. Every timeout is in
// seconds (the facade's default is 20). Records are string-keyed JSON records.
struct TradeConfigurationComponent {
    // Payout of the active pair as a fraction (a display of +92% gives 0.92).
    std::function<double(BrowserSession&, double timeout)> current_percent_decimal;
    // The trade-configuration record: asset, pair, payout_percentage, trade_percent, expiry,
    // trade_time_text, source.
    std::function<nlohmann::ordered_json(BrowserSession&, double timeout)> read_trade_configuration_state;
    std::function<void(BrowserSession&, std::optional<double> target_percent, double timeout, bool warn)>
        select_top_pair;
    // The selected pair's label, or nullopt when none qualifies.
    std::function<std::optional<std::string>(BrowserSession&, double target_percent,
                                             const AssetMatchOptions& options, double timeout)>
        select_first_matching_asset_by_percent;
    std::function<std::set<std::string>(BrowserSession&, double timeout)> available_timeframe_labels;
    // The label clicked, or nullopt when no visible option is accepted.
    std::function<std::optional<std::string>(BrowserSession&, const std::set<std::string>& accepted_labels,
                                             double timeout)>
        select_timeframe_label;
    std::function<std::string(BrowserSession&, double timeout)> current_trade_time_text;
    // Hours, minutes, seconds; returns the parts that were set.
    std::function<std::vector<int>(BrowserSession&, const std::vector<int>& target_parts,
                                   const std::set<std::string>& accepted_standard_labels, double timeout)>
        set_manual_time_parts;
};

// Trade-history backend; arguments and results pass through unchanged. Records are string-keyed
// JSON records (TradeDetails is {stake, payout, profit} as display texts); tab names are "opened"
// or "closed" in any case.
struct TradeHistoryComponent {
    // The TradeTabNavigationDiagnostics record.
    std::function<nlohmann::ordered_json(BrowserSession&, const std::string& tab, double timeout)>
        select_trade_divider_tab;
    // {attributes, trade_details, row_text}.
    std::function<nlohmann::ordered_json(BrowserSession&, double timeout, bool restore_opened_tab)>
        latest_trade_history_row;
    std::function<nlohmann::ordered_json(BrowserSession&, double timeout)> read_current_trade_finance;
    // The TradeCardEvidence record.
    std::function<nlohmann::ordered_json(BrowserSession&, const std::string& tab, double timeout)>
        read_expanded_trade_card;
    // {card (TradeCardEvidence or null), acquisition (TradeCardAcquisition)}.
    std::function<nlohmann::ordered_json(BrowserSession&, const std::string& tab, double timeout)>
        read_expanded_trade_card_with_diagnostics;
    // {card_count, cards}: the tab's cards from place `first`, at most `count`.
    std::function<nlohmann::ordered_json(BrowserSession&, const std::string& tab, std::size_t first,
                                         std::size_t count, double timeout)>
        read_expanded_trade_cards;
    // `previous` is TradeDetails or null; the changed TradeDetails, or null at the time limit.
    std::function<nlohmann::ordered_json(BrowserSession&, const nlohmann::ordered_json& previous, double timeout)>
        wait_for_trade_finance_update;
    std::function<bool(BrowserSession&)> arm_closed_trade_popup_capture;
    // {payout, profit}, numbers or null.
    std::function<nlohmann::ordered_json(BrowserSession&, bool clear)> read_captured_closed_trade_finance;
    std::function<nlohmann::ordered_json(BrowserSession&, double timeout, double poll_interval)>
        read_closed_trade_popup_finance;
    std::function<bool(BrowserSession&)> has_closed_trade_popup;
};

struct PageComponents {
    std::shared_ptr<const PageClientComponent> client;
    std::shared_ptr<const SelectorComponent> selectors;
    std::shared_ptr<const SessionComponent> session;
    std::shared_ptr<const TradeConfigurationComponent> trade_configuration;
    std::shared_ptr<const TradeHistoryComponent> trade_history;
};

// The five component names, in table order.
inline constexpr std::string_view PAGE_COMPONENT_NAMES[] = {"client", "selectors", "session",
                                                            "trade_configuration", "trade_history"};

// Replaces the table; called by the composition root before any worker thread starts.
void register_page_components(PageComponents components);

// Raises BrowserAutomationError for the first missing component; start-up calls it.
void require_page_components();

// Raises BrowserAutomationError "The Varnix browser integration does not provide the
// '<component>' component." for a name that is not a row (such as "lifecycle") or a row that was
// never registered; otherwise returns normally.
void varnix_page_backend(std::string_view component);

// The registered component; raises as varnix_page_backend does when it is missing.
const PageClientComponent& client_component();
const SelectorComponent& selector_component();
const SessionComponent& session_component();
const TradeConfigurationComponent& trade_configuration_component();
const TradeHistoryComponent& trade_history_component();

}  // namespace varnix
