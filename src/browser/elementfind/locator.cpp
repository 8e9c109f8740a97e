/*
 * Turns selector names into browser lookups by asking the selector table for text and kind on each
 * call, keeping no state and letting the table's errors through.
 */
#include "browser/elementfind/locator.hpp"

#include "page/selectors.hpp"

namespace varnix {

cdp::Locator locator(std::string_view name) {
    std::string text = selector(name);
    // Any kind other than "xpath" becomes CSS.
    return selector_kind(name) == "xpath" ? cdp::Locator::xpath(std::move(text)) : cdp::Locator::css(std::move(text));
}

bool requires_element_context(std::string_view name) { return is_context_relative_selector(name); }

bool requires_formatting(std::string_view name) { return is_parameterized_selector(name); }

cdp::Locator label_locator(std::string_view name, std::string_view label) {
    return cdp::Locator::xpath(fill_label_placeholder(name, label));
}

}  // namespace varnix
