/*
 * Reads the panel's modes and presses the controls that bring the Opened tab and the asset choice
 * to their default. The reads double as the poll conditions of the waits, so a wait sees a control
 * that the page has rebuilt. Activating the tab goes look, click, look again; the asset chore is a
 * chain of clicks that ends early where a control is absent.
 */
#include "browser/sessionlink/panel_chores.hpp"

#include <string>

#include "browser/cdp/errors.hpp"
#include "browser/elementfind/locator.hpp"
#include "browser/sessionlink/control_readiness.hpp"
#include "browser/sessionlink/element_routines.hpp"
#include "browser/sessionlink/page_bridge.hpp"
#include "browser/sessionlink/wait_loop.hpp"
#include "foundation/app_errors.hpp"
#include "page/selectors.hpp"
#include "resources/page_scripts.hpp"

namespace varnix {

PercentageModeReading _percentage_mode_is_active(cdp::Browser& browser) {
    auto button = _find_one(browser, "fast_trading_button", std::nullopt, 1.0);
    if (!button) return {};
    // innerHTML is a property, not a DOM attribute, so it is read in the page.
    const bool active = _element_property(*button, "innerHTML").find('%') != std::string::npos;
    return {std::move(button), active};
}

bool _wait_for_percentage_mode_disabled(cdp::Browser& browser, double timeout) {
    // poll_until hands back the last reading, so the negation gives false when the mode is still
    // on at the deadline. A missing button reads as inactive and therefore ends the wait with
    // true.
    return !sessionlink_detail::poll_until(
                timeout, [&] { return _percentage_mode_is_active(browser).active; }, [](bool active) { return !active; });
}

bool _wait_for_opened_tab_active(cdp::Browser& browser, double timeout) {
    static const std::string program =
        "function () {\n" + page_script_with_selection("opened_tab_active.js") + "\n}";
    const std::string tabs = selector("trade_divider_tabs");
    return sessionlink_detail::poll_until(
        timeout,
        [&] {
            const auto value = sessionlink_detail::execute(browser, program,
                                                           {cdp::CallArgument("opened"), cdp::CallArgument(tabs)});
            return value.is_boolean() && value.get<bool>();
        },
        [](bool active) { return active; });
}

void _activate_opened_tab(cdp::Browser& browser) {
    // A zero limit still makes one look; a tab that is active already is not clicked.
    if (_wait_for_opened_tab_active(browser, 0)) return;
    const cdp::Locator where = label_locator("trade_divider_tab_xpath", "opened");
    const cdp::Tab tab = sessionlink_detail::current_tab(browser);
    std::optional<cdp::Element> opened;
    try {
        // The lookup's two ways of reporting absence leave the handle empty and end in the locate
        // message below; other browser failures are translated.
        opened = tab.find_first(where, 10.0);
    } catch (const cdp::ElementNotFoundError&) {
        opened.reset();
    } catch (const cdp::WaitTimeoutError&) {
        opened.reset();
    } catch (...) {
        const auto failure = std::current_exception();
        if (!sessionlink_detail::is_browser_failure(failure)) throw;
        std::rethrow_exception(_translate("find the Opened tab", failure));
    }
    if (!opened) throw BrowserAutomationError("Unable to locate Opened tab.");
    _click(browser, *opened, "activate the Opened tab");
    if (!_wait_for_opened_tab_active(browser, 5.0)) throw BrowserAutomationError("Unable to activate the Opened tab.");
}

void _normalize_asset_panel(cdp::Browser& browser) {
    const auto pair = _find_one(browser, "active_pair", std::nullopt, 1.0);
    if (!pair) return;
    _click(browser, *pair, "open the Varnix asset panel");
    for (const char* name : {"currency_asset_tab", "asset_list_item"}) {
        const auto item = _wait_for_one(browser, name, 1.0);
        if (!item) return;  // the panel stays open
        _click(browser, *item, std::string("click Varnix control: ") + name);
    }
    // Reached after both clicks have been made; an absent control returns before the Escape.
    _interaction(browser).press_keys(cdp::Key::Escape, "close the Varnix asset panel");
}

}  // namespace varnix
