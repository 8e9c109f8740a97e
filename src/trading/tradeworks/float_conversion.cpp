#include "trading/tradeworks/float_conversion.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

namespace varnix {
namespace {

constexpr std::string_view kBlanks = " \t\n\r\f\v";

double parse_float_text(const std::string& text) {
    std::string_view view(text);
    const auto first = view.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) {
        throw std::invalid_argument("could not convert empty text to float");
    }
    view = view.substr(first, view.find_last_not_of(kBlanks) - first + 1);
    // from_chars takes no leading '+', which the usual float reading allows once.
    std::string_view digits = view;
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
            throw std::invalid_argument("could not convert text to float: '" + text + "'");
        }
    }
    double value = 0.0;
    const auto* end = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(digits.data(), end, value);
    // Out of range still means a number: huge magnitudes read as infinity, tiny ones as zero.
    if (ec == std::errc::result_out_of_range && ptr == end) {
        const bool negative = !digits.empty() && digits.front() == '-';
        const auto e = digits.find_first_of("eE");
        const bool tiny = e != std::string_view::npos && digits.substr(e + 1).starts_with('-');
        if (tiny) return negative ? -0.0 : 0.0;
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (ec != std::errc() || ptr != end || digits.find('(') != std::string_view::npos) {
        throw std::invalid_argument("could not convert text to float: '" + text + "'");
    }
    return value;
}

}  // namespace

double _as_float(const nlohmann::ordered_json& value) {
    switch (value.type()) {
        case nlohmann::ordered_json::value_t::number_float:
            return value.get<double>();
        case nlohmann::ordered_json::value_t::number_integer:
            return static_cast<double>(value.get<std::int64_t>());
        case nlohmann::ordered_json::value_t::number_unsigned:
            return static_cast<double>(value.get<std::uint64_t>());
        case nlohmann::ordered_json::value_t::boolean:
            return value.get<bool>() ? 1.0 : 0.0;
        case nlohmann::ordered_json::value_t::string:
            return parse_float_text(value.get_ref<const std::string&>());
        default:
            throw std::invalid_argument(std::string("float() argument must be a string or a number, not ") +
                                        value.type_name());
    }
}

}  // namespace varnix
