// The price list of a trace and the moving-average indicators computed from it. Prices are closes
// only, oldest first; NaN and infinities carried by the input stay and propagate.
//
// Pure functions: no state, nothing rounded; any thread may call them.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

namespace varnix {

// A PriceTrace's sample prices (its entry/exit prices only when no sample gave one), or the items
// of a bare list; anything else gives an empty list. Never raises.
std::vector<double> _extract_prices(const nlohmann::ordered_json& price_trace);

double _ema(std::span<const double> values, double period);
std::vector<double> _ema_series(std::span<const double> values, double period);

double _rsi(std::span<const double> prices, double period = 14);

struct MacdTriple {
    std::optional<double> line;
    std::optional<double> signal;
    std::optional<double> histogram;
    nlohmann::ordered_json to_json() const;
};
MacdTriple _macd(std::span<const double> prices, double fast = 12, double slow = 26, double signal = 9);

struct BollingerBands {
    double middle = 0.0;
    double upper = 0.0;
    double lower = 0.0;
    double percent_b = 0.5;
    nlohmann::ordered_json to_json() const;
};
// Needs at least one price; an empty list gives the all-zero bands with percent_b 0.5.
BollingerBands _bollinger(std::span<const double> prices, double period = 20, double std_mult = 2.0);

double _atr(std::span<const double> prices, double period = 14);

}  // namespace varnix
