/*
 * Wraps page access for the session code: lookups, waits, text and attribute reads, clicks and
 * text replacement. Lookups turn absence into an empty result, while browser failures go through
 * guarded to _translate together with a phrase naming the operation. The waits repeat those
 * lookups through poll_until, and the panel functions combine them to pick out the trading
 * controls. Nothing is kept between calls: the current tab is fetched again for each search from
 * the page root and for each interaction.
 */
#include "browser/sessionlink/element_routines.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "browser/cdp/errors.hpp"
#include "browser/elementfind/locator.hpp"
#include "browser/sessionlink/page_bridge.hpp"
#include "browser/sessionlink/wait_loop.hpp"

namespace varnix {
namespace {

using sessionlink_detail::is_browser_failure;

// Runs f and returns its result unchanged. A failure that is_browser_failure recognises is
// rethrown as _translate shapes it for `operation`; others keep their type.
template <class F>
auto guarded(const std::string& operation, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (...) {
        const auto failure = std::current_exception();
        if (!is_browser_failure(failure)) throw;
        std::rethrow_exception(_translate(operation, failure));
    }
}

std::string trimmed(std::string_view text) {
    // Text made up of whitespace alone shrinks to "", because both loops test for emptiness before
    // they look at a character.
    const auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!text.empty() && is_space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && is_space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return std::string(text);
}

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

std::exception_ptr _translate(const std::string& operation, std::exception_ptr error) {
    return sessionlink_detail::browser_error(operation, std::move(error));
}

std::optional<cdp::Element> _find_one(cdp::Browser& browser, std::string_view name, const ElementContext& context,
                                      double timeout) {
    // The root is resolved outside the guard: its failures arrive as the tab lookup raises them.
    std::optional<cdp::Tab> tab;
    if (!context) tab = sessionlink_detail::current_tab(browser);
    // Built before the guard is entered, so an error over the name itself is not reported as a
    // failed browser lookup.
    const cdp::Locator where = locator(name);
    return guarded("find Varnix control: " + std::string(name), [&]() -> std::optional<cdp::Element> {
        try {
            // These handlers sit inside the guarded callable so that absence becomes nullopt
            // first; one level further out, the guard would see it before they did.
            return context ? context->find_first(where, timeout) : tab->find_first(where, timeout);
        } catch (const cdp::ElementNotFoundError&) {
            return std::nullopt;
        } catch (const cdp::WaitTimeoutError&) {
            return std::nullopt;
        }
    });
}

std::vector<cdp::Element> _find_many(cdp::Browser& browser, std::string_view name, const ElementContext& context,
                                     double timeout) {
    std::optional<cdp::Tab> tab;
    if (!context) tab = sessionlink_detail::current_tab(browser);
    const cdp::Locator where = locator(name);
    return guarded("find Varnix controls: " + std::string(name), [&]() -> std::vector<cdp::Element> {
        try {
            // As in _find_one, but absence is an empty vector, so callers test empty() and cannot
            // tell a timeout from a page without matches.
            return context ? context->find_all(where, timeout) : tab->find_all(where, timeout);
        } catch (const cdp::ElementNotFoundError&) {
            return {};
        } catch (const cdp::WaitTimeoutError&) {
            return {};
        }
    });
}

std::optional<cdp::Element> _wait_for_one(cdp::Browser& browser, std::string_view name, double timeout) {
    return _wait_for_one(browser, name, std::nullopt, timeout);
}

std::optional<cdp::Element> _wait_for_one(cdp::Browser& browser, std::string_view name,
                                          const ElementContext& context, double timeout) {
    // Each round is a complete _find_one call. Without a context it also fetches the current tab
    // again, so the wait is not tied to the tab it started with.
    return sessionlink_detail::poll_until(timeout, [&] { return _find_one(browser, name, context); },
                                          [](const std::optional<cdp::Element>& found) { return found.has_value(); });
}

std::vector<cdp::Element> _wait_for_many(cdp::Browser& browser, std::string_view name, double timeout) {
    return _wait_for_many(browser, name, std::nullopt, timeout);
}

std::vector<cdp::Element> _wait_for_many(cdp::Browser& browser, std::string_view name,
                                         const ElementContext& context, double timeout) {
    // Ends at the first round with at least one match. Elements the page adds later are not waited
    // for, so the list may be shorter than the finished page would give.
    return sessionlink_detail::poll_until(timeout, [&] { return _find_many(browser, name, context); },
                                          [](const std::vector<cdp::Element>& found) { return !found.empty(); });
}

std::string _element_text(const cdp::Element& element) {
    return trimmed(guarded("read a Varnix control", [&] { return element.text(); }));
}

std::string _control_text(std::string_view text) { return trimmed(text); }

std::string _element_attribute(const cdp::Element& element, const std::string& name) {
    // A missing attribute and an empty one both come out as "", so callers can search the text
    // without testing for presence.
    return guarded("read a Varnix control attribute", [&] { return element.attribute(name); }).value_or("");
}

TolkaInteraction _interaction(cdp::Browser& browser) {
    // Handing over _translate gives interactions the same translation function that the lookups
    // use.
    return TolkaInteraction(sessionlink_detail::current_tab(browser), _translate);
}

void _click(cdp::Browser& browser, const cdp::Element& element, const std::string& operation) {
    (void)_interaction(browser).click(element, operation);
}

void _replace_text(cdp::Browser& browser, const cdp::Element& element, std::string_view value,
                   const std::string& operation) {
    _interaction(browser).replace_text(element, value, operation);
}

void _click_panel_control(cdp::Browser& browser, const cdp::Element& block) {
    std::optional<cdp::Element> target;
    for (const char* name : {"trade_control_wrapper", "trade_control_buttons", "trade_control_plain_buttons"}) {
        target = _find_one(browser, name, block);
        if (target) break;
    }
    // The first of the three inner targets that exists is clicked, and the block itself is the
    // fallback, so a missing inner element does not prevent the click.
    _click(browser, target ? *target : block, "click a Varnix panel control");
}

std::optional<std::vector<cdp::Element>> _find_trade_control_blocks(cdp::Browser& browser) {
    std::vector<cdp::Element> blocks = _find_many(browser, "trade_control_block_legacy");
    // The general selector is tried only when the legacy one matches nothing; results of the two
    // are never mixed.
    if (blocks.empty()) blocks = _find_many(browser, "trade_control_block");
    if (blocks.empty()) return std::nullopt;

    // Blocks alone do not show that the panel is complete, so titles for both controls must be
    // present or the result is nullopt and a waiting caller polls again. Titles are read from the
    // whole page. "Time" with "Trade" passes, while "Time" with "Trade amount" does not, because
    // the second title must match as a whole.
    bool has_time = false;
    bool has_amount = false;
    for (const cdp::Element& title : _find_many(browser, "trade_control_title")) {
        const std::string text = lowered(_element_text(title));
        if (text.find("time") != std::string::npos) has_time = true;
        if (text == "amount" || text == "trade") has_amount = true;
    }
    if (!has_time || !has_amount) return std::nullopt;
    return blocks;
}

std::optional<std::vector<cdp::Element>> _wait_for_trade_control_blocks(cdp::Browser& browser, double timeout) {
    return sessionlink_detail::poll_until(
        timeout, [&] { return _find_trade_control_blocks(browser); },
        [](const std::optional<std::vector<cdp::Element>>& found) { return found.has_value(); });
}

std::optional<cdp::Element> _find_block_by_title(cdp::Browser& browser, const std::vector<cdp::Element>& blocks,
                                                 std::string_view title_fragment) {
    // Blocks are tried in list order and the first match wins; a block without a title is passed
    // over and does not end the search.
    for (const cdp::Element& block : blocks) {
        const auto title = _find_one(browser, "trade_control_title", block);
        if (!title) continue;
        // Only the page text is lowered, so title_fragment must already be in lower case. The
        // match is by fragment: "amount" also finds a block titled "Trade amount".
        if (lowered(_element_text(*title)).find(title_fragment) != std::string::npos) return block;
    }
    return std::nullopt;
}

}  // namespace varnix
