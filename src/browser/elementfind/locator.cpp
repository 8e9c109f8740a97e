#include "browser/elementfind/locator.hpp"

#include "page/selectors.hpp"

namespace varnix {

std::string_view locator_kind_name(LocatorKind kind) { return kind == LocatorKind::xpath ? "xpath" : "css"; }

Locator locator(std::string_view name) {
    std::string text = selector(name);
    const LocatorKind kind = selector_kind(name) == "xpath" ? LocatorKind::xpath : LocatorKind::css;
    return Locator{kind, std::move(text)};
}

bool requires_element_context(std::string_view name) { return is_context_relative_selector(name); }

bool requires_formatting(std::string_view name) { return is_parameterized_selector(name); }

Locator label_locator(std::string_view name, std::string_view label) {
    return Locator{LocatorKind::xpath, fill_label_placeholder(name, label)};
}

}  // namespace varnix
