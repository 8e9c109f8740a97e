// The confidence threshold Auto mode demands of one profile: 0.65, relaxed for broad unopposed
// support, raised per opposing category, shifted by the market class and by a weak, poor-market or
// undecided recent history; always within [0.55, 0.8] and not rounded.
//
// Pure function; any thread may call it. Unreadable counts or history values raise
// ConfluenceValueError.
#pragma once

#include <nlohmann/json.hpp>

namespace varnix {

double auto_confidence_threshold(const nlohmann::ordered_json& profile, const nlohmann::ordered_json& history = nullptr);

}  // namespace varnix
