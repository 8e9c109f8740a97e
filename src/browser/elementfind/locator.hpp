// Locator translation: the only place where a selector name becomes the lookup the browser core
// performs. The locator is the CDP layer's own (cdp::Locator): the language travels with the
// table's text, unchanged (no trimming, escaping or placeholder filling).
// Pure functions over the immutable selector table; safe from any thread.
#pragma once

#include <string_view>

#include "browser/cdp/tab.hpp"

namespace varnix {

// The locator of one name, in the language of its row. Parameterized and context-relative rows
// are not refused: the raw text comes back and guarding against that is the caller's part.
// Throws std::out_of_range for a name that is not in the table.
cdp::Locator locator(std::string_view name);

// The row must be applied inside a found element (context-relative).
bool requires_element_context(std::string_view name);

// The row holds an unfilled {label} placeholder.
bool requires_formatting(std::string_view name);

// The XPath locator of a parameterized row with {label} filled by the label as an XPath string
// literal in lower case (fill_label_placeholder of the selector table): the one way the session
// and trade-history backends build these lookups.
cdp::Locator label_locator(std::string_view name, std::string_view label);

}  // namespace varnix
