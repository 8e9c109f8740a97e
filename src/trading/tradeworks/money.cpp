/*
 * Rounds amounts to cents and brings martingale action names to one spelling. The round_money
 * overloads share the limit kLargestRoundable but differ on refusal: the double form returns its
 * input, the text form returns nothing, and the JSON form turns that nothing back into the
 * original value.
 */
#include "trading/tradeworks/money.hpp"

#include <cctype>
#include <cmath>
#include <cstdint>

namespace varnix {
namespace {

// The cent places of MONEY_QUANT.
constexpr int kMoneyPlaces = 2;
// Quantizing to cents keeps 28 significant digits at most, so magnitudes from 1e26 cannot be rounded.
constexpr double kLargestRoundable = 1e26;

std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(" \t\n\r\f\v") - first + 1));
}

}  // namespace

double round_money(double value) {
    if (!std::isfinite(value) || std::fabs(value) >= kLargestRoundable) return value;
    return round_half_up(value, kMoneyPlaces);
}

std::optional<double> round_money(std::string_view text) {
    const std::optional<double> rounded = round_half_up(text, kMoneyPlaces);
    if (!rounded || !std::isfinite(*rounded) || std::fabs(*rounded) >= kLargestRoundable) return std::nullopt;
    return rounded;
}

// Integers and numeric text come back as floats: 5 gives 5.0 and the text "1.005" gives the number
// 1.01, while the text "1e26" stays text.
nlohmann::ordered_json round_money(const nlohmann::ordered_json& value) {
    switch (value.type()) {
        case nlohmann::ordered_json::value_t::number_float:
            return round_money(value.get<double>());
        case nlohmann::ordered_json::value_t::number_integer:
        case nlohmann::ordered_json::value_t::number_unsigned: {
            // An integer enters through its digits, not through a double.
            const std::optional<double> rounded = round_money(std::string_view(value.dump()));
            return rounded ? nlohmann::ordered_json(*rounded) : value;
        }
        case nlohmann::ordered_json::value_t::string: {
            // The explicit string_view selects the text overload; a plain std::string converts to
            // JSON just as well, which would make the call ambiguous.
            const std::optional<double> rounded = round_money(std::string_view(value.get_ref<const std::string&>()));
            return rounded ? nlohmann::ordered_json(*rounded) : value;
        }
        default:
            return value;
    }
}

std::string normalize_martingale_action(const std::optional<std::string>& action) {
    if (!action) return {};
    std::string text = trim(*action);
    std::string lower = text;
    // The cast matters where char is signed: std::tolower is undefined for negative values other
    // than EOF, and bytes beyond ASCII would be negative.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "stop") return "Stop";
    if (lower == "pause") return "Pause";
    if (lower == "reset") return "Reset";
    return text;
}

}  // namespace varnix
