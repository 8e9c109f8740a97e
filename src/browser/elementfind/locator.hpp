// Locator translation: the only place where a selector name becomes the lookup the browser core
// performs. The locator carries its language with the table's text, unchanged (no trimming,
// escaping or placeholder filling), so the lookup applies it as CSS or as XPath accordingly.
// Pure functions over the immutable selector table; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace varnix {

enum class LocatorKind { css, xpath };

struct Locator {
    LocatorKind kind = LocatorKind::css;
    std::string text;

    bool is_xpath() const { return kind == LocatorKind::xpath; }
    bool operator==(const Locator&) const = default;
};

// "css" or "xpath".
std::string_view locator_kind_name(LocatorKind kind);

// The locator of one name, in the language of its row. Parameterized and context-relative rows
// are not refused: the raw text comes back and guarding against that is the caller's part.
// Throws std::out_of_range for a name that is not in the table.
Locator locator(std::string_view name);

// The row must be applied inside a found element (context-relative).
bool requires_element_context(std::string_view name);

// The row holds an unfilled {label} placeholder.
bool requires_formatting(std::string_view name);

// The XPath locator of a parameterized row with {label} filled by the label as an XPath string
// literal in lower case (fill_label_placeholder of the selector table).
Locator label_locator(std::string_view name, std::string_view label);

}  // namespace varnix
