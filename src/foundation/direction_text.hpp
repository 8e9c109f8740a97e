// A trade direction as records and the page hold it: the text "call" or "put".
#pragma once

#include <nlohmann/json.hpp>

namespace varnix {

inline bool is_direction(const nlohmann::ordered_json& value) { return value == "call" || value == "put"; }

}  // namespace varnix
