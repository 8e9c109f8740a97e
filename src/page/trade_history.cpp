/*
 * These functions put the view-locking rules around the trade-history component. Operations that
 * change the visible tab first take the browser's view access, and another tab is refused while
 * this thread is validating Closed. Card reads release that access when the component returns,
 * then select Closed again if the tab, the options and the current ownership call for it.
 * Operations that only read finance data or the popup go straight to the component.
 */
#include "page/trade_history.hpp"

#include <algorithm>
#include <cctype>

#include "foundation/app_errors.hpp"
#include "foundation/values.hpp"
#include "page/page_components.hpp"
#include "page/page_errors.hpp"
#include "page/view_ownership.hpp"

namespace varnix {
namespace {

using Json = nlohmann::ordered_json;

// Entered before a navigating operation; refuses another tab inside this thread's Closed validation.
class NavigatingAccess {
public:
    // The access is requested as non-sampling, so this blocks until the view lock is free. If the
    // body throws, access_ is already constructed and its destructor still releases the lock.
    NavigatingAccess(BrowserSession& browser, bool allow_closed) : access_(browser, false, allow_closed) {
        if (!access_.allowed())
            throw BrowserAutomationError(CLOSED_VALIDATION_OWNS_VIEW);
    }

private:
    TradeViewAccess access_;
};

double restore_timeout(double card_timeout) { return std::min(1.5, std::max(0.1, card_timeout)); }

// A Closed tab is already the resting view, and a running Closed validation manages the view
// itself, so neither case triggers a restoration.
bool should_restore(BrowserSession& browser, const std::string& tab, const TradeCardReadOptions& options) {
    return options.restore_closed_trades && !is_closed_tab_name(tab) && !closed_view_owned(browser);
}

// The text of `key` unless it is missing, null or empty.
std::optional<std::string> given_text(const Json& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end() || it->is_null())
        return std::nullopt;
    // A value that is not a string is returned as its JSON text, so the number 5 gives "5".
    std::string text = it->is_string() ? it->get<std::string>() : it->dump();
    if (text.empty())
        return std::nullopt;
    return text;
}

}  // namespace

// A blank name returns false before the substring is taken. " Closed\n" is trimmed to "Closed",
// lower-cased and matches. The lambda takes unsigned char because std::tolower is undefined for
// negative char values.
bool is_closed_tab_name(const std::string& tab) {
    const auto begin = tab.find_first_not_of(" \t\n\r\f\v");
    if (begin == std::string::npos)
        return false;
    const auto end = tab.find_last_not_of(" \t\n\r\f\v");
    std::string name = tab.substr(begin, end - begin + 1);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name == "closed";
}

Json read_current_trade_finance(BrowserSession& browser, double timeout) {
    return trade_history_component().read_current_trade_finance(browser, timeout);
}

Json latest_trade_history_row(BrowserSession& browser, double timeout, bool restore_opened_tab) {
    NavigatingAccess access(browser, true);
    // This is evaluated while the view lock is held. Only the lock holder changes the validation
    // depth, so a nonzero depth here means this thread's own validation, and switching to Opened
    // would pull the view away from it.
    const bool restore = restore_opened_tab && !closed_view_owned(browser);
    return trade_history_component().latest_trade_history_row(browser, timeout, restore);
}

Json ensure_closed_trades_view(BrowserSession& browser, double timeout) {
    Json result;
    try {
        // The allowed() result needs no check: a blocking access with allow_closed set is granted
        // even inside a Closed validation. Exceptions outside the two caught types still reach the
        // caller.
        TradeViewAccess access(browser, false, true);
        result = trade_history_component().select_trade_divider_tab(browser, "closed", timeout);
    } catch (const BrowserAutomationError& error) {
        return {{"requested_tab", "closed"}, {"activation_verified", false},
                {"error_type", page_detail::failure_type_name(error)}, {"error_message", error.what()}};
    } catch (const BrowserSessionError& error) {
        return {{"requested_tab", "closed"}, {"activation_verified", false},
                {"error_type", page_detail::failure_type_name(error)}, {"error_message", error.what()}};
    }
    if (result.is_object())
        return result;
    // A component result that is not an object is reduced to its truth value, so callers can read
    // activation_verified from a record in each case.
    return {{"requested_tab", "closed"}, {"activation_verified", truthy(result)}};
}

Json read_expanded_trade_card(BrowserSession& browser, const std::string& tab, double timeout,
                              const TradeCardReadOptions& options) {
    Json card;
    {
        NavigatingAccess access(browser, is_closed_tab_name(tab));
        card = trade_history_component().read_expanded_trade_card(browser, tab, timeout);
    }
    if (card.is_object() && should_restore(browser, tab, options)) {
        const auto restored = ensure_closed_trades_view(browser, restore_timeout(timeout));
        // A record without activation_verified is read as null here, not as an error.
        card["closed_trades_restored"] = truthy(restored.value("activation_verified", Json()));
    }
    return card;
}

Json read_expanded_trade_card_with_diagnostics(BrowserSession& browser, const std::string& tab, double timeout,
                                               const TradeCardReadOptions& options) {
    Json result;
    {
        NavigatingAccess access(browser, is_closed_tab_name(tab));
        result = trade_history_component().read_expanded_trade_card_with_diagnostics(browser, tab, timeout);
    }
    if (!result.is_object() || !should_restore(browser, tab, options))
        return result;
    // Indexing creates a null entry when acquisition is missing, and the check below turns that,
    // or another non-object value, into an empty object that can take the new keys.
    auto& acquisition = result["acquisition"];
    if (!acquisition.is_object())
        acquisition = Json::object();
    const auto restored = ensure_closed_trades_view(browser, restore_timeout(timeout));
    const bool verified = truthy(restored.value("activation_verified", Json()));
    acquisition["closed_trades_restored"] = verified;
    if (!verified) {
        // The fallbacks apply when the tab selection returned a record without error fields
        // although Closed was not verified, so a failed restoration carries both a type and a
        // message.
        acquisition["closed_trades_restore_error_type"] =
            given_text(restored, "error_type").value_or("BrowserAutomationError");
        acquisition["closed_trades_restore_error_message"] =
            given_text(restored, "error_message").value_or("Closed Trades did not become active after card inspection.");
    }
    return result;
}

Json read_expanded_trade_cards(BrowserSession& browser, const std::string& tab, std::size_t first,
                               std::size_t count, double timeout) {
    Json cards;
    {
        NavigatingAccess access(browser, is_closed_tab_name(tab));
        cards = trade_history_component().read_expanded_trade_cards(browser, tab, first, count, timeout);
    }
    // The empty options keep restore_closed_trades at its default of true. The outcome is
    // discarded, so unlike the single-card reads this result does not show whether Closed came
    // back.
    if (should_restore(browser, tab, {}))
        (void)ensure_closed_trades_view(browser, restore_timeout(timeout));
    return cards;
}

Json wait_for_trade_finance_update(BrowserSession& browser, const Json& previous, double timeout) {
    return trade_history_component().wait_for_trade_finance_update(browser, previous, timeout);
}

// The selected tab stays active afterwards; no restoration follows, since changing the tab is the
// purpose of the call.
Json select_trade_divider_tab(BrowserSession& browser, const std::string& tab, double timeout) {
    NavigatingAccess access(browser, is_closed_tab_name(tab));
    return trade_history_component().select_trade_divider_tab(browser, tab, timeout);
}

bool arm_closed_trade_popup_capture(BrowserSession& browser) {
    return trade_history_component().arm_closed_trade_popup_capture(browser);
}

Json read_captured_closed_trade_finance(BrowserSession& browser, bool clear) {
    return trade_history_component().read_captured_closed_trade_finance(browser, clear);
}

Json read_closed_trade_popup_finance(BrowserSession& browser, double timeout, double poll_interval) {
    return trade_history_component().read_closed_trade_popup_finance(browser, timeout, poll_interval);
}

bool has_closed_trade_popup(BrowserSession& browser) {
    return trade_history_component().has_closed_trade_popup(browser);
}

}  // namespace varnix
