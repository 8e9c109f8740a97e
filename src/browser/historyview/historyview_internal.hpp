// The trade-history backend's private routines, shared by its parts and its tests. Element
// handles never leave the backend.
#pragma once

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/cdp/browser.hpp"
#include "browser/cdp/tab.hpp"
#include "browser/historyview/historyview.hpp"
#include "foundation/prescribed_pause.hpp"

namespace varnix::historyview::historyview_detail {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

inline constexpr double POLL_SECONDS = 0.05;

// One deadline per wait: the start plus the larger of 0 and the time limit.
class Deadline {
public:
    explicit Deadline(double timeout)
        : at_(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(std::max(0.0, timeout)))) {}

    // The larger of 0 and the time to the deadline, in seconds.
    double left() const {
        return std::max(0.0, std::chrono::duration<double>(at_ - Clock::now()).count());
    }
    bool passed() const { return Clock::now() >= at_; }
    // The smaller of `pause` and the time left: the read's poll, a pause its rules prescribe.
    void pause(double pause = POLL_SECONDS) const {
        prescribed_pause(std::min(std::max(0.0, pause), left()));
    }

private:
    Clock::time_point at_;
};

// Trimmed, ASCII lower-cased: the requested tab name and the normalised page texts.
std::string normalized_name(std::string_view text);
std::string lowered(std::string text);

// "opened" or "closed" for those names in any case with blanks around; nullopt for any other.
std::optional<std::string> fixed_tab_name(std::string_view tab_name);

// The XPath of one divider tab; only the two fixed tab names reach the template.
cdp::Locator trade_divider_tab_locator(std::string_view tab);
// The XPath (relative to a popup) of its "payout" or "profit" label; no other label is looked up.
cdp::Locator closed_trade_popup_label_locator(std::string_view label);

// The field of a record, null when it is not a record or lacks the field.
Json field(const Json& record, const std::string& key);

// The class name of an error of the family, as records keep it ("BrowserTimeoutError", ...).
std::string error_class_name(std::exception_ptr error);
std::string error_message(std::exception_ptr error);

// Runs a page program (a function body) through a new page client; its failures arrive
// translated into the family.
Json run_page_program(cdp::Browser& browser, std::string_view script, const std::vector<cdp::CallArgument>& arguments);

// ---- navigation ----
// The two programs, with the shared element lookups they call.
const std::string& trade_history_navigation_state_script();
const std::string& trade_divider_tab_active_script();

// The selector texts the navigation-state program reads.
Json trade_history_navigation_locators();
Json _trade_history_navigation_state(cdp::Browser& browser, const std::string& tab_name);
// The diagnostics of a tab selection as its first look at the navigation state leaves them, and
// those of a selection that found the tab active in that look (nothing clicked).
Json tab_selection_diagnostics(const std::string& name, const Json& first);
Json already_active_tab_diagnostics(const std::string& name, const Json& first);
bool _trade_divider_tab_active(cdp::Browser& browser, const std::string& tab_name);
Json _wait_for_trade_history_state(cdp::Browser& browser, const std::string& tab_name, double timeout,
                                   const std::function<bool(const Json&)>& predicate);
cdp::Element _wait_for_locator(cdp::Browser& browser, const cdp::Locator& locator_value, double timeout,
                               const std::string& operation);
TradeTabNavigationTimeoutError _navigation_timeout(const std::string& message, Json diagnostics);

// ---- finance row ----
extern const std::string_view TRADE_ROW_IDENTITY_SCRIPT;

Json _finance_from_row(cdp::Browser& browser, const cdp::Element& row);

// ---- trade card ----
extern const std::string_view READ_EXPANDED_TRADE_CARD_SCRIPT;
// How long a card may take to show its details after a header click before it is clicked again.
inline constexpr double CARD_CLICK_GRACE_SECONDS = 1.0;

// ---- Trade Closed popup ----
extern const std::string_view TRADE_CLOSED_POPUP_CAPTURE_SCRIPT;
extern const std::string_view READ_CAPTURED_TRADE_CLOSED_FINANCE_SCRIPT;

std::optional<cdp::Element> _latest_trade_closed_popup(cdp::Browser& browser);
Json _popup_finance(cdp::Browser& browser, const cdp::Element& popup);

}  // namespace varnix::historyview::historyview_detail
