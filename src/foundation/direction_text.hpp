// A trade direction as records and the page hold it: the text "call" or "put".
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace varnix {

inline bool is_direction(const nlohmann::ordered_json& value) { return value == "call" || value == "put"; }

// The text a direction value holds; empty for null or anything that is not text.
inline std::string direction_text(const nlohmann::ordered_json& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace varnix
