// The one registry of the broker page's elements: selector name -> CSS or XPath text.
//
// Page code names elements, never literal locators; when the broker changes its page, only this
// table changes. The table is neutral: it holds the texts and says of each whether it is CSS or
// XPath, whether it needs a value ({label}) before use and whether it applies inside another
// element. Immutable after static initialisation, so every function is safe from any thread.
//
// A name that is not in the table is a programming error: every lookup throws std::out_of_range
// naming the key, deliberately outside the error family so no page-error handler swallows it.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace varnix {

struct SelectorRow {
    std::string_view name;
    std::string_view text;
};

inline constexpr std::size_t SELECTOR_COUNT = 72;

// The table, in its fixed order.
extern const std::array<SelectorRow, SELECTOR_COUNT> SELECTORS;

// The selector text of one name.
std::string selector(std::string_view name);

// "xpath" when the text begins with "(", "/" or "./", else "css".
std::string selector_kind(std::string_view name);

// The text holds a placeholder ("{") that must be filled before any lookup.
bool is_parameterized_selector(std::string_view name);

// The text begins with "./": an XPath applied inside a found element, never to the document.
bool is_context_relative_selector(std::string_view name);

// name -> text for each given name, in the order given; a repeated name yields one entry.
nlohmann::ordered_json selectors(std::initializer_list<std::string_view> names);
nlohmann::ordered_json selectors(const std::vector<std::string>& names);

// "Varnix layout changed or did not load expected element: <name> (<text>)" and, for a
// non-empty detail, ". <detail>".
std::string describe_missing_selector(std::string_view name,
                                      std::optional<std::string_view> detail = std::nullopt);

// `text` as an XPath 1.0 string literal: 'text', or "text" when it holds an apostrophe, or a
// concat() of both forms when it holds both quote characters. The only way a value enters XPath.
std::string xpath_string_literal(std::string_view text);

// The row's text with every {label} replaced by the label, ASCII-lower-cased (the XPath side
// lower-cases only A-Z) and written as an XPath string literal: "opened" gives 'opened'.
// Throws std::invalid_argument for a row that is not parameterized.
std::string fill_label_placeholder(std::string_view name, std::string_view label);

}  // namespace varnix
