#include "trading/tradeworks/panel_actions.hpp"

#include <cstddef>
#include <exception>
#include <string>
#include <vector>

#include "browser/pageclient/varnix_page.hpp"
#include "foundation/app_errors.hpp"
#include "trading/tradeworks/runtime_notice.hpp"

namespace varnix {
namespace {

constexpr double kTitleWait = 5.0;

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

}  // namespace varnix
