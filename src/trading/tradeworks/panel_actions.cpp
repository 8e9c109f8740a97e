/*
 * Brings the trade panel into the modes the trade cycle needs by looking first and clicking only
 * when the display calls for it. The mode actions open a page client on the browser, read titles
 * or button markup and click at most once, without checking afterwards that the click took effect.
 * For them a control that is missing is a normal outcome and ends quietly. The tab and stake
 * actions leave the work to the page facade and turn its failures into runtime errors that carry
 * the original exception as their cause.
 */
#include "trading/tradeworks/panel_actions.hpp"

#include <cstddef>
#include <exception>
#include <optional>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "browser/pageclient/varnix_page.hpp"
#include "foundation/app_errors.hpp"
#include "page/selectors.hpp"
#include "page/trade_history.hpp"
#include "page/trades.hpp"
#include "resources/page_scripts.hpp"
#include "trading/tradeworks/page_waits.hpp"
#include "trading/tradeworks/runtime_notice.hpp"

namespace varnix {
namespace {

constexpr double kTitleWait = 5.0;
constexpr double kFastTradingWait = 1.0;
constexpr double kPollPause = 0.05;
using tradeworks::kDividerTabTimeout;

// The button's inner markup, polled until it is found or the wait is over (one look always runs).
std::optional<std::string> fast_trading_markup(const VarnixPage& client) {
    using Clock = std::chrono::steady_clock;
    // The steady clock keeps the wait at its length even if the system time is changed meanwhile.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(kFastTradingWait));
    const std::string locator = selector("fast_trading_button");
    for (;;) {
        const auto markup = client.execute(page_script("inner_markup.js"), {cdp::CallArgument(locator)});
        // Empty markup is still a string and counts as found; the caller then sees no "%" in it
        // and does not click.
        if (markup.is_string()) return markup.get<std::string>();
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return std::nullopt;
        // The last pause is cut to the time left: with 0.02 s to go it sleeps 0.02 s, not 0.05 s,
        // and then looks one final time before giving up.
        std::this_thread::sleep_for(std::min<Clock::duration>(
            left, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kPollPause))));
    }
}

// `position` indexes both the titles and the wrappers, so the two lists must stand in the same
// order on the page.
void set_panel_mode(cdp::Browser& driver, std::size_t position, const char* expected_title, const char* message) {
    try {
        const VarnixPage client = page(driver);
        const std::vector<std::string> titles = client.texts("trade_control_title", kTitleWait);
        // Too few blocks on show is a missing control, not something to click past.
        if (titles.size() <= position) return;
        if (titles[position] == expected_title) return;
        client.click_at("trade_control_wrapper", static_cast<long long>(position));
    } catch (const ElementNotFoundError&) {
        return;
    } catch (const BrowserTimeoutError&) {
        return;
    } catch (const BrowserAutomationError&) {
        // Handlers are tried from top to bottom, so the two quiet ones must stay above this one.
        // The current exception travels along as the cause.
        throw _notified_runtime_error(message, "user_interaction", std::current_exception());
    }
}

}  // namespace

void set_time_state(cdp::Browser& driver) {
    set_panel_mode(driver, 0, "Time", "Time control was blocked or not reachable.");
}

void set_amount_state(cdp::Browser& driver) {
    set_panel_mode(driver, 1, "Amount", "Amount control was blocked or not reachable.");
}

void set_percentage_state(cdp::Browser& driver) {
    try {
        const VarnixPage client = page(driver);
        const std::optional<std::string> markup = fast_trading_markup(client);
        // No button within the wait and a button without "%" end the same way.
        if (!markup || markup->find('%') == std::string::npos) return;
        (void)client.click("fast_trading_button");
    } catch (const ElementNotFoundError&) {
        return;
    } catch (const BrowserTimeoutError&) {
        return;
    }
}

void _set_trade_divider_tab_with_error(cdp::Browser& driver, const std::string& tab_name, void* parent) {
    std::string name;
    const auto first = tab_name.find_first_not_of(" \t\n\r\f\v");
    // " Closed " becomes "closed"; a blank name stays empty and is still passed on to the facade.
    if (first != std::string::npos) name = tab_name.substr(first, tab_name.find_last_not_of(" \t\n\r\f\v") - first + 1);
    // The cast matters because std::tolower is undefined for negative char values.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    try {
        (void)select_trade_divider_tab(driver, name, kDividerTabTimeout);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        // Stays empty when the thrown object is not a std::exception, so the console text then
        // ends after the colon.
        std::string text;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            text = e.what();
        } catch (...) {
        }
        std::string label = name;
        // "closed" becomes "Closed" for the dialog only; the guard keeps an empty name from being
        // indexed.
        if (!label.empty()) label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
        throw _notified_runtime_error("Unable to switch to the " + label + " tab.", "varnix_layout", error, parent,
                                      std::string(TRADEWORKS_MODULE_NAME) + " set_" + name + "_tab(): " + text);
    }
}

void set_closed_tab(cdp::Browser& driver, void* parent) { _set_trade_divider_tab_with_error(driver, "closed", parent); }

void set_opened_tab(cdp::Browser& driver, void* parent) { _set_trade_divider_tab_with_error(driver, "opened", parent); }

namespace tradeworks {

void set_default_amount(cdp::Browser& driver) {
    try {
        // The qualification is required: unqualified, the name would find this function itself and
        // recurse.
        varnix::set_default_amount(driver);
    } catch (const ElementNotFoundError&) {
        throw _notified_runtime_error(describe_missing_selector("amount_input"), "trade_configuration",
                                      std::current_exception());
    }
}

}  // namespace tradeworks
}  // namespace varnix
