/*
 * Binds the page operations to functions that work on whichever browser session the caller passes
 * in. Each call wraps that session in a VarnixPage, forwards the arguments and hands back the
 * result, and exceptions pass through untouched. The functions capture nothing, so the component
 * owns no session and the caller must keep the session alive during a call. Optional timeouts are
 * forwarded as they are, because VarnixPage uses the absence of one to choose between its errors.
 */
#include "browser/pageclient/page_client_component.hpp"

#include "browser/pageclient/varnix_page.hpp"

namespace varnix {

namespace {
using Json = nlohmann::ordered_json;
}  // namespace

std::shared_ptr<PageClientComponent> make_page_client_component() {
    // A new page client per call: it keeps nothing of the browser between calls.
    auto c = std::make_shared<PageClientComponent>();
    // The Json value is wrapped as a single call argument, so an array is passed as one argument
    // and not spread over several.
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
    // The optional result is passed on unchanged: VarnixPage::click leaves it empty when it
    // pressed the control directly.
    c->click = [](BrowserSession& b, std::string_view name, bool javascript) {
        return VarnixPage(b).click(name, javascript);
    };
    c->click_on_page = [](BrowserSession& b, std::string_view name, const PageAddressTest& accept_page) {
        return VarnixPage(b).click_on_page(name, accept_page);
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

}  // namespace varnix
