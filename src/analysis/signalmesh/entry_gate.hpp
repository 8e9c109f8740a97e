// The Confluence style's decisions over a profile: whether to enter now (and the ConfluenceEntryGate
// record the cycle engine reads), and which direction follows a settled trade.
//
// Pure functions: no state, arguments never changed; any thread may call them. A profile that is
// not a record gives false, the refusal gate or the previous direction; a profile value that cannot
// be read as a number raises ConfluenceValueError of the invalid-value kind.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "analysis/signalmesh/confluence_profile.hpp"

namespace varnix {

// A fraction, or a percentage when above 1, as a fraction in [0, 1]; unreadable values give 0.6.
double _normalize_confidence_threshold(const nlohmann::ordered_json& value);

bool should_enter_trade(const nlohmann::ordered_json& profile,
                        const nlohmann::ordered_json& confidence_threshold = DEFAULT_MANUAL_CONFIDENCE_THRESHOLD,
                        const nlohmann::ordered_json& min_independent_categories = CONFLUENCE_MIN_INDEPENDENT_CATEGORIES);

// Always nine keys: enter_trade, direction, score, confidence, regime, confidence_threshold,
// supporting_categories, opposing_categories, profile.
nlohmann::ordered_json entry_gate_from_profile(
    const nlohmann::ordered_json& profile,
    const nlohmann::ordered_json& confidence_threshold = DEFAULT_MANUAL_CONFIDENCE_THRESHOLD,
    const nlohmann::ordered_json& min_independent_categories = CONFLUENCE_MIN_INDEPENDENT_CATEGORIES);

nlohmann::ordered_json entry_gate_from_price_trace(
    const nlohmann::ordered_json& price_trace, const nlohmann::ordered_json& market_meter_profile = nullptr,
    const nlohmann::ordered_json& history = nullptr,
    const nlohmann::ordered_json& confidence_threshold = DEFAULT_MANUAL_CONFIDENCE_THRESHOLD,
    const nlohmann::ordered_json& min_independent_categories = CONFLUENCE_MIN_INDEPENDENT_CATEGORIES);

// The score's direction for a confident profile beyond the edge; `previous_direction` otherwise.
nlohmann::ordered_json direction_from_profile(const nlohmann::ordered_json& profile,
                                              const nlohmann::ordered_json& previous_direction = nullptr);

struct NextConfluenceDirection {
    nlohmann::ordered_json direction;
    std::string signal;
    nlohmann::ordered_json profile;  // null unless an analysis ran
};

NextConfluenceDirection predict_next_technical_confluence_direction(
    const nlohmann::ordered_json& previous_direction, const nlohmann::ordered_json& trade_result = nullptr,
    const nlohmann::ordered_json& price_trace = nullptr, const nlohmann::ordered_json& market_meter_profile = nullptr,
    const nlohmann::ordered_json& history = nullptr);

}  // namespace varnix
