// VarnixPage: the named-selector page client. Code above the browser boundary reads, waits for,
// scripts and clicks the trading page through it by selector name; public operations hand back
// plain values only (text, lists, booleans, numbers, JSON), and every failure of the CDP layer
// leaves translated into the error family by `_browser_error`, the one translation rule of the
// browser core (the interaction, selector validation and the session backend use it too).
//
// An adapter is a single reference to the browser session object (the browser, which hands out
// its current tab, or one tab) and is built per call: no cached tab or element, no lock, no
// thread; operations block the caller for at most their time limit. Operations whose names begin
// with an underscore hand layer objects to the browser core and the backends only.
#pragma once

#include <nlohmann/json.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "browser/cdp/browser.hpp"
#include "browser/cdp/tab.hpp"
#include "browser/pageinput/tolka_interaction.hpp"
#include "page/page_components.hpp"

namespace varnix {

// Scripts of the readiness test and the market meter read (bodies of functions; see the .js files).
extern const std::string_view PAGE_READY_SCRIPT;
extern const std::string_view READ_MARKET_METER_SCRIPT;

// True when the caught failure means the browser session is gone: the layer's connect or
// page-disconnected failure, any OS (system_error) failure, or a message naming a lost connection.
bool is_browser_connection_error(const std::exception& error);
bool is_browser_connection_error(std::exception_ptr error);

// The layer's lookup gives nullopt when nothing matched.
bool _is_none_element(const std::optional<cdp::Element>& value);

// The plain value of a script or condition result; raises BrowserAutomationError for a browser
// object or a non-text key anywhere in it.
nlohmann::ordered_json _plain_script_value(const cdp::ScriptResult& value);
nlohmann::ordered_json _plain_script_value(cdp::ScriptResult&& value);  // the value moved out

class VarnixPage {
public:
    explicit VarnixPage(cdp::Browser& browser) : browser(&browser) {}
    explicit VarnixPage(cdp::Tab tab) : browser(std::move(tab)) {}

    cdp::Tab _tab() const;
    cdp::Element _element(std::string_view name, std::optional<double> timeout = std::nullopt,
                          bool waiting = false) const;
    std::vector<cdp::Element> _elements(std::string_view name, std::optional<double> timeout = std::nullopt,
                                        bool waiting = false) const;

    // A null timeout is one immediate look (a miss is ElementNotFoundError, or an empty list);
    // any given limit, 0 included, is a wait (a miss is BrowserTimeoutError).
    std::string text(std::string_view name, std::optional<double> timeout = std::nullopt) const;
    std::vector<std::string> texts(std::string_view name, std::optional<double> timeout = std::nullopt) const;
    std::optional<std::string> attribute(std::string_view name, const std::string& attribute_name,
                                         std::optional<double> timeout = std::nullopt) const;
    void replace_text(std::string_view name, std::string_view value,
                      std::optional<double> timeout = std::nullopt) const;
    void wait_for(std::string_view name, std::optional<double> timeout = 10.0) const;

    // Polls `condition` (at least once, at most every 0.05 s) until its result is truthy and
    // returns it as a plain value. The condition may give JSON or a cdp::ScriptResult.
    template <class Condition>
    nlohmann::ordered_json wait_until(Condition&& condition, double timeout = 10.0) const {
        return wait_until_result(
            [&]() -> cdp::ScriptResult {
                if constexpr (std::is_same_v<std::decay_t<std::invoke_result_t<Condition&>>, cdp::ScriptResult>) {
                    return condition();
                } else {
                    return cdp::ScriptResult{cdp::ScriptResult::Kind::plain,
                                             nlohmann::ordered_json(condition()), {}};
                }
            },
            timeout);
    }

    // Runs `script` as the body of a function whose arguments are `arguments` (arguments[0] ...);
    // values reach the page only as JSON arguments.
    nlohmann::ordered_json execute(std::string_view script,
                                   const std::vector<cdp::CallArgument>& arguments = {}) const;

    // The interaction's click result: false when the click was not made, else nullopt. call_button
    // and put_button get no pointer fallback; `javascript` allows the script click last.
    std::optional<bool> click(std::string_view name, bool javascript = false) const;
    // click() made only when `accept_page` accepts the address of the document the control is in,
    // read in the click's own check; a refused page is tested before a missing control and
    // nothing is pressed on it.
    PagePress click_on_page(std::string_view name, const PageAddressTest& accept_page) const;
    // `index` counts from 0; negative counts from the end (-1 is the last match).
    void click_at(std::string_view name, long long index) const;
    void click_when_ready(std::string_view name, double timeout = 10.0) const;

    TolkaInteraction _interaction() const;
    // A native click once its one-call check has answered: pressed when ready, else the
    // interaction's own road.
    std::optional<bool> _click_checked(const cdp::Tab& tab, std::string_view name, const cdp::ReadyCheck& check,
                                       bool javascript) const;

    // Navigation, readiness and the market meter.
    std::string current_url() const;
    // Raises BrowserTimeoutError when the layer reports the page did not load.
    void navigate(const std::string& url) const;
    // Starts the navigation inside the page and returns without waiting for the new document.
    void navigate_with_location(const std::string& url) const;
    void refresh() const;
    void set_page_load_timeout(double timeout) const;
    // False while loading, without a body, on a gateway failure page, and on any family error.
    bool is_ready() const;
    // A failed stop is swallowed; failing to reach the tab is not.
    void stop_loading() const;
    bool wait_for_trade_configuration_ready(double timeout = 1.0) const;
    std::optional<std::string> read_market_meter_text() const;

    nlohmann::ordered_json selector_arguments(const std::vector<std::string>& names) const;

    // The family error for a caught failure during `operation` (a phrase completing "Unable to "),
    // with the failure as its cause; returned, not raised.
    static std::exception_ptr _browser_error(const std::string& operation, std::exception_ptr error);

    // Either the browser (asked for its current tab each time) or one tab; never closed here.
    std::variant<cdp::Browser*, cdp::Tab> browser;

private:
    nlohmann::ordered_json wait_until_result(const std::function<cdp::ScriptResult()>& condition,
                                             double timeout) const;
};

// The adapter itself, or a new adapter for the browser session object on every call.
inline VarnixPage& page(VarnixPage& adapter) { return adapter; }
inline VarnixPage page(cdp::Browser& browser) { return VarnixPage(browser); }
inline VarnixPage page(cdp::Tab tab) { return VarnixPage(std::move(tab)); }

}  // namespace varnix
