#include "page/pending_trades.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "foundation/values.hpp"
#include "page/page_components.hpp"
#include "page/selectors.hpp"
#include "page/view_ownership.hpp"
#include "resources/page_scripts.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr const char* BY_PRICE_TAB_ID = "pending-trades_by-price-tab";

bool flag(const Json& record, const char* key) { return record.value(key, Json()) == true; }

}  // namespace

Json open_pending_trades_by_asset_price(BrowserSession& browser, double timeout, double poll_interval) {
    TradeViewAccess access(browser, /*sampling=*/true, /*allow_closed=*/false);
    if (!access.allowed()) {
        // Only a Closed validation is reported as one; a merely busy view says so.
        const auto reason = sampling_view_access_block_reason(browser);
        return {{"activeTabId", nullptr},
                {"view_owned_by_closed_validation", reason == CLOSED_VALIDATION_VIEW_OWNED},
                {"view_access_block_reason", reason}};
    }
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(std::max(0.0, timeout)));
    auto time_left = [&] { return std::max(0.0, std::chrono::duration<double>(deadline - Clock::now()).count()); };
    const auto argument =
        selectors({"navigation_list_item", "navigation_label", "pending_by_price_tab", "pending_active_tab"});
    Json last = {{"pendingFound", false}, {"byPriceTabFound", false}, {"activeTabId", nullptr}};
    bool pending_clicked = false;
    bool by_price_clicked = false;
    while (true) {
        try {
            Json state = client_component().execute(browser, page_script("pending_asset_price_state.js"), argument);
            if (!state.is_object())
                state = {{"pendingFound", false}, {"byPriceTabFound", truthy(state)}, {"activeTabId", nullptr}};
            last = std::move(state);
        } catch (...) {
            return last;
        }
        if (!flag(last, "pendingActive"))
            last["activeTabId"] = nullptr;
        if (last["activeTabId"] == BY_PRICE_TAB_ID)
            return last;
        try {
            const auto& client = client_component();
            if (flag(last, "pendingFound") && !flag(last, "pendingActive") && !pending_clicked) {
                pending_clicked = true;
                client.click_when_ready(browser, "pending_trades_navigation", std::min(1.0, time_left()));
            } else if (flag(last, "pendingActive") && flag(last, "byPriceTabFound") && !flag(last, "byPriceTabActive") &&
                       !by_price_clicked) {
                by_price_clicked = true;
                client.click_when_ready(browser, "pending_by_price_tab", std::min(1.0, time_left()));
            }
        } catch (...) {
            return last;
        }
        const double left = time_left();
        if (left <= 0)
            return last;
        std::this_thread::sleep_for(std::chrono::duration<double>(std::min(std::max(0.01, poll_interval), left)));
    }
}

bool restore_trades_section(BrowserSession& browser) {
    TradeViewAccess access(browser, /*sampling=*/true, /*allow_closed=*/false);
    if (!access.allowed())
        return false;
    try {
        const auto state = client_component().execute(browser, page_script("restore_trades_section.js"),
                                                       selectors({"navigation_list_item", "navigation_label",
                                                                  "navigation_link"}));
        if (!state.is_object())
            return truthy(state);
        if (flag(state, "tradesFound") && !flag(state, "tradesActive"))
            client_component().click_when_ready(browser, "trades_navigation", 1.0);
        return flag(state, "tradesFound");
    } catch (...) {
        return false;
    }
}

}  // namespace varnix
