#pragma once

// The page backends a trade session reaches outside the program's own start-up: the page client,
// the selector checks (the availability probe's groups, the order controls' readiness), the trade panel, the trade history, the removal of the program's own popups and the Amount control's read and reset. For the tests
// and benches that drive sessions on one browser; the program registers its full set in app/.

#include <memory>

#include "browser/historyview/historyview.hpp"
#include "browser/pageclient/page_client_component.hpp"
#include "browser/selectorset/selectorset.hpp"
#include "browser/sessionlink/sessionlink.hpp"
#include "browser/tradeform/tradeform.hpp"
#include "page/page_components.hpp"
#include "page/trade_configuration.hpp"

namespace varnix {

inline void register_trading_page_components() {
    PageComponents components;
    components.client = make_page_client_component();
    auto selectors = std::make_shared<SelectorComponent>();
    selectors->require_elements = [](BrowserSession& b, const std::vector<std::string>& names) {
        return require_elements(b, names);
    };
    components.selectors = selectors;
    components.trade_configuration =
        std::make_shared<TradeConfigurationComponent>(tradeform::make_trade_configuration_component());
    components.trade_history = historyview::make_trade_history_component();
    auto session = std::make_shared<SessionComponent>();
    session->remove_varnix_popups = [](BrowserSession& b) { return sessionlink::remove_varnix_popups(&b); };
    session->read_amount_control_state = [](BrowserSession& b) { return sessionlink::read_amount_control_state(b); };
    session->reset_amount_control = [](BrowserSession& b) { sessionlink::reset_amount_control(b); };
    components.session = session;
    register_page_components(components);
}

}  // namespace varnix
