// Test-only: the component table of the page tests, with the real page client and selector
// validation on the test browser and empty session, trade-configuration and trade-history
// components that a test replaces with its own.
#pragma once

#include <memory>

#include "browser/pageclient/varnix_page.hpp"
#include "browser/selectorset/selectorset.hpp"
#include "page/page_components.hpp"

namespace varnix::test {

inline std::shared_ptr<PageClientComponent> real_client_component() {
    using Json = nlohmann::ordered_json;
    auto c = std::make_shared<PageClientComponent>();
    c->execute = [](BrowserSession& b, std::string_view script, const Json& argument) {
        return VarnixPage(b).execute(script, {cdp::CallArgument(argument)});
    };
    c->click_when_ready = [](BrowserSession& b, std::string_view name, double timeout) {
        VarnixPage(b).click_when_ready(name, timeout);
    };
    c->read_market_meter_text = [](BrowserSession& b) { return VarnixPage(b).read_market_meter_text(); };
    c->text = [](BrowserSession& b, std::string_view name, std::optional<double> timeout) {
        return VarnixPage(b).text(name, timeout);
    };
    c->click = [](BrowserSession& b, std::string_view name, bool javascript) {
        return VarnixPage(b).click(name, javascript);
    };
    c->replace_text = [](BrowserSession& b, std::string_view name, std::string_view value,
                         std::optional<double> timeout) { VarnixPage(b).replace_text(name, value, timeout); };
    c->wait_for = [](BrowserSession& b, std::string_view name, std::optional<double> timeout) {
        VarnixPage(b).wait_for(name, timeout);
    };
    c->current_url = [](BrowserSession& b) { return VarnixPage(b).current_url(); };
    c->navigate = [](BrowserSession& b, const std::string& url) { VarnixPage(b).navigate(url); };
    c->navigate_with_location = [](BrowserSession& b, const std::string& url) {
        VarnixPage(b).navigate_with_location(url);
    };
    c->refresh = [](BrowserSession& b) { VarnixPage(b).refresh(); };
    c->stop_loading = [](BrowserSession& b) { VarnixPage(b).stop_loading(); };
    c->is_ready = [](BrowserSession& b) { return VarnixPage(b).is_ready(); };
    c->set_page_load_timeout = [](BrowserSession& b, double timeout) { VarnixPage(b).set_page_load_timeout(timeout); };
    c->wait_for_trade_configuration_ready = [](BrowserSession& b, double timeout) {
        return VarnixPage(b).wait_for_trade_configuration_ready(timeout);
    };
    return c;
}

inline PageComponents real_components() {
    PageComponents components;
    components.client = real_client_component();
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
