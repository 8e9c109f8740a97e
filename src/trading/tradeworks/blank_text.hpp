// Page texts without their surrounding blanks (space, tab, line breaks, form feed, vertical tab).
#pragma once

#include <string>
#include <string_view>

namespace varnix::tradeworks {

inline std::string strip_blanks(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

}  // namespace varnix::tradeworks
