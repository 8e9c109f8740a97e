/*
 * Gathers the backend operations behind the page facade into one table and registers it. Two local
 * helpers wrap free functions in lambdas, the remaining components come from their own modules'
 * factories, and building the table registers nothing by itself. Registration stores the table
 * first and checks it second, so a gap shows at start-up and not at the first page operation.
 */
#include "app/page_wiring.hpp"

#include <memory>

#include "browser/historyview/historyview.hpp"
#include "browser/pageclient/page_client_component.hpp"
#include "browser/selectorset/selectorset.hpp"
#include "browser/sessionlink/sessionlink.hpp"
#include "browser/tradeform/tradeform.hpp"

namespace varnix {
namespace {

std::shared_ptr<const SelectorComponent> selector_validation_component() {
    auto c = std::make_shared<SelectorComponent>();
    // Inside the lambda the bare name finds the free function, not the member being assigned, so
    // the call does not recurse.
    c->require_elements = [](BrowserSession& b, const std::vector<std::string>& names) {
        return require_elements(b, names);
    };
    return c;
}

std::shared_ptr<const SessionComponent> session_backend_component() {
    auto c = std::make_shared<SessionComponent>();
    c->initialize_default_state = [](BrowserSession& b) { sessionlink::initialize_default_state(b); };
    c->is_login_page = [](BrowserSession& b) { return sessionlink::is_login_page(b); };
    // Unlike its neighbours this backend takes a pointer; it comes from a reference, so it is
    // never null.
    c->remove_varnix_popups = [](BrowserSession& b) { return sessionlink::remove_varnix_popups(&b); };
    c->read_amount_control_state = [](BrowserSession& b) { return sessionlink::read_amount_control_state(b); };
    c->reset_amount_control = [](BrowserSession& b) { sessionlink::reset_amount_control(b); };
    return c;
}

}  // namespace

PageComponents varnix_page_components() {
    PageComponents components;
    components.client = make_page_client_component();
    components.selectors = selector_validation_component();
    components.session = session_backend_component();
    components.trade_configuration = std::make_shared<const TradeConfigurationComponent>(tradeform::make_trade_configuration_component());
    components.trade_history = historyview::make_trade_history_component();
    return components;
}

void register_varnix_page_components() {
    register_page_components(varnix_page_components());
    require_page_components();
}

}  // namespace varnix
