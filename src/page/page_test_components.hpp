// Test-only: the component table of the page tests, with the real page client and selector
// validation on the test browser and empty session, trade-configuration and trade-history
// components that a test replaces with its own.
#pragma once

#include <memory>

#include "browser/pageclient/page_client_component.hpp"
#include "browser/selectorset/selectorset.hpp"
#include "page/page_components.hpp"

namespace varnix::test {

inline PageComponents real_components() {
    PageComponents components;
    components.client = make_page_client_component();
    auto selectors = std::make_shared<SelectorComponent>();
    selectors->require_elements = [](BrowserSession& b, const std::vector<std::string>& names) {
        return require_elements(b, names);
    };
    components.selectors = selectors;
    components.session = std::make_shared<SessionComponent>();
    components.trade_configuration = std::make_shared<TradeConfigurationComponent>();
    components.trade_history = std::make_shared<TradeHistoryComponent>();
    return components;
}

}  // namespace varnix::test
