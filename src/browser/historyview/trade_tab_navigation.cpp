// Navigation to one divider tab of the Trades section, proven by the page: the Trades parent is
// clicked only when its section is closed, the tab only once it has appeared, and the result is
// accepted only when an in-page read reports the tab active. One budget for the whole call; each
// click at most once, so a caller that wants another attempt calls again.
#include <exception>

#include "browser/historyview/historyview.hpp"
#include "browser/historyview/historyview_internal.hpp"
#include "browser/pageclient/varnix_page.hpp"
#include "browser/sessionlink/element_routines.hpp"
#include "browser/sessionlink/page_bridge.hpp"
#include "foundation/record_fields.hpp"
#include "page/selectors.hpp"
#include "resources/page_scripts.hpp"

namespace varnix::historyview {
namespace historyview_detail {

// The text is assembled on the first call and kept for the life of the program, so the returned
// reference stays valid and later polls do not build it again.
const std::string& trade_history_navigation_state_script() {
    static const std::string program = page_script_with_selection("trade_history_navigation_state.js");
    return program;
}

const std::string& trade_divider_tab_active_script() {
    static const std::string program = page_script_with_selection("trade_divider_tab_active.js");
    return program;
}

namespace {

// Copied from the first navigation state into the diagnostics, in this order.
constexpr const char* COPIED_STATE_FIELDS[] = {
    "expected_parent_trade_container_exists", "parent_trade_section_active", "parent_navigation_trigger_exists",
    "requested_tab_candidate_exists",         "closed_tab_candidate_exists", "candidate_label",
    "candidate_id",                           "candidate_data_tab",
};

// Only a JSON true counts. A null, a number or the text "true" reads as false, so an incomplete
// state never passes for a confirmed one.
bool is_true(const Json& state, const char* key) { return field(state, key) == true; }

}  // namespace

Json trade_history_navigation_locators() {
    // The table never changes: looked up once.
    static const Json locators = selectors(
        {"navigation_list_item", "navigation_label", "navigation_link", "pending_active_tab", "trade_divider_tabs"});
    return locators;
}

// One read of the page, with no waiting. A result that is not an object becomes an empty one, so
// callers can ask for flags without checking the type.
Json _trade_history_navigation_state(cdp::Browser& browser, const std::string& tab_name) {
    Json state =
        run_page_program(browser, trade_history_navigation_state_script(),
                         {tab_name, trade_history_navigation_locators()});
    return state.is_object() ? state : Json::object();
}

// Starts the record in the state where nothing has been clicked or verified;
// select_trade_divider_tab then updates it as each step happens. The copied fields describe the
// page before any click, and later observations go under separate keys.
Json tab_selection_diagnostics(const std::string& name, const Json& first) {
    // Room for these keys and the ones a selection adds.
    Json diagnostics = object_with_room(24);
    diagnostics["requested_tab"] = name;
    diagnostics["locator_strategy"] = "exact_trades_parent_then_exact_divider_label";
    diagnostics["parent_navigation_click_attempted"] = false;
    diagnostics["tab_click_attempted"] = false;
    diagnostics["activation_verified"] = false;
    diagnostics["broker_page_clock"] = nullptr;
    diagnostics["broker_page_clock_zone"] = nullptr;
    diagnostics["broker_page_clock_diagnostics"] = nullptr;
    diagnostics["active_trade_tab_id_before"] = record_field(first, "active_trade_tab_id");
    for (const char* key : COPIED_STATE_FIELDS) diagnostics[key] = record_field(first, key);
    return diagnostics;
}

// For a tab that needed no click: both click flags stay false, and the tab id before and after
// come from the same read.
Json already_active_tab_diagnostics(const std::string& name, const Json& first) {
    Json diagnostics = tab_selection_diagnostics(name, first);
    diagnostics["activation_verified"] = true;
    diagnostics["active_trade_tab_id_after"] = record_field(first, "active_trade_tab_id");
    return diagnostics;
}

bool _trade_divider_tab_active(cdp::Browser& browser, const std::string& tab_name) {
    const Json result =
        run_page_program(browser, trade_divider_tab_active_script(), {tab_name, selectors({"trade_divider_tabs"})});
    return result == true;
}

// The state is read before the deadline is checked, so a timeout of zero still gives one look. On
// time-out the last state is returned although the predicate refused it, so the caller must test
// the flag again.
Json _wait_for_trade_history_state(cdp::Browser& browser, const std::string& tab_name, double timeout,
                                   const std::function<bool(const Json&)>& predicate) {
    const Deadline deadline(timeout);
    for (;;) {
        Json state = _trade_history_navigation_state(browser, tab_name);
        if (predicate(state) || deadline.passed()) return state;
        deadline.pause();
    }
}

// Returns the first match or throws a time-out that names the operation. Each lookup is a single
// look, and the pacing and the limit come from this loop. The tab is fetched once, before the
// loop.
cdp::Element _wait_for_locator(cdp::Browser& browser, const cdp::Locator& locator_value, double timeout,
                               const std::string& operation) {
    const Deadline deadline(timeout);
    const cdp::Tab tab = VarnixPage(browser)._tab();
    for (;;) {
        std::optional<cdp::Element> element;
        try {
            element = tab.find_first(locator_value, 0);
        } catch (...) {
            const auto failure = std::current_exception();
            // Only browser failures are reworded for the operation; anything else leaves with its
            // own type and message.
            if (!sessionlink_detail::is_browser_failure(failure)) throw;
            std::rethrow_exception(_translate(operation, failure));
        }
        if (!_is_none_element(element)) return *element;
        if (deadline.passed()) throw BrowserTimeoutError("Timed out trying to " + operation + ".");
        deadline.pause();
    }
}

TradeTabNavigationTimeoutError _navigation_timeout(const std::string& message, Json diagnostics) {
    return TradeTabNavigationTimeoutError(message, std::move(diagnostics));
}

}  // namespace historyview_detail

using namespace historyview_detail;

// Works in stages, each judged by a fresh state: open the Trades section if it is closed, wait for
// the tab to appear, click it, then wait until it reports active. The stages draw on one deadline:
// with a timeout of 10 seconds and 4 spent on opening the section, the later waits share the
// remaining 6.
Json select_trade_divider_tab(cdp::Browser& browser, const std::string& tab_name, double timeout) {
    // A name outside the fixed set is refused before the browser is touched.
    const std::optional<std::string> fixed = fixed_tab_name(tab_name);
    if (!fixed)
        throw BrowserAutomationError("Unable to switch to the " + normalized_name(tab_name) +
                                     " trades tab; only the Opened and Closed tabs can be selected.");
    const std::string& name = *fixed;
    const Deadline deadline(timeout);

    const Json first = _trade_history_navigation_state(browser, name);
    // The second, dedicated read runs only when the state did not already report the tab active.
    // Either one is enough to return without a click.
    if (is_true(first, "tab_active") || _trade_divider_tab_active(browser, name))
        return already_active_tab_diagnostics(name, first);
    Json diagnostics = tab_selection_diagnostics(name, first);
    Json current = first;

    // Moves the diagnostics into the error, so they are spent after one call. Use it only in a
    // throw, and record the last fields before it.
    const auto fail = [&](const std::string& message) {
        return _navigation_timeout(message, std::move(diagnostics));
    };

    // No waiting here: if the container or its trigger is absent from the first state, the call
    // fails at once.
    if (!is_true(current, "expected_parent_trade_container_exists") ||
        !is_true(current, "parent_navigation_trigger_exists"))
        throw fail("Unable to locate the Trades parent required for the " + name + " trades tab.");

    if (!is_true(current, "parent_trade_section_active")) {
        const std::string message = "Timed out trying to activate the Trades parent for the " + name + " trades tab.";
        // Checked before the click, so a spent budget does not change the page.
        if (deadline.left() <= 0) throw fail(message);
        VarnixPage(browser).click_when_ready("trades_navigation", deadline.left());
        diagnostics["parent_navigation_click_attempted"] = true;
        // The click alone proves nothing, so the section must report itself active. `current` now
        // replaces the first state for the decisions below.
        current = _wait_for_trade_history_state(browser, name, deadline.left(), [](const Json& state) {
            return is_true(state, "parent_trade_section_active");
        });
        diagnostics["parent_trade_section_active_after_navigation"] = field(current, "parent_trade_section_active");
        if (!is_true(current, "parent_trade_section_active")) {
            diagnostics["active_trade_tab_id_after"] = field(current, "active_trade_tab_id");
            throw fail(message);
        }
    }

    // Also reached when the section was open from the start but the tab had not been drawn yet.
    // The two keys recorded here are therefore present only when this wait was needed.
    if (!is_true(current, "requested_tab_candidate_exists")) {
        current = _wait_for_trade_history_state(browser, name, deadline.left(), [](const Json& state) {
            return is_true(state, "requested_tab_candidate_exists");
        });
        diagnostics["requested_tab_candidate_exists_after_parent_navigation"] =
            field(current, "requested_tab_candidate_exists");
        diagnostics["closed_tab_candidate_exists_after_parent_navigation"] =
            field(current, "closed_tab_candidate_exists");
    }
    if (!is_true(current, "requested_tab_candidate_exists")) {
        diagnostics["active_trade_tab_id_after"] = field(current, "active_trade_tab_id");
        throw fail("Timed out trying to locate the " + name + " trades tab after activating Trades.");
    }

    const std::string operation = "switch to the " + name + " trades tab";
    // The state script reports only that a candidate exists. The element to click is looked up
    // separately, and it can still take a moment or time out.
    const cdp::Element tab = _wait_for_locator(browser, trade_divider_tab_locator(name), deadline.left(), operation);
    _click(browser, tab, operation);
    // Set only once _click has returned. If the click throws, that error leaves as it is, without
    // these diagnostics.
    diagnostics["tab_click_attempted"] = true;

    current = _wait_for_trade_history_state(browser, name, deadline.left(),
                                            [](const Json& state) { return is_true(state, "tab_active"); });
    diagnostics["active_trade_tab_id_after"] = field(current, "active_trade_tab_id");
    // Success rests on the state read after the click. If it does not show the tab active, the
    // same record goes out inside the time-out error instead.
    diagnostics["activation_verified"] = is_true(current, "tab_active");
    if (diagnostics["activation_verified"] == true) return diagnostics;
    throw fail("Timed out waiting for the " + name + " trades tab to become active.");
}

}  // namespace varnix::historyview
