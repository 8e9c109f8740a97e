// The component table of the page facade: each component is an interface that a backend unit
// implements, registered by the composition root at start-up. The facade holds only these
// interfaces, so it never depends on a particular backend; the program refuses to start unless
// every component is present.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "page/browser_session.hpp"

namespace varnix {

// The page client (named-selector reads, scripts and clicks on the browser's current tab).
struct PageClientComponent {
    // Runs `script` as a function body with `argument` as arguments[0]; returns its plain value.
    std::function<nlohmann::ordered_json(BrowserSession&, std::string_view script,
                                         const nlohmann::ordered_json& argument)>
        execute;
    std::function<void(BrowserSession&, std::string_view name, double timeout)> click_when_ready;
    std::function<std::optional<std::string>(BrowserSession&)> read_market_meter_text;
};

// Selector validation against the live page.
struct SelectorComponent {
    std::function<bool(BrowserSession&, const std::vector<std::string>& names)> require_elements;
};

// The session backend's operations the facade forwards.
struct SessionComponent {
    std::function<nlohmann::ordered_json(BrowserSession&)> initialize_default_state;
    std::function<bool(BrowserSession&)> is_login_page;
    std::function<nlohmann::ordered_json(BrowserSession&)> remove_varnix_popups;
};

// Trade-configuration backend; arguments and results pass through unchanged.
struct TradeConfigurationComponent {
    std::function<double(BrowserSession&, double timeout)> current_percent_decimal;
    std::function<nlohmann::ordered_json(BrowserSession&, double timeout)> read_trade_configuration_state;
};

// Trade-history backend; arguments and results pass through unchanged.
struct TradeHistoryComponent {
    std::function<nlohmann::ordered_json(BrowserSession&, const std::string& tab, double timeout)>
        select_trade_divider_tab;
    std::function<nlohmann::ordered_json(BrowserSession&, double timeout, bool restore_opened_tab)>
        latest_trade_history_row;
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
