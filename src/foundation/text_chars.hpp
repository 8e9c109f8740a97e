// Character classes of the texts the readers of numbers, money, addresses and page texts take apart:
// ASCII digits, and white space around values as Python knows it (str.isspace, str.strip on ASCII:
// blank, \t to \r, \x1c to \x1f) and as C does (isspace in the C locale: blank, \t to \r).
// Stateless.
#pragma once

#include <string_view>

namespace varnix {

inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

inline bool is_python_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }

// `text` without Python white space at either end.
inline std::string_view python_strip(std::string_view text) {
    while (!text.empty() && is_python_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_python_space(text.back())) text.remove_suffix(1);
    return text;
}

inline bool is_c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// `text` without C white space at either end.
inline std::string_view c_strip(std::string_view text) {
    while (!text.empty() && is_c_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_c_space(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace varnix
