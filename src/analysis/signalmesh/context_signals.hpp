// Candle patterns synthesised from closing prices and the candlestick, mean-reversion, Ichimoku,
// volatility, support/resistance and market-meter signals of the confluence profile. Directional
// scores lie in [-1, 1], positive favouring a "call"; the volatility score rates calm (+0.1) or
// agitation (-0.15) and carries no direction.
//
// Pure functions: no state, nothing rounded; any thread may call them. A missing record key, a
// non-numeric value or an empty price list raises ConfluenceValueError of the matching kind.
#pragma once

#include <optional>
#include <span>

#include <nlohmann/json.hpp>

#include "analysis/signalmesh/confluence_values.hpp"

namespace varnix {

// PriceCandle: a window's first and last price as open and close, its extremes, and the derived sizes.
struct PriceCandle {
    double open = 0.0;
    double close = 0.0;
    double high = 0.0;
    double low = 0.0;
    double body = 0.0;
    double range = 0.0;
    double upper_wick = 0.0;
    double lower_wick = 0.0;
    nlohmann::ordered_json to_json() const;
};

PriceCandle _candle(std::span<const double> prices);

// CandlePattern records (name, direction, strength) from the last six prices; empty below three.
nlohmann::ordered_json _patterns(std::span<const double> prices, double volatility);
bool _bullish_engulfing(const PriceCandle& previous, const PriceCandle& current);
bool _bearish_engulfing(const PriceCandle& previous, const PriceCandle& current);

// Strength-weighted mean direction of the patterns (null or empty: 0.0).
double _pattern_score(const nlohmann::ordered_json& patterns);

double _mean_reversion_score(std::optional<double> percent_b, std::optional<double> rsi,
                             const nlohmann::ordered_json& support, const nlohmann::ordered_json& resistance,
                             double latest, double volatility);

// Midpoints of the last 9 and 26 prices against the last price; 0.0 below nine prices.
double _ichimoku_score(std::span<const double> prices);

// From the deviation of the one-step changes (or the ATR when larger) relative to the last price;
// `volatility` does not enter the result.
double _volatility_score(double volatility, double atr, std::span<const double> prices);
// The same with the moves' spread of `prices` given.
double _volatility_score(double atr, std::span<const double> prices, const MoveSpread& spread);

double _support_resistance_score(double latest, const nlohmann::ordered_json& support,
                                 const nlohmann::ordered_json& resistance, double volatility);

// score × max(0.2, confidence) of a MarketMeterProfile record; 0.0 for anything but a record.
double _market_meter_score(const nlohmann::ordered_json& market_meter_profile);

}  // namespace varnix
