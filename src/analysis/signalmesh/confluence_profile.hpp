// The confluence analysis: one price trace, an optional MarketMeterProfile and the recent
// confluence history become one TechnicalConfluenceProfile (full form, or the early "no_data" form
// for too few prices or a timed trace that is not statistically usable).
//
// Pure functions: no state, nothing cached, arguments never changed; any thread may call them. The
// analysis catches nothing: a value that cannot be converted raises ConfluenceValueError.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

namespace varnix {

inline constexpr double CONFLUENCE_MIN_EDGE = 0.18;
inline constexpr double CONFLUENCE_MIN_CONFIDENCE = 0.22;
inline constexpr double CONFLUENCE_ENTRY_MIN_EDGE = 0.24;
inline constexpr double DEFAULT_MANUAL_CONFIDENCE_THRESHOLD = 0.6;
inline constexpr std::int64_t CONFLUENCE_MIN_INDEPENDENT_CATEGORIES = 3;
inline constexpr double CONFLUENCE_FALLBACK_MIN_CONFIDENCE = 0.2;
inline constexpr std::int64_t CONFLUENCE_MIN_ENTRY_SAMPLES = 6;

nlohmann::ordered_json analyze_technical_confluence(const nlohmann::ordered_json& price_trace,
                                                    const nlohmann::ordered_json& market_meter_profile = nullptr,
                                                    const nlohmann::ordered_json& history = nullptr);
// The same for a trace already read: its prices (as _extract_prices reads them) and its
// "timing_reliable" and "statistically_usable" (false and true for a trace that is no record).
nlohmann::ordered_json analyze_technical_confluence_prices(const std::vector<double>& prices, bool timing_reliable,
                                                           bool statistically_usable,
                                                           const nlohmann::ordered_json& market_meter_profile = nullptr,
                                                           const nlohmann::ordered_json& history = nullptr);

// The nine weighted directional signals summed in table order, unclamped.
double _weighted_score(const nlohmann::ordered_json& signals);

// "call" above 0, "put" below, null otherwise; no edge.
nlohmann::ordered_json _direction(double score);

// supporting_categories, opposing_categories and their name lists for "call" or "put" (both 0 and
// empty lists for anything else).
nlohmann::ordered_json _directional_signal_summary(const nlohmann::ordered_json& signals,
                                                   const nlohmann::ordered_json& direction);

// The signal as seen from `direction`: unchanged for "call", negated for anything else.
double _signal_value(const nlohmann::ordered_json& value, const nlohmann::ordered_json& direction);

}  // namespace varnix
